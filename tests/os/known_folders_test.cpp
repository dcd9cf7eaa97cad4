/*
 * Checks how the folder lookups respond to the process environment and the file system. The tests
 * of environment-based lookups hold an Env while they call the os functions, so every lookup sees
 * only the values chosen for that case and the old ones return afterwards. Environment variables
 * are shared by the whole process, so an Env has to stay alive until the last lookup that relies
 * on it. Files and folders are made under a TempFolder, and optional paths are turned into plain
 * strings for comparison.
 */
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "os/known_folders.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;

namespace {

// Sets (or, with nullptr, unsets) environment variables for one test.
class Env
{
public:
    Env(std::initializer_list<std::pair<const char *, const char *>> values)
    {
        for (const auto &[name, value] : values) {
            // The old state is saved before the change below. The separate set flag is kept
            // because an unset and an empty variable both read back as empty bytes.
            m_old.emplace_back(name, qEnvironmentVariableIsSet(name), qgetenv(name));
            if (value)
                qputenv(name, value);
            else
                qunsetenv(name);
        }
    }
    ~Env()
    {
        // Restoring runs in list order, so a name should appear once per Env: listed twice, its
        // last saved value would be the one set by the first entry.
        for (const auto &[name, was_set, value] : m_old)
            was_set ? (void)qputenv(name, value) : (void)qunsetenv(name);
    }

private:
    // Names are kept as bare pointers and must outlive the object; string literals do.
    std::vector<std::tuple<const char *, bool, QByteArray>> m_old;
};

std::string text(const std::optional<QString> &p)
{
    return p ? p->toStdString() : "(none)";
}

} // namespace

// The XDG variables count only when absolute; otherwise the home folder's defaults, and
// nothing at all without a home.
TEST(KnownFolders, XdgVariablesAndTheirFallbacks)
{
    // Inputs come first, then expected results; nullptr unsets a variable while "" sets it empty.
    // The second row also covers path cleaning: "/x/config/../conf/" becomes "/x/conf".
    const struct
    {
        const char *home, *config, *data, *tmp;
        const char *roaming, *local, *temp;
    } cases[] = {
        { "/home/u", "/x/config", "/x/data", "/x/tmp", "/x/config", "/x/data", "/x/tmp" },
        { "/home/u", "/x/config/../conf/", "/x//data", nullptr, "/x/conf", "/x/data", "/tmp" },
        { "/home/u", "relative/config", "", "relative", "/home/u/.config", "/home/u/.local/share",
            "/tmp" },
        { "/home/u", nullptr, nullptr, "", "/home/u/.config", "/home/u/.local/share", "/tmp" },
        { nullptr, nullptr, nullptr, nullptr, "(none)", "(none)", "/tmp" },
        { "relative-home", nullptr, "/x/data", nullptr, "(none)", "/x/data", "/tmp" },
    };
    for (const auto &c : cases) {
        // Built anew for each row and destroyed at the end of the pass, so no row inherits
        // another's variables.
        Env env { { "HOME", c.home }, { "XDG_CONFIG_HOME", c.config }, { "XDG_DATA_HOME", c.data },
            { "TMPDIR", c.tmp } };
        const std::string what = std::string("HOME=") + (c.home ? c.home : "-")
            + " CONFIG=" + (c.config ? c.config : "-") + " DATA=" + (c.data ? c.data : "-");
        EXPECT_EQ(text(os::roaming_app_data()), c.roaming) << what;
        EXPECT_EQ(text(os::local_app_data()), c.local) << what;
        EXPECT_EQ(os::temp_dir().toStdString(), c.temp) << what;
        // A relative home counts as none, so "relative-home" expects "(none)".
        EXPECT_EQ(text(os::home_dir()), c.home && c.home[0] == '/' ? c.home : "(none)") << what;
    }
}

// The download folder comes from user-dirs.dirs in the configuration folder: "$HOME" is
// expanded, a relative entry is skipped, and ~/Downloads stands in for a missing one.
TEST(KnownFolders, DownloadFolderFromUserDirs)
{
    TempFolder t;
    const QByteArray home = t.file("home").toUtf8();
    const QByteArray config = t.file("config").toUtf8();
    Env env { { "HOME", home.constData() }, { "XDG_CONFIG_HOME", config.constData() } };
    // An entry that is unusable does not end the search: after the relative "dl", the later
    // "/second" is taken. An unquoted value is ignored, which leaves the default.
    const struct
    {
        const char *file; // nullptr: no user-dirs.dirs
        QString expected;
    } cases[] = {
        { nullptr, t.file("home/Downloads") },
        { "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", t.file("home/Downloads") },
        { "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n",
            t.file("home/Загрузки") },
        { "  XDG_DOWNLOAD_DIR=\"/srv/dl/\"  \n", QStringLiteral("/srv/dl") },
        { "XDG_DOWNLOAD_DIR=\"dl\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", QStringLiteral("/second") },
        { "XDG_DOWNLOAD_DIR=/unquoted\n", t.file("home/Downloads") },
    };
    for (const auto &c : cases) {
        // Clears the previous row's file, so a nullptr row really runs without one.
        QFile::remove(t.file("config/user-dirs.dirs"));
        if (c.file)
            t.write("config/user-dirs.dirs", c.file);
        EXPECT_EQ(text(os::download_dir()), c.expected.toStdString()) << (c.file ? c.file : "-");
    }
    // Layers over env, so XDG_CONFIG_HOME still leads to the file and only HOME is missing. It is
    // destroyed first, which puts HOME back before env restores its own values.
    Env no_home { { "HOME", nullptr } };
    t.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    EXPECT_EQ(text(os::download_dir()), "(none)") << "no home to expand or fall back to";
}

// Each call makes a new folder of this user alone, created with its parents; a parent that
// cannot be a folder gives nothing.
TEST(KnownFolders, PrivateFoldersAreNewAndUserOnly)
{
    TempFolder t;
    const auto a = os::make_private_dir(t.file("deep/parent"), QStringLiteral("velok-private-"));
    // Same arguments as above, but now the parent already exists.
    const auto b = os::make_private_dir(t.file("deep/parent"), QStringLiteral("velok-private-"));
    // Stops here if either is empty, since both are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const QString &dir : { *a, *b }) {
        EXPECT_EQ(QFileInfo(dir).absolutePath(), t.file("deep/parent"));
        EXPECT_TRUE(QFileInfo(dir).fileName().startsWith(QStringLiteral("velok-private-")));
        struct stat st
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits: 040700 & 0777 leaves 0700, access for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(QDir(dir).isEmpty());
    }
    t.write("file", "not a folder");
    EXPECT_FALSE(os::make_private_dir(t.file("file"), QStringLiteral("x-")));
}
