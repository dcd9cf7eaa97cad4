/*
 * Feeds hand-written notification JSON to the service functions and compares the results with
 * fixed texts, links, counts and pauses. The sentence and link checks run over tables of Row: type
 * and vars go through item_of, and the resulting item is held against the other columns. The
 * second table skips the titles but also parses each link, so that scheme, host, credentials and
 * fragment are judged apart from the text. The reply check carries its items on through to_json
 * into the link collection. The tests share nothing but constants, so their order does not matter.
 */
#include <cstdint>
#include <gtest/gtest.h>

#include "core/url.h"
#include "services/notif_text.h"

using namespace velok;
using namespace velok::services;

namespace {

const char *k_host = "corp.example";

// Wraps one type and its variables in a complete notification with the fixed id "n1". When no item
// comes back, the failure is recorded and an empty item is returned, so the caller's comparisons
// fail for that row and the remaining rows still run.
NotificationItem item_of(const std::string &type, const json &vars)
{
    auto item
        = notification_text({ { "id", "n1" }, { "eventType", type }, { "vars", vars } }, k_host);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which gtest allows only in
    // functions returning void.
    EXPECT_TRUE(item) << type;
    return item.value_or(NotificationItem {});
}

// One case of a table. The last three columns are expectations; k_breakouts leaves the title blank
// because its loop does not compare it.
struct Row
{
    // Matched exactly. "Share" with a capital and "birthday " with a trailing blank both get the
    // general text "Новое уведомление" and the pwa link.
    const char *type;
    // The values mix JSON types on purpose. Numbers are written as text (42 gives contact=42, 2.5
    // stays 2.5), a missing variable leaves an empty place, and a null count reads like no count,
    // while a count of 0 is shown as ": 0". For is_folder, true and the string "true" mean a
    // folder; "True" and the number 1 mean a file.
    json vars;
    // Empty for types that are not known. It is not always the host label: "organizer" items link
    // to the calendar host.
    const char *service;
    const char *title;
    const char *url;
};

// Every event type of the service with its sentence and its link.
const Row k_rows[] = {
    { "share", { { "is_folder", true }, { "owner", "Анна" }, { "folderId", "abc" } }, "storage",
        "Анна открыл(а) вам доступ к папке", "https://storage.corp.example/list-available/abc" },
    { "share", { { "is_folder", "true" }, { "owner", "Анна" }, { "folderId", "abc" } }, "storage",
        "Анна открыл(а) вам доступ к папке", "https://storage.corp.example/list-available/abc" },
    { "share", { { "is_folder", "True" }, { "owner", "Анна" } }, "storage",
        "Анна открыл(а) вам доступ к файлу", "https://storage.corp.example/" },
    { "share", { { "is_folder", 1 }, { "owner", "Анна" } }, "storage",
        "Анна открыл(а) вам доступ к файлу", "https://storage.corp.example/" },
    { "share_s3", { { "userShare", "Олег" }, { "folderId", "f1" }, { "recordId", "r1" } },
        "storage", "Олег поделился(-ась) с вами записью",
        "https://storage.corp.example/f1/Conferences/s3?dir=r1" },
    { "new_record", { { "room_name", "Планёрка" }, { "folderId", "f1" }, { "recordId", "r1" } },
        "storage", "Доступна запись встречи «Планёрка»",
        "https://storage.corp.example/f1/Conferences/s3?dir=r1" },
    { "edited_file", { { "editor", "Ира" }, { "file", "план.docx" } }, "storage",
        "Ира изменил(а) файл «план.docx»", "https://storage.corp.example/" },
    { "birthday", { { "person", "X" }, { "contactId", 42 } }, "contacts",
        "Сегодня день рождения у X", "https://contacts.corp.example/?contact=42" },
    { "unidentified", { { "count", 3 } }, "contacts", "Неопознанные контакты: 3",
        "https://contacts.corp.example/?category=unidentified" },
    { "unread_mail", json::object(), "mail", "Непрочитанные письма", "https://mail.corp.example/" },
    { "unread_mail", { { "count", nullptr } }, "mail", "Непрочитанные письма",
        "https://mail.corp.example/" },
    { "unread_mail", { { "count", 0 } }, "mail", "Непрочитанные письма: 0",
        "https://mail.corp.example/" },
    { "import_messages", { { "newMessages", 5 }, { "newFolders", 2 }, { "source", "imap.x" } },
        "mail", "Импортировано писем: 5, папок: 2 из imap.x", "https://mail.corp.example/" },
    { "import_messages", { { "source", "fail" } }, "mail",
        "Не удалось импортировать письма из fail", "https://mail.corp.example/" },
    { "import_messages", { { "source", "FAIL" } }, "mail", "Импортировано писем: , папок:  из FAIL",
        "https://mail.corp.example/" },
    { "unread_chat", { { "count", "12" } }, "messenger", "Непрочитанные сообщения: 12",
        "https://messenger.corp.example/" },
    { "unread_group_chat", { { "count", "12" } }, "messenger", "Непрочитанные сообщения: 12",
        "https://messenger.corp.example/" },
    { "unread_channel", { { "count", 2.5 } }, "messenger", "Непрочитанные сообщения в каналах: 2.5",
        "https://messenger.corp.example/" },
    { "missed_call", json::object(), "messenger", "Пропущенный звонок от ",
        "https://messenger.corp.example/" },
    { "incoming_group_call", { { "caller", "Петя" }, { "conferenceName", "Стендап" } }, "messenger",
        "Петя начал(а) звонок в «Стендап» (групповой чат)", "https://messenger.corp.example/" },
    { "added_chat", { { "inviter", "Оля" } }, "messenger", "Оля добавил(а) вас в чат",
        "https://messenger.corp.example/" },
    { "added_group_chat", { { "inviter", "Оля" }, { "channel", "Группа" } }, "messenger",
        "Оля добавил(а) вас в «Группа»", "https://messenger.corp.example/" },
    { "added_channel", { { "inviter", "Оля" }, { "channel", "Новости" } }, "messenger",
        "Оля добавил(а) вас в канал «Новости»", "https://messenger.corp.example/" },
    { "joined_group", { { "channel", "Клуб" } }, "messenger", "Вы вступили в группу «Клуб»",
        "https://messenger.corp.example/" },
    { "notice", { { "notifier", "ИТ" }, { "channel_name", "Общий" } }, "messenger",
        "ИТ опубликовал(а) объявление в «Общий»", "https://messenger.corp.example/" },
    { "event_start_now", json::object(), "organizer", "«» начинается сейчас",
        "https://calendar.corp.example/?event_id=" },
    { "event_start_before", { { "event", "Планёрка" }, { "eventId", 7 } }, "organizer",
        "«Планёрка» скоро начнётся", "https://calendar.corp.example/?event_id=7" },
    { "invited_participant", { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" } },
        "organizer", "A приглашает вас на «E»", "https://calendar.corp.example/?event_id=1" },
    { "modified_participant", { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" } },
        "organizer", "A изменил(а) «E»", "https://calendar.corp.example/?event_id=1" },
    { "cancelled_participant", { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" } },
        "organizer", "A отменил(а) «E»", "https://calendar.corp.example/?event_id=1" },
    { "attachments_added", { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" } },
        "organizer", "A прикрепил(а) файлы к «E»", "https://calendar.corp.example/?event_id=1" },
    { "attachments_removed", { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" } },
        "organizer", "A удалил(а) файлы из «E»", "https://calendar.corp.example/?event_id=1" },
    { "accept_reject_invitation",
        { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" }, { "is_reject", true } },
        "organizer", "A ждёт вашего ответа на «E»", "https://calendar.corp.example/?event_id=1" },
    { "accept_reject_invitation", { { "inviter", "A" }, { "event", "E" }, { "eventId", "1" } },
        "organizer", "A приглашает вас на «E». Принять?",
        "https://calendar.corp.example/?event_id=1" },
    { "calendar_subscribed", { { "owner", "B" }, { "calendar", "Отпуска" }, { "eventId", "1" } },
        "organizer", "B открыл(а) вам календарь «Отпуска»", "https://calendar.corp.example/" },
    { "calendar_unsubscribed", { { "owner", "B" }, { "calendar", "Отпуска" } }, "organizer",
        "B закрыл(а) вам доступ к календарю «Отпуска»", "https://calendar.corp.example/" },
    // Anything else, also a listed type in other case, with a blank or empty.
    { "Share", json::object(), "", "Новое уведомление", "https://pwa.corp.example/" },
    { "birthday ", json::object(), "", "Новое уведомление", "https://pwa.corp.example/" },
    { "", json::object(), "", "Новое уведомление", "https://pwa.corp.example/" },
};

// Variables that try to leave their place in the link: another host, another scheme, extra
// query members, a fragment, credentials, a path climb. Each stays inside its own component.
const Row k_breakouts[] = {
    { "share", { { "is_folder", true }, { "folderId", "//evil.example/x" } }, "storage", "",
        "https://storage.corp.example/list-available/%2F%2Fevil.example%2Fx" },
    { "share", { { "is_folder", true }, { "folderId", "../../../x?y#z" } }, "storage", "",
        "https://storage.corp.example/list-available/..%2F..%2F..%2Fx%3Fy%23z" },
    { "share_s3", { { "folderId", "//evil.example" }, { "recordId", "r" } }, "storage", "",
        "https://storage.corp.example/%2F%2Fevil.example/Conferences/s3?dir=r" },
    { "share_s3", { { "folderId", "javascript:alert(1)" }, { "recordId", "r" } }, "storage", "",
        "https://storage.corp.example/javascript%3Aalert(1)/Conferences/s3?dir=r" },
    { "new_record", { { "folderId", "https://evil.example/" }, { "recordId", "r&a=b#c" } },
        "storage", "",
        "https://storage.corp.example/https%3A%2F%2Fevil.example%2F/Conferences/"
        "s3?dir=r%26a%3Db%23c" },
    { "new_record", { { "folderId", "u:p@evil.example" }, { "recordId", "%2F" } }, "storage", "",
        "https://storage.corp.example/u%3Ap%40evil.example/Conferences/s3?dir=%252F" },
    { "birthday", { { "contactId", "1&admin=1#top" } }, "contacts", "",
        "https://contacts.corp.example/?contact=1%26admin%3D1%23top" },
    { "event_start_now", { { "eventId", "7 8\r\n<x>" } }, "organizer", "",
        "https://calendar.corp.example/?event_id=7%208%0D%0A%3Cx%3E" },
    { "invited_participant", { { "eventId", "\\\\evil.example" } }, "organizer", "",
        "https://calendar.corp.example/?event_id=%5C%5Cevil.example" },
};

} // namespace

// Compares whole strings, so wording, quotes and blanks count. A share without a folder shows how
// sentence and link move together: the title says "файлу" and the link falls back to the storage
// root.
TEST(NotificationText, EveryEventTypeHasItsSentenceAndLink)
{
    for (const Row &row : k_rows) {
        const NotificationItem item = item_of(row.type, row.vars);
        // The id is the one item_of put in, so this shows that it is carried through for every
        // type, the unknown ones included.
        EXPECT_EQ(item.id, "n1");
        EXPECT_EQ(item.service, row.service) << row.type;
        // Several rows have the same type, four of them "share", so the variables are printed as
        // well to tell which row failed.
        EXPECT_EQ(item.title, row.title) << row.type << " " << row.vars.dump();
        EXPECT_EQ(item.url, row.url) << row.type << " " << row.vars.dump();
    }
}

// Checks each link twice: as exact text, which pins the encoding, and as a parsed address, which
// shows that the encoded value did not change the structure around it.
TEST(NotificationText, VariablesCannotLeaveTheirPlaceInTheLink)
{
    for (const Row &row : k_breakouts) {
        const NotificationItem item = item_of(row.type, row.vars);
        // A percent sign is encoded like the rest: the recordId "%2F" must arrive as dir=%252F,
        // otherwise one decoding would turn it into a slash. Likewise "r&a=b#c" becomes
        // r%26a%3Db%23c and remains one query value.
        EXPECT_EQ(item.url, row.url) << row.type << " " << row.vars.dump();
        auto u = core::Url::parse(item.url);
        // Fatal, because the parsed address is dereferenced in the lines below.
        ASSERT_TRUE(u) << item.url;
        EXPECT_EQ(u->scheme, "https");
        // Of the services in this table only the organizer has a host label that differs from its
        // name. The std::string makes the comparison go by content; two plain char pointers would
        // be compared by address.
        EXPECT_EQ(u->hostname(),
            std::string(row.service == std::string("organizer") ? "calendar" : row.service)
                + ".corp.example");
        EXPECT_TRUE(u->username.empty());
        // No fragment at all is expected, also for the contactId "1&admin=1#top", whose "#" has to
        // be part of the query as %23.
        EXPECT_FALSE(u->fragment);
    }
}

// Separates two outcomes that are easy to mix up: a notification of the wrong shape gives no item,
// while a well-formed one of unknown type gives an item with the general text.
TEST(NotificationText, MalformedNotificationsAndBadHostsFallBack)
{
    // The id must be a string, although numbers are accepted as values inside vars.
    EXPECT_FALSE(notification_text(
        { { "id", 5 }, { "eventType", "share" }, { "vars", json::object() } }, k_host));
    // A missing eventType is refused. An empty one is not: it has its own row in k_rows and gets
    // the general text.
    EXPECT_FALSE(notification_text({ { "id", "a" }, { "vars", json::object() } }, k_host));
    // vars must be an object. An empty object is enough, as the unread_mail row shows, but an
    // array is not.
    EXPECT_FALSE(notification_text(
        { { "id", "a" }, { "eventType", "share" }, { "vars", json::array() } }, k_host));
    EXPECT_FALSE(notification_text(json::array(), k_host));

    // A host that makes no URL: every link is the base text itself.
    const json raw = { { "id", "a" }, { "eventType", "birthday" },
        { "vars", { { "person", "X" }, { "contactId", 1 } } } };
    // The blank in the host keeps the address from parsing. The contactId 1 would otherwise add
    // "?contact=1"; here the link stays at the label and host, with no query.
    EXPECT_EQ(notification_text(raw, "bad host")->url, "https://contacts.bad host/");
}

// The unread count and the item list are read from the same reply but independently: an entry that
// makes no item still counts when the count has to come from the list.
TEST(NotificationReply, CountAndItems)
{
    // The second entry has a number for its id and so makes no item. That is why rows using this
    // list expect a count of 2 but only 1 item.
    const json two = json::array(
        { { { "id", "a" }, { "eventType", "unread_mail" }, { "vars", json::object() } },
            { { "id", 1 }, { "eventType", "unread_mail" }, { "vars", json::object() } } });
    struct Case
    {
        json reply;
        // Taken from "unread" when that is an integer or a string holding one, with surrounding
        // blanks (also U+00A0) and a plus sign accepted. Otherwise the length of the list is used:
        // 3.0, a string one above the int64 maximum and the largest uint64 all give 2 here.
        // Without a list the result is 0, as for "abc" and "1 2".
        std::int64_t count;
        // The number of entries that became items, which can be smaller than the count.
        std::size_t items;
    } cases[] = {
        { { { "unread", "7" }, { "notifications", json::array() } }, 7, 0 },
        { { { "unread", " \u00A012\t" }, { "notifications", json::array() } }, 12, 0 },
        { { { "unread", 3.0 }, { "notifications", two } }, 2, 1 },
        { { { "unread", "abc" } }, 0, 0 },
        { { { "unread", -2 } }, -2, 0 },
        { { { "unread", "+5" } }, 5, 0 },
        { { { "unread", "-9223372036854775808" } }, INT64_MIN, 0 },
        { { { "unread", "9223372036854775808" }, { "notifications", two } }, 2, 1 },
        { { { "unread", 18446744073709551615u }, { "notifications", two } }, 2, 1 },
        { { { "unread", "1 2" } }, 0, 0 },
        { json::array({ 1, 2 }), 0, 0 },
    };
    // Both functions get every reply, also the one that is an array and not an object; that one
    // yields 0 and an empty list.
    for (const Case &c : cases) {
        EXPECT_EQ(reply_unread_count(c.reply), c.count) << c.reply.dump();
        EXPECT_EQ(notification_items(c.reply, k_host).size(), c.items) << c.reply.dump();
    }

    json items = json::array();
    for (const auto &i : notification_items({ { "notifications", two } }, k_host))
        items.push_back(to_json(i));
    // Neither member is a string. The entry is not dropped but gives a link with empty id and url,
    // so the result has as many links as there were items.
    items.push_back({ { "id", 3 }, { "url", nullptr } });
    const auto links = collect_notification_links(items);
    // Fatal, since the lines below index both links.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].id, "a");
    EXPECT_EQ(links[0].url, "https://mail.corp.example/");
    EXPECT_EQ(links[1].id, "");
    EXPECT_EQ(links[1].url, "");
}

TEST(NotificationSocket, AddressPathsAndPauses)
{
    // The user id is form-encoded into the query: the blank becomes "+", the slash %2F, and the
    // Cyrillic letter its two UTF-8 bytes %D0%B9.
    EXPECT_EQ(notification_socket_url("corp.example", "u 1/й"),
        "wss://notification.corp.example/?user_id=u+1%2F%D0%B9");
    // The slash inside the id is encoded, so the id remains a single path segment between
    // "notifications" and "read".
    EXPECT_EQ(mark_read_path("a b/c"), "/users/me/notifications/a+b%2Fc/read");
    // Seconds by number of the attempt, counted from 0: doubling up to 32, then 60, because the
    // next doubling (64) is above the cap.
    const int pauses[] = { 1, 2, 4, 8, 16, 32, 60, 60, 60 };
    for (std::uint32_t i = 0; i < std::size(pauses); ++i)
        EXPECT_EQ(reconnect_delay_seconds(i), pauses[i]) << i;
    // The cap must also hold for a count far beyond the width of an integer, where a plain shift
    // by that count would be undefined.
    EXPECT_EQ(reconnect_delay_seconds(4000000000u), 60);
}

// A link opens when its scheme is http or https and its host is the infrastructure host itself or
// a name below it.
TEST(NotificationLinks, OnlyWebAddressesOfTheInfrastructureOpen)
{
    EXPECT_TRUE(is_openable_link("https://mail.corp.example/x", k_host));
    EXPECT_TRUE(is_openable_link("http://corp.example/", k_host));
    // Ends with "corp.example" but has no dot before it, so a bare suffix comparison would wrongly
    // accept it.
    EXPECT_FALSE(is_openable_link("https://evilcorp.example/", k_host));
    // Here the host stands at the front of a longer name; only the end of the name decides.
    EXPECT_FALSE(is_openable_link("https://corp.example.evil.test/", k_host));
    EXPECT_FALSE(is_openable_link("javascript:alert(1)", k_host));
    EXPECT_FALSE(is_openable_link("file:///etc/passwd", k_host));
    EXPECT_FALSE(is_openable_link("", k_host));
    // With no infrastructure host nothing opens. Every name ends with the empty string, so this
    // case needs its own answer.
    EXPECT_FALSE(is_openable_link("https://mail.corp.example/", ""));
}
