#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velok::history {

// One visit of one page.
struct Visit
{
    std::uint64_t id = 0;
    std::string url;
    std::string title;
    std::int64_t time = 0; // ms since 1970-01-01 UTC

    // Lower-cased copies of the title and the URL for the search, kept in memory only: `keys`
    // holds the title's, then the URL's, each left out where the text is lower-case already;
    // the URL's begins at `title_key_size`.
    std::string keys;
    // Place in the list order, for the search index; kept in memory only.
    std::uint32_t seq = 0;
    std::uint32_t title_key_size = 0;

    std::string_view title_search() const
    {
        return title_key_size == 0 ? std::string_view(title)
                                   : std::string_view(keys).substr(0, title_key_size);
    }
    std::string_view url_search() const
    {
        return keys.size() == title_key_size ? std::string_view(url)
                                             : std::string_view(keys).substr(title_key_size);
    }
};

// One download.
struct Download
{
    std::uint64_t id = 0;
    std::string url;
    std::string path;
    std::string name;
    std::int64_t time = 0;
    std::string state; // "progress", "done" or "failed"
    std::uint64_t size = 0;
    std::string page;
    // Why a "failed" one failed: a source text of the interface, translated where it is shown;
    // empty otherwise.
    std::string reason;
};

// Site host to the site's icon as a data URL.
using IconMap = std::map<std::string, std::string>;

// Full Unicode lower-casing of UTF-8 text.
std::string lower_text(std::string_view text);
// The query as the lists compare it: white space trimmed at both ends, then lower-cased.
std::string normalise_query(std::string_view query);
// Fills the search copies of a visit from its title and URL, or of its title alone.
void index_visit(Visit &visit);
void index_title(Visit &visit);

// Compact JSON of the three files, members in their fixed order.
std::string visits_to_json(const std::vector<Visit> &visits);
std::string downloads_to_json(const std::vector<Download> &downloads);
std::string icons_to_json(const IconMap &icons);

// Strict readers: exact member names, no member twice, integers without fraction or exponent
// in their ranges, no null; any error fails the whole text.
std::optional<std::vector<Visit>> parse_visits(std::string_view text);
std::optional<std::vector<Download>> parse_downloads(std::string_view text);
std::optional<IconMap> parse_icons(std::string_view text);

} // namespace velok::history
