/*
 * Turns typed text into a URL in two ways. The address-bar path, resolve_address, tries the
 * new-tab page for empty text, then a shortcut, then a candidate address, then a search, and moves
 * on whenever a step gives nothing or its text does not parse. The lenient path, parse_url, never
 * searches: it parses the text as an address or returns an error. Both rely on TypedAddress having
 * trimmed the text. The remaining public functions filter URLs that are already parsed.
 */
#include "address/address_rules.h"

#include <unicode/uchar.h>

#include "address/search.h"
#include "address/start_pages.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velok::address {

namespace {

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+'
        || c == '.' || c == '-';
}

bool is_digits_and_dots(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.'))
            return false;
    return true;
}

bool has_white_space(std::string_view text)
{
    for (size_t pos = 0; pos < text.size();)
        if (core::is_white_space(core::next_code_point(text, pos)))
            return true;
    return false;
}

} // namespace

bool looks_like_domain(std::string_view host)
{
    // For "example.com:8080/a.b" these two cuts leave "example.com", so dots in a port or path
    // play no part.
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find(':'));
    const size_t dot = host.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const std::string_view label = host.substr(dot + 1);
    int count = 0;
    // next_code_point moves pos, and count counts code points rather than bytes: "пример.рф" has a
    // label of 2 and passes, while "example." has 0 and "a.b2" stops at the digit.
    for (size_t pos = 0; pos < label.size(); ++count)
        if (!u_hasBinaryProperty(UChar32(core::next_code_point(label, pos)), UCHAR_ALPHABETIC))
            return false;
    return count >= 2;
}

std::optional<std::string> address_candidate(std::string_view t)
{
    // A scheme of its own: "svn+ssh://host" stays as typed.
    if (const size_t sep = t.find("://"); sep != std::string_view::npos && sep > 0) {
        bool scheme = true;
        for (size_t i = 0; i < sep && scheme; ++i)
            scheme = is_scheme_char(t[i]);
        if (scheme)
            return std::string(t);
    }
    // Case-sensitive on purpose: "About:blank" is searched for.
    if (t.starts_with("about:") || t.starts_with("data:") || t.starts_with("file:"))
        return std::string(t);
    // "localhost:3000/x" gives the host "localhost".
    const std::string_view host = t.substr(0, t.find_first_of(":/"));
    if (host == "localhost" || is_digits_and_dots(host))
        return "http://" + std::string(t);
    // White space is looked for in the whole text, so "see example.com" is searched for.
    if (!has_white_space(t) && looks_like_domain(t))
        return "https://" + std::string(t);
    return std::nullopt;
}

core::Url resolve_address(const TypedAddress &typed, const AddressContext &ctx)
{
    const std::string_view t = typed.text();
    if (t.empty())
        return ctx.newtab();
    if (auto shortcut = resolve_shortcut(typed))
        if (auto url = core::Url::parse(*shortcut))
            return *url;
    if (auto candidate = address_candidate(t))
        if (auto url = core::Url::parse(*candidate))
            return *url;
    if (auto url = core::Url::parse(ctx.search(t)))
        return *url;
    return ctx.newtab();
}

core::Result<core::Url> parse_url(const TypedAddress &typed)
{
    const std::string trimmed(typed.text());
    if (trimmed.empty())
        return core::fail("URL is empty");
    // Six characters hold the longest prefixes below, "https:" and "about:". Only this copy is
    // lower-cased; the URL is parsed from the text as typed.
    std::string lowered = trimmed.substr(0, 6);
    for (char &c : lowered)
        c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    bool direct = false;
    for (std::string_view scheme : { "http:", "https:", "file:", "about:", "data:" })
        direct = direct || lowered.starts_with(scheme);
    auto url = core::Url::parse(direct ? trimmed : "https://" + trimmed);
    if (!url)
        return core::fail("Bad URL " + trimmed + ": " + url.error());
    return url;
}

bool is_https(const core::Url &url)
{
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != k_app_scheme)
        return false;
    const std::string href = url.href();
    return href.size() > url.scheme.size() + 1 && href[url.scheme.size() + 1] == '/';
}

std::optional<core::Url> keep_if_https(const core::Result<core::Url> &parsed)
{
    if (parsed && is_https(*parsed))
        return *parsed;
    return std::nullopt;
}

} // namespace velok::address
