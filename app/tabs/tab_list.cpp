/*
 * Turns copied tab rows and the active id into the JSON object for the user interface. Rows keep
 * their given order, which also sets each index. Start pages are recognised by address, through a
 * test the caller passes in.
 */
#include "tabs/tab_list.h"

namespace velok::tabs {

namespace {

std::string utf8(const QString &s)
{
    return s.toStdString();
}

} // namespace

json build_tab_list(const std::vector<TabRow> &rows, std::optional<std::uint32_t> active,
    const AppPageTest &is_app_page)
{
    json tabs = json::array();
    std::size_t index = 0;
    for (const TabRow &row : rows) {
        const bool first_page = is_app_page(row.url, "/first-page.html");
        const bool start_page = row.url.isEmpty() || row.url == QLatin1String("about:blank")
            || first_page || is_app_page(row.url, "/newtab.html");
        // The first page has its fixed title even while loading. Another start page gets its own
        // only when loading is over; until then its reported title stands, or its address.
        QString title;
        if (first_page)
            title = QStringLiteral("Добро пожаловать");
        else if (start_page && !row.loading)
            title = QStringLiteral("Новая вкладка");
        else if (!row.title.isEmpty())
            title = row.title;
        else
            title = row.url;
        json tab = json::object();
        tab["active"] = active && *active == row.id;
        tab["audible"] = false;
        tab["canGoBack"] = row.can_go_back;
        tab["canGoForward"] = row.can_go_forward;
        tab["favicon"] = utf8(row.favicon);
        tab["id"] = row.id;
        tab["index"] = index++;
        tab["loading"] = row.loading;
        tab["title"] = utf8(title);
        // Start pages go out with an empty address, about:blank included.
        tab["url"] = start_page ? std::string() : utf8(row.url);
        tabs.push_back(std::move(tab));
    }
    json list = json::object();
    list["activeId"] = active ? json(*active) : json(nullptr);
    list["tabs"] = std::move(tabs);
    return list;
}

} // namespace velok::tabs
