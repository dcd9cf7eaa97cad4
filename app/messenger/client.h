#pragma once

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "messenger/access.h"
#include "messenger/login.h"
#include "messenger/operations.h"

namespace velok::messenger {

// The operations of one signed-in session, one round trip after the other on its connection.
QCoro::Task<core::Result<std::vector<json>>> messenger_people(
    MessengerSession &session, std::string query);
QCoro::Task<NameMap> people_directory(MessengerSession &session);
QCoro::Task<core::Result<std::vector<GroupItem>>> messenger_groups(MessengerSession &session);
QCoro::Task<core::Result<std::vector<XmlElement>>> messenger_chats(MessengerSession &session);
QCoro::Task<core::Result<json>> chat_list(MessengerSession &session, uint64_t limit);
QCoro::Task<core::Result<json>> messenger_history(
    MessengerSession &session, std::string jid, std::optional<std::string> before, uint64_t limit);
QCoro::Task<core::Result<json>> send_message(
    MessengerSession &session, std::string jid, std::string text);

// One whole messenger request: sign in, run `op` with `args`, close the stream.
QCoro::Task<core::Result<json>> run_messenger_request(
    std::optional<MessengerAccess> access, std::string op, json args);

} // namespace velok::messenger
