// The service road against loopback fakes of the five services in the self-test address form
// ("<base>/__<label><path>"), with a session given by the test.
#include <QCoreApplication>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>
#include <memory>

#include "agent/await_task.h"
#include "fakes/http_fake.h"
#include "infra/infra_request.h"
#include "services/service_request.h"
#include "services/storage_files.h"

namespace velok::services {
namespace {

using test::HttpFake;

// The coroutine's value, the loop turning meanwhile (a failure when it gives none in time).
template <class T> T run(QCoro::Task<T> task, int timeout_ms = 60000)
{
    // Blocks the test while the event loop turns, which the fake server and the client both need
    // to make progress. The optional is empty when the time runs out.
    std::optional<T> value = test::await_task(std::move(task), timeout_ms);
    if (value)
        return std::move(*value);
    ADD_FAILURE() << "no answer in time";
    // A value is owed even after a timeout. Types with a default constructor give an empty value;
    // the others, such as a Result, are built from a failure, so the caller's checks report it
    // without touching a missing value.
    if constexpr (std::is_default_constructible_v<T>)
        return T {};
    else
        return T(core::fail("no answer"));
}

// A session whose token the fake refresh replaces; counts what the road asked of it.
struct FakeSession
{
    // The token in force now. Empty means signed out: the road then fails before it sends
    // anything.
    std::string access = "T1";
    // What a successful refresh puts into access. A value the fake server does not accept, such as
    // "T3", plays a refresh that does not help.
    std::string next = "T2";
    bool configured = true;
    bool refresh_works = true;
    bool refresh_ends = false; // the sign-on refuses the refresh token: the tokens go
    // Counts the road's own questions for the session. The gate's look at the current session is
    // not counted, so 0 proves that a request was refused before any session was read.
    int reads = 0;
    // Counts the refreshes that really ran. Calls that joined a running one, or found the token
    // already replaced, do not add to it.
    int refreshes = 0;
    int refresh_delay_ms = 0;
    // One gate for all sources made from this session; calls can share a refresh only when they
    // meet in the same gate.
    RefreshGate gate;

    // A snapshot by value: a copy taken earlier keeps the old token when access changes, which is
    // what makes it stale.
    infra::InfraSession now() const
    {
        return { "corp.example", "hash-1", "velok", "secret", access, "R1" };
    }
    // Builds the callbacks the road works with. They hold a pointer to this object, so the session
    // must outlive the source and every task started from it.
    SessionSource source()
    {
        SessionSource s;
        s.session = [this]() -> QCoro::Task<std::optional<infra::InfraSession>> {
            ++reads;
            if (!configured)
                co_return std::nullopt;
            co_return now();
        };
        // Lets the gate compare the stale token with the one in force. It ignores `configured` and
        // leaves `reads` alone.
        auto current
            = [this]() -> QCoro::Task<std::optional<infra::InfraSession>> { co_return now(); };
        auto run = [this](infra::InfraSession) -> QCoro::Task<infra::RefreshOutcome> {
            ++refreshes;
            if (refresh_delay_ms > 0) {
                // The wait holds the refresh open, so that other calls get their 401 and arrive at
                // the gate while it is still running.
                QTimer timer;
                timer.start(refresh_delay_ms);
                co_await timer;
            }
            // Checked first, so it wins over refresh_works. The tokens go and the outcome says
            // "not renewed, ended", which differs from a plain failure, where the old token stays
            // and the 401 is handed on.
            if (refresh_ends) {
                access.clear();
                co_return infra::RefreshOutcome { false, true };
            }
            if (refresh_works)
                access = next;
            co_return infra::RefreshOutcome { refresh_works, false };
        };
        // Copies both callbacks, because they are locals of source(). It only passes the gate's
        // task along and is no coroutine itself, so the stale session can be moved straight in.
        s.refresh = [this, current, run](infra::InfraSession stale) {
            return gate.refresh(std::move(stale), current, run);
        };
        s.user_agent = "VelokTest/1";
        return s;
    }
};

class ServiceRoad : public ::testing::Test
{
protected:
    // One server for the whole suite. It has to exist before its address goes into the
    // environment, from where the road takes its base in self-test mode.
    static void SetUpTestSuite()
    {
        s_fake = new HttpFake;
        qputenv("ZARN_E2E", "1");
        qputenv("ZARN_E2E_MIRELO_BASE", s_fake->base());
    }
    static void TearDownTestSuite()
    {
        delete s_fake;
        s_fake = nullptr;
    }
    void SetUp() override
    {
        // Forgets the recorded requests but not the handlers, which stay for the whole suite. A
        // test therefore sets a handler for every path whose answer matters to it; setting one
        // again replaces the old.
        s_fake->clear();
        // The label that last worked is remembered for the whole process. Without the reset, the
        // webinar test would leave its second label preferred and later tests would miss the
        // first.
        preferred_service_labels().clear();
    }

    // Answers every path of the list with its own path and method, as JSON.
    static void echo(const QByteArray &path, int status = 200)
    {
        // The JSON is put together by hand without escaping, which is enough as long as the paths
        // contain no quote or backslash.
        s_fake->on(path, [status](const HttpFake::Request &r) {
            return HttpFake::Reply { status, { { "Content-Type", "application/json" } },
                "{\"path\":\"" + r.path + "\",\"method\":\"" + r.method + "\"}" };
        });
    }
    core::Result<json> api(const std::string &service, const std::string &method,
        const std::string &path, json query = nullptr, json body = nullptr)
    {
        // Runs one call to its end. The temporary source lives until the full expression is over,
        // so its callbacks are still there while the task runs.
        return run(service_api(session.source(), service, method, path, query, body));
    }
    int total_requests() const
    {
        int n = 0;
        for (const auto &[path, count] : seen)
            n += count;
        return n;
    }

    static inline HttpFake *s_fake = nullptr;
    FakeSession session;
    std::map<QByteArray, int> seen;
};

struct Sent
{
    // The service's name and its host label differ: "calendar" goes to api-calendar, "mail" to
    // plain mail, and "webinar" to meet with "/call/api" put before the path.
    const char *service;
    // Some rows write it in lower case; the request must still go out in upper case.
    const char *method;
    const char *path;
    const char *wire; // the path on the fake: "/__" + label + prefix + path
};

// Every row of the allow-list reaches its service's host label with its method.
TEST_F(ServiceRoad, EveryAllowedRequestReachesItsService)
{
    const Sent rows[] = {
        { "calendar", "GET", "/me/", "/__api-calendar/me/" },
        { "calendar", "GET", "/calendars/", "/__api-calendar/calendars/" },
        { "calendar", "GET", "/api/dashboard/events/", "/__api-calendar/api/dashboard/events/" },
        { "calendar", "GET", "/events/", "/__api-calendar/events/" },
        { "calendar", "POST", "/events/", "/__api-calendar/events/" },
        { "calendar", "GET", "/events/e-1/", "/__api-calendar/events/e-1/" },
        { "calendar", "PATCH", "/events/e-1/", "/__api-calendar/events/e-1/" },
        { "calendar", "delete", "/events/e-1/", "/__api-calendar/events/e-1/" },
        { "calendar", "POST", "/api/events/9/invitation-response/",
            "/__api-calendar/api/events/9/invitation-response/" },
        { "contacts", "GET", "/contacts/", "/__api-contacts/contacts/" },
        { "contacts", "POST", "/contacts/", "/__api-contacts/contacts/" },
        { "contacts", "GET", "/contacts/c1/", "/__api-contacts/contacts/c1/" },
        { "contacts", "PATCH", "/contacts/c1/", "/__api-contacts/contacts/c1/" },
        { "mail", "get", "/.well-known/jmap", "/__mail/.well-known/jmap" },
        { "mail", "POST", "/jmap", "/__mail/jmap" },
        { "storage", "GET", "/storage/list-personal/", "/__api-storage/storage/list-personal/" },
        { "storage", "GET", "/storage/list-working/", "/__api-storage/storage/list-working/" },
        { "storage", "GET", "/storage/list-available/", "/__api-storage/storage/list-available/" },
        { "storage", "GET", "/storage/list-recent/", "/__api-storage/storage/list-recent/" },
        { "storage", "GET", "/storage/list-companyDoc/",
            "/__api-storage/storage/list-companyDoc/" },
        { "storage", "POST", "/storage/list/path/", "/__api-storage/storage/list/path/" },
        { "storage", "POST", "/storage/list/size/", "/__api-storage/storage/list/size/" },
        { "storage", "POST", "/storage/list/is-public/", "/__api-storage/storage/list/is-public/" },
        { "storage", "POST", "/storage/list/secondary-fields/",
            "/__api-storage/storage/list/secondary-fields/" },
        { "storage", "POST", "/storage/list/share-users/",
            "/__api-storage/storage/list/share-users/" },
        { "storage", "GET", "/storage/disk", "/__api-storage/storage/disk" },
        { "storage", "GET", "/storage/download/42", "/__api-storage/storage/download/42" },
        { "storage", "POST", "/storage/add/", "/__api-storage/storage/add/" },
        { "storage", "POST", "/storage/add_dir/", "/__api-storage/storage/add_dir/" },
        { "storage", "PUT", "/storage/update/f1/", "/__api-storage/storage/update/f1/" },
        { "storage", "POST", "/storage/send_to_rb/", "/__api-storage/storage/send_to_rb/" },
        { "storage", "POST", "/storage/action/move/", "/__api-storage/storage/action/move/" },
        { "storage", "POST", "/storage/action/copy/", "/__api-storage/storage/action/copy/" },
        { "storage", "POST", "/storage/action/set_public_file/",
            "/__api-storage/storage/action/set_public_file/" },
        { "webinar", "POST", "/getUrlNewRoom", "/__meet/call/api/getUrlNewRoom" },
        { "webinar", "GET", "/room/favorites", "/__meet/call/api/room/favorites" },
        { "webinar", "GET", "/history", "/__meet/call/api/history" },
    };
    for (const Sent &row : rows)
        echo(row.wire);
    for (const Sent &row : rows) {
        // Drops the previous row's records, so that the count below belongs to this row alone. The
        // handlers set above remain.
        s_fake->clear();
        const auto r = api(row.service, row.method, row.path);
        ASSERT_TRUE(r) << row.path << ": " << r.error();
        EXPECT_EQ((*r)["status"], 200) << row.path;
        EXPECT_EQ((*r)["data"]["path"], row.wire);
        EXPECT_EQ((*r)["data"]["method"], QByteArray(row.method).toUpper().toStdString());
        // Exactly one: no probing, repeating or redirecting when the first answer is good.
        ASSERT_EQ(s_fake->count(row.wire), 1) << row.wire;
        const HttpFake::Request sent = s_fake->requests(row.wire).first();
        // The token travels twice, as a bearer header and as a cookie, and both have to change
        // together after a refresh.
        EXPECT_EQ(sent.header("authorization"), "Bearer T1");
        EXPECT_EQ(sent.header("cookie"), "access_token=T1");
        EXPECT_EQ(sent.header("mirelo-hash"), "hash-1");
        EXPECT_EQ(sent.header("user-agent"), "VelokTest/1");
        // Only the mail service gets the version parameter in its accept header.
        EXPECT_EQ(sent.header("accept"),
            std::string(row.service) == "mail" ? "application/json; jmapVersion=rfc-8621"
                                               : "application/json");
    }
}

// A refused request reads no session and sends nothing, and names the method in upper case.
TEST_F(ServiceRoad, EverythingElseIsRefusedBeforeAnyRequest)
{
    // Each row misses the list in one respect: a method not meant for the path, a dot or a further
    // slash in an id, an empty id, a query inside the path, an unlisted action, the prefix already
    // given, an unknown or capitalised service, or a full address in place of a path.
    const std::tuple<const char *, const char *, const char *> refused[] = {
        { "mail", "delete", "/jmap" },
        { "mail", "GET", "/jmap" },
        { "calendar", "PATCH", "/events/a.b/" },
        { "calendar", "GET", "/events/?search=x" },
        { "storage", "GET", "/storage/download/a/b" },
        { "storage", "GET", "/storage/download/" },
        { "storage", "POST", "/storage/action/delete/" },
        { "storage", "GET", "/storage/list-trash/" },
        { "webinar", "POST", "/call/api/getUrlNewRoom" },
        { "messenger", "GET", "/history" },
        { "Calendar", "GET", "/me/" },
        { "calendar", "HEAD", "/me/" },
        { "calendar", "GET", "https://elsewhere.example/me/" },
    };
    // With a handler in place, a request that got through would be answered with 200 and recorded,
    // so the empty list below is a real result.
    echo("/__mail/jmap");
    for (const auto &[service, method, path] : refused) {
        const auto r = api(service, method, path);
        ASSERT_FALSE(r) << path;
        // Service and path are repeated as given; only the method is changed, so "delete" reads
        // DELETE.
        EXPECT_EQ(r.error(),
            "request not allowed: " + QByteArray(method).toUpper().toStdString() + " " + service
                + " " + path);
    }
    EXPECT_EQ(session.reads, 0);
    EXPECT_EQ(s_fake->requests("/__mail/jmap").size(), 0);
    // The storage commands take the same road.
    const auto read = run(read_storage_file(session.source(), "../x", "x.txt"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "request not allowed: GET storage /storage/download/../x");
    EXPECT_EQ(session.reads, 0);
}

TEST_F(ServiceRoad, QueryBodyAndSessionStates)
{
    s_fake->on("/__api-calendar/events/", [](const HttpFake::Request &r) {
        // The request body is inserted unquoted, so the reply is valid JSON only if the road sent
        // JSON.
        return HttpFake::Reply { 201, { { "Content-Type", "application/json" } },
            "{\"query\":\"" + r.query + "\",\"type\":\"" + r.header("content-type")
                + "\",\"got\":" + r.body + "}" };
    });
    // The null member is left out, the others are sorted by name and form-encoded: z disappears,
    // a=1 comes first, and "x y" becomes x+y.
    const auto created = api("calendar", "POST", "/events/",
        json { { "z", nullptr }, { "b", "x y" }, { "a", 1 } }, json { { "title", "Планёрка" } });
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["status"], 201);
    EXPECT_EQ((*created)["data"]["query"], "a=1&b=x+y");
    EXPECT_EQ((*created)["data"]["type"], "application/json");
    EXPECT_EQ((*created)["data"]["got"], json({ { "title", "Планёрка" } }));

    // Statuses are results; a body that is not JSON comes as its text.
    s_fake->on("/__api-contacts/contacts/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 502, { { "Content-Type", "text/html" } }, "<h1>Bad gateway</h1>" };
    });
    const auto bad = api("contacts", "GET", "/contacts/");
    ASSERT_TRUE(bad);
    // A 502 is still a successful call. Errors are kept for cases where no answer of the service
    // can be given.
    EXPECT_EQ(*bad, json({ { "status", 502 }, { "data", "<h1>Bad gateway</h1>" } }));
    s_fake->on("/__api-calendar/me/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 204, {}, {} };
    });
    // An empty body is no JSON, so it comes as an empty string and not as null.
    EXPECT_EQ(*api("calendar", "GET", "/me/"), json({ { "status", 204 }, { "data", "" } }));
    // A one-label service's 404 is its answer.
    EXPECT_EQ((*api("contacts", "GET", "/contacts/c9/"))["status"], 404);

    // Signed out and not connected have different texts. The session is still configured here, so
    // the missing token is what is reported.
    session.access.clear();
    EXPECT_EQ(api("calendar", "GET", "/me/").error(), "Вход в инфраструктуру не выполнен");
    session.configured = false;
    EXPECT_EQ(api("calendar", "GET", "/me/").error(), "Инфраструктура не подключена");

    // Nobody listens: the connection failure names the service as unreachable.
    session.configured = true;
    session.access = "T1";
    // The base is read anew for each call, so changing the variable is enough to point the road at
    // a port where nobody listens.
    qputenv("ZARN_E2E_MIRELO_BASE", "http://127.0.0.1:1");
    const auto down = api("calendar", "GET", "/me/");
    // Put back before the assertion: a fatal failure would leave the test at once and the later
    // tests would keep the dead address.
    qputenv("ZARN_E2E_MIRELO_BASE", s_fake->base());
    ASSERT_FALSE(down);
    // rfind from position 0 tests for a prefix; what follows it depends on the system's wording.
    EXPECT_EQ(down.error().rfind("Сервис недоступен: ", 0), 0u) << down.error();
}

// Only a service with more than one label treats a 404 as a reason to try the next. For the others
// it is the answer, as the contacts request above shows.
TEST_F(ServiceRoad, WebinarFallsBackToItsSecondLabelAndRemembersIt)
{
    echo("/__webinar/call/api/room/favorites");
    s_fake->on("/__meet/call/api/room/favorites", [](const HttpFake::Request &) {
        return HttpFake::Reply { 404, {}, "no such room service" };
    });
    const auto first = api("webinar", "GET", "/room/favorites");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["data"]["path"], "/__webinar/call/api/room/favorites");
    EXPECT_EQ(s_fake->count("/__meet/call/api/room/favorites"), 1); // the 404 came first
    s_fake->clear();
    // Clearing the fake dropped its records but not the remembered label, so this call goes
    // straight to "webinar".
    ASSERT_TRUE(api("webinar", "GET", "/room/favorites"));
    EXPECT_EQ(s_fake->count("/__meet/call/api/room/favorites"), 0);
    EXPECT_EQ(s_fake->count("/__webinar/call/api/room/favorites"), 1);
}

TEST_F(ServiceRoad, A401RefreshesOnceAndRetriesWithTheNewToken)
{
    // Accepts only the token a refresh would bring, so the first attempt with T1 has to fail.
    s_fake->on("/__api-calendar/me/", [](const HttpFake::Request &r) {
        return r.header("authorization") == "Bearer T2"
            ? HttpFake::Reply { 200, { { "Content-Type", "application/json" } }, "{\"me\":1}" }
            : HttpFake::Reply { 401, {}, "expired" };
    });
    const auto cured = api("calendar", "GET", "/me/");
    ASSERT_TRUE(cured);
    EXPECT_EQ(*cured, json({ { "status", 200 }, { "data", { { "me", 1 } } } }));
    EXPECT_EQ(session.refreshes, 1);
    // The refused attempt and its repetition.
    EXPECT_EQ(s_fake->count("/__api-calendar/me/"), 2);

    // A second 401 after the refresh is the answer; no second refresh.
    session.access = "T1";
    // The refresh now succeeds but brings a token the server refuses too. Without the limit of one
    // refresh per call, this would go round for ever.
    session.next = "T3";
    s_fake->clear();
    EXPECT_EQ((*api("calendar", "GET", "/me/"))["status"], 401);
    // The counter runs on from the first part: one refresh there and one here.
    EXPECT_EQ(session.refreshes, 2);
    EXPECT_EQ(s_fake->count("/__api-calendar/me/"), 2);

    // A refresh that fails leaves the 401.
    session.access = "T1";
    session.refresh_works = false;
    s_fake->clear();
    EXPECT_EQ((*api("calendar", "GET", "/me/"))["status"], 401);
    // No new token, so no second attempt: repeating with T1 could only give the same 401.
    EXPECT_EQ(s_fake->count("/__api-calendar/me/"), 1);
}

// Five requests meet the 401 at once: one refresh serves them all.
TEST_F(ServiceRoad, ConcurrentExpiredRequestsShareOneRefresh)
{
    s_fake->on("/__api-storage/storage/list/size/", [](const HttpFake::Request &r) {
        return r.header("authorization") == "Bearer T2"
            ? HttpFake::Reply { 200, { { "Content-Type", "application/json" } }, "{}" }
            : HttpFake::Reply { 401, {}, "expired", 50 };
    });
    // Long enough for the other calls to receive their 401 while the first one's refresh is still
    // running.
    session.refresh_delay_ms = 200;
    // A named source, because the tasks run on long after the statement that started them.
    const SessionSource source = session.source();
    // The coroutine reaches its captures through the lambda object, so the lambda must be a named
    // variable that lives until run() returns.
    auto all = [&]() -> QCoro::Task<std::vector<int>> {
        std::vector<QCoro::Task<core::Result<json>>> tasks;
        // A QCoro task starts when it is created and runs to its first wait, so all five are under
        // way before the first is awaited below.
        for (int i = 0; i < 5; ++i)
            tasks.push_back(service_api(source, "storage", "POST", "/storage/list/size/", nullptr,
                json { { "ids", { i } } }));
        std::vector<int> statuses;
        for (auto &task : tasks) {
            auto r = co_await std::move(task);
            // A failed call becomes -1, so it shows up in the comparison as a wrong status.
            statuses.push_back(r ? (*r)["status"].get<int>() : -1);
        }
        co_return statuses;
    };
    EXPECT_EQ(run(all()), std::vector<int>(5, 200));
    EXPECT_EQ(session.refreshes, 1);
    // Five refused attempts and five repetitions with T2.
    EXPECT_EQ(s_fake->count("/__api-storage/storage/list/size/"), 10);

    // A late 401 with the old token after the refresh reads the new token without refreshing.
    session.access = "T1";
    session.next = "T2";
    s_fake->clear();
    // The copy must be taken before the next assignment, as it has to carry the old T1.
    infra::InfraSession stale = session.now();
    session.access = "T2"; // someone else's refresh already replaced it
    const infra::RefreshOutcome ok = run(session.source().refresh(stale));
    // "Renewed" means that a newer token is there to use, not that this call fetched it; the
    // refresh counter stays at 1.
    EXPECT_TRUE(ok.renewed);
    EXPECT_EQ(session.refreshes, 1);
}

// A 401 whose refresh the sign-on refuses ends the session: every road fails with the one
// sign-in-again text instead of handing the 401 on, and calls waiting on that refresh too.
TEST_F(ServiceRoad, ARefusedRefreshGivesTheSignInAgainText)
{
    for (const char *path : { "/__api-calendar/me/", "/__api-storage/storage/download/f1",
             "/__api-storage/storage/add/" })
        s_fake->on(path, [](const HttpFake::Request &) {
            return HttpFake::Reply { 401, { { "Content-Type", "application/json" } },
                "{\"detail\":\"token expired\"}", 50 };
        });
    const std::string ended = infra::k_session_ended;
    // From here each refresh clears the tokens, so every road below has to be given T1 again
    // before its call.
    session.refresh_ends = true;
    const SessionSource source = session.source();
    // Kept as functions and not as tasks, since a task would start at once, before the loop has
    // put the token back.
    const std::pair<const char *, std::function<QCoro::Task<core::Result<json>>()>> roads[] = {
        { "svc_api",
            [&] { return service_api(source, "calendar", "GET", "/me/", nullptr, nullptr); } },
        { "svc_read_file", [&] { return read_storage_file(source, "f1", "a.txt"); } },
        { "svc_upload",
            [&] {
                // The text "x" is the content to upload, so the lookup has nothing to find and
                // returns nothing.
                return upload_to_storage(source,
                    { "gen", std::nullopt, std::nullopt, "a.txt", "x" },
                    [](std::string_view) { return std::optional<agent::StoredFile>(); });
            } },
    };
    for (const auto &[name, call] : roads) {
        SCOPED_TRACE(name);
        session.access = "T1";
        session.refreshes = 0;
        const auto r = run(call());
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error(), ended);
        EXPECT_EQ(session.refreshes, 1);
    }

    // Three calls meet the 401 together: one refresh, the same text for each.
    session.access = "T1";
    session.refreshes = 0;
    session.refresh_delay_ms = 200;
    auto all = [&]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<QCoro::Task<core::Result<json>>> tasks;
        for (int i = 0; i < 3; ++i)
            tasks.push_back(service_api(source, "calendar", "GET", "/me/", nullptr, nullptr));
        std::vector<std::string> errors;
        for (auto &task : tasks) {
            auto r = co_await std::move(task);
            // A call that wrongly succeeds is written out as its JSON, which makes the failed
            // comparison readable.
            errors.push_back(r ? r->dump() : r.error());
        }
        co_return errors;
    };
    EXPECT_EQ(run(all()), std::vector<std::string>(3, ended));
    EXPECT_EQ(session.refreshes, 1);

    // Afterwards no token is left: nothing is sent.
    s_fake->clear();
    // The shared refresh cleared the token, so the road stops at the missing sign-in: a different
    // text from the one for a session that has just ended.
    EXPECT_EQ(api("calendar", "GET", "/me/").error(), infra::k_not_signed_in);
    EXPECT_EQ(s_fake->count("/__api-calendar/me/"), 0);
}

// The bound is 8 MiB and counts as allowed: 8388608 bytes pass, 8388609 do not.
TEST_F(ServiceRoad, ReplyBodiesOverTheBoundAreRefused)
{
    const QByteArray big(8 * 1024 * 1024 + 1, 'x');
    s_fake->on("/__api-storage/storage/disk", [big](const HttpFake::Request &) {
        return HttpFake::Reply { 200, {}, big };
    });
    s_fake->on("/__api-calendar/me/", [big](const HttpFake::Request &) {
        HttpFake::Reply reply { 200, {}, big };
        // With no length announced, the excess can only be noticed by counting the bytes as they
        // arrive.
        reply.no_length = true;
        return reply;
    });
    s_fake->on("/__api-calendar/calendars/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, {}, QByteArray(8 * 1024 * 1024, 'y') };
    });
    EXPECT_EQ(api("storage", "GET", "/storage/disk").error(), k_reply_too_large);
    EXPECT_EQ(api("calendar", "GET", "/me/").error(), k_reply_too_large);
    const auto at_bound = api("calendar", "GET", "/calendars/");
    ASSERT_TRUE(at_bound) << at_bound.error();
    // Unparsable as JSON, so the body is returned as text, and its full size shows that nothing
    // was cut.
    EXPECT_EQ((*at_bound)["data"].get<std::string>().size(), 8u * 1024 * 1024);
}

class StorageFiles : public ServiceRoad
{
};

TEST_F(StorageFiles, AFileIsReadIntoAnAttachmentRecord)
{
    // Carries both forms of the file name. The encoded filename* is used, though a plain one
    // follows; it decodes to "план.md".
    s_fake->on("/__api-storage/storage/download/f1", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200,
            { { "Content-Type", "application/octet-stream" },
                { "Content-Disposition",
                    "attachment; filename*=UTF-8''%D0%BF%D0%BB%D0%B0%D0%BD.md; "
                    "filename=\"plan.md\"" } },
            "  # План\n\nПервый шаг.  \n" };
    });
    const auto text = run(read_storage_file(session.source(), "f1", "asked.bin"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ((*text)["name"], "план.md");
    EXPECT_EQ((*text)["kind"], "text");
    // Blanks at both ends of the text are gone, while the empty line between heading and paragraph
    // is kept.
    EXPECT_EQ((*text)["text"], "# План\n\nПервый шаг.");
    EXPECT_EQ((*text)["truncated"], false);
    EXPECT_EQ(s_fake->requests("/__api-storage/storage/download/f1").first().header("accept"),
        "application/json");

    // A header with raw non-ASCII bytes is not read; the caller's name stays.
    s_fake->on("/__api-storage/storage/download/f2", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200,
            { { "Content-Disposition", "attachment; filename=\"\xD0\xBF.pdf\"" } }, "plain words" };
    });
    // The raw bytes make the header unusable, so the record takes the name passed in and the
    // content is still read.
    const auto raw = run(read_storage_file(session.source(), "f2", "notes.txt"));
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["name"], "notes.txt");
    EXPECT_EQ((*raw)["text"], "plain words");

    // No handler exists for this id, so the fake answers 404. Unlike the general road, reading a
    // file turns such a status into an error.
    EXPECT_EQ(
        run(read_storage_file(session.source(), "missing", "a.txt")).error(), "Хранилище: 404");
}

TEST_F(StorageFiles, TheReadBoundHoldsWithAndWithoutAnAnnouncedLength)
{
    // Exactly at the limit, which is still allowed; the two other files go over it, one by its
    // header and one by its bytes.
    const QByteArray exact(k_storage_read_limit, 'a');
    s_fake->on("/__api-storage/storage/download/exact", [exact](const HttpFake::Request &) {
        return HttpFake::Reply { 200, {}, exact };
    });
    s_fake->on("/__api-storage/storage/download/announced", [](const HttpFake::Request &) {
        HttpFake::Reply reply { 200, {}, "short" };
        // Only the announcement is too large, the body has five bytes. The refusal therefore has
        // to come from the header alone.
        reply.length = k_storage_read_limit + 1;
        return reply;
    });
    s_fake->on("/__api-storage/storage/download/endless", [exact](const HttpFake::Request &) {
        HttpFake::Reply reply { 200, {}, exact + QByteArray(4 * 1024 * 1024, 'b') };
        // Nothing warns of the size beforehand, so the reader finds out only after more than the
        // limit has come in.
        reply.no_length = true;
        return reply;
    });
    const auto at_limit = run(read_storage_file(session.source(), "exact", "a.txt"));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ((*at_limit)["size"], k_storage_read_limit);
    EXPECT_EQ((*at_limit)["kind"], "text");
    // The size is that of the whole file, yet the record holds only part of its text.
    EXPECT_EQ((*at_limit)["truncated"], true);

    EXPECT_EQ(run(read_storage_file(session.source(), "announced", "a.txt")).error(),
        "file too large to read");

    const auto endless = run(read_storage_file(session.source(), "endless", "a.txt"));
    ASSERT_TRUE(endless) << endless.error();
    // Going over while reading is no error, unlike an announced excess: a record without text
    // comes back and its note gives the reason.
    EXPECT_EQ((*endless)["kind"], "file");
    EXPECT_EQ((*endless)["note"], "too large to read");
    // Only a lower bound, as the count depends on where the reading stopped.
    EXPECT_GT((*endless)["size"].get<qint64>(), k_storage_read_limit);
    EXPECT_FALSE(endless->contains("text"));
}

TEST_F(StorageFiles, UploadsSendTheFormAndGiveTheAnswer)
{
    s_fake->on("/__api-storage/storage/add/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 201, { { "Content-Type", "application/json" } },
            R"({"id":"n1","name_file":"saved"})" };
    });
    // The length is given because the content is binary: one byte 0x89 and nine letters make 10.
    std::map<std::string, agent::StoredFile> store {
        { "att-1", { "scan.png", QByteArray("\x89PNG-bytes", 10) } },
    };
    AttachmentLookup find = [&store](std::string_view id) -> std::optional<agent::StoredFile> {
        const auto it = store.find(std::string(id));
        if (it == store.end())
            return std::nullopt;
        return it->second;
    };
    // Clears the records first, so the first request found afterwards belongs to this upload.
    auto upload = [&](UploadRequest request) {
        s_fake->clear();
        return run(upload_to_storage(session.source(), std::move(request), find));
    };

    // An attachment and a text are both given; the attachment wins and "ignored" is not sent. The
    // new name replaces scan.png and also decides the content type, here that of a .docx.
    const auto renamed = upload({ "gen", " 7", "att-1", "Отчёт \"май\".docx", "ignored" });
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed,
        json({ { "status", 201 }, { "data", { { "id", "n1" }, { "name_file", "saved" } } } }));
    const HttpFake::Request sent = s_fake->requests("/__api-storage/storage/add/").first();
    const QByteArray type = sent.header("content-type");
    ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=")) << type.toStdString();
    // The boundary is not known in advance, so it is taken from the header and used to build the
    // expected body.
    const QByteArray boundary = type.mid(type.indexOf('=') + 1);
    // Compared as a whole because every line break counts in this format. The parent " 7" keeps
    // its blank, the quotes in the name are escaped with a backslash, and the last boundary ends
    // with two more dashes.
    EXPECT_EQ(sent.body,
        "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"partition\"\r\n\r\ngen\r\n"
              "--"
            + boundary
            + "\r\nContent-Disposition: form-data; name=\"parent\"\r\n\r\n 7\r\n"
              "--"
            + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; "
              "filename=\"Отчёт \\\"май\\\".docx\"\r\n"
              "Content-Type: "
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
              "\r\n\r\n\x89PNG-bytes\r\n--"
            + boundary + "--\r\n");
    EXPECT_EQ(sent.header("authorization"), "Bearer T1");

    // Blank name: the attachment's own; no parent field for an empty one.
    ASSERT_TRUE(upload({ "per", "", "att-1", "  ", std::nullopt }));
    const QByteArray own = s_fake->requests("/__api-storage/storage/add/").first().body;
    EXPECT_TRUE(own.contains("filename=\"scan.png\"\r\nContent-Type: image/png"));
    EXPECT_FALSE(own.contains("name=\"parent\""));

    // A written text, empty or not.
    ASSERT_TRUE(upload({ "doc", std::nullopt, std::nullopt, "empty.txt", "" }));
    EXPECT_TRUE(
        s_fake->requests("/__api-storage/storage/add/")
            .first()
            .body.contains("filename=\"empty.txt\"\r\nContent-Type: text/plain\r\n\r\n\r\n"));

    // A missing attachment is reported before its missing name. A written text has no name to fall
    // back on, so there a blank or absent one is refused.
    const std::pair<UploadRequest, const char *> refused[] = {
        { { "per", std::nullopt, "att-9", std::nullopt, std::nullopt },
            "the attached file is no longer available: ask the user to attach it again" },
        { { "per", std::nullopt, std::nullopt, std::nullopt, std::nullopt }, "nothing to upload" },
        { { "per", std::nullopt, std::nullopt, " ", "text" }, "a file name is needed" },
        { { "per", std::nullopt, std::nullopt, std::nullopt, "text" }, "a file name is needed" },
    };
    for (const auto &[request, message] : refused) {
        const auto r = upload(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
        // All of these are settled before the service is contacted.
        EXPECT_EQ(s_fake->count("/__api-storage/storage/add/"), 0);
    }

    // A refusal of the service is an answer, and a 401 resends the whole form.
    s_fake->on("/__api-storage/storage/add/", [](const HttpFake::Request &r) {
        if (r.header("authorization") != "Bearer T2")
            return HttpFake::Reply { 401, {}, "expired" };
        return HttpFake::Reply { 413, { { "Content-Type", "text/html" } }, "<p>too big</p>" };
    });
    const auto refused_by_service
        = upload({ "per", std::nullopt, "att-1", std::nullopt, std::nullopt });
    ASSERT_TRUE(refused_by_service);
    EXPECT_EQ(*refused_by_service, json({ { "status", 413 }, { "data", "<p>too big</p>" } }));
    const auto both = s_fake->requests("/__api-storage/storage/add/");
    // The 401 with T1 and the 413 with T2; the second is final, since only a 401 leads to a
    // repetition.
    ASSERT_EQ(both.size(), 2);
    // Equal size and the file's bytes show that the form was sent again in full, and this holds
    // whether or not the boundary stays the same.
    EXPECT_EQ(both[1].body.size(), both[0].body.size());
    EXPECT_TRUE(both[1].body.contains("\x89PNG-bytes"));
}

} // namespace
} // namespace velok::services
