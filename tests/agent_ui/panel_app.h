#pragma once

#include <gtest/gtest.h>
#include <memory>

#include "core/json.h"
#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/http_fake.h"
#include "fakes/static_http_server.h"
#include "infra/test_tokens.h"

namespace velok::test {

// The built program on a fresh data folder, driven through its UI page as a user of the agent
// panel would; `pages` serves the fixture pages on loopback, with an order form.
class PanelApp : public ::testing::Test
{
protected:
    PanelApp()
    {
        pages.set_page("/form.html",
            "<!doctype html><title>Order form</title><main><h1>Order</h1>"
            "<label for=n>Name</label><input id=n><button id=go onclick=\""
            "document.getElementById('out').textContent = 'clicked:' + "
            "document.getElementById('n').value\">Go</button><p id=out></p></main>");
    }

    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

    // Starts the program (again, after a stop) and waits for its page; the welcome screen of a
    // first start is skipped.
    void launch()
    {
        app.debug_on();
        app.start();
        const int port = app.debug_port();
        ASSERT_NE(port, 0) << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        page = std::make_unique<PageDriver>();
        ASSERT_TRUE(page->connect(port, QStringLiteral("velok://app/index.html")))
            << page->last_error();
        ASSERT_TRUE(page->wait_for(
            QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'")))
            << page->last_error();
        page->eval(QStringLiteral("document.querySelector('#wl-skip')?.click()"));
    }

    // The organisation's sign-on as its stand-in `infra` serves it in the self-test address
    // form: a start page, and a sign-in page that sets the user's tokens.
    static QByteArray serve_sign_on(HttpFake &infra)
    {
        const QByteArray token = QByteArray::fromStdString(
            unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1"})"));
        infra.on("/__pwa/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
                "<!doctype html><title>Dashboard</title>" };
        });
        infra.on("/__pwa/signin", [token](const HttpFake::Request &) {
            return HttpFake::Reply { 200,
                { { "Content-Type", "text/html" },
                    { "Set-Cookie", "access_token=" + token + "; Path=/" },
                    { "Set-Cookie", "refresh_token=R1; Path=/; HttpOnly" } },
                "<!doctype html><title>Signed in</title>" };
        });
        return token;
    }

    // Starts the program against `infra`, imports its configuration and signs in on its page,
    // as the user would.
    void launch_signed_in(HttpFake &infra)
    {
        app.self_test(QString::fromUtf8(infra.base()));
        launch();
        if (::testing::Test::HasFatalFailure())
            return;
        const QString config = root.write(QStringLiteral("corp.json"),
            R"({"host": "corp.example", "hash": "hash-1", "client_id": "velok",
                "client_secret": "s3cret", "start_url": ")"
                + infra.base() + R"(/__pwa/"})");
        ASSERT_EQ(value(QStringLiteral("__VELOK__.invoke('e2e_import_config', { path: %1 })")
                            .arg(QString::fromStdString(json(config.toStdString()).dump())))["ok"],
            true);
        ASSERT_TRUE(
            page->eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: "
                                      "true })")
                           .arg(QString::fromStdString(
                               json((infra.base() + "/__pwa/signin").toStdString()).dump()))));
        ASSERT_TRUE(page->wait_for(
            QStringLiteral("document.querySelector('#avatar').textContent === 'TU'"), 20000))
            << page->last_error();
    }

    // Points the agent at a model endpoint and opens the panel.
    void use_model(const QByteArray &base_url)
    {
        ASSERT_EQ(value(QStringLiteral(
                      "(async () => { const { zarn } = await import('./js/shared/bridge.js');"
                      " const { ui } = await import('./app.js');"
                      " ui.state.settings = await zarn.settings.update({ llmBaseUrl: %1 });"
                      " if (!ui.state.sidebarOpen) ui.setSidebar(true); return true; })()")
                            .arg(QString::fromStdString(json(base_url.toStdString()).dump()))),
            json(true));
    }

    // Types a message into the panel and sends it.
    void send(const std::string &text)
    {
        ASSERT_TRUE(page->eval(QStringLiteral(
            "(() => { document.querySelector('#prompt').value = %1;"
            " document.querySelector('#composer').requestSubmit(); return true; })()")
                                   .arg(QString::fromStdString(json(text).dump()))))
            << page->last_error();
    }

    // Clicks into the text area, types the message and presses Enter, as the user does.
    void type_and_send(const std::string &text)
    {
        ASSERT_TRUE(page->click_on(QStringLiteral("#prompt"))) << page->last_error();
        ASSERT_TRUE(page->type_text(QString::fromStdString(text))) << page->last_error();
        ASSERT_TRUE(page->press_key(QStringLiteral("Enter"), QStringLiteral("Enter"), 13))
            << page->last_error();
    }

    bool idle()
    {
        return page->wait_for(QStringLiteral("document.querySelector('#stop').hidden"), 60000);
    }

    json value(const QString &expression)
    {
        std::optional<json> v = page->eval(expression, 20000);
        return v ? *v : json("failed: " + page->last_error());
    }

    // A script's value in the tab that shows `path`, through the tab commands.
    json in_tab(const char *path, const char *script)
    {
        return value(
            QStringLiteral("(async () => { const { zarn } = await import('./js/shared/bridge.js');"
                           " const list = await zarn.tabs.list();"
                           " const tab = list.tabs.find((t) => t.url.includes('%1'));"
                           " return tab ? zarn.tabs.eval(tab.id, %2) : 'no tab'; })()")
                .arg(QLatin1String(path), QString::fromStdString(json(script).dump())));
    }

    TempFolder root;
    AppProcess app { root };
    std::unique_ptr<PageDriver> page;
    StaticHttpServer pages;
};

} // namespace velok::test
