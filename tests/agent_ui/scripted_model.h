#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <string>
#include <utility>

#include "core/json.h"
#include "fakes/test_server.h"

namespace velok::test {

// A loopback chat-completions endpoint whose every answer is computed from the request: POST
// ".../chat/completions" hands the parsed body to the script, which returns the server-sent
// event data lines to stream (sent a little apart, then "[DONE]"). A layer on TestServer. Lives
// on its thread.
class ScriptedModel : public QObject
{
    Q_OBJECT
public:
    using Script = std::function<QList<json>(const json &request)>;

    explicit ScriptedModel(Script script);
    QByteArray base_url() const; // ends in "/v1"
    const QList<json> &requests() const { return m_requests; }

    // Data lines of the stream.
    static json text(const std::string &content);
    static json call(int index, const std::string &id, const std::string &name, const json &args);

private:
    Script m_script;
    TestServer m_server;
    QList<json> m_requests;
};

// The user's last message of a model request, and how many entries follow it.
inline std::pair<std::string, int> last_turn(const json &request)
{
    const json &messages = request["messages"];
    for (int i = int(messages.size()) - 1; i > 0; --i) {
        const json &m = messages[i];
        if (m["role"] == "user" && m["content"].is_string())
            return { m["content"].get<std::string>(), int(messages.size()) - 1 - i };
    }
    return { "", 0 };
}

} // namespace velok::test
