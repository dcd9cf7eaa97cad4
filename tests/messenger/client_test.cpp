// The messenger client against a loopback XMPP-over-WebSocket server.
#include <QTcpServer>
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>
#include <ranges>

#include "fakes/static_http_server.h"
#include "fakes/xmpp_server.h"
#include "messenger/client.h"
#include "messenger/protocol.h"
#include "messenger/scram.h"
#include "messenger/stanzas.h"
#include "messenger/timings.h"

using namespace velok;
using namespace velok::messenger;
using namespace std::chrono_literals;

using velok::test::FakeXmppServer;

namespace {

// Runs a task to its end on this thread's event loop.
template <class T> T run(QCoro::Task<T> task)
{
    // The optional lets T be a type without a default constructor. The inner coroutine uses the
    // captures of a temporary lambda, which lives until the whole expression ends; as waitFor
    // blocks until the coroutine is done, those references stay valid. Starting it without waiting
    // would leave them dangling.
    std::optional<T> out;
    QCoro::waitFor([&]() -> QCoro::Task<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
}

// k_domain is k_host with "openfire." in front. The tests hand the client only the host and expect
// it to open its stream to the longer name.
const std::string k_host = "example.test";
const std::string k_domain = "openfire.example.test";

// Gives each test a fake server of its own and short time limits. The limits live in one shared
// object reached through messenger_timings(), so they are saved before the change and put back
// afterwards; a test may therefore shorten them further without harm to the next one.
class MessengerClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = messenger_timings();
        auto &t = messenger_timings();
        t.connect = t.token = t.stanza = t.reply = 2s;
        t.bounce = 300ms;
        t.group = 600ms;
    }
    void TearDown() override { messenger_timings() = m_saved; }

    MessengerAccess access() const
    {
        // The values are given by position: host, hash, access token, user agent and service URL.
        // The token and the URL are read from the server at each call, so a change made there
        // applies to the next access().
        return { k_host, "hash-1", server.access_token, "Velok/1 Mirelo/2", server.service_url() };
    }
    // One request, and then time for the server to read what the client sent last.
    core::Result<json> request(const std::string &op, json args = nullptr)
    {
        // The task can finish before the server has read the closing stanzas. Without the short
        // sleep, checks on what the client sent last could run too early.
        auto r = run(run_messenger_request(access(), op, std::move(args)));
        QCoro::waitFor(QCoro::sleepFor(30ms));
        return r;
    }
    core::Result<MessengerSession> login(std::optional<MessengerAccess> a)
    {
        // An empty optional stands for an infrastructure that is not connected; the login then
        // fails before it opens a connection.
        return run(messenger_login(a));
    }
    // The last stanza of this local name that the client sent.
    XmlElement last_sent(std::string_view local)
    {
        // A missing stanza is reported as a test failure and an empty element is returned, since
        // calling back() on an empty vector would be undefined.
        auto all = server.sent_by_client(local);
        EXPECT_FALSE(all.empty()) << local;
        return all.empty() ? XmlElement {} : all.back();
    }
    // The last archive query the client sent.
    XmlElement last_archive_query()
    {
        // Searches from the newest backwards and matches the archive namespace. Directory and
        // group requests hold a <query> too, so the last iq need not be the archive one.
        for (const auto &iq : server.sent_by_client("iq") | std::views::reverse)
            if (iq.child("query") && iq.child("query")->attr("xmlns") == "urn:xmpp:mam:2")
                return iq;
        ADD_FAILURE() << "no archive query";
        return XmlElement::make("iq")
            .with_child(XmlElement::make("max"))
            .with_child(XmlElement::make("before"));
    }
    // The client's iq requests that hold a child of this local name.
    size_t iq_count(std::string_view child)
    {
        // Counts requests, not children, and starts anew once server.received has been cleared.
        // That is how the tests below count the traffic of a single step.
        size_t n = 0;
        for (const auto &iq : server.sent_by_client("iq"))
            n += iq.child(child) ? 1 : 0;
        return n;
    }

    FakeXmppServer server { k_domain };

private:
    MessengerTimings m_saved;
};

} // namespace

// A login takes two connections. The first only opens a stream and waits for the messenger token,
// the second signs in with the user named in that token, binds a resource and, where the server
// asks for it, starts a session.
TEST_F(MessengerClient, LoginHandsOverTheTokenThenSignsInWithScram)
{
    // A session feature without an <optional/> child obliges the client to send the session
    // request, which is counted further down.
    server.session_feature = "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>";
    auto session = login(access());
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->user, "ann");
    EXPECT_EQ(session->domain, k_domain);
    EXPECT_TRUE(session->jid.starts_with("ann@" + k_domain + "/zarn-"));
    // The resource is "zarn-" followed by eight characters; the sizes are compared because those
    // characters differ from login to login.
    EXPECT_EQ(session->jid.size(), ("ann@" + k_domain + "/zarn-").size() + 8);

    ASSERT_EQ(server.connections(), 2);
    // The loop covers both connections, so the token one and the sign-in one must carry the same
    // headers.
    for (const auto &up : server.upgrades) {
        EXPECT_EQ(up.subprotocol, "xmpp");
        EXPECT_EQ(up.headers.value("cookie"), "access_token=access-1");
        EXPECT_EQ(up.headers.value("authorization"), "Bearer access-1");
        EXPECT_EQ(up.headers.value("mirelo-hash"), "hash-1");
        EXPECT_EQ(up.headers.value("user-agent"), "Velok/1 Mirelo/2");
    }
    const XmlElement open = server.received.front().stanza;
    EXPECT_EQ(open.to_xml(), stream_open(k_domain).to_xml());
    // The first connection got a close frame and nothing after its stream header.
    QCoro::waitFor(QCoro::sleepFor(100ms));
    EXPECT_GE(server.closes_received, 1);
    // The second stanza received overall already comes from connection 2, which shows that the
    // first connection sent its stream header and no other stanza.
    EXPECT_EQ(server.received[0].connection, 1);
    EXPECT_EQ(server.received[1].connection, 2);
    const XmlElement auth = last_sent("auth");
    EXPECT_EQ(auth.attr("mechanism"), "SCRAM-SHA-1");
    // "n,," opens a SCRAM message without channel binding, and biws is the Base64 form of those
    // same three characters. The second message has to repeat the header in that form, or the
    // server would refuse the proof.
    EXPECT_TRUE(base64_decode(auth.text)->starts_with("n,,n=ann,r="));
    EXPECT_TRUE(base64_decode(last_sent("response").text)->starts_with("c=biws,r="));
    EXPECT_EQ(iq_count("session"), 1u);
    EXPECT_EQ(
        last_sent("iq").child("session")->attr("xmlns"), "urn:ietf:params:xml:ns:xmpp-session");

    // Each login binds a resource of its own.
    auto again = login(access());
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->jid, session->jid);
}

TEST_F(MessengerClient, LoginVariants)
{
    // The spaces around the name have to be ignored. With no SCRAM mechanism on offer the client
    // falls back to PLAIN.
    server.mechanisms = { " PLAIN " };
    // The bind reply then holds no address, so the client has to put together the bare one,
    // user@domain, without a resource.
    server.bind_names_jid = false;
    server.session_feature = "<session><optional/></session>";
    auto plain = login(access());
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->jid, "ann@" + k_domain);
    EXPECT_EQ(iq_count("session"), 0u);
    EXPECT_EQ(last_sent("auth").attr("mechanism"), "PLAIN");

    // The token may sit anywhere in any stanza; an empty one is passed over.
    server.token_feature = false;
    // Returning a list replaces the fake server's own reply to a stanza, while nullopt leaves the
    // stanza to its normal handling. In a scripted frame, $id stands for the id of the stanza
    // being answered.
    server.script
        = [&](const XmlElement &s, int connection) -> std::optional<std::vector<std::string>> {
        // Each login uses two connections, so the odd ones fetch the token: this second login runs
        // on 3 and 4. The empty token comes first and must be skipped; the real one is nested and
        // has a namespace prefix.
        if (connection % 2 == 1 && s.local_name() == "open")
            return std::vector<std::string> { "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>",
                "<message><token access_token=''/></message>",
                "<message><x><t:token access_token='" + server.messenger_token
                    + "'/></x></message>" };
        // The session request is sent, as the count below shows, and refused. The login still has
        // to succeed.
        if (s.local_name() == "iq" && s.child("session"))
            return std::vector<std::string> {
                "<iq type='error' id='$id'><error><internal-server-error/></error></iq>"
            };
        return std::nullopt;
    };
    server.session_feature = "<session/>";
    server.mechanisms = { "SCRAM-SHA-1" };
    auto nested = login(access());
    ASSERT_TRUE(nested.ok()) << nested.error(); // a refused session step does not fail the login
    EXPECT_EQ(iq_count("session"), 1u);
}

TEST_F(MessengerClient, LoginFailures)
{
    EXPECT_EQ(login(std::nullopt).error(), "Инфраструктура не подключена");
    auto signed_out = access();
    signed_out.access_token.clear();
    EXPECT_EQ(login(signed_out).error(), "Вход в инфраструктуру не выполнен");
    auto bad = access();
    bad.access_token = "a\nb";
    EXPECT_EQ(login(bad).error(), "bad header");
    // The three failures above are found before any connection is opened: no access data, no
    // access token, and a token that holds a line break and so cannot be sent as a header.
    EXPECT_EQ(server.connections(), 0);
    auto bad_hash = access();
    bad_hash.hash = "x\x7f";
    EXPECT_EQ(login(bad_hash).error(), "bad header");
    // A user agent the header cannot carry is left out, and the connection still opens.
    auto agent = access();
    agent.user_agent = "x\ny";
    ASSERT_TRUE(login(agent).ok());
    EXPECT_FALSE(server.upgrades.back().headers.contains("user-agent"));
    auto empty_agent = access();
    empty_agent.user_agent.clear();
    ASSERT_TRUE(login(empty_agent).ok());

    // `arrange` changes a server made for that one case, and `error` is the complete text the user
    // would get, not a prefix.
    struct Case
    {
        std::string name;
        std::function<void(FakeXmppServer &)> arrange;
        std::string error;
    };
    // Builds an arrange step that answers one kind of stanza with a fixed frame. Both strings are
    // captured by value, since the script runs long after this call has returned.
    auto reply = [](std::string local, std::string frame) {
        return [local, frame](FakeXmppServer &s) {
            s.script = [local, frame](
                           const XmlElement &st, int c) -> std::optional<std::vector<std::string>> {
                // Connection 1 only fetches the token and keeps its normal replies; the scripted
                // frame is meant for the sign-in on connection 2.
                if (c >= 2 && st.local_name() == local)
                    return std::vector<std::string> { frame };
                return std::nullopt;
            };
        };
    };
    // The table follows the order of a login: token, choice of mechanism, the SCRAM messages, then
    // the bind. In "foreign nonce" the server's nonce is "x", which does not begin with the
    // client's, and in "signature" the final message is well formed but does not match what the
    // client computed.
    const Case cases[] = {
        { "no token", [](FakeXmppServer &s) { s.token_feature = false; },
            "Мессенджер не отвечает" },
        { "token not a JWT", [](FakeXmppServer &s) { s.messenger_token = "opaque"; },
            "token is not a JWT" },
        { "no claim", [](FakeXmppServer &s) { s.messenger_token = test::fake_jwt("{}"); },
            "no preferred_username in the token" },
        { "mechanisms",
            [](FakeXmppServer &s) {
                // Mechanism names are compared exactly: the lower-case "scram-sha-1" is not taken
                // for SCRAM-SHA-1, and the error lists the names just as they were offered.
                s.mechanisms = { "scram-sha-1", "DIGEST-MD5" };
            },
            "Мессенджер: нет подходящего способа входа (scram-sha-1, DIGEST-MD5)" },
        { "refused",
            reply("auth",
                "<failure "
                "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/><text>no</text></"
                "failure>"),
            "Мессенджер не принял вход (not-authorized)" },
        { "plain challenged",
            [&](FakeXmppServer &s) {
                // PLAIN must be the only offer, or the client would choose SCRAM and the challenge
                // would be a normal step. reply() returns a function, which is applied to the
                // server at once.
                s.mechanisms = { "PLAIN" };
                reply("auth", "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")(s);
            },
            "Мессенджер: неожиданный ответ при входе" },
        { "success too early", reply("auth", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"),
            "Мессенджер: неожиданный ответ при входе" },
        { "bad challenge", reply("auth", "<challenge>***</challenge>"), "Base64: bad length" },
        { "foreign nonce",
            reply("auth", "<challenge>" + base64_encode("r=x,s=QQ==,i=1") + "</challenge>"),
            "SCRAM: bad server nonce" },
        { "signature",
            reply("response",
                "<success>" + base64_encode("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA=") + "</success>"),
            "Мессенджер: подпись сервера не совпала" },
        { "bind refused",
            reply("iq",
                "<iq type='error' id='$id'><error><not-allowed/><text>busy</text></error></iq>"),
            "Мессенджер: not-allowed busy" },
        { "closed", reply("auth", "<close xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>"),
            "Мессенджер закрыл соединение" },
        { "garbage", reply("auth", "<success"), "XML: unexpected end" },
    };
    for (const auto &c : cases) {
        // A new server for every case, since the settings and scripts of one would otherwise carry
        // over into the next. Only the service URL changes in the access data.
        FakeXmppServer fresh { k_domain };
        c.arrange(fresh);
        auto a = access();
        a.service_url = fresh.service_url();
        auto r = login(a);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST_F(MessengerClient, ConnectionFailures)
{
    // A refused upgrade is no reason to refresh the tokens: the client's text, nothing else.
    test::StaticHttpServer http;
    http.set("/__openfire/ws", { 401, "text/plain", "expired" });
    auto refused = access();
    refused.service_url = "http://127.0.0.1:" + std::to_string(http.port()) + "/__openfire/ws";
    auto r = login(refused);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Мессенджер недоступен: ")) << r.error();
    // One request in total: the client neither retries after the 401 nor asks for anything else.
    EXPECT_EQ(http.requests().size(), 1u);

    // TCP accepted, upgrade never answered.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Lowered to keep the wait short. It stays lowered for the rest of this test and TearDown
    // restores it.
    messenger_timings().connect = 400ms;
    auto mute = access();
    mute.service_url = "http://127.0.0.1:" + std::to_string(silent.serverPort()) + "/ws";
    EXPECT_EQ(login(mute).error(), "Мессенджер не отвечает");

    auto closed = access();
    closed.service_url = "http://127.0.0.1:1/ws";
    EXPECT_TRUE(login(closed).error().starts_with("Мессенджер недоступен: "));
    auto unusable = access();
    unusable.service_url = "ftp://";
    EXPECT_FALSE(login(unusable).ok());

    EXPECT_EQ(messenger_ws_address("https://openfire.h/ws"), "wss://openfire.h/ws");
    EXPECT_EQ(
        messenger_ws_address("http://127.0.0.1:5/__openfire/ws"), "ws://127.0.0.1:5/__openfire/ws");
    EXPECT_EQ(messenger_ws_address("https://b/x?u=http://c"), "wss://b/x?u=ws://c");
}

TEST_F(MessengerClient, ReadingFrames)
{
    auto session = login(access());
    ASSERT_TRUE(session.ok()) << session.error();
    MessengerSocket &ws = *session->ws;
    // Gives either the stanza as XML or the error text, so one comparison covers both outcomes. An
    // error is not expected to end the stream unless the stream was closed.
    auto read = [&](std::chrono::milliseconds wait) {
        auto r = run(read_stanza(ws, wait));
        return r.ok() ? r->to_xml() : r.error();
    };
    // Connection 2 is the one the session keeps. The blank frame is passed over; from the next
    // frame the prolog and the comment are skipped, <a> is returned and <b/> is dropped, as the
    // read after it already sees the following frame.
    server.send(2, " \n\t ");
    server.send(2, "<?xml version='1.0'?><!-- hi --><a x='1'/><b/>");
    EXPECT_EQ(read(1s), "<a x=\"1\"/>");
    // A stanza must be complete within its frame: the unfinished text is an error for this read
    // and is not joined with the next frame, which is then read normally.
    server.send(2, "<message><body>split");
    EXPECT_EQ(read(1s), "XML: <body> not closed");
    server.send(2, "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>");
    EXPECT_EQ(read(1s), "<open xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\"/>");
    // Blank frames and pings do not extend the wait.
    QTimer pinger;
    // A blank frame every 50 ms puts about eight of them into the 400 ms wait. If each one
    // restarted the clock, the read would go on for as long as the timer runs.
    QObject::connect(&pinger, &QTimer::timeout, [&] { server.send(2, "  "); });
    pinger.start(50);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(400ms), "Мессенджер не отвечает");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    pinger.stop();
    // The close element is known by its local name: neither the prefix nor the made-up namespace
    // keeps it from ending the stream.
    server.send(2, "<s:close xmlns:s='x'/>");
    EXPECT_EQ(read(1s), "Мессенджер закрыл соединение");
}

TEST_F(MessengerClient, OversizedFrameAndClosedStream)
{
    auto session = login(access());
    ASSERT_TRUE(session.ok()) << session.error();
    // The text alone has k_max_frame_bytes characters, and the two tags add 7 more, so the frame
    // is just above the limit.
    server.send(2, QString("<a>") + QString(int(k_max_frame_bytes), 'x') + "</a>");
    auto big = run(read_stanza(*session->ws, 3s));
    EXPECT_FALSE(big.ok());
    // Whatever the socket said, the stream has ended for every later read and write.
    EXPECT_EQ(run(read_stanza(*session->ws, 1s)).error(), "Мессенджер закрыл соединение");
    EXPECT_FALSE(run(write_stanza(*session->ws, stream_close())).ok());
}

TEST_F(MessengerClient, IqExchangeKeepsOtherStanzas)
{
    auto session = login(access());
    ASSERT_TRUE(session.ok());
    // For the id "fixed" five frames come back, and only the last is the reply. An iq with another
    // id and an iq without one must not be mistaken for it. The four frames before it are handed
    // over in order of arrival, so the message with id 1 is at index 1.
    server.script = [](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() != "iq")
            return std::nullopt;
        if (s.attr("id") == "fixed")
            return std::vector<std::string> { "<iq id='other' type='result'/>", "<message id='1'/>",
                "<message id='2'/>", "<iq type='result'/>",
                "<iq type='result' id='fixed'><q/></iq>" };
        return std::vector<std::string> {
            "<iq type='error' id='$id'><error><item-not-found/><text>gone</text></error></iq>"
        };
    };
    auto own = run(iq_request(*session->ws, XmlElement::make("iq").with_attr("id", "fixed")));
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(own->reply.to_xml(), "<iq type=\"result\" id=\"fixed\"><q/></iq>");
    ASSERT_EQ(own->others.size(), 4u);
    EXPECT_EQ(own->others[1].attr("id"), "1");
    // This request brings no id, so the client adds one of 24 characters as the last attribute,
    // while the "fixed" id above was kept. An error reply turns into a failure made of the
    // condition's name and its text.
    auto failed = run(iq_request(*session->ws, XmlElement::make("iq").with_attr("type", "get")));
    EXPECT_EQ(failed.error(), "Мессенджер: item-not-found gone");
    const XmlElement sent = last_sent("iq");
    EXPECT_EQ(sent.attributes.back().first, "id");
    EXPECT_EQ(sent.attributes.back().second.size(), 24u);

    // A server that keeps talking without answering is cut off.
    server.script = [](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() != "iq")
            return std::nullopt;
        // One stanza more than the client may collect and no reply among them, so the limit on
        // collected stanzas ends the exchange rather than the time limit.
        return std::vector<std::string>(k_max_collected + 1, "<message/>");
    };
    auto flood = run(iq_request(*session->ws, XmlElement::make("iq")));
    EXPECT_EQ(flood.error(), "Мессенджер: слишком много сообщений в ответе");
}

TEST_F(MessengerClient, ChatsPeopleAndGroups)
{
    // Three chats: bob, the group, which was active 100 seconds later, and "old", which has no
    // activity time. With a limit of 2 the newest come first, so the group leads, bob follows and
    // "old" falls out. 1700000000 is 22:13:20 UTC, and 100 seconds more give 22:15:00.
    server.conversations_xml = "<conversation with='bob@" + k_domain
        + "' nick='b' lastActivity='1700000000' unReadMessagesCount='2'/>"
          "<conversation with='team@conference."
        + k_domain
        + "' nick='T' lastActivity='1700000100'/>"
          "<conversation with='old@"
        + k_domain + "' encrypted='true'/>";
    // The directory and the group list carry fuller names than the conversations do. The result
    // must show "Bob Brown" and "The team" instead of the nicks "b" and "T".
    server.people_xml = "<item jid='bob@" + k_domain
        + "'><first>Bob</first><last>Brown</last>"
          "<email>bob@x</email><Title>Dev</Title></item>";
    server.groups_xml = "<item jid='team@conference." + k_domain + "' name='The team'/>";
    auto chats = request("chats", { { "limit", 2 } });
    ASSERT_TRUE(chats.ok()) << chats.error();
    EXPECT_EQ(chats->dump(),
        R"({"me":"ann@openfire.example.test","chats":[)"
        R"({"jid":"team@conference.openfire.example.test","name":"The team","group":true,"unread":0,"last_activity":"2023-11-14T22:15:00.000Z","encrypted":false},)"
        R"({"jid":"bob@openfire.example.test","name":"Bob Brown","group":false,"unread":2,"last_activity":"2023-11-14T22:13:20.000Z","encrypted":false}]})");
    // Every request closes its stream: the framing element, then a close frame.
    EXPECT_EQ(last_sent("close").to_xml(), stream_close().to_xml());
    const auto search = server.sent_by_client("iq");
    EXPECT_EQ(iq_count("query"), 2u); // the directory and the group list

    // No group among the kept ones: no group list; limit 0 keeps nothing but still asks names.
    server.received.clear();
    auto none = request("chats", { { "limit", 0 } });
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->at("chats").size(), 0u);
    EXPECT_EQ(iq_count("conversations"), 1u);
    EXPECT_EQ(iq_count("query"), 1u);
    server.received.clear();
    // A string, a fraction and a negative number are not usable as a limit. The default applies
    // instead and is large enough to return all three chats.
    for (const json &limit : { json("10"), json(2.5), json(-1) }) {
        auto dflt = request("chats", { { "limit", limit } });
        ASSERT_TRUE(dflt.ok());
        EXPECT_EQ(dflt->at("chats").size(), 3u);
    }

    auto people = request("people", { { "query", "  bob " } });
    ASSERT_TRUE(people.ok()) << people.error();
    EXPECT_EQ(people->dump(),
        R"({"people":[{"email":"bob@x","jid":"bob@openfire.example.test","job_title":"Dev","name":"Bob Brown"}]})");
    // The spaces around the query are cut off before it is placed in the search fields.
    EXPECT_EQ(last_sent("iq").child("query")->child_text("nick"), "bob");
    // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks. A query
    // with nothing left, like a missing one, searches for "*".
    ASSERT_TRUE(request("people", { { "query", " \u3000" } }).ok());
    EXPECT_EQ(last_sent("iq").child("query")->child_text("email"), "*");
    ASSERT_TRUE(request("people").ok());
    EXPECT_EQ(last_sent("iq").child("query")->child_text("first"), "*");
    server.people_xml.clear();
    // 80 matches against a cap of 50, which the client applies itself because the fake server
    // sends them all.
    for (int i = 0; i < 80; ++i)
        server.people_xml += "<item jid='p" + std::to_string(i) + "@d'/>";
    EXPECT_EQ(request("people", { { "query", "p" } })->at("people").size(), 50u);

    // Arguments that are not an object are tolerated when the request needs none.
    auto groups = request("groups", json::array());
    ASSERT_TRUE(groups.ok());
    EXPECT_EQ(groups->dump(),
        R"({"groups":[{"jid":"team@conference.openfire.example.test","name":"The team"}]})");
}

TEST_F(MessengerClient, ServerErrorsAndUnknownRequests)
{
    // Names fall back when the directory and the group list fail; the index failing fails all.
    server.conversations_xml = "<conversation with='room@conference." + k_domain + "' nick='R'/>";
    // The address tells the services apart: "search." is the people directory and "conference."
    // the group list. The conversation index is not matched and keeps answering.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() == "iq" && s.attr("to").value_or("").starts_with("search."))
            return std::vector<std::string> {
                "<iq type='error' id='$id'><error><not-acceptable/></error></iq>"
            };
        if (s.local_name() == "iq" && s.attr("to").value_or("").starts_with("conference."))
            return std::vector<std::string> {
                "<iq type='error' id='$id'><error><remote-server-not-found/></error></iq>"
            };
        return std::nullopt;
    };
    auto chats = request("chats");
    ASSERT_TRUE(chats.ok()) << chats.error();
    EXPECT_EQ(chats->at("chats")[0]["name"], "R");
    // For chats these two lookups only supply names, so their errors are swallowed. Here they are
    // the answer itself, and the error is passed on.
    EXPECT_EQ(request("groups").error(), "Мессенджер: remote-server-not-found");
    EXPECT_EQ(request("people", { { "query", "x" } }).error(), "Мессенджер: not-acceptable");

    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() == "iq" && s.child("conversations"))
            return std::vector<std::string> {
                "<iq type='error' id='$id'><error><forbidden/><text>no</text></error></iq>"
            };
        return std::nullopt;
    };
    EXPECT_EQ(request("chats").error(), "Мессенджер: forbidden no");

    // Request names are matched exactly, including case. An unknown one is noticed only after the
    // sign-in, so there is an open stream, and it is still closed with one closing element.
    for (const char *op : { "Chats", "chat", "" }) {
        server.received.clear();
        EXPECT_EQ(request(op).error(), std::string("unknown messenger request ") + op);
        EXPECT_EQ(server.sent_by_client("close").size(), 1u) << op;
    }
    // A failed sign-in sends no closing element.
    auto signed_out = access();
    signed_out.access_token.clear();
    server.received.clear();
    // The name is unknown here too, yet the sign-in error is reported, because signing in comes
    // first.
    EXPECT_EQ(run(run_messenger_request(signed_out, "Chats", nullptr)).error(),
        "Вход в инфраструктуру не выполнен");
    EXPECT_TRUE(server.received.empty());

    // A server that hung up before the closing steps: the result still comes back.
    server.groups_xml = "<item jid='r@c'/>";
    // $hangup makes the server drop the connection right after the reply, so the client's closing
    // steps meet a dead socket. Their failure must not replace the result.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() == "iq" && s.attr("to").value_or("").starts_with("conference."))
            return std::vector<std::string> {
                "<iq type='result' id='$id'><query><item jid='r@c'/></query></iq>", "$hangup"
            };
        return std::nullopt;
    };
    auto late = request("groups");
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_EQ(late->at("groups").size(), 1u);
}

TEST_F(MessengerClient, HistoryPages)
{
    server.people_xml = "<item jid='bob@" + k_domain + "'><first>Bob</first></item>";
    // Plays an archive of two pages, chosen by the <before> value: empty gives messages 3 and 4,
    // "3" gives message 1 and marks the archive complete, and any other value is answered with an
    // error.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        const XmlElement *q = s.child("query");
        if (s.local_name() != "iq" || !q || q->attr("xmlns") != "urn:xmpp:mam:2")
            return std::nullopt;
        // The archive must repeat the query's id in each result; the client chose it, so it is
        // read from the request.
        const std::string qid(*q->attr("queryid"));
        const std::string before = q->find_descendant("before")->text;
        // The id is also the last digit of the time stamp, so it has to be a single digit: id 3
        // gives 10:00:03.
        auto result = [&](std::string id, std::string from, std::string body) {
            return "<message to='ann@" + k_domain + "'><result xmlns='urn:xmpp:mam:2' queryid='"
                + qid + "' id='" + id
                + "'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
                  "stamp='2026-03-01T10:00:0"
                + id + "Z'/><message from='" + from + "'><body>" + body
                + "</body></message></forwarded></result></message>";
        };
        // The first frame is a live message that arrives in between and must not show up in the
        // page. <first> names the oldest message of the page, which comes back as older_before for
        // the next request.
        if (before.empty())
            return std::vector<std::string> { "<message from='bob@" + k_domain
                    + "'><body>live</body></message>",
                result("3", "bob@" + k_domain + "/x", "newer"),
                result("4", "ann@" + k_domain + "/zarn-1", "mine"),
                "<iq type='result' id='$id'><fin xmlns='urn:xmpp:mam:2'><set "
                "xmlns='http://jabber.org/protocol/rsm'>"
                "<first>3</first><last>4</last></set></fin></iq>" };
        if (before == "3")
            return std::vector<std::string> { result("1", "bob@" + k_domain, "oldest"),
                "<iq type='result' id='$id'><fin xmlns='urn:xmpp:mam:2' complete='true'><set "
                "xmlns='http://jabber.org/protocol/rsm'><first>1</first></set></fin></iq>" };
        return std::vector<std::string> {
            "<iq type='error' id='$id'><error><item-not-found/></error></iq>"
        };
    };
    const std::string bob = "bob@" + k_domain;
    // The sender's address becomes the directory name "Bob", while the user's own messages, known
    // by the address without its resource, are shown as "я".
    auto newest = request("history", { { "jid", bob }, { "limit", 2 } });
    ASSERT_TRUE(newest.ok()) << newest.error();
    EXPECT_EQ(newest->dump(),
        R"({"jid":"bob@openfire.example.test","group":false,"messages":[)"
        R"({"id":"3","from":"Bob","time":"2026-03-01T10:00:03Z","text":"newer"},)"
        R"({"id":"4","from":"я","time":"2026-03-01T10:00:04Z","text":"mine"}],"older_before":"3"})");
    EXPECT_EQ(last_archive_query().find_descendant("max")->text, "2");
    EXPECT_EQ(last_archive_query().find_descendant("before")->text, "");
    // The archive of a direct chat is the user's own, so the query has no addressee and filters by
    // a "with" field. A group's archive is kept by the room: there the query goes to the room and
    // the form has one field fewer.
    EXPECT_FALSE(last_archive_query().attr("to"));
    EXPECT_EQ(
        last_archive_query().find_descendant("x")->children.size(), 2u); // with a "with" field

    auto older = request("history", { { "jid", bob }, { "before", "3" } });
    ASSERT_TRUE(older.ok()) << older.error();
    EXPECT_EQ(older->at("messages").size(), 1u);
    // complete='true' means nothing older exists, so no starting point is offered although the
    // reply names a <first>.
    EXPECT_TRUE(older->at("older_before").is_null());
    EXPECT_EQ(last_archive_query().find_descendant("max")->text, "30");

    EXPECT_EQ(request("history", { { "jid", bob }, { "before", "zz" } }).error(),
        "Мессенджер: item-not-found");
    // Numbers are brought into the range 1 to 100: 0 becomes 1 and 101 becomes 100. The string "5"
    // is not a number, so the default of 30 is sent. A `before` that is not a string is treated as
    // absent, which asks for the newest page.
    for (const auto &[limit, sent] :
        { std::pair(json(0), "1"), std::pair(json(101), "100"), std::pair(json("5"), "30") }) {
        ASSERT_TRUE(
            request("history", { { "jid", bob }, { "limit", limit }, { "before", 7 } }).ok());
        EXPECT_EQ(last_archive_query().find_descendant("max")->text, sent);
        EXPECT_EQ(last_archive_query().find_descendant("before")->text, "");
    }
    const std::string room = "team@conference." + k_domain;
    auto group = request("history", { { "jid", room } });
    ASSERT_TRUE(group.ok());
    EXPECT_EQ(group->at("group"), true);
    EXPECT_EQ(last_archive_query().attr("to"), room);
    EXPECT_EQ(last_archive_query().find_descendant("x")->children.size(), 1u);
}

TEST_F(MessengerClient, SendingDirectMessages)
{
    const std::string bob = "bob@" + k_domain;
    // The text is sent as given; the outer spaces must survive, unlike those of a people query.
    auto sent = request("send", { { "jid", bob }, { "text", " hi " } });
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->dump(), R"({"sent":true,"to":"bob@openfire.example.test","group":false})");
    const XmlElement message = last_sent("message");
    EXPECT_EQ(message.child_text("body"), " hi ");
    EXPECT_EQ(message.child("markable")->attr("xmlns"), "urn:xmpp:chat-markers:0");
    EXPECT_EQ(message.attr("id")->size(), 24u);

    server.received.clear();
    EXPECT_EQ(request("send", { { "jid", "bob" }, { "text", "x" } }).error(),
        "jid expected (user@domain or user@example.com)");
    // The address is checked before the message is written, so nothing has gone out when the error
    // comes back.
    EXPECT_TRUE(server.sent_by_client("message").empty());

    // Only the exact value "true" marks a chat as encrypted. Bob's chat is refused, while carl's,
    // marked "True", takes the message.
    server.conversations_xml = "<conversation with='" + bob
        + "' encrypted='true'/>"
          "<conversation with='carl@x' encrypted='True'/>";
    EXPECT_EQ(request("send", { { "jid", bob }, { "text", "x" } }).error(),
        "this chat is end-to-end encrypted: Zarn cannot write into it, the user has to use the "
        "messenger");
    EXPECT_TRUE(server.sent_by_client("message").empty());
    // An empty text is allowed and goes out as an empty body element.
    EXPECT_TRUE(request("send", { { "jid", "carl@x" }, { "text", "" } }).ok());
    EXPECT_EQ(last_sent("message").to_xml().find("<body/>") != std::string::npos, true);

    // A bounce with the message's id fails it; one with another id does not.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        // The foreign error comes first, so the client has to read past it and go on listening
        // until its own id turns up.
        if (s.local_name() == "message")
            return std::vector<std::string> { "<message type='error' id='other'/>",
                "<message type='error' id='$id'><error><item-not-found/></error></message>" };
        return std::nullopt;
    };
    EXPECT_EQ(request("send", { { "jid", "dan@x" }, { "text", "x" } }).error(),
        "the messenger did not accept the message (wrong address?)");
    // A connection dropped inside the window is no delivery.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        // The message was written, but the stream ends while the client still listens for a
        // bounce. It cannot know the message's fate and reports a failure.
        if (s.local_name() == "message")
            return std::vector<std::string> {
                "<close xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>"
            };
        return std::nullopt;
    };
    EXPECT_EQ(request("send", { { "jid", "dan@x" }, { "text", "x" } }).error(),
        "the messenger failed before the message was accepted: Мессенджер закрыл соединение");

    // The encryption check fails closed, unless the server keeps no index at all.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() == "iq" && s.child("conversations"))
            return std::vector<std::string> {
                "<iq type='error' id='$id'><error><internal-server-error/></error></iq>"
            };
        return std::nullopt;
    };
    server.received.clear();
    EXPECT_EQ(request("send", { { "jid", "dan@x" }, { "text", "x" } }).error(),
        "cannot check whether this chat is end-to-end encrypted: Мессенджер: "
        "internal-server-error");
    // A failed check must stop the sending itself and not just add an error, so the absence of a
    // message is verified too.
    EXPECT_TRUE(server.sent_by_client("message").empty());
    // service-unavailable is read as "this server has no conversation index", so no chat can be
    // marked there and the message goes out. Other errors, like the one above, block it.
    server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
        if (s.local_name() == "iq" && s.child("conversations"))
            return std::vector<std::string> {
                "<iq type='error' id='$id'><error><service-unavailable/></error></iq>"
            };
        return std::nullopt;
    };
    EXPECT_TRUE(request("send", { { "jid", "dan@x" }, { "text", "x" } }).ok());
}

TEST_F(MessengerClient, SendingIntoGroups)
{
    const std::string room = "team@conference." + k_domain;
    // Sending to a group takes three steps: enter the room under the user's name, send the message
    // and wait for the room to echo it, then leave. The echo is what makes "confirmed" true.
    auto sent = request("send", { { "jid", room }, { "text", "hello" } });
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->dump(),
        R"({"sent":true,"to":"team@conference.openfire.example.test","group":true,"confirmed":true})");
    auto presences = server.sent_by_client("presence");
    ASSERT_EQ(presences.size(), 2u);
    // Each stanza carries the client namespace, as WebSocket framing wants it.
    auto in_client_namespace = [](XmlElement e) {
        // The attribute goes to the front because the comparison is made on XML text, where the
        // order of attributes counts.
        e.attributes.insert(e.attributes.begin(), { "xmlns", "jabber:client" });
        return e.to_xml();
    };
    EXPECT_EQ(presences[0].to_xml(), in_client_namespace(join_presence(room + "/ann")));
    EXPECT_EQ(presences[1].to_xml(), in_client_namespace(leave_presence(room + "/ann")));
    EXPECT_FALSE(last_sent("message").child("markable"));

    // `presences` tells how far a send got: 1 means the client only entered, 2 that it also left.
    // A refused entry and a bounced message both end with 1.
    struct Case
    {
        std::string name;
        std::vector<std::string> on_join, on_message;
        std::string outcome; // the result, or the failure text
        size_t presences;
    };
    const std::string occ = room + "/ann";
    // With "only other occupants" the user's own presence never arrives, and the message is sent
    // nevertheless. With "no echo" only a message with a foreign id comes back, so the send still
    // succeeds, but with confirmed false.
    const Case cases[] = {
        { "refused entry",
            { "<presence from='" + occ + "' type='error'><error><forbidden/></error></presence>" },
            {}, "cannot enter the group: forbidden", 1 },
        { "bare refusal", { "<presence from='" + room + "' type='error'/>" }, {},
            "cannot enter the group: ", 1 },
        { "only other occupants", { "<presence from='" + room + "/bob'/>" },
            { "<message from='" + occ + "' id='$id' type='groupchat'/>" },
            R"({"sent":true,"to":")" + room + R"(","group":true,"confirmed":true})", 2 },
        { "no echo", { "<presence from='" + occ + "'/>" }, { "<message id='other'/>" },
            R"({"sent":true,"to":")" + room + R"(","group":true,"confirmed":false})", 2 },
        { "bounced", { "<presence from='" + occ + "'/>" }, { "<message id='$id' type='error'/>" },
            "the group did not accept the message", 1 },
    };
    for (const auto &c : cases) {
        server.received.clear();
        server.script = [&](const XmlElement &s, int) -> std::optional<std::vector<std::string>> {
            // The entering presence has no type, while the leaving one does. Without this test the
            // join replies would be sent again when the client leaves.
            if (s.local_name() == "presence" && !s.attr("type"))
                return c.on_join;
            if (s.local_name() == "message")
                return c.on_message;
            return std::nullopt;
        };
        auto r = request("send", { { "jid", room }, { "text", "x" } });
        // Success and failure are compared as one string, so a case fails as well when the outcome
        // is of the wrong kind.
        EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.outcome) << c.name;
        EXPECT_EQ(server.sent_by_client("presence").size(), c.presences) << c.name;
    }
}
