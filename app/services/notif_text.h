#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velok::services {

// One notification as the list shows it.
struct NotificationItem
{
    std::string id;
    std::string title; // Russian source text, translated by the front-end's dictionary
    std::string url; // the deep link
    std::string service; // "contacts", "mail", "messenger", "organizer", "storage" or empty
};
json to_json(const NotificationItem &item);

// What opening an entry needs of it.
struct NotificationLink
{
    std::string id;
    std::string url;
};

// A raw notification of the service ({id, eventType, vars}) and the configured host to an item;
// none for a malformed one. Every server variable is percent-encoded for its place in the link,
// and a link that would leave the row's own service host falls back to the row's base.
std::optional<NotificationItem> notification_text(const json &raw, std::string_view host);

// A member as text: strings as they are, booleans and numbers in JSON form, anything else empty.
std::string json_text_field(const json &vars, std::string_view name);
// True for the value true or the text "true".
bool json_flag_field(const json &vars, std::string_view name);
// Reference resolved against an absolute base by the browser's rules; the base text when either
// fails.
std::string join_url(const std::string &base, const std::string &reference);

// An integer that fits 64 signed bits, or a text of one (optional sign, digits, white space
// around); anything else none.
std::optional<std::int64_t> json_as_i64(const json *value);
// The unread count of a reply: `unread`, else the length of `notifications`, else 0.
std::int64_t reply_unread_count(const json &reply);
// The items of a reply's `notifications`, in order, skipping malformed ones.
std::vector<NotificationItem> notification_items(const json &reply, std::string_view host);
std::vector<NotificationLink> collect_notification_links(const json &items);

// "wss://notification.<host>/?user_id=<form-encoded id>", or in the self-test mode the test
// base with ws:// for http://.
std::string notification_socket_url(std::string_view host, std::string_view user_id);

// The mark-read path of one notification id.
std::string mark_read_path(std::string_view id);

// The pause before reconnection attempt `failures`: 1, 2, 4 … 32 s, then 60 s.
int reconnect_delay_seconds(std::uint32_t failures);

// Whether a link may be opened: http(s), with a host that is the configured one or below it.
bool is_openable_link(std::string_view url, std::string_view host);

} // namespace velok::services
