#include "infra/infra_files.h"

#include <QFile>
#include <QFileInfo>

#include "core/files.h"
#include "core/json.h"
#include "settings/vault.h"

namespace velok::infra {

void load_infra_config(InfraState &state, const std::optional<QString> &override_path)
{
    state.config.reset();
    state.error.reset();
    const QString file = override_path.value_or(state.path);
    if (file.isEmpty() || !QFileInfo::exists(file))
        return;
    const auto text = settings::read_sealed_text(file, !override_path.has_value());
    if (!text) {
        state.error = "cannot read " + file.toStdString();
        return;
    }
    auto config = parse_infra_config(text->toStdString());
    if (config)
        state.config = std::move(*config);
    else
        state.error = config.error();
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
    if (auto parsed = parse_infra_config(bytes.toStdString()); !parsed)
        return core::fail("Не удалось прочитать конфиг: " + parsed.error());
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

PageStorage load_page_storage(const QString &path)
{
    PageStorage storage;
    storage.path = path;
    const auto text = settings::read_sealed_text(path, true);
    if (!text)
        return storage;
    const json doc = json::parse(text->toStdString(), nullptr, false);
    if (!doc.is_object())
        return storage;
    std::map<std::string, std::string> entries;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string())
            return storage;
        entries[it.key()] = it.value().get<std::string>();
    }
    storage.entries = std::move(entries);
    return storage;
}

bool save_page_storage(const PageStorage &storage)
{
    json doc = json::object();
    for (const auto &[key, value] : storage.entries)
        doc[key] = value;
    const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    return settings::seal_file(storage.path, QByteArray::fromStdString(text)).ok();
}

bool set_page_storage(PageStorage &storage, const std::string &key, const std::string &value)
{
    storage.entries[key] = value;
    return save_page_storage(storage);
}

} // namespace velok::infra
