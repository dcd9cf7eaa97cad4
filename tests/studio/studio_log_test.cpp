/*
 * Checks the path of the studio's output: `LineSplitter` turns byte pieces into lines,
 * `clean_log_line` strips terminal control codes, and `StudioLog` keeps a bounded tail. The parts
 * are tested separately, without a running studio.
 */
#include <gtest/gtest.h>

#include "studio/studio_log.h"

using namespace velok::studio;

TEST(StudioLogLine, ControlSequencesAndCarriageReturnsGo)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    // A carriage return is dropped without the overwriting a terminal would do, so all three
    // percentages stay.
    const Case cases[] = {
        { "\x1b[32mO\x1b[0mK\r", "OK" },
        { "10%\r20%\r30%", "10%20%30%" },
        { "a\x1b[1;31", "a" }, // no letter: the rest goes
        { "a\x1b(b", "a(b" }, // ESC alone goes
        { "a\x1b\x1b[2Kb", "ab" },
        { "end\x1b", "end" },
        { "  keep leading", "  keep leading" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(clean_log_line(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // Only the end is trimmed, and U+3000, the ideographic space, counts as a blank.
    EXPECT_EQ(trim_line_end(QStringLiteral("  x \t\u3000")), QStringLiteral("  x"));
    EXPECT_EQ(trim_line_end(QStringLiteral(" \t")), QString());
}

TEST(StudioLogLine, TheLogKeepsTheNewest200)
{
    StudioLog log;
    for (int i = 1; i <= 201; ++i)
        log.append(QString::number(i));
    EXPECT_EQ(log.size(), 200u);
    EXPECT_EQ(log.last(1), QStringList { "201" });
    // With 2 to 201 held, the last 40 start at 201 - 40 + 1 = 162. Asking for 300 gives all 200,
    // from 2.
    const QStringList forty = log.last(40);
    ASSERT_EQ(forty.size(), 40);
    EXPECT_EQ(forty.front(), QStringLiteral("162"));
    EXPECT_EQ(log.last(300).front(), QStringLiteral("2"));
    EXPECT_EQ(log.newest(), QStringLiteral("201"));
    log.clear();
    EXPECT_EQ(log.newest(), QString());
}

TEST(StudioLogLine, TheSplitterCutsLinesAcrossPiecesAndKeepsGoingPastBadBytes)
{
    LineSplitter split;
    QStringList lines;
    auto take = [&](const QString &l) { lines << l; };
    split.feed("first\r", take);
    // The CRLF is split between two pieces, yet no `\r` may remain on "first".
    split.feed("\nsec", take);
    split.feed("ond\n\xff\xfe bad\nthird\r\n", take);
    split.feed("tail", take);
    split.finish(take);
    EXPECT_EQ(lines,
        (QStringList { "first", "second", QStringLiteral("\ufffd\ufffd bad"), "third", "tail" }));

    lines.clear();
    // A line without an end is cut at `k_max_line`; the ten bytes left over wait for the next
    // newline.
    split.feed(QByteArray(LineSplitter::k_max_line + 10, 'x'), take);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.front().size(), LineSplitter::k_max_line);
    split.feed("\n", take);
    EXPECT_EQ(lines.last(), QStringLiteral("xxxxxxxxxx"));
}
