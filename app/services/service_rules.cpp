/*
 * Holds the rules that shape a service request and read its reply: where a service lives, how its
 * query and form are encoded, and how a file name or JSON comes back out. Nothing here sends
 * anything; the functions turn their arguments into text or values that the request code uses. The
 * one state is the list of remembered host labels, which a mutex guards and the whole run shares.
 * A label put there by remembering it changes the order in which the next request gets its route's
 * labels.
 */
#include "services/service_rules.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"

namespace velok::services {

namespace {

// The table is built on the first call and lives until the program ends, so the pointers that
// `service_route` hands out stay valid. Label order matters: "webinar" gives "meet" before
// "webinar" until another label is remembered.
const std::array<ServiceRoute, 5> &routes()
{
    static const std::array<ServiceRoute, 5> table { {
        { "calendar", { "api-calendar" }, "" },
        { "contacts", { "api-contacts" }, "" },
        { "mail", { "mail" }, "" },
        { "storage", { "api-storage" }, "" },
        { "webinar", { "meet", "webinar" }, "/call/api" },
    } };
    return table;
}

// The result is a view into the caller's text, so that text must outlive it. Text of blanks alone
// becomes an empty view.
std::string_view trim(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// "%" and two hex digits become their byte; everything else, "+" included, stays.
std::string percent_bytes(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it
        // stands. "%41" gives 4 * 16 + 1 = 65, the letter "A", and the loop then steps over the
        // two digits.
        if (text[i] == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0
            && core::hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(
                char(core::hex_digit_value(text[i + 1]) * 16 + core::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

const ServiceRoute *service_route(std::string_view name)
{
    for (const ServiceRoute &route : routes())
        if (route.name == name)
            return &route;
    return nullptr;
}

std::string mime_type_for(std::string_view file_name)
{
    const size_t dot = file_name.rfind('.');
    // A name without a dot is looked up whole, so "txt" counts as text/plain while "README" finds
    // nothing and becomes application/octet-stream. "a.tar.PDF" is looked up as "pdf".
    std::string ext(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    static const std::map<std::string, std::string, std::less<>> types {
        { "txt", "text/plain" },
        { "log", "text/plain" },
        { "md", "text/markdown" },
        { "csv", "text/csv" },
        { "htm", "text/html" },
        { "html", "text/html" },
        { "json", "application/json" },
        { "pdf", "application/pdf" },
        { "zip", "application/zip" },
        { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
        { "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "gif", "image/gif" },
        { "webp", "image/webp" },
    };
    const auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string build_query_string(const json &query)
{
    if (!query.is_object())
        return {};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &[key, value] : query.items()) {
        if (value.is_null())
            continue;
        // A string goes in raw because `dump` would put JSON quotes around it. Other values go in
        // as their JSON text, such as 5 or true.
        pairs.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    // Byte order of the keys, whatever order the object came in.
    std::sort(
        pairs.begin(), pairs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string out;
    for (const auto &[key, text] : pairs) {
        // The first pair brings the "?", so an object of nulls alone leaves the result empty.
        // {"b": 2, "a": "x", "c": null} becomes "?a=x&b=2".
        out += out.empty() ? "?" : "&";
        out += core::form_urlencode(key) + "=" + core::form_urlencode(text);
    }
    return out;
}

std::optional<std::string> disposition_file_name(std::string_view value)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        const size_t semi = value.find(';', start);
        // On the last piece `semi` is npos; the count is then larger than what remains, and
        // `substr` stops at the end of the value.
        pieces.push_back(trim(value.substr(start, semi - start)));
        if (semi == std::string_view::npos)
            break;
        start = semi + 1;
    }
    // The extended form has a pass of its own, so it wins even when the plain "filename=" stands
    // before it.
    for (std::string_view piece : pieces) {
        if (!piece.starts_with("filename*="))
            continue;
        std::string_view text = piece.substr(10);
        const size_t first = text.find('\'');
        // The text before the second single quote is charset and language, which are dropped:
        // "UTF-8''a%20b.txt" gives "a b.txt". Without two single quotes the whole text is decoded.
        // The charset is not looked at; the bytes are read as UTF-8.
        if (first != std::string_view::npos) {
            const size_t second = text.find('\'', first + 1);
            if (second != std::string_view::npos)
                text = text.substr(second + 1);
        }
        std::string name = core::lossy_utf8(percent_bytes(text));
        // An empty extended name does not end the search, so the plain form below still gets its
        // turn.
        if (!name.empty())
            return name;
    }
    for (std::string_view piece : pieces) {
        if (!piece.starts_with("filename="))
            continue;
        std::string_view text = piece.substr(9);
        while (!text.empty() && text.front() == '"')
            text.remove_prefix(1);
        while (!text.empty() && text.back() == '"')
            text.remove_suffix(1);
        if (text.empty())
            return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

// An empty value passes. One byte above 126, as in any non-ASCII UTF-8 letter, refuses the whole
// value.
bool is_plain_header_value(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

QByteArray quoted_part_name(std::string_view name)
{
    QByteArray out;
    for (char c : name) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The boundary must be the one named in the request's Content-Type header and must not occur
// inside a value or the file. The line break after each value belongs to the next delimiter, not
// to the content, so the file's own bytes arrive unchanged.
QByteArray multipart_body(const MultipartForm &form, const QByteArray &boundary)
{
    QByteArray body;
    for (const auto &[name, value] : form.fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quoted_part_name(name) + "\"\r\n\r\n";
        body += QByteArray::fromStdString(value) + "\r\n";
    }
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\""
        + quoted_part_name(form.file_name) + "\"\r\n";
    body
        += "Content-Type: " + QByteArray::fromStdString(mime_type_for(form.file_name)) + "\r\n\r\n";
    body += form.bytes + "\r\n";
    // Two more dashes after the boundary mark the end of the form; without them the reader would
    // wait for another part.
    body += "--" + boundary + "--\r\n";
    return body;
}

QByteArray multipart_boundary()
{
    // Sixteen random bytes give 32 hex digits, so the boundary has 41 characters, within the 70
    // that multipart allows.
    const auto random = core::random_bytes(16);
    return "----velok" + (random ? random->toHex() : QByteArray("0d4c1f7a2b9e3c58"));
}

PreferredLabels &preferred_service_labels()
{
    static PreferredLabels labels;
    return labels;
}

std::vector<std::string> PreferredLabels::order(const ServiceRoute &route) const
{
    std::vector<std::string> labels(route.labels.begin(), route.labels.end());
    std::lock_guard g(m_mutex);
    for (const auto &[service, label] : m_pairs) {
        if (service != route.name)
            continue;
        const auto it = std::find(labels.begin(), labels.end(), label);
        // A swap keeps every label in the list, so the others are still tried when the remembered
        // one fails: "meet", "webinar" becomes "webinar", "meet". A remembered label that the
        // route does not have changes nothing.
        if (it != labels.end())
            std::iter_swap(labels.begin(), it);
    }
    return labels;
}

void PreferredLabels::remember(std::string_view service, std::string_view label)
{
    std::lock_guard g(m_mutex);
    // Dropping the old pair first keeps at most one label for each service, which `order` relies
    // on for a single swap.
    std::erase_if(m_pairs, [&](const auto &pair) { return pair.first == service; });
    m_pairs.emplace_back(service, label);
}

void PreferredLabels::clear()
{
    std::lock_guard g(m_mutex);
    m_pairs.clear();
}

void remember_service_label(std::string_view service, std::string_view label)
{
    preferred_service_labels().remember(service, label);
}

json status_and_data(int status, const QByteArray &body)
{
    // The bytes are made valid UTF-8 before parsing, so the fallback string can be written out as
    // JSON later. A body of {"a":1} becomes an object under "data", while plain words stay a
    // string.
    const std::string text = core::lossy_utf8(std::string_view(body.constData(), body.size()));
    auto parsed = core::parse_json_text(text);
    return json { { "status", status }, { "data", parsed ? *parsed : json(text) } };
}

} // namespace velok::services
