/*
 * Gives the voice code its access to tabs, events, settings and the HTTP client without handing it
 * the application object. Calls take a shared lock and check the application pointer before using
 * it, so they can overlap one another but not closing. After closing they return an error, false
 * or default values, or do nothing, so voice work that outlives the program's state can still call
 * them.
 */
#include "speech/speech_ports.h"

#include <QWebEngineScript>

#include <shared_mutex>

#include "host/app_host.h"
#include "host/runtime.h"
#include "host/script.h"
#include "infra/http_client.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/popup_state.h"
#include "settings/settings_store.h"
#include "tabs/tab_engine.h"

namespace velok::speech {

namespace {

class ProgramPorts : public VoicePorts
{
public:
    explicit ProgramPorts(host::AppHost &app)
        : m_app(&app)
    { }

    core::Result<std::uint32_t> find_tab(
        std::optional<std::uint32_t> id, const std::string &window) override
    {
        std::shared_lock open(m_open);
        if (!m_app)
            return core::fail("No active tab");
        // A given id selects the set of tabs that holds it, and `window` is then ignored. Without
        // an id a named window's set is used, and with neither the program's default set.
        tabs::Tabs &set = id ? tabs::tabs_of_tab(*m_app, *id)
            : window.empty() ? tabs::tabs_state(*m_app)
                             : tabs::window_tabs(*m_app, QString::fromStdString(window));
        auto table = set.table.lock();
        auto found = tabs::find_tab(*table, id);
        if (!found)
            return core::fail(found.error());
        return found->id;
    }

    bool run_in_tab(std::uint32_t tab, const std::string &script) override
    {
        // Only the handle leaves this block, so both locks are released before the script is
        // posted. The posted function holds copies and neither `this` nor the application, so it
        // may run after `close`.
        tabs::ViewHandle view;
        {
            std::shared_lock open(m_open);
            if (!m_app)
                return false;
            auto table = tabs::tabs_of_tab(*m_app, tab).table.lock();
            auto found = tabs::find_tab(*table, tab);
            if (!found)
                return false;
            view = found->webview;
        }
        host::post_to_main([view, source = QString::fromStdString(script)] {
            if (host::WebView *w = tabs::engine_view(view))
                // The page voice script lives in the bridge's world, beside `voice_audio`.
                host::run_script(w, source, w->bridge_world(), [](core::Result<json>) {});
        });
        // True means that the script was posted, not that it ran: if the view is gone by then,
        // nothing happens.
        return true;
    }

    void emit_voice(std::string_view event, const json &payload) override
    {
        std::shared_lock open(m_open);
        if (!m_app)
            return;
        // The UI web views and the popups; tab pages and other windows never.
        kernel::emit_to_ui(event, payload);
        auto &state = m_app->state<kernel::AppState>();
        // The label is read once into a local, so the check and the event use the same popup even
        // if another one opens meanwhile.
        if (state.popup)
            if (const auto popup = state.popup->open_label.get();
                popup && popup->startsWith(QStringLiteral("popup")))
                kernel::emit_event(*popup, event, payload);
    }

    void send_to_ui(std::string_view event, const json &payload) override
    {
        std::shared_lock open(m_open);
        if (m_app)
            kernel::emit_to_ui(event, payload);
    }

    VoiceSettings voice_settings_snapshot() override
    {
        std::shared_lock open(m_open);
        if (!m_app)
            return {};
        auto &state = m_app->state<kernel::AppState>();
        if (!state.settings)
            return {};
        json stored;
        {
            // Only the copy is made under the settings lock; the parsing happens after it is
            // released.
            auto store = state.settings->lock();
            stored = store->settings.voice;
        }
        return deserialize_voice_settings(stored);
    }

    ServiceClient service_client() override
    {
        std::shared_lock open(m_open);
        if (!m_app)
            return {};
        const infra::HttpClient client = infra::http_client(*m_app);
        return { client.user_agent(), client.limit() };
    }

    void close() override
    {
        // Waits for calls in progress to let go of the lock, and later ones find a null pointer.
        // It must not be called from inside a port call that holds the shared lock, since it would
        // wait for itself.
        std::unique_lock closing(m_open);
        m_app = nullptr;
    }

private:
    // Held shared by every call while it reaches into the program, and whole by `close`.
    std::shared_mutex m_open;
    // Read and cleared only under `m_open`; null once closed.
    host::AppHost *m_app;
};

} // namespace

std::shared_ptr<VoicePorts> program_voice_ports(host::AppHost &app)
{
    return std::make_shared<ProgramPorts>(app);
}

} // namespace velok::speech
