/*
 * Answers model requests by running the script on the parsed body and streaming the values it
 * returns as events; text() and call() build such values for scripts to return.
 */
#include "agent_ui/scripted_model.h"

namespace velok::test {

ScriptedModel::ScriptedModel(Script script)
    : m_script(std::move(script))
{
    m_server.otherwise([this](const TestServer::Request &r) {
        // With exceptions off, a malformed body parses to a discarded value, which is still
        // recorded and handed to the script.
        const json body = json::parse(r.body.toStdString(), nullptr, false);
        m_requests.append(body);
        const QList<json> lines = m_script(body);
        TestServer::Reply reply;
        reply.headers.emplaceBack("Content-Type", "text/event-stream");
        reply.framing = TestServer::Reply::Framing::until_close;
        // One event every 40 ms, so that a stop can come between them.
        for (const json &line : lines)
            reply.pieces.append({ "data: " + QByteArray::fromStdString(line.dump()) + "\n\n", 40 });
        reply.pieces.append({ "data: [DONE]\n\n", 40 });
        return reply;
    });
}

QByteArray ScriptedModel::base_url() const
{
    return m_server.url("/v1");
}

json ScriptedModel::text(const std::string &content)
{
    return { { "choices", json::array({ { { "delta", { { "content", content } } } } }) } };
}

json ScriptedModel::call(
    int index, const std::string &id, const std::string &name, const json &args)
{
    // The arguments travel as a string holding JSON, not as a nested object: args {"a":1} is sent
    // as "{\"a\":1}". The index tells apart several calls in one answer.
    const json fragment = { { "index", index }, { "id", id },
        { "function", { { "name", name }, { "arguments", args.dump() } } } };
    return { { "choices",
        json::array({ { { "delta", { { "tool_calls", json::array({ fragment }) } } } } }) } };
}

} // namespace velok::test
