/*
 * Fills an HttpFake with handlers for one account's services, one per path constant. Profile,
 * settings and account paths answer GET with fixed JSON and acknowledge writes without storing
 * them, so a later GET still returns the original data. The one thing that changes is the session
 * list, which shares a flag with the handler that ends the other session. The handlers hold no
 * pointer to the AccountFake, so they keep working for as long as `fake` does.
 */
#include "fakes/account_fake.h"

#include <memory>

namespace velok::test {

namespace {

HttpFake::Reply json_reply(int status, const QByteArray &body)
{
    return HttpFake::Reply { status, { { "Content-Type", "application/json" } }, body };
}

// A handler that answers `get` to GET and an empty success to every other method.
HttpFake::Handler read_write(QByteArray get, int write_status = 200)
{
    return [get, write_status](const HttpFake::Request &r) {
        if (r.method == "GET")
            return json_reply(200, get);
        // A 204 has no body, so it can't go through json_reply, which would attach one.
        return write_status == 204 ? HttpFake::Reply { 204, {}, {} }
                                   : json_reply(write_status, "{}");
    };
}

} // namespace

AccountFake::AccountFake(HttpFake &fake)
{
    fake.on(k_user,
        read_write(
            R"({"first_name":"Тест","last_name":"Тестов","email":"test@corp.example",)"
            R"("language":"en","theme":{"color_scheme":"light","primary_color":"default"}})"));
    fake.on(k_settings, read_write("{}"));
    fake.on(k_pgp, read_write("{}", 201));
    fake.on(k_upload, read_write("{}"));
    // No picture on the service: the program keeps its own.
    fake.on(
        k_image, [](const HttpFake::Request &) { return json_reply(404, R"({"detail":"none"})"); });
    fake.on(k_notification,
        read_write(R"({"mutedTypes":["Mail.unread_mail","Organizer.event_start_now"]})"));
    fake.on(k_account,
        read_write(R"({"username":"test","email":"test@corp.example","firstName":"Тест",)"
                   R"("lastName":"Тестов","attributes":{"phoneNumber":["+7 900 000-00-01"]}})",
            204));
    // Shared ownership, because both lambdas are stored in `fake` and run after this constructor
    // has returned; a bool copied into each would never carry the DELETE over to the device list.
    auto ended = std::make_shared<bool>(false);
    fake.on(k_devices, [ended](const HttpFake::Request &) {
        QByteArray sessions
            = R"({"id":"s-current","current":true,"browser":"Velok App",)"
              R"("ipAddress":"127.0.0.1","started":1765000000,"lastAccess":1765900000})";
        // The leading comma continues the JSON array opened in the reply below, so this object
        // must stay second.
        if (!*ended)
            sessions += R"(,{"id":"s-other","current":false,"browser":"Firefox",)"
                        R"("ipAddress":"10.0.0.7","started":1764000000,"lastAccess":1765800000})";
        return json_reply(
            200, R"([{"os":"Linux","device":"Desktop","sessions":[)" + sessions + "]}]");
    });
    // Only DELETE flips the flag; another method gets 405 and leaves the session listed.
    fake.on(k_other_session, [ended](const HttpFake::Request &r) {
        if (r.method != "DELETE")
            return json_reply(405, "{}");
        *ended = true;
        return HttpFake::Reply { 204, {}, {} };
    });
    fake.on(k_sessions, [](const HttpFake::Request &) { return HttpFake::Reply { 204, {}, {} }; });
    fake.on(k_key_store, [](const HttpFake::Request &) { return json_reply(404, "{}"); });
}

} // namespace velok::test
