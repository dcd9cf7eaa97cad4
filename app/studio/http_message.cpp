/*
 * Parses HTTP/1 heads out of a growing byte buffer, decides how the body after a head is
 * delimited, and decodes and encodes chunked bodies. Callers append received bytes and call again
 * while a parser asks for more; consumed bytes are removed from the buffer, so after a finished
 * head it begins with the body. The framing functions then tell whether that body is absent,
 * sized, chunked or runs until the connection closes, and ChunkedDecoder takes over for the
 * chunked case.
 */
#include "studio/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velok::studio {

namespace {

bool is_token_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // strchr also finds the terminating zero of its string, so a NUL byte has to be ruled out
    // first. The unsigned value is needed because isalnum is undefined for negative ones.
    return std::isalnum(u) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const QByteArray &s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!is_token_char(c))
            return false;
    return true;
}

// The head's lines without their ends, or nothing while the blank line has not arrived.
std::optional<QList<QByteArray>> take_head_lines(QByteArray &buffer, bool &too_large)
{
    // Tells the two empty results apart: false means more bytes may complete the head, true means
    // it has outgrown k_max_head.
    too_large = false;
    qsizetype end = -1;
    qsizetype skip = 0;
    // Looks for a line feed followed by an empty line, with or without carriage returns. In "A:
    // b\r\n\r\nxyz" the first line feed is the end and skip is 3, which leaves "xyz" in the
    // buffer.
    for (qsizetype i = 0; i < buffer.size(); ++i) {
        if (buffer[i] != '\n')
            continue;
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
            end = i;
            skip = 2;
            break;
        }
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
            end = i;
            skip = 3;
            break;
        }
    }
    if (end < 0) {
        too_large = buffer.size() > k_max_head;
        return std::nullopt;
    }
    if (end > k_max_head) {
        too_large = true;
        return std::nullopt;
    }
    QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.remove(0, end + skip);
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

bool parse_headers(const QList<QByteArray> &lines, HttpHeaders &out)
{
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon);
        if (!is_token(name))
            return false;
        out.push_back({ name, line.mid(colon + 1).trimmed() });
    }
    return true;
}

bool is_http1(const QByteArray &v)
{
    return v == "HTTP/1.1" || v == "HTTP/1.0";
}

// Transfer-Encoding wins over Content-Length when both are present. The flag until_close is true
// for responses, which may end with the connection; a request cannot, so without either header it
// has no body.
std::optional<BodyFraming> framing_from(const HttpHeaders &headers, bool until_close)
{
    if (auto te = header_value(headers, "transfer-encoding")) {
        // Only the last coding matters: "gzip, chunked" is framed as chunked.
        if (te->toLower().trimmed().endsWith("chunked"))
            return BodyFraming { BodyFraming::chunked, 0 };
        if (!until_close)
            return std::nullopt; // a request body of unknown length cannot be read
        return BodyFraming { BodyFraming::until_close, 0 };
    }
    if (auto cl = header_value(headers, "content-length")) {
        bool ok = false;
        const qint64 n = cl->toLongLong(&ok);
        if (!ok || n < 0)
            return std::nullopt;
        return BodyFraming { BodyFraming::sized, n };
    }
    return until_close ? BodyFraming { BodyFraming::until_close, 0 }
                       : BodyFraming { BodyFraming::none, 0 };
}

} // namespace

// The name asked for must already be lower case, since only the stored one is lowered. The first
// match wins when a header is repeated.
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

// While incomplete, the head stays in the buffer for the next call. On done the head is gone from
// it. A bad result may come after the head was removed, so parsing cannot be retried on that
// buffer.
Parse parse_request_head(QByteArray &buffer, RequestHead &out)
{
    // Blank lines before a request are allowed and skipped.
    while (buffer.startsWith("\r\n") || buffer.startsWith('\n'))
        buffer.remove(0, buffer.startsWith('\n') ? 1 : 2);
    bool too_large = false;
    auto lines = take_head_lines(buffer, too_large);
    if (!lines)
        return too_large ? Parse::bad : Parse::incomplete;
    // Splitting at single spaces makes a doubled space yield an empty extra part, so "GET  /
    // HTTP/1.1" has four parts and is refused.
    const QList<QByteArray> parts = lines->front().split(' ');
    if (parts.size() != 3 || !is_token(parts[0]) || parts[1].isEmpty() || !is_http1(parts[2]))
        return Parse::bad;
    out = RequestHead { parts[0], parts[1], parts[2], {} };
    return parse_headers(*lines, out.headers) ? Parse::done : Parse::bad;
}

Parse parse_response_head(QByteArray &buffer, ResponseHead &out)
{
    bool too_large = false;
    auto lines = take_head_lines(buffer, too_large);
    if (!lines)
        return too_large ? Parse::bad : Parse::incomplete;
    const QByteArray &first = lines->front();
    const qsizetype sp1 = first.indexOf(' ');
    if (sp1 < 0 || !is_http1(first.left(sp1)))
        return Parse::bad;
    const qsizetype sp2 = first.indexOf(' ', sp1 + 1);
    // The reason phrase is optional. In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12,
    // giving "404" and "Not Found"; "HTTP/1.1 200" has no second space and an empty reason.
    const QByteArray code = sp2 < 0 ? first.mid(sp1 + 1) : first.mid(sp1 + 1, sp2 - sp1 - 1);
    bool ok = false;
    const int status = code.toInt(&ok);
    if (!ok || code.size() != 3 || status < 100)
        return Parse::bad;
    out = ResponseHead { status, sp2 < 0 ? QByteArray() : first.mid(sp2 + 1), {} };
    return parse_headers(*lines, out.headers) ? Parse::done : Parse::bad;
}

std::optional<BodyFraming> request_framing(const RequestHead &head)
{
    return framing_from(head.headers, false);
}

std::optional<BodyFraming> response_framing(const ResponseHead &head, const QByteArray &method)
{
    // These responses carry no body whatever their headers say. Trusting a Content-Length of 500
    // on the answer to HEAD would mean waiting for bytes that never come.
    if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304)
        return BodyFraming { BodyFraming::none, 0 };
    return framing_from(head.headers, true);
}

// HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
bool keeps_alive(const QByteArray &version, const HttpHeaders &headers)
{
    const QByteArray connection = header_value(headers, "connection").value_or("").toLower();
    if (version == "HTTP/1.0")
        return connection.contains("keep-alive");
    return !connection.contains("close");
}

// Resumes at m_step with m_left bytes of the current chunk to go, so input may be cut anywhere.
// "5\r\nhello\r\n0\r\n\r\n" passes through size, data, data_end, size and trailers, and appends
// "hello". Bytes after the end stay in the input.
ChunkedDecoder::State ChunkedDecoder::feed(QByteArray &in, QByteArray &out)
{
    for (;;) {
        switch (m_step) {
        case Step::size: {
            const qsizetype nl = in.indexOf('\n');
            if (nl < 0)
                return in.size() > 1024 ? State::bad : State::more;
            QByteArray line = in.left(nl).trimmed();
            in.remove(0, nl + 1);
            const qsizetype semi = line.indexOf(';');
            // Drops chunk extensions: "1a;x=y" becomes "1a", a chunk of 26 bytes.
            if (semi >= 0)
                line = line.left(semi).trimmed();
            bool ok = false;
            m_left = line.toLongLong(&ok, 16);
            if (!ok || m_left < 0 || line.isEmpty())
                return State::bad;
            m_step = m_left == 0 ? Step::trailers : Step::data;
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
            const qsizetype nl = in.indexOf('\n');
            // Only "\r\n" or "\n" may follow the data, so three bytes without a line feed are
            // already wrong.
            if (nl < 0)
                return in.size() > 2 ? State::bad : State::more;
            if (!in.left(nl).trimmed().isEmpty())
                return State::bad;
            in.remove(0, nl + 1);
            m_step = Step::size;
            break;
        }
        case Step::trailers: {
            const qsizetype nl = in.indexOf('\n');
            // Bounds one unfinished trailer line, not their sum. Trailers are read past and
            // discarded until a blank line.
            if (nl < 0)
                return in.size() > k_max_head ? State::bad : State::more;
            const bool blank = in.left(nl).trimmed().isEmpty();
            in.remove(0, nl + 1);
            if (blank)
                return State::done;
            break;
        }
        }
    }
}

// An empty piece gives "0\r\n\r\n", which ends the body, so pass one only as the last.
QByteArray chunk(const QByteArray &piece)
{
    return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

} // namespace velok::studio
