#include "settings/settings_record.h"

#include <limits>

#include "core/json_strict.h"

namespace velok::settings {

namespace {

json string_list(const std::vector<std::string> &items)
{
    json a = json::array();
    for (const auto &s : items)
        a.push_back(s);
    return a;
}

json toolbar_value(const Toolbar &t)
{
    json o = json::object();
    o["position"] = t.position;
    o["layout"] = string_list(t.layout);
    o["hidden"] = string_list(t.hidden);
    o["hiddenServices"] = string_list(t.hidden_services);
    return o;
}

json ordered_value(const Settings &s, bool with_key)
{
    json o = json::object();
    o["llmBaseUrl"] = s.llm_base_url;
    o["llmModel"] = s.llm_model;
    o["llmApiKey"] = with_key ? s.llm_api_key : std::string();
    o["llmTemperature"] = s.llm_temperature;
    o["agentMaxSteps"] = s.agent_max_steps;
    o["infraMcpUrl"] = s.infra_mcp_url;
    o["searchEngine"] = s.search_engine;
    o["searchMigrated"] = s.search_migrated;
    o["llmMigrated"] = s.llm_migrated;
    o["sidebarOpen"] = s.sidebar_open;
    o["translateTarget"] = s.translate_target;
    o["translateSource"] = s.translate_source;
    o["noiseSuppression"] = s.noise_suppression;
    o["savePasswords"] = s.save_passwords;
    o["lastVersion"] = s.last_version;
    o["theme"] = s.theme;
    o["accent"] = s.accent;
    o["tabStyle"] = s.tab_style;
    o["chromeStyle"] = s.chrome_style;
    o["newtabBg"] = s.newtab_bg;
    o["language"] = s.language;
    o["pinnedServices"] = string_list(s.pinned_services);
    o["servicesOpen"] = s.services_open;
    o["autoUpdate"] = s.auto_update;
    o["welcomeDone"] = s.welcome_done;
    o["voice"] = s.voice.is_object() || s.voice.is_array() ? s.voice : json::object();
    o["studioHome"] = s.studio_home;
    o["toolbar"] = toolbar_value(s.toolbar);
    return o;
}

// Field readers: false when the value has the wrong type.
bool read(const json &v, std::string &out)
{
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    return true;
}

bool read(const json &v, bool &out)
{
    if (!v.is_boolean())
        return false;
    out = v.get<bool>();
    return true;
}

bool read(const json &v, std::vector<std::string> &out)
{
    if (!v.is_array())
        return false;
    std::vector<std::string> items;
    for (const auto &e : v) {
        if (!e.is_string())
            return false;
        items.push_back(e.get<std::string>());
    }
    out = std::move(items);
    return true;
}

bool read_temperature(const json &v, double &out)
{
    if (!v.is_number())
        return false;
    out = v.get<double>();
    return true;
}

// A whole number token from 0 to 2^32-1: "25.0", negatives and larger numbers are refused.
bool read_steps(const json &v, std::uint32_t &out)
{
    if (!v.is_number_unsigned())
        return false;
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = std::uint32_t(n);
    return true;
}

bool read_toolbar(const json &v, Toolbar &out)
{
    if (!v.is_object())
        return false;
    Toolbar t;
    for (const auto &[k, val] : v.items()) {
        bool ok = true;
        if (k == "position")
            ok = read(val, t.position);
        else if (k == "layout")
            ok = read(val, t.layout);
        else if (k == "hidden")
            ok = read(val, t.hidden);
        else if (k == "hiddenServices")
            ok = read(val, t.hidden_services);
        if (!ok)
            return false;
    }
    out = std::move(t);
    return true;
}

bool read_field(Settings &s, const std::string &k, const json &v)
{
    if (k == "llmBaseUrl")
        return read(v, s.llm_base_url);
    if (k == "llmModel")
        return read(v, s.llm_model);
    if (k == "llmApiKey")
        return read(v, s.llm_api_key);
    if (k == "llmTemperature")
        return read_temperature(v, s.llm_temperature);
    if (k == "agentMaxSteps")
        return read_steps(v, s.agent_max_steps);
    if (k == "infraMcpUrl")
        return read(v, s.infra_mcp_url);
    if (k == "searchEngine")
        return read(v, s.search_engine);
    if (k == "searchMigrated")
        return read(v, s.search_migrated);
    if (k == "llmMigrated")
        return read(v, s.llm_migrated);
    if (k == "sidebarOpen")
        return read(v, s.sidebar_open);
    if (k == "translateTarget")
        return read(v, s.translate_target);
    if (k == "translateSource")
        return read(v, s.translate_source);
    if (k == "noiseSuppression")
        return read(v, s.noise_suppression);
    if (k == "savePasswords")
        return read(v, s.save_passwords);
    if (k == "lastVersion")
        return read(v, s.last_version);
    if (k == "theme")
        return read(v, s.theme);
    if (k == "accent")
        return read(v, s.accent);
    if (k == "tabStyle")
        return read(v, s.tab_style);
    if (k == "chromeStyle")
        return read(v, s.chrome_style);
    if (k == "newtabBg")
        return read(v, s.newtab_bg);
    if (k == "language")
        return read(v, s.language);
    if (k == "pinnedServices")
        return read(v, s.pinned_services);
    if (k == "servicesOpen")
        return read(v, s.services_open);
    if (k == "autoUpdate")
        return read(v, s.auto_update);
    if (k == "welcomeDone")
        return read(v, s.welcome_done);
    if (k == "voice") {
        // The voice subsystem reads its record field by field; a value of another kind costs
        // only the voice preferences, never the other settings.
        if (v.is_object() || v.is_array())
            s.voice = v;
        return true;
    }
    if (k == "studioHome")
        return read(v, s.studio_home);
    if (k == "toolbar")
        return read_toolbar(v, s.toolbar);
    return true; // not a field: skipped, and gone at the next save
}

} // namespace

core::Result<Settings> parse_settings(std::string_view text)
{
    // Inside the voice record a member named twice costs only that member: a field given twice
    // is dropped (its default stands), and in its voice maps the later entry stands.
    std::vector<std::string> repeated_voice_fields;
    auto doc = core::parse_json_strict(text, [&](const core::MemberPath &path) {
        if (path.size() < 2 || path.front() != "voice")
            return false;
        if (path.size() == 2)
            repeated_voice_fields.push_back(path.back());
        return true;
    });
    if (!doc)
        return core::fail(doc.error());
    if (!doc->is_object())
        return core::fail("settings are not an object");
    Settings s;
    // Files of versions before these keys existed still need both migrations, and their
    // users have been past the welcome screen.
    s.search_migrated = false;
    s.llm_migrated = false;
    s.welcome_done = true;
    for (const auto &[k, v] : doc->items()) {
        if (!read_field(s, k, v))
            return core::fail("wrong type for " + k);
    }
    if (s.voice.is_object())
        for (const std::string &field : repeated_voice_fields)
            s.voice.erase(field);
    return s;
}

QByteArray settings_file_text(const Settings &s)
{
    // nlohmann's pretty form is the file's layout: two spaces a level, "[]" and "{}" for
    // empties, lower-case \u00xx escapes, "/" and non-ASCII as they are, 0.3 and 1.0 for
    // doubles, no final line feed.
    const std::string text
        = ordered_value(s, false).dump(2, ' ', false, json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

json settings_to_value(const Settings &s)
{
    return ordered_value(s, true);
}

} // namespace velok::settings
