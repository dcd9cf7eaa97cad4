#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velok::context {

// One permission: the commands it allows or denies. Host commands are named by their key
// ("plugin:window|close"), the program's own by their name ("tab_list").
struct Permission
{
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionManifest
{
    std::string name; // "__app-acl__", "core:window", …
    // The "default" set: permission identifiers of this manifest, or in "core" other manifests'
    // default sets ("core:event:default").
    std::vector<std::string> default_set;
    std::map<std::string, Permission> permissions; // ordered by identifier
};

inline constexpr char k_app_manifest[] = "__app-acl__";

// "account_open_url" -> "account-open-url"
std::string permission_suffix(std::string_view command);

// One allow/deny pair per command, nothing else.
PermissionManifest app_manifest(std::span<const std::string_view> commands);

// The manifests of the host commands this host offers to pages: event delivery and the window
// controls of the frameless main window. "core" holds only the default sets of the others.
std::vector<PermissionManifest> host_manifests();

// Every manifest by name; resolves capability permission identifiers to commands.
class ManifestSet
{
public:
    explicit ManifestSet(std::vector<PermissionManifest> manifests);

    // "allow-tab-close" (own manifest), "core:window:allow-close", "core:window:default",
    // "core:default". False when nothing has that identifier.
    bool resolve(std::string_view identifier, std::vector<std::string> &allow,
        std::vector<std::string> &deny) const;
    const PermissionManifest *manifest(std::string_view name) const;

private:
    bool resolve_in(const PermissionManifest &m, std::string_view id,
        std::vector<std::string> &allow, std::vector<std::string> &deny, int depth) const;
    std::map<std::string, PermissionManifest, std::less<>> m_manifests;
};

} // namespace velok::context
