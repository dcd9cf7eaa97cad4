/*
 * Gives web views their context menu and removes cookies from a view's profile. configure_webview
 * does its work on the main thread; from then on a right-click goes through build_context_menu,
 * which numbers the engine's menu items, filters them, removes those whose numbers did not
 * survive, and adds an inspect item and, on tab views, a translation item. The hooks for the
 * interface language and for translated pages are process-wide, each behind its own mutex, and are
 * copied out before they are called.
 */
#include "kernel/webview_setup.h"

#include <QAction>
#include <QMenu>
#include <QNetworkCookie>
#include <QPointer>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <map>
#include <mutex>
#include <set>

#include "host/app_host.h"
#include "host/devtools.h"
#include "host/runtime.h"
#include "host/webview.h"
#include "host/window.h"
#include "kernel/browser_input.h"
#include "kernel/events.h"

namespace velok::kernel {

namespace {

std::mutex g_translated_mutex;
std::function<bool(const QString &)> g_page_translated;

using Localizer = std::function<QString(const QString &)>;
std::mutex g_localizer_mutex;
Localizer g_localizer;

Localizer localizer()
{
    std::lock_guard g(g_localizer_mutex);
    return g_localizer;
}

QString localize(const Localizer &hook, const QString &source)
{
    return hook ? hook(source) : source;
}

bool is_page_translated(const QString &label)
{
    // Called on a copy, so a slow query does not hold up a thread that installs another one.
    std::function<bool(const QString &)> query;
    {
        std::lock_guard g(g_translated_mutex);
        query = g_page_translated;
    }
    return query && query(label);
}

bool is_tab_label(const QString &label)
{
    return label.startsWith(QLatin1String("tab-"));
}

// The names the filter keeps, for the engine's own actions.
const std::map<QWebEnginePage::WebAction, const char *> &kept_action_names()
{
    using A = QWebEnginePage;
    static const std::map<QWebEnginePage::WebAction, const char *> names = {
        { A::Back, "back" },
        { A::Forward, "forward" },
        { A::Reload, "reload" },
        { A::SavePage, "saveAs" },
        { A::Cut, "cut" },
        { A::Copy, "copy" },
        { A::Paste, "paste" },
        { A::PasteAndMatchStyle, "pasteAndMatchStyle" },
        { A::SelectAll, "selectAll" },
        { A::Undo, "undo" },
        { A::Redo, "redo" },
        { A::OpenLinkInNewWindow, "openLinkInNewWindow" },
        { A::CopyLinkToClipboard, "copyLinkLocation" },
        { A::DownloadLinkToDisk, "saveLinkAs" },
        { A::CopyImageToClipboard, "copyImage" },
        { A::CopyImageUrlToClipboard, "copyImageLocation" },
        { A::DownloadImageToDisk, "saveImageAs" },
        { A::DownloadMediaToDisk, "saveMediaAs" },
        { A::InspectElement, "inspectElement" },
    };
    return names;
}

// An engine action's name: its kept name, a name the filter drops for the engine's other
// actions, and "other" for items the engine adds without an action of its own (spelling
// suggestions).
QString action_name(QAction *action, host::WebView *view)
{
    // Items are recognised by comparing pointers with the view's own action objects, because their
    // texts change with the language.
    for (int i = 0; i < QWebEnginePage::WebActionCount; ++i) {
        const auto web_action = QWebEnginePage::WebAction(i);
        if (view->pageAction(web_action) != action)
            continue;
        auto it = kept_action_names().find(web_action);
        return it != kept_action_names().end() ? QString::fromLatin1(it->second)
                                               : QStringLiteral("engine-%1").arg(i);
    }
    return QStringLiteral("other");
}

// Flattens the menu tree into `all` while building the entries. An item's id is its index in
// `all`, and submenus continue the same numbering: for an item, a submenu with two items and a
// last item, the ids are 0, 1, then 2 and 3 inside the submenu, then 4. Separators get an id too,
// so that the filter can keep or drop them like other entries.
std::vector<MenuEntry> collect(QMenu *menu, host::WebView *view, std::vector<QAction *> &all)
{
    std::vector<MenuEntry> out;
    for (QAction *action : menu->actions()) {
        MenuEntry entry;
        entry.id = int(all.size());
        all.push_back(action);
        entry.separator = action->isSeparator();
        if (!entry.separator) {
            entry.name = action_name(action, view);
            entry.label = action->text();
            if (action->menu())
                entry.children = collect(action->menu(), view, all);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Gathers the ids of all levels into one set, which works because collect numbers the whole tree
// without repeats.
void kept_ids(const std::vector<MenuEntry> &entries, std::set<int> &ids)
{
    for (const MenuEntry &e : entries) {
        ids.insert(e.id);
        kept_ids(e.children, ids);
    }
}

void drop_unkept(QMenu *menu, const std::vector<QAction *> &all, const std::set<int> &ids)
{
    // The list is returned by value, so removing items does not disturb the loop. Removal only
    // takes the action out of this menu; it does not delete it.
    for (QAction *action : menu->actions()) {
        // An action missing from `all` gets the id all.size(), which no entry has, and is
        // therefore removed. Items of our own must be added after this pass.
        const auto pos = std::find(all.begin(), all.end(), action);
        const int id = int(pos - all.begin());
        if (!ids.count(id)) {
            menu->removeAction(action);
            continue;
        }
        if (action->menu())
            drop_unkept(action->menu(), all, ids);
    }
}

// The engine lists its inspect item only once a view has developer tools attached; every menu
// offers it here, as the engine's default menu does where the tools are always available. It
// first opens the tools in the program's own window, so the element has a place to show.
void offer_inspect(QMenu *menu, host::WebView *view)
{
    QAction *inspect = view->pageAction(QWebEnginePage::InspectElement);
    // A separate action is needed because the engine's own one would inspect without opening the
    // tools window first. Its parent is the menu, so it is deleted with it.
    auto *ours = new QAction(inspect->text(), menu);
    QObject::connect(ours, &QAction::triggered, view, [view = QPointer<host::WebView>(view)] {
        if (!view)
            return;
        host::open_devtools(view, devtools_title());
        view->triggerPageAction(QWebEnginePage::InspectElement);
    });
    // Where the engine already lists the item, ours takes over its place, so the menu never shows
    // both.
    if (menu->actions().contains(inspect)) {
        menu->insertAction(inspect, ours);
        menu->removeAction(inspect);
        return;
    }
    // No separator is added to an empty menu or after another separator, which would leave a stray
    // or double line.
    if (!menu->actions().isEmpty() && !menu->actions().last()->isSeparator())
        menu->addSeparator();
    menu->addAction(ours);
}

void show_context_menu(host::WebView *view, const QPoint &pos)
{
    QMenu *menu = build_context_menu(view);
    if (!menu)
        return;
    // popup returns while the menu is still open, so the menu has to delete itself on closing;
    // this settles the ownership that build_context_menu hands over.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(view->mapToGlobal(pos));
}

void configure_on_main(host::WebView *view)
{
    // A second pass would connect the signal again, and one right-click would then open two menus.
    // The mark is kept on the view itself, so it goes away with it.
    if (view->property("velok-configured").toBool())
        return;
    view->setProperty("velok-configured", true);
    // Only under this policy does the widget emit customContextMenuRequested; without it the
    // connection below would stay silent.
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(view, &QWidget::customContextMenuRequested, view,
        [view](const QPoint &pos) { show_context_menu(view, pos); });
    if (is_tab_label(view->label()))
        watch_browser_input(view);
}

} // namespace

void configure_webview(host::WebView *view)
{
    if (!view)
        return;
    // On the main thread the view is set up by the time this returns. From another thread the work
    // is only posted, and the caller must not count on it being done yet.
    if (host::is_main_thread()) {
        configure_on_main(view);
        return;
    }
    // The view may be destroyed before the posted call runs; the guarded pointer is null then and
    // the call does nothing.
    host::post_to_main([view = QPointer<host::WebView>(view)] {
        if (view)
            configure_on_main(view);
    });
}

void configure_new_webviews(host::AppHost &app)
{
    QObject::connect(&app, &host::AppHost::webviewCreated, &app,
        [](host::WebView *view) { configure_webview(view); });
}

QString devtools_title()
{
    const Localizer hook = localizer();
    return localize(hook, QStringLiteral("Инструменты разработчика"))
        + QStringLiteral(" — Velok App");
}

void set_interface_localizer(std::function<QString(const QString &source)> localize)
{
    std::lock_guard g(g_localizer_mutex);
    g_localizer = std::move(localize);
}

QString localize_interface_text(const QString &source)
{
    return localize(localizer(), source);
}

void set_page_translated_query(std::function<bool(const QString &label)> query)
{
    std::lock_guard g(g_translated_mutex);
    g_page_translated = std::move(query);
}

QMenu *build_context_menu(host::WebView *view)
{
    QMenu *menu = view->createStandardContextMenu();
    if (!menu)
        return nullptr;
    // The position of each action here is its id, so this list must stay unchanged until
    // drop_unkept has used it.
    std::vector<QAction *> all;
    const std::vector<MenuEntry> kept = filter_menu_items(collect(menu, view, all));
    std::set<int> ids;
    kept_ids(kept, ids);
    // The order matters: the inspect item is not in `all`, so pruning after adding it would remove
    // it again.
    drop_unkept(menu, all, ids);
    offer_inspect(menu, view);

    const QWebEngineContextMenuRequest *request = view->lastContextMenuRequest();
    if (!is_tab_label(view->label()) || !request)
        return menu;
    const bool has_selection = !request->selectedText().isEmpty();
    // The translated state is asked for only when nothing is selected; with a selection the query
    // is not run at all.
    const auto item = translation_item(request->isContentEditable(), has_selection,
        !has_selection && is_page_translated(view->label()));
    if (!item)
        return menu;
    // Taken before the new action exists, so its first entry is still the old top item.
    const QList<QAction *> before = menu->actions();
    auto *translate = new QAction(localize_interface_text(item->label), menu);
    // The UI of the tab's own window translates it.
    const QString window = view->host_window() ? view->host_window()->label() : QString();
    // The window is remembered by its label, not by pointer, as it may be gone by the time the
    // item is clicked. With the menu as context the connection ends with the menu.
    QObject::connect(translate, &QAction::triggered, menu, [command = item->command, window] {
        emit_to_window_ui(window, "ui:command", command.toStdString());
    });
    // Both insertions go in front of the old top item, so A, B becomes the translation item, a
    // separator, A, B. A null position would append.
    QAction *first = before.isEmpty() ? nullptr : before.first();
    menu->insertAction(first, translate);
    if (!before.isEmpty())
        menu->insertSeparator(first);
    return menu;
}

void purge_cookie(
    host::WebView *view, const QString &name, const QString &domain, const QString &path)
{
    // The strings are captured by value because the call runs after this function may have
    // returned.
    host::post_to_main([view = QPointer<host::WebView>(view), name, domain, path] {
        if (!view)
            return;
        QWebEngineCookieStore *store = view->page()->profile()->cookieStore();
        QNetworkCookie cookie(name.toUtf8());
        cookie.setPath(path);
        // In this first form the cookie's domain is still unset and only the URL says where it
        // belongs, so the call must come before setDomain. The path is joined straight to the
        // domain and has to begin with a slash.
        store->deleteCookie(cookie, QUrl(QStringLiteral("https://") + domain + path));
        cookie.setDomain(domain);
        store->deleteCookie(cookie);
        cookie.setDomain(QStringLiteral(".") + domain);
        store->deleteCookie(cookie);
    });
}

} // namespace velok::kernel
