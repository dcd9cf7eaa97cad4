/*
 * Replaces a page's run of style sheet links by a single link and joins the sheets' text in the
 * same order, so that the cascade keeps its sequence. A page without such links comes back
 * unchanged, with a count of 0 and no error.
 */
#include "style_join.h"

#include <regex>
#include <sstream>
#include <vector>

namespace velok::tools {

namespace {

JoinedStyles refused(std::string why)
{
    JoinedStyles r;
    r.error = std::move(why);
    return r;
}

} // namespace

JoinedStyles join_style_sheets(const std::string &html, const std::string &href,
    const std::function<std::optional<std::string>(const std::string &name)> &read)
{
    // A name with a slash, colon, query or fragment does not match, so that link is treated as an
    // ordinary line.
    static const std::regex link(R"re(^\s*<link rel="stylesheet" href="([^"/:?#\\]+)">\s*$)re");
    JoinedStyles out;
    std::vector<std::string> lines;
    {
        std::stringstream in(html);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    bool ended = false; // the run of links is behind
    std::string page;
    for (const std::string &line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, link)) {
            // Even a blank line between two links ends the run.
            if (out.sheets > 0)
                ended = true;
            page += line + "\n";
            continue;
        }
        if (ended) {
            return refused("the style sheets are not linked in one run: " + line);
        }
        const std::string name = m[1];
        auto sheet = read(name);
        if (!sheet)
            return refused("no style sheet " + name);
        // A plain search of the text, so the word is refused inside a CSS comment too.
        if (sheet->find("@import") != std::string::npos
            || sheet->find("@charset") != std::string::npos)
            return refused(name + " has an @import or @charset, which hold only at its start");
        // The old count is 0 only for the first sheet, so the new link is written once, in that
        // place.
        if (out.sheets++ == 0)
            page += "<link rel=\"stylesheet\" href=\"" + href + "\">\n";
        out.css += "/* " + name + " */\n" + *sheet;
        if (!out.css.empty() && out.css.back() != '\n')
            out.css += '\n';
    }
    // The page's last line keeps its ending as it had it.
    if (!html.empty() && html.back() != '\n' && !page.empty())
        page.pop_back();
    out.html = std::move(page);
    return out;
}

} // namespace velok::tools
