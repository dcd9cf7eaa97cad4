// The messenger command in the built program: it reads the sign-on session the program holds
// (configuration, token cookies, the UI's user agent) and speaks to a loopback XMPP server.
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/sign_on_pages.h"
#include "fakes/http_fake.h"
#include "fakes/xmpp_server.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::test;

namespace {

// A messenger request as the agent's tools make it: the answer or the failure text.
json messenger_call(PageDriver &page, const char *op)
{
    const auto r = page.eval(
        QStringLiteral("__VELOK__.invoke('messenger_api', { op: '%1' })"
                       ".then(v => ({ ok: v }), e => ({ error: String(e && e.message || e) }))")
            .arg(QLatin1String(op)),
        20000);
    return r ? *r : json(page.last_error());
}

} // namespace

TEST(MessengerApp, RequestsUseTheProgramsSignOnSession)
{
    TempFolder root;
    // The messenger answers at the self-test base; the sign-in page lives on another port of
    // the same loopback host, so its cookies are the infrastructure's.
    FakeXmppServer xmpp("openfire.corp.example");
    xmpp.groups_xml = "<item jid='team@conference.openfire.corp.example' name='The team'/>";
    const std::string token = unsigned_jwt(R"({"name":"Test User","sub":"u-1"})");
    xmpp.access_token = token;
    HttpFake fake;
    serve_sign_in_pages(fake, QByteArray::fromStdString(token), false);
    const QString config = write_corp_config(root, fake);

    AppProcess app(root);
    app.debug_on();
    app.self_test(QStringLiteral("http://127.0.0.1:%1").arg(xmpp.port()));
    app.start();
    const int port = app.debug_port();
    ASSERT_NE(port, 0) << app.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html"))) << page.last_error();

    // Nothing configured, then configured but signed out: the session's own messages, and no
    // connection to the messenger.
    EXPECT_EQ(
        messenger_call(page, "groups"), json({ { "error", "Инфраструктура не подключена" } }));
    const auto imported
        = page.eval(QStringLiteral("__VELOK__.invoke('e2e_import_config', { path: %1 })")
                        .arg(QString::fromStdString(json(config.toStdString()).dump())));
    ASSERT_TRUE(imported) << page.last_error();
    EXPECT_EQ(
        messenger_call(page, "groups"), json({ { "error", "Вход в инфраструктуру не выполнен" } }));
    EXPECT_EQ(xmpp.connections(), 0);

    const auto opened
        = page.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                        .arg(QString::fromStdString(
                            json((fake.base() + "/__pwa/signin").toStdString()).dump())));
    ASSERT_TRUE(opened) << page.last_error();
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#avatar').textContent === 'TU'"), 30000))
        << page.last_error() << app.output().toStdString();

    EXPECT_EQ(messenger_call(page, "groups"),
        json({ { "ok",
            { { "groups",
                json::array({ { { "jid", "team@conference.openfire.corp.example" },
                    { "name", "The team" } } }) } } } }));
    // The upgrade carried the session's token, the configuration's hash and the UI's agent.
    ASSERT_FALSE(xmpp.upgrades.empty());
    const auto &headers = xmpp.upgrades.front().headers;
    EXPECT_EQ(headers.value("cookie"), QByteArray::fromStdString("access_token=" + token));
    EXPECT_EQ(headers.value("authorization"), QByteArray::fromStdString("Bearer " + token));
    EXPECT_EQ(headers.value("mirelo-hash"), "hash-1");
    EXPECT_TRUE(headers.value("user-agent").contains(" Mirelo/"))
        << headers.value("user-agent").toStdString();
    EXPECT_EQ(xmpp.upgrades.front().subprotocol, "xmpp");
    EXPECT_EQ(app.stop(), 0);
}
