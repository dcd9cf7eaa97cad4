/*
 * Ends the infrastructure session, either on demand or because its refresh token was refused. Both
 * paths hold the sign-out gate, reset the gateway, run a script in the infrastructure's tabs and
 * hand the cookies read beforehand to a shared last step that deletes them, announces the profile
 * and reloads those tabs. The path on demand first asks two services to end the session, using the
 * tokens from that cookie list. Their failure does not keep the local session alive; it changes
 * only the toast and the log. A pass of the session watcher closes both paths.
 */
#include "infra/sign_out.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QWebEngineScript>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "core/files.h"
#include "core/locked.h"
#include "core/url.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "host/webview.h"
#include "infra/cookie_store.h"
#include "infra/hash_rules.h"
#include "infra/infra_log.h"
#include "infra/infra_request.h"
#include "infra/infra_setup.h"
#include "infra/infra_state.h"
#include "infra/profile.h"
#include "infra/session_task.h"
#include "infra/sign_out_gate.h"
#include "infra/signout_rules.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/settings_apply.h"
#include "tabs/tab_engine.h"

namespace velok::infra {

namespace {

using namespace std::chrono_literals;

// Holds the function installed by `set_gateway_reset`; empty until then, and `reset_gateway` does
// nothing in that case.
core::Locked<std::function<QCoro::Task<void>()>> &gateway_reset()
{
    static core::Locked<std::function<QCoro::Task<void>()>> reset;
    return reset;
}

// The web views of the tabs that show a page of the infrastructure; main thread.
QList<QPointer<host::WebView>> infra_tab_webviews(host::AppHost &app)
{
    // Guarded pointers turn null when a view is destroyed, so users of the list must test each
    // entry.
    QList<QPointer<host::WebView>> views;
    auto shared = infra_shared(app);
    auto &tab_part = app.state<kernel::AppState>().tabs;
    if (!shared || !tab_part)
        return views;
    // Every window's tabs; the sets are listed before the infrastructure's lock is taken.
    const auto sets = tabs::all_window_tabs(app);
    // Each tab table is locked while the infrastructure's lock is held. Code that needs both must
    // take them in this order, or the two can deadlock.
    shared->read([&](const InfraState &s) {
        for (const auto &tab_set : sets) {
            auto t = tab_set->table.lock();
            for (tabs::TabId id : t->order) {
                // An id in the order list may have no entry in the table; it is skipped.
                auto it = t->tabs.find(id);
                if (it == t->tabs.end())
                    continue;
                // A tab on an infrastructure page still counts only if it has an engine view;
                // there is nothing to run a script in otherwise.
                if (is_infra_page(s, it->second.url.toStdString()))
                    if (host::WebView *v = tabs::engine_view(it->second.webview))
                        views.append(v);
            }
        }
        // The result is not used; the views leave through the captured list.
        return 0;
    });
    return views;
}

// Posts the script to the main thread, where the views live, and drops its results, so a caller
// does not learn whether it succeeded in a tab.
QCoro::Task<void> run_in_infra_tabs(host::AppHost &app, QString script)
{
    // The lambda holds a bare pointer, so the host must outlive the posted work; the same goes for
    // the worker jobs below.
    host::AppHost *a = &app;
    auto posted = host::on_main([a, script] {
        for (const auto &view : infra_tab_webviews(*a))
            if (view)
                host::run_script(
                    view, script, QWebEngineScript::MainWorld, [](core::Result<json>) {});
    });
    co_await posted;
}

// The infrastructure's cookies of every store, the look cookies aside; empty without a host.
QCoro::Task<QList<QNetworkCookie>> read_infra_cookies(host::AppHost &app)
{
    const std::string host = configured_host(app);
    if (host.empty())
        co_return {};
    host::AppHost *a = &app;
    // Runs on a worker thread, so reading the stores does not block the caller's thread; the host
    // is copied into the job.
    QFuture<QList<QNetworkCookie>> read = QtConcurrent::run(
        [a, host] { return non_look_infra_cookies(all_store_cookies(*a), host); });
    co_return co_await read;
}

QCoro::Task<void> delete_infra_cookies(
    const QList<QNetworkCookie> &cookies, host::AppHost &app, QString host)
{
    host::AppHost *a = &app;
    // The cookies and the host are copied into the job, so it does not depend on the caller's list
    // while it runs.
    QFuture<void> done = QtConcurrent::run([a, cookies, host] {
        for (const QNetworkCookie &c : cookies)
            delete_webview_cookie(*a, c, u'.' + host);
        // Runs once, after the last deletion and within the same job, so a read made after the
        // await also comes after it.
        settle_cookie_stores(*a);
    });
    co_await done;
}

QCoro::Task<void> pause_on_worker(std::chrono::milliseconds delay)
{
    // The sleep takes up a pool thread, not the thread of the coroutine, which stays free for
    // events.
    QFuture<void> slept = QtConcurrent::run(
        [delay] { QThread::msleep(static_cast<unsigned long>(delay.count())); });
    co_await slept;
}

qint64 unix_seconds()
{
    // A clock set before 1970 gives 0 and not a negative time.
    return std::max<qint64>(0, QDateTime::currentSecsSinceEpoch());
}

// Keeps only the latest sign-out, since the file is truncated each time. When there is no log
// folder or the file cannot be opened, nothing is written and the sign-out goes on. A newly
// created file can be read and written by its owner only.
void write_signout_log(const QStringList &lines)
{
    const QString dir = infra_logs_dir();
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath(QStringLiteral("sign-out.log")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        file.write((lines.join(u'\n') + u'\n').toUtf8());
}

// How the sign-on service took the logout. It starts as confirmed, so a sign-out that found no
// tokens and asked nobody ends with the plain success toast.
struct Outcome
{
    bool confirmed = true;
    QString problem;
};

QCoro::Task<void> reset_gateway()
{
    // The copy is taken out of the lock and lives until the await is over. Both matter: the lock
    // must not be held across a suspension, and a coroutine lambda still uses the captures of its
    // function object while it runs.
    if (auto reset = gateway_reset().get()) {
        auto done = reset();
        co_await done;
    }
}

// The end of every sign-out: the cookies read `before` are deleted and checked twice to stay
// gone, the user interface learns that nobody is signed in, and the infrastructure pages in
// tabs are reloaded.
QCoro::Task<void> drop_session(
    host::AppHost &app, const QString &host, const QList<QNetworkCookie> &before, QStringList &log)
{
    // Names and values as they were before deletion, kept so the log can tell whether a cookie
    // that came back is the old one or has a new value.
    QList<std::pair<QByteArray, QByteArray>> snapshot;
    for (const QNetworkCookie &c : before)
        snapshot.append({ c.name(), c.value() });
    auto deleted = delete_infra_cookies(before, app, host);
    co_await deleted;
    // The first check comes at once, the second half a second later, to catch a cookie written
    // back by something still under way. One that returns after 300 ms is missed by the first
    // check and deleted by the second.
    for (const auto delay : { 0ms, 500ms }) {
        if (delay > 0ms) {
            auto paused = pause_on_worker(delay);
            co_await paused;
        }
        auto again_read = read_infra_cookies(app);
        const QList<QNetworkCookie> again = co_await again_read;
        if (again.isEmpty())
            continue;
        log << QStringLiteral("again after %1 ms: ").arg(delay.count()) + cookie_list_text(again)
                + QStringLiteral(" [")
                + diff_cookie_lists(snapshot, again).join(QStringLiteral(", ")) + u']';
        auto redo = delete_infra_cookies(again, app, host);
        co_await redo;
    }
    // Read for the log only; whatever is still there after the second check is recorded but not
    // deleted again.
    auto after_read = read_infra_cookies(app);
    const QList<QNetworkCookie> after = co_await after_read;
    log << QStringLiteral("after: ") + cookie_list_text(after);

    // Announced and reloaded only after the deletions, so that neither the profile nor the pages
    // pick up the old tokens.
    auto announced = emit_infra_profile(app);
    co_await announced;
    auto reloaded = run_in_infra_tabs(app, QStringLiteral("location.reload()"));
    co_await reloaded;
}

// The first value of the named cookie in the list; null when there is none.
QByteArray first_value(const QList<QNetworkCookie> &cookies, const QByteArray &name)
{
    // A missing cookie and one with an empty value look the same to callers, which test with
    // `isEmpty`.
    for (const QNetworkCookie &c : cookies)
        if (c.name() == name)
            return c.value();
    return {};
}

} // namespace

QCoro::Task<void> sign_out_and_announce(host::AppHost &app)
{
    // When another sign-out is already running this returns at once, and the profile is announced
    // all the same.
    auto done = sign_out(app);
    co_await done;
    auto announced = emit_infra_profile(app);
    co_await announced;
}

void set_gateway_reset(std::function<QCoro::Task<void>()> reset)
{
    gateway_reset().set(std::move(reset));
}

QCoro::Task<void> sign_out(host::AppHost &app)
{
    // A second call does not wait for the first to finish; it simply returns.
    if (!begin_sign_out())
        co_return;
    // The flag is cleared on every way out, or refresh and sign-out would stay dead.
    struct Clear
    {
        ~Clear() { end_sign_out(); }
    } clear;

    // Comes before the configuration is looked at, so the gateway is reset even when there is
    // none.
    auto reset = reset_gateway();
    co_await reset;
    const std::optional<InfraConfig> config = current_config(app);
    QStringList log { QStringLiteral("sign-out unix %1").arg(unix_seconds()) };
    // Without a configuration there is no host to find cookies or services by, so only the log and
    // the watcher's pass remain.
    if (!config) {
        write_signout_log(log);
        auto pass = refresh_notifications(app);
        co_await pass;
        co_return;
    }
    const QString host = QString::fromStdString(config->host);
    auto blank = run_in_infra_tabs(app, QString::fromLatin1(k_signout_page_script));
    co_await blank;

    // Must come before `drop_session`: the tokens for the two requests below and the list of
    // cookies to delete both come from here.
    auto before_read = read_infra_cookies(app);
    const QList<QNetworkCookie> before = co_await before_read;
    log << QStringLiteral("before: ") + cookie_list_text(before);
    const QByteArray access = first_value(before, "access_token");
    const QByteArray refresh = first_value(before, "refresh_token");
    // One token is enough to try; the other then goes out empty.
    const bool has_tokens = !access.isEmpty() || !refresh.isEmpty();
    // The realm comes from the access token where it gives one; otherwise the "master" realm on
    // the configured host is asked, so a session with only a refresh token still has an address to
    // call.
    const std::string realm
        = keycloak_realm_url(access.toStdString(), *config)
              .value_or(service_url("keycloak", config->host, "/realms/master"));
    const QString logout = QString::fromStdString(realm + "/protocol/openid-connect/logout");

    Outcome outcome;
    if (has_tokens) {
        HttpClient client = http_client(app);
        // Neither request follows a redirect: the tokens go to these hosts only.
        QNetworkRequest request { QUrl(logout) };
        request.setRawHeader("Mirelo-Hash", QByteArray::fromStdString(config->hash));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        request.setAttribute(
            QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Secrets and tokens may hold "&", "=" or "+", which would change the form's meaning
        // unencoded.
        auto field = [](const std::string &value) {
            return QByteArray::fromStdString(core::form_urlencode(value));
        };
        const QByteArray form = "client_id=" + field(config->client_id) + "&client_secret="
            + field(config->client_secret) + "&refresh_token=" + field(refresh.toStdString());
        QElapsedTimer clock;
        clock.start();
        // The wait is bounded, so an unresponsive server delays the local sign-out by about six
        // seconds at most here, and by five more at the second request.
        auto sent = client.send(request, "POST", form, 6s);
        const HttpReply reply = co_await sent;
        // No answer at all: a timeout gets a short translated text for the toast, any other
        // failure its own error text. The log keeps the original error in both cases.
        if (!reply.answered()) {
            log << logout + QStringLiteral(": error in %1 ms: ").arg(clock.elapsed())
                    + *reply.error;
            outcome = { false,
                reply.timed_out ? settings::localize(
                    app.state<kernel::AppState>(), QStringLiteral("нет ответа"))
                                : *reply.error };
        } else {
            const QString body = QString::fromUtf8(reply.body);
            // Only the first 300 characters of the body are logged, which keeps an error page from
            // filling the file.
            log << logout
                    + QStringLiteral(": %1 %2 in %3 ms ")
                          .arg(reply.status)
                          .arg(QString::fromLatin1(reply.reason))
                          .arg(clock.elapsed())
                    + body.left(300);
            // The body counts as well as the status. If the two do not confirm the logout, the
            // toast shows the status line, for example "400 Bad Request".
            if (!logout_confirmed(reply.status, reply.body))
                outcome = {
                    false,
                    QStringLiteral("%1 %2").arg(reply.status).arg(QString::fromLatin1(reply.reason))
                };
        }

        // Sent even if the first request failed. Its result goes to the log only and does not
        // touch `outcome`.
        const QString sso = QString::fromStdString(service_url("ssopwa", config->host, "/logout/"));
        QNetworkRequest sso_request { QUrl(sso) };
        sso_request.setRawHeader("Cookie", "access_token=" + access + "; refresh_token=" + refresh);
        sso_request.setRawHeader("Authorization", "Bearer " + access);
        sso_request.setRawHeader("Mirelo-Hash", QByteArray::fromStdString(config->hash));
        sso_request.setRawHeader("Content-Type", "application/json");
        sso_request.setAttribute(
            QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Restarted so that the logged time covers this request alone.
        clock.restart();
        auto sso_sent = client.send(sso_request, "POST", "{}", 5s);
        const HttpReply sso_reply = co_await sso_sent;
        log << sso + QStringLiteral(": ") + http_outcome_text(sso_reply)
                + QStringLiteral(" in %1 ms").arg(clock.elapsed());
    }

    // Reached with or without tokens and whatever the servers said, so the local cookies go in
    // every case.
    auto dropped = drop_session(app, host, before, log);
    co_await dropped;

    kernel::AppState &state = app.state<kernel::AppState>();
    QString toast;
    if (outcome.confirmed) {
        toast = settings::localize(state, QStringLiteral("Вы вышли из инфраструктуры"));
    } else {
        qCInfo(lcInfra).noquote() << "sign-out: " + logout + ": " + outcome.problem;
        toast = settings::localize(state, QStringLiteral("Сервер входа не подтвердил выход"))
            + QStringLiteral(" (") + outcome.problem + u')';
    }
    kernel::emit_to_ui("ui:toast", toast.toStdString());
    // Written only now because `drop_session` adds its own lines to the log.
    write_signout_log(log);
    // Lets the watcher notice the missing token now and not at its next timeout. The gate stays
    // closed during this pass, since `clear` is destroyed only when the coroutine ends.
    auto pass = refresh_notifications(app);
    co_await pass;
}

// Ends the session whose `refresh_token` was refused, and no other. The strings are taken by value
// because the coroutine outlives the call expression that starts it.
QCoro::Task<RefusedSession> end_refused_session(
    host::AppHost &app, std::string refresh_token, QString refusal)
{
    // A sign-out already under way counts as the session being over, so no second toast appears.
    if (!begin_sign_out())
        co_return RefusedSession::AlreadyOver;
    struct Clear
    {
        ~Clear() { end_sign_out(); }
    } clear;

    const std::optional<InfraConfig> config = current_config(app);
    if (!config)
        co_return RefusedSession::AlreadyOver;
    auto before_read = read_infra_cookies(app);
    const QList<QNetworkCookie> before = co_await before_read;
    // Only the refused session ends: several requests that met the same refusal tell the user
    // once, and tokens that came in meanwhile are another session.
    const QByteArray stored = first_value(before, "refresh_token");
    if (stored.isEmpty())
        co_return RefusedSession::AlreadyOver;
    // If "r1" was refused but the store now holds "r2", nothing is deleted and the caller learns
    // that newer tokens exist.
    if (stored != QByteArray::fromStdString(refresh_token))
        co_return RefusedSession::Replaced;

    // Placed after the checks, so a late refusal does not reset the gateway of a newer session.
    auto reset = reset_gateway();
    co_await reset;
    QStringList log { QStringLiteral("sign-out unix %1").arg(unix_seconds()),
        QStringLiteral("token refresh refused: ") + refusal,
        QStringLiteral("before: ") + cookie_list_text(before) };
    auto blank = run_in_infra_tabs(app, QString::fromLatin1(k_signout_page_script));
    co_await blank;
    // No logout request is sent on this path; the session is only cleared locally.
    auto dropped = drop_session(app, QString::fromStdString(config->host), before, log);
    co_await dropped;
    // Sent once per ended session: a later caller with the same refused token finds the store
    // empty and leaves above.
    kernel::emit_to_ui("ui:toast",
        settings::localize(app.state<kernel::AppState>(), QString::fromUtf8(k_session_ended))
            .toStdString());
    write_signout_log(log);
    auto pass = refresh_notifications(app);
    co_await pass;
    co_return RefusedSession::Ended;
}

} // namespace velok::infra
