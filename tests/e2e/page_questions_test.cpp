// A page's questions in the built program on a display of its own, answered with the X
// server's keys and clicks as a user gives them: confirm and prompt, the question whether a
// page may be left, and alerts that come again and again.
#include <QElapsedTimer>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"
#include "e2e/x_input.h"
#include "fakes/static_http_server.h"

using namespace velok;
using namespace velok::test;

namespace {

// The line the program writes when a page begins to wait for its user's answer.
const QString k_asks = QStringLiteral("a page waits for its user's answer:");

class PageQuestions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = x.start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        server.set_page("/a", "<!doctype html><title>A</title><p>a</p>");
        server.set_page("/b", "<!doctype html><title>B</title><p>b</p>");
        server.set_page("/c", "<!doctype html><title>C</title><p>c</p>");
        server.set_page("/questions", R"html(<!doctype html><title>Questions</title>
<button id="ask" style="width:300px;height:200px">ask</button>
<script>
document.getElementById('ask').addEventListener('click', () => {
  const confirmed = confirm('Delete it?');
  const named = prompt('Your name?', 'default');
  window.answers = [confirmed, named];
});
</script>)html");
        server.set_page("/draft", R"html(<!doctype html><title>Draft</title>
<textarea id="draft" style="width:300px;height:200px"></textarea>
<p><a id="next" href="/b" style="font-size:30px">next</a></p>
<script>
addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'unsaved'; });
</script>)html");
        server.set_page("/alerts", R"html(<!doctype html><title>Alerts</title>
<button id="ask" style="width:300px;height:200px"
  onclick="window.clicks = (window.clicks || 0) + 1; alert('Wait'); window.done = true">ask</button>)html");
        root.write("data/settings/settings.json", R"({"welcomeDone": true})");
        started = true;
        ASSERT_TRUE(x.start_shown(app, ui, port, window));
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(app.stop(), 0);
        }
    }

    QString url(const char *path) { return QString::fromUtf8(server.url(path)); }

    // A new active tab on the page, its driver connected once it has loaded.
    ::testing::AssertionResult open(PageDriver &page, const char *path)
    {
        if (!ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: '%1', active: true })")
                         .arg(url(path)),
                30000))
            return ::testing::AssertionFailure() << "tab_create: " << ui.last_error();
        if (!page.connect_loaded(port, url(path)))
            return ::testing::AssertionFailure() << "the page: " << page.last_error();
        if (!page.wait_for(QStringLiteral("document.visibilityState === 'visible'")))
            return ::testing::AssertionFailure() << "the page is not shown";
        return ::testing::AssertionSuccess();
    }

    // A real click on an element of the shown tab's page: where the page view sits in the
    // window, plus where the element sits in the page.
    ::testing::AssertionResult click_in_page(PageDriver &page, const QString &selector)
    {
        const auto corner = ui.eval(QStringLiteral(
            "(() => { const r = document.querySelector('#viewport').getBoundingClientRect();"
            " return [r.x, r.y]; })()"));
        const auto at = centre(page, selector);
        if (!corner || !corner->is_array() || corner->size() != 2 || !at)
            return ::testing::AssertionFailure() << "no place for " << selector.toStdString();
        return click(x.display(), window, (*corner)[0].get<double>() + at->first,
            (*corner)[1].get<double>() + at->second);
    }
    ::testing::AssertionResult click_in_ui(const QString &selector)
    {
        const auto at = centre(ui, selector);
        if (!at)
            return ::testing::AssertionFailure() << "no " << selector.toStdString() << " in the UI";
        return click(x.display(), window, at->first, at->second);
    }
    ::testing::AssertionResult key(const QString &name)
    {
        return keys(x.display(), window, { QStringLiteral("key"), name });
    }
    ::testing::AssertionResult type(const QString &text)
    {
        return keys(x.display(), window, { QStringLiteral("type"), text });
    }
    // An address typed into the address bar and sent with Enter, with the user's keys.
    ::testing::AssertionResult type_address(const QString &text)
    {
        if (auto r = click_in_ui(QStringLiteral("#address")); !r)
            return r;
        if (auto r = key(QStringLiteral("ctrl+a")); !r)
            return r;
        if (auto r = type(text); !r)
            return r;
        return key(QStringLiteral("Return"));
    }

    // Waits until the program has said that one more page waits for its user.
    bool asked(qsizetype before)
    {
        return wait_until([&] { return app.output().count(k_asks) > before; }, 15000);
    }
    qsizetype asks() { return app.output().count(k_asks); }

    // The active tab's address as the tab list gives it.
    std::string active_url()
    {
        const std::optional<json> v = ui.eval(QStringLiteral(
            "__VELOK__.invoke('tab_list').then((l) => l.tabs.find((t) => t.id === l.activeId))"
            ".then((t) => t ? t.url : 'no tab')"));
        return v && v->is_string() ? v->get<std::string>() : "failed: " + ui.last_error();
    }
    bool at(const char *path)
    {
        const std::string want = server.url(path).toStdString();
        return wait_until(
            [&] {
                const std::optional<json> v = ui.eval(QStringLiteral(
                    "__VELOK__.invoke('tab_list').then((l) => l.tabs.find((t) => t.id === "
                    "l.activeId)).then((t) => t && !t.loading ? t.url : '')"));
                return v && *v == json(want);
            },
            15000);
    }

    // The UI answers within a second, and so does another tab's page, while a page waits.
    void program_answers(const json &other_tab)
    {
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(ui.eval(QStringLiteral("1 + 1"), 1000), json(2)) << ui.last_error();
        EXPECT_LT(clock.elapsed(), 1000);
        if (other_tab.is_number()) {
            EXPECT_EQ(ui.eval(QStringLiteral("__VELOK__.invoke('tab_eval', { id: %1, script: "
                                             "'2 + 2' })")
                                  .arg(other_tab.get<int>()),
                          3000),
                json(4))
                << ui.last_error();
        }
    }

    json active_id()
    {
        return ui.eval(QStringLiteral("__VELOK__.invoke('tab_list').then((l) => l.activeId)"))
            .value_or(json());
    }

    ManagedDisplay x;
    StaticHttpServer server;
    TempFolder root;
    AppProcess app { root };
    bool started = false;
    int port = 0;
    QString window;
    PageDriver ui;
};

} // namespace

// The card takes the keys: Enter answers "OK", Escape "Cancel", a typed text is the prompt's
// answer; the page gets each, while the UI and another tab go on answering.
TEST_F(PageQuestions, ConfirmAndPromptGetTheUsersAnswers)
{
    PageDriver other, page;
    ASSERT_TRUE(open(other, "/a"));
    const json other_id = active_id();
    ASSERT_TRUE(open(page, "/questions"));
    const struct
    {
        const char *name;
        std::vector<QStringList> confirm; // xdotool commands
        std::vector<QStringList> prompt;
        json answers;
    } cases[] = {
        { "Enter, then a typed name and Enter", { { "key", "Return" } },
            { { "type", "Ann" }, { "key", "Return" } }, json::array({ true, "Ann" }) },
        { "Escape on both", { { "key", "Escape" } }, { { "key", "Escape" } },
            json::array({ false, nullptr }) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(page.eval(QStringLiteral("window.answers = null; true")));
        const qsizetype before = asks();
        ASSERT_TRUE(click_in_page(page, QStringLiteral("#ask")));
        ASSERT_TRUE(asked(before)) << app.output().toStdString();
        program_answers(other_id);
        for (const QStringList &k : c.confirm)
            ASSERT_TRUE(keys(x.display(), window, k));
        ASSERT_TRUE(asked(before + 1)) << app.output().toStdString();
        for (const QStringList &k : c.prompt)
            ASSERT_TRUE(keys(x.display(), window, k));
        EXPECT_TRUE(page.wait_for(QStringLiteral("window.answers !== null")));
        EXPECT_EQ(page.eval(QStringLiteral("window.answers")), c.answers);
    }
}

// The tab closed with its close button while its page waits: the tab goes, nothing is left
// waiting, and the program answers on.
TEST_F(PageQuestions, ATabClosedWhileItsPageAsksGoes)
{
    PageDriver other, page;
    ASSERT_TRUE(open(other, "/a"));
    const json other_id = active_id();
    ASSERT_TRUE(open(page, "/questions"));
    const json asking = active_id();
    const qsizetype before = asks();
    ASSERT_TRUE(click_in_page(page, QStringLiteral("#ask")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(click_in_ui(QStringLiteral(".tab.active .close")));
    EXPECT_TRUE(wait_until([&] { return active_id() == other_id; }, 10000)) << active_id().dump();
    program_answers(other_id);
    const auto listed = ui.eval(
        QStringLiteral("__VELOK__.invoke('tab_list').then((l) => l.tabs.some((t) => t.id === %1))")
            .arg(asking.dump().c_str()));
    EXPECT_EQ(listed, json(false));
}

// A page with a draft asks before it is left: Escape ("Stay") keeps it with its draft; Enter
// ("Leave") carries out a typed address, a link and Back. The agent's navigation meanwhile gets
// a text it can read.
TEST_F(PageQuestions, APageWithADraftIsLeftOrKeptAsTheUserSays)
{
    PageDriver page;
    ASSERT_TRUE(open(page, "/a"));
    const auto to_draft = [&] {
        ASSERT_TRUE(type_address(url("/draft")));
        ASSERT_TRUE(at("/draft")) << active_url();
        ASSERT_TRUE(page.connect_loaded(port, url("/draft"))) << page.last_error();
        ASSERT_TRUE(click_in_page(page, QStringLiteral("#draft")));
        ASSERT_TRUE(type(QStringLiteral("mine")));
        ASSERT_TRUE(
            page.wait_for(QStringLiteral("document.getElementById('draft').value === 'mine'")));
    };
    to_draft();

    // Stay, by Escape.
    qsizetype before = asks();
    ASSERT_TRUE(type_address(url("/c")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    program_answers(nullptr);
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_EQ(
        page.eval(QStringLiteral("[location.pathname, document.getElementById('draft').value]")),
        json::array({ "/draft", "mine" }));
    EXPECT_EQ(active_url(), server.url("/draft").toStdString());

    // The agent's navigation is told that the page waits for its user, and the page stays.
    before = asks();
    const auto tool = ui.eval(
        QStringLiteral(
            "(async () => { const { zarn } = await import('./js/shared/bridge.js');"
            " const { BrowserTools } = await import('./js/agent/tools.js');"
            " try { await new BrowserTools({ zarn }).execute('browser_navigate', { url: '%1' });"
            " return 'navigated'; } catch (e) { return String(e && e.message || e); } })()")
            .arg(url("/c")),
        30000);
    EXPECT_EQ(tool, json("Страница ждёт ответа пользователя на свой вопрос")) << ui.last_error();
    EXPECT_GT(asks(), before);
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_EQ(page.eval(QStringLiteral("location.pathname")), json("/draft"));

    // Leave, by Enter: a typed address.
    before = asks();
    ASSERT_TRUE(type_address(url("/c")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(key(QStringLiteral("Return")));
    EXPECT_TRUE(at("/c")) << active_url();

    // A link of the page.
    to_draft();
    before = asks();
    ASSERT_TRUE(click_in_page(page, QStringLiteral("#next")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(key(QStringLiteral("Return")));
    EXPECT_TRUE(at("/b")) << active_url();

    // Back from the toolbar: the card leaves the keys in the toolbar until the user comes to
    // the page.
    to_draft();
    before = asks();
    ASSERT_TRUE(click_in_ui(QStringLiteral("#back")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(click_in_page(page, QStringLiteral("#draft")));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    EXPECT_TRUE(at("/b")) << active_url();
}

// An alert waits for the user and holds only its page: the UI and another tab answer within a
// second meanwhile; Enter on the card closes it, and presses nothing of the page behind it.
TEST_F(PageQuestions, AnAlertWaitsAndHoldsOnlyItsPage)
{
    PageDriver other, page;
    ASSERT_TRUE(open(other, "/a"));
    const json other_id = active_id();
    ASSERT_TRUE(open(page, "/alerts"));
    const qsizetype before = asks();
    ASSERT_TRUE(click_in_page(page, QStringLiteral("#ask")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    program_answers(other_id);
    ASSERT_TRUE(key(QStringLiteral("Return")));
    EXPECT_TRUE(page.wait_for(QStringLiteral("window.done === true")));
    EXPECT_EQ(page.eval(QStringLiteral("window.clicks")), json(1));
    EXPECT_EQ(asks(), before + 1);
}

// Closing a tab with a typed draft asks first: Ctrl+W and Escape ("Stay") keep the page and its
// draft, Ctrl+W and Enter ("Leave") close the tab; the agent's close tool is told that the page
// waits for its user. Quitting with such a page asks once how many pages may lose changes;
// Escape ("Stay") keeps the program and the draft.
TEST_F(PageQuestions, ClosingOrQuittingWithADraftAsksFirst)
{
    PageDriver other, page;
    ASSERT_TRUE(open(other, "/a"));
    const json other_id = active_id();
    ASSERT_TRUE(open(page, "/draft"));
    const json draft_id = active_id();
    ASSERT_TRUE(click_in_page(page, QStringLiteral("#draft")));
    ASSERT_TRUE(type(QStringLiteral("mine")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.getElementById('draft').value === 'mine'")));
    const auto tab_listed = [&](const json &id) {
        return ui.eval(QStringLiteral(
            "__VELOK__.invoke('tab_list').then((l) => l.tabs.some((t) => t.id === %1))")
                           .arg(QString::fromStdString(id.dump())));
    };

    // Quit, and stay: the question is a window of its own, which has the keys.
    ASSERT_TRUE(key(QStringLiteral("ctrl+q")));
    ASSERT_TRUE(
        app.wait_for_output(QStringLiteral("quit asked: pages that may lose changes 1"), 15000))
        << app.output().toStdString();
    QString question;
    ASSERT_TRUE(wait_until(
        [&] {
            const QString shown = xdo(x.display(),
                { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--pid"), QString::number(app.pid()) })
                                      .value_or(QString());
            for (const QString &w : shown.split(u'\n', Qt::SkipEmptyParts))
                if (w != window)
                    question = w;
            return !question.isEmpty();
        },
        10000));
    ASSERT_TRUE(keys(x.display(), question, { QStringLiteral("key"), QStringLiteral("Escape") }));
    program_answers(other_id);
    EXPECT_EQ(page.eval(QStringLiteral("document.getElementById('draft').value")), json("mine"));

    // Close, and stay.
    ASSERT_TRUE(click_in_page(page, QStringLiteral("#draft")));
    qsizetype before = asks();
    ASSERT_TRUE(key(QStringLiteral("ctrl+w")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_EQ(page.eval(QStringLiteral("document.getElementById('draft').value")), json("mine"));
    EXPECT_EQ(tab_listed(draft_id), json(true));

    // The agent's close tool gets a text the model can read, and the page stays.
    before = asks();
    const auto tool = ui.eval(
        QStringLiteral(
            "(async () => { const { zarn } = await import('./js/shared/bridge.js');"
            " const { BrowserTools } = await import('./js/agent/tools.js');"
            " try { await new BrowserTools({ zarn }).execute('browser_close_tab', { tab_id: %1 });"
            " return 'closed'; } catch (e) { return String(e && e.message || e); } })()")
            .arg(QString::fromStdString(draft_id.dump())),
        30000);
    EXPECT_EQ(tool, json("Страница ждёт ответа пользователя на свой вопрос")) << ui.last_error();
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_EQ(tab_listed(draft_id), json(true));

    // Close, and leave.
    before = asks();
    ASSERT_TRUE(key(QStringLiteral("ctrl+w")));
    ASSERT_TRUE(asked(before)) << app.output().toStdString();
    ASSERT_TRUE(key(QStringLiteral("Return")));
    EXPECT_TRUE(wait_until([&] { return tab_listed(draft_id) == json(false); }, 10000));
    EXPECT_EQ(active_id(), other_id);
}
