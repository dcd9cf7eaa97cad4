// What the agent gets from a file: the handler chosen by name or content, pictures scaled over
// white, PDF and Office text, plain text in its encodings, and the text's finish.
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include "agent/file_kinds.h"
#include "agent/pdf_fixture.h"
#include "agent/pdf_module.h"
#include "agent/picture.h"
#include "agent/zip_builder.h"

namespace velok::agent {
namespace {

using test::make_zip;

// Encodes the picture in memory with Qt's writer for `format`. The check is an EXPECT because a
// function that returns a value cannot use ASSERT, so after a failed save the caller still goes on
// with whatever the buffer holds.
QByteArray picture_bytes(const QImage &image, const char *format)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return buffer.data();
}

// ARGB32 keeps the alpha of `color`, which the test with `Qt::transparent` needs; a format without
// alpha would drop it before the picture is encoded.
QImage filled(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// Writes the code units by hand, so that the byte order and the mark are chosen apart from each
// other. The letter П is U+041F: it gives the bytes 1F 04 in little-endian order and 04 1F in
// big-endian order.
QByteArray utf16(const QString &text, bool big_endian, bool mark)
{
    QByteArray out;
    if (mark)
        out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out.append(big_endian ? hi : lo);
        out.append(big_endian ? lo : hi);
    }
    return out;
}

// Undoes the data URL of a picture record: checks the JPEG prefix, cuts it off and decodes the
// Base64 behind it. `data` must be at least as long as the prefix, since `substr` throws when it
// starts past the end.
QImage decoded(const json &record)
{
    const std::string data = record.value("data", "");
    const std::string prefix = "data:image/jpeg;base64,";
    // The dump is cut to 200 characters because a picture record carries the whole encoded
    // picture.
    EXPECT_TRUE(data.starts_with(prefix)) << record.dump().substr(0, 200);
    return QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(data.substr(prefix.size()))), "JPG");
}

// The body holds `&amp;`, which must come out as a plain `&`, so this document also checks that
// XML entities are decoded.
const QByteArray k_docx = make_zip({ { "[Content_Types].xml", "<Types/>" },
    { "word/document.xml",
        "<w:document><w:body><w:p><w:r><w:t>Отчёт &amp; "
        "план</w:t></w:r></w:p></w:body></w:document>" } });
// The expected text has a heading line with the sheet's number before the cell values, even for a
// single sheet.
const QByteArray k_xlsx = make_zip({ { "xl/workbook.xml", "<workbook/>" },
    { "xl/worksheets/sheet1.xml",
        "<sheetData><row r=\"1\"><c r=\"A1\"><v>3.5</v></c></row></sheetData>" } });
const QByteArray k_pptx = make_zip({ { "ppt/presentation.xml", "<p/>" },
    { "ppt/slides/slide1.xml", "<a:p><a:t>Слайд</a:t></a:p>" } });
// The paragraph in the first table cell ends its line and the second cell starts with a tab, hence
// the expected `c1\n\tc2` at the end.
const QByteArray k_odt = make_zip({ { "mimetype", "application/vnd.oasis.opendocument.text" },
    { "content.xml",
        "<office:text><text:h>Title</text:h><text:p>Para</text:p><table:table><table:table-row>"
        "<table:table-cell><text:p>c1</text:p></table:table-cell><table:table-cell><text:p>c2"
        "</text:p></table:table-cell></table:table-row></table:table></office:text>" } });

// The Office cases come both with an extension and without one where the members can tell the
// kind, and both ways must give the same text. The whole record is checked, not the text alone.
TEST(Extraction, DocumentsGiveTheirText)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        // Null leaves out the exact comparison; the PDF case uses that and is looked at separately
        // below the loop.
        const char *text;
    };
    const std::vector<Case> cases = {
        { "report.docx", k_docx, "Отчёт & план" },
        { "report", k_docx, "Отчёт & план" }, // told from its members
        { "table.xlsx", k_xlsx, "--- sheet 1 ---\n3.5" },
        { "table", k_xlsx, "--- sheet 1 ---\n3.5" },
        { "deck.pptx", k_pptx, "--- slide 1 ---\nСлайд" },
        { "letter.odt", k_odt, "Title\nPara\nc1\n\tc2" },
        { "letter", k_odt, "Title\nPara\nc1\n\tc2" },
        { "two pages.pdf", test::make_pdf({ "Hello PDF world", "Second page" }), nullptr },
    };
    for (const Case &c : cases) {
        const json r = extract_attachment(c.name, c.bytes);
        // This has to be an ASSERT: the lines below read keys with `[]` on a const json, which
        // requires that the key exists.
        ASSERT_EQ(r.value("kind", ""), "text") << c.name << " " << r.dump();
        EXPECT_EQ(r["name"], c.name);
        // The size is that of the file as attached, here the zipped bytes, not the length of the
        // text taken from it.
        EXPECT_EQ(r["size"], std::uint64_t(c.bytes.size()));
        EXPECT_EQ(r["truncated"], false);
        if (c.text) {
            EXPECT_EQ(r["text"], c.text) << c.name;
        }
    }
    // What stands between the texts of two pages is not fixed by this test, so the PDF text is
    // searched instead of compared whole.
    const std::string pdf
        = extract_attachment("x.pdf", test::make_pdf({ "Hello PDF world", "Second page" }))["text"];
    EXPECT_NE(pdf.find("Hello PDF world"), std::string::npos) << pdf;
    EXPECT_LT(pdf.find("Hello"), pdf.find("Second page")) << pdf;
}

// Whether a library whose file name holds `part` is loaded in this process.
bool library_loaded(const char *part)
{
    // The callback is a plain C function pointer and can capture nothing, so the name to look for
    // and the answer travel together through its `void *` argument.
    std::pair<const char *, bool> wanted { part, false };
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *w = static_cast<std::pair<const char *, bool> *>(data);
            // The name is the path the loader used, so a part such as `libpoppler` matches
            // whatever directory and version suffix surround it. A null name is passed over, as
            // `strstr` may not be given one.
            if (info->dlpi_name && std::strstr(info->dlpi_name, w->first))
                w->second = true;
            // Zero lets the walk go on to the next library; any other value would end it.
            return 0;
        },
        &wanted);
    return wanted.second;
}

// This program links the text extraction as velok-app does: poppler comes with the first PDF,
// not with the program.
TEST(Extraction, PopplerIsLoadedWithTheFirstPdfOnly)
{
    // Unless a case before this one in the same process has read a PDF already.
    if (!::dlopen(k_pdf_module_file, RTLD_NOW | RTLD_NOLOAD)) {
        // RTLD_NOLOAD makes `dlopen` a mere question: it gives a handle only when the module is
        // already in the process and loads nothing otherwise, so asking cannot spoil the check.
        EXPECT_FALSE(library_loaded("libpoppler")) << "poppler is loaded before any PDF is read";
    }
    // Reading the PDF is what must bring in the module and, through it, poppler. The text is
    // checked first, so a failure to load shows with the record's own note.
    const json r = extract_attachment("a.pdf", test::make_pdf({ "Loaded now" }));
    EXPECT_EQ(r.value("text", ""), "Loaded now") << r.dump();
    EXPECT_TRUE(library_loaded("libpoppler"));
    EXPECT_TRUE(library_loaded(k_pdf_module_file));
}

// A file that gives neither text nor a picture still gets a record, of kind `file`, with its
// name's case here checked for the note, the size and the absence of an id.
TEST(Extraction, UnreadableFilesGetANote)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        // Only the beginning is compared, because the notes on unreadable documents, PDFs and
        // pictures go on with a cause after the colon.
        std::string note_prefix;
    };
    const QByteArray png = picture_bytes(filled(8, 8, Qt::red), "PNG");
    // The notes tell three situations apart: content that is binary, a reader that failed on a
    // damaged file, and a file that was read but holds no text. Thus `slides.pptx`, a sound zip
    // without slides, counts as having no text, while `fake.docx` is not readable. UTF-16 without
    // its mark is binary because its Latin letters carry zero bytes: H is 48 00.
    const std::vector<Case> cases = {
        { "archive", make_zip({ { "a.txt", "hello" } }), k_binary_note },
        { "archive.zip", make_zip({ { "a.txt", "hello" } }), k_binary_note },
        { "setup.exe", "MZ\x90", k_binary_note },
        { "old.doc", "\xD0\xCF\x11\xE0", k_binary_note },
        { "notes.txt", png, k_binary_note }, // a picture named as text goes the text way
        { "utf16-no-mark.txt", utf16(QStringLiteral("Hello, world"), false, false), k_binary_note },
        { "fake.docx", "not a zip at all", "document not readable: " },
        { "slides.pptx", make_zip({ { "ppt/other.xml", "<x/>" } }), k_no_text_note },
        { "scan.pdf", test::make_pdf({ "" }), k_no_text_note },
        { "broken.pdf", "%PDF-1.4 nothing else", "PDF not readable: " },
        { "photo.png", "\x89PNG\r\n\x1A\nbroken", "picture not readable: " },
        { "a.txt", "", k_no_text_note },
        { "blank.txt", " \n\t\r\n  ", k_no_text_note },
    };
    for (const Case &c : cases) {
        // The record is made for empty files too: `a.txt` has size 0 and the note for no text.
        const json r = extract_attachment(c.name, c.bytes);
        EXPECT_EQ(r.value("kind", ""), "file") << c.name << " " << r.dump();
        EXPECT_TRUE(r.value("note", "").starts_with(c.note_prefix)) << c.name << ": " << r.dump();
        EXPECT_EQ(r["size"], std::uint64_t(c.bytes.size()));
        EXPECT_FALSE(r.contains("id"));
    }
}

// All cases bear the same name, `file.txt`, so the name settles that they are text and the bytes
// alone decide the encoding.
TEST(Extraction, PlainTextInItsEncodings)
{
    const QString russian = QStringLiteral("Привет, мир! Ёжик — 100 ₽");
    struct Case
    {
        const char *what;
        QByteArray bytes;
        QString text;
    };
    // One byte per letter, as Windows-1251 has it. The sample stops at 100 because that encoding
    // has no rouble sign. The space after `\x97` matters: a hex escape takes in all hex digits
    // that follow, and would swallow the 100.
    QByteArray cp1251;
    for (char c : QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xA8\xE6\xE8\xEA \x97 100"))
        cp1251 += c;
    // In the surrogate case 3D D8 is the unit D83D, a first half without its second, so it becomes
    // U+FFFD and the 61 00 behind it is still read as `a`. That literal is split so that `a` does
    // not join the escape, and its length of 6 is given because it holds a zero byte. "Дом"
    // without its last byte ends in a lone D0, which gives one U+FFFD. Three stray 1251 bytes are
    // likewise taken as damaged UTF-8, one U+FFFD for each.
    const std::vector<Case> cases = {
        { "UTF-8", russian.toUtf8(), russian },
        { "UTF-8 with its mark", "\xEF\xBB\xBF" + russian.toUtf8(), russian },
        { "UTF-16 LE with its mark", utf16(russian, false, true), russian },
        { "UTF-16 BE with its mark", utf16(russian, true, true), russian },
        { "UTF-16 with an odd last byte", utf16(QStringLiteral("ok"), false, true) + "x",
            QStringLiteral("ok\uFFFD") },
        { "UTF-16 with a lone surrogate",
            QByteArray("\xFF\xFE\x3D\xD8"
                       "a\0",
                6),
            QStringLiteral("\uFFFDa") },
        { "Windows-1251", cp1251, QStringLiteral("Привет, мир! Ёжик — 100") },
        { "a UTF-8 text cut in its last character", QStringLiteral("Дом").toUtf8().chopped(1),
            QStringLiteral("До\uFFFD") },
        { "three 1251 letters fall under the cut-off rule", "\xCF\xF0\xE8",
            QStringLiteral("\uFFFD\uFFFD\uFFFD") },
        { "0x98 has its own character in 1251", "\x98 then text",
            QStringLiteral("\u0098 then text") },
    };
    for (const Case &c : cases) {
        const json r = extract_attachment("file.txt", c.bytes);
        ASSERT_EQ(r.value("kind", ""), "text") << c.what << " " << r.dump();
        EXPECT_EQ(QString::fromStdString(r["text"]), c.text) << c.what;
    }
    // The binary test looks at the first 8192 bytes only.
    QByteArray late(9000, 'a');
    // Index 8192 is the first byte past the window, so the zero there goes unnoticed and the file
    // stays text.
    late[8192] = '\0';
    EXPECT_EQ(extract_attachment("late.log", late)["kind"], "text");
    // Index 8191 is the last byte inside the window; one zero there is enough to make the file
    // binary.
    late[8191] = '\0';
    EXPECT_EQ(extract_attachment("late.log", late)["note"], k_binary_note);
}

// The limit counts characters, not bytes, and is applied after the trimming; `truncated` tells
// only of the cut, not of the white space removed.
TEST(Extraction, TextIsTrimmedAndCutAtSixtyThousandCharacters)
{
    // 60004 characters before trimming and exactly 60000 after it. Cutting first would lose two
    // letters and report a cut.
    const json exact = extract_attachment("a.md", "  " + QByteArray(60000, 'x') + "\n\n");
    EXPECT_EQ(exact["text"].get<std::string>().size(), 60000u);
    EXPECT_EQ(exact["truncated"], false);
    const json over = extract_attachment("a.md", QByteArray(60001, 'x'));
    EXPECT_EQ(over["text"].get<std::string>().size(), 60000u);
    EXPECT_EQ(over["truncated"], true);
    // This letter takes two bytes in UTF-8, so a limit counted in bytes would keep only half of
    // the text.
    const QByteArray cyrillic = QString(60000, QChar(0x0416)).toUtf8(); // 120000 bytes
    const json letters = extract_attachment("a.txt", cyrillic);
    EXPECT_EQ(letters["text"].get<std::string>().size(), 120000u);
    EXPECT_EQ(letters["truncated"], false);
    // 60002 letters: the cut must fall between two letters and leave the first 60000 whole.
    const json more = extract_attachment("a.txt", cyrillic + QStringLiteral("ЖЖ").toUtf8());
    EXPECT_EQ(more["text"], cyrillic.toStdString());
    EXPECT_EQ(more["truncated"], true);
}

// The longer side is brought down to 1568 pixels with the proportions kept, and a smaller picture
// is not enlarged. The size is read from the decoded JPEG, so it is that of the picture really
// handed on.
TEST(Extraction, PicturesBecomeJpegsThatFitAVisionModel)
{
    struct Case
    {
        const char *name;
        QImage image;
        const char *format;
        QSize size;
    };
    // 4000 x 1000 is scaled by 1568 / 4000 = 0.392, which gives 392 for the height. For 1569 x 10
    // the height comes to 9.99 and must stay 10, so it is not simply cut to a whole number.
    const std::vector<Case> cases = {
        { "wide.png", filled(4000, 1000, Qt::blue), "PNG", QSize(1568, 392) },
        { "square.bmp", filled(1568, 1568, Qt::green), "BMP", QSize(1568, 1568) },
        { "thin.webp", filled(1569, 10, Qt::red), "WEBP", QSize(1568, 10) },
        { "Photo.JPG", filled(300, 200, Qt::yellow), "JPG", QSize(300, 200) },
        { "scan", filled(20, 30, Qt::cyan), "PNG", QSize(20, 30) }, // told from its bytes
    };
    for (const Case &c : cases) {
        const QByteArray bytes = picture_bytes(c.image, c.format);
        const json r = extract_attachment(c.name, bytes);
        ASSERT_EQ(r.value("kind", ""), "image") << c.name << " " << r.dump().substr(0, 300);
        EXPECT_EQ(r["name"], c.name);
        // The size is that of the attached file, not of the JPEG made from it.
        EXPECT_EQ(r["size"], std::uint64_t(bytes.size()));
        EXPECT_EQ(decoded(r).size(), c.size) << c.name;
    }
    // Transparency is laid over white.
    const QImage clear = decoded(
        extract_attachment("clear.png", picture_bytes(filled(16, 16, Qt::transparent), "PNG")));
    // `Qt::transparent` is black with zero alpha and JPEG has no alpha, so without the white
    // underneath this pixel would come out black.
    const QColor pixel = clear.pixelColor(8, 8);
    // JPEG is lossy, so the channels may fall a little short of 255.
    EXPECT_GE(pixel.red(), 250);
    EXPECT_GE(pixel.green(), 250);
    EXPECT_GE(pixel.blue(), 250);
}

TEST(Extraction, ScalingAveragesAreasAndTheOverlayRoundsDown)
{
    EXPECT_EQ(fitted_size(QSize(4000, 1000)), QSize(1568, 392));
    EXPECT_EQ(fitted_size(QSize(1000, 4000)), QSize(392, 1568));
    // The height would be 10 * 0.01568 = 0.16 and is held at 1, since an image with a side of zero
    // is empty.
    EXPECT_EQ(fitted_size(QSize(100000, 10)), QSize(1568, 1));
    EXPECT_EQ(fitted_size(QSize(1568, 1568)), QSize(1568, 1568));

    // The three greys are chosen so that picking the nearest source pixel could give only 0, 90 or
    // 240, none of which is expected below.
    QImage row(3, 1, QImage::Format_RGBA8888);
    row.setPixelColor(0, 0, QColor(0, 0, 0, 255));
    row.setPixelColor(1, 0, QColor(90, 90, 90, 255));
    row.setPixelColor(2, 0, QColor(240, 240, 240, 255));
    const QImage half = scale_area_average(row, QSize(2, 1));
    // Each target pixel covers one and a half source pixels.
    EXPECT_EQ(half.pixelColor(0, 0).red(), 30); // (0 + 0.5 * 90) / 1.5
    EXPECT_EQ(half.pixelColor(1, 0).red(), 190); // (0.5 * 90 + 240) / 1.5

    // This format does not multiply colours by alpha, so the first pixel keeps its colour under
    // zero alpha and the test can show that the colour has no effect on the result.
    QImage alpha(2, 1, QImage::Format_RGBA8888);
    alpha.setPixelColor(0, 0, QColor(10, 20, 30, 0));
    alpha.setPixelColor(1, 0, QColor(0, 0, 0, 128));
    const QImage flat = over_white(alpha);
    EXPECT_EQ(flat.pixelColor(0, 0), QColor(255, 255, 255));
    // Black adds nothing at alpha 128, and white shows through with the remaining 255 - 128 = 127.
    EXPECT_EQ(flat.pixelColor(1, 0), QColor(127, 127, 127));
}

// Here the name plays no part. A zip is looked into: known members give the document kind, others
// give plain `zip`, and one that cannot be read gives no kind at all.
TEST(Extraction, KindsAreToldFromLeadingBytes)
{
    struct Case
    {
        QByteArray bytes;
        // Empty when the bytes tell no kind. BMP is such a case, so a BMP file is taken as a
        // picture by its extension.
        std::optional<std::string> kind;
    };
    const std::vector<Case> cases = {
        { "%PDF-1.7", "pdf" },
        { k_docx, "docx" },
        { k_xlsx, "xlsx" },
        { k_pptx, "pptx" },
        { k_odt, "odt" },
        { make_zip({ { "a.txt", "x" } }), "zip" },
        { "PK\x03\x04 damaged", std::nullopt },
        { picture_bytes(filled(2, 2, Qt::red), "PNG"), "png" },
        { picture_bytes(filled(2, 2, Qt::red), "JPG"), "jpg" },
        { "GIF89a......", "gif" },
        { picture_bytes(filled(2, 2, Qt::red), "WEBP"), "webp" },
        { picture_bytes(filled(2, 2, Qt::red), "BMP"), std::nullopt },
        { "%PD", std::nullopt },
        { "", std::nullopt },
    };
    // The bytes are mostly unprintable, so a failed case is named by its first eight in hex.
    for (const Case &c : cases)
        EXPECT_EQ(detect_file_kind(c.bytes), c.kind) << c.bytes.left(8).toHex().toStdString();
    // The extension is what follows the last dot, in lower case, for Cyrillic letters as well. A
    // dot that only opens the name, or has nothing behind it, gives none.
    EXPECT_EQ(file_extension("dir.v2/Photo.JPG"), "jpg");
    EXPECT_EQ(file_extension(".bashrc"), "");
    EXPECT_EQ(file_extension("name."), "");
    EXPECT_EQ(file_extension(".."), "");
    EXPECT_EQ(file_extension("ОТЧЁТ.ДОКС"), "докс");
}

} // namespace
} // namespace velok::agent
