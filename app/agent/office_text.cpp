/*
 * Pulls readable text out of zipped office documents by scanning their XML for literal tags,
 * without building a tree. Each entry point opens the archive, reads the members it needs and
 * passes them through `tag_segments`, which cuts out elements, and `xml_to_text`, which drops
 * tags, decodes entities and tidies lines. Spreadsheets first load the shared strings, because
 * cells refer to them by position. An archive that cannot be opened is a failure, while an
 * unreadable sheet or slide is just left out.
 */
#include "agent/office_text.h"

#include <QStringList>

#include <algorithm>
#include <charconv>

#include "agent/document_archive.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velok::agent {

namespace {

// Digits with at most one leading "+", as whole text, into an unsigned number.
template <class T> std::optional<T> parse_number(std::string_view s, int base)
{
    // `from_chars` accepts no plus sign itself. After one is removed, "+7" gives 7, while "++7"
    // and "-7" give nothing.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    T value {};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Stopping early counts as failure, so "12a" is not 12; a value too large for `T` is reported
    // in `ec`.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

std::string_view trim_end_white_space(std::string_view line)
{
    // White space can take several bytes in UTF-8, so the line is decoded forwards and `end` is
    // moved behind each character that is not a space. For "a b  " it stops at 3.
    size_t end = 0, pos = 0;
    while (pos < line.size()) {
        const bool space = core::is_white_space(core::next_code_point(line, pos));
        if (!space)
            end = pos;
    }
    return line.substr(0, end);
}

// Cuts white space at line ends and shrinks a run of empty lines to one: "a\n\n\n\nb" becomes
// "a\n\nb\n". The last line gets a newline even if it had none, so callers that want a bare value
// trim the result.
std::string tidy_lines(std::string_view text)
{
    std::string out;
    int empty_run = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        const size_t stop = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos)
            line.remove_suffix(1);
        line = trim_end_white_space(line);
        empty_run = line.empty() ? empty_run + 1 : 0;
        if (empty_run <= 1) {
            out.append(line);
            out.push_back('\n');
        }
        start = stop + 1;
    }
    return out;
}

bool contains(const std::vector<std::string_view> &list, std::string_view tag)
{
    return std::find(list.begin(), list.end(), tag) != list.end();
}

std::optional<std::uint32_t> part_number(
    std::string_view name, std::string_view prefix, std::string_view suffix)
{
    // The length check comes first because the subtraction below would wrap around if prefix and
    // suffix overlapped in a short name.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix)
        || !name.ends_with(suffix))
        return std::nullopt;
    return parse_number<std::uint32_t>(
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), 10);
}

std::string trimmed(std::string_view text)
{
    return std::string(core::trim_white_space(text));
}

core::Result<std::unique_ptr<DocumentArchive>> open_document_archive(const QByteArray &bytes)
{
    auto archive = DocumentArchive::open(bytes);
    if (!archive)
        return core::fail("document not readable: " + archive.error());
    return archive;
}

// Members whose names carry a part number, by number and then by name.
std::vector<std::pair<std::uint32_t, QString>> numbered_parts(
    const QStringList &names, std::optional<std::uint32_t> (*number)(std::string_view))
{
    std::vector<std::pair<std::uint32_t, QString>> parts;
    for (const QString &name : names) {
        const std::string utf8 = name.toStdString();
        if (auto n = number(utf8))
            parts.emplace_back(*n, name);
    }
    // Ordering by number puts sheet2 before sheet10, which plain name order would reverse. Names
    // with the same number, such as sheet01 and sheet1, fall back to byte order.
    std::stable_sort(parts.begin(), parts.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.toStdString() < b.second.toStdString();
    });
    return parts;
}

std::string cell_text(
    std::string_view start_tag, std::string_view content, const std::vector<std::string> &shared)
{
    // For this type the value is a zero-based index into the shared strings: 3 means the fourth
    // entry. A missing, malformed or out-of-range index gives an empty cell, which still holds its
    // place in the row.
    if (start_tag.find("t=\"s\"") != std::string_view::npos) {
        const auto values = tag_segments(content, "<v>", "</v>");
        if (values.empty())
            return {};
        const auto index = parse_number<std::uint64_t>(core::trim_white_space(values.front()), 10);
        if (!index || *index >= shared.size())
            return {};
        return shared[size_t(*index)];
    }
    if (start_tag.find("t=\"inlineStr\"") != std::string_view::npos)
        return trimmed(xml_to_text(content, {}, {}));
    // Other cells keep their stored value as written, so a number is not reformatted.
    const auto values = tag_segments(content, "<v>", "</v>");
    return values.empty() ? std::string() : decode_entities(values.front());
}

std::vector<std::string> row_cells(std::string_view row, const std::vector<std::string> &shared)
{
    std::vector<std::string> cells;
    size_t pos = 0;
    while (true) {
        // The space after "<c" keeps longer tag names such as "<cols" from matching.
        const size_t open = row.find("<c ", pos);
        if (open == std::string_view::npos)
            break;
        const size_t gt = row.find('>', open);
        if (gt == std::string_view::npos)
            break;
        const std::string_view start_tag = row.substr(open, gt - open + 1);
        // A self-closing cell has no "</c>" of its own. Searching for one would find the next
        // cell's end and swallow that cell, so it is passed over and adds no entry.
        if (start_tag.ends_with("/>")) {
            pos = gt + 1;
            continue;
        }
        const size_t close = row.find("</c>", gt + 1);
        if (close == std::string_view::npos) {
            pos = gt + 1;
            continue;
        }
        cells.push_back(cell_text(start_tag, row.substr(gt + 1, close - gt - 1), shared));
        pos = close + 4;
    }
    return cells;
}

} // namespace

// Decodes in one pass and does not look again at what it wrote, so "&amp;lt;" becomes "&lt;" and
// not "<". A reference that is not recognized stays as it was.
std::string decode_entities(std::string_view text)
{
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        const size_t semi = text.find(';', i + 1);
        // At most nine characters may stand between "&" and ";". The longest code point in hex,
        // "&#x10FFFF;", needs eight, and a stray "&" is not paired with a semicolon far away.
        if (semi != std::string_view::npos && semi - i <= 10) {
            if (auto c = core::xml_reference(text.substr(i + 1, semi - i - 1))) {
                core::append_utf8(out, *c);
                i = semi + 1;
                continue;
            }
        }
        out.push_back('&');
        ++i;
    }
    return out;
}

// Tags are compared whole, brackets included, so a listed "<w:br/>" does not match one with
// attributes. A tag in neither list vanishes without leaving a space.
std::string xml_to_text(std::string_view xml, const std::vector<std::string_view> &line_tags,
    const std::vector<std::string_view> &tab_tags)
{
    std::string result;
    std::string_view rest = xml;
    while (true) {
        const size_t lt = rest.find('<');
        if (lt == std::string_view::npos) {
            result += decode_entities(rest);
            break;
        }
        // Entities are decoded after the text has been cut at the tags, so an escaped "&lt;"
        // cannot be taken for the start of one.
        result += decode_entities(rest.substr(0, lt));
        const size_t gt = rest.find('>', lt);
        if (gt == std::string_view::npos) {
            // A "<" that is never closed is kept as text along with what follows it.
            result += decode_entities(rest.substr(lt));
            break;
        }
        const std::string_view tag = rest.substr(lt, gt - lt + 1);
        if (contains(line_tags, tag))
            result.push_back('\n');
        else if (contains(tab_tags, tag))
            result.push_back('\t');
        rest = rest.substr(gt + 1);
    }
    return tidy_lines(result);
}

// Returns the contents between `open` and the nearest `close`; nesting is not tracked. The views
// point into `text`, which must outlive them. An `open` ending in ">" is matched literally, and
// one without it, such as "<row", may carry attributes.
std::vector<std::string_view> tag_segments(
    std::string_view text, std::string_view open, std::string_view close)
{
    std::vector<std::string_view> segments;
    size_t pos = 0;
    while (true) {
        const size_t at = text.find(open, pos);
        if (at == std::string_view::npos)
            break;
        size_t content = at + open.size();
        if (!open.ends_with('>')) {
            const size_t after = at + open.size();
            // The next character must end the tag name, or "<row" would also match "<rowBreaks".
            if (after >= text.size()
                || (text[after] != ' ' && text[after] != '/' && text[after] != '>')) {
                pos = after;
                continue;
            }
            const size_t gt = text.find('>', after);
            if (gt == std::string_view::npos)
                break;
            // An element such as "<row/>" has no content, and looking for its end would run into
            // the next row.
            if (text[gt - 1] == '/') {
                pos = gt + 1;
                continue;
            }
            content = gt + 1;
        }
        const size_t end = text.find(close, content);
        if (end == std::string_view::npos)
            break;
        segments.push_back(text.substr(content, end - content));
        pos = end + close.size();
    }
    return segments;
}

std::optional<std::uint32_t> sheet_part_number(std::string_view name)
{
    return part_number(name, "xl/worksheets/sheet", ".xml");
}

std::optional<std::uint32_t> slide_part_number(std::string_view name)
{
    return part_number(name, "ppt/slides/slide", ".xml");
}

core::Result<std::string> document_xml_text(const QByteArray &bytes, std::string_view part,
    std::string_view paragraph_end, const std::vector<std::string_view> &extra_cell_ends)
{
    auto archive = open_document_archive(bytes);
    if (!archive)
        return core::fail(archive.error());
    // Tells a member that is over the size limit from one that could not be read, since both come
    // back without text.
    DocumentArchive::ReadError why {};
    const auto xml
        = (*archive)->read_zip_text(QString::fromUtf8(part.data(), qsizetype(part.size())), &why);
    if (!xml) {
        // The limit is in bytes; shifting by 20 divides by 1048576 to give MiB.
        if (why == DocumentArchive::ReadError::too_large)
            return core::fail("document not readable: " + std::string(part)
                + " unpacks to more than " + std::to_string(DocumentArchive::k_member_limit >> 20)
                + " MiB");
        return core::fail("document not readable: no " + std::string(part));
    }
    // Word and OpenDocument tags can share these lists because their prefixes keep them apart.
    std::vector<std::string_view> line_tags { paragraph_end, "<w:br/>", "</text:h>" };
    std::vector<std::string_view> tab_tags { "<w:tab/>", "</w:tc>" };
    tab_tags.insert(tab_tags.end(), extra_cell_ends.begin(), extra_cell_ends.end());
    return xml_to_text(*xml, line_tags, tab_tags);
}

core::Result<std::string> xlsx_text(const QByteArray &bytes)
{
    auto opened = open_document_archive(bytes);
    if (!opened)
        return core::fail(opened.error());
    DocumentArchive &archive = **opened;
    std::vector<std::string> shared;
    // A workbook may have no shared strings, so a missing member is no error; cells that refer to
    // one then come out empty.
    if (auto strings = archive.read_zip_text(QStringLiteral("xl/sharedStrings.xml"))) {
        for (std::string_view piece : tag_segments(*strings, "<si>", "</si>")) {
            std::string text = trimmed(xml_to_text(piece, {}, {}));
            std::replace(text.begin(), text.end(), '\n', ' ');
            // Empty strings are stored too, because skipping one would shift the index of each
            // string after it.
            shared.push_back(std::move(text));
        }
    }
    std::string out;
    for (const auto &[number, name] : numbered_parts(archive.names(), sheet_part_number)) {
        const auto sheet = archive.read_zip_text(name);
        if (!sheet)
            continue;
        out += "--- sheet " + std::to_string(number) + " ---\n";
        for (std::string_view row : tag_segments(*sheet, "<row", "</row>")) {
            std::vector<std::string> cells = row_cells(row, shared);
            // Only empty cells at the end are dropped. "a", "", "b", "" is written as "a", two
            // tabs and "b", so the gap inside the row stays visible.
            while (!cells.empty() && cells.back().empty())
                cells.pop_back();
            if (cells.empty())
                continue;
            for (size_t i = 0; i < cells.size(); ++i) {
                if (i)
                    out.push_back('\t');
                out += cells[i];
            }
            out.push_back('\n');
        }
    }
    return out;
}

core::Result<std::string> pptx_text(const QByteArray &bytes)
{
    auto opened = open_document_archive(bytes);
    if (!opened)
        return core::fail(opened.error());
    DocumentArchive &archive = **opened;
    std::string out;
    for (const auto &[number, name] : numbered_parts(archive.names(), slide_part_number)) {
        const auto slide = archive.read_zip_text(name);
        if (!slide)
            continue;
        out += "--- slide " + std::to_string(number) + " ---\n";
        // Trimming removes the newlines around the slide's text, and one is added back below. A
        // slide without text thus leaves its heading and an empty line.
        out += trimmed(xml_to_text(*slide, { "</a:p>" }, {}));
        out.push_back('\n');
    }
    return out;
}

} // namespace velok::agent
