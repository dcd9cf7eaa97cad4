#pragma once

#include <QByteArray>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace velok::settings {

// The hosted chat-completions endpoint the agent uses unless the user picks another.
inline constexpr char k_default_llm_base_url[] = "https://llm.velok.app/v1/";

struct Toolbar
{
    std::string position;
    std::vector<std::string> layout;
    std::vector<std::string> hidden;
    std::vector<std::string> hidden_services;

    bool operator==(const Toolbar &) const = default;
};

// The user's preferences, in the order of the keys of "settings.json".
struct Settings
{
    std::string llm_base_url = k_default_llm_base_url;
    std::string llm_model;
    std::string llm_api_key; // never written to "settings.json"
    double llm_temperature = 0.3;
    std::uint32_t agent_max_steps = 25;
    std::string infra_mcp_url;
    std::string search_engine = "findara";
    bool search_migrated = true;
    bool llm_migrated = true;
    bool sidebar_open = true;
    std::string translate_target = "ru";
    std::string translate_source;
    bool noise_suppression = true;
    bool save_passwords = true;
    std::string last_version;
    std::string theme = "system";
    std::string accent = "#e8572a";
    std::string tab_style = "classic";
    std::string chrome_style = "plain";
    std::string newtab_bg = "gradient";
    std::string language = "en";
    std::vector<std::string> pinned_services { "dashboard" };
    bool services_open = false;
    bool auto_update = true;
    bool welcome_done = false;
    // The voice preferences belong to the voice subsystem; kept here as the object it reads
    // and writes, its members in their own order.
    json voice = json::object();
    std::string studio_home;
    Toolbar toolbar;

    bool operator==(const Settings &) const = default;
};

// Reads the text of "settings.json" strictly; any fault rejects the whole text.
core::Result<Settings> parse_settings(std::string_view text);
// The exact bytes of "settings.json" (the API key always empty).
QByteArray settings_file_text(const Settings &s);
// All keys with their values, the API key included.
json settings_to_value(const Settings &s);

} // namespace velok::settings
