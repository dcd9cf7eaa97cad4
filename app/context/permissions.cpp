/*
 * Turns command names into permission manifests, and permission identifiers back into the command
 * keys they allow or deny. The builders make the manifests and ManifestSet indexes them by name.
 * resolve picks the manifest and resolve_in looks inside it, going back to resolve when a default
 * set names another manifest. Keys are appended to the caller's lists without removing duplicates.
 */
#include "context/permissions.h"

#include <algorithm>

namespace velok::context {

namespace {

// The identifier takes hyphens while the key keeps its underscores: "is_maximized" of the window
// component gives "allow-is-maximized" with the key "plugin:window|is_maximized". Names that
// differ only in "_" and "-" share an identifier, and the later one replaces the earlier.
void add_pair(PermissionManifest &m, std::string_view command, std::string key)
{
    const std::string suffix = permission_suffix(command);
    m.permissions["allow-" + suffix] = Permission { "allow-" + suffix, { key }, {} };
    m.permissions["deny-" + suffix] = Permission { "deny-" + suffix, {}, { key } };
}

// A host component: its commands, and those of them in its default set.
PermissionManifest host_component(std::string_view component,
    std::initializer_list<std::string_view> defaults, std::initializer_list<std::string_view> more)
{
    PermissionManifest m;
    m.name = "core:" + std::string(component);
    const std::string prefix = "plugin:" + std::string(component) + "|";
    for (std::string_view c : defaults) {
        add_pair(m, c, prefix + std::string(c));
        m.default_set.push_back("allow-" + permission_suffix(c));
    }
    // These get their pairs too but stay out of the default set, so a capability has to name them
    // one by one.
    for (std::string_view c : more)
        add_pair(m, c, prefix + std::string(c));
    return m;
}

} // namespace

std::string permission_suffix(std::string_view command)
{
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

PermissionManifest app_manifest(std::span<const std::string_view> commands)
{
    PermissionManifest m;
    m.name = k_app_manifest;
    for (std::string_view c : commands)
        add_pair(m, c, std::string(c));
    return m;
}

std::vector<PermissionManifest> host_manifests()
{
    std::vector<PermissionManifest> out;
    out.push_back(host_component("event", { "listen", "unlisten", "emit", "emit_to" }, {}));
    out.push_back(host_component("window", { "is_maximized", "internal_toggle_maximize" },
        { "close", "minimize", "start_dragging", "toggle_maximize" }));
    // Built after the components because it collects their names: one added above joins
    // "core:default" by itself.
    PermissionManifest core;
    core.name = "core";
    for (const PermissionManifest &m : out)
        core.default_set.push_back(m.name + ":default");
    out.push_back(std::move(core));
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.name < b.name; });
    return out;
}

ManifestSet::ManifestSet(std::vector<PermissionManifest> manifests)
{
    for (auto &m : manifests) {
        // The key is copied out before the manifest is moved from. When two manifests share a
        // name, emplace keeps the first.
        std::string name = m.name;
        m_manifests.emplace(std::move(name), std::move(m));
    }
}

// The pointer leads into this set's own map and must not outlive it.
const PermissionManifest *ManifestSet::manifest(std::string_view name) const
{
    auto it = m_manifests.find(name);
    return it == m_manifests.end() ? nullptr : &it->second;
}

bool ManifestSet::resolve_in(const PermissionManifest &m, std::string_view id,
    std::vector<std::string> &allow, std::vector<std::string> &deny, int depth) const
{
    // Stops a default set that lists "default" again within its manifest; an entry with a colon
    // starts a new count.
    if (depth > 4)
        return false;
    if (id == "default") {
        // In "core" the set names other manifests' sets; elsewhere its own permissions.
        for (const std::string &entry : m.default_set) {
            // "core:default" arrives here as "default" in "core"; its entry "core:event:default"
            // has a colon and goes through resolve, whose entries, such as "allow-listen", are
            // then looked up in "core:event" itself.
            const bool found = entry.find(':') != std::string::npos
                ? resolve(entry, allow, deny)
                : resolve_in(m, entry, allow, deny, depth + 1);
            // Keys appended before the failing entry stay in the lists, so on false the caller
            // must discard them.
            if (!found)
                return false;
        }
        return true;
    }
    auto it = m.permissions.find(std::string(id));
    if (it == m.permissions.end())
        return false;
    allow.insert(allow.end(), it->second.allow.begin(), it->second.allow.end());
    deny.insert(deny.end(), it->second.deny.begin(), it->second.deny.end());
    return true;
}

bool ManifestSet::resolve(std::string_view identifier, std::vector<std::string> &allow,
    std::vector<std::string> &deny) const
{
    // The last colon, because manifest names contain one too: "core:window:allow-close" is
    // "allow-close" in "core:window".
    const auto colon = identifier.rfind(':');
    if (colon == std::string_view::npos) {
        const PermissionManifest *own = manifest(k_app_manifest);
        return own && resolve_in(*own, identifier, allow, deny, 0);
    }
    const PermissionManifest *m = manifest(identifier.substr(0, colon));
    return m && resolve_in(*m, identifier.substr(colon + 1), allow, deny, 0);
}

} // namespace velok::context
