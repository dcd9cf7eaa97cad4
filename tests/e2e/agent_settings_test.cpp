// The settings dialog's agent pane in the running program: its model list comes from the
// endpoint typed in the form, and the stored key goes only to the saved endpoint.
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "fakes/chat_server.h"

using namespace velok;
using namespace velok::test;

namespace {

class AgentSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.set("/v1/models",
            ChatServer::json_reply(200, R"({"data":[{"id":"zeta-large"},{"id":"alpha-mini"}]})"));
        app.debug_on();
        app.env().insert(QStringLiteral("ZARN_API_KEY"), QStringLiteral("sk-from-env"));
        app.start();
        const int port = app.debug_port();
        ASSERT_NE(port, 0) << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html")))
            << page.last_error();
        ASSERT_TRUE(
            page.wait_for(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'")))
            << page.last_error();
        ASSERT_TRUE(
            page.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'app:pane:agent')")));
        ASSERT_TRUE(page.wait_for(QStringLiteral(
            "document.querySelector('#settings-dialog').open && !document.querySelector("
            "'#settings-dialog .st-pane[data-section=agent]').hidden")))
            << page.last_error();
    }
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

    // Types the base URL into the form, presses "Загрузить модели" and gives the report line
    // once the button is enabled again.
    std::optional<json> load_models(const QByteArray &base)
    {
        const QString script = QStringLiteral(
            "(async () => {"
            " const pane = document.querySelector('#settings-dialog .st-pane[data-section=agent]');"
            " pane.querySelector('[name=llmBaseUrl]').value = %1;"
            " const row = pane.querySelector('[name=llmModel]').closest('.st-row');"
            " const button = row.querySelector('button');"
            " button.click();"
            " for (let i = 0; i < 200 && button.disabled; i++)"
            "   await new Promise((r) => setTimeout(r, 50));"
            " return { status: row.nextElementSibling.nextElementSibling.textContent,"
            "   options: [...row.nextElementSibling.querySelectorAll('option')].map((o) => "
            "o.value) };"
            " })()")
                                   .arg(QString::fromStdString(json(base.toStdString()).dump()));
        return page.eval(script, 20000);
    }

    TempFolder root;
    AppProcess app { root };
    PageDriver page;
    ChatServer server;
};

} // namespace

TEST_F(AgentSettings, ModelsComeFromTheTypedEndpointAndTheKeyOnlyFromTheSavedOne)
{
    // A base that is not the saved one: the list comes, without the stored key.
    const auto listed = load_models(server.url("/v1/"));
    ASSERT_TRUE(listed) << page.last_error();
    EXPECT_EQ((*listed)["options"], json::array({ "alpha-mini", "zeta-large" })) << listed->dump();
    EXPECT_NE((*listed)["status"].get<std::string>().find('2'), std::string::npos)
        << listed->dump();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().back().path, "/v1/models");
    EXPECT_FALSE(server.requests().back().headers.contains("authorization"));

    // Saved as the agent's endpoint, the same base now gets the stored key.
    ASSERT_TRUE(
        page.eval(QStringLiteral("__VELOK__.invoke('settings_update', { patch: { "
                                 "llmBaseUrl: %1 } }).then(() => true)")
                      .arg(QString::fromStdString(json(server.url("/v1").toStdString()).dump()))));
    ASSERT_TRUE(load_models(server.url("/v1//")));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests().back().headers.value("authorization"), "Bearer sk-from-env");

    // A failing endpoint reports its status line under the field.
    server.set("/v1/models", ChatServer::json_reply(401, R"({"error":{"message":"revoked"}})"));
    const auto refused = load_models(server.url("/v1"));
    ASSERT_TRUE(refused);
    EXPECT_NE(
        (*refused)["status"].get<std::string>().find("401 Unauthorized revoked"), std::string::npos)
        << refused->dump();
}
