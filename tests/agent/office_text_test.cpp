// Office Open XML and OpenDocument text: the tag scan, the entities, sheets and slides, and the
// bound on what an archive may inflate to.
#include <gtest/gtest.h>

#include "agent/document_archive.h"
#include "agent/office_text.h"
#include "agent/zip_builder.h"

namespace velok::agent {
namespace {

using test::make_zip;

// Wraps the body in a minimal document and reads it back. A failure is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value, and the empty string returned then
// shows up in the caller's comparison too.
std::string docx(const QByteArray &body)
{
    const QByteArray xml
        = "<?xml version=\"1.0\"?><w:document><w:body>" + body + "</w:body></w:document>";
    auto text = document_xml_text(
        make_zip({ { "[Content_Types].xml", "<Types/>" }, { "word/document.xml", xml } }),
        "word/document.xml", "</w:p>", {});
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
    return text.ok() ? *text : std::string();
}

TEST(OfficeText, EntitiesDecodeOnceAndOnlyTheKnownOnes)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    // Decoding makes one pass: "&amp;lt;" gives "&lt;" and is not read again. 1071 and hex 42F are
    // the same letter, and a plus sign is accepted. Surrogates (D800 is 55296) and numbers above
    // 10FFFF are no characters, so their text stays. "#00000065" has nine bytes and decodes, while
    // one more zero makes ten and the text is left alone.
    const Case cases[] = {
        { "a &amp;lt; b", "a &lt; b" },
        { "&#1071;&#x42f;&#x42F;&#+1071;", "ЯЯЯЯ" },
        { "&nbsp;&copy;", "&nbsp;&copy;" },
        { "&#xD800;&#55296;&#x110000;", "&#xD800;&#55296;&#x110000;" },
        { "AT&T and more", "AT&T and more" },
        { "&lt;&gt;&quot;&apos;", "<>\"'" },
        { "&LT;", "&LT;" },
        { "&#x;&#;&#12a;", "&#x;&#;&#12a;" },
        { "&averyverylongname;", "&averyverylongname;" },
        { "&#00000065;", "A" }, // nine bytes of name: still within the window
        { "&#000000065;", "&#000000065;" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(OfficeText, ParagraphsTabsAndTableCellsBecomeLines)
{
    // Neighbouring runs are joined with nothing between them; the tab comes from the tab element.
    EXPECT_EQ(docx("<w:p><w:r><w:t>one</w:t></w:r><w:r><w:tab/><w:t>two</w:t></w:r></w:p>"),
        "one\ttwo\n");
    // A's paragraph ends its line, the tab after its cell opens the next one, and B follows. The
    // empty last line keeps no tab.
    EXPECT_EQ(docx("<w:tbl><w:tr><w:tc><w:p><w:t>A</w:t></w:p></w:tc><w:tc><w:p><w:t>B</w:t></w:p>"
                   "</w:tc></w:tr></w:tbl>"),
        "A\n\tB\n\n");
    // Three empty paragraphs in a row leave a single blank line.
    EXPECT_EQ(
        docx("<w:p><w:t>up</w:t></w:p><w:p/><w:p></w:p><w:p></w:p><w:p><w:t>down</w:t></w:p>"),
        "up\n\ndown\n");
    // A break with attributes (a page break) is no line break.
    EXPECT_EQ(docx("<w:p><w:t>x</w:t><w:br/><w:t>y</w:t><w:br w:type=\"page\"/><w:t>z</w:t></w:p>"),
        "x\nyz\n");
    // Blanks and the carriage return at a line's end go, but the line break inside the text stays,
    // which gives the second newline.
    EXPECT_EQ(docx("<w:p><w:t>end  \r\n  </w:t></w:p>"), "end\n\n");
    // A "<" that is never closed is text and not a tag. Text that is not empty gets a closing
    // newline, while empty input stays empty.
    EXPECT_EQ(xml_to_text("text <unclosed & more", {}, {}), "text <unclosed & more\n");
    EXPECT_EQ(xml_to_text("", {}, {}), "");
}

TEST(OfficeText, MissingPartsAndNonArchivesGiveTheirMessages)
{
    const auto no_part = document_xml_text(
        make_zip({ { "word/other.xml", "<x/>" } }), "word/document.xml", "</w:p>", {});
    ASSERT_FALSE(no_part.ok());
    EXPECT_EQ(no_part.error(), "document not readable: no word/document.xml");
    const auto not_zip = document_xml_text("plain text, no zip", "word/document.xml", "</w:p>", {});
    ASSERT_FALSE(not_zip.ok());
    EXPECT_TRUE(not_zip.error().starts_with("document not readable: ")) << not_zip.error();
    // C3 opens a two-byte character, but "<" follows, so the part is not valid UTF-8. It is
    // reported just like a missing part.
    const auto bad_utf8
        = document_xml_text(make_zip({ { "word/document.xml", "<w:p>\xC3</w:p>" } }),
            "word/document.xml", "</w:p>", {});
    ASSERT_FALSE(bad_utf8.ok());
    EXPECT_EQ(bad_utf8.error(), "document not readable: no word/document.xml");
}

TEST(OfficeText, SpreadsheetsListSheetsByNumberWithTabSeparatedRows)
{
    // Cells refer to these by position: 0 is "Name", 1 has a line break and 2 is put together from
    // two runs.
    const QByteArray shared = "<sst><si><t>Name</t></si><si><t>two\nlines</t></si>"
                              "<si><r><t>Rich</t></r><r><t> text</t></r></si></sst>";
    // Row 1 looks up strings 0 and 1, and the line break in the latter becomes a space. In row 2
    // string 5 does not exist, so nothing but 42 is left. In row 3 the inline text keeps its
    // break, the self-closed B3 adds no column and " 2 " is still read as 2. Row 4 has no values
    // and gives no line, and rowBreaks is not taken for a row.
    const QByteArray sheet2
        = "<worksheet><sheetData>"
          "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
          "<row r=\"2\"><c r=\"A2\"><v>42</v></c><c r=\"B2\" t=\"s\"><v>5</v></c>"
          "<c r=\"C2\" s=\"1\"/></row>"
          "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>in\nline</t></is></c>"
          "<c r=\"B3\" s=\"2\"/><c r=\"C3\" t=\"s\"><v> 2 </v></c></row>"
          "<row r=\"4\"><c r=\"A4\" s=\"3\"/></row>"
          "<rowBreaks><c r=\"Z9\"><v>not a row</v></c></rowBreaks>"
          "</sheetData></worksheet>";
    const QByteArray sheet10
        = "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>a&amp;b</v></c></row>"
          "</sheetData></worksheet>";
    // The members are stored out of order on purpose. Sheet 2 must come before sheet 10, which
    // sorting by name would reverse, and sheet.xml has no number and is left out.
    const auto text = xlsx_text(
        make_zip({ { "xl/worksheets/sheet10.xml", sheet10 }, { "xl/worksheets/sheet.xml", sheet10 },
            { "xl/worksheets/sheet2.xml", sheet2 }, { "xl/sharedStrings.xml", shared } }));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
        "--- sheet 2 ---\n"
        "Name\ttwo lines\n"
        "42\n"
        "in\nline\tRich text\n"
        "--- sheet 10 ---\n"
        "a&b\n");
}

TEST(OfficeText, PresentationsGiveOneBlockPerSlide)
{
    // slide01 and slide1 are both number 1 and both are kept, in name order here although the
    // archive has them the other way round. A slide without text still gets its heading and a
    // blank line, and the .rels member is no slide.
    const auto text = pptx_text(make_zip({
        { "ppt/slides/slide2.xml", "<p:sld><a:p><a:r><a:t>Second</a:t></a:r></a:p></p:sld>" },
        { "ppt/slides/slide1.xml", "<p:sld><p:spTree/></p:sld>" },
        { "ppt/slides/slide01.xml",
            "<p:sld><a:p><a:t>Also one</a:t></a:p><a:p><a:t>two</a:t></a:p></p:sld>" },
        { "ppt/slides/_rels/slide1.xml.rels", "<r/>" },
    }));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
        "--- slide 1 ---\nAlso one\ntwo\n"
        "--- slide 1 ---\n\n"
        "--- slide 2 ---\nSecond\n");
}

TEST(OfficeText, PartNumbersAndSegments)
{
    EXPECT_EQ(sheet_part_number("xl/worksheets/sheet01.xml"), 1u);
    EXPECT_EQ(sheet_part_number("xl/worksheets/sheet+7.xml"), 7u);
    // The largest 32-bit number is accepted; one more, in the list below, is refused rather than
    // wrapped to 0.
    EXPECT_EQ(sheet_part_number("xl/worksheets/sheet4294967295.xml"), 4294967295u);
    for (const char *bad : { "xl/worksheets/sheet.xml", "xl/worksheets/sheet4294967296.xml",
             "xl/worksheets/sheet-1.xml", "xl/worksheets/Sheet1.xml", "xl/worksheets/sheet1.XML",
             "xl/worksheets/sheet1a.xml" })
        EXPECT_FALSE(sheet_part_number(bad)) << bad;
    EXPECT_EQ(slide_part_number("ppt/slides/slide3.xml"), 3u);
    // The opening tag may carry attributes, but its name must end there: "<rows>" does not match.
    // The self-closed row gives no segment.
    EXPECT_EQ(
        tag_segments("<row r=\"1\">a</row><row/><rows>x</rows><row>b</row>", "<row", "</row>"),
        (std::vector<std::string_view> { "a", "b" }));
    // A segment without its closing tag is dropped.
    EXPECT_EQ(tag_segments("<v>1</v><v>2", "<v>", "</v>"), (std::vector<std::string_view> { "1" }));
}

TEST(OfficeText, AZipBombIsRefusedWithinItsBound)
{
    // 100 MiB of one letter deflates to about 100 KiB.
    const QByteArray bomb = make_zip({ { "word/x", "y" } }, "word/document.xml", 100LL << 20);
    // The archive is under 1 MiB, so the refusal must come from the unpacked size.
    ASSERT_LT(bomb.size(), 1 << 20);
    const auto text = document_xml_text(bomb, "word/document.xml", "</w:p>", {});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "document not readable: word/document.xml unpacks to more than 64 MiB");

    // A sheet over the bound is left out like an unreadable one; the rest still comes.
    const QByteArray sheets
        = make_zip({ { "xl/worksheets/sheet1.xml", "<row><c r=\"A1\"><v>ok</v></c></row>" } },
            "xl/worksheets/sheet2.xml", 70LL << 20);
    const auto cells = xlsx_text(sheets);
    ASSERT_TRUE(cells.ok());
    EXPECT_EQ(*cells, "--- sheet 1 ---\nok\n");

    // Many members under the bound each still stop at the archive's total.
    auto archive = DocumentArchive::open(make_zip({}, "a", 60LL << 20));
    ASSERT_TRUE(archive.ok());
    DocumentArchive::ReadError why {};
    EXPECT_TRUE((*archive)->read_zip_text("a", &why)); // 60 MiB of text is still read
    // Results are ignored here because the test does not fix which read passes the total. By the
    // last read 5 x 60 = 300 MiB have been asked for, although each read alone is under the 64 MiB
    // bound for one member.
    for (int i = 0; i < 3; ++i)
        (void)(*archive)->read_zip_text("a", &why);
    EXPECT_FALSE((*archive)->read_zip_text("a", &why));
    EXPECT_EQ(why, DocumentArchive::ReadError::too_large);
}

} // namespace
} // namespace velok::agent
