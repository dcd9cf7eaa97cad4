#pragma once

#include <QString>

#include <functional>

class QMenuBar;

namespace velok::host {
class HostWindow;
}

namespace velok::kernel {
struct AppState;
}

namespace velok::shell {

using MenuActionSink = std::function<void(const QString &id)>;

// Builds the application menu into `window` with its menu bar hidden. Every item with an id,
// clicked or reached by its accelerator, hands the id to `sink`. The accelerators are
// application shortcuts owned by the window, so they act while a child web view has the focus
// and the menu bar is not shown. Labels are in the interface language
// (`kernel::localize_interface_text`). Fills the menu handles of `state`.
QMenuBar *build_app_menu(
    kernel::AppState &state, host::HostWindow *window, bool noise_checked, MenuActionSink sink);

} // namespace velok::shell
