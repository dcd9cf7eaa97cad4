#include "infra/infra_files.h"

#include <QFile>
#include <QFileInfo>

#include "core/files.h"
#include "core/json.h"
#include "core/source_text.h"
#include "settings/vault.h"

namespace velok::infra {

namespace {

constexpr std::string_view k_json_fault_at
    = core::source_text("ошибка JSON в строке {0}, столбце {1}");
constexpr std::string_view k_infra_store = core::source_text("Конфигурация инфраструктуры");
constexpr std::string_view k_page_storage = core::source_text("Хранилище страниц");
constexpr std::string_view k_avatar_index = core::source_text("Список аватаров");

} // namespace

void load_infra_config(InfraState &state, const std::optional<QString> &override_path)
{
    state.config.reset();
    state.error.reset();
    const QString file = override_path.value_or(state.path);
    const QFileInfo info(file);
    if (file.isEmpty() || (!info.exists() && !info.isSymLink()))
        return;
    const auto text = settings::read_sealed_text(file, !override_path.has_value());
    auto config = text ? parse_infra_config(text->toStdString())
                       : core::Result<InfraConfig>(core::fail("cannot read " + file.toStdString()));
    if (config) {
        state.config = std::move(*config);
        return;
    }
    state.error = config.error();
    // The program's own file is kept for the user before an import can replace it; a file
    // named on the command line is the user's and stays where it is.
    if (!override_path)
        settings::keep_lost_file(file, k_infra_store);
}

core::Result<void> import_infra_config(InfraState &state, const QString &path)
{
    const auto text = settings::read_sealed_text(path, false);
    if (!text)
        return core::fail("Не удалось прочитать конфиг");
    // A plain file is stored byte for byte, its byte-order mark included.
    QByteArray bytes = text->toUtf8();
    if (auto raw = core::read_file(path); raw && !raw->startsWith(settings::k_vault_magic))
        bytes = *raw;
    core::JsonTextFault fault;
    if (auto parsed = parse_infra_config(bytes.toStdString(), &fault); !parsed) {
        // The reader's own words are English; the user gets the place of the fault.
        if (fault.line > 0)
            return core::fail("Не удалось прочитать конфиг: "
                + core::fill_placeholders(
                    k_json_fault_at, { std::to_string(fault.line), std::to_string(fault.column) }));
        return core::fail("Не удалось прочитать конфиг: " + parsed.error());
    }
    if (auto kept = settings::keep_unreadable(state.path); !kept)
        return core::fail("Не удалось сохранить конфиг: " + kept.error());
    if (auto sealed = settings::seal_file(state.path, bytes); !sealed)
        return core::fail("Не удалось сохранить конфиг: " + sealed.error());
    load_infra_config(state, std::nullopt);
    return {};
}

void delete_infra_config(InfraState &state)
{
    QFile::remove(state.path);
    state.config.reset();
    state.error.reset();
}

namespace {

// The page storage's map, or nothing when the text is no object of texts.
std::optional<std::map<std::string, std::string>> page_storage_entries(const std::string &text)
{
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    std::map<std::string, std::string> entries;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string())
            return std::nullopt;
        entries[it.key()] = it.value().get<std::string>();
    }
    return entries;
}

} // namespace

PageStorage load_page_storage(const QString &path)
{
    PageStorage storage;
    storage.path = path;
    // A file that is there but gives no map is kept for whoever can mend it (the PGP keys may
    // be among it); a plain one of an older version is sealed only when it gives one.
    const auto text = settings::read_sealed_text(path, true, -1,
        [](const QString &t) { return page_storage_entries(t.toStdString()).has_value(); });
    auto entries = text ? page_storage_entries(text->toStdString()) : std::nullopt;
    if (!entries) {
        settings::keep_lost_file(path, k_page_storage);
        return storage;
    }
    storage.entries = std::move(*entries);
    storage.saved = storage.entries;
    return storage;
}

namespace {

// Objects keep their members in byte order of the keys, the map's own order.
nlohmann::json entries_json(const std::map<std::string, std::string> &entries)
{
    nlohmann::json doc = nlohmann::json::object();
    for (const auto &[key, value] : entries)
        doc[key] = value;
    return doc;
}

} // namespace

core::Result<void> save_page_storage(PageStorage &storage)
{
    const core::FolderLock lock(QFileInfo(storage.path).absolutePath());
    if (auto locked = lock.status(); !locked)
        return locked;
    std::optional<std::map<std::string, std::string>> now;
    if (QFileInfo::exists(storage.path))
        if (const auto text = settings::read_sealed_text(storage.path, false))
            now = page_storage_entries(text->toStdString());
    const nlohmann::json mine = entries_json(storage.entries);
    const nlohmann::json merged
        = now ? core::merge_changes(entries_json(*now), entries_json(storage.saved), mine) : mine;
    const std::string text = merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto sealed = settings::seal_file(storage.path, QByteArray::fromStdString(text)); !sealed)
        return sealed;
    storage.entries = *page_storage_entries(text);
    storage.saved = storage.entries;
    return {};
}

core::Result<void> set_page_storage(
    PageStorage &storage, const std::string &key, const std::string &value)
{
    storage.entries[key] = value;
    return save_page_storage(storage);
}

AvatarStore load_avatar_index(const QString &dir)
{
    bool unusable = false;
    AvatarStore store = read_avatar_index(dir, &unusable);
    if (unusable)
        settings::keep_lost_file(avatar_index_path(dir), k_avatar_index);
    return store;
}

} // namespace velok::infra
