#include "shell/menu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QWebEngineView>

#include "host/window.h"
#include "kernel/app_state.h"
#include "kernel/menu_items.h"
#include "shell/menu_model.h"

namespace velok::shell {

namespace {

QString text(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The standard edit items act on the web view that has the keyboard focus.
void edit_focused(QWebEnginePage::WebAction action)
{
    for (QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (auto *view = qobject_cast<QWebEngineView *>(w)) {
            view->triggerPageAction(action);
            return;
        }
}

QWebEnginePage::WebAction edit_action(MenuEntry::Standard which)
{
    switch (which) {
    case MenuEntry::Standard::Undo:
        return QWebEnginePage::Undo;
    case MenuEntry::Standard::Redo:
        return QWebEnginePage::Redo;
    case MenuEntry::Standard::Cut:
        return QWebEnginePage::Cut;
    case MenuEntry::Standard::Copy:
        return QWebEnginePage::Copy;
    case MenuEntry::Standard::Paste:
        return QWebEnginePage::Paste;
    case MenuEntry::Standard::SelectAll:
        return QWebEnginePage::SelectAll;
    default:
        return QWebEnginePage::NoWebAction;
    }
}

// The item's accelerator first (the one the menu shows), then the engine's browser keys for it.
QList<QKeySequence> key_sequences(std::string_view accelerator, std::string_view id)
{
    QList<QKeySequence> keys;
    if (!accelerator.empty())
        keys.push_back(
            QKeySequence(QString::fromStdString(accelerator_to_key_sequence(accelerator))));
    for (std::string_view more : browser_keys(id))
        keys.push_back(QKeySequence(text(more)));
    return keys;
}

// Keys work while a child web view has the focus, and only through an action of the shown
// window: a hidden menu bar's actions never fire.
void bind_keys(QAction *action, host::HostWindow *window, const QList<QKeySequence> &keys)
{
    if (keys.isEmpty())
        return;
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::ApplicationShortcut);
    window->addAction(action);
}

} // namespace

QMenuBar *build_app_menu(
    kernel::AppState &state, host::HostWindow *window, bool noise_checked, MenuActionSink sink)
{
    auto *bar = new QMenuBar(window);
    bar->setNativeMenuBar(false);
    QList<QPointer<QAction>> signed_in;
    // Each action keeps its source label, so the menu can follow a later language change.
    auto labelled = [](QAction *action, std::string_view source) {
        action->setProperty(kernel::k_menu_source_property, text(source));
        action->setText(kernel::menu_label(text(source)));
        return action;
    };
    for (const Submenu &sub : app_menu_model()) {
        QMenu *menu = bar->addMenu(QString());
        labelled(menu->menuAction(), sub.label);
        for (const MenuEntry &e : sub.entries) {
            if (e.kind == MenuEntry::Kind::Separator) {
                menu->addSeparator();
                continue;
            }
            QAction *action = labelled(menu->addAction(QString()), e.label);
            if (e.kind == MenuEntry::Kind::Predefined) {
                if (e.standard == MenuEntry::Standard::Quit) {
                    // The quit asks about pages that would lose changes, as its keys do.
                    bind_keys(action, window, { QKeySequence(Qt::CTRL | Qt::Key_Q) });
                    QObject::connect(action, &QAction::triggered, action,
                        [sink] { sink(QStringLiteral("quit")); });
                } else
                    QObject::connect(action, &QAction::triggered, action,
                        [which = edit_action(e.standard)] { edit_focused(which); });
                continue;
            }
            const QString id = text(e.id);
            action->setObjectName(id);
            action->setEnabled(e.enabled);
            if (e.kind == MenuEntry::Kind::Check) {
                action->setCheckable(true);
                action->setChecked(noise_checked);
            }
            bind_keys(action, window, key_sequences(e.accelerator, e.id));
            QObject::connect(action, &QAction::triggered, action, [sink, id] { sink(id); });
            if (id == QLatin1String("noise"))
                state.noise_menu_item.set(action);
            else if (id == QLatin1String("notifications") || id == QLatin1String("sync-keys"))
                signed_in.push_back(action);
        }
    }
    // Reload without the cache has keys but no item.
    auto *nocache = new QAction(bar);
    nocache->setObjectName(QLatin1String(k_reload_nocache));
    bind_keys(nocache, window, key_sequences({}, k_reload_nocache));
    QObject::connect(
        nocache, &QAction::triggered, nocache, [sink] { sink(QLatin1String(k_reload_nocache)); });
    state.signed_in_items.set(signed_in);
    state.app_menu.set(bar);
    bar->hide();
    return bar;
}

} // namespace velok::shell
