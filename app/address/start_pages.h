#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"

namespace velok::address {

// The program's own origin, where the front-end is served.
inline constexpr std::string_view k_app_scheme = "velok";
inline constexpr std::string_view k_app_root = "velok://app/";

// The recorded bases of the app's own pages: a second base consulted first, then the UI page.
struct AppBases
{
    std::optional<std::string> ui_url_alt;
    std::optional<std::string> ui_url;
};

// The base of the app's own pages: the second base, else the UI page URL when it passes
// `is_https`, else the root of the own origin.
core::Url app_url(const AppBases &bases);

// Whether `url` is the page `path` ("/newtab.html") of the app's own pages under either base:
// same scheme, host and port (a default port counts as none); query and fragment aside.
bool is_app_page(const AppBases &bases, std::string_view url, std::string_view path);

// What the new-tab page's query carries.
struct NewtabLook
{
    std::string host; // the infrastructure domain, empty without a configuration
    std::string engine_id;
    std::string theme;
    std::string accent;
    std::string newtab_bg;
    std::string language;
};

core::Url newtab_url(const core::Url &base, const NewtabLook &look);
core::Url first_page_url(const core::Url &base, std::string_view language);

// The home page of a loaded infrastructure configuration, or nothing when its text does not
// parse (the first page then serves).
std::optional<core::Url> infra_home_url(std::string_view host, std::string_view start_url);

// A query read as form-encoded pairs, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// The first page's action link. Such a navigation never loads; its action runs only when the
// user followed it from the first page itself, so no other page can start the import.
struct FirstPageAction
{
    bool take_over = false;
    std::optional<std::string> run;
};
FirstPageAction first_page_action(
    const AppBases &bases, const core::Url &target, bool user_from_first_page);

} // namespace velok::address
