/*
 * Turns a JSON object of theme colours into a stylesheet that overrides a page's CSS variables,
 * and reads the light or dark mode from the same object. A fixed table says which variables each
 * member sets, and a value is written into the text only after a character check. Both public
 * functions accept a JSON value of any type and change no shared state, so they can be called in
 * any order.
 */
#include "studio/studio_look.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace velok::studio {

namespace {

struct LookMember
{
    const char *member;
    // The list does not own its elements: they last because the table in look_members() is static
    // and brace-initialised in place.
    std::initializer_list<const char *> variables;
};

const std::array<LookMember, 8> &look_members()
{
    static const std::array<LookMember, 8> members = { {
        { "accent", { "primary", "sidebar-primary", "ring", "tabs-line-indicator-base" } },
        { "onAccent", { "primary-foreground", "sidebar-primary-foreground" } },
        { "bg", { "background" } },
        { "surface", { "card-base", "popover-base", "sidebar-base", "sidebar-surface" } },
        { "surface2", { "secondary-base", "muted-base", "accent-base", "sidebar-accent-base" } },
        { "text",
            { "foreground-base", "card-foreground-base", "popover-foreground-base",
                "sidebar-foreground-base", "secondary-foreground-base", "accent-foreground-base",
                "sidebar-accent-foreground-base" } },
        { "muted", { "muted-foreground" } },
        { "border", { "border-base", "input-base", "sidebar-border-base" } },
    } };
    return members;
}

// A colour as the browser writes it: letters, digits, blanks and "#%(),-./", 1 to 64 bytes.
bool is_safe_value(const std::string &v)
{
    if (v.empty() || v.size() > 64)
        return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == ' ' || c == '#' || c == '%' || c == '(' || c == ')' || c == ',' || c == '-'
            || c == '.' || c == '/';
    });
}

} // namespace

std::string studio_look_css(const json &look)
{
    // Repeating :root raises the specificity above that of a plain :root or .dark rule.
    std::string css = ":root:root, :root:root.dark, :root:root[data-palette] {\n";
    if (look.is_object()) {
        for (const LookMember &m : look_members()) {
            auto it = look.find(m.member);
            if (it == look.end() || !it->is_string())
                continue;
            const std::string value = it->get<std::string>();
            // A ";" or "}" fails the check, so a value cannot end its declaration or the block;
            // "#1a2b3c" passes.
            if (!is_safe_value(value))
                continue;
            for (const char *var : m.variables)
                css += std::string("  --") + var + ": " + value + " !important;\n";
        }
    }
    css += "}\n";
    return css;
}

std::string look_mode(const json &look)
{
    if (look.is_object()) {
        auto it = look.find("dark");
        // The type is tested before get<bool>(), which throws on a string such as "true"; that
        // string gives "light".
        if (it != look.end() && it->is_boolean() && it->get<bool>())
            return "dark";
    }
    return "light";
}

} // namespace velok::studio
