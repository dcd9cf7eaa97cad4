#pragma once

namespace velok::studio {

// Binds the bodies of the studio's commands.
void register_studio_commands();

} // namespace velok::studio
