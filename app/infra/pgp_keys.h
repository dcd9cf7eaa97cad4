#pragma once

#include <QByteArray>

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "infra/infra_files.h"

namespace velok::infra {

// The user's key pair in the page storage, where the infrastructure's pages read it too. The
// caller holds the page storage's lock for the whole operation. The texts are stored as they
// come and never read.

inline constexpr char k_keys_not_saved[] = "Не удалось сохранить ключи";
inline constexpr char k_keys_not_removed[] = "Не удалось удалить ключи";
inline constexpr char k_keys_synced[] = "Ключи успешно синхронизированы.";
inline constexpr char k_keys_not_received[] = "Ключи не синхронизированы: ключи не получены.";
inline constexpr char k_keys_unreadable[]
    = "Ключи не синхронизированы: ключи не удалось прочитать.";
inline constexpr char k_keys_other_private[]
    = "Ключи не синхронизированы: на этом устройстве хранится другой закрытый ключ. Сохраните "
      "его копию и удалите его, затем повторите синхронизацию.";

// {publicKey, privateKey, passphrase}, each the stored text or null.
json load_pgp_keys(const PageStorage &storage);
// Sets all three entries and writes the file once; when the write fails, the entries are put
// back as they were, so that the stored pair never mixes an old key with a new one.
bool save_pgp_keys(PageStorage &storage, const std::string &public_key,
    const std::string &private_key, const std::string &passphrase);
// Removes the three entries and writes the file; when the write fails, they are put back (the
// file still holds them, and they would return at the next start).
bool clear_pgp_keys(PageStorage &storage);

struct SyncedKeys
{
    std::string private_key;
    std::string public_key;
    std::string passphrase;
};
// The storage service's answer: an object with the three members as strings; the failure is
// the user's text.
core::Result<SyncedKeys> parse_synced_keys(const QByteArray &body);
// Stores a fetched pair. A different private key already on this device is never replaced
// (it may exist nowhere else); the same one is, with the other two entries.
core::Result<void> store_synced_keys(PageStorage &storage, const SyncedKeys &keys);

} // namespace velok::infra
