#pragma once

#include <string>

namespace velok::host {
class AppHost;
}

namespace velok::services {

// Binds `mirelo_storage`, puts the page storage script first in every tab and lets the
// infrastructure's configuration changes grant the tab pages their run-time right.
void register_page_storage_commands();

// Adds the run-time grant for the tab pages on `host` (nothing for an empty one); a refusal
// is logged.
void grant_storage_capability(host::AppHost &app, const std::string &host);

} // namespace velok::services
