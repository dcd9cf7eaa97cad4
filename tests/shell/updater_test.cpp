#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

#include "fakes/minisign_signer.h"
#include "fakes/static_http_server.h"
#include "fakes/unaccepting_port.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "settings/settings_store.h"
#include "shell/update_commands.h"
#include "shell/updater.h"
#include "support/log_watch.h"
#include "support/task_command.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::shell;
using namespace velok;
using velok::test::MinisignSigner;
using velok::test::StaticHttpServer;
using velok::test::TempFolder;
using velok::test::UnacceptingPort;

namespace {

const QByteArray k_endpoint_path = "/velok/stable/update/linux/x86_64/0.4.0";

// kernel::Runs a coroutine of the updater on the runtime thread and waits for it on this one, where
// the fake server answers.
template <class T> std::optional<T> run_on_runtime(std::function<QCoro::Task<T>()> task)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::optional<T>>();
    host::Runtime::instance().spawn([task, done, result]() -> QCoro::Task<void> {
        auto running = task();
        result->emplace(co_await running);
        done->store(true);
    });
    if (!velok::test::wait_until([&] { return done->load(); }, 20000))
        return std::nullopt;
    return *result;
}

// A scratch install tree with an executable, and a package that replaces it.
struct Install
{
    TempFolder folder;
    QString dir() const { return folder.file("velok"); }

    Install()
    {
        folder.write("velok/velok-app", "#!/bin/sh\necho old\n");
        folder.write("velok/lib/old.so", "old library");
        QFile::setPermissions(folder.file("velok/velok-app"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // A tar archive of a tree holding `files`.
    QByteArray package(const QMap<QString, QByteArray> &files) const
    {
        TempFolder tree;
        for (auto it = files.begin(); it != files.end(); ++it) {
            tree.write("t/" + it.key(), it.value());
            if (it.key() == QLatin1String("velok-app"))
                QFile::setPermissions(tree.file("t/velok-app"),
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QProcess tar;
        tar.start(QStringLiteral("tar"),
            { QStringLiteral("-czf"), tree.file("p.tar.gz"), QStringLiteral("-C"), tree.file("t"),
                QStringLiteral(".") });
        tar.waitForFinished();
        return tree.read("p.tar.gz");
    }
};

struct Events
{
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::vector<std::string> order; // "cleanup", "restart"
    QString restarted;
};

class UpdaterTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { host::Runtime::instance().start(); }

    void serve_offer(const QByteArray &package, const QByteArray &signature_file,
        StaticHttpServer::Response package_answer = {})
    {
        package_answer.body = package;
        if (package_answer.pieces == 1)
            package_answer.pieces = 8;
        server.set("/pkg.tar.gz", package_answer);
        const json offer = { { "version", "0.5.0" }, { "notes", "Faster tabs" },
            { "pub_date", "2025-06-01T12:00:00Z" },
            { "url", server.url("/pkg.tar.gz").toStdString() },
            { "signature", signature_file.toBase64().toStdString() } };
        server.set(
            k_endpoint_path, { 200, "application/json", QByteArray::fromStdString(offer.dump()) });
    }

    std::shared_ptr<Updater> make(
        const QByteArray &pubkey_base64, QByteArray base = {}, int timeout_ms = 5000)
    {
        if (base.isEmpty())
            base = server.url("");
        UpdaterConfig config;
        config.section
            = { { "endpoints",
                    { (base + "/velok/stable/update/{{target}}/{{arch}}/{{current_version}}")
                            .toStdString() } },
                  { "pubkey", pubkey_base64.toStdString() } };
        config.current_version = QStringLiteral("0.4.0");
        config.current = { 0, 4, 0 };
        config.install_dir = install.dir();
        config.executable_name = QStringLiteral("velok-app");
        config.timeout_ms = timeout_ms;
        UpdaterHooks hooks;
        hooks.exit_cleanup = [e = events]() -> QCoro::Task<void> {
            std::lock_guard g(e->mutex);
            e->order.push_back("cleanup");
            co_return;
        };
        hooks.restart = [e = events](const QString &exe) {
            std::lock_guard g(e->mutex);
            e->order.push_back("restart");
            e->restarted = exe;
        };
        hooks.progress = [e = events](std::uint64_t received, std::optional<std::uint64_t> total) {
            std::lock_guard g(e->mutex);
            e->progress.emplace_back(received, total);
        };
        return std::make_shared<Updater>(std::move(config), std::move(hooks));
    }

    core::Result<json> check(const std::shared_ptr<Updater> &u)
    {
        return *run_on_runtime<core::Result<json>>([u] { return u->check_update(); });
    }
    core::Result<void> install_update(const std::shared_ptr<Updater> &u)
    {
        return *run_on_runtime<core::Result<void>>([u] { return u->install_update(); });
    }
    void expect_old_tree_untouched()
    {
        EXPECT_EQ(install.folder.read("velok/velok-app"), "#!/bin/sh\necho old\n");
        EXPECT_TRUE(install.folder.exists("velok/lib/old.so"));
        EXPECT_EQ(QDir(install.folder.path())
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList { QStringLiteral("velok") });
        std::lock_guard g(events->mutex);
        EXPECT_TRUE(events->order.empty());
    }

    StaticHttpServer server;
    Install install;
    MinisignSigner signer;
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

} // namespace

TEST_F(UpdaterTest, CheckFindsAnOfferAndStoresIt)
{
    serve_offer("bytes", signer.sign("bytes"));
    auto updater = make(signer.public_key_base64());
    auto status = check(updater);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->dump(),
        R"({"configured":true,"current":"0.4.0","available":true,"version":"0.5.0","notes":"Faster tabs","date":"2025-06-01 12:00:00.0 +00:00:00"})");
    EXPECT_EQ(server.count(k_endpoint_path), 1);
    ASSERT_TRUE(updater->pending_update());
    EXPECT_EQ(updater->pending_update()->version, QStringLiteral("0.5.0"));

    // A failing check keeps the stored offer; one that finds nothing empties it.
    server.set(k_endpoint_path, { 500, "text/plain", "down" });
    EXPECT_EQ(check(updater).error(), "the update server answered with status 500");
    EXPECT_TRUE(updater->pending_update());
    server.set(k_endpoint_path, { 204, "text/plain", "" });
    EXPECT_EQ(check(updater)->dump(), R"({"configured":true,"current":"0.4.0","available":false})");
    EXPECT_FALSE(updater->pending_update());
}

// Installing works on the offer the last good check stored, and asks the endpoint only when
// none is stored.
TEST_F(UpdaterTest, InstallUsesTheStoredOfferOrAsksAgain)
{
    const QByteArray package = install.package({ { "velok-app", "new" } });
    serve_offer(package, signer.sign(package));
    auto updater = make(signer.public_key_base64());
    ASSERT_TRUE(check(updater).ok());
    // A check that fails afterwards keeps the offer, and installing asks nobody.
    server.set(k_endpoint_path, { 503, "text/plain", "busy" });
    ASSERT_FALSE(check(updater).ok());
    const int asked = server.count(k_endpoint_path);
    auto r = install_update(updater);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server.count(k_endpoint_path), asked);
    EXPECT_EQ(install.folder.read("velok/velok-app"), "new");

    // After a check that found nothing, installing asks again and finds nothing either.
    auto none = make(signer.public_key_base64());
    server.set(k_endpoint_path, { 204, "text/plain", "" });
    ASSERT_TRUE(check(none).ok());
    const int before = server.count(k_endpoint_path);
    EXPECT_EQ(install_update(none).error(), "Обновлений нет");
    EXPECT_EQ(server.count(k_endpoint_path), before + 1);
    // With the endpoint down the installation fails with the check's text.
    server.set(k_endpoint_path, { 500, "text/plain", "down" });
    EXPECT_EQ(install_update(none).error(), "the update server answered with status 500");
}

TEST_F(UpdaterTest, UnconfiguredUpdaterAsksNobody)
{
    auto updater = make("  ");
    EXPECT_EQ(check(updater)->dump(), R"({"configured":false,"current":"0.4.0"})");
    EXPECT_EQ(install_update(updater).error(), "Обновлений нет");
    EXPECT_EQ(server.count(k_endpoint_path), 0);
}

// A server that cannot be reached, or does not answer in time, is named once, in a source text
// that the interface translates whole.
TEST_F(UpdaterTest, AnUnansweredCheckSaysSoOnceInTheUsersWords)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QByteArray refused = "http://127.0.0.1:" + QByteArray::number(closed.serverPort());
    closed.close();
    UnacceptingPort silent;
    ASSERT_TRUE(silent.ready());
    const struct
    {
        QByteArray base;
        int timeout_ms;
        const char *said;
    } cases[] = {
        { refused, 5000, "Сервер обновлений 127.0.0.1 недоступен" },
        { silent.base(), 300, "Сервер обновлений 127.0.0.1 не ответил вовремя" },
    };
    for (const auto &c : cases) {
        auto updater = make(signer.public_key_base64(), c.base, c.timeout_ms);
        const core::Result<json> checked = check(updater);
        ASSERT_FALSE(checked) << checked->dump();
        EXPECT_EQ(checked.error(), c.said);
        EXPECT_EQ(install_update(updater).error(), c.said);
    }
}

TEST_F(UpdaterTest, GoodPackageIsDownloadedWithProgressAndInstalled)
{
    const QByteArray package = install.package(
        { { "velok-app", "#!/bin/sh\necho new\n" }, { "lib/new.so", QByteArray(64 * 1024, 'n') } });
    serve_offer(package, signer.sign(package));
    auto updater = make(signer.public_key_base64());

    // Nothing stored yet: installing checks first.
    auto r = install_update(updater);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server.count(k_endpoint_path), 1);

    EXPECT_EQ(install.folder.read("velok/velok-app"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(install.folder.exists("velok/lib/new.so"));
    EXPECT_FALSE(install.folder.exists("velok/lib/old.so"));
    // Only the install tree is left beside it: no staging, no old tree, no package.
    EXPECT_EQ(QDir(install.folder.path())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("velok") });

    std::lock_guard g(events->mutex);
    EXPECT_EQ(events->order, (std::vector<std::string> { "cleanup", "restart" }));
    EXPECT_EQ(events->restarted, QDir(install.dir()).filePath(QStringLiteral("velok-app")));
    ASSERT_GT(events->progress.size(), 1u);
    std::uint64_t last = 0;
    for (const auto &[received, total] : events->progress) {
        EXPECT_GT(received, last);
        last = received;
        EXPECT_EQ(total, std::uint64_t(package.size()));
    }
    EXPECT_EQ(last, std::uint64_t(package.size()));
}

TEST_F(UpdaterTest, PackageWithoutLengthReportsNoTotal)
{
    const QByteArray package = install.package({ { "velok-app", "new" } });
    StaticHttpServer::Response streamed;
    streamed.content_length = false;
    serve_offer(package, signer.sign(package, false), streamed);
    auto updater = make(signer.public_key_base64());
    ASSERT_TRUE(install_update(updater).ok());
    std::lock_guard g(events->mutex);
    ASSERT_FALSE(events->progress.empty());
    for (const auto &p : events->progress)
        EXPECT_FALSE(p.second);
    EXPECT_EQ(events->progress.back().first, std::uint64_t(package.size()));
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheInstallAlone)
{
    const QByteArray package = install.package({ { "velok-app", "new" } });
    const MinisignSigner stranger;
    QByteArray tampered = package;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x20);
    const QByteArray no_program = install.package({ { "README", "no program here" } });
    const struct
    {
        const char *name;
        QByteArray served;
        QByteArray signature;
        QByteArray key;
        const char *error;
    } cases[] = {
        { "tampered package", tampered, signer.sign(package), signer.public_key_base64(),
            "the update's signature does not match" },
        { "signed with another key", package, stranger.sign(package), signer.public_key_base64(),
            "the update is signed with another key" },
        { "the program trusts another key", package, signer.sign(package),
            stranger.public_key_base64(), "the update is signed with another key" },
        { "no program in the package", no_program, signer.sign(no_program),
            signer.public_key_base64(), "the update package holds no velok-app" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve_offer(c.served, c.signature);
        auto updater = make(c.key);
        auto r = install_update(updater);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        expect_old_tree_untouched();
        // The offer stays stored and the single-flight flag is clear: a retry downloads again.
        EXPECT_TRUE(updater->pending_update());
        EXPECT_EQ(install_update(updater).error(), c.error);
    }
}

TEST_F(UpdaterTest, SecondInstallWhileOneRunsIsRefused)
{
    const QByteArray package = install.package({ { "velok-app", "new" } });
    StaticHttpServer::Response slow;
    slow.pieces = 20;
    slow.piece_gap_ms = 50;
    serve_offer(package, signer.sign(package), slow);
    auto updater = make(signer.public_key_base64());
    ASSERT_TRUE(check(updater).ok());

    auto first_done = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<std::optional<core::Result<void>>>();
    host::Runtime::instance().spawn([updater, first, first_done]() -> QCoro::Task<void> {
        auto installing = updater->install_update();
        first->emplace(co_await installing);
        first_done->store(true);
    });
    ASSERT_TRUE(velok::test::wait_until([&] {
        std::lock_guard g(events->mutex);
        return !events->progress.empty();
    }));
    EXPECT_EQ(install_update(updater).error(), "Обновление уже загружается");
    ASSERT_TRUE(velok::test::wait_until([&] { return first_done->load(); }, 20000));
    EXPECT_TRUE(first->value().ok()) << first->value().error();
    EXPECT_EQ(install.folder.read("velok/velok-app"), "new");
}

// The two commands answer with the updater's status and failure texts, and install the offer
// that the check stored.
TEST_F(UpdaterTest, CommandsAnswerWithTheUpdatersResults)
{
    register_update_commands();
    host::AppHost app(context::AssetTable({}, {}));
    kernel::AppState state;
    auto run = [&](const char *name) {
        return test::run_task_command(app, state, name, json::object());
    };

    state.updater = make("  ");
    auto status = run("update_check");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->dump(), R"({"configured":false,"current":"0.4.0"})");
    EXPECT_EQ(run("update_install").error(), "Обновлений нет");

    const QByteArray package = install.package({ { "velok-app", "new" } });
    serve_offer(package, signer.sign(package));
    state.updater = make(signer.public_key_base64());
    status = run("update_check");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ((*status)["available"], true);
    EXPECT_EQ((*status)["version"], "0.5.0");
    server.set(k_endpoint_path, { 500, "text/plain", "down" });
    EXPECT_EQ(run("update_check").error(), "the update server answered with status 500");
    auto installed = run("update_install");
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(installed->is_null());
    EXPECT_EQ(install.folder.read("velok/velok-app"), "new");
    std::lock_guard g(events->mutex);
    EXPECT_EQ(events->order, (std::vector<std::string> { "cleanup", "restart" }));
}

// What installing runs before the restart is the program's own exit clean-up: every exit hook,
// once, on the main thread, and not again when the program then quits.
TEST_F(UpdaterTest, CleanUpBeforeTheRestartIsTheProgramsExitCleanUp)
{
    host::AppHost app(context::AssetTable({}, {}));
    auto ran = std::make_shared<std::vector<bool>>(); // on the main thread, per run
    app.on_exit([ran] { ran->push_back(host::is_main_thread()); });
    app.on_exit([ran] { ran->push_back(host::is_main_thread()); });
    const UpdaterHooks hooks = program_updater_hooks(app);
    auto done = run_on_runtime<bool>([hooks]() -> QCoro::Task<bool> {
        auto cleanup = hooks.exit_cleanup();
        co_await std::move(cleanup);
        co_return true;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(*ran, (std::vector<bool> { true, true }));
    app.run_exit_hooks(); // the quit that follows
    EXPECT_EQ(ran->size(), 2u);
}

// The start-up check waits its delay, then asks the server once and announces the offer to the
// UI; with `autoUpdate` off or in self-test mode it asks nobody.
TEST_F(UpdaterTest, StartUpCheckWaitsAndFollowsItsSwitches)
{
    serve_offer("bytes", signer.sign("bytes"));
    host::AppHost app(context::AssetTable({}, {}));
    auto *state = new kernel::AppState;
    app.manage(state);
    state->updater = make(signer.public_key_base64());
    state->settings = std::make_shared<core::Locked<settings::SettingsStore>>();
    auto announced = std::make_shared<std::atomic<int>>(0);
    kernel::set_event_sink(
        [announced](const QString &label, std::string_view event, const json &payload) {
            if (label == QLatin1String("ui") && event == "update:available"
                && payload.value("version", "") == "0.5.0")
                ++*announced;
        });

    struct Case
    {
        const char *name;
        bool auto_update;
        const char *self_test; // the value of ZARN_E2E, or unset
        bool offer; // the server offers a newer version
        int checks;
        int announcements;
    } cases[] = {
        { "at start-up", true, nullptr, true, 1, 1 },
        { "nothing newer", true, nullptr, false, 1, 0 },
        { "autoUpdate off", false, nullptr, true, 0, 0 },
        { "self-test mode", true, "1", true, 0, 0 },
        { "self-test mode, empty value", true, "", true, 0, 0 },
    };
    constexpr int delay_ms = 700;
    const velok::test::LogWatch log;
    const QString decided = QStringLiteral("start-up check");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state->settings->lock()->settings.auto_update = c.auto_update;
        if (c.self_test)
            qputenv("ZARN_E2E", c.self_test);
        else
            qunsetenv("ZARN_E2E");
        if (c.offer)
            serve_offer("bytes", signer.sign("bytes"));
        else
            server.set(k_endpoint_path, { 204, "text/plain", "" });
        const int asked = server.count(k_endpoint_path);
        const int heard = announced->load();
        const qsizetype requests_before = server.requests().size();
        const int decisions = log.count(decided);
        const qint64 called_ns = server.now_ns();
        announce_update(app, delay_ms);
        // The start-up check is done, or was never to be made: what it did is all there is.
        ASSERT_TRUE(log.wait_for(decided, decisions + 1));
        // Nothing before the delay is out.
        for (qsizetype i = requests_before; i < server.requests().size(); ++i)
            EXPECT_GE(server.requests()[i].arrived_ns - called_ns, qint64(delay_ms / 3) * 1000000);
        // Exactly one announcement per offer.
        EXPECT_EQ(announced->load(), heard + c.announcements);
        EXPECT_EQ(server.count(k_endpoint_path), asked + c.checks);
    }
    qunsetenv("ZARN_E2E");
    kernel::set_event_sink({});
}
