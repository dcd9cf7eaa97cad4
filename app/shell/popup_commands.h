#pragma once

namespace velok::shell {

// popup_open, popup_resize, popup_close, popup_action.
void register_popup_commands();

} // namespace velok::shell
