#include "net/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace velok::net {

namespace {

bool is_token_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const QByteArray &s)
{
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trim_blanks(const QByteArray &s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && is_blank(s[from]))
        ++from;
    while (to > from && is_blank(s[to - 1]))
        --to;
    return s.mid(from, to - from);
}

// A chunk's size line with its extensions and its end.
constexpr qsizetype k_max_size_line = 1024;

enum class Lines { incomplete, done, bad };

// How a line may end: CRLF only, or a bare LF as well.
enum class Ends { crlf, lenient };

// Takes one line off `in` at `from`, without its end; a bare CR in it is bad, and so is a bare
// LF where only CRLF ends a line.
Lines next_line(const QByteArray &in, qsizetype &from, QByteArray &line, Ends ends)
{
    const qsizetype nl = in.indexOf('\n', from);
    if (nl < 0)
        return Lines::incomplete;
    qsizetype end = nl;
    if (end > from && in[end - 1] == '\r')
        --end;
    else if (ends == Ends::crlf)
        return Lines::bad;
    line = in.mid(from, end - from);
    from = nl + 1;
    return line.contains('\r') ? Lines::bad : Lines::done;
}

// The head's lines up to the blank one, taken off `buffer` only when the blank line is there.
Lines take_head_lines(QByteArray &buffer, QList<QByteArray> &lines, Ends ends)
{
    qsizetype pos = 0;
    QByteArray line;
    for (;;) {
        const Lines got = next_line(buffer, pos, line, ends);
        if (got == Lines::bad || pos > k_max_head)
            return Lines::bad;
        if (got == Lines::incomplete)
            return buffer.size() > k_max_head ? Lines::bad : Lines::incomplete;
        if (line.isEmpty())
            break;
        lines.append(line);
    }
    buffer.remove(0, pos);
    return lines.isEmpty() ? Lines::bad : Lines::done;
}

bool parse_header_line(const QByteArray &line, HttpHeaders &out)
{
    if (is_blank(line.front()))
        return false; // a folded continuation line
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon);
    const QByteArray value = trim_blanks(line.mid(colon + 1));
    if (!is_token(name) || value.contains('\0'))
        return false;
    out.push_back({ name, value });
    return true;
}

bool parse_headers(const QList<QByteArray> &lines, HttpHeaders &out)
{
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!parse_header_line(lines[i], out))
            return false;
    return true;
}

bool is_http1(const QByteArray &v)
{
    return v == "HTTP/1.1" || v == "HTTP/1.0";
}

bool has_control(const QByteArray &s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// The elements of a comma-separated header, every line of it, the blanks around each removed;
// an empty line or an empty element between commas is an empty item.
QList<QByteArray> list_items(const HttpHeaders &headers, const QByteArray &lower_name)
{
    QList<QByteArray> out;
    for (const HttpHeader &h : headers) {
        if (h.name.toLower() != lower_name)
            continue;
        for (const QByteArray &part : h.value.split(','))
            out.append(trim_blanks(part));
    }
    return out;
}

// The same with the empty items dropped, for headers where they mean nothing.
QList<QByteArray> list_values(const HttpHeaders &headers, const QByteArray &lower_name)
{
    QList<QByteArray> out = list_items(headers, lower_name);
    out.removeAll(QByteArray());
    return out;
}

// Digits only; more than 18 could overflow.
std::optional<qint64> decimal(const QByteArray &s)
{
    if (s.isEmpty() || s.size() > 18)
        return std::nullopt;
    qint64 n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The one length all Content-Length values agree on; none when there is no such header. Only
// the same valid value repeated (on several lines, or as "5, 5") is one length; an empty value
// beside a valid one (an empty line, ",5", "5,") makes none: readers differ on what it means.
std::optional<std::optional<qint64>> content_length(const HttpHeaders &headers)
{
    if (!has_header(headers, "content-length"))
        return std::optional<qint64> {};
    std::optional<qint64> length;
    for (const QByteArray &v : list_items(headers, "content-length")) {
        const auto n = decimal(v);
        if (!n || (length && *length != *n))
            return std::nullopt;
        length = n;
    }
    return length;
}

} // namespace

std::optional<QByteArray> header_value(const HttpHeaders &headers, const QByteArray &lower_name)
{
    for (const HttpHeader &h : headers)
        if (h.name.toLower() == lower_name)
            return h.value;
    return std::nullopt;
}

bool has_header(const HttpHeaders &headers, const QByteArray &lower_name)
{
    return header_value(headers, lower_name).has_value();
}

Parse parse_request_head(QByteArray &buffer, RequestHead &out)
{
    // Blank lines before a request are allowed and skipped. A request's lines end in CRLF: a
    // reader that also took a bare LF would frame "GET / HTTP/1.1\nHost: x\n..." differently
    // from one that does not, and a request smuggled past the one would reach the other.
    while (buffer.startsWith("\r\n"))
        buffer.remove(0, 2);
    QList<QByteArray> lines;
    const Lines got = take_head_lines(buffer, lines, Ends::crlf);
    if (got != Lines::done)
        return got == Lines::bad ? Parse::bad : Parse::incomplete;
    const QList<QByteArray> parts = lines.front().split(' ');
    if (parts.size() != 3 || !is_token(parts[0]) || parts[1].isEmpty() || has_control(parts[1])
        || parts[1].contains('\t') || !is_http1(parts[2]))
        return Parse::bad;
    out = RequestHead { parts[0], parts[1], parts[2], {} };
    if (!parse_headers(lines, out.headers))
        return Parse::bad;
    const auto hosts = std::count_if(out.headers.begin(), out.headers.end(),
        [](const HttpHeader &h) { return h.name.toLower() == "host"; });
    if (hosts > 1 || (hosts == 0 && out.version == "HTTP/1.1"))
        return Parse::bad;
    return Parse::done;
}

Parse parse_response_head(QByteArray &buffer, ResponseHead &out)
{
    QList<QByteArray> lines;
    const Lines got = take_head_lines(buffer, lines, Ends::lenient);
    if (got != Lines::done)
        return got == Lines::bad ? Parse::bad : Parse::incomplete;
    const QByteArray &first = lines.front();
    const qsizetype sp1 = first.indexOf(' ');
    if (sp1 < 0 || !is_http1(first.left(sp1)))
        return Parse::bad;
    const qsizetype sp2 = first.indexOf(' ', sp1 + 1);
    const QByteArray code = sp2 < 0 ? first.mid(sp1 + 1) : first.mid(sp1 + 1, sp2 - sp1 - 1);
    const qint64 status = code.size() == 3 ? decimal(code).value_or(-1) : -1;
    const QByteArray reason = sp2 < 0 ? QByteArray() : first.mid(sp2 + 1);
    if (status < 100 || has_control(reason))
        return Parse::bad;
    out = ResponseHead { int(status), reason, {} };
    return parse_headers(lines, out.headers) ? Parse::done : Parse::bad;
}

std::optional<BodyFraming> request_framing(const RequestHead &head)
{
    const auto length = content_length(head.headers);
    if (has_header(head.headers, "transfer-encoding")) {
        // Two framings, a coding this side cannot undo, or a coding an HTTP/1.0 sender cannot
        // mean: any reading of such a body could differ from the next hop's.
        if (has_header(head.headers, "content-length") || head.version != "HTTP/1.1"
            || list_values(head.headers, "transfer-encoding").join(',').toLower() != "chunked")
            return std::nullopt;
        return BodyFraming { BodyFraming::chunked, 0 };
    }
    if (!length)
        return std::nullopt;
    if (*length)
        return BodyFraming { BodyFraming::sized, **length };
    return BodyFraming { BodyFraming::none, 0 };
}

std::optional<BodyFraming> response_framing(const ResponseHead &head, const QByteArray &method)
{
    if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304)
        return BodyFraming { BodyFraming::none, 0 };
    if (has_header(head.headers, "transfer-encoding")) {
        const QList<QByteArray> codings = list_values(head.headers, "transfer-encoding");
        if (!codings.isEmpty() && codings.back().toLower() == "chunked")
            return BodyFraming { BodyFraming::chunked, 0 };
        return BodyFraming { BodyFraming::until_close, 0 };
    }
    const auto length = content_length(head.headers);
    if (!length)
        return std::nullopt;
    if (*length)
        return BodyFraming { BodyFraming::sized, **length };
    return BodyFraming { BodyFraming::until_close, 0 };
}

bool keeps_alive(const QByteArray &version, const HttpHeaders &headers)
{
    bool close = false;
    bool keep = false;
    for (const QByteArray &option : list_values(headers, "connection")) {
        close = close || option.toLower() == "close";
        keep = keep || option.toLower() == "keep-alive";
    }
    return version == "HTTP/1.0" ? keep && !close : !close;
}

ChunkedDecoder::State ChunkedDecoder::feed(QByteArray &in, QByteArray &out)
{
    for (;;) {
        switch (m_step) {
        case Step::size: {
            qsizetype pos = 0;
            QByteArray line;
            const Lines got = next_line(in, pos, line, Ends::crlf);
            // The same limit whether the line comes whole or in pieces.
            if (got == Lines::incomplete)
                return in.size() >= k_max_size_line ? State::bad : State::more;
            if (got == Lines::bad || pos > k_max_size_line)
                return State::bad;
            in.remove(0, pos);
            qint64 size = 0;
            qsizetype i = 0;
            for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
                if (size > (std::numeric_limits<qint64>::max() >> 4))
                    return State::bad; // a size past what a length can hold
                const char c = char(std::tolower(static_cast<unsigned char>(line[i])));
                size = size * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
            }
            if (i == 0)
                return State::bad;
            while (i < line.size() && is_blank(line[i]))
                ++i;
            if (i < line.size() && line[i] != ';')
                return State::bad;
            m_left = size;
            m_step = size == 0 ? Step::trailers : Step::data;
            break;
        }
        case Step::data: {
            if (in.isEmpty())
                return State::more;
            const qsizetype n = qsizetype(std::min<qint64>(m_left, in.size()));
            out.append(in.constData(), n);
            in.remove(0, n);
            m_left -= n;
            if (m_left == 0)
                m_step = Step::data_end;
            break;
        }
        case Step::data_end: {
            if (in.startsWith("\r\n")) {
                in.remove(0, 2);
            } else if (in.isEmpty() || in == "\r") {
                return State::more;
            } else {
                return State::bad;
            }
            m_step = Step::size;
            break;
        }
        case Step::trailers: {
            qsizetype pos = 0;
            QByteArray line;
            const Lines got = next_line(in, pos, line, Ends::crlf);
            if (got == Lines::bad || m_trailer_bytes + pos > k_max_head)
                return State::bad;
            if (got == Lines::incomplete)
                return m_trailer_bytes + in.size() > k_max_head ? State::bad : State::more;
            in.remove(0, pos);
            m_trailer_bytes += pos;
            if (line.isEmpty())
                return State::done;
            HttpHeaders dropped;
            if (!parse_header_line(line, dropped))
                return State::bad;
            break;
        }
        }
    }
}

namespace {

QByteArray with_headers(QByteArray line, const HttpHeaders &headers)
{
    for (const HttpHeader &h : headers)
        line += h.name + ": " + h.value + "\r\n";
    return line + "\r\n";
}

} // namespace

QByteArray request_head_text(
    const QByteArray &method, const QByteArray &target, const HttpHeaders &headers)
{
    return with_headers(method + " " + target + " HTTP/1.1\r\n", headers);
}

QByteArray response_head_text(int status, const QByteArray &reason, const HttpHeaders &headers)
{
    return with_headers("HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n", headers);
}

QByteArray chunk(const QByteArray &piece)
{
    return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

} // namespace velok::net
