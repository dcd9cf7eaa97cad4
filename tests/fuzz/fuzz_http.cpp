/*
 * Reads arbitrary bytes in several ways that must agree, and aborts when they don't. A request
 * head that parses is written out, parsed again and compared, and with chunked framing the bytes
 * left behind it are decoded as its body. The raw input is then parsed as a request head in two
 * pieces, as a response head, and as a bare chunked body. The parsers take what they read off the
 * front of the buffer, so leftovers are compared too.
 */
#include <cstdint>
#include <cstdlib>

#include "net/http_message.h"

using namespace velok::net;

namespace {

QByteArray written(const RequestHead &head)
{
    QByteArray out = head.method + " " + head.target + " " + head.version + "\r\n";
    for (const HttpHeader &h : head.headers)
        out += h.name + ": " + h.value + "\r\n";
    return out + "\r\n";
}

bool same_framing(const std::optional<BodyFraming> &a, const std::optional<BodyFraming> &b)
{
    // Two refusals count as equal, and neither optional is read unless both hold a value.
    return a.has_value() == b.has_value() && (!a || (a->kind == b->kind && a->length == b->length));
}

// A chunked body decodes to the same bytes and state whole and in two pieces.
void check_chunked(const QByteArray &wire, qsizetype split)
{
    ChunkedDecoder whole;
    QByteArray in = wire;
    QByteArray out;
    const auto state = whole.feed(in, out);

    ChunkedDecoder pieces;
    QByteArray pending = wire.left(split);
    QByteArray out2;
    auto state2 = pieces.feed(pending, out2);
    // The rest is appended even when the first piece already ended the body, so the leftovers of
    // both runs can be compared.
    pending += wire.mid(split);
    if (state2 == ChunkedDecoder::State::more)
        state2 = pieces.feed(pending, out2);
    if (state2 != state || out2 != out || (state == ChunkedDecoder::State::done && pending != in))
        std::abort();
}

} // namespace

// A request head the parser took is written back and read again the same; its framing is
// one reading; a response head never crashes it; chunked decoding does not depend on where
// the bytes break.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte picks the cut, anywhere from 0 to size inclusive: 5 bytes starting with 'G'
    // (71) give 71 % 6 = 5, so the first piece is everything.
    const qsizetype split = size ? qsizetype(data[0]) % (qsizetype(size) + 1) : 0;

    QByteArray buffer = input;
    RequestHead head;
    const Parse whole_parse = parse_request_head(buffer, head);
    if (whole_parse == Parse::done) {
        if (buffer.size() >= input.size())
            std::abort();
        QByteArray again = written(head);
        RequestHead reread;
        if (parse_request_head(again, reread) != Parse::done || !again.isEmpty()
            || reread.method != head.method || reread.target != head.target
            || reread.version != head.version || reread.headers.size() != head.headers.size())
            std::abort();
        for (std::size_t i = 0; i < head.headers.size(); ++i)
            if (reread.headers[i].name != head.headers[i].name
                || reread.headers[i].value != head.headers[i].value)
                std::abort();
        const auto framing = request_framing(head);
        if (!same_framing(framing, request_framing(reread)))
            std::abort();
        if (framing && framing->kind == BodyFraming::sized && framing->length < 0)
            std::abort();
        // The cut was chosen for the whole input and may lie past this shorter remainder, so it is
        // reduced again; the + 1 avoids a modulus of zero when nothing is left.
        if (framing && framing->kind == BodyFraming::chunked)
            check_chunked(buffer, split % (buffer.size() + 1));
    }

    // A head read in two pieces reads as it does whole.
    QByteArray first = input.left(split);
    RequestHead piecewise;
    Parse p = parse_request_head(first, piecewise);
    if (p == Parse::incomplete) {
        first += input.mid(split);
        p = parse_request_head(first, piecewise);
    } else {
        // The head ended within the first piece, so the rest only completes the leftover that is
        // compared with buffer.
        first += input.mid(split);
    }
    if (p != whole_parse
        || (p == Parse::done && (first != buffer || written(piecewise) != written(head))))
        std::abort();

    QByteArray reply = input;
    ResponseHead response;
    if (parse_response_head(reply, response) == Parse::done)
        (void)response_framing(response, "GET");

    check_chunked(input, split);
    return 0;
}
