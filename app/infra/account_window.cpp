/*
 * Runs the account window and the commands that need more than a plain request. Opening reuses a
 * living window or builds a hidden one whose web view gets the section and the interface script as
 * an init script; the page then asks to be shown, with a timer as fallback. The page's context is
 * gathered by parallel steps under a common time limit, so a slow step costs its own value and not
 * the whole answer. Two process-wide, lock-protected slots hold the interface script and the file
 * chooser, which other code can replace.
 */
#include "infra/account_window.h"

#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWebEngineScript>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <chrono>

#include "core/locked.h"
#include "core/url.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/script.h"
#include "host/webview.h"
#include "host/window.h"
#include "infra/account_rules.h"
#include "infra/file_dialog.h"
#include "infra/infra_request.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/platform_look.h"
#include "infra/profile.h"
#include "kernel/app_state.h"
#include "kernel/ui_windows.h"
#include "kernel/webview_setup.h"
#include "settings/settings_apply.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::infra {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

core::Locked<std::function<QString(host::AppHost &)>> &ui_script()
{
    // A function-local static is created on first use, so the script can be set during start-up
    // whatever the order in which other statics are built.
    static core::Locked<std::function<QString(host::AppHost &)>> s;
    return s;
}

// One gathering step's outcome, filled by its own task; a step cut off keeps it empty.
struct StepBox
{
    // The flag that publishes the box: value and elapsed_ms are plain fields and may be read only
    // after done is seen as true.
    std::atomic<bool> done { false };
    json value;
    long long elapsed_ms = 0;
};

void run_step(std::shared_ptr<StepBox> box, std::function<QCoro::Task<json>()> work)
{
    // The task shares ownership of the box, so a step that finishes after account_context has
    // given up still writes into living memory.
    host::Runtime::instance().spawn([box, work]() -> QCoro::Task<void> {
        const auto start = Clock::now();
        auto task = work();
        json value = co_await task;
        box->value = std::move(value);
        box->elapsed_ms
            = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Must stay the last write; set any earlier, the waiting coroutine could read a value that
        // is still being moved in.
        box->done = true;
    });
}

QCoro::Task<std::optional<QUrl>> save_dialog(host::AppHost &app, QString label, QString name)
{
    FileDialogRequest request;
    // A call from the account window puts the dialog on that window; for any other caller it goes
    // to the current window.
    request.window_label
        = label == QLatin1String("account") ? label : kernel::ui_windows().current();
    request.title
        = settings::localize(app.state<kernel::AppState>(), QStringLiteral("Сохранить ключ"));
    request.filters = QStringLiteral("PGP (*.asc *.txt)");
    request.save = true;
    request.proposed_name = name;
    auto chosen = run_file_dialog(app, request);
    co_return co_await chosen;
}

core::Locked<SaveFileChooser> &save_chooser()
{
    static core::Locked<SaveFileChooser> c { SaveFileChooser(save_dialog) };
    return c;
}

void bring_forward(QWidget *w)
{
    // Clears only the minimized bit, so a maximized window comes back maximized.
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
}

} // namespace

void set_account_ui_script(std::function<QString(host::AppHost &)> script)
{
    ui_script().set(std::move(script));
}

core::Result<void> open_account_window(host::AppHost &app, const std::string &section)
{
    // The section is turned into a quoted literal because it is pasted into script text below,
    // where a quote or backslash would otherwise end the string early.
    const QString literal = QString::fromStdString(json_literal(section));
    if (host::HostWindow *existing = app.window(QStringLiteral("account"))) {
        // The window exists already, so its page is only told to switch section. The vkAccount
        // test makes this a harmless no-op while the page has not defined it, and the script's
        // result is ignored.
        if (host::WebView *view = app.webview(QStringLiteral("account")))
            host::run_script(view,
                QStringLiteral("window.vkAccount && window.vkAccount.show(%1)").arg(literal),
                QWebEngineScript::MainWorld, [](core::Result<json>) {});
        bring_forward(existing);
        return {};
    }
    const QString title = settings::localize(app.state<kernel::AppState>(),
                              QStringLiteral("Настройки инфраструктуры"))
        + QStringLiteral(" — Velok App");
    host::HostWindow *window = app.create_window(
        { QStringLiteral("account"), title, QSize(1000, 720), QSize(760, 540), false });
    if (!window)
        return core::fail("the account window cannot be created");
    window->setWindowTitle(title);
    // A closed window is gone; the next opening builds it anew with a fresh init script.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(1000, 720);
    window->setMinimumSize(760, 540);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Half of 1000 by 720 is taken off the centre. An available area of 1920 by 1040 at the
        // origin has its centre at (959, 519), which puts the window at (459, 159).
        window->move(area.center() - QPoint(500, 360));
    }
    const auto script = ui_script().get();
    host::WebViewOptions opts;
    opts.label = QStringLiteral("account");
    opts.url = QUrl(host::app_origin() + QStringLiteral("/account.html"));
    // The section is assigned ahead of the interface script, which can therefore read it as it
    // starts. If no script has been set, the assignment stands alone.
    opts.init_scripts = { QStringLiteral("window.__ACCOUNT_SECTION = ") + literal
        + QStringLiteral("; ") + (script ? script(app) : QString()) };
    opts.geometry = QRect(QPoint(0, 0), window->size());
    opts.fill = true;
    opts.private_mode = kernel::is_private();
    opts.own_origin_only = true;
    if (!app.add_child_webview(window, opts)) {
        // WA_DeleteOnClose is already set, so an accepted close also deletes the window that has
        // no page in it.
        window->close();
        return core::fail("the account web view cannot be created");
    }
    // Shown even when the page never reports that it is drawn.
    QPointer<host::HostWindow> guard(window);
    // Normally the page's account_ready command shows the window earlier, and show() on a visible
    // window changes nothing. The window is also the timer's context object, so deleting it
    // cancels the call.
    QTimer::singleShot(1200ms, window, [guard] {
        if (guard)
            guard->show();
    });
    return {};
}

void show_account_window(host::AppHost &app, const QString &label)
{
    // The label names a web view; the window raised is the top-level one holding it. An unknown
    // label is ignored, as the page may have gone by the time this runs.
    host::WebView *view = app.webview(label);
    QWidget *w = view ? view->window() : nullptr;
    if (!w)
        return;
    w->show();
    w->raise();
    w->activateWindow();
}

QCoro::Task<json> account_context(host::AppHost &app)
{
    auto gathered = account_context(app, 8s);
    co_return co_await gathered;
}

QCoro::Task<json> account_context(host::AppHost &app, std::chrono::milliseconds step_limit)
{
    const std::string host = configured_host(app);
    // The mail address needs a loaded configuration, whereas "configured" below asks only for a
    // host name, so the answer can say configured and still have a null mail.
    const bool loaded = current_config(app).has_value();
    const json mail = loaded ? json("https://mail." + host) : json(nullptr);

    host::AppHost *a = &app;
    auto profile = std::make_shared<StepBox>();
    auto look = std::make_shared<StepBox>();
    auto diag = std::make_shared<StepBox>();
    const auto start = Clock::now();
    run_step(profile, [a] { return load_profile_from_cookies(*a); });
    run_step(look, [a] { return read_look_cookies(*a); });
    run_step(diag, []() -> QCoro::Task<json> { co_return json(nullptr); });
    // The steps start together and share a single limit, so the wait is about as long as the
    // slowest step and not their sum. Sleeping between checks suspends this coroutine instead of
    // blocking its thread.
    while (!(profile->done && look->done && diag->done) && Clock::now() - start < step_limit) {
        auto tick = QCoro::sleepFor(10ms);
        co_await tick;
    }
    auto outcome = [](const std::shared_ptr<StepBox> &box, std::string_view label) {
        // Read once, so that value and text agree even if the step finishes at this moment. A
        // cut-off step gives null and, for instance, "look TIMEOUT", a finished one its value and
        // "look 35 ms".
        const bool done = box->done.load();
        return std::pair(done ? box->value : json(nullptr),
            step_text(label, done ? std::optional(box->elapsed_ms) : std::nullopt));
    };
    const auto [profile_value, profile_step] = outcome(profile, "profile");
    const auto [look_value, look_step] = outcome(look, "look");
    const auto [diag_value, diag_step] = outcome(diag, "diag");

    json pgp = { { "publicKey", nullptr }, { "hasPrivate", false } };
    if (MireloState *m = mirelo_state(app)) {
        // The lock covers only this block, which has no await in it. The page receives the public
        // key itself, but of the private key only whether one is stored.
        auto storage = m->page_storage.lock();
        if (auto it = storage->entries.find("public_key"); it != storage->entries.end())
            pgp["publicKey"] = it->second;
        pgp["hasPrivate"] = storage->entries.count("private_key") > 0;
    }
    co_return json { { "host", host }, { "configured", !host.empty() },
        { "profile", profile_value }, { "mail", mail },
        { "cookies", look_value.is_null() ? json::object() : look_value }, { "pgp", pgp },
        { "diag", diag_value }, { "steps", profile_step + ", " + look_step + ", " + diag_step } };
}

QCoro::Task<core::Result<void>> account_open_url(host::AppHost &app, std::optional<std::string> url)
{
    std::string text;
    if (url) {
        text = *url;
    } else {
        // Without an address the infrastructure's start page is used; if there is no shared state
        // or no start address, the call fails as not configured.
        auto shared = infra_shared(app);
        const auto start = shared
            ? shared->read([](const InfraState &s) { return infra_start_url(s); })
            : std::nullopt;
        if (!start)
            co_return core::fail(k_not_configured);
        text = *start;
    }
    const core::Result<core::Url> parsed = core::Url::parse(text);
    if (!parsed)
        co_return core::fail(parsed.error());
    // The start page passes through the same test as an address given by the caller: it needs a
    // non-empty host and must belong to the infrastructure before a tab is opened.
    if (!parsed->host || parsed->host->text.empty() || !is_infra_url(app, parsed->href()))
        co_return core::fail("not an infrastructure address");
    host::AppHost *a = &app;
    auto opened = host::on_main([a, u = *parsed]() -> core::Result<void> {
        auto r = tabs::tab_ops(*a).open_account_url(u);
        if (!r)
            return core::fail(r.error());
        // The tab opened in the window the user worked in last: that one comes forward.
        if (host::HostWindow *w = a->window(kernel::ui_windows().current())) {
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
            w->raise();
            w->activateWindow();
        }
        return {};
    });
    co_return co_await opened;
}

// Replaces the default dialog for later saves. The chooser must be callable, since
// account_save_text invokes it without a test.
void set_save_file_chooser(SaveFileChooser chooser)
{
    save_chooser().set(std::move(chooser));
}

QCoro::Task<core::Result<std::string>> account_save_text(
    host::AppHost &app, QString caller_label, QString name, std::string text)
{
    auto pick = save_chooser().get()(app, caller_label, name);
    const std::optional<QUrl> chosen = co_await pick;
    // Cancelling is not an error: the empty string tells the caller that nothing was written.
    if (!chosen)
        co_return std::string();
    if (!chosen->isLocalFile())
        co_return core::fail(chosen->toString().toStdString() + " is not a file");
    const QString path = chosen->toLocalFile();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        co_return core::fail(file.errorString().toStdString());
    const QByteArray bytes = QByteArray::fromStdString(text);
    // QFile buffers its writes, so a full disk may show up only at the flush; both results are
    // checked before the path is reported. The old content was already truncated at opening, so a
    // failure here does not bring it back.
    if (file.write(bytes) != bytes.size() || !file.flush())
        co_return core::fail(file.errorString().toStdString());
    co_return path.toStdString();
}

} // namespace velok::infra
