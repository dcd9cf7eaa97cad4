#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/ui_launch.h"

using namespace velok;
using namespace velok::test;

namespace {

// The program on a fresh data folder with its UI page open to the driver; the environment is
// the test's to set before `start`.
class SelftestCommands : public ::testing::Test
{
protected:
    // None of the mode's variables from the shell that runs the test: each test sets its own.
    SelftestCommands()
    {
        for (const QString &name : app.env().keys())
            if (name.startsWith(QLatin1String("ZARN_E2E")))
                app.env().remove(name);
    }

    void start()
    {
        app.debug_on();
        int port = 0;
        ASSERT_TRUE(test::start_with_ui(app, page, port));
        ASSERT_TRUE(
            page.wait_for(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'")))
            << page.last_error();
    }

    // A command's answer as {ok} or its refusal as {error}.
    json invoke(const char *name, const json &args = json::object(), int timeout_ms = 10000)
    {
        const auto answer
            = page.eval(QStringLiteral("__VELOK__.invoke('%1', %2).then((v) => ({ ok: v }), "
                                       "(e) => ({ error: String(e && e.message || e) }))")
                            .arg(QLatin1String(name), QString::fromStdString(args.dump())),
                timeout_ms);
        return answer ? *answer : json("no answer: " + page.last_error());
    }

    TempFolder root;
    AppProcess app { root };
    PageDriver page;
};

const json k_refused = { { "error", "only in self-test mode" } };

} // namespace

// Outside the mode only the configuration answers, and the page loads no self-test script.
TEST_F(SelftestCommands, WithoutTheVariablesOnlyTheConfigurationAnswers)
{
    start();
    EXPECT_EQ(invoke("e2e_config"),
        json::parse(R"({"ok":{"enabled":false,"base":null,"config2":null,"mireloBase":null}})"));
    EXPECT_EQ(invoke("e2e_import_config", { { "path", root.file("none.json").toStdString() } }),
        k_refused);
    EXPECT_EQ(invoke("e2e_mark", { { "name", "01-start" } }), k_refused);
    EXPECT_EQ(invoke("e2e_finish", { { "code", 0 }, { "report", "{}" } }), k_refused);
    EXPECT_EQ(invoke("e2e_voice_test", { { "on", false } }), k_refused);
    // The page's scripts as the engine's debugger lists them: its own main script (which carries
    // the modules it imports), and no self-test script.
    const auto scripts = page.parsed_scripts();
    ASSERT_TRUE(scripts) << page.last_error();
    const auto named = [&](std::string_view part) {
        return std::any_of(scripts->begin(), scripts->end(),
            [&](const std::string &url) { return url.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(named("velok://app/app.js")) << json(*scripts).dump();
    EXPECT_FALSE(named("selftest")) << json(*scripts).dump();
    EXPECT_EQ(app.stop(), 0);
}

// The report path alone gives marks and the report: the mark file holds exactly the name until
// the driver deletes it, a report that cannot be written leaves the program running, and a
// written one ends it with the code asked for.
TEST_F(SelftestCommands, TheReportPathAloneGivesMarksAndTheReport)
{
    const QString report = root.file("report.json");
    app.env().insert(QStringLiteral("ZARN_E2E_REPORT"), report);
    app.env().insert(QStringLiteral("ZARN_E2E_BASE"), QStringLiteral("http://127.0.0.1:9"));
    start();
    const json config = invoke("e2e_config");
    EXPECT_EQ(config["ok"]["enabled"], false);
    EXPECT_EQ(config["ok"]["base"], "http://127.0.0.1:9");
    EXPECT_EQ(invoke("e2e_import_config", { { "path", root.file("none.json").toStdString() } }),
        k_refused);

    QByteArray seen;
    QElapsedTimer clock;
    // The driver's part: read the mark, then clear it after a while.
    QTimer::singleShot(1500, [&] {
        QFile f(report + ".mark");
        if (f.open(QIODevice::ReadOnly))
            seen = f.readAll();
        clock.start();
        QFile::remove(report + ".mark");
    });
    EXPECT_EQ(
        invoke("e2e_mark", { { "name", "07-profile ü" } }, 20000), json({ { "ok", nullptr } }));
    ASSERT_TRUE(clock.isValid()) << "the mark came back before its file was deleted";
    // Back about 100 ms after the deletion (the answer's way to this driver included), not
    // seconds later.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(seen, QByteArray("07-profile ü"));

    // The program may end before its answer reaches the page, and before the debugging
    // protocol's answer to the evaluation reaches this driver: neither is waited for; the exit
    // code and the file below tell whether the call arrived.
    page.eval(QStringLiteral("__VELOK__.invoke('e2e_finish', { code: 3, report: "
                             "'{\\n  \"results\": []\\n}' }), true"));
    EXPECT_EQ(app.wait_exit(30000), 3) << app.output().toStdString();
    EXPECT_EQ(root.read("report.json"), QByteArray("{\n  \"results\": []\n}"));
}

// A report in a folder that does not exist is refused with the system's words; the program goes on.
TEST_F(SelftestCommands, AReportThatCannotBeWrittenLeavesTheProgramRunning)
{
    app.env().insert(QStringLiteral("ZARN_E2E_REPORT"), root.file("missing/report.json"));
    start();
    EXPECT_EQ(invoke("e2e_finish", { { "code", 1 }, { "report", "{}" } }),
        json({ { "error", "No such file or directory" } }));
    EXPECT_EQ(invoke("e2e_mark", { { "name", "x" } }),
        json({ { "error", "No such file or directory" } }));
    EXPECT_EQ(app.wait_exit(1000), -1);
    EXPECT_EQ(page.eval(QStringLiteral("1 + 1")), json(2));
    EXPECT_EQ(app.stop(), 0);
}
