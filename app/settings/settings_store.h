#pragma once

#include <QString>

#include "settings/settings_record.h"

namespace velok::settings {

// The settings of the run with the paths of their two files. Lives in the application state
// behind its own lock; whoever reads or changes it holds that lock.
struct SettingsStore
{
    Settings settings;
    QString settings_path; // "settings/settings.json"
    QString key_path; // "secure/llm-key", sealed
};

// The public endpoint of an older default, moved to the hosted one once.
inline constexpr char k_former_llm_base_url[] = "https://api.deepseek.com";

// Reads, migrates and repairs the settings; writes them back when the files must change form.
// Never fails: every problem ends in defaults.
SettingsStore load_settings(const QString &settings_path, const QString &key_path);
// The interface language the settings file holds, read ahead of the stores (no store key): the
// default for a file that is missing, unreadable or sealed.
std::string interface_language_in(const QString &settings_path);
// Writes "llm-key" (sealed, or removed when the key is empty) and "settings.json". Failures are
// not reported; the record stays as it is.
void save_settings(const SettingsStore &store);
// Replaces values outside their allowed sets by the defaults; lower-cases the accent.
void sanitize_settings(Settings &s);

bool is_search_engine(const std::string &id);
bool is_language(const std::string &code);

} // namespace velok::settings
