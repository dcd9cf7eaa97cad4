#pragma once

// Joins the style sheets a page links one after another into one sheet, so that the page asks
// for one file where it asked for each. Only a run of lines `<link rel="stylesheet" href="…">`
// naming files beside the page is joined, in their order; a sheet with `@import` or `@charset`
// (which hold only at a sheet's start) is refused, as is a page whose links are not one run.

#include <functional>
#include <optional>
#include <string>

namespace velok::tools {

struct JoinedStyles
{
    std::string html; // the page, its run of links replaced by one to `href`
    std::string css;
    std::string error;
    int sheets = 0;
};

JoinedStyles join_style_sheets(const std::string &html, const std::string &href,
    const std::function<std::optional<std::string>(const std::string &name)> &read);

} // namespace velok::tools
