#pragma once

namespace velok::shell {

// Binds the self-test mode's commands: its configuration, the configuration import without a
// dialog, the driver's screenshot marks and the end of the run with its report.
void register_selftest_commands();

} // namespace velok::shell
