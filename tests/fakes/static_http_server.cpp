/*
 * Turns a table of fixed responses into TestServer replies inside one catch-all handler. Each
 * request is recorded first, then its path is looked up, so unknown paths are recorded too.
 */
#include "fakes/static_http_server.h"

#include <algorithm>

namespace velok::test {

StaticHttpServer::StaticHttpServer()
{
    m_server.otherwise([this](const TestServer::Request &in) {
        Request request { in.path, {}, in.arrived_ns };
        // When a header is repeated, its last value stays.
        for (const net::HttpHeader &h : in.headers)
            request.headers[h.name.toLower()] = h.value;
        m_requests.append(request);
        const Response r = m_responses.value(in.path, Response { 404, "text/plain", "nope" });
        TestServer::Reply out;
        out.status = r.status;
        out.reason = "X";
        if (!r.content_type.isEmpty())
            out.headers.emplaceBack("Content-Type", r.content_type);
        if (!r.location.isEmpty())
            out.headers.emplaceBack("Location", r.location);
        out.headers.emplaceBack("Cache-Control", "no-store");
        out.framing = r.content_length ? TestServer::Reply::Framing::length
                                       : TestServer::Reply::Framing::until_close;
        // Rounded up so that no extra piece is needed: 10 bytes in 3 pieces give a step of 4, sent
        // as 4, 4 and 2. A step of at least 1 keeps the loop below advancing.
        const qsizetype step
            = std::max<qsizetype>(1, (r.body.size() + r.pieces - 1) / std::max(1, r.pieces));
        const QByteArray sent = r.stalls ? r.body.left(r.body.size() / 2) : r.body;
        for (qsizetype at = 0; at < sent.size(); at += step)
            out.pieces.append({ sent.mid(at, step), at == 0 ? 0 : r.piece_gap_ms });
        if (r.stalls) {
            // The full length is promised although half was sent, so the client keeps waiting for
            // the rest.
            out.length = r.body.size();
            out.open = true;
        }
        return out;
    });
}

} // namespace velok::test
