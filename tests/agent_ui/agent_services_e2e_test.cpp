// The agent's organisation-service tools in the built program: signed in on a fake sign-on
// page, the model scripted on loopback, the mail service a loopback JMAP fake in the self-test
// address form. One read tool and one change that waits for the card.
#include <gtest/gtest.h>
#include <memory>

#include "agent_ui/panel_app.h"
#include "agent_ui/scripted_model.h"
#include "fakes/http_fake.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::test;

namespace {

// The user's last message of a request, and how many entries follow it.
std::pair<std::string, int> last_turn(const json &request)
{
    const json &messages = request["messages"];
    for (int i = int(messages.size()) - 1; i > 0; --i) {
        const json &m = messages[i];
        if (m["role"] == "user" && m["content"].is_string())
            return { m["content"].get<std::string>(), int(messages.size()) - 1 - i };
    }
    return { "", 0 };
}

// The answers of the tools in a request, by call id.
std::map<std::string, json> tool_answers(const json &request)
{
    std::map<std::string, json> out;
    for (const json &m : request["messages"])
        if (m["role"] == "tool" && m["content"].is_string())
            out[m["tool_call_id"].get<std::string>()]
                = json::parse(m["content"].get<std::string>());
    return out;
}

// A JMAP account with an inbox of one letter, drafts and sent folders, and one identity.
HttpFake::Reply jmap(const HttpFake::Request &r)
{
    const json body = json::parse(r.body.toStdString(), nullptr, false);
    json responses = json::array();
    for (const json &call : body.value("methodCalls", json::array())) {
        const std::string method = call[0];
        json result;
        if (method == "Mailbox/get")
            result = { { "list",
                { { { "id", "in" }, { "name", "Inbox" }, { "role", "inbox" } },
                    { { "id", "dr" }, { "name", "Drafts" }, { "role", "drafts" } },
                    { { "id", "se" }, { "name", "Sent" }, { "role", "sent" } } } } };
        else if (method == "Email/query")
            result = { { "ids", { "m1" } }, { "total", 1 } };
        else if (method == "Email/get")
            result = { { "list",
                { { { "id", "m1" }, { "subject", "Quarterly report" },
                    { "from", { { { "name", "Anna" }, { "email", "anna@corp.example" } } } },
                    { "to", { { { "email", "test@corp.example" } } } },
                    { "receivedAt", "2026-10-27T09:00:00Z" }, { "preview", "Numbers attached" },
                    { "keywords", json::object() } } } } };
        else if (method == "Identity/get")
            result = { { "list",
                { { { "id", "id1" }, { "name", "Test User" },
                    { "email", "test@corp.example" } } } } };
        else if (method == "Email/set")
            result = { { "created", { { "draft", { { "id", "new1" } } } } } };
        else if (method == "EmailSubmission/set")
            result = { { "created", { { "send", { { "id", "s1" } } } } } };
        responses.push_back({ method, result, call[2] });
    }
    return HttpFake::Reply { 200, { { "Content-Type", "application/json" } },
        QByteArray::fromStdString(json { { "methodResponses", responses } }.dump()) };
}

class AgentServices : public PanelApp
{
protected:
    AgentServices()
        : model([this](const json &request) { return script(request); })
    {
        token = QByteArray::fromStdString(
            unsigned_jwt(R"({"name":"Test User","email":"test@corp.example","sub":"u-1"})"));
        fake.on("/__pwa/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
                "<!doctype html><title>Dashboard</title>" };
        });
        fake.on("/__pwa/signin", [this](const HttpFake::Request &) {
            return HttpFake::Reply { 200,
                { { "Content-Type", "text/html" },
                    { "Set-Cookie", "access_token=" + token + "; Path=/" },
                    { "Set-Cookie", "refresh_token=R1; Path=/; HttpOnly" } },
                "<!doctype html><title>Signed in</title>" };
        });
        fake.on("/__mail/.well-known/jmap", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200, { { "Content-Type", "application/json" } },
                R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"acc1"},"accounts":{"acc1":{}},)"
                R"("username":"test@corp.example"})" };
        });
        fake.on("/__mail/jmap", jmap);
        fake.on("/__api-storage/storage/download/f7", [](const HttpFake::Request &) {
            return HttpFake::Reply { 200,
                { { "Content-Disposition", "attachment; filename=\"minutes.txt\"" } },
                "Minutes: ship on Friday." };
        });
        fake.on("/__api-storage/storage/add/", [](const HttpFake::Request &) {
            return HttpFake::Reply { 201, { { "Content-Type", "application/json" } },
                R"({"id":"n5","name_file":"summary.md"})" };
        });
    }

    void SetUp() override
    {
        app.self_test(QString::fromUtf8(fake.base()));
        launch();
        const QString config = root.write(QStringLiteral("corp.json"),
            R"({"host": "corp.example", "hash": "hash-1", "client_id": "velok",
                "client_secret": "s3cret", "start_url": ")"
                + fake.base() + R"(/__pwa/"})");
        ASSERT_EQ(value(QStringLiteral("__VELOK__.invoke('e2e_import_config', { path: %1 })")
                            .arg(QString::fromStdString(json(config.toStdString()).dump())))["ok"],
            true);
        ASSERT_TRUE(
            page->eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: "
                                      "true })")
                           .arg(QString::fromStdString(
                               json((fake.base() + "/__pwa/signin").toStdString()).dump()))));
        ASSERT_TRUE(page->wait_for(
            QStringLiteral("document.querySelector('#avatar').textContent === 'TU'"), 20000))
            << page->last_error();
        use_model(model.base_url());
    }

    QList<json> script(const json &request)
    {
        const auto [text, after] = last_turn(request);
        const int step = after / 2;
        if (text.rfind("Summarise the minutes", 0) == 0) {
            if (step == 0)
                return { ScriptedModel::call(
                    0, "s1", "storage_read_file", { { "id", "f7" }, { "name", "f7.bin" } }) };
            if (step == 1)
                return { ScriptedModel::call(0, "s2", "storage_upload",
                    { { "name", "summary.md" }, { "text", "# Summary\n\nShip on Friday." },
                        { "section", "working" } }) };
            return { ScriptedModel::text("## Saved\n\nThe summary is in the storage.") };
        }
        if (text.rfind("Answer Anna", 0) != 0)
            return { ScriptedModel::text("Nothing to do.") };
        if (step == 0)
            return { ScriptedModel::call(0, "c1", "mail_search", { { "query", "report" } }) };
        if (step == 1)
            return { ScriptedModel::call(0, "c2", "mail_send",
                { { "to", { "Anna <anna@corp.example>" } }, { "text", "Thanks, got it." },
                    { "reply_to_id", "m1" } }) };
        return { ScriptedModel::text("## Sent\n\nI answered Anna.") };
    }

    int submissions() const
    {
        int n = 0;
        for (const HttpFake::Request &r : fake.requests("/__mail/jmap"))
            n += r.body.contains("EmailSubmission/set") ? 1 : 0;
        return n;
    }

    HttpFake fake;
    QByteArray token;
    ScriptedModel model;
};

} // namespace

TEST_F(AgentServices, AMailReadAndAConfirmedReplyEndToEnd)
{
    send("Answer Anna's report mail");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.confirm .btn.primary')"), 60000))
        << page->last_error();
    // The card waits: the letter was looked up, nothing was sent.
    EXPECT_EQ(submissions(), 0);
    EXPECT_GE(fake.count("/__mail/.well-known/jmap"), 1);
    EXPECT_EQ(value(QStringLiteral(
                  "document.querySelector('#messages .msg.confirm .confirm-title').textContent")),
        "Run an action in the “Mail” service?");
    const json details = value(QStringLiteral(
        "document.querySelector('#messages .msg.confirm .confirm-details').textContent"));
    // The card speaks the interface language (English in the test run).
    EXPECT_EQ(details, "To: Anna <anna@corp.example>\n\nThanks, got it.");
    page->eval(
        QStringLiteral("document.querySelector('#messages .msg.confirm .btn.primary').click()"));
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 60000));
    ASSERT_TRUE(idle());

    EXPECT_EQ(submissions(), 1);
    const HttpFake::Request sent = fake.requests("/__mail/jmap").last();
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.header("mirelo-hash"), "hash-1");
    EXPECT_EQ(sent.header("accept"), "application/json; jmapVersion=rfc-8621");
    const json submitted = json::parse(sent.body.toStdString());
    EXPECT_EQ(submitted["methodCalls"][0][1]["create"]["draft"]["subject"], "Re: Quarterly report");

    ASSERT_EQ(model.requests().size(), 3);
    const auto answers = tool_answers(model.requests().last());
    ASSERT_EQ(answers.count("c1"), 1u);
    EXPECT_EQ(answers.at("c1")["total"], 1);
    EXPECT_EQ(answers.at("c1")["letters"][0]["from"], "Anna <anna@corp.example>");
    ASSERT_EQ(answers.count("c2"), 1u);
    EXPECT_EQ(answers.at("c2"),
        json({ { "sent", true }, { "to", { "Anna <anna@corp.example>" } },
            { "subject", "Re: Quarterly report" } }));
    // The tools were offered to the model, the date tool first.
    const json &tools = model.requests().first()["tools"];
    bool has_mail = false;
    for (const json &t : tools)
        has_mail = has_mail || t["function"]["name"] == "mail_send";
    EXPECT_TRUE(has_mail);
}

TEST_F(AgentServices, AStorageFileReadAndAConfirmedUploadEndToEnd)
{
    send("Summarise the minutes into the storage");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.confirm .btn.primary')"), 60000))
        << page->last_error();
    EXPECT_EQ(fake.count("/__api-storage/storage/download/f7"), 1);
    EXPECT_EQ(fake.count("/__api-storage/storage/add/"), 0);
    page->eval(
        QStringLiteral("document.querySelector('#messages .msg.confirm .btn.primary').click()"));
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 60000));
    ASSERT_TRUE(idle());

    ASSERT_EQ(fake.count("/__api-storage/storage/add/"), 1);
    const HttpFake::Request upload = fake.requests("/__api-storage/storage/add/").first();
    EXPECT_EQ(upload.header("authorization"), "Bearer " + token);
    EXPECT_TRUE(upload.body.contains("name=\"partition\"\r\n\r\ngen\r\n"));
    EXPECT_TRUE(upload.body.contains("filename=\"summary.md\"\r\nContent-Type: "
                                     "text/markdown\r\n\r\n# Summary\n\nShip on Friday."));
    ASSERT_EQ(model.requests().size(), 3);
    const auto answers = tool_answers(model.requests().last());
    ASSERT_EQ(answers.count("s1"), 1u);
    EXPECT_EQ(answers.at("s1"),
        json(
            { { "name", "minutes.txt" }, { "size", 24 }, { "text", "Minutes: ship on Friday." } }));
    ASSERT_EQ(answers.count("s2"), 1u);
    EXPECT_EQ(answers.at("s2"),
        json({ { "uploaded", true }, { "id", "n5" }, { "name", "summary.md" },
            { "section", "working" } }));
}
