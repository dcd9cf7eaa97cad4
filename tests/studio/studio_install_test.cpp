/*
 * Takes the studio's installation through its whole course: a shell script is served over HTTPS on
 * the loopback, downloaded, compared with an approved digest and run in the test's home folder.
 * The script leaves traces there, a marker file and a link to the fake program, by which the tests
 * tell whether it ran and what it achieved. Messages and state events reach the tests through the
 * log and the fixture's event list. The server's certificate has to be trusted before the first
 * download, which happens when certificate() is first called.
 */
#include <QCryptographicHash>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "fakes/tls_server.h"
#include "studio/studio_install.h"
#include "studio_fixture.h"

using namespace velok;
using namespace velok::studio;
using velok::test::HttpsFileServer;
using velok::test::StudioFixture;

namespace {

// Made once and shared by all servers here. Trust is set for the whole process, so a new
// certificate for each test would only pile up; the static also keeps the returned reference
// valid.
const velok::test::TestCertificate &certificate()
{
    static const auto cert = [] {
        auto c = velok::test::make_test_certificate();
        velok::test::trust_for_this_process(c.certificate);
        return c;
    }();
    return cert;
}

// Lower-case hex, the form in which the approved digest is given to the installer.
std::string sha256(const QByteArray &body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().toStdString();
}

// An installer that reports, leaves the studio's program where it belongs (or not) and ends
// with the given code; with `gate` it first waits until that file exists.
QByteArray script(int code, bool leaves_program, const QString &gate = {})
{
    QByteArray s = "#!/bin/sh\n";
    if (!gate.isEmpty())
        s += "while [ ! -e '" + gate.toUtf8() + "' ]; do sleep 0.05; done\n";
    // The shell, not C++, fills in the two variables, so the line shows what environment the
    // installer was given. The second line goes to stderr to show that both streams are logged,
    // and the file "ran" proves the script was started.
    s += "echo \"installing into $UNSLOTH_STUDIO_HOME autostart=$UNSLOTH_SKIP_AUTOSTART\"\n"
         "echo 'progress 50%' >&2\n"
         "touch \"$UNSLOTH_STUDIO_HOME/ran\"\n";
    // FAKE_UNSLOTH is a string literal joined to its neighbours at compile time. The link lands
    // where the fixture's program_path() points.
    if (leaves_program)
        s += "mkdir -p \"$UNSLOTH_STUDIO_HOME/unsloth_studio/bin\"\n"
             "ln -s '" FAKE_UNSLOTH "' \"$UNSLOTH_STUDIO_HOME/unsloth_studio/bin/unsloth\"\n";
    return s + "exit " + QByteArray::number(code) + "\n";
}

// Each test gets a new home and state from the fixture, whose destructor also ends a studio
// process that is still running.
struct StudioInstall : ::testing::Test, StudioFixture
{
    core::Result<void> install(const InstallerSource &source)
    {
        return velok::test::finish(studio_install(state, source));
    }
    // The digest is taken from the body passed in, so it approves the download only if the server
    // was given the same bytes.
    InstallerSource approved(const HttpsFileServer &server, const QByteArray &body) const
    {
        return { QString::fromUtf8(server.url()), sha256(body) };
    }
};

} // namespace

TEST_F(StudioInstall, AnApprovedScriptRunsAndLeavesTheProgram)
{
    const QByteArray body = script(0, true);
    HttpsFileServer server(certificate(), "/install.sh", body);
    // Stands for output of an earlier run. A new installation starts with an empty log, so this
    // line may appear neither in the first state sent nor in the log at the end.
    state->log.lock()->append(QStringLiteral("from before"));

    auto r = install(approved(server, body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(find_studio_endpoint(*state));

    const auto sent = states();
    // Exactly two states are sent, one at the start and one at the end; progress lines go out as
    // log events instead.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0]["installing"]);
    EXPECT_EQ(sent[0]["log"], json::array());
    EXPECT_FALSE(sent[1]["installing"]);
    EXPECT_TRUE(sent[1]["installed"]);
    // Log events may still be on their way when the task ends, so the test waits for three: the
    // heading and the script's two lines. Only the heading has a fixed place, since stdout and
    // stderr are separate streams.
    ASSERT_TRUE(velok::test::wait_until([&] { return logged().size() >= 3; }));
    const QStringList lines = logged();
    EXPECT_EQ(lines.front(), QStringLiteral("Установка Unsloth: официальный установщик 127.0.0.1"));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("installing into ") + home() + QStringLiteral(" autostart=1")));
    EXPECT_TRUE(lines.contains(QStringLiteral("progress 50%")));
    EXPECT_FALSE(state->log.lock()->last(200).contains(QStringLiteral("from before")));
}

TEST_F(StudioInstall, AScriptThatIsNotTheApprovedOneNeverRuns)
{
    const QByteArray body = script(0, true);
    HttpsFileServer server(certificate(), "/install.sh", body);
    const QString url = QString::fromUtf8(server.url());
    struct Case
    {
        InstallerSource source;
        const char *message;
    };
    // One row for each check: a digest that differs from the downloaded script, no digest at all,
    // and an address without TLS.
    const Case cases[] = {
        { { url, sha256(body + "# changed\n") },
            "Установщик студии изменился и не совпадает с одобренным: он не запущен" },
        { { url, "" }, "Установщик студии не одобрен в этой сборке" },
        { { QString(url).replace(QStringLiteral("https:"), QStringLiteral("http:")), sha256(body) },
            "Адрес установщика студии должен начинаться с https://" },
    };
    for (const Case &c : cases) {
        auto r = install(c.source);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        // The message goes to the log as well as to the caller.
        EXPECT_EQ(state->log.lock()->newest().toStdString(), c.message);
        // A refusal has to release the flag, or the next case would be told that an installation
        // is already running.
        EXPECT_FALSE(state->installing);
    }
    // Only the changed script was fetched. The missing digest and the http address are turned down
    // before any download.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_FALSE(QFile::exists(home() + QStringLiteral("/ran")));
    EXPECT_FALSE(find_studio_endpoint(*state));
}

TEST_F(StudioInstall, HowTheScriptEndsDecidesTheOutcome)
{
    const QByteArray failing = script(1, false);
    HttpsFileServer server1(certificate(), "/install.sh", failing);
    auto r = install(approved(server1, failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Установщик завершился с ошибкой (exit code: 1)");

    // Exit code 0 is not enough: the program also has to be found afterwards.
    const QByteArray empty = script(0, false);
    HttpsFileServer server2(certificate(), "/install.sh", empty);
    r = install(approved(server2, empty));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Установщик завершился, но программа unsloth не найдена");
    EXPECT_EQ(state->log.lock()->newest(), QString::fromStdString(r.error()));

    // The server knows only /other.sh, so asking it for /install.sh gives a 404, and the correct
    // digest never comes into play.
    HttpsFileServer missing(certificate(), "/other.sh", empty);
    r = install({ QString::fromUtf8(missing.url())
                      .replace(QStringLiteral("/other.sh"), QStringLiteral("/install.sh")),
        sha256(empty) });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Не удалось скачать установщик студии: 404 Not Found");
}

TEST_F(StudioInstall, OneInstallationAtATime)
{
    const QString gate = dir.file("go");
    const QByteArray body = script(0, true, gate);
    HttpsFileServer server(certificate(), "/install.sh", body);
    // Started but not yet waited for; the gate file keeps its script running while the second
    // attempt is made.
    auto first = studio_install(state, approved(server, body));
    ASSERT_TRUE(velok::test::wait_until(
        [&] { return state->installing.load() && server.requests() == 1; }));
    auto second = velok::test::finish(studio_install(state, approved(server, body)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Установка уже идёт");
    // The refused attempt must leave the flag alone, because it belongs to the first installation.
    EXPECT_TRUE(state->installing);
    // Creating the gate file ends the script's wait, which looks for it every 0.05 seconds.
    dir.write("go", "");
    auto done = velok::test::finish(std::move(first));
    EXPECT_TRUE(done) << done.error();
    EXPECT_FALSE(state->installing);
}
