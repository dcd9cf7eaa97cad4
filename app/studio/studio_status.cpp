/*
 * Collects the studio's status piece by piece, turns it into JSON and sends it to the UI as
 * "studio:state". The health probe comes first and is the one wait; the other values are read
 * after it, each under its own lock, so together they are not one atomic snapshot.
 */
#include "studio/studio_status.h"

#include "kernel/helpers.h"
#include "settings/settings_store.h"
#include "studio/studio_output.h"
#include "studio/studio_rules.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"

namespace velok::studio {

QCoro::Task<json> studio_status_json(StudioState &state)
{
    StatusParts p;
    auto probe = studio_health_ok(state);
    p.running = co_await probe;
    p.url = studio_url(state);
    if (state.settings)
        p.agent = agent_uses_studio(state.settings->lock()->settings.llm_base_url, p.url);
    // Under ZARN_E2E a server that answers counts as installed even when no program is found.
    p.installed = find_studio_endpoint(state).has_value()
        || (p.running && qEnvironmentVariableIsSet("ZARN_E2E"));
    p.home = studio_home_dir(state);
    p.custom = custom_studio_home(state).has_value();
    if (const auto home = studio_home_dir(state))
        p.free_gb = kernel::free_space_gb(*home);
    // This also empties the process slot if the child has ended.
    p.ours = studio_process_alive(state);
    p.installing = state.installing.load();
    p.starting = state.starting.load();
    p.key_saved = !state.key.lock()->empty();
    p.log = state.log.lock()->last(40);
    co_return status_json(p);
}

// Each announcement makes a fresh health probe, so the event goes out after that probe finishes.
QCoro::Task<void> emit_studio_state(StudioState &state)
{
    auto building = studio_status_json(state);
    const json status = co_await building;
    emit_studio(state, "studio:state", status);
}

} // namespace velok::studio
