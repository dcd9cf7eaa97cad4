#pragma once

#include <string>

#include "core/json.h"

namespace velok::studio {

// The stylesheet the proxy serves over the studio's own colours, built from the UI's resolved
// theme colours. Members that are missing or hold anything but a plain colour are left out.
std::string studio_look_css(const json &look);
// "dark" when the look says so with a JSON true, else "light".
std::string look_mode(const json &look);

} // namespace velok::studio
