/*
 * Checks the texts made for the main window, its title and its init script, and the edit of a
 * browser profile's preferences file. The edit takes a path, sets a fixed group of devtools keys
 * and writes the file back, so the tests compare the file before and after. A missing file is
 * created, while one that cannot be read or has an unexpected shape stays as it was.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.h"
#include "shell/main_window.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::shell;
using velok::test::TempFolder;

TEST(MainWindow, TitleAndInitScript)
{
    EXPECT_EQ(main_window_title(false), QStringLiteral("Velok App"));
    EXPECT_EQ(main_window_title(true), QStringLiteral("Velok App (инкогнито)"));
    // The script must list "theme" before "accent", the order of insertion. A json type that sorts
    // its keys would put "accent" first and fail here.
    json appearance = { { "theme", "dark" }, { "accent", "blue" } };
    EXPECT_EQ(ui_init_script_text(appearance, true),
        QStringLiteral("window.__VK_APPEARANCE = {\"theme\":\"dark\",\"accent\":\"blue\"}; "
                       "window.__VK_PRIVATE = true;"));
    EXPECT_EQ(ui_init_script_text(json::object(), false),
        QStringLiteral("window.__VK_APPEARANCE = {}; window.__VK_PRIVATE = false;"));
}

namespace {
json read_json(const TempFolder &t, const char *name)
{
    return json::parse(t.read(name).toStdString());
}
} // namespace

TEST(ProfilePreferences, MissingFileIsCreatedWithTheDevtoolsKeys)
{
    TempFolder t;
    // The "Default" folder does not exist yet either, so the edit has to create the parent as well
    // as the file.
    edit_profile_preferences(t.file("Default/Preferences"));
    // The values are strings, "false" and "9999", not a boolean and a number; the JSON comparison
    // tells these apart.
    const json expected
        = json::parse(R"({"devtools":{"preferences":{"help.show-release-note":"false",
        "release-note-version-seen":"9999","releaseNoteVersionSeen":"9999"},
        "synced_preferences_sync_disabled":{"help.show-release-note":"false"},
        "synced_preferences_sync_enabled":{"help.show-release-note":"false"}}})");
    EXPECT_EQ(read_json(t, "Default/Preferences"), expected);
}

TEST(ProfilePreferences, OtherMembersSurvive)
{
    TempFolder t;
    t.write("p.json",
        R"({"zoom":{"a":1},"devtools":{"preferences":{"theme":"dark","releaseNoteVersionSeen":"1"}}})");
    edit_profile_preferences(t.file("p.json"));
    json doc = read_json(t, "p.json");
    EXPECT_EQ(doc["zoom"]["a"], 1);
    EXPECT_EQ(doc["devtools"]["preferences"]["theme"], "dark");
    EXPECT_EQ(doc["devtools"]["preferences"]["releaseNoteVersionSeen"], "9999");
}

// Covers a wrong type inside the document, a wrong type at its root and text that does not parse.
// The raw bytes are compared, so even a harmless reformatting counts as a change.
TEST(ProfilePreferences, FilesThatCannotBeEditedStayUntouched)
{
    const struct
    {
        const char *name;
        QByteArray content;
    } cases[] = {
        { "devtools is a string", R"({"devtools":"x"})" },
        { "root is an array", "[1,2]" },
        { "half-written file", R"({"devtools":{"pre)" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder t;
        t.write("p.json", c.content);
        edit_profile_preferences(t.file("p.json"));
        EXPECT_EQ(t.read("p.json"), c.content);
    }
}

// A file that exists but cannot be opened must not be taken for a missing one, since a missing
// file is created afresh and the user's "keep" member would be lost.
TEST(ProfilePreferences, UnreadableFileIsNotReplaced)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    TempFolder t;
    const QString p = t.write("p.json", R"({"keep":true})");
    ::chmod(QFile::encodeName(p).constData(), 0);
    edit_profile_preferences(p);
    ::chmod(QFile::encodeName(p).constData(), 0600);
    EXPECT_EQ(t.read("p.json"), R"({"keep":true})");
}
