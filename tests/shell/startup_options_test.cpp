/*
 * Checks how startup turns environment values, known folders and arguments into its settings. The
 * folder and config tests run tables of cases through one function each, and the other two check
 * single calls. Throughout, an unset optional and a set but empty string are different inputs with
 * different results.
 */
#include <gtest/gtest.h>

#include "shell/startup_options.h"

using namespace velok::shell;

namespace {

// Stands for "not set". QString() in the tables means set but empty, and swapping the two changes
// what a case tests.
const std::optional<QString> none;

// The four optional folders are the inputs, and the fields from ok onwards are what
// choose_folders() must give back. An unset webview means that no web-view folder is chosen.
struct FolderCase
{
    const char *name;
    std::optional<QString> user_data, roaming, local, host;
    bool ok;
    QString data, models;
    std::optional<QString> webview;
};

} // namespace

TEST(FolderChoice, FollowsEnvironmentThenKnownFolders)
{
    // The cases follow the order of choice. With user data "/u", the models and web-view folders
    // lie beneath it and the known folders are ignored. Without it, data goes to the roaming
    // folder, or else the host's, while models and web view follow the local folder.
    const FolderCase cases[] = {
        { "user data wins over known folders", QStringLiteral("/u"), QStringLiteral("/r/Velok App"),
            QStringLiteral("/l/Velok App"), QStringLiteral("/h"), true, QStringLiteral("/u"),
            QStringLiteral("/u/models"), QStringLiteral("/u/webview") },
        { "empty user data counts as set and stays relative", QString(), QStringLiteral("/r"),
            QStringLiteral("/l"), none, true, QString(), QStringLiteral("models"),
            QStringLiteral("webview") },
        { "roaming and local", none, QStringLiteral("/r/Velok App"), QStringLiteral("/l/Velok App"),
            none, true, QStringLiteral("/r/Velok App"), QStringLiteral("/l/Velok App/models"),
            QStringLiteral("/l/Velok App") },
        { "no local folder: models in the data folder, no web-view folder", none,
            QStringLiteral("/r/Velok App"), none, none, true, QStringLiteral("/r/Velok App"),
            QStringLiteral("/r/Velok App/models"), none },
        { "no roaming folder: the host's folder", none, none, QStringLiteral("/l/Velok App"),
            QStringLiteral("/h/com.ostrel.velokapp"), true,
            QStringLiteral("/h/com.ostrel.velokapp"), QStringLiteral("/l/Velok App/models"),
            QStringLiteral("/l/Velok App") },
        { "nothing resolves", none, none, none, none, false, {}, {}, none },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = choose_folders(c.user_data, c.roaming, c.local, c.host);
        // Ends the test on a mismatch, because the fields below can be read only from a successful
        // result.
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(r->data_dir, c.data);
        EXPECT_EQ(r->models_dir, c.models);
        EXPECT_EQ(r->webview_data_dir, c.webview);
    }
}

TEST(CommandLine, MireloConfigOverride)
{
    const struct
    {
        const char *name;
        QStringList args;
        std::optional<QString> env;
        // Unset means no override at all, while an empty string is an override: an argument with
        // nothing after the equals sign still keeps the environment's value out.
        std::optional<QString> expected;
    } cases[] = {
        { "argument", { "velok-app", "--mirelo-config=/a.json" }, QStringLiteral("/env.json"),
            QStringLiteral("/a.json") },
        { "empty argument blocks the environment", { "velok-app", "--mirelo-config=" },
            QStringLiteral("/env.json"), QString() },
        { "first of two wins", { "velok-app", "--mirelo-config=/1", "--mirelo-config=/2" }, none,
            QStringLiteral("/1") },
        { "program path is scanned too", { "--mirelo-config=/p" }, none, QStringLiteral("/p") },
        { "environment when no argument", { "velok-app", "--mirelo-config" },
            QStringLiteral("/env.json"), QStringLiteral("/env.json") },
        { "nothing", { "velok-app" }, none, none },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mirelo_config_override(c.args, c.env), c.expected);
    }
}

TEST(CommandLine, PrivateSwitchMatchesWholeArgument)
{
    // Only the exact, case-sensitive argument counts; a longer switch that merely begins with it
    // does not.
    EXPECT_TRUE(has_private_switch({ "velok-app", "--private" }));
    EXPECT_FALSE(has_private_switch({ "velok-app", "--private-window" }));
    EXPECT_FALSE(has_private_switch({ "velok-app", "--PRIVATE" }));
    EXPECT_FALSE(has_private_switch({ "velok-app", "-private" }));
    EXPECT_FALSE(has_private_switch({ "velok-app" }));
}

TEST(Environment, SetEmptyAndInvalidValues)
{
    qputenv("VELOK_TEST_ENV", "");
    EXPECT_EQ(env_text("VELOK_TEST_ENV"), QString());
    qputenv("VELOK_TEST_ENV", "/data/Велок");
    EXPECT_EQ(env_text("VELOK_TEST_ENV"), QStringLiteral("/data/Велок"));
    // These two bytes never occur in valid UTF-8, so the variable reads as unset, not as damaged
    // text.
    qputenv("VELOK_TEST_ENV", QByteArray("\xff\xfe", 2));
    EXPECT_EQ(env_text("VELOK_TEST_ENV"), std::nullopt);
    qunsetenv("VELOK_TEST_ENV");
    EXPECT_EQ(env_text("VELOK_TEST_ENV"), std::nullopt);
}
