#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>

#include "core/result.h"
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
};
// Reads the file (sealing a plain one); anything unreadable or not an object of strings gives
// an empty map with the path kept for later saves.
PageStorage load_page_storage(const QString &path);
// Writes the whole map, sealed; false when it could not be written (the old file stays).
bool save_page_storage(const PageStorage &storage);
// Sets one entry and writes the map; the map keeps the value even when the write fails.
bool set_page_storage(PageStorage &storage, const std::string &key, const std::string &value);

} // namespace velok::infra
