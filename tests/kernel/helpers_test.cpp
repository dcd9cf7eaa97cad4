/*
 * Checks small conversions of labels, paths, cookies and file names, the language list, and the
 * free-space measurement. Apart from the last two, the tests walk a table of inputs and expected
 * results and print the input when a row fails. The tests share no state and can run in any order.
 * Downloaded names take two steps: `percent_decode_text` turns the escapes into text, then
 * `safe_file_name` reduces that text to one name or refuses it.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "kernel/helpers.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::kernel;
using velok::test::TempFolder;

TEST(TabLabel, Table)
{
    // The number must fit 32 unsigned bits: 4294967295 is taken, and one more is refused, not
    // wrapped to 0. One plus sign and leading zeros are accepted. A minus, a space, a trailing
    // letter or a digit outside ASCII refuses the whole label, and the prefix is matched with its
    // case.
    const std::vector<std::pair<const char *, std::optional<uint32_t>>> cases = {
        { "tab-12", 12 },
        { "tab-+5", 5 },
        { "tab-007", 7 },
        { "tab-0", 0 },
        { "tab-4294967295", 4294967295u },
        { "tab-4294967296", std::nullopt },
        { "tab-99999999999999999999", std::nullopt },
        { "tab-", std::nullopt },
        { "tab-+", std::nullopt },
        { "tab-++1", std::nullopt },
        { "tab--1", std::nullopt },
        { "tab-1a", std::nullopt },
        { "tab- 1", std::nullopt },
        { "tab-١", std::nullopt },
        { "Tab-1", std::nullopt },
        { "tab", std::nullopt },
        { "popup-0", std::nullopt },
        { "ui", std::nullopt },
    };
    for (const auto &[label, id] : cases)
        EXPECT_EQ(parse_tab_label(QString::fromUtf8(label)), id) << label;
}

TEST(VerbatimPrefix, Table)
{
    // The second row carries the prefix twice and loses both. A share path that merely starts with
    // two backslashes is left as it is, and each byte that is not valid UTF-8 becomes one U+FFFD.
    const std::vector<std::pair<std::string, QString>> cases = {
        { "\\\\?\\C:\\models\\x", QStringLiteral("C:\\models\\x") },
        { "\\\\?\\\\\\?\\D:\\y", QStringLiteral("D:\\y") },
        { "/home/u/models", QStringLiteral("/home/u/models") },
        { "\\\\server\\share", QStringLiteral("\\\\server\\share") },
        { "/tmp/\xff\xfe", QStringLiteral("/tmp/\uFFFD\uFFFD") },
    };
    for (const auto &[path, text] : cases)
        EXPECT_EQ(strip_verbatim_prefix(std::filesystem::path(path)), text) << path;
}

TEST(FreeSpace, MeasuresTheNearestExistingFolder)
{
    TempFolder t;
    // Gives one of the paths below a plain file where a folder would be expected, so the search
    // has to climb past it.
    t.write("file", "x");
    const auto here = free_space_gb(t.path());
    ASSERT_TRUE(here.has_value());
    // Free space moves while other programs write, so allow one GiB either way.
    for (const char *missing : { "not/yet/there", "file/below-a-file", "../tmp/./x" }) {
        const auto there = free_space_gb(t.file(QString::fromLatin1(missing)));
        ASSERT_TRUE(there.has_value()) << missing;
        EXPECT_NEAR(double(*there), double(*here), 1.0) << missing;
    }
    const auto root = free_space_gb(QStringLiteral("/"));
    ASSERT_TRUE(root.has_value());
    // Not even the top folder exists here, so the climb ends at the root and must give the root's
    // figure.
    const auto lost = free_space_gb(QStringLiteral("/velok-no-such-top/a/b"));
    ASSERT_TRUE(lost.has_value());
    EXPECT_NEAR(double(*lost), double(*root), 1.0);
    // An empty path has no parent to climb to and gives no value instead of a measurement.
    EXPECT_EQ(free_space_gb(QString()), std::nullopt);
}

TEST(Languages, TableAndJson)
{
    const auto languages = translation_languages();
    ASSERT_EQ(languages.size(), 15u);
    const json list = language_list_json(languages);
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list.front().dump(), R"({"code":"ru","name":"Русский"})");
    EXPECT_EQ(list.back().dump(), R"({"code":"kk","name":"Казахский"})");
    // Joined into one string, so a language that moved, went missing or was added shows up in a
    // single comparison.
    std::string codes;
    for (const auto &item : list)
        codes += item["code"].get<std::string>() + " ";
    EXPECT_EQ(codes, "ru en de fr es it pt zh ja ko ar tr uk pl kk ");
    // A table of its own shows that the list is built from the argument and not from the built-in
    // languages.
    const Language two[] = { { "x", "Икс" }, { "y", "Игрек" } };
    EXPECT_EQ(language_list_json(two).dump(),
        R"([{"code":"x","name":"Икс"},{"code":"y","name":"Игрек"}])");
    // No languages still make an array, not a JSON null.
    EXPECT_EQ(language_list_json({}).dump(), "[]");
}

TEST(CookieName, Table)
{
    struct Case
    {
        const char *name, *domain, *path, *expected;
    };
    // The text is name, `@`, domain and path. One leading dot is dropped from the domain, so
    // `..odd.example` keeps its second dot. An empty domain is written as `?`, and an empty path
    // adds nothing.
    const std::vector<Case> cases = {
        { "access_token", ".corp.example", "/", "access_token@corp.example/" },
        { "sid", "corp.example", "/app", "sid@corp.example/app" },
        { "sid", "..odd.example", "", "sid@.odd.example" },
        { "sid", "", "/", "sid@?/" },
        { "sid", "", "", "sid@?" },
    };
    for (const auto &c : cases) {
        // The value holds a word found in no name, domain or path above, so the last check notices
        // if the value leaks into the text.
        QNetworkCookie cookie(c.name, "secret-value");
        cookie.setDomain(QString::fromLatin1(c.domain));
        cookie.setPath(QString::fromLatin1(c.path));
        const QString text = cookie_name(cookie);
        EXPECT_EQ(text.toStdString(), c.expected);
        EXPECT_FALSE(text.contains(QLatin1String("secret")));
    }
}

TEST(PercentDecodeText, Table)
{
    // A plus stays a plus, and an incomplete or non-hex escape is kept as written. Escapes are
    // gathered as bytes before being read as UTF-8, so two of them can form one Cyrillic letter,
    // while a lone `%ff` becomes U+FFFD.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        { "a%20b+c%26d", QStringLiteral("a b+c&d") },
        { "k=v&x", QStringLiteral("k=v&x") },
        { "%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf", QStringLiteral("отчёт.pdf") },
        { "100%", QStringLiteral("100%") },
        { "%zz%4", QStringLiteral("%zz%4") },
        { "%ff.txt", QStringLiteral("\uFFFD.txt") },
        { "a%2Fb", QStringLiteral("a/b") },
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(percent_decode_text(in), out) << in.constData();
}

// Decoded names of downloaded files become one file name in the downloads folder.
TEST(SafeFileName, NoEscapeFromTheFolder)
{
    // For example, `..%2F..%2F.bashrc` decodes to `../../.bashrc`, and what follows the last
    // separator, `.bashrc`, is kept. A backslash separates too. Control characters are removed,
    // and a name that is then empty, `.` or `..` is refused, while three dots are an ordinary
    // name.
    const std::vector<std::pair<QByteArray, std::optional<QString>>> cases = {
        { "report.pdf", QStringLiteral("report.pdf") },
        { "..%2F..%2F.bashrc", QStringLiteral(".bashrc") },
        { "..%5C..%5Cboot.ini", QStringLiteral("boot.ini") },
        { "%2Fetc%2Fpasswd", QStringLiteral("passwd") },
        { "a%00b%0A.txt", QStringLiteral("ab.txt") },
        { "..", std::nullopt },
        { "x%2F..", std::nullopt },
        { "%2E", std::nullopt },
        { "dir%2F", std::nullopt },
        { "%01%7F", std::nullopt },
        { "...", QStringLiteral("...") },
    };
    // Decoding comes first, or a separator written as `%2F` would not be seen as one.
    for (const auto &[in, out] : cases)
        EXPECT_EQ(safe_file_name(percent_decode_text(in)), out) << in.constData();
}
