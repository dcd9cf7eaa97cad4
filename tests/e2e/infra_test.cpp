// The sign-on in the built program: a configuration imported through the program's own import,
// sign-in on a fake sign-on page in a tab, the profile button, sign-out and forgetting.
#include <QFile>

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/sign_on_pages.h"
#include "fakes/http_fake.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::test;

TEST(InfraApp, ImportSignInShowTheUserAndSignOut)
{
    TempFolder root;
    HttpFake fake;
    const QByteArray token = QByteArray::fromStdString(
        unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1"})"));
    // The sign-in page sets the cookies on its first load only, not on the reload after sign-out.
    serve_sign_in_pages(fake, token, true);
    fake.on(
        "/__keycloak/realms/test/protocol/openid-connect/logout", [](const HttpFake::Request &) {
            return HttpFake::Reply { 204, {}, {} };
        });
    fake.on("/__ssopwa/logout/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, {}, "{}" };
    });
    const QString config = write_corp_config(root, fake);

    AppProcess app(root);
    app.debug_on();
    app.self_test(QString::fromUtf8(fake.base()));
    app.start();
    const int port = app.debug_port();
    ASSERT_NE(port, 0) << app.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html"))) << page.last_error();
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'")))
        << page.last_error();

    const auto imported
        = page.eval(QStringLiteral("__VELOK__.invoke('e2e_import_config', { path: %1 })")
                        .arg(QString::fromStdString(json(config.toStdString()).dump())));
    ASSERT_TRUE(imported) << page.last_error();
    EXPECT_EQ(*imported, json({ { "ok", true }, { "host", "corp.example" } }));
    EXPECT_TRUE(wait_until([&] { return fake.count("/__pwa/") > 0; }, 15000)); // the start page
    // The stored configuration is sealed: neither the secret nor the hash is readable in it.
    const QByteArray stored = root.read(QStringLiteral("data/secure/infra.json"));
    EXPECT_TRUE(stored.startsWith("VKVAULT1"));
    EXPECT_FALSE(stored.contains("s3cret"));

    // Signed out, the profile button shows a person.
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("document.querySelector('#avatar').textContent === ''")));
    const auto opened
        = page.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                        .arg(QString::fromStdString(
                            json((fake.base() + "/__pwa/signin").toStdString()).dump())));
    ASSERT_TRUE(opened) << page.last_error();
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#avatar').textContent === 'TU'"), 15000))
        << page.last_error();
    EXPECT_EQ(
        page.eval(QStringLiteral("document.querySelector('#profile').title")), json("Test User"));
    // The sign-in page's own request carried the hash.
    EXPECT_EQ(fake.requests("/__pwa/signin").first().header("mirelo-hash"), "hash-1");

    const auto signed_out = page.eval(QStringLiteral("__VELOK__.invoke('infra_signout')"), 20000);
    ASSERT_TRUE(signed_out) << page.last_error();
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#avatar').textContent === ''"), 15000));
    EXPECT_EQ(fake.requests("/__keycloak/realms/test/protocol/openid-connect/logout").size(), 1);
    EXPECT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#toast').textContent === "
                                             "'You have signed out of the infrastructure'")));

    const auto forgot = page.eval(QStringLiteral("__VELOK__.invoke('infra_forget')"), 20000);
    ASSERT_TRUE(forgot) << page.last_error();
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("data/secure/infra.json"))));
    EXPECT_EQ(app.stop(), 0);
}
