#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

#include "context/builtin_config.h"
#include "core/json.h"
#include "core/result.h"

namespace velok::shell {

// An update the endpoint offers.
struct UpdateRecord
{
    QString version;
    std::optional<QString> notes;
    std::optional<QString> date; // already in the form update_status shows
    QUrl url; // the package
    QByteArray signature; // the minisign signature file, as sent (Base64 of its text)
};

// The updater section is usable: a non-blank `pubkey` text and a non-empty `endpoints` list.
bool updater_configured(const json &section);

// Fills {{target}}, {{arch}} and {{current_version}}, written as is or percent-encoded.
QString fill_endpoint(
    QString url_template, const QString &target, const QString &arch, const QString &version);

// Update traffic goes over HTTPS; plain HTTP only to this machine.
bool is_allowed_update_url(const QUrl &url);

bool is_newer_version(const context::SemVer &offered, const context::SemVer &current);

// The endpoint's answer: 204 (or an offer that is not newer) means no update; 200 carries
// {"version", "notes"?, "pub_date"?, "url", "signature"}.
core::Result<std::optional<UpdateRecord>> read_update_reply(
    int status, const QByteArray &body, const context::SemVer &current);

// "2025-06-01T12:00:00Z" -> "2025-06-01 12:00:00.0 +00:00:00"; none when it is not an RFC 3339
// date and time.
std::optional<QString> format_update_date(const QString &rfc3339);

// The three shapes of the check's result.
json update_status(bool configured, const QString &current, const UpdateRecord *offer);

} // namespace velok::shell
