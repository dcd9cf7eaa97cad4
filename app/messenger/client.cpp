/*
 * Carries out one messenger request over a logged-in WebSocket session: listing chats, people or
 * groups, reading a chat's history, or sending a message. run_messenger_request logs in, picks the
 * operation by name, closes the stream and returns the outcome; the other functions do a single
 * exchange or chain several. They share the session's one socket and take their answers from it by
 * reading, so operations on a session must run one after another. Failures travel back as texts in
 * core::Result.
 */
#include "messenger/client.h"

#include "core/text.h"
#include "kernel/arg_reader.h"
#include "messenger/protocol.h"
#include "messenger/stanzas.h"
#include "messenger/texts.h"
#include "messenger/timings.h"

namespace velok::messenger {

using namespace std::chrono_literals;

namespace {

// A deadline already passed gives 0, never a negative wait.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline)
{
    return std::max(0ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
}

// A time limit is told from a broken connection by the failure's text alone, so the text of
// read_stanza must arrive here without anything added.
bool timed_out(const std::string &failure)
{
    return failure == k_no_answer;
}

// The one-to-one message, watched for a bounce.
QCoro::Task<core::Result<json>> send_direct(MessengerSession &session, const std::string &jid,
    const std::string &text, const std::string &id)
{
    const XmlElement message = chat_message(jid, id, text);
    auto sending = write_stanza(*session.ws, message);
    if (auto sent = co_await sending; !sent)
        co_return core::fail(sent.error());
    // One deadline covers the whole loop, so unrelated stanzas that keep arriving cannot prolong
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + messenger_timings().bounce;
    for (;;) {
        auto reading = read_stanza(*session.ws, left_until(deadline));
        auto stanza = co_await reading;
        if (!stanza) {
            // A connection lost while the message may still be refused proves nothing sent.
            if (!timed_out(stanza.error()))
                co_return core::fail(
                    "the messenger failed before the message was accepted: " + stanza.error());
            // Silence until the deadline counts as accepted. A successful send therefore takes the
            // full bounce time, while a refusal ends it early.
            break;
        }
        if (is_bounce(*stanza, id))
            co_return core::fail("the messenger did not accept the message (wrong address?)");
    }
    co_return json { { "sent", true }, { "to", jid }, { "group", false } };
}

QCoro::Task<core::Result<json>> send_group(MessengerSession &session, const std::string &jid,
    const std::string &text, const std::string &id)
{
    MessengerSocket &ws = *session.ws;
    // The user's address inside the group: the group's address, a slash and the user name.
    // Joining, recognising the answer and leaving must all use the same one.
    const std::string occupant = jid + "/" + session.user;
    const XmlElement join = join_presence(occupant);
    auto joining = write_stanza(ws, join);
    if (auto sent = co_await joining; !sent)
        co_return core::fail(sent.error());
    auto deadline = std::chrono::steady_clock::now() + messenger_timings().group;
    for (;;) {
        auto join_reading = read_stanza(ws, left_until(deadline));
        auto stanza = co_await join_reading;
        // A failed read, whether by time limit or otherwise, only ends the wait for the answer.
        // The message is still tried, and the write and the wait for the echo decide the outcome.
        if (!stanza)
            break;
        if (!is_join_answer(*stanza, jid, occupant))
            continue;
        if (stanza->attr("type") == "error")
            co_return core::fail("cannot enter the group: " + error_condition(*stanza));
        break;
    }
    const XmlElement message = group_message(jid, id, text);
    auto message_sending = write_stanza(ws, message);
    if (auto sent = co_await message_sending; !sent)
        co_return core::fail(sent.error());
    bool confirmed = false;
    // A fresh deadline, so that a slow entry into the group does not shorten the wait for the
    // echo.
    deadline = std::chrono::steady_clock::now() + messenger_timings().group;
    for (;;) {
        auto echo_reading = read_stanza(ws, left_until(deadline));
        auto stanza = co_await echo_reading;
        if (!stanza) {
            if (!timed_out(stanza.error()))
                co_return core::fail("the messenger failed before the group confirmed the message: "
                    + stanza.error());
            // Running out of time is not a failure here: the result then has `sent` true and
            // `confirmed` false, meaning written but not seen coming back.
            break;
        }
        // The group sends a message back to its author too, and the id tells our own from those of
        // other members, which are skipped. A refusal carries the same id, so the type is checked
        // next.
        if (stanza->local_name() != "message" || stanza->attr("id") != id)
            continue;
        if (stanza->attr("type") == "error")
            co_return core::fail("the group did not accept the message");
        confirmed = true;
        break;
    }
    const XmlElement leave = leave_presence(occupant);
    auto leaving = write_stanza(ws, leave);
    // The result is ignored because the fate of the message is already settled.
    co_await leaving;
    co_return json { { "sent", true }, { "to", jid }, { "group", true },
        { "confirmed", confirmed } };
}

} // namespace

QCoro::Task<core::Result<std::vector<json>>> messenger_people(
    MessengerSession &session, std::string query)
{
    XmlElement request = people_request(session.domain, query);
    auto asking = iq_request(*session.ws, std::move(request));
    auto exchange = co_await asking;
    if (!exchange)
        co_return core::fail(exchange.error());
    co_return people_rows(exchange->reply);
}

QCoro::Task<NameMap> people_directory(MessengerSession &session)
{
    std::string everyone = "*";
    auto people_read = messenger_people(session, std::move(everyone));
    auto rows = co_await people_read;
    // Names are an extra for the callers, so a failed read gives an empty map instead of failing
    // their request.
    co_return rows ? directory_from(*rows) : NameMap {};
}

QCoro::Task<core::Result<std::vector<GroupItem>>> messenger_groups(MessengerSession &session)
{
    XmlElement request = groups_request(session.domain);
    auto asking = iq_request(*session.ws, std::move(request));
    auto exchange = co_await asking;
    if (!exchange)
        co_return core::fail(exchange.error());
    co_return group_items(exchange->reply);
}

QCoro::Task<core::Result<std::vector<XmlElement>>> messenger_chats(MessengerSession &session)
{
    XmlElement request = chats_request();
    auto asking = iq_request(*session.ws, std::move(request));
    auto exchange = co_await asking;
    if (!exchange)
        co_return core::fail(exchange.error());
    co_return conversation_elements(exchange->reply);
}

QCoro::Task<core::Result<json>> chat_list(MessengerSession &session, uint64_t limit)
{
    auto chats_read = messenger_chats(session);
    auto list = co_await chats_read;
    if (!list)
        co_return core::fail(list.error());
    std::vector<XmlElement> kept = std::move(list.value());
    // Sorting has to come before the cut, or the limit would drop chats by the order of the
    // server's reply.
    sort_conversations(kept);
    if (kept.size() > limit)
        kept.resize(size_t(limit));
    auto directory_read = people_directory(session);
    const NameMap directory = co_await directory_read;
    NameMap group_names;
    // Checked after the cut, so the extra exchange is made only when a group is among the rows to
    // be shown. If it fails, the list is still returned, just without those names.
    if (lists_group(kept, session.domain)) {
        auto groups_read = messenger_groups(session);
        if (auto groups = co_await groups_read)
            for (const auto &g : *groups)
                group_names[g.jid] = g.name;
    }
    json rows = json::array();
    for (const auto &c : kept)
        rows.push_back(conversation_row(c, session.domain, group_names, directory));
    co_return json { { "me", session.names().own_jid() }, { "chats", std::move(rows) } };
}

QCoro::Task<core::Result<json>> messenger_history(
    MessengerSession &session, std::string jid, std::optional<std::string> before, uint64_t limit)
{
    const bool group = is_group_jid(jid, session.domain);
    // Goes into the request and again to history_page, which receives the other stanzas read
    // during the exchange along with the reply and needs the id to know which belong to this
    // query.
    const std::string query_id = random_id();
    XmlElement request = history_request(jid, before, limit, query_id, group);
    auto asking = iq_request(*session.ws, std::move(request));
    auto exchange = co_await asking;
    if (!exchange)
        co_return core::fail(exchange.error());
    // Read only once the history exchange is complete, as both use the same socket.
    auto directory_read = people_directory(session);
    const NameMap directory = co_await directory_read;
    co_return history_page(
        jid, group, query_id, exchange->reply, exchange->others, directory, session.names());
}

QCoro::Task<core::Result<json>> send_message(
    MessengerSession &session, std::string jid, std::string text)
{
    // Checked first, so a bad address fails before anything is written to the socket.
    if (auto checked = check_send_address(jid); !checked)
        co_return core::fail(checked.error());
    const bool group = is_group_jid(jid, session.domain);
    // The agent cannot write encrypted messages, so a chat it cannot check is not written to;
    // only a server without a conversation index at all has no encrypted chats to hide.
    XmlElement index_request = chats_request();
    // Unlike the listing functions this uses iq_exchange, since the error reply itself is needed:
    // a missing index lets the message through, another error stops it.
    auto exchanging = iq_exchange(*session.ws, std::move(index_request));
    auto index = co_await exchanging;
    if (!index)
        co_return core::fail(
            "cannot check whether this chat is end-to-end encrypted: " + index.error());
    if (index->reply.attr("type") == "error") {
        if (!index_absent(index->reply))
            co_return core::fail("cannot check whether this chat is end-to-end encrypted: "
                + iq_error_text(index->reply));
    } else if (conversation_encrypted(conversation_elements(index->reply), jid)) {
        co_return core::fail("this chat is end-to-end encrypted: Zarn cannot write into it, the "
                             "user has to use the messenger");
    }
    // The id by which a bounce or the group's echo is matched to this message.
    const std::string id = random_id();
    auto sending = group ? send_group(session, jid, text, id) : send_direct(session, jid, text, id);
    co_return co_await sending;
}

QCoro::Task<core::Result<json>> run_messenger_request(
    std::optional<MessengerAccess> access, std::string op, json args)
{
    auto logging_in = messenger_login(access);
    auto login = co_await logging_in;
    if (!login)
        co_return core::fail(login.error());
    MessengerSession session = std::move(login.value());

    // Stays as it is when no branch matches, so an unknown name still passes through the closing
    // steps below.
    core::Result<json> outcome = core::fail("unknown messenger request " + op);
    if (op == "chats") {
        // A missing limit means 30 and a larger one is cut to 100, so 250 becomes 100. There is no
        // lower bound: 0 gives an empty list.
        auto listing = chat_list(
            session, std::min<uint64_t>(kernel::arg::opt_u64(args, "limit").value_or(30), 100));
        outcome = co_await listing;
    } else if (op == "people") {
        std::string query(core::trim_white_space(kernel::arg::text(args, "query")));
        // A blank query asks for everyone, with the same "*" that people_directory sends.
        if (query.empty())
            query = "*";
        auto people_read = messenger_people(session, std::move(query));
        auto rows = co_await people_read;
        if (rows) {
            // The cap applies only to this answer; people_directory calls messenger_people
            // directly and keeps all rows for looking up names.
            if (rows->size() > 50)
                rows->resize(50);
            outcome = json { { "people", json(std::move(rows.value())) } };
        } else {
            outcome = core::fail(rows.error());
        }
    } else if (op == "groups") {
        auto groups_read = messenger_groups(session);
        auto groups = co_await groups_read;
        if (groups) {
            json list = json::array();
            for (const auto &g : *groups)
                list.push_back({ { "jid", g.jid }, { "name", g.name } });
            outcome = json { { "groups", std::move(list) } };
        } else {
            outcome = core::fail(groups.error());
        }
    } else if (op == "history") {
        const std::string before = kernel::arg::text(args, "before");
        // Bounded on both sides, unlike for chats: 0 becomes 1 and 500 becomes 100.
        const uint64_t limit
            = std::clamp<uint64_t>(kernel::arg::opt_u64(args, "limit").value_or(30), 1, 100);
        std::string jid = kernel::arg::text(args, "jid");
        std::optional<std::string> page_before;
        // An empty text is turned into no value, so that it is not sent as a position in the
        // history.
        if (!before.empty())
            page_before = before;
        auto history_read
            = messenger_history(session, std::move(jid), std::move(page_before), limit);
        outcome = co_await history_read;
    } else if (op == "send") {
        std::string jid = kernel::arg::text(args, "jid"), text = kernel::arg::text(args, "text");
        auto message_send = send_message(session, std::move(jid), std::move(text));
        outcome = co_await message_send;
    }

    // Reached after each operation, failed or not, because the branches store their failure in
    // `outcome` instead of returning. The closing stanza is awaited before the socket is shut so
    // that it can still go out; whether it did does not change the outcome.
    const XmlElement close = stream_close();
    auto sending = write_stanza(*session.ws, close);
    co_await sending;
    session.ws->close_now();
    co_return outcome;
}

} // namespace velok::messenger
