#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "messenger/xml.h"

namespace velok::messenger {

// What the operations need of the signed-in session.
struct SessionNames
{
    std::string user; // login name
    std::string domain; // XMPP domain
    std::string own_jid() const { return user + "@" + domain; }
};

using NameMap = std::unordered_map<std::string, std::string>;

// People search (jabber:iq:search, fixed fields).
XmlElement people_request(std::string_view domain, std::string_view query);
json person_row(const XmlElement &item);
std::vector<json> people_rows(const XmlElement &reply);
NameMap directory_from(const std::vector<json> &rows);

// Group rooms (disco#items of the group service).
struct GroupItem
{
    std::string jid;
    std::string name;
};
XmlElement groups_request(std::string_view domain);
std::vector<GroupItem> group_items(const XmlElement &reply);

// The conversation index.
XmlElement chats_request();
std::vector<XmlElement> conversation_elements(const XmlElement &reply);
// Newest first by the lastActivity text, compared byte by byte; equal texts keep their order.
void sort_conversations(std::vector<XmlElement> &conversations);
bool lists_group(const std::vector<XmlElement> &conversations, std::string_view domain);
json conversation_row(const XmlElement &conversation, std::string_view domain,
    const NameMap &group_names, const NameMap &directory);
std::string format_activity_time(std::string_view text);

// One page of the message archive.
XmlElement history_request(std::string_view jid, const std::optional<std::string> &before,
    uint64_t limit, std::string_view query_id, bool group);
json history_page(std::string_view jid, bool group, std::string_view query_id,
    const XmlElement &reply, const std::vector<XmlElement> &others, const NameMap &directory,
    const SessionNames &session);

// Sending.
core::Result<void> check_send_address(std::string_view jid);
// The encrypted flag of the first conversation with exactly this jid.
bool conversation_encrypted(const std::vector<XmlElement> &conversations, std::string_view jid);
// Whether an error reply to the index request says the server keeps no index at all (so it
// knows of no encrypted conversation); any other failure refuses the message.
bool index_absent(const XmlElement &error_reply);
XmlElement chat_message(std::string_view jid, std::string_view id, std::string_view text);
XmlElement group_message(std::string_view jid, std::string_view id, std::string_view text);
XmlElement join_presence(std::string_view occupant);
XmlElement leave_presence(std::string_view occupant);
bool is_bounce(const XmlElement &stanza, std::string_view id);
bool is_join_answer(const XmlElement &stanza, std::string_view jid, std::string_view occupant);

} // namespace velok::messenger
