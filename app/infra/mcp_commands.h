#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::infra {

struct McpEnv;

// The gateway client as the program runs it: the signed-in session of the cookie store, the
// token refresh, the setting, the interface language and "mcp.log" in the log folder.
McpEnv program_mcp_env(host::AppHost &app);

// Binds `infra_mcp_tools` and `infra_mcp_call`, and lets sign-out reset the client.
void register_mcp_commands();

} // namespace velok::infra
