#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::context {

// Lets the tab web views' page scripts call their seven commands; run once at start-up.
void allow_page_commands(host::AppHost &app);

} // namespace velok::context
