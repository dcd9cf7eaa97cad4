#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velok::agent {

// The five predefined XML entities and numeric character references; anything else stays as
// written.
std::string decode_entities(std::string_view text);

// XML reduced to text: the listed tags (compared as whole strings, attributes and all) become
// line feeds or tabs, every other tag vanishes; then line ends are tidied (no trailing white
// space, at most one empty line in a row, a final line feed).
std::string xml_to_text(std::string_view xml, const std::vector<std::string_view> &line_tags,
    const std::vector<std::string_view> &tab_tags);

// The texts between each opening tag and the closing tag after it. An opening tag that does not
// end in ">" matches only before a space, "/" or ">", and an empty element gives nothing.
std::vector<std::string_view> tag_segments(
    std::string_view text, std::string_view open, std::string_view close);

// "xl/worksheets/sheet<N>.xml" and "ppt/slides/slide<N>.xml": the number N.
std::optional<std::uint32_t> sheet_part_number(std::string_view name);
std::optional<std::uint32_t> slide_part_number(std::string_view name);

// Word-processing and OpenDocument text of `part`; fails with "document not readable: " and why.
core::Result<std::string> document_xml_text(const QByteArray &bytes, std::string_view part,
    std::string_view paragraph_end, const std::vector<std::string_view> &extra_cell_ends);
// A spreadsheet as "--- sheet N ---" blocks of tab-separated rows.
core::Result<std::string> xlsx_text(const QByteArray &bytes);
// A presentation as "--- slide N ---" blocks.
core::Result<std::string> pptx_text(const QByteArray &bytes);

} // namespace velok::agent
