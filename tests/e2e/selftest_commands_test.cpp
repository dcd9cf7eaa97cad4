#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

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
    EXPECT_EQ(page.eval(QStringLiteral("performance.getEntriesByType('resource')"
                                       ".some((e) => e.name.includes('selftest'))")),
        json(false));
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
    // Back on one of the next polls, not after the 15 s a mark that nobody clears costs.
    EXPECT_LT(clock.elapsed(), 10000);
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
