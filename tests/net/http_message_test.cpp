/*
 * Pins down how HTTP/1 heads are read, how a head decides where its body ends, and how a chunked
 * body is undone. The parsers and the decoder take their buffer by reference and eat what they
 * have used, so the tests look at the bytes left behind as well as at the result. Framing is
 * tested apart from parsing, on heads built by hand, and its answer is turned into a short text
 * that a table row can be compared with. The larger tests are such tables, run through one loop
 * that names the failing row.
 */
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "net/http_message.h"

using namespace velok::net;

namespace velok::net {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of `Parse`; in the anonymous namespace below it would not be picked up and a failed comparison
// would not name the value.
void PrintTo(Parse p, std::ostream *os)
{
    *os << (p == Parse::done ? "done" : p == Parse::bad ? "bad" : "incomplete");
}
} // namespace velok::net

namespace {

// Keeps the order, the letter case and the duplicates of the list, since the framing tests turn on
// all three. The values are C strings, so none can hold a NUL.
HttpHeaders headers_of(std::initializer_list<std::pair<const char *, const char *>> list)
{
    HttpHeaders out;
    for (const auto &[name, value] : list)
        out.push_back({ name, value });
    return out;
}

// Folds the three possible outcomes into one text: no framing is "refused", a sized one carries
// its length as in "sized 5", and the others are their bare kind.
std::string shown(const std::optional<BodyFraming> &f)
{
    if (!f)
        return "refused";
    // Indexed by the numeric value of the kind, so the names must stand in the order of the
    // enumerators. A kind added in the middle would shift the names, and one added at the end
    // without a name here would read past the array.
    static const char *kinds[] = { "none", "sized", "chunked", "until_close" };
    return std::string(kinds[f->kind])
        + (f->kind == BodyFraming::sized ? " " + std::to_string(f->length) : std::string());
}

// Labels a failing row, for example "HTTP/1.1; Content-Length: 5; Content-Length: 6". The first
// part is taken by value and grown in place.
std::string described(std::string first, const HttpHeaders &headers)
{
    for (const auto &h : headers)
        first += "; " + (h.name + ": " + h.value).toStdString();
    return first;
}

} // namespace

TEST(HttpMessage, RequestHeadsAcrossPiecesAndBadOnes)
{
    // Starts with an empty line, which is skipped before a request line, and stops before the
    // blank line that ends a head. The field sent twice differs in case, and its second value is
    // padded with blanks.
    QByteArray buf = "\r\nPOST /x?y HTTP/1.1\r\nHost: a\r\nX-Two: 1\r\nx-two:  2 \r\n";
    RequestHead head;
    // An incomplete head must not cost any of the bytes that came: the rest is appended to this
    // same buffer and the parse is asked again.
    EXPECT_EQ(parse_request_head(buf, head), Parse::incomplete);
    buf += "Content-Length: 3\r\n\r\nabcGET";
    ASSERT_EQ(parse_request_head(buf, head), Parse::done);
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/x?y");
    // Host, the two X-Two fields and Content-Length make four, so fields of one name are not
    // merged. This has to be an ASSERT because the next check indexes the list.
    ASSERT_EQ(head.headers.size(), 4u);
    EXPECT_EQ(head.headers[2].value, "2");
    // The parser eats the head and nothing after it. The framing then says that 3 of these bytes
    // are the body, which leaves "GET" as the start of the next request.
    EXPECT_EQ(buf, "abcGET");
    auto framing = request_framing(head);
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->kind, BodyFraming::sized);
    EXPECT_EQ(framing->length, 3);

    // In turn: a version of another form, no version at all, an empty field name, and a blank
    // inside the method.
    for (const char *bad : { "GET / HTTP/2\r\n\r\n", "GET /\r\n\r\n",
             "GET / HTTP/1.1\r\n: x\r\n\r\n", "G ET / HTTP/1.1\r\n\r\n" }) {
        // The parser changes the buffer it is given, so it gets a copy and the literal stays whole
        // for the message.
        QByteArray b = bad;
        EXPECT_EQ(parse_request_head(b, head), Parse::bad) << bad;
    }
    // There is no blank line yet, but the value alone has used up the limit. The answer has to be
    // bad and not incomplete, or a caller would go on collecting bytes without end.
    QByteArray huge = "GET / HTTP/1.1\r\nX: " + QByteArray(k_max_head, 'a');
    EXPECT_EQ(parse_request_head(huge, head), Parse::bad);

    QByteArray no_body = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(parse_request_head(no_body, head), Parse::done);
    // A request with neither length nor coding has no body, whereas a response of that kind runs
    // until the connection closes.
    EXPECT_EQ(request_framing(head)->kind, BodyFraming::none);
    // HTTP/1.0 closes after the exchange unless a Connection field asks otherwise, and this head
    // has none.
    EXPECT_FALSE(keeps_alive(head.version, head.headers));
}

TEST(HttpMessage, ResponsesWithoutBodiesAndChunkedDecoding)
{
    // The length of a 304 tells of a body that is not sent. Taking it at its word would swallow
    // the first 10 bytes of the next reply.
    QByteArray buf = "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n";
    ResponseHead head;
    ASSERT_EQ(parse_response_head(buf, head), Parse::done);
    EXPECT_EQ(response_framing(head, "GET")->kind, BodyFraming::none);
    buf = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    ASSERT_EQ(parse_response_head(buf, head), Parse::done);
    // One and the same head is read two ways, which is why the framing needs the method of the
    // request: after HEAD the length is only information, after GET ten bytes follow.
    EXPECT_EQ(response_framing(head, "HEAD")->kind, BodyFraming::none);
    EXPECT_EQ(response_framing(head, "GET")->kind, BodyFraming::sized);
    buf = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_EQ(parse_response_head(buf, head), Parse::done);
    EXPECT_EQ(response_framing(head, "GET")->kind, BodyFraming::until_close);

    ChunkedDecoder d;
    // The extension after the size is ignored. The input ends 2 bytes into a chunk of 5, so the
    // decoder has to remember across calls that 3 are still due, and "dia" completes them.
    QByteArray in = "4;ext=1\r\nWiki\r\n5\r\npe";
    QByteArray out;
    EXPECT_EQ(d.feed(in, out), ChunkedDecoder::State::more);
    in += "dia\r\n0\r\nTrailer: x\r\n\r\nnext";
    EXPECT_EQ(d.feed(in, out), ChunkedDecoder::State::done);
    // The output is appended to and not replaced: "Wiki" and "pe" came from the first call, "dia"
    // from the second.
    EXPECT_EQ(out, "Wikipedia");
    // The trailer and its closing blank line are eaten with the body, while what follows stays in
    // the buffer for the next message.
    EXPECT_EQ(in, "next");
    ChunkedDecoder bad;
    QByteArray junk = "zz\r\n";
    EXPECT_EQ(bad.feed(junk, out), ChunkedDecoder::State::bad);
    EXPECT_EQ(chunk("abc"), "3\r\nabc\r\n");
}

TEST(HttpMessage, HeadsTwoReadersCouldSplitTwoWaysAreBad)
{
    // Bad has to be concluded here and not waited out: the first row has no CRLF CRLF anywhere,
    // yet incomplete would fail it. So a stray LF or CR must be noticed even when no proper end of
    // the head is found.
    const struct
    {
        const char *head;
        Parse expected;
    } cases[] = {
        // A bare LF ends no line of a request: a reader that took it would see a Content-Length
        // where one that does not sees a value of Host, and the two would frame the body apart.
        { "GET / HTTP/1.1\nHost: a\n\n", Parse::bad },
        { "GET / HTTP/1.1\r\nHost: a\nContent-Length: 5\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.1\nHost: a\r\nContent-Length: 5\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.1\r\nHost: a\r\n\n", Parse::bad },
        { "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Parse::bad },
        { "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Parse::done },
        { "GET / HTTP/1.0\r\n\r\n", Parse::done }, // an HTTP/1.0 client may leave Host out
        { "GET / HTTP/1.1\r\nHost:\r\n\r\n", Parse::done }, // an empty Host is still one
        { "GET / HTTP/1.1\r\nX: a\tb \r\nHost: a\r\n\r\n", Parse::done },
        { "GET / HTTP/1.1\r\n\r\n", Parse::bad }, // no Host
        { "GET / HTTP/1.1\r\nhost: a\r\nHOST: b\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", Parse::bad }, // obs-fold
        { "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\t2\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.1\r\nHost: a\rX: 1\r\n\r\n", Parse::bad }, // bare CR
        { "GET / HTTP/1.1\rHost: a\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n", Parse::bad },
        { "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Parse::bad }, // a blank before the colon
        { "GET /\ta HTTP/1.1\r\nHost: a\r\n\r\n", Parse::bad },
        { "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", Parse::bad },
        { "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Parse::bad },
        { "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", Parse::bad },
        { "GET / http/1.1\r\nHost: a\r\n\r\n", Parse::bad },
    };
    for (const auto &c : cases) {
        // The conversion from a C string stops at a NUL, so a head with one inside cannot be a row
        // of this table and is built by joining pieces further down.
        QByteArray buf = c.head;
        // A fresh head for each row, so that nothing parsed from one row can show up in the next.
        RequestHead head;
        EXPECT_EQ(parse_request_head(buf, head), c.expected) << QByteArray(c.head).toStdString();
    }
    // A NUL inside a value.
    QByteArray nul = QByteArray("GET / HTTP/1.1\r\nHost: a\r\nX: a") + '\0' + "b\r\n\r\n";
    RequestHead head;
    EXPECT_EQ(parse_request_head(nul, head), Parse::bad);

    // A response may still end its lines in a bare LF, as old servers do.
    ResponseHead lf;
    QByteArray lf_reply = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok";
    ASSERT_EQ(parse_response_head(lf_reply, lf), Parse::done);
    // Two LFs in a row ended the head here, and the body was left alone just as after CRLF.
    EXPECT_EQ(lf_reply, "ok");
    EXPECT_EQ(response_framing(lf, "GET")->length, 2);

    ResponseHead reply;
    // In turn: a CR in the reason, a sign before the status, a status of four digits, one below
    // 100, a line without a colon, a folded line, and a control character in the reason.
    for (const char *bad : { "HTTP/1.1 200 O\rK\r\n\r\n", "HTTP/1.1 +20 OK\r\n\r\n",
             "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 099 X\r\n\r\n", "HTTP/1.1 200 OK\r\nA\r\n\r\n",
             "HTTP/1.1 200 OK\r\nX: 1\r\n 2\r\n\r\n", "HTTP/1.1 200 \x7f\r\n\r\n" }) {
        QByteArray b = bad;
        EXPECT_EQ(parse_response_head(b, reply), Parse::bad) << bad;
    }
}

TEST(HttpMessage, AHeadIsLimitedInSizeNotInHowItArrives)
{
    const QByteArray start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    const QByteArray end = "\r\n\r\n";
    // The value is sized so that the head with its blank line is exactly `k_max_head` long. The
    // start takes 28 bytes and the end 4, which leaves `k_max_head` - 32 for the value. The limit
    // itself still fits.
    const QByteArray fits = start + QByteArray(k_max_head - start.size() - end.size(), 'a') + end;
    ASSERT_EQ(fits.size(), k_max_head);

    // Byte by byte it is incomplete until its last byte, then whole.
    QByteArray buf;
    RequestHead head;
    // Stops one byte short of the whole head; that last byte is added below together with the
    // body.
    for (qsizetype i = 0; i + 1 < fits.size(); ++i) {
        buf += fits[i];
        // Parsing at every 4096th byte keeps the loop quick, as the buffer grows with each step.
        // The second condition adds the tightest case, where nothing but the final LF is missing.
        if (i % 4096 == 0 || i + 2 == fits.size()) {
            ASSERT_EQ(parse_request_head(buf, head), Parse::incomplete) << i;
        }
    }
    buf += fits.back();
    // The buffer is now longer than `k_max_head`, yet it must pass: the limit counts the head and
    // not the body bytes that came along with it.
    buf += "body";
    ASSERT_EQ(parse_request_head(buf, head), Parse::done);
    EXPECT_EQ(head.headers.back().value.size(), k_max_head - start.size() - end.size());
    EXPECT_EQ(buf, "body");

    // One byte more than fits. The blank line is there, so it is the length alone that makes this
    // head bad.
    QByteArray over = start + QByteArray(k_max_head - start.size() - end.size() + 1, 'a') + end;
    EXPECT_EQ(parse_request_head(over, head), Parse::bad);
    // Without its end it is refused as soon as it is too long to be one.
    QByteArray endless = start + QByteArray(k_max_head, 'a');
    EXPECT_EQ(parse_request_head(endless, head), Parse::bad);
    ResponseHead reply;
    QByteArray reply_over = "HTTP/1.1 200 OK\r\nX: " + QByteArray(k_max_head, 'a') + end;
    EXPECT_EQ(parse_response_head(reply_over, reply), Parse::bad);
}

TEST(HttpMessage, RequestFramingHasOneReadingOrNone)
{
    // A request is framed by a single valid length, which may be repeated, or by chunked as its
    // one coding. Both together are refused, and so is a coding in HTTP/1.0. Twenty nines overflow
    // a 64-bit length, while eighteen still fit.
    const struct
    {
        const char *version;
        HttpHeaders headers;
        // In the words of `shown`, where "refused" stands for an empty optional.
        const char *expected;
    } cases[] = {
        { "HTTP/1.1", {}, "none" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5" } }), "sized 5" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "0" } }), "sized 0" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5, 5" } }), "sized 5" },
        { "HTTP/1.1", headers_of({ { "content-length", "5" }, { "Content-Length", "5" } }),
            "sized 5" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5" }, { "Content-Length", "6" } }),
            "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "1, 30" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "+5" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "-1" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "0x5" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5 5" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "" } }), "refused" },
        // Only the same valid value repeated is one length: an empty one beside it is not
        // skipped, as a reader that took it for "0" or for an error would frame it otherwise.
        { "HTTP/1.1", headers_of({ { "Content-Length", "" }, { "Content-Length", "5" } }),
            "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5" }, { "Content-Length", " " } }),
            "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", ",5" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5," } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5, ,5" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "5 ,\t5" } }), "sized 5" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "99999999999999999999" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "999999999999999999" } }),
            "sized 999999999999999999" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "chunked" } }), "chunked" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "Chunked" } }), "chunked" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "chunked" }, { "Content-Length", "3" } }),
            "refused" },
        { "HTTP/1.1", headers_of({ { "Content-Length", "3" }, { "transfer-encoding", "chunked" } }),
            "refused" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "gzip, chunked" } }), "refused" },
        { "HTTP/1.1",
            headers_of({ { "Transfer-Encoding", "gzip" }, { "Transfer-Encoding", "chunked" } }),
            "refused" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "chunked, chunked" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "identity" } }), "refused" },
        { "HTTP/1.1", headers_of({ { "Transfer-Encoding", "" } }), "refused" },
        { "HTTP/1.0", headers_of({ { "Transfer-Encoding", "chunked" } }), "refused" },
    };
    for (const auto &c : cases) {
        // Built by hand and not parsed, so that values such as a lone blank reach the framing as
        // they are written in the row.
        const RequestHead head { "POST", "/", c.version, c.headers };
        EXPECT_EQ(shown(request_framing(head)), c.expected) << described(c.version, c.headers);
    }
}

TEST(HttpMessage, ResponseFramingLetsTheLastCodingDecide)
{
    // Responses are read more leniently than requests: a coding beside a length wins over it, and
    // a last coding other than chunked means reading until the close. Lengths that disagree are
    // still refused, except under a status that has no body: the 204 row is "none" because the
    // status is judged before its lengths.
    const struct
    {
        int status;
        HttpHeaders headers;
        const char *expected;
    } cases[] = {
        { 200, headers_of({ { "Transfer-Encoding", "chunked" }, { "Content-Length", "3" } }),
            "chunked" },
        { 200, headers_of({ { "Content-Length", "3" }, { "Transfer-Encoding", "gzip, chunked" } }),
            "chunked" },
        { 200, headers_of({ { "Transfer-Encoding", "gzip" }, { "Transfer-Encoding", "CHUNKED" } }),
            "chunked" },
        { 200, headers_of({ { "Transfer-Encoding", "chunked, gzip" } }), "until_close" },
        { 200, headers_of({ { "Transfer-Encoding", "gzip" }, { "Content-Length", "3" } }),
            "until_close" },
        { 200, headers_of({ { "Content-Length", "3" }, { "Content-Length", "3" } }), "sized 3" },
        { 200, headers_of({ { "Content-Length", "3" }, { "Content-Length", "4" } }), "refused" },
        { 200, headers_of({ { "Content-Length", "3x" } }), "refused" },
        { 200, headers_of({ { "Content-Length", "" }, { "Content-Length", "3" } }), "refused" },
        { 200, headers_of({ { "Content-Length", ",3" } }), "refused" },
        { 200, {}, "until_close" },
        { 204, headers_of({ { "Content-Length", "3" }, { "Content-Length", "4" } }), "none" },
        { 101, {}, "none" },
    };
    for (const auto &c : cases) {
        const ResponseHead head { c.status, "X", c.headers };
        EXPECT_EQ(shown(response_framing(head, "GET")), c.expected)
            << described(std::to_string(c.status), c.headers);
    }

    // HTTP/1.1 stays open unless a "close" is listed, HTTP/1.0 closes unless "keep-alive" is.
    // Whole list items are compared without regard to case, so "closed" and "keep-alive-ish"
    // change nothing. The first row spells out `std::tuple` because the element type of the list
    // is deduced from it.
    for (const auto &[version, connection, keep] :
        { std::tuple { "HTTP/1.1", "", true }, { "HTTP/1.1", "Keep-Alive, Close", false },
            { "HTTP/1.1", "closed", true }, { "HTTP/1.0", "", false },
            { "HTTP/1.0", "keep-alive", true }, { "HTTP/1.0", "keep-alive-ish", false } })
        EXPECT_EQ(keeps_alive(version, headers_of({ { "Connection", connection } })), keep)
            << version << " " << connection;
}

TEST(HttpMessage, ChunkedBodiesDecodeTheSameInAnyPiecesOrAreBad)
{
    // Sizes are hexadecimal: "A" announces 10 bytes, and blanks after it are allowed, though not
    // before it. Signs and a 0x prefix are refused. In "3\r\nWiki" the fourth letter stands where
    // the CRLF is due.
    const struct
    {
        QByteArray wire;
        ChunkedDecoder::State state;
        // What must have been put out by the time the state is reached. Bytes decoded before an
        // error stay in the output, so a bad row can still have a body.
        QByteArray body;
    } cases[] = {
        { "4\r\nWiki\r\n5;a=b\r\npedia\r\n0\r\n\r\n", ChunkedDecoder::State::done, "Wikipedia" },
        // Every line of the framing ends in CRLF: a bare LF after a size, after the data, after
        // the last chunk or after a trailer is bad.
        { "4\nWiki\r\n0\r\n\r\n", ChunkedDecoder::State::bad, "" },
        { "4\r\nWiki\nA \r\n0123456789\r\n0\r\n\r\n", ChunkedDecoder::State::bad, "Wiki" },
        { "4\r\nWiki\r\n0\n\r\n", ChunkedDecoder::State::bad, "Wiki" },
        { "4\r\nWiki\r\n0\r\nX-T: 1\n\r\n", ChunkedDecoder::State::bad, "Wiki" },
        { "4\r\nWiki\r\n0\r\n\n", ChunkedDecoder::State::bad, "Wiki" },
        { "4\r\nWiki\r\nA \r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", ChunkedDecoder::State::done,
            "Wiki0123456789" },
        { "000004\r\nWiki\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", ChunkedDecoder::State::done, "Wiki" },
        // The largest size a length holds is a size; one hex digit more overflows it.
        { "7fffffffffffffff\r\nab", ChunkedDecoder::State::more, "ab" },
        { "8000000000000000\r\n", ChunkedDecoder::State::bad, "" },
        { "10000000000000000000000000005\r\n", ChunkedDecoder::State::bad, "" },
        { "0x4\r\nWiki\r\n", ChunkedDecoder::State::bad, "" },
        { "-4\r\nWiki\r\n", ChunkedDecoder::State::bad, "" },
        { "+4\r\nWiki\r\n", ChunkedDecoder::State::bad, "" },
        { " 4\r\nWiki\r\n", ChunkedDecoder::State::bad, "" },
        { "4 x\r\nWiki\r\n", ChunkedDecoder::State::bad, "" },
        { "\r\n", ChunkedDecoder::State::bad, "" },
        { "4\rx\r\nWiki\r\n", ChunkedDecoder::State::bad, "" },
        // Data that runs past its size.
        { "3\r\nWiki\r\n0\r\n\r\n", ChunkedDecoder::State::bad, "Wik" },
        { "3\r\nWik\rX\n0\r\n\r\n", ChunkedDecoder::State::bad, "Wik" },
        { "3\r\nWik\r\n0\r\nT: 1\r\n folded\r\n\r\n", ChunkedDecoder::State::bad, "Wik" },
        { "3\r\nWik\r\n0\r\nT: 1\rU: 2\r\n\r\n", ChunkedDecoder::State::bad, "Wik" },
        { "3\r\nWik\r\n0\r\nno colon\r\n\r\n", ChunkedDecoder::State::bad, "Wik" },
    };
    for (const auto &c : cases) {
        ChunkedDecoder whole;
        QByteArray in = c.wire;
        QByteArray out;
        EXPECT_EQ(whole.feed(in, out), c.state) << c.wire.toStdString();
        EXPECT_EQ(out, c.body) << c.wire.toStdString();

        ChunkedDecoder bytewise;
        // The decoder removes what it could use, and an unfinished line may stay behind for the
        // next byte to extend. The buffer must therefore live across the calls.
        QByteArray pending;
        QByteArray out2;
        auto state = ChunkedDecoder::State::more;
        // Stops at the first state other than `more`, since the decoder is not fed again once it
        // has finished or failed. A row that expects `more` runs through to its last byte.
        for (qsizetype i = 0; i < c.wire.size() && state == ChunkedDecoder::State::more; ++i) {
            pending += c.wire[i];
            state = bytewise.feed(pending, out2);
        }
        EXPECT_EQ(state, c.state) << "byte by byte: " << c.wire.toStdString();
        EXPECT_EQ(out2, c.body) << "byte by byte: " << c.wire.toStdString();
    }

    // Trailers are limited as a head is, however many lines they come in.
    ChunkedDecoder d;
    QByteArray in = "0\r\n";
    QByteArray out;
    // The lines are short and well formed and no blank line follows, so only their sum can make
    // them bad. The 16 bytes on top more than cover the 3 of the last-chunk line, which need not
    // count as trailer.
    for (int i = 0; in.size() <= k_max_head + 16; ++i)
        in += "T" + QByteArray::number(i) + ": x\r\n";
    EXPECT_EQ(d.feed(in, out), ChunkedDecoder::State::bad);
}
