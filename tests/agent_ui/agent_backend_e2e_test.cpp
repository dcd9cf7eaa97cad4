/*
 * Runs the agent panel against the app's own native commands, with a scripted model answering at
 * the address given to use_model(). A sent message becomes a request to that model, and script()
 * picks the reply from the last user text and the number of messages after it. The tests then read
 * the outcome from the page, from the opened tab and from the requests the model kept. SetUp() has
 * to launch the app before it can probe the back end, and only then points the panel at the model.
 */
#include <QFile>

#include <gtest/gtest.h>
#include <memory>

#include "agent_ui/panel_app.h"
#include "agent_ui/scripted_model.h"

using namespace velok;
using namespace velok::test;

namespace {

// A one-page PDF whose page says `text`, with a correct cross-reference table.
QByteArray one_page_pdf(const QByteArray &text)
{
    // The text goes unescaped into a PDF literal string, so it must hold no backslash and no
    // unbalanced parenthesis.
    const QByteArray content = "BT /F1 18 Tf 20 100 Td (" + text + ") Tj ET";
    // Order matters: an object's number is its index plus one, and references such as "4 0 R" rely
    // on it.
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
            + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended. The header is 9 bytes, so object 1
        // starts at 9; it takes 8 + 33 + 8 bytes, so object 2 starts at 58.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Six entries: the free entry 0 and the five objects. Adding an object means changing this
    // count and the trailer's /Size.
    pdf += "xref\n0 6\n0000000000 65535 f \n";
    // Each entry must be exactly 20 bytes, hence the zero padding (58 becomes 0000000058) and the
    // space before the newline.
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref)
        + "\n%%EOF\n";
    return pdf;
}

// Calls of the request's record that have no answer.
int unanswered(const json &request)
{
    // Answers are gathered first, so the count does not depend on where in the record they stand.
    std::set<std::string> answered;
    for (const json &m : request["messages"])
        if (m["role"] == "tool")
            answered.insert(m["tool_call_id"].get<std::string>());
    int open = 0;
    for (const json &m : request["messages"])
        for (const json &c : m.value("tool_calls", json::array()))
            open += answered.count(c["id"].get<std::string>()) ? 0 : 1;
    return open;
}

// Fixture whose model replies are computed per request from the conversation itself, so no step
// counter has to be kept or reset between turns.
class AgentWithItsBackEnd : public PanelApp
{
protected:
    AgentWithItsBackEnd()
        : model([this](const json &request) { return script(request); })
    { }

    void SetUp() override
    {
        launch();
        // The back end answers the abort command (it resolves with null for an unknown id).
        if (value(
                QStringLiteral("(async () => { try { await (await import('./js/shared/bridge.js'))"
                               ".zarn.llm.abort('probe'); return 'bound'; } catch (e) { return "
                               "String(e); } })()"))
            != "bound")
            GTEST_SKIP() << "the agent's native commands are not in this build";
        // Reached only when the probe returned "bound": GTEST_SKIP returns from SetUp(), and the
        // test body then does not run.
        use_model(model.base_url());
    }

    QList<json> script(const json &request)
    {
        const auto [text, after] = last_turn(request);
        // A finished step adds two messages, the assistant's call and its tool answer: 0 after the
        // user's text gives step 0, 2 give step 1, and 10 give step 5, past the last scripted
        // call.
        const int step = after / 2;
        const std::string form = pages.url("/form.html").toStdString();
        // A prefix test, since the turn's text can carry more than what was typed, such as an
        // attached file.
        if (text.rfind("Fill the form", 0) == 0) {
            const QList<QList<json>> steps = {
                { ScriptedModel::call(0, "a1", "browser_open_tab", { { "url", form } }) },
                { ScriptedModel::call(0, "a2", "browser_snapshot", json::object()) },
                { ScriptedModel::call(
                    0, "a3", "browser_type", { { "element", 1 }, { "text", "Zarn" } }) },
                { ScriptedModel::call(0, "a4", "browser_click", { { "element", 2 } }) },
                { ScriptedModel::call(0, "a5", "browser_wait", json::object()) },
            };
            if (step < steps.size())
                return steps[step];
            return { ScriptedModel::text("## Done\n\n"),
                ScriptedModel::text("The form is **sent**.") };
        }
        // Two calls in one reply, told apart by index. The 1500 ms wait leaves time to press stop
        // while the second call is still pending.
        if (text.rfind("Wait and list", 0) == 0 && step == 0) {
            return { ScriptedModel::call(0, "w1", "browser_wait", { { "ms", 1500 } }),
                ScriptedModel::call(1, "w2", "browser_list_tabs", json::object()) };
        }
        return { ScriptedModel::text("## Answer\n\n"), ScriptedModel::text("Read it.") };
    }

    ScriptedModel model;
};

} // namespace

TEST_F(AgentWithItsBackEnd, WorksATabAndItsChatComesBackAfterARestart)
{
    send("Fill the form for me");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 60000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(
        value(QStringLiteral("document.querySelectorAll('#messages .msg.tool.ok').length")), 5);
    EXPECT_EQ(in_tab("form.html", "JSON.stringify(document.getElementById('out').textContent)"),
        "clicked:Zarn");
    // Five requests were answered with a call each, the sixth with the closing text.
    EXPECT_EQ(model.requests().size(), 6);
    EXPECT_EQ(model.requests().first()["model"], "");

    // Saved, listed, and there again after a restart.
    const QString listed
        = QStringLiteral("[...document.querySelectorAll('#hist-list .hist-item')].some((r) => "
                         "r.title === 'Fill the form for me')");
    page->eval(QStringLiteral("document.querySelector('#chat-history').click()"));
    ASSERT_TRUE(page->wait_for(listed, 10000));
    // The relaunched page starts without this chat, so what it shows below has to come from
    // storage.
    EXPECT_EQ(app.stop(), 0);
    launch();
    page->eval(QStringLiteral("document.querySelector('#chat-history').click()"));
    ASSERT_TRUE(page->wait_for(listed, 10000));
    page->eval(QStringLiteral("document.querySelector('#hist-list .hist-item').click()"));
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 10000));
    EXPECT_EQ(
        value(QStringLiteral("document.querySelectorAll('#messages .msg.tool.ok').length")), 5);
    // One user message, five calls with their five answers, and the final text: 1 + 10 + 1 = 12.
    EXPECT_EQ(value(QStringLiteral(
                  "(async () => (await import('./app.js')).ui.agent.agent.messages.length)()")),
        12);
}

TEST_F(AgentWithItsBackEnd, AStopInAStepKeepsTheChatUsable)
{
    send("Wait and list the tabs");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.tool.running')"), 30000));
    page->eval(QStringLiteral("document.querySelector('#stop').click()"));
    ASSERT_TRUE(idle());
    send("Go on");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 30000));
    // One request per sent message: the stopped turn must not go back to the model with its tool
    // answers.
    ASSERT_EQ(model.requests().size(), 2);
    // Both w1 and w2 need an answer in the record, including the call that was still waiting when
    // stop was pressed.
    EXPECT_EQ(unanswered(model.requests().last()), 0);
}

TEST_F(AgentWithItsBackEnd, AnAttachedPdfReachesTheModelAsItsText)
{
    const QString path
        = root.write(QStringLiteral("files/report.pdf"), one_page_pdf("Quarterly numbers 1234"));
    // Dumping the path as JSON yields a quoted, escaped JavaScript string for %1. The returned
    // "text:att-1" shows the PDF was already turned into text before the message is sent.
    ASSERT_EQ(
        value(QStringLiteral(
            "(async () => { const { zarn } = await import('./js/shared/bridge.js'); const { ui } = "
            "await "
            "import('./app.js');"
            " await ui.agent.files.attachFrom(() => zarn.agentFiles.read([%1]), ['report.pdf']);"
            " return ui.agent.files.ready().map((f) => f.kind + ':' + f.id); })()")
                  .arg(QString::fromStdString(json(path.toStdString()).dump()))),
        json({ "text:att-1" }));
    send("Summarise the attached report");
    ASSERT_TRUE(page->wait_for(
        QStringLiteral("!!document.querySelector('#messages .msg.assistant h2')"), 30000));
    const auto [text, after] = last_turn(model.requests().last());
    // Nothing follows the user's message, so the file's text came within it and not through a tool
    // call.
    EXPECT_EQ(after, 0);
    EXPECT_NE(text.find("<file name=\"report.pdf\" id=\"att-1\">\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Quarterly numbers 1234"), std::string::npos) << text;
    // The chip of the sent file goes with the user's message.
    EXPECT_EQ(value(QStringLiteral(
                  "document.querySelector('#messages .msg.user .chip-name').textContent")),
        "report.pdf");
}
