/*
 * Serves the commands that read a tab's selection, fill the translate popup, translate a text and
 * translate a page. The selection command runs a script in the tab and remembers what it found;
 * the popup command returns that text later with the stored language pair. The text command stores
 * the pair it was given before it asks the service. The page command gathers scripts, tab and
 * target into callbacks and hands them to run_page_translation. The remembered selection and the
 * set of translated tabs are shared by the whole process, each behind its own lock.
 */
#include "speech/translate_commands.h"

#include <chrono>
#include <set>

#include "core/locked.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/command.h"
#include "kernel/webview_setup.h"
#include "settings/settings_patch.h"
#include "settings/settings_store.h"
#include "speech/page_translation.h"
#include "speech/translation_service.h"
#include "speech/voice_state.h"
#include "tabs/tab_engine.h"

namespace velok::speech {

namespace {

using namespace std::chrono_literals;

struct Language
{
    const char *code;
    const char *name;
};

// The popup receives the languages in this order. There is no row for automatic detection: an
// empty source stands for it.
constexpr Language k_translate_languages[] = { { "ru", "Русский" }, { "en", "Английский" },
    { "de", "Немецкий" }, { "fr", "Французский" }, { "es", "Испанский" }, { "it", "Итальянский" },
    { "pt", "Португальский" }, { "zh", "Китайский" }, { "ja", "Японский" }, { "ko", "Корейский" },
    { "ar", "Арабский" }, { "tr", "Турецкий" }, { "uk", "Украинский" }, { "pl", "Польский" },
    { "kk", "Казахский" } };

// What the translate popup shows: the last selection that was not empty.
core::Locked<std::string> &selection_text()
{
    // A function-local static is built on first use, so callers do not depend on the order in
    // which files initialise their globals.
    static core::Locked<std::string> text;
    return text;
}

// Labels of the tab views whose page is shown translated.
core::Locked<std::set<QString>> &translated_pages()
{
    static core::Locked<std::set<QString>> pages;
    return pages;
}

// Both directions can be repeated: marking a marked tab or forgetting an unmarked one changes
// nothing.
void set_page_translated(const QString &label, bool on)
{
    auto pages = translated_pages().lock();
    if (on)
        pages->insert(label);
    else
        pages->erase(label);
}

// A missing asset gives an empty script, not an error. The trim makes the collector's text end
// right where translate_page appends its argument list.
QString page_script(host::AppHost &app, std::string_view key)
{
    const auto bytes = app.assets().lookup(key);
    return bytes ? QString::fromUtf8(*bytes).trimmed() : QString();
}

struct ActiveTab
{
    tabs::ViewHandle view;
    QString label;
};

// Copies the view and label out while the table is locked, so callers can await without holding
// the lock. The label for id 7 is "tab-7"; forget_translated_page builds the same form, and the
// two must stay equal for the mark to be cleared.
core::Result<ActiveTab> translation_tab_webview(host::AppHost &app, const QString &window)
{
    auto table = tabs::window_tabs(app, window).table.lock();
    auto found = tabs::find_tab(*table, std::nullopt);
    if (!found)
        return core::fail(found.error());
    return ActiveTab { found->webview, QStringLiteral("tab-%1").arg(found->id) };
}

// Without voice state the defaults apply: no User-Agent header is set and one exchange may take 30
// seconds.
ServiceClient client_of(kernel::CommandContext &ctx)
{
    return ctx.state.voice ? ctx.state.voice->ports->service_client() : ServiceClient {};
}

// Reports no error: a missing tab, a failed script and a result without a string "text" all answer
// with an empty text. The context is taken by value because the coroutine resumes after its caller
// has moved on.
QCoro::Task<kernel::CommandResult> translate_selection(kernel::CommandContext ctx, json)
{
    auto tab = translation_tab_webview(ctx.app, ctx.window);
    if (!tab)
        co_return json { { "text", "" } };
    const QString script = page_script(ctx.app, "/js/speech/selection.js");
    auto result = co_await tabs::eval_in_tab(tab->view, script, 5000ms);
    std::string text;
    if (result && result->is_object())
        if (auto it = result->find("text"); it != result->end() && it->is_string())
            text = it->get<std::string>();
    // Only a non-empty selection replaces the remembered one, so a later call that finds nothing
    // leaves the popup's text as it was.
    if (!text.empty())
        selection_text().set(text);
    co_return json { { "text", text } };
}

kernel::CommandResult translate_payload(kernel::CommandContext &ctx, const json &)
{
    json languages = json::array();
    for (const Language &l : k_translate_languages)
        languages.push_back({ { "code", l.code }, { "name", l.name } });
    std::string source;
    std::string target;
    if (ctx.state.settings) {
        // The two codes are copied within this block, so the settings lock is gone before the
        // reply is built.
        auto store = ctx.state.settings->lock();
        source = store->settings.translate_source;
        target = store->settings.translate_target;
    }
    return json { { "text", selection_text().get() }, { "source", source }, { "target", target },
        { "languages", std::move(languages) } };
}

QCoro::Task<kernel::CommandResult> translate_text(kernel::CommandContext ctx, json args)
{
    const std::string text = kernel::arg::text(args, "text");
    const std::optional<std::string> source = kernel::arg::opt_text(args, "source");
    const std::string target = kernel::arg::text(args, "target");
    // The pair asked for becomes the default, whatever the service answers.
    if (ctx.state.settings) {
        // The block ends the settings lock before the co_await below; otherwise it would stay held
        // for the whole network exchange.
        auto store = ctx.state.settings->lock();
        // No source is stored as "", which the service code treats like "auto". The patch's result
        // is dropped, so a refused patch does not stop the translation.
        json patch = { { "translateSource", source.value_or("") }, { "translateTarget", target } };
        (void)settings::apply_settings_patch(*store, patch);
    }
    co_return co_await translate_via_service(client_of(ctx), text, source, target);
}

QCoro::Task<kernel::CommandResult> translate_page(kernel::CommandContext ctx, json)
{
    auto tab = translation_tab_webview(ctx.app, ctx.window);
    if (!tab)
        co_return core::fail(tab.error());
    std::string target;
    if (ctx.state.settings)
        target = ctx.state.settings->lock()->settings.translate_target;
    // With no settings or no stored target, pages are translated into Russian.
    if (target.empty())
        target = "ru";
    const QString collector = page_script(ctx.app, "/js/speech/translate-collect.js");
    const QString writer = page_script(ctx.app, "/js/speech/translate-apply.js");
    const tabs::ViewHandle view = tab->view;
    const QString label = tab->label;
    const ServiceClient client = client_of(ctx);
    PageTranslationIo io;
    // The collector is called as a function with the target as a JSON string, so ru becomes ("ru")
    // after the script. The captures live in the closure and not in the coroutine's frame, so the
    // callback must stay alive until its task ends.
    io.collect = [view, collector](std::string target) -> QCoro::Task<core::Result<json>> {
        co_return co_await tabs::eval_in_tab(view,
            collector + QStringLiteral("(") + QString::fromStdString(json(target).dump())
                + QStringLiteral(")"),
            10000ms);
    };
    io.write
        = [view, writer](std::vector<Pair> pairs, bool done) -> QCoro::Task<core::Result<json>> {
        co_return co_await tabs::eval_in_tab(
            view, QString::fromStdString(apply_call(writer.toStdString(), pairs, done)), 10000ms);
    };
    // Not a coroutine itself: it passes on the service's task and copies the client and target for
    // each batch.
    io.translate = [client, target](std::string text) {
        return translate_batch_via_service(client, std::move(text), target);
    };
    // Captures the label alone, so the mark stays tied to the tab that was chosen when the command
    // began.
    io.mark = [label](bool on) { set_page_translated(label, on); };
    co_return co_await run_page_translation(std::move(io), target);
}

} // namespace

void register_translate_commands()
{
    kernel::bind_task_command("translate_selection", translate_selection);
    kernel::bind_main_command("translate_payload", translate_payload);
    kernel::bind_task_command("translate_text", translate_text);
    kernel::bind_task_command("translate_page", translate_page);
    // The query takes the lock just for one lookup, so the menu sees the marks as they are at that
    // moment.
    kernel::set_page_translated_query(
        [](const QString &label) { return translated_pages().lock()->count(label) > 0; });
}

void forget_translated_page(std::uint32_t tab)
{
    set_page_translated(QStringLiteral("tab-%1").arg(tab), false);
}

} // namespace velok::speech
