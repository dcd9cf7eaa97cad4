/*
 * Updates menu items from any thread by posting the change to the main thread.
 */
#include "shell/menu_items.h"

#include <QAction>

#include "host/runtime.h"
#include "shell/app_state.h"

namespace velok::shell {

void set_noise_menu_checked(AppState &state, bool checked)
{
    QPointer<QAction> item = state.noise_menu_item.get();
    // The action may be deleted before the posted call runs; the QPointer is then null and nothing
    // happens.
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

} // namespace velok::shell
