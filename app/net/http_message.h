#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <vector>

// The one HTTP/1.1 message parser, for what the program serves and for the test servers. It
// holds to the strict framing rules: a message that two readers could frame two ways is refused,
// not guessed at.
namespace velok::net {

struct HttpHeader
{
    QByteArray name; // as sent
    QByteArray value; // blanks around it removed
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of a header, its name compared without case.
std::optional<QByteArray> header_value(const HttpHeaders &headers, const QByteArray &lower_name);
bool has_header(const HttpHeaders &headers, const QByteArray &lower_name);

struct RequestHead
{
    QByteArray method;
    QByteArray target;
    QByteArray version; // "HTTP/1.0" or "HTTP/1.1"
    HttpHeaders headers;
};

struct ResponseHead
{
    int status = 0;
    QByteArray reason;
    HttpHeaders headers;
};

enum class Parse {
    incomplete, // more bytes are needed
    done, // the head was taken off the front of the buffer
    bad, // not HTTP/1.x, malformed, or larger than a head may be; answered with 400
};

// A head, or a chunked body's trailers, larger than this is refused.
inline constexpr qsizetype k_max_head = 64 * 1024;

// A request's lines end in CRLF, a response's in CRLF or a bare LF; a bare LF in a request, a
// bare CR, a folded line (obs-fold), a NUL in a value or a blank before a header's colon makes
// the head bad. An HTTP/1.1 request needs exactly one Host, an HTTP/1.0 one at most one.
Parse parse_request_head(QByteArray &buffer, RequestHead &out);
Parse parse_response_head(QByteArray &buffer, ResponseHead &out);

// How a body is framed on the wire.
struct BodyFraming
{
    enum Kind { none, sized, chunked, until_close } kind = none;
    qint64 length = 0;
};
// A request has a body only with Content-Length or Transfer-Encoding. None (a 400) when both
// are there, when the transfer coding is anything but "chunked" alone, when an HTTP/1.0 request
// has a Transfer-Encoding, and when Content-Length values differ or are not plain digits (an
// empty one beside a valid one included: only the same value repeated is allowed).
std::optional<BodyFraming> request_framing(const RequestHead &head);
// A response to HEAD, and 1xx, 204 and 304 responses have none. Transfer-Encoding wins over
// Content-Length: chunked when "chunked" is the last coding, else the body runs until the close.
// None when Content-Length values differ or are not plain digits (an empty one included).
std::optional<BodyFraming> response_framing(const ResponseHead &head, const QByteArray &method);
// Whether the connection stays open after this exchange.
bool keeps_alive(const QByteArray &version, const HttpHeaders &headers);

// Decodes a chunked body as its bytes arrive; its size lines, data ends and trailers end in CRLF
// (a bare LF is bad); trailers are checked as header lines and dropped.
class ChunkedDecoder
{
public:
    enum class State { more, done, bad };
    // Takes what it can from `in` and appends the body bytes to `out`.
    State feed(QByteArray &in, QByteArray &out);

private:
    enum class Step { size, data, data_end, trailers } m_step = Step::size;
    qint64 m_left = 0;
    qsizetype m_trailer_bytes = 0;
};

// Heads as written on the wire (HTTP/1.1), the blank line included; headers in their order.
QByteArray request_head_text(
    const QByteArray &method, const QByteArray &target, const HttpHeaders &headers);
QByteArray response_head_text(int status, const QByteArray &reason, const HttpHeaders &headers);

// One piece of a chunked body as written on the wire; an empty piece ends the body.
QByteArray chunk(const QByteArray &piece);

} // namespace velok::net
