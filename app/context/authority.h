#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.h"
#include "core/result.h"

namespace velok::context {

// Who may call what: web views by label pattern, pages by origin.
struct Capability
{
    std::string identifier;
    std::string description;
    bool local = false; // the program's own pages
    std::vector<std::string> remote_urls; // URL patterns of remote pages, in order
    std::vector<std::string> windows; // window label patterns
    std::vector<std::string> webviews; // web-view label patterns
    std::vector<std::string> permissions;
};

// The calling web view as the host sees it when the call arrives.
struct Caller
{
    std::string label;
    std::string window_label;
    bool local = false; // served from the program's own origin
    std::string url; // the main frame's URL
};

struct AuthorityEntry
{
    bool local = false;
    std::string url_pattern; // remote contexts only
    std::vector<std::string> windows; // sorted, unique
    std::vector<std::string> webviews; // sorted, unique
};

// "Command tab_list not allowed by ACL"
std::string refusal_message(std::string_view key);

// Whole-label shell wildcards ("*", "?", "[set]"), case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label);
// A URL pattern ("https://*:*", "https://*.example.org", "http://127.0.0.1:8080/*") against a
// URL. A pattern without a port matches only the default port; without a path (or with "/")
// any path; query and fragment are never constrained.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

class CommandAuthority
{
public:
    explicit CommandAuthority(ManifestSet manifests);

    // Resolves the capability's permissions and appends its entries; nothing is ever removed.
    // Fails, adding nothing, when a permission names nothing.
    core::Result<void> add(const Capability &cap);
    bool allows(std::string_view key, const Caller &caller) const;
    // Grows by one with every capability added: an answer of `allows` holds while it stays.
    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    std::vector<std::string> allowed_keys() const;
    std::vector<AuthorityEntry> entries(std::string_view key) const;

private:
    using Table = std::map<std::string, std::vector<AuthorityEntry>, std::less<>>;
    ManifestSet m_manifests;
    mutable std::mutex m_mutex;
    Table m_allow;
    Table m_deny;
    std::atomic<std::uint64_t> m_generation { 0 };
};

// The static capabilities of the program's own web views: "ui" with its popups, and "account".
// `app_commands` are the names of the command catalogue.
std::vector<Capability> static_capabilities(std::span<const std::string_view> app_commands);
// The manifests and the static capabilities, resolved.
core::Result<void> add_static_capabilities(
    CommandAuthority &authority, std::span<const std::string_view> app_commands);
ManifestSet program_manifests(std::span<const std::string_view> app_commands);

// The run-time grant of the tab pages' own scripts.
Capability pages_capability();

} // namespace velok::context
