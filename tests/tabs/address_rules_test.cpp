/*
 * Checks by table which typed texts count as a domain: the host's last label decides, in any
 * script, once port and path are set aside. So "example.com/a.b" passes on "com", while "3.14"
 * fails because "14" is digits.
 */
#include <gtest/gtest.h>

#include "tabs/address_rules.h"

using namespace velok;

TEST(LooksLikeDomain, LastLabelMustBeTwoOrMoreLetters)
{
    const struct
    {
        const char *text;
        bool expected;
    } cases[] = {
        { "example.com", true },
        { "node.js", true },
        { "пример.рф", true },
        { "例子.中国", true },
        { "example.com:8080/path", true },
        { "example.com/a.b", true },
        { "a.b.co", true },
        { "example.c", false }, // one letter
        { "example.123", false }, // digits
        { "example.c0m", false },
        { ".com", false }, // the dot is the first character
        { "localhost", false },
        { "example.", false },
        { "3.14", false },
        { "host:8080.com", false }, // the port goes before the dot is looked for
        { "/a.com", false },
        { "user@mail.ru", true },
        { "mailto:someone@example.com", false },
    };
    // The table holds UTF-8, needed for the Cyrillic and Chinese names.
    for (const auto &c : cases)
        EXPECT_EQ(tabs::looks_like_domain(QString::fromUtf8(c.text)), c.expected) << c.text;
}
