/*
 * Answers requests from a table of replies keyed by path, through a single catch-all handler on
 * TestServer. The table is read when a request arrives, so a test may script or replace a reply
 * between requests. The static builders only prepare replies; nothing is served until `set` stores
 * one.
 */
#include "fakes/chat_server.h"

namespace velok::test {

ChatServer::ChatServer()
{
    connect(&m_server, &TestServer::pieceSent, this, &ChatServer::pieceSent);
    m_server.otherwise([this](const TestServer::Request &in) {
        Request request { in.method, in.path, {}, in.body };
        for (const net::HttpHeader &h : in.headers)
            request.headers[h.name.toLower()] = h.value;
        // The request and its arrival time are appended together, so one index fits both lists.
        // This happens before the lookup, so requests to unscripted paths are recorded too.
        m_requests.append(request);
        m_request_times.append(in.arrived_ns);
        const Reply reply = m_replies.value(in.path, json_reply(404, "{}"));
        TestServer::Reply out;
        out.status = reply.status;
        out.reason = "Scripted";
        if (!reply.content_type.isEmpty())
            out.headers.emplaceBack("Content-Type", reply.content_type);
        for (const auto &[name, value] : reply.headers)
            out.headers.emplaceBack(name, value);
        out.headers.emplaceBack("Cache-Control", "no-store");
        for (const Piece &p : reply.pieces)
            out.pieces.append({ p.bytes, p.delay_ms });
        out.framing = reply.chunked ? TestServer::Reply::Framing::chunked
                                    : TestServer::Reply::Framing::length;
        out.hold = reply.hold_head;
        out.drop = reply.drop;
        return out;
    });
}

ChatServer::~ChatServer()
{
    // The handler uses the reply table and the request lists, which are destroyed before m_server
    // because they are declared after it; the server therefore has to stop first.
    close();
}

ChatServer::Reply ChatServer::events(const QList<QByteArray> &data, int gap_ms)
{
    Reply r;
    // The blank line ends an event. The gap also precedes the first one: with 50 ms, two events go
    // out 50 and 100 ms after the head.
    for (const QByteArray &d : data)
        r.pieces.append({ "data: " + d + "\n\n", gap_ms });
    return r;
}

ChatServer::Reply ChatServer::json_reply(int status, const QByteArray &body)
{
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.chunked = false;
    r.pieces.append({ body, 0 });
    return r;
}

ChatServer::Reply ChatServer::redirect(int status, const QByteArray &location)
{
    Reply r;
    r.status = status;
    r.content_type = "text/plain";
    r.chunked = false;
    r.headers.emplaceBack("Location", location);
    return r;
}

} // namespace velok::test
