#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::agent {

inline constexpr size_t k_text_limit = 60000; // code points
inline constexpr char k_binary_note[] = "binary file: its contents cannot be read";
inline constexpr char k_no_text_note[] = "no text found (a scanned document?)";

// What the content is, told from its leading bytes (and a zip archive's member names):
// "pdf", "docx", "xlsx", "pptx", "odt", "zip", "png", "jpg", "gif", "webp", or nothing.
std::optional<std::string> detect_file_kind(const QByteArray &bytes);

// {name, size, kind "file", note}.
json unreadable_attachment(const std::string &name, std::uint64_t size, const std::string &note);

// The extension of a name's last component, lower-cased; empty when it has none (a leading
// full stop starts no extension, and ".." has none).
std::string file_extension(std::string_view name);

// A file's bytes as the agent can read them: a picture as a JPEG data URL, a document as text
// of at most 60000 characters, or a note that tells why not. Never fails.
json extract_attachment(const std::string &name, const QByteArray &bytes);

// The text of every page of a PDF; fails with why the document cannot be read.
core::Result<std::string> pdf_text(const QByteArray &bytes);

} // namespace velok::agent
