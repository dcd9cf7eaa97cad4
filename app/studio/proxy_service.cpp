/*
 * Holds the process's single StudioProxy and the stylesheet it serves behind one mutex. The two
 * calls may come in either order: a stylesheet set first waits in the cell and is handed over once
 * a proxy starts.
 */
#include "studio/proxy_service.h"

#include <memory>
#include <mutex>

#include "studio/studio_proxy.h"

namespace velok::studio {

namespace {

struct ProxyCell
{
    std::mutex mutex;
    std::unique_ptr<StudioProxy> proxy;
    QByteArray css;
};

ProxyCell &cell()
{
    // Never destroyed: the proxy lives as long as the program.
    static auto *c = new ProxyCell;
    return *c;
}

} // namespace

core::Result<ProxyAccess> ensure_studio_proxy(const QString &studio_url)
{
    ProxyCell &c = cell();
    // Held through the start as well, so two first calls at once cannot start two proxies.
    std::lock_guard g(c.mutex);
    if (!c.proxy) {
        auto started = StudioProxy::start_studio_proxy(studio_url);
        if (!started)
            return core::fail(started.error());
        c.proxy = std::move(*started);
        c.proxy->set_look_css(c.css);
    }
    return ProxyAccess { c.proxy->port(), c.proxy->panel_key() };
}

void set_proxy_look_css(const QByteArray &css)
{
    ProxyCell &c = cell();
    std::lock_guard g(c.mutex);
    c.css = css;
    if (c.proxy)
        c.proxy->set_look_css(css);
}

} // namespace velok::studio
