#include <QCoreApplication>
#include <QNetworkCookie>
#include <QPointer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "context/assets.h"
#include "host/app_host.h"
#include "host/scheme.h"
#include "shell/webview_setup.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::shell;
using velok::test::wait_until;

namespace {

class WebViewSetup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = std::make_unique<host::AppHost>(context::AssetTable::embedded());
        configure_new_webviews(*app);
        host::WindowOptions w;
        w.label = QStringLiteral("main");
        w.size = QSize(800, 600);
        window = app->create_window(w);
        window->show();
    }

    host::WebView *add(const QString &label, const QString &html = QString())
    {
        host::WebViewOptions opts;
        opts.label = label;
        opts.geometry = QRect(0, 0, 400, 300);
        host::WebView *view = app->add_child_webview(window, opts);
        bool loaded = false;
        QObject::connect(view, &QWebEngineView::loadFinished, [&loaded](bool) { loaded = true; });
        view->setHtml(html.isEmpty() ? QStringLiteral("<p>page</p>") : html,
            QUrl(QStringLiteral("https://example.org/")));
        EXPECT_TRUE(wait_until([&] { return loaded; }));
        return view;
    }

    std::optional<ScriptResult> run(host::WebView *view, const QString &script)
    {
        auto slot = std::make_shared<ScriptResultSlot>();
        QFuture<ScriptResult> receiver = slot->receiver();
        run_script(view, script, std::move(slot));
        EXPECT_TRUE(wait_until([&] { return receiver.isFinished(); }));
        return take_script_result(receiver);
    }

    std::unique_ptr<host::AppHost> app;
    host::HostWindow *window = nullptr;
};

} // namespace

TEST_F(WebViewSetup, EveryNewViewGetsTheFilteredMenu)
{
    for (const char *label : { "ui", "popup-0", "tab-1" }) {
        host::WebView *view = add(QString::fromLatin1(label));
        EXPECT_EQ(view->contextMenuPolicy(), Qt::CustomContextMenu) << label;
    }
}

TEST_F(WebViewSetup, ScriptResultsAndFailuresArriveApart)
{
    host::WebView *view = add(QStringLiteral("tab-1"));
    const struct
    {
        const char *script;
        bool ok;
        const char *text;
    } cases[] = {
        { "1 + 1", true, "2" },
        { "({a: [document.querySelector('p').textContent]})", true, R"({"a":["page"]})" },
        { "undefined", true, "null" },
        { "missing_name.x", false, "missing_name is not defined" },
        { "throw new Error('boom')", false, "boom" },
        { "'quote\" and \\n line'", true, R"("quote\" and \n line")" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run(view, QString::fromUtf8(c.script));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->text.toStdString(), c.text);
    }
}

TEST_F(WebViewSetup, ScriptOfAViewThatIsGoneClosesTheSlot)
{
    host::WebView *view = add(QStringLiteral("tab-2"));
    auto slot = std::make_shared<ScriptResultSlot>();
    QFuture<ScriptResult> receiver = slot->receiver();
    run_script(view, QStringLiteral("1"), std::move(slot));
    // Gone before the queued evaluation reaches it.
    delete view;
    EXPECT_TRUE(wait_until([&] { return receiver.isFinished(); }));
    EXPECT_FALSE(take_script_result(receiver));
}

TEST_F(WebViewSetup, PurgedCookiesGoInAllThreeForms)
{
    host::WebView *view = add(QStringLiteral("ui"));
    QWebEngineCookieStore *store = view->page()->profile()->cookieStore();
    std::set<std::string> present;
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded, [&](const QNetworkCookie &c) {
        present.insert((c.name() + "@" + c.domain().toUtf8()).toStdString());
    });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, [&](const QNetworkCookie &c) {
        present.erase((c.name() + "@" + c.domain().toUtf8()).toStdString());
    });

    const QUrl origin(QStringLiteral("https://example.org/"));
    QNetworkCookie host_only("access_token", "a");
    host_only.setPath(QStringLiteral("/"));
    store->setCookie(host_only, origin);
    QNetworkCookie domain_wide("access_token", "b");
    domain_wide.setDomain(QStringLiteral(".example.org"));
    domain_wide.setPath(QStringLiteral("/"));
    store->setCookie(domain_wide, origin);
    QNetworkCookie other("keep_me", "c");
    other.setPath(QStringLiteral("/"));
    store->setCookie(other, origin);
    ASSERT_TRUE(wait_until([&] { return present.size() == 3; })) << present.size();

    purge_cookie(
        view, QStringLiteral("access_token"), QStringLiteral("example.org"), QStringLiteral("/"));
    EXPECT_TRUE(wait_until([&] { return present.size() == 1; }));
    EXPECT_EQ(present, (std::set<std::string> { "keep_me@example.org" }));
}
