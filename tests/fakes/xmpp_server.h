#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messenger/xml.h"

namespace velok::test {

// A loopback XMPP-over-WebSocket server for the messenger client: the messenger token on the
// first connection, then SCRAM-SHA-1 or PLAIN, binding and the operations' replies. Tests
// replace any answer with `script`. Lives on the thread that made it.
class FakeXmppServer : public QObject
{
    Q_OBJECT
public:
    explicit FakeXmppServer(std::string domain);
    ~FakeXmppServer() override;

    // The service URL the client is given: http://127.0.0.1:PORT/__openfire/ws.
    std::string service_url() const;
    quint16 port() const { return m_server.serverPort(); }

    std::string user = "ann";
    std::string access_token = "access-1";
    std::string messenger_token; // a JWT naming user@domain; built by the constructor
    std::vector<std::string> mechanisms { "SCRAM-SHA-1", "PLAIN" };
    uint32_t iterations = 64;
    bool bind_names_jid = true;
    std::string session_feature; // "", "<session/>", "<session><optional/></session>"
    bool token_feature = true; // hand the token over on each login's first (odd) connection

    // An answer of the test's own: frames to send (with "$id" replaced by the stanza's id;
    // "$hangup" closes the connection), or nothing for the server's default answer. `connection`
    // counts from 1.
    std::function<std::optional<std::vector<std::string>>(
        const messenger::XmlElement &stanza, int connection)>
        script;

    struct Received
    {
        int connection;
        messenger::XmlElement stanza;
    };
    struct Upgrade
    {
        QMap<QByteArray, QByteArray> headers;
        QString subprotocol;
    };
    std::vector<Received> received;
    std::vector<Upgrade> upgrades;
    int closes_received = 0; // close frames from the client
    int connections() const { return m_next_connection - 1; }
    // Stanzas of one kind (local name) the client sent, in order.
    std::vector<messenger::XmlElement> sent_by_client(std::string_view local) const;

    // Default data behind the operations.
    std::string conversations_xml; // children of <conversations>
    std::string people_xml; // children of the search <query>
    std::string groups_xml; // children of the disco <query>

    void send(int connection, const QString &frame);

private:
    struct Peer
    {
        int connection;
        QPointer<QWebSocket> ws;
        bool authenticated = false;
        std::string scram_bare, scram_server_first;
    };
    void accept();
    void on_frame(Peer &peer, const QString &frame);
    void answer(Peer &peer, const messenger::XmlElement &stanza);

    std::string m_domain;
    QWebSocketServer m_server;
    std::vector<std::unique_ptr<Peer>> m_peers;
    int m_next_connection = 1;
};

// A JWT whose payload is `payload` (unsigned).
std::string fake_jwt(std::string_view payload);

} // namespace velok::test
