#pragma once

#include <qcoro/qcorotask.h>

#include <optional>

#include "messenger/access.h"

namespace velok::kernel {
struct CommandContext;
}

namespace velok::messenger {

// Binds `messenger_api`.
void register_messenger_commands();

// What a request takes of the signed-in infrastructure session, read afresh: none while no
// infrastructure configuration is loaded.
QCoro::Task<std::optional<MessengerAccess>> messenger_access(kernel::CommandContext &ctx);

} // namespace velok::messenger
