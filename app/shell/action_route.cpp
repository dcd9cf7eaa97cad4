/*
 * Turns the text id of an action into an ActionRoute holding an action, a text and a number.
 * route_action tries exact names first, then ids passed on to the UI, then prefixes whose
 * remainder is the argument; the first match decides. An unknown id or a malformed number gives a
 * default-constructed route.
 */
#include "shell/action_route.h"

#include <array>
#include <utility>

namespace velok::shell {

namespace {

// Two ids may share an action, as "sync-keys" and "profile:sync-keys" do; the route's text still
// tells them apart.
constexpr std::array<std::pair<std::string_view, Action>, 30> k_exact { {
    { "quit", Action::Quit },
    { "back", Action::Back },
    { "forward", Action::Forward },
    { "print", Action::Print },
    { "reload", Action::Reload },
    { "reload-nocache", Action::ReloadNoCache },
    { "devtools-page", Action::DevtoolsPage },
    { "devtools-ui", Action::DevtoolsUi },
    { "fullscreen", Action::Fullscreen },
    { "next-tab", Action::NextTab },
    { "prev-tab", Action::PrevTab },
    { "noise", Action::Noise },
    { "clear-data", Action::ClearData },
    { "new-tab", Action::NewTab },
    { "close-tab", Action::CloseTab },
    { "zoom-in", Action::ZoomIn },
    { "zoom-out", Action::ZoomOut },
    { "zoom-reset", Action::ZoomReset },
    { "import-config", Action::ImportConfig },
    { "profile:import", Action::ImportConfig },
    { "profile:signin", Action::SignIn },
    { "profile:signout", Action::SignOut },
    { "profile:forget", Action::Forget },
    { "sync-keys", Action::SyncKeys },
    { "profile:sync-keys", Action::SyncKeys },
    { "avatar:pick", Action::AvatarPick },
    { "avatar:service", Action::AvatarService },
    { "new-window", Action::NewWindow },
    { "new-private-window", Action::NewPrivateWindow },
    { "account", Action::ToUiSignedIn },
} };

constexpr std::array<std::string_view, 10> k_to_ui { "find", "focus-address", "toggle-sidebar",
    "history", "downloads", "translate", "translate-page", "voice", "voice-settings", "studio" };

} // namespace

// Takes decimal digits after at most one plus; empty text, a lone plus, a minus or a space fails.
// `out` is written only on success.
bool parse_action_number(std::string_view text, std::uint64_t &out)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = std::uint64_t(c - '0');
        // Tested before the multiplication, because unsigned overflow wraps silently. After
        // 1844674407370955161 a digit 5 still fits, giving UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

ActionRoute route_action(std::string_view id)
{
    for (const auto &[name, action] : k_exact)
        if (id == name)
            // The UI knows the clear-data dialog by its "app:" id.
            return { action, action == Action::ClearData ? "app:clear-data" : std::string(id), 0 };
    if (id == "notifications")
        return { Action::ToUiSignedIn, std::string(id), 0 };
    for (std::string_view name : k_to_ui)
        if (id == name)
            return { Action::ToUi, std::string(id), 0 };

    if (id.starts_with("app:")) {
        // The limit counts the "app:" prefix too; a longer id is dropped whole, not cut.
        if (id.size() <= k_max_app_action)
            return { Action::ToUi, std::string(id), 0 };
        return {};
    }
    constexpr std::string_view svc = "profile:svc:";
    // The remainder is not checked: "profile:svc:" alone gives OpenService with empty text.
    if (id.starts_with(svc))
        return { Action::OpenService, std::string(id.substr(svc.size())), 0 };
    const std::pair<std::string_view, Action> numbered[] = {
        { "notif:", Action::OpenNotification },
        { "avatar:use:", Action::AvatarUse },
        { "avatar:del:", Action::AvatarDelete },
    };
    // "notif:42" gives OpenNotification with 42 and no text, while "notif:4x" stops at its prefix
    // with an empty route.
    for (const auto &[prefix, action] : numbered) {
        if (!id.starts_with(prefix))
            continue;
        std::uint64_t n = 0;
        if (parse_action_number(id.substr(prefix.size()), n))
            return { action, {}, n };
        return {};
    }
    return {};
}

} // namespace velok::shell
