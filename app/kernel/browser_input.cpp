/*
 * Turns the back and forward mouse buttons and Ctrl with the wheel into menu actions for views
 * that were marked by `watch_browser_input`. One filter on the application sees the events, finds
 * the view they belong to and passes an action id with the window's label to the installed
 * handler. Without a handler or a window no action runs, but the event is still kept from the
 * page.
 */
#include "kernel/browser_input.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWheelEvent>

#include <mutex>

#include "host/webview.h"
#include "host/window.h"

namespace velok::kernel {

namespace {

std::mutex g_handler_mutex;
MenuActionHandler g_handler;

void run_action(host::WebView *view, std::string_view id)
{
    // Copied under the lock and called outside it, so a handler may install another one without a
    // deadlock on this mutex.
    MenuActionHandler handler;
    {
        std::lock_guard g(g_handler_mutex);
        handler = g_handler;
    }
    host::HostWindow *window = view->host_window();
    if (handler && window)
        handler(QString::fromLatin1(id.data(), qsizetype(id.size())), window->label());
}

// The engine's input widget inside a view gets the view's input, whatever it nests in; so the
// filter sits on the application and finds the view above the widget that input goes to.
class BrowserInput : public QObject
{
public:
    static BrowserInput &instance()
    {
        // Created on first use and installed once, however many views are watched; `qApp` must
        // exist by then.
        static BrowserInput *input = [] {
            auto *i = new BrowserInput;
            qApp->installEventFilter(i);
            return i;
        }();
        return *input;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
            || type == QEvent::MouseButtonDblClick;
        if ((!mouse && type != QEvent::Wheel) || !watched->isWidgetType())
            return false;
        host::WebView *view = nullptr;
        // Walks up from the widget that got the event to the nearest view, starting with the
        // widget itself.
        for (auto *w = static_cast<QWidget *>(watched); w && !view; w = w->parentWidget())
            view = qobject_cast<host::WebView *>(w);
        if (!view || !view->property(k_watched).toBool())
            return false;
        if (mouse) {
            const Qt::MouseButton button = static_cast<QMouseEvent *>(event)->button();
            if (button != Qt::BackButton && button != Qt::ForwardButton)
                return false;
            // The press acts; its release and double click stay out of the page as well.
            if (type == QEvent::MouseButtonPress)
                run_action(view, button == Qt::BackButton ? "back" : "forward");
            return true;
        }
        auto *wheel = static_cast<QWheelEvent *>(event);
        if (!(wheel->modifiers() & Qt::ControlModifier))
            return false;
        // A part turn begun over one view must not count towards a zoom step in another. The
        // `QPointer` clears itself when its view is destroyed.
        if (m_wheel_view != view) {
            m_wheel_view = view;
            m_wheel = {};
        }
        const WheelZoomSteps::Steps steps = m_wheel.turn(wheel->angleDelta().y());
        for (int i = 0; i < steps.count; ++i)
            run_action(view, steps.id);
        // Swallowed even when no full step came out, so the page does not act on the partial turns
        // itself.
        return true;
    }

public:
    static constexpr char k_watched[] = "velokBrowserInput";

private:
    QPointer<host::WebView> m_wheel_view;
    WheelZoomSteps m_wheel;
};

} // namespace

WheelZoomSteps::Steps WheelZoomSteps::turn(int angle_delta_y)
{
    constexpr int notch = 120;
    // A turn the other way starts afresh.
    if ((angle_delta_y > 0 && m_pending < 0) || (angle_delta_y < 0 && m_pending > 0))
        m_pending = 0;
    // Small turns add up and the rest is kept: three turns of 50 give no step, no step, then one
    // "zoom-in" with 30 left over. A single -300 gives two "zoom-out" steps and leaves -60.
    m_pending += angle_delta_y;
    const int count = m_pending / notch;
    m_pending -= count * notch;
    if (count == 0)
        return {};
    return { count > 0 ? "zoom-in" : "zoom-out", count > 0 ? count : -count };
}

void set_menu_action_handler(MenuActionHandler handler)
{
    std::lock_guard g(g_handler_mutex);
    g_handler = std::move(handler);
}

void watch_browser_input(host::WebView *view)
{
    BrowserInput::instance();
    // The filter looks at this property on each event, so views without it keep their normal
    // input.
    view->setProperty(BrowserInput::k_watched, true);
}

} // namespace velok::kernel
