#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "messenger/access.h"
#include "messenger/connection.h"
#include "messenger/operations.h"

namespace velok::messenger {

// A signed-in XMPP session for one request.
struct MessengerSession
{
    std::unique_ptr<MessengerSocket> ws;
    std::string user; // login name
    std::string domain; // XMPP domain
    std::string jid; // bound address

    SessionNames names() const { return { user, domain }; }
};

// Signs in anew: the messenger token on a first connection, SASL and binding on a second.
QCoro::Task<core::Result<MessengerSession>> messenger_login(
    const std::optional<MessengerAccess> &access);

QCoro::Task<core::Result<XmlElement>> await_stream_features(
    MessengerSocket &socket, const std::string &domain);
QCoro::Task<core::Result<XmlElement>> read_sasl_answer(MessengerSocket &socket);

} // namespace velok::messenger
