#pragma once

#include <QByteArray>
#include <QString>

#include "core/result.h"

namespace velok::studio {

// Where the panel reaches the proxy, and the key it shows there.
struct ProxyAccess
{
    quint16 port = 0;
    QByteArray panel_key;
};

// The program's one studio proxy: started by the first call that finds none (on the calling
// thread, whose event loop then serves it), kept until the program ends. Later calls get its
// port and key; a start that failed is tried again by the next call.
core::Result<ProxyAccess> ensure_studio_proxy(const QString &studio_url);
// The stylesheet the proxy serves from now on; kept for a proxy that starts later.
void set_proxy_look_css(const QByteArray &css);

} // namespace velok::studio
