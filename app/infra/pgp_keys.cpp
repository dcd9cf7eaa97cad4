/*
 * Keeps three text entries of the page storage in step with its file: a change is made in memory
 * first, then written, and undone in memory when the write fails. A synced pair goes through the
 * same steps once its answer has parsed completely and no different private key is found in the
 * storage. Nothing here takes a lock.
 */
#include "infra/pgp_keys.h"

#include <QString>

#include <array>
#include <map>

#include "core/json_text.h"

namespace velok::infra {

namespace {

constexpr std::array<const char *, 3> k_key_entries { "public_key", "private_key", "passphrase" };

using Saved = std::map<std::string, std::optional<std::string>>;

// An absent entry is remembered as nullopt, distinct from an empty text, so that `restore` erases
// it instead of leaving an empty entry behind.
Saved remember(const PageStorage &storage)
{
    Saved saved;
    for (const char *key : k_key_entries) {
        auto it = storage.entries.find(key);
        saved[key] = it == storage.entries.end() ? std::nullopt : std::optional(it->second);
    }
    return saved;
}

void restore(PageStorage &storage, const Saved &saved)
{
    for (const auto &[key, value] : saved) {
        if (value)
            storage.entries[key] = *value;
        else
            storage.entries.erase(key);
    }
}

bool set_all(PageStorage &storage, const std::map<std::string, std::string> &values)
{
    // The snapshot covers the names in `k_key_entries` only; another name in `values` would not be
    // rolled back.
    const Saved before = remember(storage);
    for (const auto &[key, value] : values)
        storage.entries[key] = value;
    if (save_page_storage(storage).ok())
        return true;
    restore(storage, before);
    return false;
}

} // namespace

json load_pgp_keys(const PageStorage &storage)
{
    auto value = [&storage](const char *key) -> json {
        auto it = storage.entries.find(key);
        return it == storage.entries.end() ? json(nullptr) : json(it->second);
    };
    return { { "publicKey", value("public_key") }, { "privateKey", value("private_key") },
        { "passphrase", value("passphrase") } };
}

bool save_pgp_keys(PageStorage &storage, const std::string &public_key,
    const std::string &private_key, const std::string &passphrase)
{
    return set_all(storage,
        { { "public_key", public_key }, { "private_key", private_key },
            { "passphrase", passphrase } });
}

bool clear_pgp_keys(PageStorage &storage)
{
    const Saved before = remember(storage);
    for (const char *key : k_key_entries)
        storage.entries.erase(key);
    if (save_page_storage(storage).ok())
        return true;
    restore(storage, before);
    return false;
}

core::Result<SyncedKeys> parse_synced_keys(const QByteArray &body)
{
    const std::string text = QString::fromUtf8(body).toStdString();
    // A body of nothing but white space counts as not received, while `[]` or broken JSON counts
    // as unreadable.
    if (QString::fromStdString(text).trimmed().isEmpty())
        return core::fail(k_keys_not_received);
    const auto parsed = core::parse_json_text(text);
    if (!parsed || !parsed->is_object())
        return core::fail(k_keys_unreadable);
    SyncedKeys keys;
    const std::array<std::pair<const char *, std::string *>, 3> members { {
        { "private_key", &keys.private_key },
        { "public_key", &keys.public_key },
        { "passphrase", &keys.passphrase },
    } };
    // Members beyond these three are ignored, and an empty string is accepted.
    for (const auto &[name, out] : members) {
        auto it = parsed->find(name);
        if (it == parsed->end() || !it->is_string())
            return core::fail(k_keys_unreadable);
        *out = it->get<std::string>();
    }
    return keys;
}

core::Result<void> store_synced_keys(PageStorage &storage, const SyncedKeys &keys)
{
    // An absent or empty private key blocks nothing. With "A" stored, a fetched "B" fails before
    // any entry changes, while a fetched "A" goes on to overwrite the public key and passphrase.
    auto local = storage.entries.find("private_key");
    if (local != storage.entries.end() && !local->second.empty()
        && local->second != keys.private_key)
        return core::fail(k_keys_other_private);
    if (!set_all(storage,
            { { "private_key", keys.private_key }, { "public_key", keys.public_key },
                { "passphrase", keys.passphrase } }))
        return core::fail(k_keys_not_saved);
    return {};
}

} // namespace velok::infra
