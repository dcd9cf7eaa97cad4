#include <gtest/gtest.h>

#include "shell/update_rules.h"

using namespace velok;
using namespace velok::shell;

namespace {
const context::SemVer k_current { 0, 4, 0 };
}

TEST(UpdateRules, ConfigurationTest)
{
    const struct
    {
        const char *section;
        bool configured;
    } cases[] = {
        { R"({"endpoints":["https://u/x"],"pubkey":"abc"})", true },
        { R"({"endpoints":[""],"pubkey":"abc"})", true },
        { R"({"endpoints":[],"pubkey":"abc"})", false },
        { R"({"endpoints":"https://u/x","pubkey":"abc"})", false },
        { R"({"pubkey":"abc"})", false },
        { R"({"endpoints":["https://u/x"],"pubkey":" \u3000\n"})", false },
        { R"({"endpoints":["https://u/x"],"pubkey":42})", false },
        { R"({"endpoints":["https://u/x"]})", false },
        { "null", false },
        { "[]", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(updater_configured(json::parse(c.section)), c.configured) << c.section;
}

TEST(UpdateRules, EndpointPlaceholders)
{
    const struct
    {
        QString in, out;
    } cases[] = {
        { QStringLiteral("https://u.example/a/b/update/{{target}}/{{arch}}/{{current_version}}"),
            QStringLiteral("https://u.example/a/b/update/linux/x86_64/0.4.0") },
        { QStringLiteral("https://u.example/update/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/"
                         "%7B%7Bcurrent_version%7D%7D"),
            QStringLiteral("https://u.example/update/linux/x86_64/0.4.0") },
        { QStringLiteral("https://u.example/static.json"),
            QStringLiteral("https://u.example/static.json") },
    };
    for (const auto &c : cases)
        EXPECT_EQ(fill_endpoint(c.in, QStringLiteral("linux"), QStringLiteral("x86_64"),
                      QStringLiteral("0.4.0")),
            c.out);
}

TEST(UpdateRules, TransportIsHttpsExceptOnThisMachine)
{
    const struct
    {
        const char *url;
        bool allowed;
    } cases[] = {
        { "https://updates.example/p.tar.gz", true },
        { "http://127.0.0.1:8080/p.tar.gz", true },
        { "http://localhost/p", true },
        { "http://[::1]:9/p", true },
        { "http://updates.example/p.tar.gz", false },
        { "http://127.0.0.1.evil.example/p", false },
        { "ftp://127.0.0.1/p", false },
        { "file:///tmp/p.tar.gz", false },
        { "not a url", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_allowed_update_url(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
}

TEST(UpdateRules, ReplyReading)
{
    const struct
    {
        const char *name;
        int status;
        QByteArray body;
        const char *error; // nullptr: read
        const char *version; // nullptr: no update
    } cases[] = {
        { "no content", 204, "", nullptr, nullptr },
        { "newer", 200, R"({"version":"0.5.0","url":"https://u/p","signature":"c2ln","notes":"n"})",
            nullptr, "0.5.0" },
        { "leading v", 200, R"({"version":"v0.4.1","url":"https://u/p","signature":"c2ln"})",
            nullptr, "0.4.1" },
        { "same version", 200, R"({"version":"0.4.0","url":"https://u/p","signature":"c2ln"})",
            nullptr, nullptr },
        { "older version", 200, R"({"version":"0.3.9","url":"https://u/p","signature":"c2ln"})",
            nullptr, nullptr },
        { "minor beats patch", 200,
            R"({"version":"0.10.0","url":"https://u/p","signature":"c2ln"})", nullptr, "0.10.0" },
        { "bad status", 503, "", "the update server answered with status 503", nullptr },
        { "not json", 200, "<html>", "the update server's answer is not a JSON object", nullptr },
        { "no signature", 200, R"({"version":"0.5.0","url":"https://u/p"})",
            "the update server's answer lacks version, url or signature", nullptr },
        { "bad version", 200, R"({"version":"0.5","url":"https://u/p","signature":"c2ln"})",
            "the update server offers the version 0.5, which is not a version number", nullptr },
        { "plain http package", 200,
            R"({"version":"0.5.0","url":"http://u.example/p","signature":"c2ln"})",
            "the update package is not offered over HTTPS: http://u.example/p", nullptr },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = read_update_reply(c.status, c.body, k_current);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), c.version != nullptr);
        if (c.version) {
            EXPECT_EQ((*r)->version, QString::fromLatin1(c.version));
        }
    }
}

TEST(UpdateRules, DatesAndStatusShapes)
{
    const struct
    {
        const char *in;
        const char *out; // nullptr: no date
    } dates[] = {
        { "2025-06-01T12:00:00Z", "2025-06-01 12:00:00.0 +00:00:00" },
        { "2025-06-01T09:05:03.250+02:00", "2025-06-01 9:05:03.25 +02:00:00" },
        { "2025-12-31 00:00:00.000-05:30", "2025-12-31 0:00:00.0 -05:30:00" },
        { "2025-06-01T12:00:00-00:00", "2025-06-01 12:00:00.0 +00:00:00" },
        { "2025-06-01T12:00:00", nullptr },
        { "2024-02-29T12:00:00Z", "2024-02-29 12:00:00.0 +00:00:00" },
        { "2025-02-29T12:00:00Z", nullptr },
        { "2025-04-31T12:00:00Z", nullptr },
        { "2025-13-01T12:00:00Z", nullptr },
        { "1 June 2025", nullptr },
    };
    for (const auto &d : dates) {
        const auto got = format_update_date(QString::fromLatin1(d.in));
        EXPECT_EQ(got.has_value(), d.out != nullptr) << d.in;
        if (got && d.out) {
            EXPECT_EQ(got->toStdString(), d.out);
        }
    }

    const QString current = QStringLiteral("0.4.0");
    EXPECT_EQ(update_status(false, current, nullptr),
        json::parse(R"({"configured":false,"current":"0.4.0"})"));
    EXPECT_EQ(update_status(true, current, nullptr),
        json::parse(R"({"configured":true,"current":"0.4.0","available":false})"));
    UpdateRecord bare;
    bare.version = QStringLiteral("0.5.0");
    EXPECT_EQ(update_status(true, current, &bare).dump(),
        R"({"configured":true,"current":"0.4.0","available":true,"version":"0.5.0","notes":"","date":null})");
    UpdateRecord full = bare;
    full.notes = QStringLiteral("Fixes");
    full.date = QStringLiteral("2025-06-01 12:00:00.0 +00:00:00");
    EXPECT_EQ(update_status(true, current, &full)["date"], "2025-06-01 12:00:00.0 +00:00:00");
    EXPECT_EQ(update_status(true, current, &full)["notes"], "Fixes");
}
