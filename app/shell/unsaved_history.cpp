/*
 * Tells the user about failed saves of history and downloads, and holds the program open while
 * such a failure stands. A failed save travels from the history store's callback to the main
 * thread and ends as a toast. The close guard has to answer at once, so it refuses the close,
 * starts a coroutine that shows the question, and lets the answer decide later whether to quit.
 * Two flags link these steps: one prevents a second question, the other lets the confirmed quit
 * through.
 */
#include "shell/unsaved_history.h"

#include <QCoreApplication>

#include "core/source_text.h"
#include "history/history_store.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/window.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/ui_windows.h"
#include "settings/settings_apply.h"
#include "shell/dialogs.h"
#include "shell/log.h"
#include "shell/main_window.h"

namespace velok::shell {

namespace {

// clang-format off
constexpr std::string_view k_not_saved = core::source_text("История и загрузки не сохранены: {0}. Программа попробует ещё раз.");
constexpr std::string_view k_quit_unsaved = core::source_text("Посещения и загрузки последних минут не сохранены: {0}. Если выйти сейчас, они пропадут. Останьтесь и освободите место на диске — программа сохранит их.");
constexpr std::string_view k_quit_anyway = core::source_text("Выйти без сохранения");
constexpr std::string_view k_stay = core::source_text("Остаться");
// clang-format on

bool g_confirmed = false; // the user chose to quit all the same (main thread)
bool g_asking = false; // the question is on screen (main thread)

// The sentence is localized before {0} is filled, so the lookup sees the source text unchanged. A
// text without {0} passes through as it is.
QString text(kernel::AppState &state, std::string_view source, const std::string &reason = {})
{
    QString out
        = settings::localize(state, QString::fromUtf8(source.data(), qsizetype(source.size())));
    return out.replace(QStringLiteral("{0}"), QString::fromStdString(reason));
}

QCoro::Task<void> ask_to_quit(kernel::AppState *state, std::string reason)
{
    const QString question = text(*state, k_quit_unsaved, reason);
    const QString quit = text(*state, k_quit_anyway);
    const QString stay = text(*state, k_stay);
    qCInfo(lcShell).noquote() << "quitting with unsaved history, asked:" << question;
    auto answering = confirm_box(QStringLiteral("Velok App"), question, quit, stay);
    const bool quitting = co_await std::move(answering);
    // The flags belong to the main thread, so the answer is applied there and not in the
    // coroutine.
    host::post_to_main([state, quitting] {
        g_asking = false;
        if (quitting) {
            qCInfo(lcShell) << "quitting with unsaved history: the user quits";
            // Must be set before quit(), which can ask the windows to close; the guard would
            // otherwise refuse and ask again.
            g_confirmed = true;
            QCoreApplication::quit();
            return;
        }
        qCInfo(lcShell) << "quitting with unsaved history: the user stays";
        quit_abandoned();
        // Space the user frees meanwhile is used at once.
        if (state->history)
            state->history->retry_soon();
    });
}

// Whether closing `window` may go ahead now.
bool may_close(host::AppHost *app, host::HostWindow *window)
{
    if (quit_unasked() || g_confirmed)
        return true;
    kernel::UiWindows &windows = kernel::ui_windows();
    // Another window stays open, or it is none of the program's windows: the program goes on.
    if (!windows.contains(window->label()) || windows.windows().size() > 1)
        return true;
    kernel::AppState &state = app->state<kernel::AppState>();
    // Without a history store there is nothing to lose, which counts as no failure.
    const auto failure = state.history ? state.history->unsaved_failure() : std::nullopt;
    if (!failure)
        return true;
    // A further close attempt while the question is on screen is refused too, but opens no second
    // dialog.
    if (!g_asking) {
        g_asking = true;
        kernel::AppState *s = &state;
        // The reason is copied into the closure because `failure` is gone once this function
        // returns.
        host::Runtime::instance().spawn([s, reason = *failure] { return ask_to_quit(s, reason); });
    }
    return false;
}

} // namespace

void tell_failed_history_saves(kernel::AppState &state)
{
    if (!state.history)
        return;
    kernel::AppState *s = &state;
    state.history->on_save_failure([s](const std::string &reason) {
        // The reason is captured by value, since the posted task may run after the callback has
        // returned.
        host::post_to_main([s, reason] {
            const QString toast = text(*s, k_not_saved, reason);
            qCInfo(lcShell).noquote() << "told the user:" << toast;
            kernel::emit_to_ui("ui:toast", toast.toStdString());
        });
    });
}

void ask_before_quitting_unsaved(host::AppHost &app)
{
    host::AppHost *a = &app;
    // The guard is set on the class, not on one window, and keeps a bare pointer, so `app` must
    // outlive its use.
    host::HostWindow::set_close_guard(
        [a](host::HostWindow *window) { return may_close(a, window); });
}

} // namespace velok::shell
