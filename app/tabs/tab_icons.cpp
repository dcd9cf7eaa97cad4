#include <QPointer>
#include <QWebEngineScript>
#include <qcoro/qcorotimer.h>

#include "address/icon_fetch.h"
#include "address/site_icons.h"
#include "history/history_store.h"
#include "host/runtime.h"
#include "host/script.h"
#include "kernel/script_result.h"
#include "tabs/tab_engine_parts.h"
#include "tabs/tab_events.h"

// The icon pipeline: after a load the page-information collector reports the page's title and
// icon candidates; the first candidate that fetches becomes the tab's icon
// and the history's site icon.

// GCC 12 can destroy the temporaries of a co_await expression twice, so every awaited task is
// made in a statement of its own first.

namespace velok::tabs {

using namespace engine;

namespace {

// Fetches the first usable candidate and hands it to the tab (if it still shows `page_url`)
// and to the history's site icons.
QCoro::Task<void> fetch_favicon(
    host::AppHost *app, TabId id, QString page_url, QStringList candidates)
{
    address::InfraHash hash = [](const QUrl &url) {
        const auto hash_for = infra_hooks().lock()->hash_for;
        return hash_for ? hash_for(url) : QByteArray();
    };
    auto icon_search
        = address::find_site_icon(candidates, address::icon_get(hash), address::favicon_cache());
    const std::optional<QString> icon = co_await icon_search;
    if (!icon)
        co_return;
    const QString data_url = *icon;
    auto icon_handover = host::on_main([app, id, page_url, data_url] {
        const bool changed = set_tab_favicon(tabs_of_tab(*app, id).table, id, page_url, data_url);
        if (auto *h = history_store(*app))
            h->set_site_icon(page_url.toStdString(), data_url.toStdString());
        if (changed)
            tab_ops_of_tab(*app, id).emit_update();
    });
    co_await icon_handover;
}

// The collector's answer: the title for the tab, which takes the view's history as it stood
// then, and the candidates for the fetch. The tab's address stays what the engine reported.
void tab_icons_found(host::AppHost &app, TabId id, const QString &page_url, const QString &text,
    HistoryState history)
{
    auto info = kernel::parse_script_result(text);
    if (!info || info->is_null())
        return;
    // A navigation may have begun between taking the address and running the script: the
    // tab then already reports the new address while the old document answered. Its title and
    // icons are not the new page's.
    if (auto reported = info->find("url");
        info->is_object() && reported != info->end() && reported->is_string()) {
        const QUrl document(QString::fromStdString(reported->get<std::string>()));
        // The tab keeps its address without user info; the document's own has it still.
        if (document.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo)
            != QUrl(page_url).adjusted(QUrl::RemoveFragment))
            return;
    }
    if (auto applied = apply_page_info(tabs_of_tab(app, id).table, id, *info, history))
        if (auto *h = history_store(app))
            h->update_visit_title(applied->first.toStdString(), applied->second.toStdString());
    tab_ops_of_tab(app, id).emit_update();
    const QStringList candidates = address::icon_candidates(*info);
    if (candidates.isEmpty())
        return;
    host::AppHost *a = &app;
    host::Runtime::instance().spawn(
        [a, id, page_url, candidates] { return fetch_favicon(a, id, page_url, candidates); });
}

// Runs the collector again a little later, for icons and titles that pages add after loading.
QCoro::Task<void> favicon_rerun_task(host::AppHost *app, TabId id, ViewHandle view)
{
    auto pause = QCoro::sleepFor(std::chrono::milliseconds(2500));
    co_await pause;
    auto collector_run = host::on_main([app, id, view] { run_favicon_collector(*app, id, view); });
    co_await collector_run;
}

} // namespace

void run_favicon_collector(host::AppHost &app, TabId id, const ViewHandle &view)
{
    host::WebView *w = engine_view(view);
    if (!w)
        return;
    // The page's address is the engine's, taken now: an icon found for it lands only while the
    // tab still shows it.
    QString page_url;
    {
        auto t = tabs_of_tab(app, id).table.lock();
        if (auto it = t->tabs.find(id); it != t->tabs.end())
            page_url = it->second.url;
    }
    static const QString script = script_resource(QStringLiteral("page_info.js"));
    host::AppHost *a = &app;
    // An isolated world: the page's own replacements of DOM and JSON functions do not reach it.
    // The collector answers with a JSON text; anything else (a failure included) is no answer.
    host::run_script(w, script, QWebEngineScript::ApplicationWorld,
        [a, id, page_url, view = QPointer<host::WebView>(w)](core::Result<json> result) {
            if (view && result && result->is_string())
                tab_icons_found(
                    *a, id, page_url, QString::fromStdString(result->dump()), history_of(view));
        });
}

namespace engine {

void collect_page_icons(host::AppHost &app, TabId id, const ViewHandle &view)
{
    run_favicon_collector(app, id, view);
    host::AppHost *a = &app;
    host::Runtime::instance().spawn([a, id, view] { return favicon_rerun_task(a, id, view); });
}

} // namespace engine

} // namespace velok::tabs
