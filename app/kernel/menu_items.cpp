/*
 * Updates menu actions from any thread by copying guarded pointers out of the shared state and
 * queueing the work on the main thread. An action deleted before the queued job runs reads as null
 * and is skipped.
 */
#include "kernel/menu_items.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/webview_setup.h"

namespace velok::kernel {

void set_noise_menu_checked(AppState &state, bool checked)
{
    QPointer<QAction> item = state.noise_menu_item.get();
    host::post_to_main([item, checked] {
        if (item)
            item->setChecked(checked);
    });
}

void set_signed_in_menu_enabled(AppState &state, bool enabled)
{
    const QList<QPointer<QAction>> items = state.signed_in_items.get();
    host::post_to_main([items, enabled] {
        for (const auto &item : items)
            if (item)
                item->setEnabled(enabled);
    });
}

QString menu_label(const QString &source)
{
    QString text = localize_interface_text(source);
    // Doubled after translation, so the lookup sees the original text: "A & B" becomes "A && B".
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

namespace {

void retranslate(QWidget *menu)
{
    for (QAction *action : menu->actions()) {
        // Translates from the stored source, not the current text, so repeated language changes
        // work. Actions without one keep their text, but their submenus are still visited.
        const QVariant source = action->property(k_menu_source_property);
        if (source.isValid())
            action->setText(menu_label(source.toString()));
        if (QMenu *sub = action->menu())
            retranslate(sub);
    }
}

} // namespace

void retranslate_app_menu(AppState &state)
{
    QPointer<QMenuBar> bar = state.app_menu.get();
    host::post_to_main([bar] {
        if (bar)
            retranslate(bar);
    });
}

} // namespace velok::kernel
