#pragma once

#include <QByteArray>
#include <QNetworkCookie>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/json.h"
#include "core/result.h"

namespace velok::kernel {

// The tab id in a tab view's label "tab-<id>"; none for every other label.
std::optional<uint32_t> parse_tab_label(const QString &label);

// The path as text without any leading "\\?\" (which Linux paths never carry).
QString strip_verbatim_prefix(const std::filesystem::path &path);

// Free space in whole GiB on the file system that holds `folder`, measured at the nearest
// folder that exists; none when nothing along the way can be examined.
std::optional<uint64_t> free_space_gb(const QString &folder);

struct Language
{
    const char *code;
    const char *name;
};
// The languages offered for translation, in display order.
std::span<const Language> translation_languages();
json language_list_json(std::span<const Language> languages);

// "name@domain/path" for logs; never the value.
QString cookie_name(const QNetworkCookie &cookie);

// "%" and two hex digits become that byte, everything else stays; the bytes are read as UTF-8.
QString percent_decode_text(const QByteArray &text);
// A decoded name made safe to use as one file name inside a folder: only its last component,
// without control characters; none when nothing usable is left.
std::optional<QString> safe_file_name(const QString &name);

// An avatar from image file bytes: the centred square, resized to 256 x 256, as PNG bytes.
core::Result<QByteArray> decode_image(const QByteArray &bytes);

} // namespace velok::kernel
