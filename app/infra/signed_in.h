#pragma once

#include <optional>
#include <utility>

#include "core/result.h"

namespace velok::infra {

// The failure texts of the two session states.
inline constexpr char k_not_configured[] = "Инфраструктура не подключена";
inline constexpr char k_not_signed_in[] = "Вход в инфраструктуру не выполнен";

// Whether a request may go out with a session read afresh: none means nothing is configured,
// one without an access token is signed out. Any record with an `access_token` will do (the
// messenger keeps its own, so that it needs nothing else of this folder).
template <class Session> core::Result<void> check_signed_in(const std::optional<Session> &session)
{
    if (!session)
        return core::fail(k_not_configured);
    if (session->access_token.empty())
        return core::fail(k_not_signed_in);
    return {};
}

// The session itself, or the failure of `check_signed_in`.
template <class Session> core::Result<Session> signed_in(std::optional<Session> session)
{
    if (auto checked = check_signed_in(session); !checked)
        return core::fail(checked.error());
    return std::move(*session);
}

} // namespace velok::infra
