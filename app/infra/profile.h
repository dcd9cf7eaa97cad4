#pragma once

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/json.h"
#include "infra/profile_rules.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// The signed-in user from the token cookies, with the avatar; none while nothing is configured.
QCoro::Task<std::optional<Profile>> current_profile(host::AppHost &app);
// Its JSON form, or null while nothing is configured.
QCoro::Task<json> load_profile_from_cookies(host::AppHost &app);
// Recomputes the profile, records whether the user is signed in, switches the menu items that
// need a sign-in and sends "infra:profile" to "ui". Never fails.
QCoro::Task<void> emit_infra_profile(host::AppHost &app);

} // namespace velok::infra
