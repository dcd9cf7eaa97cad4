/*
 * Stands in for the tab table's host without any real web view. Calls on a view change its record,
 * other requests are appended to lists or counted, and tests read these afterwards. The public
 * flags are set beforehand to steer the answers: no main window, or a refused creation or
 * navigation.
 */
#pragma once

#include <QString>

#include <map>
#include <string>
#include <vector>

#include "tabs/tab_table.h"

namespace velok::test {

// A host that records what the table asks of it; views are numbered records.
class FakeTabHost : public tabs::TabHost
{
public:
    struct View : tabs::TabView
    {
        tabs::TabId id = 0;
        QString label;
        QString url;
        tabs::ViewGeometry geometry;
        bool visible = true;
        bool closed = false;
    };

    bool main_window = true;
    bool refuse_create = false;
    bool refuse_navigate = false;
    // Addresses of accepted navigate() calls only; a view's first address is in its `url`.
    std::vector<QString> navigated;
    std::map<tabs::TabId, std::shared_ptr<View>> views;
    std::vector<json> updates;
    std::vector<std::pair<tabs::TabId, tabs::LoadWatch>> show_tasks;
    std::vector<tabs::TabId> closed_tabs;
    int popups_closed = 0;

    bool has_main_window() override { return main_window; }
    core::Result<tabs::ViewHandle> create_view(tabs::TabId id, const tabs::NewView &opts) override
    {
        // A refusal comes before anything is recorded, so `views` gains no entry.
        if (refuse_create)
            return core::fail("view refused");
        auto v = std::make_shared<View>();
        v->id = id;
        v->label = opts.label;
        v->url = opts.first_url;
        v->geometry = opts.geometry;
        // The map shares ownership of the record, so a test can still inspect a view after
        // close(), which only marks it.
        views[id] = v;
        return tabs::ViewHandle(v);
    }
    core::Result<void> navigate(const tabs::ViewHandle &view, const QString &url) override
    {
        if (refuse_navigate)
            return core::fail("navigation refused");
        navigated.push_back(url);
        as(view).url = url;
        return {};
    }
    void place(const tabs::ViewHandle &view, const tabs::ViewGeometry &g) override
    {
        as(view).geometry = g;
    }
    void show(const tabs::ViewHandle &view) override { as(view).visible = true; }
    void hide(const tabs::ViewHandle &view) override { as(view).visible = false; }
    void close(const tabs::ViewHandle &view) override { as(view).closed = true; }
    void close_popup() override { ++popups_closed; }
    void emit_update(const json &list) override { updates.push_back(list); }
    void start_show_task(tabs::TabId id, tabs::LoadWatch watch) override
    {
        // The task is only noted, not run; a test can use the stored watch itself.
        show_tasks.emplace_back(id, std::move(watch));
    }
    void tab_closed(tabs::TabId id) override { closed_tabs.push_back(id); }
    QString newtab_url() override { return QStringLiteral("velok://app/newtab.html"); }
    bool is_app_page(const QString &url, std::string_view path) override
    {
        return url.startsWith(
            QStringLiteral("velok://app") + QString::fromUtf8(path.data(), qsizetype(path.size())));
    }

    // The cast is unchecked: the handle must be non-null and come from create_view() of this
    // class.
    static View &as(const tabs::ViewHandle &h) { return static_cast<View &>(*h); }
};

} // namespace velok::test
