// The real program on a data folder damaged twice, on a full disk, and shared by a normal and a
// private window.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/mount.h>
#include <unistd.h>

#include "core/json.h"
#include "e2e/app_process.h"
#include "e2e/page_driver.h"

using namespace velok;
using namespace velok::test;

namespace {

QByteArray random_bytes(std::mt19937 &rng, int size)
{
    QByteArray out(size, '\0');
    for (char &c : out)
        c = char(rng() % 256);
    // Never the sealed files' magic: these bytes are damage, not a file of another key.
    out[0] = '\x9c';
    return out;
}

// A tmpfs of `mib` MiB mounted at `path` while it lives.
class Tmpfs
{
public:
    Tmpfs(const QString &path, int mib)
        : m_path(QFile::encodeName(path))
    {
        QDir().mkpath(path);
        const QByteArray options = "size=" + QByteArray::number(mib) + "m,mode=0700";
        if (::mount("tmpfs", m_path.constData(), "tmpfs", 0, options.constData()) == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    ~Tmpfs()
    {
        if (m_mounted)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string &error() const { return m_error; }

    // Writes a file until the disk takes no more.
    void fill(const QString &file) const
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'f');
        while (f.write(block) == block.size() && f.flush()) { }
        // What the last block did not fill: a byte at a time.
        while (f.write("f", 1) == 1 && f.flush()) { }
    }

private:
    QByteArray m_path;
    bool m_mounted = false;
    std::string m_error;
};

// A started program with its UI page driven over the debugging protocol.
struct Window
{
    AppProcess app;
    PageDriver page;

    explicit Window(const TempFolder &root)
        : app(root)
    {
        app.debug_on();
    }
    void start(const QStringList &args = {}) { app.start(args); }
    void connect()
    {
        ASSERT_NE(app.debug_port(), 0) << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        ASSERT_TRUE(page.connect(app.debug_port(), QStringLiteral("velok://app/index.html")))
            << page.last_error();
        // The page's start has had its answer (the toolbar is placed from it): what the
        // program writes at the start (the version it last ran) is on disk by then.
        ASSERT_TRUE(
            page.wait_for(QStringLiteral("!!document.querySelector('#app').dataset.tbPos"), 30000))
            << page.last_error();
    }
    // The command's result as {"ok": value}, or {"error": its failure text}.
    json invoke(const char *command, const json &args)
    {
        const auto r = page.eval(
            QStringLiteral("__VELOK__.invoke(%1, %2).then((v) => ({ ok: v === undefined ? null : "
                           "v }), (e) => ({ error: String(e && e.message || e) }))")
                .arg(QString::fromStdString(json(command).dump()),
                    QString::fromStdString(args.dump())),
            20000);
        return r ? *r : json { { "error", "no answer: " + page.last_error() } };
    }
    json update(const json &patch) { return invoke("settings_update", { { "patch", patch } }); }
    json storage(const char *op, const std::string &key, const json &value = nullptr)
    {
        return invoke("mirelo_storage", { { "op", op }, { "key", key }, { "value", value } });
    }
    json settings() { return invoke("get_state", json::object())["ok"]["settings"]; }
};

json settings_file(const TempFolder &root)
{
    return json::parse(root.read("data/settings/settings.json").toStdString(), nullptr, false);
}

} // namespace

TEST(SharedData, AStoreDamagedTwiceKeepsBothCopiesAndTellsWhereEach)
{
    TempFolder root;
    {
        Window first(root);
        first.start();
        first.connect();
        ASSERT_TRUE(first.update({ { "llmApiKey", "sk-e2e-twice" } }).contains("ok"));
        ASSERT_EQ(first.storage("put", "k", "v"), json({ { "ok", true } }));
        EXPECT_EQ(first.app.stop(), 0);
    }
    const char *files[] = { "settings/settings.json", "secure/passwords.json",
        "history/visits.json", "secure/mirelo-storage.json", "chat/index.json", "chat/chat-3.json",
        "secure/vault.key" };
    std::mt19937 rng(56);
    std::map<std::string, QByteArray> damage[2];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "damaged once" : "damaged again");
        for (const char *file : files) {
            damage[round][file] = random_bytes(rng, 64 + int(rng() % 200));
            root.write(QStringLiteral("data/") + file, damage[round][file]);
        }
        AppProcess app(root);
        app.start();
        const QString suffix = round == 0 ? QStringLiteral(".bad") : QStringLiteral(".bad.1");
        for (const char *file : files) {
            SCOPED_TRACE(file);
            const QString kept = root.file(QStringLiteral("data/") + file + suffix);
            // The notice names the copy that was really made.
            const QString told = QLatin1String(file) == QLatin1String("secure/vault.key")
                ? QStringLiteral("The old key was kept in the file ") + kept + '.'
                : QStringLiteral(": the file could not be opened; a copy of it was kept in the "
                                 "file ")
                    + kept + '.';
            EXPECT_TRUE(wait_until([&] { return app.output().contains(told); }, 30000))
                << told.toStdString() << "\n"
                << app.output().toStdString();
        }
        // Which chat did not open: the index was lost with it, so its name is its id.
        EXPECT_TRUE(app.output().contains(QStringLiteral("Chat “chat-3”: the file could not be")))
            << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        EXPECT_EQ(app.stop(), 0);
    }
    for (const char *file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(root.read(QStringLiteral("data/") + file + ".bad"), damage[0][file]);
        EXPECT_EQ(root.read(QStringLiteral("data/") + file + ".bad.1"), damage[1][file]);
    }
}

TEST(SharedData, OnAFullDiskSavesSayWhyAndWhatWasKeptIsWrittenOnceThereIsRoom)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    TempFolder root;
    Tmpfs disk(root.file("data"), 24);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    const QString fill = root.file("data/fill");
    {
        Window w(root);
        w.start();
        w.connect();
        ASSERT_EQ(w.update({ { "theme", "dark" } })["ok"]["theme"], "dark");
        ASSERT_EQ(w.storage("put", "before", "1"), json({ { "ok", true } }));
        const QByteArray settings_before = root.read("data/settings/settings.json");

        disk.fill(fill);
        const char *no_space = "No space left on device";
        struct Case
        {
            const char *what;
            json answer;
            const char *expected; // the start of the failure text
        } cases[] = {
            { "a setting", w.update({ { "accent", "#2e9d57" } }),
                "Настройки не сохранены: write failed: " },
            { "the model key", w.update({ { "llmApiKey", "sk-full-disk" } }),
                "Настройки не сохранены: llm-key: write failed: " },
            { "a page storage key", w.storage("put", "during", "2"), "write failed: " },
            { "a chat",
                w.invoke("session_save",
                    { { "session",
                        { { "id", "full" }, { "title", "t" }, { "log", json::array() } } } }),
                "write failed: " },
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(c.answer.contains("error")) << c.answer.dump();
            const std::string error = c.answer["error"].get<std::string>();
            EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
            EXPECT_NE(error.find(no_space), std::string::npos) << error;
        }
        // The old files stay whole; the run keeps the changes.
        EXPECT_EQ(root.read("data/settings/settings.json"), settings_before);
        EXPECT_EQ(w.settings()["accent"], "#2e9d57");
        EXPECT_EQ(w.settings()["hasApiKey"], true);
        EXPECT_EQ(w.storage("get", "during"), json({ { "ok", "2" } }));

        // Room again: the next save of anything writes what did not reach the disk.
        ASSERT_TRUE(QFile::remove(fill));
        ASSERT_EQ(w.update({ { "sidebarOpen", false } })["ok"]["sidebarOpen"], false);
        ASSERT_EQ(w.storage("put", "after", "3"), json({ { "ok", true } }));
        EXPECT_EQ(settings_file(root)["accent"], "#2e9d57");

        // Stopping on a full disk: what could not be written is said, not dropped silently.
        disk.fill(fill);
        EXPECT_TRUE(w.update({ { "theme", "light" } }).contains("error"));
        EXPECT_EQ(w.app.stop(), 0);
        EXPECT_TRUE(w.app.output().contains(
            QStringLiteral("settings not saved at exit: write failed: No space left on device")))
            << w.app.output().toStdString();
        ASSERT_TRUE(QFile::remove(fill));
    }
    Window again(root);
    again.start();
    again.connect();
    EXPECT_EQ(again.settings()["accent"], "#2e9d57");
    EXPECT_EQ(again.settings()["hasApiKey"], true);
    EXPECT_EQ(again.settings()["theme"], "dark");
    for (const auto &[key, value] :
        { std::pair { "before", "1" }, { "during", "2" }, { "after", "3" } })
        EXPECT_EQ(again.storage("get", key), json({ { "ok", value } })) << key;
    EXPECT_FALSE(again.app.output().contains(QStringLiteral("told the user: ")))
        << again.app.output().toStdString();
    EXPECT_EQ(again.app.stop(), 0);
}

TEST(SharedData, ANormalAndAPrivateWindowOnOneFolderLoseNothingOfEachOther)
{
    TempFolder root;
    {
        // Both start at once on an empty folder: one key is made, and both use it.
        Window normal(root);
        Window priv(root);
        normal.start();
        priv.start({ QStringLiteral("--private") });
        normal.connect();
        priv.connect();
        const QString log = QString::fromUtf8(root.read("local/Velok App/logs/vault.log"));
        EXPECT_EQ(log.count(QStringLiteral(" new key created\n")), 1) << log.toStdString();

        ASSERT_TRUE(normal.update({ { "theme", "dark" } }).contains("ok"));
        ASSERT_TRUE(priv.update({ { "accent", "#2e9d57" } }).contains("ok"));
        ASSERT_TRUE(normal.update({ { "welcomeDone", true } }).contains("ok"));
        ASSERT_TRUE(priv.update({ { "llmApiKey", "sk-from-private" } }).contains("ok"));
        ASSERT_TRUE(normal.update({ { "toolbar", { { "position", "left" } } } }).contains("ok"));
        const json file = settings_file(root);
        EXPECT_EQ(file["theme"], "dark");
        EXPECT_EQ(file["accent"], "#2e9d57");
        EXPECT_EQ(file["welcomeDone"], true);
        EXPECT_EQ(file["toolbar"]["position"], "left");

        ASSERT_EQ(normal.storage("put", "a", "1"), json({ { "ok", true } }));
        ASSERT_EQ(priv.storage("put", "b", "2"), json({ { "ok", true } }));
        ASSERT_EQ(normal.storage("put", "c", "3"), json({ { "ok", true } }));
        ASSERT_EQ(priv.storage("del", "a"), json({ { "ok", true } }));
        EXPECT_EQ(priv.app.stop(), 0);
        EXPECT_EQ(normal.app.stop(), 0);
    }
    // The next start opens everything both wrote, under the one key.
    Window after(root);
    after.start();
    after.connect();
    EXPECT_EQ(after.settings()["hasApiKey"], true);
    EXPECT_EQ(after.settings()["accent"], "#2e9d57");
    EXPECT_EQ(after.storage("get", "a"), json({ { "ok", nullptr } }));
    EXPECT_EQ(after.storage("get", "b"), json({ { "ok", "2" } }));
    EXPECT_EQ(after.storage("get", "c"), json({ { "ok", "3" } }));
    EXPECT_EQ(after.app.stop(), 0);
    EXPECT_FALSE(after.app.output().contains(QStringLiteral("told the user: ")))
        << after.app.output().toStdString();
    EXPECT_FALSE(after.app.output().contains(QStringLiteral("could not be opened")));
}
