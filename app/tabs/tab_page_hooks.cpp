#include <QFile>

#include "core/locked.h"
#include "history/history_store.h"
#include "host/app_host.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/password_page.h"
#include "settings/password_store.h"
#include "tabs/speech_hooks.h"
#include "tabs/tab_engine_parts.h"

// What other subsystems get from a tab's page, and what they put in it: history visits and
// titles, the saved-login offer of a loaded page, and the init scripts of every document, among
// them the saved-login page scripts.

static void init_tabs_resources()
{
    Q_INIT_RESOURCE(tabs);
}

namespace velok::tabs {

namespace engine {

QString script_resource(const QString &name)
{
    init_tabs_resources();
    QFile f(QStringLiteral(":/velok/tabs/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// The per-page work after a finished load.
void page_finished(host::AppHost &app, TabId id, host::WebView *view, const QString &address)
{
    QString title;
    {
        auto t = tabs_of_tab(app, id).table.lock();
        if (auto it = t->tabs.find(id); it != t->tabs.end())
            title = it->second.title;
    }
    if (auto *h = history_store(app))
        h->record_visit(address.toStdString(), title.toStdString());
    if (const auto loaded = infra_hooks().lock()->page_loaded)
        loaded(address, view);
    // A login the page reported before this load finished is offered to the user now.
    if (auto &passwords = app.state<kernel::AppState>().passwords)
        if (auto offer = settings::announce_password_offer(*passwords, id))
            kernel::emit_to_window_ui(window_of_tab(app, id), "password:offer", *offer);
    ViewHandle handle;
    {
        auto t = tabs_of_tab(app, id).table.lock();
        if (auto it = t->tabs.find(id); it != t->tabs.end())
            handle = it->second.webview;
    }
    if (!handle || engine_view(handle) != view)
        return;
    collect_page_icons(app, id, handle);
}

void page_title_changed(host::AppHost &app, const QString &url, const QString &title)
{
    if (auto *h = history_store(app))
        h->update_visit_title(url.toStdString(), title.toStdString());
}

core::Locked<TabClosedHook> &tab_closed_hook()
{
    static core::Locked<TabClosedHook> hook;
    return hook;
}

void tab_gone(host::AppHost &app, TabId id)
{
    if (auto &passwords = app.state<kernel::AppState>().passwords)
        settings::forget_tab_offer(*passwords, id);
    if (const auto closed = tab_closed_hook().get())
        closed(app, id);
}

core::Locked<SpeechTabHooks> &speech_tab_hooks()
{
    static core::Locked<SpeechTabHooks> hooks;
    return hooks;
}

} // namespace engine

void set_speech_tab_hooks(SpeechTabHooks hooks)
{
    engine::speech_tab_hooks().set(std::move(hooks));
}

void set_tab_closed_hook(TabClosedHook hook)
{
    engine::tab_closed_hook().set(std::move(hook));
}

namespace {

core::Locked<std::vector<host::PageScript>> &leading_scripts()
{
    static core::Locked<std::vector<host::PageScript>> scripts;
    return scripts;
}

} // namespace

void set_leading_tab_scripts(std::vector<host::PageScript> scripts)
{
    leading_scripts().set(std::move(scripts));
}

std::vector<host::PageScript> tab_init_scripts(host::AppHost &app)
{
    // In this order: page storage, noise suppression, saved-login texts, the tab page script,
    // page voice, look. Page storage, noise suppression, page voice and the look belong to
    // subsystems of their own and join here with them.
    // The saved-login texts and everything of the tab page script that calls commands live in
    // the bridge's world; the page's half only stands in for page functions.
    static const QString page_half = engine::script_resource(QStringLiteral("tab_page.js"));
    static const QString bridge_half
        = engine::script_resource(QStringLiteral("tab_page_bridge.js"));
    const SpeechTabHooks speech = engine::speech_tab_hooks().get();
    std::vector<host::PageScript> scripts = leading_scripts().get();
    // The noise suppression stands in for the page's getUserMedia, so it lives in the page's
    // world; the voice script calls commands, so it lives in the bridge's.
    if (speech.noise_script)
        if (QString source = speech.noise_script(app); !source.isEmpty())
            scripts.push_back({ std::move(source), false });
    scripts.insert(scripts.end(),
        {
            { settings::password_texts_script(engine::settings_copy(app).language), true },
            { page_half, false },
            { bridge_half, true },
            { settings::password_page_script(), true },
        });
    if (speech.voice_script)
        if (QString source = speech.voice_script(app); !source.isEmpty())
            scripts.push_back({ std::move(source), true });
    // The look writes into the page's own storage, so it runs in the page's world.
    if (const auto look = engine::infra_hooks().lock()->look_init_script)
        if (QString source = look(); !source.isEmpty())
            scripts.push_back({ std::move(source), false });
    return scripts;
}

} // namespace velok::tabs
