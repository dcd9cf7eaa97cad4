#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velok::shell {

// What an action id of the menu, an accelerator or a popup asks for.
enum class Action {
    Ignore,
    // done at once
    Quit,
    Back,
    Forward,
    Print,
    Reload,
    ReloadNoCache,
    DevtoolsPage,
    DevtoolsUi,
    Fullscreen,
    NextTab,
    PrevTab,
    Noise,
    ClearData,
    // background tasks
    NewTab,
    CloseTab,
    ZoomIn,
    ZoomOut,
    ZoomReset,
    ImportConfig,
    SignIn,
    SignOut,
    Forget,
    SyncKeys, // signed in only
    AvatarPick,
    AvatarService,
    OpenService, // "profile:svc:" + text
    OpenNotification, // "notif:" + number
    AvatarUse, // "avatar:use:" + number
    AvatarDelete, // "avatar:del:" + number
    // new processes
    NewWindow,
    NewPrivateWindow,
    // handed to the UI page as "ui:command"
    ToUi,
    ToUiSignedIn, // only while signed in
};

struct ActionRoute
{
    Action action = Action::Ignore;
    std::string text; // the UI payload, or the service id
    std::uint64_t number = 0;
};

// Exact ids first, then the prefix forms "app:", "profile:svc:", "notif:", "avatar:use:" and
// "avatar:del:". Byte-wise and case-sensitive; anything else is ignored.
ActionRoute route_action(std::string_view id);

// One optional "+" and then decimal digits that fit 64 bits.
bool parse_action_number(std::string_view text, std::uint64_t &out);

inline constexpr std::size_t k_max_app_action = 64;

} // namespace velok::shell
