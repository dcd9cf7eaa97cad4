/*
 * Builds the XMPP stanzas for each messenger operation and turns the replies into JSON rows,
 * without sending or receiving anything itself. People found by a search become rows, and
 * directory_from makes of them the address-to-name map that conversation_row and history_page use
 * to show names. A history request and its page belong together: the query id put into the request
 * picks out the matching results, and the page's `older_before` is the `before` of the next
 * request. For groups there are also the presences to join and leave a room and the tests that
 * recognise its answer or a bounced message.
 */
#include "messenger/operations.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "messenger/strings.h"

namespace velok::messenger {

namespace {

constexpr std::string_view k_ns_muc_user = "http://jabber.org/protocol/muc#user";

// A missing attribute reads as empty, so the JSON built from it holds a string and not null.
std::string attr_or_empty(const XmlElement &e, std::string_view key)
{
    return std::string(e.attr(key).value_or(""));
}

// The pointer leads into the map itself and is null for an absent key; it must not outlive the map
// or the entry.
const std::string *lookup(const NameMap &map, const std::string &key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Strips one sign and leaves the digits to parse_unsigned. Empty text, a lone sign, a second plus
// as in "-+5" and values outside the range of int64_t give nothing.
std::optional<int64_t> parse_signed(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] == '+')
        return std::nullopt;
    const auto magnitude = parse_unsigned(s);
    if (!magnitude)
        return std::nullopt;
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus and
    // refused without it.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (*magnitude > limit)
        return std::nullopt;
    // Unsigned subtraction wraps where negating a signed value could overflow, so the lowest
    // int64_t converts as well.
    return negative ? int64_t(0 - *magnitude) : int64_t(*magnitude);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    // Counts from 0000-03-01, which puts the leap day at the end of a year. Day 0 becomes 719468:
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January, with the year raised from
    // 1969 to 1970 at the end.
    z += 719468;
    // Rounds down for negative days too, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months run from March: mp 0 to 9 are March to December, while 10 and 11 are January and
    // February of the following calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// lowered by one: -1000 by 86400000 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// The occupant's real address that a group archive may carry, bare.
std::string real_jid_of(const XmlElement &message)
{
    for (const auto &x : message.children) {
        if (x.local_name() != "x" || x.attr("xmlns") != k_ns_muc_user)
            continue;
        if (const XmlElement *item = x.child("item"))
            if (auto jid = item->attr("jid"))
                return std::string(jid->substr(0, jid->find('/')));
    }
    return {};
}

std::string sender_name(
    const XmlElement &archived, bool group, const NameMap &directory, const SessionNames &session)
{
    const std::string from = attr_or_empty(archived, "from");
    const size_t slash = from.find('/');
    std::string sender;
    if (group) {
        if (slash == std::string::npos) {
            sender = from;
        } else {
            const size_t next = from.find('/', slash + 1);
            sender = from.substr(slash + 1, next == std::string::npos ? next : next - slash - 1);
        }
    } else {
        // Outside groups the resource is dropped, because own_jid() and the directory keys are
        // compared with the address alone.
        sender = from.substr(0, slash);
    }
    if (group) {
        // A nickname is whatever an occupant chose: the user is "я" only by the real address
        // the archive vouches for, and a nickname equal to the user's login borrows no name.
        const std::string real = real_jid_of(archived);
        if (!real.empty()) {
            if (real == session.own_jid())
                return "я"; // i18n-skip: the agent's model reads it
            if (const std::string *name = lookup(directory, real))
                return *name;
            return sender;
        }
        if (sender == session.user || sender == session.own_jid())
            return sender;
    } else if (sender == session.own_jid()) {
        return "я"; // i18n-skip: the agent's model reads it
    }
    // Tried first as it stands, then as a login completed with the session's domain, so the
    // nickname "anna" can find the entry for "anna@" plus that domain.
    if (const std::string *name = lookup(directory, sender))
        return *name;
    if (const std::string *name = lookup(directory, sender + "@" + session.domain))
        return *name;
    return sender;
}

} // namespace

XmlElement people_request(std::string_view domain, std::string_view query)
{
    // The same query text goes into each of the search fields below.
    auto field
        = [&](const char *name) { return XmlElement::make(name).with_text(std::string(query)); };
    return XmlElement::make("iq")
        .with_attr("type", "set")
        .with_attr("to", "search." + std::string(domain))
        .with_child(XmlElement::make("query")
                        .with_attr("xmlns", "jabber:iq:search")
                        .with_child(field("nick"))
                        .with_child(field("first"))
                        .with_child(field("last"))
                        .with_child(field("email")));
}

json person_row(const XmlElement &item)
{
    std::string name;
    for (const char *part : { "first", "last" }) {
        // Missing or blank parts are passed over, so the space appears only between two real ones:
        // "Anna" with a blank last name stays "Anna".
        const auto text = item.child_text(part);
        if (!text || core::trim_white_space(*text).empty())
            continue;
        name += (name.empty() ? "" : " ") + *text;
    }
    json row = json::object();
    row["email"] = item.child_text("email").value_or("");
    row["jid"] = attr_or_empty(item, "jid");
    row["job_title"] = item.child_text("Title").value_or("");
    row["name"] = name;
    return row;
}

// A reply without a query element gives an empty list, just like a search that found nobody.
std::vector<json> people_rows(const XmlElement &reply)
{
    std::vector<json> rows;
    if (const XmlElement *query = reply.child("query"))
        for (const auto &c : query->children)
            if (c.local_name() == "item")
                rows.push_back(person_row(c));
    return rows;
}

NameMap directory_from(const std::vector<json> &rows)
{
    NameMap map;
    for (const auto &row : rows) {
        // Nameless rows are left out so that a lookup misses and the caller can try its next
        // source. If an address occurs twice, the later row wins.
        const std::string name = row.value("name", "");
        if (!name.empty())
            map[row.value("jid", "")] = name;
    }
    return map;
}

XmlElement groups_request(std::string_view domain)
{
    return XmlElement::make("iq")
        .with_attr("type", "get")
        .with_attr("to", "conference." + std::string(domain))
        .with_child(
            XmlElement::make("query").with_attr("xmlns", "http://jabber.org/protocol/disco#items"));
}

std::vector<GroupItem> group_items(const XmlElement &reply)
{
    std::vector<GroupItem> items;
    if (const XmlElement *query = reply.child("query"))
        for (const auto &c : query->children)
            if (c.local_name() == "item")
                items.push_back({ attr_or_empty(c, "jid"), attr_or_empty(c, "name") });
    return items;
}

XmlElement chats_request()
{
    return XmlElement::make("iq")
        .with_attr("type", "get")
        .with_child(
            XmlElement::make("conversations").with_attr("xmlns", "urn:xmpp:conversations1:0"));
}

// The elements are copied, so the result does not depend on the lifetime of the reply.
std::vector<XmlElement> conversation_elements(const XmlElement &reply)
{
    std::vector<XmlElement> out;
    if (const XmlElement *list = reply.child("conversations"))
        for (const auto &c : list->children)
            if (c.local_name() == "conversation")
                out.push_back(c);
    return out;
}

// Compares the stamps as text in descending order, which puts the newest first among stamps of
// equal length. A missing stamp counts as empty and goes last, and equal ones keep the server's
// order.
void sort_conversations(std::vector<XmlElement> &conversations)
{
    std::stable_sort(
        conversations.begin(), conversations.end(), [](const XmlElement &a, const XmlElement &b) {
            return a.attr("lastActivity").value_or("") > b.attr("lastActivity").value_or("");
        });
}

// Judges by the address alone: the type attribute that conversation_row also accepts plays no part
// here.
bool lists_group(const std::vector<XmlElement> &conversations, std::string_view domain)
{
    return std::any_of(conversations.begin(), conversations.end(), [&](const XmlElement &c) {
        const auto with = c.attr("with");
        return with && is_group_jid(*with, domain);
    });
}

json conversation_row(const XmlElement &conversation, std::string_view domain,
    const NameMap &group_names, const NameMap &directory)
{
    const std::string jid = attr_or_empty(conversation, "with");
    const bool group = is_group_jid(jid, domain) || conversation.attr("type") == "groupchat";
    std::string name;
    if (const std::string *n = lookup(group_names, jid))
        name = *n;
    else if (const std::string *n = lookup(directory, jid))
        name = *n;
    else if (const auto nick = conversation.attr("nick"))
        name = std::string(*nick);
    else
        name = jid.substr(0, jid.find('@'));
    // A counter that is missing or does not parse is reported as 0.
    const auto unread = parse_unsigned(conversation.attr("unReadMessagesCount").value_or("-"));
    json row = json::object();
    row["jid"] = jid;
    row["name"] = name;
    row["group"] = group;
    row["unread"] = unread.value_or(0);
    row["last_activity"] = format_activity_time(conversation.attr("lastActivity").value_or(""));
    row["encrypted"] = conversation.attr("encrypted") == "true";
    return row;
}

std::string format_activity_time(std::string_view text)
{
    if (text.empty())
        return {};
    const auto value = parse_signed(text);
    // Text that is not a number is returned unchanged.
    if (!value)
        return std::string(text);
    // Values below 100000000000 are taken as seconds, the rest as milliseconds: 1700000000 and
    // 1700000000000 both give 2023-11-14T22:13:20.000Z.
    const int64_t ms = *value < 100000000000 ? *value * 1000 : *value;
    // Rounding down keeps in_day from going negative before 1970: -1000 ms is day -1 with 86399000
    // ms left, which is 23:59:59 on 1969-12-31.
    const int64_t days = floor_div(ms, 86400000);
    const int64_t in_day = ms - days * 86400000;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char buf[64];
    // The minus is printed separately, so the year itself is still padded to four digits.
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", year < 0 ? "-" : "",
        static_cast<long long>(year < 0 ? -year : year), month, day, int(in_day / 3600000),
        int(in_day / 60000 % 60), int(in_day / 1000 % 60), int(in_day % 1000));
    return buf;
}

XmlElement history_request(std::string_view jid, const std::optional<std::string> &before,
    uint64_t limit, std::string_view query_id, bool group)
{
    auto field = [](const char *var) { return XmlElement::make("field").with_attr("var", var); };
    XmlElement form
        = XmlElement::make("x")
              .with_attr("xmlns", "jabber:x:data")
              .with_attr("type", "submit")
              .with_child(field("FORM_TYPE")
                              .with_attr("type", "hidden")
                              .with_child(XmlElement::make("value").with_text("urn:xmpp:mam:2")));
    // A direct conversation is picked out of the user's own archive by this filter. A group has
    // its own archive, so the request is addressed to the room instead and needs no filter.
    if (!group)
        form = std::move(form).with_child(
            field("with").with_child(XmlElement::make("value").with_text(std::string(jid))));
    // An empty `before` asks for the newest page; an id asks for the page that ends just before
    // that message.
    XmlElement paging = XmlElement::make("set")
                            .with_attr("xmlns", "http://jabber.org/protocol/rsm")
                            .with_child(XmlElement::make("max").with_text(std::to_string(limit)))
                            .with_child(XmlElement::make("before").with_text(before.value_or("")));
    XmlElement iq = XmlElement::make("iq")
                        .with_attr("type", "set")
                        .with_child(XmlElement::make("query")
                                        .with_attr("xmlns", "urn:xmpp:mam:2")
                                        .with_attr("queryid", std::string(query_id))
                                        .with_child(std::move(form))
                                        .with_child(std::move(paging)));
    if (group)
        iq = std::move(iq).with_attr("to", std::string(jid));
    return iq;
}

json history_page(std::string_view jid, bool group, std::string_view query_id,
    const XmlElement &reply, const std::vector<XmlElement> &others, const NameMap &directory,
    const SessionNames &session)
{
    json messages = json::array();
    for (const auto &stanza : others) {
        const XmlElement *result = stanza.child("result");
        // Other stanzas may arrive between the results. One without a query id compares unequal
        // and is skipped as well.
        if (!result || result->attr("queryid") != query_id)
            continue;
        const XmlElement *forwarded = result->child("forwarded");
        const XmlElement *archived = forwarded ? forwarded->child("message") : nullptr;
        if (!archived)
            continue;
        // For a message that was itself forwarded, text and files come from the inner message,
        // while sender and time remain those of the outer one.
        const XmlElement *content = archived;
        bool nested = false;
        if (const XmlElement *inner_fwd = archived->child("forwarded"))
            if (const XmlElement *inner = inner_fwd->child("message")) {
                content = inner;
                nested = true;
            }
        const std::string body = content->child_text("body").value_or("");
        json files = json::array();
        if (const XmlElement *list = content->child("files"))
            for (const auto &f : list->children)
                if (f.local_name() == "file")
                    files.push_back({ { "name", attr_or_empty(f, "name") },
                        { "url", attr_or_empty(f, "url") } });
        // A message with neither text nor files is dropped, but files alone are enough to keep it.
        if (core::trim_white_space(body).empty() && files.empty())
            continue;
        const bool encrypted = body.size() >= 11 && body.starts_with("[ENCRYPTED]");
        const XmlElement *delay = forwarded->child("delay");
        json entry = json::object();
        entry["id"] = attr_or_empty(*result, "id");
        entry["from"] = sender_name(*archived, group, directory, session);
        entry["time"] = delay ? attr_or_empty(*delay, "stamp") : "";
        entry["text"]
            = encrypted ? "(зашифрованное сообщение)" : body; // i18n-skip: the model reads it
        if (nested)
            entry["forwarded"] = true;
        if (!files.empty())
            entry["files"] = std::move(files);
        messages.push_back(std::move(entry));
    }
    // Takes the id that the reply names as the first of this page, which is where the next older
    // page has to end.
    std::string first;
    for (const auto &c : reply.children)
        if (const XmlElement *f = c.find_descendant("first")) {
            first = f->text;
            break;
        }
    const XmlElement *fin = reply.child("fin");
    const bool complete = fin && fin->attr("complete") == "true";
    json page = json::object();
    page["jid"] = std::string(jid);
    page["group"] = group;
    page["messages"] = std::move(messages);
    // Null tells the caller to stop: either the server declared the archive complete or the reply
    // named no first message.
    page["older_before"] = complete || first.empty() ? json(nullptr) : json(first);
    return page;
}

core::Result<void> check_send_address(std::string_view jid)
{
    if (jid.find('@') == std::string_view::npos)
        return core::fail("jid expected (user@domain or user@example.com)");
    return {};
}

// The first conversation with this address decides; an address that is not listed counts as
// unencrypted.
bool conversation_encrypted(const std::vector<XmlElement> &conversations, std::string_view jid)
{
    for (const auto &c : conversations)
        if (c.attr("with") == jid)
            return c.attr("encrypted") == "true";
    return false;
}

bool index_absent(const XmlElement &error_reply)
{
    const XmlElement *error = error_reply.child("error");
    if (!error)
        return false;
    // The first child other than the descriptive text is the error condition, and it alone
    // decides. An error holding only text gives false.
    for (const auto &c : error->children)
        if (c.local_name() != "text")
            return c.local_name() == "service-unavailable"
                || c.local_name() == "feature-not-implemented";
    return false;
}

// The `markable` element tells the recipient's client that it may answer with chat markers;
// group_message sends none.
XmlElement chat_message(std::string_view jid, std::string_view id, std::string_view text)
{
    return XmlElement::make("message")
        .with_attr("to", std::string(jid))
        .with_attr("type", "chat")
        .with_attr("id", std::string(id))
        .with_child(XmlElement::make("body").with_text(std::string(text)))
        .with_child(XmlElement::make("markable").with_attr("xmlns", "urn:xmpp:chat-markers:0"));
}

XmlElement group_message(std::string_view jid, std::string_view id, std::string_view text)
{
    return XmlElement::make("message")
        .with_attr("to", std::string(jid))
        .with_attr("type", "groupchat")
        .with_attr("id", std::string(id))
        .with_child(XmlElement::make("body").with_text(std::string(text)));
}

// Asking for zero history stanzas keeps the room from replaying earlier messages on entry.
XmlElement join_presence(std::string_view occupant)
{
    return XmlElement::make("presence")
        .with_attr("to", std::string(occupant))
        .with_child(XmlElement::make("x")
                        .with_attr("xmlns", "http://jabber.org/protocol/muc")
                        .with_child(XmlElement::make("history").with_attr("maxstanzas", "0")));
}

XmlElement leave_presence(std::string_view occupant)
{
    return XmlElement::make("presence")
        .with_attr("to", std::string(occupant))
        .with_attr("type", "unavailable");
}

// An error reply repeats the id of the message it refers to, so the id given to chat_message or
// group_message has to be passed here.
bool is_bounce(const XmlElement &stanza, std::string_view id)
{
    return stanza.local_name() == "message" && stanza.attr("id") == id
        && stanza.attr("type") == "error";
}

// True means that the room has answered, not that it let the user in: an error presence counts
// too, and the caller has to tell them apart.
bool is_join_answer(const XmlElement &stanza, std::string_view jid, std::string_view occupant)
{
    if (stanza.local_name() != "presence")
        return false;
    const auto from = stanza.attr("from");
    if (!from || !from->starts_with(jid))
        return false;
    if (stanza.attr("type") == "error")
        return true;
    // A status code marks the answer even if the room reports the user under another nickname.
    // Without one, only a presence from the requested occupant address counts, since those of
    // other occupants arrive as well.
    for (const auto &c : stanza.children)
        if (c.find_descendant("status"))
            return true;
    return *from == occupant;
}

} // namespace velok::messenger
