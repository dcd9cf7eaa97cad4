/*
 * Turns values handed in by the caller into answers: a status object, verdicts on base URLs, keys
 * and digests, an ordered model list, message texts and a folder path. No state is kept between
 * calls, so the functions need no particular order. The URL comparisons rest on the studio URL
 * having no "/" at its end, because the other side alone is trimmed.
 */
#include "studio/studio_rules.h"

#include <QCryptographicHash>
#include <QDir>

#include <algorithm>
#include <cstdio>

#include "core/http_status.h"
#include "core/source_text.h"
#include "core/text.h"

namespace velok::studio {

namespace {

json text_or_null(const std::optional<QString> &s)
{
    return s ? json(s->toStdString()) : json(nullptr);
}

std::string_view trim_slashes(std::string_view s)
{
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

// Only `a` is folded, so `b` must already be lower-case ASCII; its bytes are compared with UTF-16
// units one to one.
bool ascii_equal_ignoring_case(const QString &a, std::string_view b)
{
    if (a.size() != qsizetype(b.size()))
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t c = a[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
        if (c != char16_t(b[size_t(i)]))
            return false;
    }
    return true;
}

} // namespace

// An empty optional becomes JSON null, so a reader can tell unknown free space from 0.
json status_json(const StatusParts &p)
{
    json o = json::object();
    o["available"] = true;
    o["installed"] = p.installed;
    o["home"] = text_or_null(p.home);
    o["custom"] = p.custom;
    o["freeGb"] = p.free_gb ? json(*p.free_gb) : json(nullptr);
    o["needGb"] = k_need_gb;
    o["running"] = p.running;
    o["ours"] = p.ours;
    o["installing"] = p.installing;
    o["starting"] = p.starting;
    o["url"] = p.url.toStdString();
    o["api"] = (p.url + QStringLiteral("/v1")).toStdString();
    o["agent"] = p.agent;
    o["keySaved"] = p.key_saved;
    json log = json::array();
    for (const QString &line : p.log)
        log.push_back(line.toStdString());
    o["log"] = std::move(log);
    return o;
}

bool agent_uses_studio(const std::string &llm_base_url, const QString &studio_url)
{
    return trim_slashes(llm_base_url) == (studio_url + QStringLiteral("/v1")).toStdString();
}

core::Result<std::string> check_key_form(const std::string &trimmed)
{
    // `rfind` from position 0 tests just the start of the string. Blanks are not removed here, so
    // a leading one fails the test.
    if (trimmed.size() < 3 || trimmed.size() > 512 || trimmed.rfind(k_key_prefix, 0) != 0) {
        std::string message(core::source_text("Ключ студии начинается с {0}"));
        // The message must contain "{0}": without it `find` gives npos and `replace` throws.
        message.replace(message.find("{0}"), 3, k_studio_key_prefix);
        return core::fail(message);
    }
    return trimmed;
}

std::vector<std::string> model_ids_from_reply(const json &reply)
{
    std::vector<std::pair<bool, std::string>> pairs;
    if (reply.is_object()) {
        auto data = reply.find("data");
        if (data != reply.end() && data->is_array()) {
            for (const json &m : *data) {
                if (!m.is_object())
                    continue;
                auto id = m.find("id");
                if (id == m.end() || !id->is_string())
                    continue;
                auto loaded = m.find("loaded");
                const bool is_loaded
                    = loaded != m.end() && loaded->is_boolean() && loaded->get<bool>();
                // The flag is stored negated because false sorts before true: with "b" loaded and
                // "a" not, the order is b, a. A missing or non-boolean "loaded" counts as not
                // loaded, and duplicate ids stay.
                pairs.emplace_back(!is_loaded, id->get<std::string>());
            }
        }
    }
    std::stable_sort(pairs.begin(), pairs.end());
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (auto &p : pairs)
        out.push_back(std::move(p.second));
    return out;
}

std::string status_with_reason(int status)
{
    return std::to_string(status) + " " + std::string(core::http_reason_phrase(status));
}

bool is_studio_api(std::string base_url, const QString &studio_url, bool trim_blanks)
{
    std::string_view s = base_url;
    if (trim_blanks)
        s = core::trim_white_space(s);
    return trim_slashes(s) == (studio_url + QStringLiteral("/v1")).toStdString();
}

std::string exit_code_text(int exit_code)
{
    // A negative code is shown as its 32 bits in hex: -1073741819 becomes 0xc0000005, while 1
    // stays decimal.
    const auto bits = std::uint32_t(exit_code);
    if (bits & 0x80000000u) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", bits);
        return std::string("exit code: ") + buf;
    }
    return "exit code: " + std::to_string(exit_code);
}

std::string signal_text(int signal)
{
    return "signal: " + std::to_string(signal);
}

QString studio_folder_for(const QString &chosen)
{
    QString path = chosen;
    // Stripping first keeps the last section from being empty: "D:/AI/" leads to "D:/AI/Unsloth",
    // while "D:/unsloth/" gives "D:/unsloth". A lone "/" is kept.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (ascii_equal_ignoring_case(path.section(QLatin1Char('/'), -1), "unsloth"))
        return path;
    return QDir(path).filePath(QStringLiteral("Unsloth"));
}

bool is_sha256_hex(const std::string &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool digest_matches(const QByteArray &body, const std::string &approved_hex)
{
    // A malformed or empty approved digest is refused before anything is hashed. `toHex` writes
    // lower case, so the approved text is lowered to match.
    if (!is_sha256_hex(approved_hex))
        return false;
    const QByteArray actual = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    return actual == QByteArray::fromStdString(approved_hex).toLower();
}

} // namespace velok::studio
