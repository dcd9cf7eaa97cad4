/*
 * Turns a JSON patch from the front-end into changes to the settings record and builds the JSON
 * views read back from that record. A patch goes through merge, which copies the keys it
 * recognises, then through sanitize_settings and save_settings, and the caller gets the resulting
 * view. Merging is lenient: a value of the wrong type is usually skipped and the other keys still
 * apply. The voice merge rule is the only state held here, under its own mutex; the record itself
 * relies on the caller's lock.
 */
#include "settings/settings_patch.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "address/search.h"

namespace velok::settings {

namespace {

std::mutex g_voice_rule_mutex;
VoicePatchRule g_voice_rule;

// Returns a copy, so the rule runs after this mutex is released and can be replaced meanwhile.
VoicePatchRule voice_patch_rule()
{
    std::lock_guard g(g_voice_rule_mutex);
    return g_voice_rule;
}

bool id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_';
}

bool is_id(const std::string &s, std::size_t min_len)
{
    return s.size() >= min_len && s.size() <= 32 && std::all_of(s.begin(), s.end(), id_char);
}

std::string trim(const std::string &s)
{
    return QString::fromStdString(s).trimmed().toStdString();
}

// Null when the key is absent; otherwise the pointer refers into the patch and is valid only while
// the patch lives unchanged.
const json *member(const json &o, const char *key)
{
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

void take_string(const json &p, const char *key, std::string &out)
{
    if (auto v = member(p, key); v && v->is_string())
        out = v->get<std::string>();
}

void take_bool(const json &p, const char *key, bool &out)
{
    if (auto v = member(p, key); v && v->is_boolean())
        out = v->get<bool>();
}

// For example 7.9 gives 7, 0.4 and -3 give 1, and 250 gives 100.
std::uint32_t steps_from(double n)
{
    // Negative counts as 0, the fraction is cut, then kept within 1..100.
    const double whole = std::trunc(std::max(0.0, n));
    // Clamping happens while the value is still a double, because converting one outside the
    // integer's range is undefined behaviour.
    return std::uint32_t(std::clamp(whole, 1.0, 100.0));
}

// An unknown position keeps the old one, while each list present replaces the stored list whole; a
// list value that is not an array empties it.
void patch_toolbar(Toolbar &t, const json &p)
{
    if (auto v = member(p, "position"); v && v->is_string()) {
        const auto pos = v->get<std::string>();
        if (pos == "top" || pos == "bottom" || pos == "left" || pos == "right")
            t.position = pos;
    }
    if (auto v = member(p, "layout"))
        t.layout = normalize_toolbar_list(*v, true);
    if (auto v = member(p, "hidden"))
        t.hidden = normalize_toolbar_list(*v, false);
    if (auto v = member(p, "hiddenServices"))
        t.hidden_services = normalize_toolbar_list(*v, false);
}

void merge(Settings &s, const json &p)
{
    take_string(p, "llmBaseUrl", s.llm_base_url);
    take_string(p, "llmModel", s.llm_model);
    // An empty key is ignored, so a form sent back without the key, which the view never shows,
    // cannot erase it. Erasing takes clearApiKey, which is handled next and wins when both are
    // given.
    if (auto v = member(p, "llmApiKey"); v && v->is_string() && !v->get<std::string>().empty())
        s.llm_api_key = v->get<std::string>();
    if (auto v = member(p, "clearApiKey"); v && v->is_boolean() && v->get<bool>())
        s.llm_api_key.clear();
    if (auto v = member(p, "llmTemperature"); v && v->is_number())
        s.llm_temperature = v->get<double>();
    if (auto v = member(p, "agentMaxSteps"); v && v->is_number())
        s.agent_max_steps = steps_from(v->get<double>());
    if (auto v = member(p, "studioHome"); v && v->is_string())
        s.studio_home = trim(v->get<std::string>());
    if (auto v = member(p, "infraMcpUrl"); v && v->is_string())
        s.infra_mcp_url = trim(v->get<std::string>());
    if (auto v = member(p, "searchEngine"); v && v->is_string()) {
        if (is_search_engine(v->get<std::string>()))
            s.search_engine = v->get<std::string>();
    }
    take_bool(p, "sidebarOpen", s.sidebar_open);
    // A blank target keeps the stored language.
    if (auto v = member(p, "translateTarget"); v && v->is_string()) {
        const auto t = trim(v->get<std::string>());
        if (!t.empty())
            s.translate_target = t;
    }
    // Automatic detection is stored as an empty string, so "auto" and a blank value end up the
    // same.
    if (auto v = member(p, "translateSource"); v && v->is_string()) {
        const auto t = trim(v->get<std::string>());
        s.translate_source = t == "auto" ? std::string() : t;
    }
    take_bool(p, "noiseSuppression", s.noise_suppression);
    take_bool(p, "savePasswords", s.save_passwords);
    // The six look strings are taken unchecked here; sanitize_settings later replaces unsupported
    // ones with defaults.
    take_string(p, "theme", s.theme);
    take_string(p, "accent", s.accent);
    take_string(p, "tabStyle", s.tab_style);
    take_string(p, "chromeStyle", s.chrome_style);
    take_string(p, "newtabBg", s.newtab_bg);
    take_string(p, "language", s.language);
    // The array replaces the stored list, keeping first occurrences in order: ["a", "b", "a", 5]
    // becomes ["a", "b"].
    if (auto v = member(p, "pinnedServices"); v && v->is_array()) {
        std::vector<std::string> ids;
        for (const auto &e : *v) {
            if (!e.is_string())
                continue;
            const auto id = e.get<std::string>();
            if (is_id(id, 0) && std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
        s.pinned_services = std::move(ids);
    }
    take_bool(p, "servicesOpen", s.services_open);
    take_bool(p, "autoUpdate", s.auto_update);
    take_bool(p, "welcomeDone", s.welcome_done);
    if (auto v = member(p, "voice"); v && v->is_object()) {
        if (const auto rule = voice_patch_rule())
            s.voice = rule(s.voice, *v);
    }
    if (auto v = member(p, "toolbar"); v && v->is_object())
        patch_toolbar(s.toolbar, *v);
}

} // namespace

std::vector<std::string> normalize_toolbar_list(const json &value, bool keep_separators)
{
    std::vector<std::string> out;
    if (!value.is_array())
        return out;
    int seen = 0;
    for (const auto &e : value) {
        if (!e.is_string())
            continue;
        // Strings are counted before they are checked, so separators, duplicates and invalid ids
        // use up the limit too; the 65th string ends the loop.
        if (seen++ == 64)
            break;
        const auto item = e.get<std::string>();
        if (keep_separators && item == "|") {
            out.push_back(item);
            continue;
        }
        if (is_id(item, 1) && std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
    }
    return out;
}

// A patch that is not an object merges nothing, yet the record is still sanitised and saved. The
// error string is written only on failure, so the caller should pass it empty.
json apply_settings_patch(SettingsStore &store, const json &patch, std::string *save_error)
{
    if (patch.is_object())
        merge(store.settings, patch);
    // Must come before the save and the view, so that both carry the corrected values.
    sanitize_settings(store.settings);
    auto saved = save_settings(store);
    if (!saved && save_error)
        *save_error = saved.error();
    return settings_view(store.settings);
}

void set_voice_patch_rule(VoicePatchRule rule)
{
    std::lock_guard g(g_voice_rule_mutex);
    g_voice_rule = std::move(rule);
}

json search_engines_json()
{
    json a = json::array();
    for (const auto &e : address::search_engines())
        a.push_back({ { "id", std::string(e.id) }, { "title", std::string(e.title) } });
    return a;
}

json settings_view(const Settings &s)
{
    json v = settings_to_value(s);
    v.erase("llmApiKey");
    // Computed from the record, as the key has just been erased from the view.
    v["hasApiKey"] = !s.llm_api_key.empty();
    v["searchEngines"] = search_engines_json();
    return v;
}

json appearance_json(const Settings &s)
{
    return json { { "theme", s.theme }, { "accent", s.accent }, { "tabStyle", s.tab_style },
        { "chromeStyle", s.chrome_style }, { "newtabBg", s.newtab_bg },
        { "language", s.language } };
}

} // namespace velok::settings
