/*
 * Covers the parts of icon handling that need no network: detecting an image type from the first
 * bytes, building data URLs, reading candidates from JSON and caching results. A body passes only
 * if its size is within the limit and its type is recognised; the declared content type is not an
 * input. The cache is bounded by characters, not by entries, and lookups change which entry is
 * dropped next.
 */
#include <gtest/gtest.h>

#include "address/site_icons.h"

using namespace velok;

namespace {

// Takes ints because values such as 0x89 would be a narrowing error in a braced list of signed
// chars. Zero bytes are kept, which a plain C string would cut off.
QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out += char(b);
    return out;
}

// The header is exactly 12 bytes, and the length is passed because it contains null bytes. With
// size 12 nothing is added, and with 13 one filler byte follows, which is the smallest body
// accepted as WebP.
QByteArray webp(int size)
{
    QByteArray b("RIFF\x10\0\0\0WEBP", 12);
    b.resize(size, 'x');
    return b;
}

} // namespace

// The two offsets test the edge of the 512-byte window. "<svg" has four characters, so at offset
// 508 it ends with the last byte of the window, while at 509 its "g" falls outside. The ">" does
// not have to fit.
TEST(SniffImageType, FirstBytesDecide)
{
    const QByteArray svg_late = QByteArray(600, ' ') + "<svg>";
    const QByteArray svg_at_508 = QByteArray(508, ' ') + "<svg>";
    const QByteArray svg_at_509 = QByteArray(509, ' ') + "<svg>";
    const struct
    {
        const char *name;
        QByteArray body;
        const char *expected; // nullptr: no type
    } cases[] = {
        { "png", bytes({ 0x89, 'P', 'N', 'G', 0x0D, 0x0A }), "image/png" },
        { "png, 4 bytes", bytes({ 0x89, 'P', 'N', 'G' }), "image/png" },
        { "png, 3 bytes", bytes({ 0x89, 'P', 'N' }), nullptr },
        { "jpeg", bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 0 }), "image/jpeg" },
        { "jpeg, 2 bytes", bytes({ 0xFF, 0xD8 }), "image/jpeg" },
        { "jpeg, 3 bytes", bytes({ 0xFF, 0xD8, 0xFF }), "image/jpeg" },
        { "one byte", bytes({ 0xFF }), nullptr },
        { "gif", QByteArray("GIF89a"), "image/gif" },
        { "gif87", QByteArray("GIF87a"), "image/gif" },
        { "webp, 13 bytes", webp(13), "image/webp" },
        { "webp, 12 bytes", webp(12), nullptr },
        { "riff without webp", QByteArray("RIFF\x10\0\0\0WAVExxxx", 16), nullptr },
        { "ico", bytes({ 0, 0, 1, 0, 1, 0 }), "image/x-icon" },
        { "cursor is not ico", bytes({ 0, 0, 2, 0, 1, 0 }), nullptr },
        { "bmp", QByteArray("BM\x36\0\0\0", 6), "image/bmp" },
        { "bmp, 2 bytes", QByteArray("BM"), "image/bmp" },
        { "svg", QByteArray("<svg xmlns='http://www.w3.org/2000/svg'/>"), "image/svg+xml" },
        { "svg after xml declaration, upper case",
            QByteArray("<?xml version=\"1.0\"?>\n<SVG width='1'/>"), "image/svg+xml" },
        { "svg within the first 512 bytes", svg_at_508, "image/svg+xml" },
        { "svg cut by byte 512", svg_at_509, nullptr },
        { "svg starting after byte 512", svg_late, nullptr },
        { "svg inside 512 bytes of an html page", QByteArray("<html><body><svg/>"),
            "image/svg+xml" },
        { "html", QByteArray("<!doctype html><html>"), nullptr },
        { "invalid utf-8 before svg", QByteArray("\xC3\x28<svg/>"), "image/svg+xml" },
        { "empty", QByteArray(), nullptr },
    };
    for (const auto &c : cases) {
        const auto got = address::sniff_image_type(c.body);
        // The fallback "none" matches no expected type, so a missing result fails with a readable
        // message.
        if (c.expected)
            EXPECT_EQ(got.value_or("none").toStdString(), c.expected) << c.name;
        else
            EXPECT_FALSE(got) << c.name << ": " << got->toStdString();
    }
}

// The four signature bytes are enough for a data URL. They encode to eight base64 characters, two
// of them padding.
TEST(IconDataUrl, BodySizeAndTypeDecide)
{
    const QByteArray png = bytes({ 0x89, 'P', 'N', 'G' });
    EXPECT_EQ(address::icon_data_url(png).value_or(""), "data:image/png;base64,iVBORw==");
    QByteArray largest = png;
    // Fills up to exactly the limit, which passes. The single byte added afterwards must make the
    // same image fail.
    largest.resize(address::k_max_icon_body, 0);
    EXPECT_TRUE(address::icon_data_url(largest));
    largest += '\0';
    EXPECT_FALSE(address::icon_data_url(largest));
    EXPECT_FALSE(address::icon_data_url(QByteArray()));
    EXPECT_FALSE(address::icon_data_url(QByteArray("<html>")));
}

// Items that are not strings are skipped without ending the list, so "b" and "c" are still found
// after the null and the object. Input of another shape, such as a string for "icons" or an array
// at the top level, gives an empty list and no error.
TEST(IconCandidates, StringItemsInOrderAtMostFour)
{
    using velok::json;
    EXPECT_EQ(address::icon_candidates(json::parse(R"({"icons":["a",1,null,"b",{"x":1},"c"]})")),
        (QStringList { "a", "b", "c" }));
    EXPECT_EQ(
        address::icon_candidates(json::parse(R"({"icons":["1","2","3","4","5"]})")).size(), 4);
    EXPECT_TRUE(address::icon_candidates(json::parse(R"({"icons":"a.png"})")).isEmpty());
    EXPECT_TRUE(address::icon_candidates(json::parse("{}")).isEmpty());
    EXPECT_TRUE(address::icon_candidates(json::parse("[\"a\"]")).isEmpty());
}

// The comparison is case-sensitive for the scheme and for the type, so "data:Image/png" is refused
// as well.
TEST(IconCandidates, OnlyTheExactLowerCasePrefixIsAnIcon)
{
    EXPECT_TRUE(address::is_image_data_url("data:image/svg+xml,<svg/>"));
    EXPECT_FALSE(address::is_image_data_url("DATA:image/svg+xml,<svg/>"));
    EXPECT_FALSE(address::is_image_data_url("data:Image/png;base64,AA"));
    EXPECT_FALSE(address::is_image_data_url("data:text/html,<svg/>"));
}

// Each entry costs the length of its address plus the length of its value.
TEST(IconCache, StaysWithinItsBoundDroppingTheLeastRecentlyUsed)
{
    address::IconCache cache(100);
    const QString icon20(19, 'i'); // 1-character address + 19 = 20
    cache.insert("a", icon20);
    cache.insert("b", icon20);
    cache.insert("c", icon20);
    cache.insert("d", icon20);
    cache.insert("e", icon20);
    // Five entries of 20 fill the bound exactly, and none is dropped: the limit itself is allowed.
    EXPECT_EQ(cache.chars(), 100);
    // find() is not a pure read. It moves "a" to the front, which leaves "b" as the oldest when
    // "f" brings the total to 120.
    ASSERT_TRUE(cache.find("a")); // "a" is now the most recent
    cache.insert("f", icon20); // "b" goes
    EXPECT_EQ(cache.chars(), 100);
    EXPECT_EQ(cache.size(), 5u);
    EXPECT_FALSE(cache.find("b"));
    EXPECT_TRUE(cache.find("a"));
    EXPECT_TRUE(cache.find("f"));

    // A second insert replaces the value and is counted once.
    cache.insert("f", QString(9, 'j'));
    EXPECT_EQ(cache.find("f").value_or(""), QString(9, 'j'));
    // The old 20 for "f" are taken off before the new 1 + 9 are added: 100 - 20 + 10 = 90.
    EXPECT_EQ(cache.chars(), 90);

    // An entry larger than the bound is not kept and evicts nothing.
    cache.insert("huge", QString(200, 'x'));
    // Its cost is 4 + 200 = 204. It has to be refused before any eviction, or the five small
    // entries would be lost for nothing.
    EXPECT_FALSE(cache.find("huge"));
    EXPECT_EQ(cache.size(), 5u);

    // Many pages naming new addresses never push it past the bound.
    for (int i = 0; i < 1000; ++i)
        cache.insert(QString::number(i), QString(30, 'k'));
    // An entry such as "999" costs 3 + 30 = 33, so three of them fit, 99 in total.
    EXPECT_LE(cache.chars(), 100);
    EXPECT_TRUE(cache.find("999"));
    EXPECT_FALSE(cache.find("0"));
}
