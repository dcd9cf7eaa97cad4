/*
 * Writes what the engine reports about a page into the tab's record, and judges the addresses and
 * permission requests that pages bring. The functions that take the table hold its lock for their
 * whole body and look the tab up by id, so a report for a tab already closed changes nothing.
 * Their return values tell the caller what was stored or whether anything changed. Origins,
 * compared through url_origin, decide when a stored icon no longer fits the page.
 */
#include "tabs/tab_events.h"

#include <QUrl>

#include "tabs/open_rules.h"

namespace velok::tabs {

QString url_origin(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return {};
    const QString scheme = url.scheme();
    static const QStringList special = { QStringLiteral("http"), QStringLiteral("https"),
        QStringLiteral("ws"), QStringLiteral("wss"), QStringLiteral("ftp") };
    if (!special.contains(scheme) || url.host().isEmpty())
        return QStringLiteral("null");
    // The fully encoded host is the ASCII form, so an international name compares equal however it
    // was typed.
    QString origin = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    if (url.port() != -1)
        origin += u':' + QString::number(url.port());
    return origin;
}

bool record_page_load(core::Locked<TabTable> &table, TabId id, bool started, const QString &address,
    HistoryState history)
{
    auto t = table.lock();
    auto it = t->tabs.find(id);
    // A missing tab gives true, since false stands only for the ignored blank document.
    if (it == t->tabs.end())
        return true;
    Tab &tab = it->second;
    if (address == QLatin1String("about:blank") && !tab.url.isEmpty()
        && tab.url != QLatin1String("about:blank"))
        return false;
    tab.loading = started;
    if (started && url_origin(tab.url) != url_origin(address))
        tab.favicon.clear();
    tab.url = address;
    tab.can_go_back = history.can_go_back;
    tab.can_go_forward = history.can_go_forward;
    // Published after the fields are set and still under the lock, so a woken waiter that locks
    // the table reads the new address.
    tab.load_signal.publish(started);
    return true;
}

bool record_page_url(
    core::Locked<TabTable> &table, TabId id, const QString &address, HistoryState history)
{
    auto t = table.lock();
    auto it = t->tabs.find(id);
    if (it == t->tabs.end())
        return false;
    Tab &tab = it->second;
    if (address == QLatin1String("about:blank") && !tab.url.isEmpty())
        return false;
    if (tab.url == address && tab.can_go_back == history.can_go_back
        && tab.can_go_forward == history.can_go_forward)
        return false;
    if (url_origin(tab.url) != url_origin(address))
        tab.favicon.clear();
    tab.url = address;
    tab.can_go_back = history.can_go_back;
    tab.can_go_forward = history.can_go_forward;
    return true;
}

QString bounded_title(const QString &title)
{
    if (title.size() <= k_title_limit)
        return title;
    qsizetype end = k_title_limit;
    // If unit 4095 is the first half of a surrogate pair, its second half falls beyond the limit;
    // the title then ends at 4095 units.
    if (title[end - 1].isHighSurrogate())
        --end;
    return title.left(end);
}

QString record_title(core::Locked<TabTable> &table, TabId id, const QString &title)
{
    auto t = table.lock();
    auto it = t->tabs.find(id);
    if (it == t->tabs.end())
        return {};
    it->second.title = bounded_title(title);
    return it->second.url;
}

std::optional<std::pair<QString, QString>> apply_page_info(
    core::Locked<TabTable> &table, TabId id, const json &info, HistoryState history)
{
    auto t = table.lock();
    auto it = t->tabs.find(id);
    if (it == t->tabs.end())
        return std::nullopt;
    Tab &tab = it->second;
    // Without a usable title the old one stays, but the history flags below are still updated.
    if (info.is_object()) {
        auto title = info.find("title");
        if (title != info.end() && title->is_string()
            && !title->get_ref<const std::string &>().empty())
            tab.title = bounded_title(QString::fromStdString(title->get<std::string>()));
    }
    // Not the page's own flags: its navigation interface knows only the entries of its own
    // origin, so after a page of another site it said there was nothing to go back to.
    tab.can_go_back = history.can_go_back;
    tab.can_go_forward = history.can_go_forward;
    return std::pair { tab.url, tab.title };
}

bool set_tab_favicon(
    core::Locked<TabTable> &table, TabId id, const QString &page_url, const QString &icon)
{
    auto t = table.lock();
    auto it = t->tabs.find(id);
    // The address is compared whole, fragment included, so an icon whose fetch outlasted a
    // navigation is dropped.
    if (it == t->tabs.end() || it->second.url != page_url || it->second.favicon == icon)
        return false;
    it->second.favicon = icon;
    return true;
}

bool permission_allowed(
    const QUrl &origin, const std::function<bool(const QString &)> &is_infra_host)
{
    if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty())
        return false;
    // With no hook set, every request is refused.
    return is_infra_host && is_infra_host(origin.host());
}

core::Result<QString> check_page_link(const QString &text)
{
    if (text.size() > k_max_url_length)
        return core::fail("the address is too long");
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return core::fail(url.errorString().toStdString());
    // "example.com/a" parses as a valid relative address, so it needs this check of its own.
    if (url.isRelative())
        return core::fail("relative URL without a base");
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return core::fail("only web links");
    if (url.host().isEmpty())
        return core::fail("empty host");
    return url.toString(QUrl::FullyEncoded);
}

} // namespace velok::tabs
