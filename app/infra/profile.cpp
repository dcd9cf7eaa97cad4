/*
 * Derives the profile anew from the session's tokens on each call and hands it out as a struct, as
 * JSON, or as an event together with the signed-in flag and menu state.
 */
#include "infra/profile.h"

#include "host/app_host.h"
#include "infra/infra_request.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/session_rules.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/menu_items.h"

namespace velok::infra {

QCoro::Task<std::optional<Profile>> current_profile(host::AppHost &app)
{
    auto read = infra_session(app);
    const std::optional<InfraSession> session = co_await read;
    if (!session)
        co_return std::nullopt;
    Profile profile = profile_from_tokens(session->access_token, session->refresh_token);
    // A signed-out profile carries no picture, even when a local one is active.
    if (profile.signed_in)
        profile.avatar = profile_avatar(app);
    co_return profile;
}

QCoro::Task<json> load_profile_from_cookies(host::AppHost &app)
{
    auto read = current_profile(app);
    const std::optional<Profile> profile = co_await read;
    co_return profile ? profile_json(*profile) : json(nullptr);
}

QCoro::Task<void> emit_infra_profile(host::AppHost &app)
{
    auto read = current_profile(app);
    const std::optional<Profile> profile = co_await read;
    // No configuration and a signed-out user both give false here, but the payload differs: null
    // for the first, an object with "signedIn" false for the second.
    const bool signed_in = profile && profile->signed_in;
    auto &state = app.state<kernel::AppState>();
    // The flag is stored before the events go out, so a receiver that reads it finds the new
    // value.
    state.signed_in.store(signed_in);
    kernel::set_signed_in_menu_enabled(state, signed_in);
    const json payload = profile ? profile_json(*profile) : json(nullptr);
    kernel::emit_to_ui("infra:profile", payload);
    // The account window shows the signed-in user too and follows every change.
    kernel::emit_event(QStringLiteral("account"), "infra:profile", payload);
}

} // namespace velok::infra
