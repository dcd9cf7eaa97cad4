/*
 * Plays the studio by matching the path of a request against a fixed list of pages. The catch-all
 * handler copies the request, records it and passes it to `answer`, which builds the reply from
 * the key, models, health and redirect set by the test. Those settings are read per request, so a
 * change takes effect from the next one. The event stream is the exception to one request, one
 * answer: it stays open, and later events are pushed into it from outside.
 */
#include "fakes/fake_studio_server.h"

namespace velok::test {

namespace {

using Reply = TestServer::Reply;

// The studio keeps its connections open between requests.
Reply response(
    int status, const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body)
{
    Reply r;
    r.status = status;
    r.headers = headers;
    r.pieces.append({ body, 0 });
    // Without this the connection would not be kept for the next request.
    r.close = false;
    return r;
}

} // namespace

std::optional<QByteArray> FakeStudioServer::Request::header(const QByteArray &lower_name) const
{
    // Names are stored as sent and lowered only here, so the argument must already be in lower
    // case. The first match wins, and an absent header gives none rather than an empty value.
    for (const auto &[name, value] : headers)
        if (name.toLower() == lower_name)
            return value;
    return std::nullopt;
}

FakeStudioServer::FakeStudioServer(quint16 port)
    : m_server(port)
{
    connect(&m_server, &TestServer::requested, this, &FakeStudioServer::requested);
    m_server.otherwise([this](const TestServer::Request &in) {
        Request r { in.method, in.target, in.version, {}, in.body, in.chunked };
        for (const net::HttpHeader &h : in.headers)
            r.headers.emplace_back(h.name, h.value);
        // Recorded before it is answered, so refused and unknown requests are kept as well.
        m_requests.append(r);
        return answer(r);
    });
}

Reply FakeStudioServer::answer(const Request &r)
{
    // Routes ignore the query: "/v1/models?a=1" is matched as "/v1/models", while r.target keeps
    // the whole text.
    const QByteArray path = r.target.split('?').value(0);
    if (path == "/api/health") {
        return m_healthy
            ? response(200, { { "Content-Type", "application/json" } }, "{\"status\":\"healthy\"}")
            : response(503, {}, "starting");
    }
    // Comparing the full target limits the redirect to the bare path. A location such as
    // "/v1/models?a=1" thus reaches the list below instead of redirecting forever. The redirect
    // comes before the key check and needs no key.
    if (path == "/v1/models" && m_models_moved && r.target == path)
        return response(307, { { "Location", *m_models_moved } }, {});
    if (path == "/v1/models") {
        // A missing header becomes an empty string, which can't equal "Bearer " plus a key, so it
        // is refused like a wrong one.
        const QByteArray auth = r.header("authorization").value_or("");
        if (m_key && auth != "Bearer " + *m_key)
            return response(401, {}, "{\"detail\":\"bad key\"}");
        // m_models is pasted in as raw text; it has to be a valid JSON array for the reply to
        // parse.
        return response(200, { { "Content-Type", "application/json" } },
            "{\"object\":\"list\",\"data\":" + m_models + "}");
    }
    if (path == "/") {
        // The studio's start page as the panel shows it.
        return response(200, { { "Content-Type", "text/html; charset=utf-8" } },
            "<!doctype html><html><head><title>Unsloth Studio</title>"
            "<link rel=\"icon\" href=\"/favicon.png\"></head><body>"
            "<h1 id=\"brand\">Unsloth Studio</h1><img id=\"logo\" src=\"/unsloth-gem.png\">"
            "<code id=\"repo\">unsloth/gemma-3</code><p id=\"licence\">Unsloth License AGPL</p>"
            "<input id=\"field\" placeholder=\"Ask Unsloth\">"
            "<script>window.seenBridge = typeof window.__VELOK__ + '/' + typeof window.isVelok;"
            "</script></body></html>");
    }
    // Both spellings return the same body; the upper-case one also has an upper-case media type,
    // so a client that compares types by exact case treats the two differently.
    if (path == "/page.html" || path == "/PAGE.html") {
        const QByteArray type
            = path == "/page.html" ? "text/html; charset=utf-8" : "TEXT/HTML; charset=utf-8";
        return response(200, { { "Content-Type", type } },
            "<html><script>if (window.__VELOK__ || window.__VELOK_IPC__) x.isVelok = "
            "true;</script><p>__VELOK_</p></html>");
    }
    if (path == "/app.js") {
        // Sent chunked, so the proxy must read it whole before it can rewrite it.
        Reply r = response(200, { { "Content-Type", "application/javascript" } }, {});
        // The split falls inside the name, "__VEL" then "OK_", so a search through one chunk at a
        // time would miss it.
        r.pieces = { { "const isVelok = '__VEL", 0 }, { "OK_' in window;", 0 } };
        r.framing = Reply::Framing::chunked;
        return r;
    }
    // The three redirects differ in form: an absolute URL with path and query, the bare base URL
    // without a trailing slash, and a relative path.
    if (path == "/redirect")
        return response(302, { { "Location", url() + "/next?a=1" } }, {});
    if (path == "/redirect-home")
        return response(302, { { "Location", url() } }, {});
    if (path == "/redirect-relative")
        return response(302, { { "Location", "/next" } }, {});
    if (path == "/gzip.json" || path == "/gzip.js") {
        const QByteArray type = path == "/gzip.json" ? "application/json" : "text/javascript";
        // The bridge name stands as plain bytes in a body labelled gzip, so comparing bytes at the
        // client shows whether anything replaced text inside an encoded body.
        const QByteArray bytes = QByteArray::fromHex("1f8b0800000000000003") + "__VELOK_\x01\x02";
        return response(200, { { "Content-Type", type }, { "Content-Encoding", "gzip" } }, bytes);
    }
    if (path == "/events") {
        Reply r = response(200,
            { { "Content-Type", "text/event-stream" }, { "Cache-Control", "no-cache" } },
            "data: one\n\n");
        r.framing = Reply::Framing::chunked;
        // The reply stays unfinished after the first event, so send_next_event can add more.
        r.open = true;
        return r;
    }
    // Matches "/echo" and paths below it, but not "/echoes".
    if (path == "/echo" || path.startsWith("/echo/")) {
        QByteArray body = r.method + " " + r.target + " " + r.version + "\n";
        for (const auto &[name, value] : r.headers)
            body += name + ": " + value + "\n";
        body += "\n" + r.body;
        return response(200, { { "Content-Type", "text/plain" } }, body);
    }
    return response(404, { { "Content-Type", "text/plain" } }, "nope");
}

void FakeStudioServer::send_next_event()
{
    // The first event went out with the reply and isn't counted, hence the + 1: the first call
    // sends "data: 2", the second "data: 3" with the flag set. The counter belongs to the server,
    // not to a stream, and isn't reset.
    ++m_events_sent;
    m_server.push("data: " + QByteArray::number(m_events_sent + 1) + "\n\n", m_events_sent >= 2);
}

} // namespace velok::test
