#pragma once

#include <QString>

#include <functional>
#include <string_view>

namespace velok::host {
class WebView;
}

namespace velok::kernel {

// The engine's own browser answers some input in every page by itself. The tab views answer it
// here, each through the action the menu has for it: the mouse's back and forward buttons, and
// the wheel with Ctrl held for zoom. The shell installs the handler of menu action ids.
using MenuActionHandler = std::function<void(const QString &id, const QString &window)>;
void set_menu_action_handler(MenuActionHandler handler);

// Takes that input of the view's pages, on the main thread.
void watch_browser_input(host::WebView *view);

// Turns wheel turns into zoom steps: one step for each notch (120 eighths of a degree), also
// when a fine-grained wheel delivers it in pieces. A turn away from the user zooms in.
class WheelZoomSteps
{
public:
    // The action id for the steps this turn completes ("zoom-in", "zoom-out"), with their
    // number; none for a turn that completes no step.
    struct Steps
    {
        std::string_view id;
        int count = 0;
    };
    Steps turn(int angle_delta_y);

private:
    int m_pending = 0;
};

} // namespace velok::kernel
