/*
 * Translates between the simple requests and replies a test handles and those of TestServer, which
 * does the network work and keeps the record. A handler registered with `on` sees a converted
 * request, and its reply is converted back; other paths get a 404. The request lists are converted
 * anew from the server's record at each call.
 */
#include "fakes/http_fake.h"

#include <algorithm>

namespace velok::test {

namespace {

HttpFake::Request from_server(const TestServer::Request &in)
{
    HttpFake::Request r { in.method, in.path, in.query, {}, in.body };
    // Lowering the names here is what lets the lookups below compare exactly.
    for (const net::HttpHeader &h : in.headers)
        r.headers.emplaceBack(h.name.toLower(), h.value);
    return r;
}

TestServer::Reply to_server(const HttpFake::Reply &in)
{
    TestServer::Reply r;
    r.status = in.status;
    r.reason = "Fake";
    r.headers = in.headers;
    // The plain-text default is added only when the handler set no type in any letter case, so the
    // reply never carries two.
    const bool typed = std::any_of(in.headers.begin(), in.headers.end(),
        [](const auto &h) { return h.first.toLower() == "content-type"; });
    if (!typed)
        r.headers.emplaceBack("Content-Type", "text/plain");
    r.headers.emplaceBack("Cache-Control", "no-store");
    r.pieces.append({ in.body, 0 });
    r.framing = in.no_length ? TestServer::Reply::Framing::until_close
                             : TestServer::Reply::Framing::length;
    r.length = in.length;
    r.delay_ms = in.delay_ms;
    r.never = in.never;
    return r;
}

} // namespace

QByteArray HttpFake::Request::header(const QByteArray &name) const
{
    // `name` must be in lower case: "Content-Type" finds nothing, "content-type" does.
    for (const auto &[key, value] : headers)
        if (key == name)
            return value;
    return {};
}

bool HttpFake::Request::has_header(const QByteArray &name) const
{
    // Tells a header sent with an empty value from one not sent, which `header` can't.
    for (const auto &[key, value] : headers)
        if (key == name)
            return true;
    return false;
}

HttpFake::HttpFake()
{
    m_server.otherwise([](const TestServer::Request &) {
        return to_server(Reply { 404, {}, "not here" });
    });
}

void HttpFake::on(const QByteArray &path, Handler handler)
{
    // The closure owns the handler, since it is called long after `on` returns.
    m_server.route(path, [handler = std::move(handler)](const TestServer::Request &r) {
        return to_server(handler(from_server(r)));
    });
}

QList<HttpFake::Request> HttpFake::requests(const QByteArray &path) const
{
    // The result is a snapshot: later requests don't appear in it, and changing it leaves the
    // record alone.
    QList<Request> out;
    for (const TestServer::Request &r : m_server.requests(path))
        out.append(from_server(r));
    return out;
}

QList<HttpFake::Request> HttpFake::requests() const
{
    QList<Request> out;
    for (const TestServer::Request &r : m_server.requests())
        out.append(from_server(r));
    return out;
}

} // namespace velok::test
