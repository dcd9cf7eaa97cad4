#pragma once

#include "infra/mcp_client.h"
#include "support/temp_folder.h"

namespace velok::infra {

// The gateway client's surroundings in a test: a fixed signed-in session, no token refresh, the
// texts left in Russian, "mcp.log" in `logs`, a client of its own and the program's address rule
// (the self-test base of the environment included). Tests replace what they vary.
inline McpEnv test_mcp_env(const test::TempFolder &logs, std::string setting)
{
    McpEnv e;
    e.session = []() -> QCoro::Task<std::optional<InfraSession>> {
        co_return InfraSession { "corp.example", "hash-1", "velok", "s3cret", "T1", "R1" };
    };
    e.refresh = [](InfraSession) -> QCoro::Task<RefreshOutcome> { co_return RefreshOutcome {}; };
    e.mcp_url_setting = [setting] { return setting; };
    e.localize = [](std::string_view source) { return std::string(source); };
    e.log = [dir = logs.path()](const std::string &line) { append_mcp_log(dir, line); };
    e.client = [] { return HttpClient("velok-test", std::chrono::seconds(30)); };
    e.refuse_address = [](const std::string &address, const InfraSession &s) {
        return mcp_address_problem(address, s.host, selftest_base());
    };
    e.version = "1.2.3";
    return e;
}

} // namespace velok::infra
