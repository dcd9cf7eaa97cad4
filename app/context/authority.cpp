/*
 * Decides whether a caller may run a command. Capabilities name permissions, which the manifests
 * resolve to command keys; adding one files an entry under each key for local callers and for each
 * remote URL pattern. A check looks at the deny entries first, then needs one matching allow
 * entry, and a key with no entry is refused. The two tables share one mutex, and the manifests
 * must know a permission before a capability that names it can be added. The rest builds the
 * program's own manifests and capabilities.
 */
#include "context/authority.h"

#include <QUrl>

#include <algorithm>
#include <fnmatch.h>
#include <optional>

namespace velok::context {

namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> v)
{
    // unique drops only neighbouring duplicates, hence the sort: {b, a, b} becomes {a, b}.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

int default_port(const QString &scheme)
{
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    return -1;
}

// Flags of 0 let "*" match slashes and leading dots too, and letters must agree in case.
bool glob(const std::string &pattern, const std::string &text)
{
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// The parts of a URL that a pattern looks at, taken once for every pattern it is tried against.
struct UrlParts
{
    bool valid = false;
    std::string scheme; // lower case
    std::string host; // lower case; empty when the URL has none
    int default_port = -1; // of the scheme
    int port = -1; // the default port when the URL names none
    std::string path; // fully encoded, "/" when empty
};

UrlParts url_parts(std::string_view url_text)
{
    UrlParts parts;
    const QUrl url(QString::fromUtf8(url_text.data(), qsizetype(url_text.size())));
    if (!url.isValid())
        return parts;
    parts.valid = true;
    const QString scheme = url.scheme().toLower();
    parts.scheme = scheme.toStdString();
    parts.host = url.host().toLower().toStdString();
    parts.default_port = default_port(scheme);
    // A scheme without a known port leaves both ports at -1 when the URL names none, so they still
    // count as equal for a pattern without a port.
    parts.port = url.port(parts.default_port);
    const QString path = url.path(QUrl::FullyEncoded);
    parts.path = path.isEmpty() ? std::string("/") : path.toStdString();
    return parts;
}

bool url_pattern_matches(std::string_view pattern_text, const UrlParts &url)
{
    const std::string pattern(pattern_text);
    const auto sep = pattern.find("://");
    if (sep == std::string::npos || !url.valid)
        return false;
    if (!glob(pattern.substr(0, sep), url.scheme))
        return false;

    std::string rest = pattern.substr(sep + 3);
    std::string path;
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    std::string host = rest;
    std::optional<std::string> port;
    // The last colon splits off the port, unless the text ends in "]", where the colons belong to
    // an IPv6 address.
    if (const auto colon = rest.rfind(':'); colon != std::string::npos && rest.back() != ']') {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (url.host.empty() || !glob(host, url.host))
        return false;

    if (!port || port->empty()) {
        // No port in the pattern means the scheme's default one: an https pattern for host "a"
        // takes port 443 but not 8443.
        if (url.port != url.default_port)
            return false;
    } else if (*port != "*") {
        // A named port also matches a URL that leaves it out, as url.port then holds the default:
        // 80 fits plain http.
        if (*port != std::to_string(url.port))
            return false;
    }
    if (path.empty() || path == "/")
        return true;
    return glob(path, url.path);
}

// `url` is filled from the caller's URL the first time a remote entry needs it.
bool entry_matches(
    const AuthorityEntry &e, const Caller &caller, bool labels, std::optional<UrlParts> &url)
{
    if (e.local != caller.local)
        return false;
    if (!e.local) {
        if (!url)
            url = url_parts(caller.url);
        if (!url_pattern_matches(e.url_pattern, *url))
            return false;
    }
    if (!labels)
        return true;
    // One match in either list is enough; with both lists empty the entry grants nothing.
    for (const std::string &p : e.webviews)
        if (label_matches(p, caller.label))
            return true;
    for (const std::string &p : e.windows)
        if (label_matches(p, caller.window_label))
            return true;
    return false;
}

// The account capability's commands; the UI capability grants them too.
constexpr std::string_view k_account_commands[]
    = { "account_api", "account_app_look", "account_avatar", "account_context", "account_cookies",
          "account_keycloak", "account_look", "account_open", "account_open_url", "account_pgp",
          "account_ready", "account_save_text", "e2e_config", "mirelo_sync_keys" };

// Only the tab pages may call these.
constexpr std::string_view k_page_only[] = { "voice_audio", "voice_page_state" };

// Includes the two page-only commands; the others may also reach the UI when they are among the
// program's commands.
constexpr std::string_view k_page_commands[] = { "tab_open_link", "password_query",
    "password_offer", "password_submitted", "mic_state", "voice_audio", "voice_page_state" };

} // namespace

std::string refusal_message(std::string_view key)
{
    return "Command " + std::string(key) + " not allowed by ACL";
}

bool label_matches(std::string_view pattern, std::string_view label)
{
    return glob(std::string(pattern), std::string(label));
}

bool url_pattern_matches(std::string_view pattern, std::string_view url)
{
    return url_pattern_matches(pattern, url_parts(url));
}

CommandAuthority::CommandAuthority(ManifestSet manifests)
    : m_manifests(std::move(manifests))
{ }

core::Result<void> CommandAuthority::add(const Capability &cap)
{
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // All permissions are resolved before the lock is taken, so an unknown one fails the call with
    // both tables untouched.
    for (const std::string &p : cap.permissions)
        if (!m_manifests.resolve(p, allow, deny))
            return core::fail("capability " + cap.identifier + ": unknown permission " + p);

    std::vector<AuthorityEntry> contexts;
    if (cap.local)
        contexts.push_back(AuthorityEntry { true, {}, {}, {} });
    for (const std::string &u : cap.remote_urls)
        contexts.push_back(AuthorityEntry { false, u, {}, {} });
    const auto windows = sorted_unique(cap.windows);
    const auto webviews = sorted_unique(cap.webviews);

    std::lock_guard g(m_mutex);
    // Each key gets one entry per context: two keys with a local context and two URLs add six.
    // Without a context no key is created. Repeats are appended, which does not change an answer.
    auto append = [&](Table &table, const std::vector<std::string> &keys) {
        for (const std::string &key : keys)
            for (AuthorityEntry e : contexts) {
                e.windows = windows;
                e.webviews = webviews;
                table[key].push_back(std::move(e));
            }
    };
    append(m_allow, allow);
    append(m_deny, deny);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

bool CommandAuthority::allows(std::string_view key, const Caller &caller) const
{
    // Shared by the deny and allow passes, so the URL is parsed at most once, and not at all for a
    // local caller.
    std::optional<UrlParts> url;
    std::lock_guard g(m_mutex);
    // Deny entries are matched without labels: one hit refuses the command to every window and
    // webview in that context, whatever is allowed.
    if (auto it = m_deny.find(key); it != m_deny.end())
        for (const AuthorityEntry &e : it->second)
            if (entry_matches(e, caller, false, url))
                return false;
    auto it = m_allow.find(key);
    if (it == m_allow.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
        [&](const AuthorityEntry &e) { return entry_matches(e, caller, true, url); });
}

std::vector<std::string> CommandAuthority::allowed_keys() const
{
    std::lock_guard g(m_mutex);
    std::vector<std::string> out;
    // Only the allow table is read, so a key that is also denied is still listed.
    for (const auto &[key, entries] : m_allow)
        out.push_back(key);
    return out;
}

std::vector<AuthorityEntry> CommandAuthority::entries(std::string_view key) const
{
    std::lock_guard g(m_mutex);
    auto it = m_allow.find(key);
    return it == m_allow.end() ? std::vector<AuthorityEntry> {} : it->second;
}

ManifestSet program_manifests(std::span<const std::string_view> app_commands)
{
    auto manifests = host_manifests();
    manifests.push_back(app_manifest(app_commands));
    return ManifestSet(std::move(manifests));
}

std::vector<Capability> static_capabilities(std::span<const std::string_view> app_commands)
{
    Capability account;
    account.identifier = "account";
    account.local = true;
    account.webviews = { "account" };
    account.permissions = { "core:default", "core:window:allow-close" };
    for (std::string_view c : k_account_commands)
        account.permissions.push_back("allow-" + permission_suffix(c));

    Capability ui;
    ui.identifier = "ui";
    ui.local = true;
    // "ui-*" needs the hyphen, so the plain "ui" label is listed as well.
    ui.webviews = { "ui", "ui-*", "popup-*" };
    ui.permissions = { "core:default", "core:window:allow-close", "core:window:allow-minimize",
        "core:window:allow-toggle-maximize", "core:window:allow-start-dragging",
        "core:window:allow-internal-toggle-maximize", "core:window:allow-is-maximized" };
    for (std::string_view c : app_commands)
        if (std::find(std::begin(k_page_only), std::end(k_page_only), c) == std::end(k_page_only))
            ui.permissions.push_back("allow-" + permission_suffix(c));
    return { account, ui };
}

core::Result<void> add_static_capabilities(
    CommandAuthority &authority, std::span<const std::string_view> app_commands)
{
    // Stops at the first failure; a capability added before it stays in force.
    for (const Capability &cap : static_capabilities(app_commands))
        if (auto r = authority.add(cap); !r)
            return r;
    return {};
}

// Grants the page commands to webviews labelled "tab-*" on any http or https host and port.
// static_capabilities leaves it out, so it has to be added separately.
Capability pages_capability()
{
    Capability cap;
    cap.identifier = "pages";
    cap.remote_urls = { "https://*:*", "http://*:*" };
    cap.webviews = { "tab-*" };
    for (std::string_view c : k_page_commands)
        cap.permissions.push_back("allow-" + permission_suffix(c));
    return cap;
}

} // namespace velok::context
