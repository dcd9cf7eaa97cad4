#pragma once

namespace velok::host {

class AppHost;

// Lets the tab web views' page scripts call their seven commands; run once at start-up.
void allow_page_commands(AppHost &app);

} // namespace velok::host
