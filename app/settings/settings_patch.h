#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "settings/settings_store.h"

namespace velok::settings {

// Merges a patch from the front-end into the record, sanitises and saves it; returns the
// settings view. The caller holds the settings lock. A save that did not reach the disk leaves
// the change in force in the record, for the next save, and its reason in `save_error`.
json apply_settings_patch(
    SettingsStore &store, const json &patch, std::string *save_error = nullptr);

// A toolbar list from a JSON value: the first 64 string items, each 1 to 32 of [A-Za-z0-9_-]
// (and "|" when separators are kept), first occurrence only except "|".
std::vector<std::string> normalize_toolbar_list(const json &value, bool keep_separators);

// What the front-end sees: every key but the API key, plus `hasApiKey` and `searchEngines`.
json settings_view(const Settings &s);
// The six look keys: theme, accent, tabStyle, chromeStyle, newtabBg, language.
json appearance_json(const Settings &s);
json search_engines_json();

// The voice subsystem's merge of a `voice` patch object into the stored `voice` value; it runs
// under the settings lock. Without one, the stored value stays as it is.
using VoicePatchRule = std::function<json(const json &stored, const json &patch)>;
void set_voice_patch_rule(VoicePatchRule rule);

} // namespace velok::settings
