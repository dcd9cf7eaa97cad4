#include "infra/profile.h"

#include "host/app_host.h"
#include "infra/cookie_store.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "infra/session_rules.h"
#include "shell/app_state.h"
#include "shell/events.h"
#include "shell/menu_items.h"

namespace velok::infra {

QCoro::Task<std::optional<Profile>> current_profile(host::AppHost &app)
{
    const auto config = current_config(app);
    if (!config)
        co_return std::nullopt;
    auto read = read_webview_cookies(app);
    const QList<QNetworkCookie> cookies = co_await read;
    const SessionTokens tokens = session_tokens(cookies, *config);
    Profile profile = profile_from_tokens(tokens.access_token, tokens.refresh_token);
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
    const bool signed_in = profile && profile->signed_in;
    auto &state = app.state<shell::AppState>();
    state.signed_in.store(signed_in);
    shell::set_signed_in_menu_enabled(state, signed_in);
    shell::emit_to_ui("infra:profile", profile ? profile_json(*profile) : json(nullptr));
}

} // namespace velok::infra
