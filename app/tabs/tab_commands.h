#pragma once

namespace velok::tabs {

// Binds the tab commands to the catalogue.
void register_tabs_commands();

} // namespace velok::tabs
