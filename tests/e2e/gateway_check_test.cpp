// The settings dialog's gateway check in the running program, on an X display: signed in on a
// fake sign-on page, the check opens a session on the gateway beside it and reports its tools;
// an address typed elsewhere is refused without the token going there.
#include <gtest/gtest.h>
#include <iostream>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"
#include "fakes/mcp_gateway.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::test;

namespace {

// Presses "Проверить" with the address typed in the field and gives the status line once the
// button is enabled again.
std::optional<json> check_gateway(PageDriver &page, const QByteArray &address)
{
    const QString script = QStringLiteral(
        "(async () => {"
        " const group = document.querySelector('#infra-mcp');"
        " group.querySelector('[name=infraMcpUrl]').value = %1;"
        " const button = document.querySelector('#infra-mcp-check');"
        " button.click();"
        " const first = document.querySelector('#infra-mcp-status').textContent;"
        " for (let i = 0; i < 400 && button.disabled; i++)"
        "   await new Promise((r) => setTimeout(r, 50));"
        " return { first, status: document.querySelector('#infra-mcp-status').textContent,"
        "   disabled: button.disabled };"
        " })()")
                               .arg(QString::fromStdString(json(address.toStdString()).dump()));
    return page.eval(script, 30000);
}

} // namespace

TEST(GatewayCheck, TheCheckOpensASessionAndRefusesForeignAddresses)
{
    TempFolder root;
    McpGateway gateway("/__mcp/mcp");
    const QByteArray token = QByteArray::fromStdString(
        unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1"})"));
    gateway.accepted_token = token;
    for (const char *name : { "find_api_actions", "execute_api_action", "echo" })
        gateway.tools.push_back({ { "name", name }, { "inputSchema", { { "type", "object" } } } });
    gateway.form = McpGateway::Form::events;
    gateway.other_paths = [token](const McpGateway::Request &r) {
        if (r.path == "/__pwa/signin")
            return McpGateway::Reply { 200, "text/html",
                { { "Set-Cookie", "access_token=" + token + "; Path=/" },
                    { "Set-Cookie", "refresh_token=R1; Path=/; HttpOnly" } },
                "<!doctype html><title>Signed in</title>" };
        return McpGateway::Reply { 200, "text/html", {}, "<!doctype html><title>Page</title>" };
    };
    McpGateway elsewhere;
    const QString config = root.write(QStringLiteral("corp.json"),
        R"({"host": "corp.example", "hash": "hash-1", "client_id": "velok", "client_secret": "s3cret",
            "start_url": ")"
            + gateway.base() + R"(/__pwa/"})");

    AppProcess app(root);
    // On a virtual X display where there is one, as a desktop runs it; offscreen otherwise.
    ManagedDisplay x;
    const QString why = x.start();
    if (why.isEmpty()) {
        app.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        app.env().insert(QStringLiteral("DISPLAY"), x.display());
    } else {
        std::cerr << "offscreen: " << why.toStdString() << '\n';
    }
    app.debug_on();
    app.self_test(QString::fromUtf8(gateway.base()));
    app.start();
    const int port = app.debug_port();
    ASSERT_NE(port, 0) << app.output().toStdString();
    ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html"))) << page.last_error();
    // A first page on a loaded machine can take a while to answer.
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"), 30000))
        << page.last_error();
    const auto imported
        = page.eval(QStringLiteral("__VELOK__.invoke('e2e_import_config', { path: %1 })")
                        .arg(QString::fromStdString(json(config.toStdString()).dump())),
            30000);
    ASSERT_TRUE(imported) << page.last_error();
    ASSERT_EQ((*imported)["ok"], true) << imported->dump();

    // Before the sign-in the check says so, and nothing reaches the gateway.
    ASSERT_TRUE(page.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'app:pane:agent')")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open")));
    // The gateway tools are switched off, so the dialog hides the group; the check itself works.
    EXPECT_EQ(page.eval(QStringLiteral("document.querySelector('#infra-mcp').hidden")), json(true));
    ASSERT_TRUE(page.eval(QStringLiteral("document.querySelector('#infra-mcp').hidden = false")));
    const auto signed_out = check_gateway(page, "");
    ASSERT_TRUE(signed_out) << page.last_error();
    EXPECT_EQ(
        (*signed_out)["status"], "Could not connect: You are not signed in to the infrastructure")
        << signed_out->dump();
    EXPECT_TRUE(gateway.requests("initialize").isEmpty());

    const auto opened
        = page.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                        .arg(QString::fromStdString(
                            json((gateway.base() + "/__pwa/signin").toStdString()).dump())));
    ASSERT_TRUE(opened) << page.last_error();
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#avatar').textContent === 'TU'"), 15000))
        << page.last_error();

    // An empty field: the labelled candidates, the first of which is the gateway.
    const auto connected = check_gateway(page, "  ");
    ASSERT_TRUE(connected) << page.last_error();
    EXPECT_EQ((*connected)["first"], "Connecting to the gateway…");
    EXPECT_EQ((*connected)["disabled"], false);
    EXPECT_EQ((*connected)["status"], "Connected: " + gateway.url().toStdString() + ". Tools: 3.")
        << connected->dump();
    const auto inits = gateway.requests("initialize");
    ASSERT_EQ(inits.size(), 1);
    EXPECT_EQ(inits[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(inits[0].header("mirelo-hash"), "hash-1");
    EXPECT_EQ(gateway.requests("tools/list").first().header("mcp-session-id"), "s-1");
    EXPECT_EQ(page.eval(QStringLiteral("__VELOK__.invoke('infra_mcp_call', { name: 'echo', "
                                       "args: { message: 'hi' } })"),
                  20000),
        json({ { "ok", true }, { "isError", true }, { "text", "no handler" } }));

    // An address typed elsewhere: saved, refused, and never sent the token.
    const QByteArray foreign = elsewhere.url();
    const auto refused = check_gateway(page, " " + foreign + " ");
    ASSERT_TRUE(refused) << page.last_error();
    EXPECT_EQ((*refused)["status"],
        "Could not connect: Infrastructure API gateway unavailable (" + foreign.toStdString()
            + ": Sign-in is sent only to https addresses in the infrastructure's domain)")
        << refused->dump();
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    EXPECT_EQ(page.eval(QStringLiteral(
                  "__VELOK__.invoke('settings_update', { patch: {} }).then((s) => s.infraMcpUrl)")),
        json(foreign.toStdString()));
    EXPECT_FALSE(
        root.files_containing(QStringLiteral("."), "connected " + gateway.url()).isEmpty());
    EXPECT_EQ(app.stop(), 0);
}
