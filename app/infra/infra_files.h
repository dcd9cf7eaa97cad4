#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>

#include "core/result.h"
#include "infra/avatar_store.h"
#include "infra/infra_config.h"

namespace velok::infra {

// (Re)reads the configuration into `state`: the override file when given (read as it is, never
// rewritten), else the stored "infra.json" (a plain one is sealed in place). A missing file
// leaves it unconfigured; an unreadable or invalid one leaves the reason in `error`.
void load_infra_config(InfraState &state, const std::optional<QString> &override_path);

// Validates the chosen file and stores its text, unchanged and sealed, as "infra.json", then
// reloads. On failure the state and the stored file stay as they were; the texts are the
// user's ("Не удалось прочитать конфиг…", "Не удалось сохранить конфиг: …").
core::Result<void> import_infra_config(InfraState &state, const QString &path);

// Removes "infra.json" (a missing one is fine) and forgets the configuration.
void delete_infra_config(InfraState &state);

// The page storage of the infrastructure's pages: a map kept in key order, saved sealed.
struct PageStorage
{
    QString path; // "mirelo-storage.json" in the "secure" folder
    std::map<std::string, std::string> entries;
    // The map as this process last read it from the file or wrote it: another process may
    // share the file, so a save writes only what differs from this over what the file holds.
    std::map<std::string, std::string> saved;
};
// Reads the file (sealing a plain one); anything unreadable or not an object of strings gives
// an empty map with the path kept for later saves.
PageStorage load_page_storage(const QString &path);
// Writes this process's changes over the file as it is now (read, merged by key, sealed) and
// takes the result as the map. Fails with the store's or the system's text when it did not reach
// the disk; the map keeps the change for the next save. A file that was there but could not be
// read at start-up is moved aside first, never overwritten.
core::Result<void> save_page_storage(PageStorage &storage);
// Sets one entry and writes the map.
core::Result<void> set_page_storage(
    PageStorage &storage, const std::string &key, const std::string &value);

// The avatars' index of `dir` at start-up: an index file that gives none is kept aside for the
// user before the next write replaces it.
AvatarStore load_avatar_index(const QString &dir);

} // namespace velok::infra
