#include "core/json_strict.h"

#include <set>
#include <string>
#include <vector>

namespace velok::core {

Result<json> parse_json_strict(std::string_view text)
{
    // nlohmann skips a leading byte-order mark silently; a file that carries one is refused.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB
        && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail("byte-order mark");
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    auto watch = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!keys.empty())
                keys.pop_back();
            break;
        case json::parse_event_t::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        default:
            break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, false, false);
    if (value.is_discarded())
        return fail("not one JSON value");
    if (duplicate)
        return fail("a member is given twice");
    return value;
}

} // namespace velok::core
