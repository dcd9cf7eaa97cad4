#pragma once

#include <QString>

#include <string>

#include "core/result.h"
#include "settings/settings_record.h"

namespace velok::settings {

// The settings of the run with the paths of their two files. Lives in the application state
// behind its own lock; whoever reads or changes it holds that lock.
struct SettingsStore
{
    Settings settings;
    QString settings_path; // "settings/settings.json"
    QString key_path; // "secure/llm-key", sealed
    // The record as this process last read it from the files or wrote it there. Another
    // process may share the files: a save writes only what differs from this, over what the
    // files hold by then, and what did not reach the disk is written by the next save.
    Settings saved;
    std::string unsaved; // why the last save did not reach the disk; empty when it did
};

// The public endpoint of an older default, moved to the hosted one once.
inline constexpr char k_former_llm_base_url[] = "https://api.deepseek.com";

// Reads, migrates and repairs the settings; writes them back when the files must change form.
// Never fails: every problem ends in defaults.
SettingsStore load_settings(const QString &settings_path, const QString &key_path);
// The interface language the settings file holds, read ahead of the stores (no store key): the
// default for a file that is missing, unreadable or sealed.
std::string interface_language_in(const QString &settings_path);
// Writes this process's changes: "llm-key" (sealed, or removed when the key is empty) when the
// key changed, and the changed settings into "settings.json" as it is now. Fails with the
// system's text when they did not reach the disk; the record stays as it is either way.
core::Result<void> save_settings(SettingsStore &store);
// Replaces values outside their allowed sets by the defaults; lower-cases the accent.
void sanitize_settings(Settings &s);

bool is_search_engine(const std::string &id);
bool is_language(const std::string &code);

} // namespace velok::settings
