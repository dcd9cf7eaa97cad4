/*
 * Turns the raw notifications of a server reply into items with a Russian title, a deep link and a
 * service name. notification_items walks the reply's array and hands each element to
 * notification_text, which picks a title pattern by event type, fills it with text from the
 * variables and builds links from percent-encoded parts. Links made from variables are resolved by
 * join_url and then checked by joined, so they stay on the row's own host. The remaining functions
 * read the unread count, build the socket and mark-read addresses, space out reconnection attempts
 * and decide whether a link may be opened. No state is kept between calls.
 */
#include "services/notif_text.h"

#include <array>
#include <limits>

#include "core/url.h"
#include "infra/session_rules.h"

namespace velok::services {

namespace {

using core::EncodeSet;

std::string quote_text(const std::string &text)
{
    return "«" + text + "»";
}

// A count of "3" gives the label, a colon and 3. A missing count reads as empty text and leaves
// the bare label, without a dangling colon.
std::string label_with_count(const char *label, const std::string &count)
{
    return count.empty() ? std::string(label) : std::string(label) + ": " + count;
}

// A server variable inside a link: every byte that could end its component, start another or
// change the scheme or host is percent-encoded.
std::string part(const json &vars, std::string_view name)
{
    // A missing variable reads as empty text, so the link keeps its shape with nothing in that
    // place.
    return core::percent_encode(json_text_field(vars, name), EncodeSet::Component);
}

// Replaces the {} pairs from left to right with the values in order. Values go straight to the
// output and are not scanned again, so a person's name that contains {} cannot take the place of a
// later value. A placeholder without a value disappears, and surplus values are ignored.
std::string fill(std::string_view pattern, std::initializer_list<std::string> values)
{
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            if (next != values.end())
                out += *next++;
            // Moves onto the closing brace; the loop's own increment then moves past it.
            ++i;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

// Root address of each service host: https, the service label, a dot, the configured host and a
// trailing slash.
struct Bases
{
    std::string contacts, mail, messenger, calendar, storage, pwa;
};

Bases bases_for(std::string_view host)
{
    auto base = [&](const char *label) {
        return "https://" + std::string(label) + "." + std::string(host) + "/";
    };
    // The values are matched to the members by position and all are strings, so a swapped pair
    // would still compile and send links to the wrong service.
    return { base("contacts"), base("mail"), base("messenger"), base("calendar"), base("storage"),
        base("pwa") };
}

// A link built from variables stays on the host of the base it was joined to.
std::string joined(const std::string &base, const std::string &reference)
{
    const std::string link = join_url(base, reference);
    auto b = core::Url::parse(base);
    auto l = core::Url::parse(link);
    // Scheme, host name and port must equal those of the base, and no user name or password may
    // appear; otherwise the row opens its base instead. Path and query are free to differ.
    if (!b || !l || l->scheme != "https" || l->hostname() != b->hostname() || l->port != b->port
        || !l->username.empty() || !l->password.empty())
        return base;
    return link;
}

// The reference is a query alone, so the calendar's root path stays as it is. The items that use
// this link carry the service name "organizer", although the host label is "calendar".
std::string calendar_event_link(const Bases &b, const json &vars)
{
    return joined(b.calendar, "?event_id=" + part(vars, "eventId"));
}

} // namespace

json to_json(const NotificationItem &item)
{
    return { { "id", item.id }, { "title", item.title }, { "url", item.url },
        { "service", item.service } };
}

std::string json_text_field(const json &vars, std::string_view name)
{
    if (!vars.is_object())
        return {};
    auto it = vars.find(name);
    if (it == vars.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_boolean())
        return it->get<bool>() ? "true" : "false";
    // The JSON form of a number has no quotes: 5 becomes the text 5.
    if (it->is_number())
        return it->dump();
    // Null, arrays and objects end up like a missing member, so callers cannot tell these cases
    // apart.
    return {};
}

bool json_flag_field(const json &vars, std::string_view name)
{
    if (!vars.is_object())
        return false;
    auto it = vars.find(name);
    if (it == vars.end())
        return false;
    // The comparison is exact: the number 1 and the text "True" both count as false.
    return (it->is_boolean() && it->get<bool>())
        || (it->is_string() && it->get<std::string>() == "true");
}

std::string join_url(const std::string &base, const std::string &reference)
{
    auto b = core::Url::parse(base);
    // The base is handed back as the caller wrote it, not in a normalised form.
    if (!b)
        return base;
    // A reference with its own scheme and host replaces the base entirely, which is why joined
    // compares hosts after calling this.
    auto r = core::Url::parse(reference, &*b);
    if (!r)
        return base;
    return r->href();
}

// Validates the envelope first, then chooses title and link by type. Without a text id, a text
// type and a vars object there is no item, but an unknown type still gives one, with a generic
// title, an empty service and the pwa base as its link. Missing variables do not reject the row
// either; they leave gaps in the title.
std::optional<NotificationItem> notification_text(const json &raw, std::string_view host)
{
    if (!raw.is_object())
        return std::nullopt;
    auto id = raw.find("id");
    if (id == raw.end() || !id->is_string())
        return std::nullopt;
    const Bases b = bases_for(host);
    auto type_it = raw.find("eventType");
    if (type_it == raw.end() || !type_it->is_string())
        return std::nullopt;
    auto vars_it = raw.find("vars");
    if (vars_it == raw.end() || !vars_it->is_object())
        return std::nullopt;
    const std::string type = type_it->get<std::string>();
    const json &v = *vars_it;
    // These two give the server's text unencoded and serve titles and comparisons only. Text for a
    // link has to go through part, or its characters could change the link's structure.
    auto text = [&v](const char *name) { return json_text_field(v, name); };
    auto quoted = [&v](const char *name) { return quote_text(json_text_field(v, name)); };

    NotificationItem item;
    item.id = id->get<std::string>();
    // Fills the three fields other than the id. Each branch below ends in exactly one call, so a
    // new branch needs one too, or its item would go out with empty fields.
    auto set = [&item](const char *service, std::string title, std::string url) {
        item.service = service;
        item.title = std::move(title);
        item.url = std::move(url);
    };
    // Shared by the two recording types: the folder id becomes the first path segment and the
    // record id the dir value. Folder 7 with record a/b gives 7/Conferences/s3?dir=a%2Fb.
    const std::string s3 = "{}/Conferences/s3?dir={}";

    if (type == "share") {
        if (json_flag_field(v, "is_folder"))
            set("storage", fill("{} открыл(а) вам доступ к папке", { text("owner") }),
                joined(b.storage, "/list-available/" + part(v, "folderId")));
        else
            set("storage", fill("{} открыл(а) вам доступ к файлу", { text("owner") }), b.storage);
    } else if (type == "share_s3") {
        set("storage", fill("{} поделился(-ась) с вами записью", { text("userShare") }),
            joined(b.storage, fill(s3, { part(v, "folderId"), part(v, "recordId") })));
    } else if (type == "new_record") {
        set("storage", fill("Доступна запись встречи {}", { quoted("room_name") }),
            joined(b.storage, fill(s3, { part(v, "folderId"), part(v, "recordId") })));
    } else if (type == "edited_file") {
        set("storage", fill("{} изменил(а) файл {}", { text("editor"), quoted("file") }),
            b.storage);
    } else if (type == "birthday") {
        set("contacts", fill("Сегодня день рождения у {}", { text("person") }),
            joined(b.contacts, "?contact=" + part(v, "contactId")));
    } else if (type == "unidentified") {
        set("contacts", label_with_count("Неопознанные контакты", text("count")),
            joined(b.contacts, "?category=unidentified"));
    } else if (type == "unread_mail") {
        set("mail", label_with_count("Непрочитанные письма", text("count")), b.mail);
    } else if (type == "import_messages") {
        if (text("source") == "fail")
            // The reply names no failed source apart from this marker; the sentence keeps it.
            set("mail", fill("Не удалось импортировать письма из {}", { text("source") }), b.mail);
        else
            set("mail",
                fill("Импортировано писем: {}, папок: {} из {}",
                    { text("newMessages"), text("newFolders"), text("source") }),
                b.mail);
    } else if (type == "unread_chat" || type == "unread_group_chat") {
        set("messenger", label_with_count("Непрочитанные сообщения", text("count")), b.messenger);
    } else if (type == "unread_channel") {
        set("messenger", label_with_count("Непрочитанные сообщения в каналах", text("count")),
            b.messenger);
    } else if (type == "missed_call") {
        set("messenger", fill("Пропущенный звонок от {}", { text("caller") }), b.messenger);
    } else if (type == "incoming_group_call") {
        set("messenger",
            fill("{} начал(а) звонок в {} (групповой чат)",
                { text("caller"), quoted("conferenceName") }),
            b.messenger);
    } else if (type == "added_chat") {
        set("messenger", fill("{} добавил(а) вас в чат", { text("inviter") }), b.messenger);
    } else if (type == "added_group_chat") {
        set("messenger", fill("{} добавил(а) вас в {}", { text("inviter"), quoted("channel") }),
            b.messenger);
    } else if (type == "added_channel") {
        set("messenger",
            fill("{} добавил(а) вас в канал {}", { text("inviter"), quoted("channel") }),
            b.messenger);
    } else if (type == "joined_group") {
        set("messenger", fill("Вы вступили в группу {}", { quoted("channel") }), b.messenger);
    } else if (type == "notice") {
        set("messenger",
            fill("{} опубликовал(а) объявление в {}", { text("notifier"), quoted("channel_name") }),
            b.messenger);
    } else if (type == "event_start_now") {
        set("organizer", fill("{} начинается сейчас", { quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "event_start_before") {
        set("organizer", fill("{} скоро начнётся", { quoted("event") }), calendar_event_link(b, v));
    } else if (type == "invited_participant") {
        set("organizer", fill("{} приглашает вас на {}", { text("inviter"), quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "modified_participant") {
        set("organizer", fill("{} изменил(а) {}", { text("inviter"), quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "cancelled_participant") {
        set("organizer", fill("{} отменил(а) {}", { text("inviter"), quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "attachments_added") {
        set("organizer", fill("{} прикрепил(а) файлы к {}", { text("inviter"), quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "attachments_removed") {
        set("organizer", fill("{} удалил(а) файлы из {}", { text("inviter"), quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "accept_reject_invitation") {
        // Both patterns take the inviter first and the event second, so one argument list serves
        // either.
        const char *form = json_flag_field(v, "is_reject") ? "{} ждёт вашего ответа на {}"
                                                           : "{} приглашает вас на {}. Принять?";
        set("organizer", fill(form, { text("inviter"), quoted("event") }),
            calendar_event_link(b, v));
    } else if (type == "calendar_subscribed") {
        set("organizer",
            fill("{} открыл(а) вам календарь {}", { text("owner"), quoted("calendar") }),
            b.calendar);
    } else if (type == "calendar_unsubscribed") {
        set("organizer",
            fill("{} закрыл(а) вам доступ к календарю {}", { text("owner"), quoted("calendar") }),
            b.calendar);
    } else {
        set("", "Новое уведомление", b.pwa);
    }
    return item;
}

// An integer in the JSON is range-checked and returned directly; a string is trimmed and parsed by
// hand. A null pointer, a floating-point number such as 3.0 and any other kind give none.
std::optional<std::int64_t> json_as_i64(const json *value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer()) {
        // Unsigned values need their own path: one above the signed maximum would turn negative in
        // the conversion, so it is compared before the cast.
        if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return std::int64_t(u);
        }
        return value->get<std::int64_t>();
    }
    if (!value->is_string())
        return std::nullopt;
    // Trimmed of Unicode white space (as UTF-8), then an optional sign and digits.
    std::string s = value->get<std::string>();
    // The array size must equal the number of entries. An unfilled slot would be an empty view,
    // which matches at either end of any text and would keep strip looping for ever.
    static const std::array<std::string_view, 25> spaces { "\t", "\n", "\v", "\f", "\r", " ",
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80" };
    // Removes listed sequences from one end and repeats until a whole pass removes nothing,
    // because taking one away can expose another that stands earlier in the table.
    auto strip = [&](bool front) {
        for (bool again = true; again;) {
            again = false;
            for (std::string_view sp : spaces) {
                // Without this test the subtraction for the back end would wrap round on a text
                // shorter than the entry.
                if (s.size() < sp.size())
                    continue;
                if (front && std::string_view(s).substr(0, sp.size()) == sp) {
                    s.erase(0, sp.size());
                    again = true;
                } else if (!front && std::string_view(s).substr(s.size() - sp.size()) == sp) {
                    s.erase(s.size() - sp.size());
                    again = true;
                }
            }
        }
    };
    strip(true);
    strip(false);
    // A view into s, so s must not change from here on.
    std::string_view t = s;
    bool negative = false;
    // Takes one sign at most; in "+-5" the minus then fails the digit test.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // Reached by blank text and by a lone sign, neither of which holds a number.
    if (t.empty())
        return std::nullopt;
    // Accumulated as a negative number, which reaches the minimum as well.
    std::int64_t n = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int d = c - '0';
        // Checks that n * 10 - d stays at or above the minimum, before computing it. The minimum
        // ends in 8, so with n at -922337203685477580 the digit 8 passes and lands exactly on it.
        // For the digit 9 the bound becomes -922337203685477579, and n is refused.
        if (n < (min + d) / 10)
            return std::nullopt;
        n = n * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart in 64 bits: 9223372036854775808 without a minus
        // is refused, since negating n would overflow.
        if (n == min)
            return std::nullopt;
        return -n;
    }
    return n;
}

std::int64_t reply_unread_count(const json &reply)
{
    // Both pointers refer into the reply and stay null when the member is absent.
    const json *unread = nullptr;
    const json *list = nullptr;
    if (reply.is_object()) {
        if (auto it = reply.find("unread"); it != reply.end())
            unread = &*it;
        if (auto it = reply.find("notifications"); it != reply.end())
            list = &*it;
    }
    // An unread value that is no integer falls through to the list: null beside three
    // notifications gives 3. Zero or a negative number is returned as it stands. The list length
    // also counts malformed elements that notification_items would skip.
    if (auto n = json_as_i64(unread))
        return *n;
    if (list && list->is_array())
        return std::int64_t(list->size());
    return 0;
}

std::vector<NotificationItem> notification_items(const json &reply, std::string_view host)
{
    std::vector<NotificationItem> items;
    if (!reply.is_object())
        return items;
    auto list = reply.find("notifications");
    if (list == reply.end() || !list->is_array())
        return items;
    // Skipped elements leave no gap, so an item's index can differ from its index in the reply.
    for (const json &raw : *list)
        if (auto item = notification_text(raw, host))
            items.push_back(std::move(*item));
    return items;
}

// Keeps one link per element, in order: an element that is no object, or a member that is no text,
// gives empty strings instead of being skipped.
std::vector<NotificationLink> collect_notification_links(const json &items)
{
    std::vector<NotificationLink> links;
    if (!items.is_array())
        return links;
    auto member = [](const json &o, const char *name) {
        // For a non-object the iterator is a mere placeholder, so the return tests is_object again
        // before dereferencing it.
        auto it = o.is_object() ? o.find(name) : o.end();
        return o.is_object() && it != o.end() && it->is_string() ? it->get<std::string>()
                                                                 : std::string();
    };
    for (const json &item : items)
        links.push_back({ member(item, "id"), member(item, "url") });
    return links;
}

std::string notification_socket_url(std::string_view host, std::string_view user_id)
{
    std::string url = infra::service_url("notification", host, "/");
    // The lengths 8 and 7 are those of the two scheme texts being replaced. The swap is done
    // before the user id is appended, so nothing in the id can be taken for the scheme.
    if (auto at = url.find("https://"); at != std::string::npos)
        url.replace(at, 8, "wss://");
    if (auto at = url.find("http://"); at != std::string::npos)
        url.replace(at, 7, "ws://");
    return url + "?user_id=" + core::form_urlencode(user_id);
}

std::string mark_read_path(std::string_view id)
{
    // The encoding keeps a slash or question mark in the id from adding a path segment or starting
    // a query.
    return "/users/me/notifications/" + core::form_urlencode(id) + "/read";
}

int reconnect_delay_seconds(std::uint32_t failures)
{
    // Capped before the shift, since a large failure count would shift past the width of int.
    // Three failures give 8 seconds and five give 32; six give 64, which the last line cuts to 60.
    const std::uint32_t e = failures < 6 ? failures : 6;
    const int seconds = 1 << e;
    return seconds < 60 ? seconds : 60;
}

bool is_openable_link(std::string_view url, std::string_view host)
{
    auto u = core::Url::parse(url);
    // With an empty host, a name ending in a dot would pass the suffix test below, so nothing is
    // openable until a host is configured.
    if (!u || (u->scheme != "https" && u->scheme != "http") || host.empty())
        return false;
    const std::string h = u->hostname();
    // The dot in front of the suffix is required: for the host a.b, x.a.b passes and xa.b does
    // not. The size comparison comes first so that the index cannot wrap round.
    return h == host
        || (h.size() > host.size() && h.ends_with(host) && h[h.size() - host.size() - 1] == '.');
}

} // namespace velok::services
