/*
 * Checks how the studio's address, home folder, program path and child variables are worked out.
 * The choices come from a `StudioEnv` value rather than the real environment, so the tests can
 * combine its fields freely; only the search for an existing program touches the disk, in a
 * temporary folder.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "studio/studio_places.h"
#include "support/temp_folder.h"

using namespace velok::studio;

namespace {

// For `home` and `profile`, `std::nullopt` stands for a variable that is not set, which is
// distinct from one that is set but empty.
StudioEnv env_with(std::optional<QString> url, bool self_test, std::optional<QString> home = {},
    std::optional<QString> profile = QStringLiteral("/home/u"))
{
    StudioEnv e;
    e.self_test = self_test;
    e.studio_url = std::move(url);
    e.studio_home = std::move(home);
    e.profile = std::move(profile);
    return e;
}

} // namespace

TEST(StudioPlaces, BaseUrlTakesTheSelfTestAddressOnlyInSelfTestMode)
{
    const QString fake = QStringLiteral("http://127.0.0.1:5555//");
    EXPECT_EQ(studio_base_url(env_with(fake, true)), QStringLiteral("http://127.0.0.1:5555"));
    // An address of nothing but slashes is trimmed to nothing; it does not fall back to the
    // default port.
    EXPECT_EQ(studio_base_url(env_with(QStringLiteral("///"), true)), QString());
    EXPECT_EQ(studio_base_url(env_with(fake, false)), QStringLiteral("http://127.0.0.1:8888"));
    EXPECT_EQ(studio_base_url(env_with({}, true)), QStringLiteral("http://127.0.0.1:8888"));
    EXPECT_TRUE(studio_program_disabled(env_with(fake, true)));
    EXPECT_FALSE(studio_program_disabled(env_with(fake, false)));
    // The self-test address also rules out running a program, even when a home is given.
    EXPECT_TRUE(
        studio_program_candidates(QStringLiteral("/h"), false, env_with(fake, true)).isEmpty());
}

TEST(StudioPlaces, HomeComesFromTheSettingThenTheVariableThenTheProfile)
{
    EXPECT_EQ(custom_home_from_setting(QStringLiteral(" \t/data/studio\u3000 ")),
        QStringLiteral("/data/studio"));
    // A setting made only of blanks, the no-break space included, counts as no setting.
    EXPECT_EQ(custom_home_from_setting(QStringLiteral(" \u00a0 ")), std::nullopt);

    const auto plain = env_with({}, false);
    EXPECT_EQ(studio_home_from(QStringLiteral("rel/dir"), plain), QStringLiteral("rel/dir"));
    EXPECT_EQ(studio_home_from({}, plain), QStringLiteral("/home/u/.unsloth/studio"));
    // A variable that is set but empty is passed over for the profile.
    EXPECT_EQ(studio_home_from({}, env_with({}, false, QString())),
        QStringLiteral("/home/u/.unsloth/studio"));
    // Unlike the setting, the variable keeps its blanks.
    EXPECT_EQ(
        studio_home_from({}, env_with({}, false, QStringLiteral(" /x "))), QStringLiteral(" /x "));
    EXPECT_EQ(studio_home_from({}, env_with({}, false, {}, std::nullopt)), std::nullopt);
}

TEST(StudioPlaces, ProgramCandidatesSkipTheProfileOnlyForACustomHome)
{
    const auto env = env_with({}, false, QStringLiteral("/env/home"));
    EXPECT_EQ(studio_program_candidates(QStringLiteral("/c"), true, env),
        QStringList { "/c/unsloth_studio/bin/unsloth" });
    // Order matters here: the home's own program comes before the one in the profile.
    EXPECT_EQ(studio_program_candidates(QStringLiteral("/env/home"), false, env),
        (QStringList { "/env/home/unsloth_studio/bin/unsloth", "/home/u/.local/bin/unsloth" }));
    // Without a home there are no candidates, although this environment does have a profile.
    EXPECT_TRUE(studio_program_candidates(std::nullopt, false, env).isEmpty());
}

TEST(StudioPlaces, OnlyARegularFileCountsAsTheProgram)
{
    velok::test::TempFolder dir;
    // A folder bearing the program's name must be skipped, or it would hide the real program later
    // in the list.
    QDir().mkpath(dir.file("a/unsloth"));
    const QString real = dir.write("b/unsloth", "#!/bin/sh\n");
    QFile::link(real, dir.file("c-link"));
    // The link is accepted because it leads to a regular file, and its own path is returned, not
    // its target's.
    EXPECT_EQ(first_program({ dir.file("a/unsloth"), dir.file("missing"), dir.file("c-link") }),
        dir.file("c-link"));
    EXPECT_EQ(first_program({ dir.file("a/unsloth") }), std::nullopt);
}

TEST(StudioPlaces, ChildVariablesAllLieInsideTheHome)
{
    const auto vars = studio_child_variables(QStringLiteral("/s"));
    const std::vector<std::pair<QString, QString>> want = {
        { "UNSLOTH_STUDIO_HOME", "/s" },
        { "UV_CACHE_DIR", "/s/cache/uv" },
        { "UV_PYTHON_INSTALL_DIR", "/s/python" },
        { "HF_HOME", "/s/huggingface" },
        { "TEMP", "/s/tmp" },
        { "TMP", "/s/tmp" },
        { "TMPDIR", "/s/tmp" },
    };
    // The comparison covers the order as well as the values, so a new variable has to be added to
    // `want` at its place.
    EXPECT_EQ(vars, want);
}
