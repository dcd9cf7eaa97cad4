/*
 * Signs in to the XMPP server over two connections made one after the other. The first serves only
 * to receive a token; the user name is read from that token, which then acts as the password on
 * the second. There the order is fixed: open the stream, authenticate by the mechanism chosen from
 * the server's offer, open the stream again, bind an address and, if the server requires it,
 * establish a session. The first error ends the login, except in that last step. The helpers share
 * one socket and read it strictly in turn, so no two of them may run at once.
 */
#include "messenger/login.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "infra/signed_in.h"
#include "messenger/protocol.h"
#include "messenger/scram.h"
#include "messenger/stanzas.h"
#include "messenger/texts.h"
#include "messenger/timings.h"

namespace velok::messenger {

using namespace std::chrono_literals;

namespace {

// The messenger token handed over on the first connection.
QCoro::Task<core::Result<std::string>> receive_token(
    MessengerSocket &socket, const std::string &domain)
{
    const XmlElement header = stream_open(domain);
    auto sending = write_stanza(socket, header);
    if (auto sent = co_await sending; !sent)
        co_return core::fail(sent.error());
    // One deadline covers the whole loop, so a run of stanzas without a token cannot prolong the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + messenger_timings().token;
    for (;;) {
        // Past the deadline the remainder would be negative; it is raised to zero before it goes
        // to read_stanza.
        const auto left = std::max(0ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
        auto reading = read_stanza(socket, left);
        auto stanza = co_await reading;
        if (!stanza)
            co_return core::fail(stanza.error());
        if (auto token = messenger_token_in(*stanza))
            co_return *token;
    }
}

// The server's SASL answer, which must be of the kind `expected`.
QCoro::Task<core::Result<XmlElement>> sasl_answer_of_kind(
    MessengerSocket &socket, const char *expected)
{
    auto answer_read = read_sasl_answer(socket);
    auto answer = co_await answer_read;
    // read_sasl_answer yields only "success" or "challenge", so a mismatch means that the other
    // one came, for example a success before the SCRAM response was sent. Errors pass through
    // unchanged.
    if (answer && answer->local_name() != expected)
        co_return core::fail(std::string(k_unexpected_answer));
    co_return answer;
}

// Sends one SASL stanza and reads the answer, which must be of the kind `expected`.
QCoro::Task<core::Result<XmlElement>> sasl_step(
    MessengerSocket &socket, const XmlElement &stanza, const char *expected)
{
    auto sending = write_stanza(socket, stanza);
    if (auto sent = co_await sending; !sent)
        co_return core::fail(sent.error());
    auto answering = sasl_answer_of_kind(socket, expected);
    co_return co_await answering;
}

QCoro::Task<core::Result<void>> authenticate_scram(
    MessengerSocket &socket, const std::string &user, const std::string &password)
{
    // Each attempt takes a fresh random nonce. The nonce and the bare part of this message are
    // kept because the later exchange is computed from them.
    const ScramStart start = scram_client_first(user, random_id());
    // sasl_step holds the stanza by reference while suspended, so it has to be a named local that
    // outlives the await.
    const XmlElement auth = sasl_scram_auth(start.message);
    auto challenging = sasl_step(socket, auth, "challenge");
    auto challenge = co_await challenging;
    if (!challenge)
        co_return core::fail(challenge.error());
    auto server_first = challenge_text(*challenge);
    if (!server_first)
        co_return core::fail(server_first.error());
    // The server picks the iteration count: the hashing runs on the pool, not the runtime.
    const std::string bare = start.bare, first = *server_first, nonce = start.nonce;
    // The lambda captures copies, so the pool thread touches nothing in the coroutine's frame.
    QFuture<core::Result<ScramAnswer>> hashing = QtConcurrent::run([bare, first, password, nonce] {
        return scram_sha1_exchange(bare, first, password, nonce);
    });
    auto answer = co_await hashing;
    if (!answer)
        co_return core::fail(answer.error());
    const XmlElement response = sasl_response(answer->client_final);
    auto finishing = sasl_step(socket, response, "success");
    auto success = co_await finishing;
    if (!success)
        co_return core::fail(success.error());
    // A success stanza alone does not complete the login: its text is checked against the server
    // signature computed during the exchange, and the result of that check is returned.
    co_return scram_check_success(success->text, answer->server_signature);
}

QCoro::Task<core::Result<void>> authenticate_plain(
    MessengerSocket &socket, const std::string &user, const std::string &password)
{
    // The credentials go out in the first stanza, so a single answer settles it and a challenge
    // here counts as an error.
    const XmlElement auth = sasl_plain_auth(user, password);
    auto finishing = sasl_step(socket, auth, "success");
    auto success = co_await finishing;
    if (!success)
        co_return core::fail(success.error());
    co_return core::Result<void> {};
}

} // namespace

QCoro::Task<core::Result<XmlElement>> await_stream_features(
    MessengerSocket &socket, const std::string &domain)
{
    // Used both before and after authentication, since each time the stream header has to be sent
    // before the server lists its features.
    const XmlElement header = stream_open(domain);
    auto sending = write_stanza(socket, header);
    if (auto sent = co_await sending; !sent)
        co_return core::fail(sent.error());
    for (;;) {
        // The limit applies to each stanza separately, unlike the single deadline of
        // receive_token. Stanzas other than the features are discarded.
        auto reading = read_stanza(socket, messenger_timings().stanza);
        auto stanza = co_await reading;
        if (!stanza || stanza->local_name() == "features")
            co_return stanza;
    }
}

QCoro::Task<core::Result<XmlElement>> read_sasl_answer(MessengerSocket &socket)
{
    for (;;) {
        auto reading = read_stanza(socket, messenger_timings().stanza);
        auto stanza = co_await reading;
        if (!stanza)
            co_return stanza;
        const auto name = stanza->local_name();
        if (name == "success" || name == "challenge")
            co_return stanza;
        // A refusal becomes an error carrying the text drawn from the stanza; stanzas of other
        // names are skipped.
        if (name == "failure")
            co_return core::fail(sasl_failure_text(*stanza));
    }
}

QCoro::Task<core::Result<MessengerSession>> messenger_login(
    const std::optional<MessengerAccess> &access)
{
    // Has to pass before `access` is dereferenced below.
    if (auto checked = infra::check_signed_in(access); !checked)
        co_return core::fail(checked.error());
    // For the host "example.com" this gives "openfire.example.com".
    const std::string domain = "openfire." + access->host;

    // Declared outside the block so that it outlives the first socket, which is destroyed at the
    // closing brace, before the second connection is opened.
    std::string token;
    {
        auto first_connecting = messenger_connect(*access);
        auto first = co_await first_connecting;
        if (!first)
            co_return core::fail(first.error());
        auto token_read = receive_token(**first, domain);
        auto received = co_await token_read;
        if (!received)
            co_return core::fail(received.error());
        token = std::move(received.value());
        (*first)->close_now();
    }
    auto user = jwt_preferred_username(token);
    if (!user)
        co_return core::fail(user.error());

    auto connecting = messenger_connect(*access);
    auto second = co_await connecting;
    if (!second)
        co_return core::fail(second.error());
    // The session owns the socket from here on, so every early return below also drops the
    // connection. The address stays empty until binding.
    MessengerSession session { std::move(second.value()), *user, domain, {} };
    // Refers to the socket object on the heap, not to the pointer in the session.
    MessengerSocket &ws = *session.ws;

    auto opening = await_stream_features(ws, domain);
    auto features = co_await opening;
    if (!features)
        co_return core::fail(features.error());
    auto mechanism = choose_mechanism(offered_mechanisms(*features));
    if (!mechanism)
        co_return core::fail(mechanism.error());
    // Only the chosen branch is evaluated, so one exchange starts. Both take the token as the
    // password.
    auto authenticating = *mechanism == Mechanism::scram_sha1
        ? authenticate_scram(ws, session.user, token)
        : authenticate_plain(ws, session.user, token);
    const core::Result<void> signed_in = co_await authenticating;
    if (!signed_in)
        co_return core::fail(signed_in.error());

    // XMPP requires a new stream after SASL, and its features replace the earlier ones: the
    // session check below reads this second list.
    auto reopening = await_stream_features(ws, domain);
    auto restarted = co_await reopening;
    if (!restarted)
        co_return core::fail(restarted.error());
    XmlElement bind = bind_request(bind_resource());
    auto asking = iq_request(ws, std::move(bind));
    auto bound = co_await asking;
    if (!bound)
        co_return core::fail(bound.error());
    // Set from the server's reply, because the server decides which address is bound.
    session.jid = bound_jid(bound->reply, session.user, domain);
    if (session_required(*restarted)) {
        // Its outcome does not decide the login.
        XmlElement establish = session_request();
        auto establishing = iq_request(ws, std::move(establish));
        co_await establishing;
    }
    co_return session;
}

} // namespace velok::messenger
