/*
 * Builds the addresses of the app's own pages and recognises them again in navigations. app_url
 * chooses the base, and the page builders resolve a file name against it and put the settings into
 * the query. In the other direction, is_app_page compares a URL with the recorded bases, and
 * first_page_action uses it before reading the action from the query. add_pair and form_pairs are
 * the writing and reading sides of the same form encoding.
 */
#include "address/start_pages.h"

#include "address/address_rules.h"
#include "address/search.h"
#include "core/url.h"

namespace velok::address {

namespace {

core::Url root()
{
    // The result is dereferenced untested, so k_app_root must stay a text that parses.
    return *core::Url::parse(k_app_root);
}

std::optional<core::Url> parse_opt(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    auto url = core::Url::parse(*text);
    if (!url)
        return std::nullopt;
    return *url;
}

std::optional<uint16_t> effective_port(const core::Url &url)
{
    if (url.port && url.port == core::default_port(url.scheme))
        return std::nullopt;
    return url.port;
}

bool same_page_origin(const core::Url &a, const core::Url &b)
{
    // Whether a host is present is compared apart from its text, so a URL without a host does not
    // match one whose host is empty.
    return a.scheme == b.scheme && a.hostname() == b.hostname()
        && a.host.has_value() == b.host.has_value() && effective_port(a) == effective_port(b);
}

// When the page cannot be resolved against the base, the app root takes its place. The second
// parse is not tested, so `page` must be a name that resolves there, as the constant file names
// passed below are.
core::Url resolve_page(const core::Url &base, std::string_view page)
{
    if (auto url = core::Url::parse(page, &base))
        return *url;
    const core::Url fallback = root();
    return *core::Url::parse(page, &fallback);
}

// Key and value are encoded before joining, so an "&" or "=" inside a value cannot split the pair.
void add_pair(std::string &query, std::string_view key, std::string_view value)
{
    if (!query.empty())
        query += '&';
    query += core::form_urlencode(key) + '=' + core::form_urlencode(value);
}

std::string form_decode(std::string_view text)
{
    std::string plus(text);
    // Plus signs must become spaces before percent-decoding; in the other order an encoded plus
    // would be lost. "a%2Bb+c" gives "a+b c".
    for (char &c : plus)
        if (c == '+')
            c = ' ';
    return core::percent_decode(plus);
}

} // namespace

core::Url app_url(const AppBases &bases)
{
    // The second base is taken with any scheme as long as it parses; only the UI page has to pass
    // is_https.
    if (auto alt = parse_opt(bases.ui_url_alt))
        return *alt;
    if (auto ui = parse_opt(bases.ui_url); ui && is_https(*ui))
        return *ui;
    return root();
}

bool is_app_page(const AppBases &bases, std::string_view url, std::string_view path)
{
    const auto ui = parse_opt(bases.ui_url);
    const auto alt = parse_opt(bases.ui_url_alt);
    if (!ui && !alt)
        return false;
    const auto parsed = core::Url::parse(url);
    // A suffix match, so "/ui/newtab.html" also counts as "/newtab.html"; the leading "/" in
    // `path` keeps "/my-newtab.html" out.
    if (!parsed || !parsed->pathname().ends_with(path))
        return false;
    return (alt && same_page_origin(*parsed, *alt)) || (ui && same_page_origin(*parsed, *ui));
}

core::Url newtab_url(const core::Url &base, const NewtabLook &look)
{
    core::Url url = resolve_page(base, "newtab.html");
    const SearchEngine &engine = search_engine_row(look.engine_id);
    std::string query;
    add_pair(query, "host", look.host);
    // The template travels with its "%s" unfilled, for the page to complete. An unknown engine id
    // sends the first provider's template and title.
    add_pair(query, "search", engine.url_template);
    add_pair(query, "engine", engine.title);
    add_pair(query, "theme", look.theme);
    add_pair(query, "accent", look.accent);
    add_pair(query, "newtabBg", look.newtab_bg);
    add_pair(query, "language", look.language);
    url.query = query;
    url.fragment.reset();
    return url;
}

core::Url first_page_url(const core::Url &base, std::string_view language)
{
    core::Url url = resolve_page(base, "first-page.html");
    std::string query;
    add_pair(query, "language", language);
    url.query = query;
    url.fragment.reset();
    return url;
}

std::optional<core::Url> infra_home_url(std::string_view host, std::string_view start_url)
{
    std::string text;
    // A host that merely begins with "http" ("httpbin.example") still gets its scheme.
    if (start_url.starts_with("http://") || start_url.starts_with("https://"))
        text = start_url;
    else if (!start_url.empty())
        text = "https://" + std::string(start_url);
    else
        text = "https://pwa." + std::string(host);
    auto url = core::Url::parse(text);
    if (!url)
        return std::nullopt;
    return *url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // "a=1&&b" gives ("a", "1") and ("b", ""): the empty piece is skipped and a key without
        // "=" gets an empty value. Only the first "=" splits, so "x=1=2" has the value "1=2".
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        out.emplace_back(form_decode(pair.substr(0, eq)),
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    return out;
}

FirstPageAction first_page_action(
    const AppBases &bases, const core::Url &target, bool user_from_first_page)
{
    if (!is_app_page(bases, target.href(), "/first-page.html"))
        return {};
    for (const auto &[key, value] : form_pairs(target.query.value_or(""))) {
        if (key != "action")
            continue;
        // The first "action" pair decides and later ones are ignored. take_over is set even when
        // the user did not come from the first page; `run` then stays empty, so the navigation is
        // claimed but no action is given.
        FirstPageAction action { true, std::nullopt };
        if (user_from_first_page)
            action.run = value;
        return action;
    }
    return {};
}

} // namespace velok::address
