#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velok::tabs {

// What the tab list copies of one tab while the table is locked.
struct TabRow
{
    std::uint32_t id = 0;
    QString title;
    QString url;
    QString favicon;
    bool loading = false;
    bool can_go_back = false;
    bool can_go_forward = false;
};

using AppPageTest = std::function<bool(const QString &url, std::string_view path)>;

// {activeId, tabs}: the list the user interface draws, keys in ascending order.
json build_tab_list(const std::vector<TabRow> &rows, std::optional<std::uint32_t> active,
    const AppPageTest &is_app_page);

} // namespace velok::tabs
