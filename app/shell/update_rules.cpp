/*
 * Holds the updater's decisions, apart from any network or disk work: whether the configuration is
 * usable, which address to ask, what a reply means and how an offer is shown. A reply passes
 * through status, JSON shape, version comparison and address check in that order, and comes out as
 * a record, as no update or as a failure. The functions keep no state between calls, so the
 * updater can call them at any point.
 */
#include "shell/update_rules.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>

#include <tuple>

namespace velok::shell {

bool updater_configured(const json &section)
{
    if (!section.is_object())
        return false;
    // A key of spaces alone counts as missing. The contents of the key and of the endpoints are
    // not examined here, so a section that passes can still fail when the updater is made ready.
    auto pubkey = section.find("pubkey");
    if (pubkey == section.end() || !pubkey->is_string()
        || QString::fromStdString(pubkey->get<std::string>()).trimmed().isEmpty())
        return false;
    auto endpoints = section.find("endpoints");
    return endpoints != section.end() && endpoints->is_array() && !endpoints->empty();
}

QString fill_endpoint(
    QString url_template, const QString &target, const QString &arch, const QString &version)
{
    const std::pair<const char *, const QString *> fields[] = {
        { "target", &target },
        { "arch", &arch },
        { "current_version", &version },
    };
    for (const auto &[name, value] : fields) {
        const QString key = QString::fromLatin1(name);
        // Both spellings are replaced because a template may already be URL-encoded; hex digits
        // have no fixed case, so %7b matches like %7B. With target linux and version 0.3.0,
        // "/{{target}}/{{current_version}}" becomes "/linux/0.3.0".
        url_template.replace(QStringLiteral("{{") + key + QStringLiteral("}}"), *value);
        url_template.replace(
            QStringLiteral("%7B%7B") + key + QStringLiteral("%7D%7D"), *value, Qt::CaseInsensitive);
    }
    return url_template;
}

bool is_allowed_update_url(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    const QString host = url.host().toLower();
    // QUrl gives an IPv6 host without its brackets, so "::1" is the form to compare.
    return scheme == QLatin1String("http")
        && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")
            || host == QLatin1String("::1"));
}

bool is_newer_version(const context::SemVer &offered, const context::SemVer &current)
{
    // Tuples compare from the left, so 0.10.0 is newer than 0.9.9. Equal versions are not newer.
    return std::tie(offered.major, offered.minor, offered.patch)
        > std::tie(current.major, current.minor, current.patch);
}

core::Result<std::optional<UpdateRecord>> read_update_reply(
    int status, const QByteArray &body, const context::SemVer &current)
{
    if (status == 204)
        return std::optional<UpdateRecord> {};
    if (status != 200)
        return core::fail("the update server answered with status " + std::to_string(status));
    // Parsing is told not to throw; malformed text yields a discarded value, which fails the
    // object test below.
    const json doc = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (!doc.is_object())
        return core::fail("the update server's answer is not a JSON object");
    // A field of the wrong type is treated like a missing one: fatal for version, url and
    // signature, harmless for notes and pub_date.
    auto text = [&doc](const char *key) -> std::optional<QString> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    const auto version = text("version");
    const auto url = text("url");
    const auto signature = text("signature");
    if (!version || !url || !signature)
        return core::fail("the update server's answer lacks version, url or signature");
    // One leading "v" is dropped, so "v0.4.0" is parsed and stored as "0.4.0".
    QString bare = *version;
    if (bare.startsWith(QLatin1Char('v')))
        bare.remove(0, 1);
    context::SemVer offered;
    const std::string bare_utf8 = bare.toStdString();
    if (!context::parse_semver(bare_utf8, offered))
        return core::fail("the update server offers the version " + version->toStdString()
            + ", which is not a version number");
    // Decided before the package address is looked at, so an offer that is not newer never fails
    // because of its url.
    if (!is_newer_version(offered, current))
        return std::optional<UpdateRecord> {};
    UpdateRecord record;
    record.version = bare;
    record.notes = text("notes");
    // A date that cannot be read leaves the field empty and does not spoil the offer.
    if (const auto date = text("pub_date"))
        record.date = format_update_date(*date);
    record.url = QUrl(*url);
    // The reply names the package address itself, so it needs its own check besides the one on the
    // endpoint.
    if (!is_allowed_update_url(record.url))
        return core::fail("the update package is not offered over HTTPS: " + url->toStdString());
    record.signature = signature->toUtf8();
    return std::optional<UpdateRecord>(std::move(record));
}

std::optional<QString> format_update_date(const QString &rfc3339)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)"));
    const auto m = re.match(rfc3339.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const int hour = m.captured(4).toInt();
    const int minute = m.captured(5).toInt();
    const int second = m.captured(6).toInt();
    const int off_hours = m.captured(10).toInt();
    const int off_minutes = m.captured(11).toInt();
    const QDate day(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Second 60 is accepted for leap seconds, and QDate rejects days such as 2025-02-30. With "Z"
    // the offset groups are empty and read as 0.
    if (!day.isValid() || hour > 23 || minute > 59 || second > 60 || off_hours > 23
        || off_minutes > 59)
        return std::nullopt;
    QString fraction = m.captured(7);
    // Trailing zeros go but one digit stays: "120" becomes "12" and "000" becomes "0".
    while (fraction.size() > 1 && fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    if (fraction.isEmpty())
        fraction = QStringLiteral("0");
    // "-00:00" is no offset at all, and shows as one.
    const bool negative
        = m.captured(9) == QLatin1String("-") && (off_hours != 0 || off_minutes != 0);
    const QString sign = negative ? QStringLiteral("-") : QStringLiteral("+");
    const QString offset_hours = m.captured(8).isEmpty() ? m.captured(10) : QStringLiteral("00");
    const QString offset_minutes = m.captured(8).isEmpty() ? m.captured(11) : QStringLiteral("00");
    // The hour loses its leading zero: "2025-06-01T09:05:00.120+03:00" gives "2025-06-01
    // 9:05:00.12 +03:00:00". The first arg call fills %1 to %9, the second fills the remaining
    // %10.
    return QStringLiteral("%1-%2-%3 %4:%5:%6.%7 %8%9:%10:00")
        .arg(m.captured(1), m.captured(2), m.captured(3), QString::number(hour), m.captured(5),
            m.captured(6), fraction, sign, offset_hours)
        .arg(offset_minutes);
}

json update_status(bool configured, const QString &current, const UpdateRecord *offer)
{
    json out = json::object();
    out["configured"] = configured;
    out["current"] = current.toStdString();
    // An unconfigured updater reports no `available` key, so readers need a default for it.
    if (!configured)
        return out;
    out["available"] = offer != nullptr;
    if (offer) {
        out["version"] = offer->version.toStdString();
        out["notes"] = offer->notes.value_or(QString()).toStdString();
        // A missing date is sent as null, while missing notes are sent as an empty text.
        out["date"] = offer->date ? json(offer->date->toStdString()) : json();
    }
    return out;
}

} // namespace velok::shell
