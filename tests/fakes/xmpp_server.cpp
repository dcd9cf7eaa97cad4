/*
 * Plays the server side of XMPP over WebSocket for one user, who signs in with messenger_token.
 * accept() records each upgrade and makes a peer for it; on_frame() parses and records each
 * stanza, then lets the test's script answer, and answer() supplies the usual reply when the
 * script declines. Sign-in state is kept per peer, so an "open" gets different features before and
 * after authentication. The connection number also selects what is offered and finds the recorded
 * upgrade headers.
 */
#include "fakes/xmpp_server.h"

#include <QHostAddress>
#include <QNetworkRequest>

#include "messenger/protocol.h"
#include "messenger/scram.h"
#include "messenger/strings.h"

namespace velok::test {

using messenger::XmlElement;

namespace {

// Goes to the client as it stands, in base64; the key derivation uses the decoded bytes, so both
// sides work from the same salt.
const char *k_salt = "QSXCR+Q6sek8bf92";

} // namespace

// Only the middle of the three dot-separated parts depends on the argument; the first and last are
// fixed, so the result suits clients that read the payload without verifying a signature.
std::string fake_jwt(std::string_view payload)
{
    std::string body = messenger::base64_encode(payload);
    // JWTs use the URL-safe base64 alphabet without padding: "+" becomes "-", "/" becomes "_", and
    // the trailing "=" signs go. For example "ab+/cQ==" would end as "ab-_cQ".
    for (auto &c : body)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!body.empty() && body.back() == '=')
        body.pop_back();
    return "eyJhbGciOiJub25lIn0." + body + ".c2ln";
}

FakeXmppServer::FakeXmppServer(std::string domain)
    : m_domain(std::move(domain))
    , m_server(QStringLiteral("fake-xmpp"), QWebSocketServer::NonSecureMode)
{
    // Reads m_domain, since the parameter has already been moved from.
    messenger_token = fake_jwt(R"({"preferred_username":")" + user + "@" + m_domain + "\"}");
    m_server.setSupportedSubprotocols({ QStringLiteral("xmpp") });
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QWebSocketServer::newConnection, this, &FakeXmppServer::accept);
}

FakeXmppServer::~FakeXmppServer()
{
    for (auto &p : m_peers)
        if (p->ws)
            p->ws->abort();
    m_server.close();
}

std::string FakeXmppServer::service_url() const
{
    return "http://127.0.0.1:" + std::to_string(port()) + "/__openfire/ws";
}

std::vector<XmlElement> FakeXmppServer::sent_by_client(std::string_view local) const
{
    std::vector<XmlElement> out;
    for (const auto &r : received)
        if (r.stanza.local_name() == local)
            out.push_back(r.stanza);
    return out;
}

void FakeXmppServer::accept()
{
    // One signal may stand for several waiting connections, so the queue is drained until it
    // returns null.
    while (QWebSocket *ws = m_server.nextPendingConnection()) {
        // The messenger lives at its own path; another service's socket on this port (the
        // program's notification listener in a self-test run) is turned away uncounted.
        if (ws->requestUrl().path() != QLatin1String("/__openfire/ws")) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated);
            ws->deleteLater();
            continue;
        }
        auto peer = std::make_unique<Peer>();
        // Numbers and upgrades advance together, one each per accepted socket; answer() relies on
        // this when it looks up connection n at upgrades[n - 1].
        peer->connection = m_next_connection++;
        peer->ws = ws;
        ws->setParent(this);
        Upgrade up;
        const QNetworkRequest request = ws->request();
        for (const QByteArray &name : request.rawHeaderList())
            up.headers[name.toLower()] = request.rawHeader(name);
        up.subprotocol = ws->subprotocol();
        upgrades.push_back(up);
        // The peer is a heap object of its own, so this pointer stays good when m_peers grows and
        // moves its elements.
        Peer *raw = peer.get();
        connect(ws, &QWebSocket::textMessageReceived, this,
            [this, raw](const QString &frame) { on_frame(*raw, frame); });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] {
            // The abnormal code stands for a connection lost without a close frame, so only proper
            // closes are counted.
            if (ws->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection)
                ++closes_received;
        });
        m_peers.push_back(std::move(peer));
    }
}

// A number that matches no live connection sends nothing.
void FakeXmppServer::send(int connection, const QString &frame)
{
    for (auto &p : m_peers)
        if (p->connection == connection && p->ws)
            p->ws->sendTextMessage(frame);
}

void FakeXmppServer::on_frame(Peer &peer, const QString &frame)
{
    auto stanza = messenger::parse_frame(frame.toStdString());
    // A frame that does not parse is dropped without an answer and does not appear in received.
    if (!stanza)
        return;
    // Recorded before the script runs, so scripted stanzas are found by sent_by_client() too.
    received.push_back({ peer.connection, *stanza });
    if (script) {
        // No value means the script leaves the stanza to answer(); an empty list means it is
        // handled and the client hears nothing.
        if (auto frames = script(*stanza, peer.connection)) {
            const std::string id(stanza->attr("id").value_or(""));
            for (const auto &f : *frames) {
                if (!peer.ws)
                    break;
                // "$hangup" closes the socket in place of a frame. In other frames "$id" becomes
                // the stanza's id, so "<iq id='$id'/>" answers a request with id 7 as "<iq
                // id='7'/>".
                if (f == "$hangup")
                    peer.ws->close();
                else
                    peer.ws->sendTextMessage(
                        QString::fromStdString(messenger::replace_all(f, "$id", id)));
            }
            return;
        }
    }
    answer(peer, *stanza);
}

void FakeXmppServer::answer(Peer &peer, const XmlElement &stanza)
{
    auto say = [&](const std::string &frame) {
        if (peer.ws)
            peer.ws->sendTextMessage(QString::fromStdString(frame));
    };
    const std::string id(stanza.attr("id").value_or(""));
    const std::string name(stanza.local_name());
    auto result = [&](const std::string &payload) {
        say("<iq type='result' id='" + id + "'>" + payload + "</iq>");
    };

    // A client opens the stream again after signing in, and the second "open" on that connection
    // then gets bind instead of a way to sign in.
    if (name == "open") {
        say("<open xmlns='urn:ietf:params:xml:ns:xmpp-framing' from='" + m_domain
            + "' id='s1' version='1.0'/>");
        std::string features = "<stream:features xmlns:stream='http://etherx.jabber.org/streams'>";
        if (peer.authenticated) {
            features += "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>" + session_feature;
        } else if (peer.connection % 2 == 1 && token_feature) {
            // With token_feature on, connections 1, 3, 5 are offered the token and 2, 4, 6 the
            // mechanisms. A wrong or absent bearer token leaves the features empty.
            const auto bearer
                = upgrades[size_t(peer.connection - 1)].headers.value("authorization");
            if (bearer == QByteArray::fromStdString("Bearer " + access_token))
                features += "<token xmlns='urn:mirelo' access_token='" + messenger_token + "'/>";
        } else {
            features += "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
            for (const auto &m : mechanisms)
                features += "<mechanism>" + m + "</mechanism>";
            features += "</mechanisms>";
        }
        say(features + "</stream:features>");
    } else if (name == "close") {
        say("<close xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>");
    } else if (name == "auth" && stanza.attr("mechanism") == "PLAIN") {
        const auto decoded = messenger::base64_decode(stanza.text);
        // PLAIN carries an empty authorization identity, the user and the password, separated by
        // NUL bytes. The NULs are added as characters because a string literal would end at them.
        const bool ok = decoded && *decoded == std::string(1, '\0') + user + '\0' + messenger_token;
        peer.authenticated = ok;
        say(ok ? "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"
               : "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
    } else if (name == "auth") {
        // Any mechanism other than PLAIN is handled as SCRAM-SHA-1.
        const std::string first = messenger::base64_decode(stanza.text).value();
        // Drops the three characters "n,,": from "n,,n=ann,r=abc" the part "n=ann,r=abc" remains,
        // which both sides later sign.
        peer.scram_bare = first.substr(3);
        const std::string nonce(*messenger::scram_attribute(peer.scram_bare, "r"));
        // The server's nonce must begin with the client's, so "abc" becomes "abcsrv". The message
        // is kept because the proof covers its exact text.
        peer.scram_server_first
            = "r=" + nonce + "srv,s=" + k_salt + ",i=" + std::to_string(iterations);
        say("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
            + messenger::base64_encode(peer.scram_server_first) + "</challenge>");
    } else if (name == "response") {
        const std::string final_message = messenger::base64_decode(stanza.text).value();
        const std::string without_proof = final_message.substr(0, final_message.find(",p="));
        const auto proof
            = messenger::base64_decode(*messenger::scram_attribute(final_message, "p"));
        const std::string salted = messenger::scram_salted_password(
            messenger_token, *messenger::base64_decode(k_salt), iterations);
        // The signed text is the three messages joined by commas, the last one without its proof;
        // a difference of one byte from the client's text fails the check.
        const std::string auth
            = peer.scram_bare + "," + peer.scram_server_first + "," + without_proof;
        const std::string client_key = messenger::hmac_sha1(salted, "Client Key");
        const std::string stored = messenger::sha1_digest(client_key);
        // The proof is the client key XORed with a signature made from the stored key. XORing that
        // signature in again yields the client key, whose hash must equal the stored key. The user
        // name is checked separately.
        const bool ok = proof
            && messenger::sha1_digest(
                   messenger::xor_bytes(*proof, messenger::hmac_sha1(stored, auth)))
                == stored
            && peer.scram_bare.starts_with("n=" + user + ",");
        peer.authenticated = ok;
        // Sent back on success so that the client can verify that the server knows the password as
        // well.
        const std::string signature = messenger::base64_encode(
            messenger::hmac_sha1(messenger::hmac_sha1(salted, "Server Key"), auth));
        say(ok ? "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                    + messenger::base64_encode("v=" + signature) + "</success>"
               : "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
    } else if (name == "iq") {
        const std::string to(stanza.attr("to").value_or(""));
        // Requests are told apart first by their payload, then by the address they go to, so a
        // bind is recognised whatever its "to" says.
        if (const XmlElement *bind = stanza.child("bind")) {
            // With bind_names_jid off the result is empty, and the client gets no address from the
            // server.
            result(bind_names_jid
                    ? "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + user + "@" + m_domain
                        + "/" + bind->child_text("resource").value_or("") + "</jid></bind>"
                    : "");
        } else if (stanza.child("session")) {
            result("");
        } else if (stanza.child("conversations")) {
            result("<conversations xmlns='urn:xmpp:conversations1:0'>" + conversations_xml
                + "</conversations>");
        } else if (to == "search." + m_domain) {
            result("<query xmlns='jabber:iq:search'>" + people_xml + "</query>");
        } else if (to == "conference." + m_domain) {
            result(
                "<query xmlns='http://jabber.org/protocol/disco#items'>" + groups_xml + "</query>");
        } else if (stanza.child("query")
            && stanza.child("query")->attr("xmlns") == "urn:xmpp:mam:2") {
            // An archive query gets an empty page marked complete, so there is nothing further to
            // fetch.
            result("<fin xmlns='urn:xmpp:mam:2' complete='true'><set "
                   "xmlns='http://jabber.org/protocol/rsm'/></fin>");
        } else {
            // An unknown request still gets an error with its id, so the client is not left
            // waiting for a reply.
            say("<iq type='error' id='" + id
                + "'><error type='cancel'><service-unavailable "
                  "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
        }
    } else if (name == "presence" && stanza.attr("type") != "unavailable") {
        const std::string to(stanza.attr("to").value_or(""));
        // Joining a room is confirmed at the address the client asked for; status 110 marks the
        // presence as the client's own.
        say("<presence from='" + to
            + "'><x xmlns='http://jabber.org/protocol/muc#user'><item "
              "affiliation='member' role='participant'/><status code='110'/></x></presence>");
    } else if (name == "message" && stanza.attr("type") == "groupchat") {
        // A room message comes back as the room would relay it, from the room's address plus the
        // user and with the same id, so the sender can match it to what it sent. Messages of other
        // types get no answer.
        say("<message from='" + std::string(stanza.attr("to").value_or("")) + "/" + user
            + "' type='groupchat' id='" + id + "'><body>"
            + messenger::xml_escape(stanza.child_text("body").value_or("")) + "</body></message>");
    }
}

} // namespace velok::test
