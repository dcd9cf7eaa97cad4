/*
 * Checks which page may call which command. Manifests turn command names into allow and deny
 * permissions, capabilities grant such permissions to web views or windows showing local or
 * matching remote pages, and CommandAuthority combines them to answer allows() for a key and a
 * caller. The helpers build an authority with its static grants, and the tests add the page,
 * storage and studio grants at run time through add(). The tests go from the manifests through the
 * decisions and the stored entries down to the label and URL patterns everything rests on.
 */
#include <gtest/gtest.h>
#include <memory>

#include "context/authority.h"
#include "context/permissions.h"
#include "kernel/catalogue.h"

using namespace velok;
using namespace velok::context;

namespace {

// Feeds both the manifests and the static capabilities in make_static(), so that a grant can only
// name commands the manifests know.
std::vector<std::string_view> names()
{
    return kernel::command_names();
}

// Holds the static grants alone; a test that needs tab pages, page storage or the studio panel
// adds those capabilities itself. The check is an EXPECT because gtest's ASSERT macros return
// without a value and so do not compile in a function that returns one.
std::unique_ptr<CommandAuthority> make_static()
{
    auto a = std::make_unique<CommandAuthority>(program_manifests(names()));
    EXPECT_TRUE(add_static_capabilities(*a, names()).ok());
    return a;
}

Caller caller(const char *label, const char *url, const char *window = "main")
{
    Caller c;
    c.label = label;
    c.window_label = window;
    c.url = url;
    c.local = std::string_view(url).rfind("velok://app/", 0) == 0;
    return c;
}

Capability storage_grant(const std::string &host)
{
    Capability cap;
    cap.identifier = "mirelo-storage-" + host;
    cap.remote_urls = { "https://" + host, "https://*." + host };
    cap.webviews = { "tab-*" };
    cap.permissions = { "allow-mirelo-storage" };
    return cap;
}

Capability studio_grant(int port)
{
    Capability cap;
    cap.identifier = "studio-panel";
    cap.remote_urls = { "http://127.0.0.1:" + std::to_string(port) + "/*" };
    cap.webviews = { "studio-panel" };
    cap.permissions = { "allow-studio-panel-hide" };
    return cap;
}

} // namespace

TEST(PermissionManifest, OnePairPerCommand)
{
    const auto all = names();
    const PermissionManifest m = app_manifest(all);
    EXPECT_EQ(m.name, "__app-acl__");
    EXPECT_TRUE(m.default_set.empty());
    // Two permissions, allow and deny, for each of the 114 commands.
    ASSERT_EQ(m.permissions.size(), 228u);
    std::size_t allows = 0;
    // Starts empty, which sorts before any identifier, so the first comparison holds. The strict
    // order also puts every "allow-" entry before the first "deny-" one.
    std::string previous;
    for (const auto &[id, p] : m.permissions) {
        EXPECT_LT(previous, id); // ordered by identifier, byte order
        previous = id;
        // Exactly one of the two lists holds exactly one command; the lines below pick the filled
        // list on the strength of this.
        EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << id;
        const std::string cmd = p.allow.empty() ? p.deny[0] : p.allow[0];
        const std::string prefix = p.allow.empty() ? "deny-" : "allow-";
        // The identifier is spelled with hyphens where the command has underscores:
        // account_open_url gives "allow-account-open-url". The form "allow-account_api" therefore
        // must not exist.
        EXPECT_EQ(id, prefix + permission_suffix(cmd));
        EXPECT_EQ(cmd.find('-'), std::string::npos); // the command keeps its underscores
        allows += !p.allow.empty();
    }
    EXPECT_EQ(allows, 114u);
    EXPECT_TRUE(m.permissions.count("allow-account-open-url"));
    EXPECT_TRUE(m.permissions.count("allow-e2e-import-config"));
    EXPECT_FALSE(m.permissions.count("allow-account_api"));
    EXPECT_LT(std::string("allow-voice-voices"), std::string("deny-account-api"));
}

TEST(HostManifests, OnlyWhatThisHostOffers)
{
    const ManifestSet set(host_manifests());
    struct Case
    {
        const char *id;
        std::vector<std::string> allow;
        std::vector<std::string> deny;
        bool found;
    };
    // The lists are compared in order. "core:default" must give the event commands first and the
    // window commands after them, which is its two default sets one behind the other. Identifiers
    // use hyphens, so "allow_close" is unknown although "deny-close" resolves.
    const Case cases[] = {
        { "core:event:default",
            { "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                "plugin:event|emit_to" },
            {}, true },
        { "core:window:default",
            { "plugin:window|is_maximized", "plugin:window|internal_toggle_maximize" }, {}, true },
        { "core:window:allow-start-dragging", { "plugin:window|start_dragging" }, {}, true },
        { "core:window:deny-close", {}, { "plugin:window|close" }, true },
        { "core:default",
            { "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                "plugin:event|emit_to", "plugin:window|is_maximized",
                "plugin:window|internal_toggle_maximize" },
            {}, true },
        // What this host does not implement has no permission at all.
        { "core:window:allow-set-title", {}, {}, false },
        { "dialog:allow-message", {}, {}, false },
        { "opener:default", {}, {}, false },
        { "core:window:allow_close", {}, {}, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // New lists for each case, so that commands resolved for one identifier cannot show up in
        // the result of the next.
        std::vector<std::string> allow, deny;
        EXPECT_EQ(set.resolve(c.id, allow, deny), c.found);
        if (c.found) {
            EXPECT_EQ(allow, c.allow);
            EXPECT_EQ(deny, c.deny);
        }
    }
}

TEST(Authority, DecisionTable)
{
    auto owner = make_static();
    CommandAuthority &a = *owner;
    // All grants sit in one authority, so a refused row shows that none of them reaches further
    // than meant. The tab grants, for example, must not help the "ui" web view when it shows the
    // same remote site.
    ASSERT_TRUE(a.add(pages_capability()).ok());
    ASSERT_TRUE(a.add(storage_grant("mirelo.example")).ok());
    ASSERT_TRUE(a.add(studio_grant(5555)).ok());

    struct Case
    {
        const char *key;
        Caller who;
        bool allowed;
    };
    const Case cases[] = {
        // The program's own pages.
        { "get_state", caller("ui", "velok://app/index.html"), true },
        { "tab_list", caller("ui", "velok://app/index.html"), true },
        // The UI web view of a later window has the UI's rights, on the program's own page only.
        { "tab_list", caller("ui-2", "velok://app/index.html"), true },
        { "tab_list", caller("ui-2", "https://example.com/"), false },
        { "voice_audio", caller("ui", "velok://app/index.html"), false },
        { "voice_page_state", caller("ui", "velok://app/index.html"), false },
        { "popup_close", caller("popup-3", "velok://app/popup.html"), true },
        { "popup_close", caller("popup", "velok://app/popup.html"), false },
        { "account_pgp", caller("account", "velok://app/account.html", "account"), true },
        { "e2e_config", caller("account", "velok://app/account.html", "account"), true },
        { "tab_list", caller("account", "velok://app/account.html", "account"), false },
        { "plugin:window|minimize", caller("ui", "velok://app/index.html"), true },
        { "plugin:window|start_dragging", caller("ui", "velok://app/index.html"), true },
        { "plugin:event|listen", caller("popup-0", "velok://app/popup.html"), true },
        { "plugin:window|close", caller("account", "velok://app/account.html", "account"), true },
        { "plugin:window|minimize", caller("account", "velok://app/account.html", "account"),
            false },
        { "plugin:dialog|message", caller("ui", "velok://app/index.html"), false },
        { "plugin:opener|open_url", caller("ui", "velok://app/index.html"), false },
        { "plugin:updater|check", caller("ui", "velok://app/index.html"), false },
        { "no_such_command", caller("ui", "velok://app/index.html"), false },
        { "Get_state", caller("ui", "velok://app/index.html"), false },
        // A remote page inside the program's own views gets nothing, host commands included.
        { "get_state", caller("ui", "https://evil.example/"), false },
        { "plugin:event|listen", caller("ui", "https://evil.example/"), false },
        { "account_api", caller("account", "http://127.0.0.1:9/", "account"), false },
        // Another host on the own scheme is not the own origin.
        { "get_state", caller("ui", "velok://other/index.html"), false },
        // Tab pages: the seven page commands, on http and https, any port.
        { "password_query", caller("tab-1", "https://site.example:8443/login"), true },
        { "password_offer", caller("tab-1", "https://site.example/"), true },
        { "tab_open_link", caller("tab-12", "http://127.0.0.1:8080/a?b#c"), true },
        { "voice_audio", caller("tab-1", "http://localhost/"), true },
        { "voice_page_state", caller("tab-1", "https://site.example/"), true },
        { "mic_state", caller("tab-1", "https://site.example/"), true },
        { "password_submitted", caller("tab-1", "https://site.example/"), true },
        { "password_query", caller("tab-1", "file:///etc/passwd"), false },
        { "password_query", caller("tab-1", "data:text/html,x"), false },
        { "password_query", caller("tab-1", "about:blank"), false },
        { "password_query", caller("tab-1", "velok://app/newtab.html"), false },
        { "tab_list", caller("tab-1", "https://site.example/"), false },
        { "settings_update", caller("tab-1", "https://site.example/"), false },
        { "plugin:event|listen", caller("tab-1", "https://site.example/"), false },
        { "password_query", caller("TAB-1", "https://site.example/"), false },
        { "password_query", caller("ui", "https://site.example/"), false },
        // Page storage: the infrastructure's host and its subdomains, https only.
        { "mirelo_storage", caller("tab-2", "https://mirelo.example/app"), true },
        { "mirelo_storage", caller("tab-2", "https://mail.mirelo.example/"), true },
        { "mirelo_storage", caller("tab-2", "https://a.b.mirelo.example/"), true },
        { "mirelo_storage", caller("tab-2", "https://mirelo.example:443/"), true },
        { "mirelo_storage", caller("tab-2", "https://mirelo.example:8443/"), false },
        { "mirelo_storage", caller("tab-2", "http://mirelo.example/"), false },
        { "mirelo_storage", caller("tab-2", "https://mirelo.example.evil.com/"), false },
        { "mirelo_storage", caller("tab-2", "https://evilmirelo.example/"), false },
        { "mirelo_storage", caller("ui", "https://mirelo.example/"), false },
        { "mirelo_storage", caller("ui", "velok://app/index.html"), true },
        // The studio panel: its one command, on its own address only.
        { "studio_panel_hide", caller("studio-panel", "http://127.0.0.1:5555/"), true },
        { "studio_panel_hide", caller("studio-panel", "http://127.0.0.1:5555/chat/1"), true },
        { "studio_panel_hide", caller("studio-panel", "http://127.0.0.1:5556/"), false },
        { "studio_panel_place", caller("studio-panel", "http://127.0.0.1:5555/"), false },
        { "studio_panel_hide", caller("tab-1", "http://127.0.0.1:5555/"), false },
    };
    for (const Case &c : cases) {
        // The same command appears in many rows, so the message needs the label and the URL to
        // tell which row failed.
        SCOPED_TRACE(std::string(c.key) + " from " + c.who.label + " at " + c.who.url);
        EXPECT_EQ(a.allows(c.key, c.who), c.allowed);
    }
}

TEST(Authority, RunTimeGrantsAddButNeverRemove)
{
    auto owner = make_static();
    CommandAuthority &a = *owner;
    const Caller tab = caller("tab-4", "https://site.example/");
    EXPECT_FALSE(a.allows("password_query", tab)); // before start-up grants it
    ASSERT_TRUE(a.add(pages_capability()).ok());
    EXPECT_TRUE(a.allows("password_query", tab));
    // Taken before the second add, as the count to compare with.
    const auto once = a.entries("password_query");
    ASSERT_TRUE(a.add(pages_capability()).ok()); // again: harmless
    EXPECT_TRUE(a.allows("password_query", tab));
    // Repeated grants are stored again, not merged: the same capability adds two more entries for
    // this command. Decisions stay the same, but the list grows with each repeat.
    EXPECT_EQ(a.entries("password_query").size(), once.size() + 2);

    // A capability naming an unknown permission is refused whole.
    Capability bad = pages_capability();
    // Starts from a valid capability and only then adds the unknown name, so permissions that
    // would resolve come before the one that does not. The label "other-*" is used by no other
    // grant here; if the valid part were kept, other-1 could call tab_open_link below.
    bad.identifier = "bad";
    bad.webviews = { "other-*" };
    bad.permissions.push_back("allow-no-such-command");
    EXPECT_FALSE(a.add(bad).ok());
    EXPECT_FALSE(a.allows("tab_open_link", caller("other-1", "https://site.example/")));

    // Window label patterns count as well as web-view ones.
    Capability by_window;
    // No web view patterns are set, so the label "anything" passes on its window alone. In
    // "tools-?" the question mark stands for exactly one character: "tools-1" fits, "tools-12"
    // does not.
    by_window.identifier = "by-window";
    by_window.local = true;
    by_window.windows = { "tools-?" };
    by_window.permissions = { "allow-tab-list" };
    ASSERT_TRUE(a.add(by_window).ok());
    EXPECT_TRUE(a.allows("tab_list", caller("anything", "velok://app/x.html", "tools-1")));
    EXPECT_FALSE(a.allows("tab_list", caller("anything", "velok://app/x.html", "tools-12")));
}

TEST(Authority, StaticTableShape)
{
    auto owner = make_static();
    CommandAuthority &a = *owner;
    const auto keys = a.allowed_keys();
    std::size_t own = 0;
    // Keys of host commands start with "plugin:"; the rest are the program's own. Each comparison
    // adds 0 or 1.
    for (const std::string &k : keys)
        own += k.rfind("plugin:", 0) != 0;
    // Two fewer than the 114 commands in the manifest: those two get no static grant.
    EXPECT_EQ(own, 112u);
    EXPECT_EQ(keys.size() - own, 10u); // four event and six window commands
    // Account first, then the UI; the UI's capability names two window commands twice.
    const auto api = a.entries("account_api");
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0].webviews, std::vector<std::string>({ "account" }));
    // The UI web views of every window, "ui" and "ui-N", and their popups.
    EXPECT_EQ(api[1].webviews, std::vector<std::string>({ "popup-*", "ui", "ui-*" }));
    // One entry is kept for each time a capability names the permission, so a permission named
    // twice counts twice here.
    EXPECT_EQ(a.entries("plugin:window|is_maximized").size(), 3u);
    EXPECT_EQ(a.entries("tab_list").size(), 1u);
    // Local entries without window patterns: a remote page gets no event access even inside the
    // program's own web views, and the web view label alone decides.
    for (const auto &e : a.entries("plugin:event|listen"))
        EXPECT_TRUE(e.local && e.windows.empty());
    EXPECT_EQ(refusal_message("tab_list"), "Command tab_list not allowed by ACL");
}

TEST(Patterns, LabelsAndUrls)
{
    struct LabelCase
    {
        const char *pattern, *label;
        bool match;
    };
    // A pattern must cover the whole label and respects letter case. A star may stand for nothing,
    // so "tab-" fits "tab-*"; a question mark needs exactly one character, and brackets give a
    // range.
    const LabelCase labels[] = { { "tab-*", "tab-1", true }, { "tab-*", "tab-", true },
        { "tab-*", "xtab-1", false }, { "tab-*", "Tab-1", false }, { "popup-?", "popup-1", true },
        { "popup-?", "popup-10", false }, { "tab-[0-9]", "tab-7", true },
        { "tab-[0-9]", "tab-a", false }, { "ui", "ui", true }, { "ui", "ui2", false } };
    for (const auto &c : labels)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;

    struct UrlCase
    {
        const char *pattern, *url;
        bool match;
    };
    const UrlCase urls[] = {
        { "https://*:*", "https://a.example/", true },
        { "https://*:*", "https://a.example:8443/x?y#z", true },
        { "https://*:*", "http://a.example/", false },
        { "http://*:*", "http://127.0.0.1:39211/page.html", true },
        { "https://host.example", "https://host.example/any/path?q", true },
        { "https://host.example", "https://HOST.example/", true },
        { "https://host.example", "https://host.example:444/", false },
        { "https://*.host.example", "https://host.example/", false },
        { "https://*.host.example", "https://x.host.example/", true },
        { "http://127.0.0.1:5555/*", "http://127.0.0.1:5555", true },
        { "http://127.0.0.1:5555/*", "http://127.0.0.1:5555/a/b", true },
        { "http://127.0.0.1:5555/app/*", "http://127.0.0.1:5555/other", false },
        { "https://*:*", "not a url", false },
        { "https://*:*", "https:///nohost", false },
    };
    for (const auto &c : urls)
        EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}
