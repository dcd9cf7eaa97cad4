#include "tabs/open_rules.h"

namespace velok::tabs {

bool new_window_allowed(const QUrl &url)
{
    if (!url.isValid() || url.toEncoded().size() > k_max_url_length)
        return false;
    // The engine's own mark for an address it refused to carry, and the program's own window.
    if (url == QUrl(QStringLiteral("about:blank#blocked"))
        || url == QUrl(QString::fromLatin1(k_activation_spent_url)))
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    return scheme == QLatin1String("about") && url.path() == QLatin1String("blank");
}

} // namespace velok::tabs
