/*
 * Keeps the look in two places, cookies of the configured host and one JSON record in the page
 * storage, and carries the record into web views by script. Cookie changes run on a pool thread
 * and leave a before/set/after log. A patch to the record is merged and stored under the lock,
 * then applied to the open tabs on the main thread; new views get the same record through the init
 * script. The browser's own appearance takes a separate path through the settings.
 */
#include "infra/platform_look.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QWebEngineScript>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "host/webview.h"
#include "infra/account_rules.h"
#include "infra/cookie_store.h"
#include "infra/infra_setup.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/signed_in.h"
#include "infra/signout_rules.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/hooks.h"
#include "settings/settings_apply.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::infra {

namespace {

constexpr char k_look_key[] = "__platform_look";
constexpr qint64 k_look_cookie_age = 31536000;

json parse_look(const PageStorage &storage)
{
    auto it = storage.entries.find(k_look_key);
    if (it == storage.entries.end())
        return nullptr;
    // Parsing without exceptions yields a discarded value for broken text; turning it into null
    // makes a damaged record behave like a missing one.
    json parsed = json::parse(it->second, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

std::string now_stamp()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    return std::to_string(ms < 0 ? 0 : ms);
}

void write_look_log(const QStringList &lines)
{
    const QString dir = infra_logs_dir();
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QFile f(QDir(dir).filePath(QStringLiteral("look.log")));
    // Truncating means the log describes the latest cookie change only.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    for (const QString &line : lines)
        f.write(line.toUtf8() + '\n');
}

// The labels of the tab views that show a page of the infrastructure (in the self-test mode
// also the test base's pages). The addresses are copied first, so that no lock is held while
// the configuration is consulted.
std::vector<QString> infra_tab_labels(host::AppHost &app)
{
    std::vector<std::pair<QString, std::string>> open;
    if (!app.state<kernel::AppState>().tabs)
        return {};
    // Every window's tabs.
    for (const auto &tabs : tabs::all_window_tabs(app)) {
        auto table = tabs->table.lock();
        for (const auto &[id, tab] : table->tabs)
            open.emplace_back(QStringLiteral("tab-%1").arg(id), tab.url.toStdString());
    }
    std::vector<QString> labels;
    for (const auto &[label, url] : open)
        if (is_infra_url(app, url))
            labels.push_back(label);
    return labels;
}

} // namespace

QCoro::Task<core::Result<void>> set_look_cookies(host::AppHost &app, json values)
{
    const std::string host = configured_host(app);
    if (host.empty())
        co_return core::fail(k_not_configured);
    if (!values.is_object())
        co_return core::Result<void> {};
    QList<QNetworkCookie> fresh;
    QList<QByteArray> names;
    // nlohmann keeps object members in key order.
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QByteArray name = QByteArray::fromStdString(it.key());
        // A name that is not a look cookie is dropped without an error, so the call can succeed
        // with fewer cookies set than `values` has members.
        if (!is_look_cookie_name(name))
            continue;
        QNetworkCookie c(name, QByteArray::fromStdString(encode_look_value(it.value())));
        // The leading dot makes it a domain cookie, which is sent to subdomains of the host as
        // well.
        c.setDomain(QStringLiteral(".") + QString::fromStdString(host));
        c.setPath(QStringLiteral("/"));
        fresh.push_back(c);
        names.push_back(name);
    }
    host::AppHost *a = &app;
    // The lambda copies the host, cookies and names, so it shares nothing with the coroutine but
    // the `AppHost`, which must outlive the work. The coroutine is suspended meanwhile, not
    // blocked.
    QFuture<QStringList> worked = QtConcurrent::run([a, host, fresh, names] {
        const QList<QNetworkCookie> before = infra_cookies_named(ui_cookies(*a), names, host);
        QStringList lines { QStringLiteral("before: ") + describe_cookies(before) };
        // A cookie replaces another only when name, domain and path all agree. The old ones are
        // therefore deleted first, or one with a different domain or path could stay beside the
        // new one.
        for (const QNetworkCookie &c : before)
            delete_webview_cookie(*a, c, QString::fromStdString(host));
        lines << QStringLiteral("set: ") + describe_cookies(fresh);
        // 31536000 seconds are 365 days, counted from the moment of the change.
        const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(k_look_cookie_age);
        const QUrl origin(QStringLiteral("https://") + QString::fromStdString(host) + u'/');
        for (QNetworkCookie c : fresh) {
            c.setExpirationDate(expiry);
            set_webview_cookie(*a, c, origin);
        }
        settle_cookie_stores(*a);
        lines << QStringLiteral("after: ")
                + describe_cookies(infra_look_cookies(ui_cookies(*a), host));
        return lines;
    });
    const QStringList lines = co_await worked;
    write_look_log(lines);
    co_return core::Result<void> {};
}

QCoro::Task<json> read_look_cookies(host::AppHost &app)
{
    const std::string host = configured_host(app);
    if (host.empty())
        co_return json::object();
    auto read = read_webview_cookies(app);
    const QList<QNetworkCookie> all = co_await read;
    co_return look_cookie_values(all, host);
}

json stored_platform_look(host::AppHost &app)
{
    MireloState *m = mirelo_state(app);
    if (!m)
        return nullptr;
    // The temporary lock lasts until the end of this statement, so the record is parsed into an
    // independent value while still protected.
    return parse_look(*m->page_storage.lock());
}

QCoro::Task<void> apply_account_look(host::AppHost &app, json patch)
{
    if (MireloState *m = mirelo_state(app)) {
        // The lock ends with this block, before the `co_await` below: `apply_look_in_webview`
        // takes it again on the main thread and would otherwise wait for the very coroutine that
        // is waiting for it. The `replace` handler turns invalid UTF-8 into replacement
        // characters, where `dump` would throw by default.
        auto storage = m->page_storage.lock();
        const json merged = merge_platform_look(parse_look(*storage), patch, now_stamp());
        (void)set_page_storage(
            *storage, k_look_key, merged.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    const std::vector<QString> labels = infra_tab_labels(app);
    host::AppHost *a = &app;
    // Views are looked up by label only once on the main thread. A tab may have closed since the
    // labels were collected, and a null view is simply skipped.
    auto ran = host::on_main([a, labels] {
        for (const QString &label : labels)
            apply_look_in_webview(*a, a->webview(label));
    });
    co_await ran;
}

void apply_look_in_webview(host::AppHost &app, host::WebView *view)
{
    if (!view || !view->live_page())
        return;
    const json look = stored_platform_look(app);
    if (look.is_null())
        return;
    // The script runs in the page's own JavaScript world, and its result is ignored.
    host::run_script(view, QString::fromStdString(look_apply_script(look)),
        QWebEngineScript::MainWorld, [](core::Result<json>) {});
}

QString look_init_script(host::AppHost &app)
{
    const json look = stored_platform_look(app);
    const std::string host = QString::fromStdString(configured_host(app)).toLower().toStdString();
    if (look.is_null() || host.empty())
        return {};
    return QString::fromStdString(look_init_script_text(look, host));
}

QCoro::Task<json> account_app_look(host::AppHost &app, json patch)
{
    kernel::AppState &state = app.state<kernel::AppState>();
    settings::SettingsChange change = settings::apply_settings_change(state, patch);
    // Open views are refreshed only when the look really changed and there are tabs; "ui:look" is
    // sent in either case.
    if (change.look_changed && state.tabs) {
        host::AppHost *a = &app;
        const bool language = change.language_changed;
        auto refreshing = host::on_main([a, language] { kernel::look_changed(*a, language); });
        co_await std::move(refreshing);
    }
    // The event has to go out before the return, which moves `change.view` away.
    kernel::emit_to_ui("ui:look", change.view);
    co_return std::move(change.view);
}

} // namespace velok::infra
