/*
 * Runs nlohmann's parser with a callback that watches for repeated member names, which the parser
 * itself accepts. The callback keeps a stack of the open objects and arrays, and sets a flag on a
 * repeat that is not allowed. The flag is read only after the parse, so text that is both
 * malformed and repetitive is reported as malformed.
 */
#include "core/json_strict.h"

#include <set>

namespace velok::core {

namespace {

// One open object or array while the text is read.
struct Level
{
    bool object = false;
    std::set<std::string> keys;
    std::string key; // the member being read
};

} // namespace

Result<json> parse_json_strict(std::string_view text)
{
    // An empty function allows no repeat at all.
    return parse_json_strict(text, {});
}

Result<json> parse_json_strict(
    std::string_view text, const std::function<bool(const MemberPath &)> &repeat_allowed)
{
    // nlohmann skips a leading byte-order mark silently; a file that carries one is refused.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB
        && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail("byte-order mark");
    std::vector<Level> levels;
    bool duplicate = false;
    // The innermost level is left out because its own name is passed in: for the b in
    // {"a":[{"b":1}]} the path is "a", "[]", "b".
    auto path_to = [&](const std::string &key) {
        MemberPath path;
        for (std::size_t i = 0; i + 1 < levels.size(); ++i)
            path.push_back(levels[i].object ? levels[i].key : std::string("[]"));
        path.push_back(key);
        return path;
    };
    auto watch = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            levels.push_back({ event == json::parse_event_t::object_start, {}, {} });
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!levels.empty())
                levels.pop_back();
            break;
        case json::parse_event_t::key: {
            if (levels.empty())
                break;
            std::string key = parsed.get<std::string>();
            if (!levels.back().keys.insert(key).second
                && !(repeat_allowed && repeat_allowed(path_to(key))))
                duplicate = true;
            // Stays set while the member's value is read, so paths built deeper down can name it.
            levels.back().key = std::move(key);
            break;
        }
        default:
            break;
        }
        // False would make the parser drop the value.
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
