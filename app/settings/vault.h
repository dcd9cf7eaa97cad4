#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velok::settings {

inline constexpr char k_vault_magic[] = "VKVAULT1";

// Opens or creates the store's key in `secure_dir` ("vault.key", wrapped for this user), then
// writes `notes` and the store's own notes to the log. Never fails: without a key the run goes
// on in no-key mode, in which sealed files are neither read nor written.
void load_vault_key(const QString &secure_dir, const QString &log_path, QStringList notes);

// Seals `bytes` (AES-256-GCM, "VKVAULT1" + nonce + ciphertext + tag) and replaces the file by a
// rename, creating its folder. Fails with "no encryption key", "encryption failed" or the
// system's error text.
core::Result<void> seal_file(const QString &path, const QByteArray &bytes);

// The file's text, sealed or plain; nothing for a missing or unreadable file, a sealed file that
// cannot be opened, or bytes that are not UTF-8. With `reseal`, a plain file is sealed in place.
// A file that is there but gives nothing (a symbolic link, a sealed file this run cannot open,
// bytes that are not UTF-8) is kept for `keep_unreadable`.
std::optional<QString> read_sealed_text(const QString &path, bool reseal);

// The same for a file of at most `max_size` bytes whose plain (older) form is taken only when
// `plain_ok` accepts its text. A file refused for its size, its kind or its plain text is
// logged and kept for `keep_unreadable`: it is moved aside, not lost, before it is replaced.
std::optional<QString> read_sealed_text(const QString &path, bool reseal, qint64 max_size,
    const std::function<bool(const QString &)> &plain_ok);

// Seals in place a plain file (of an older version) that its reader has read with `reseal`
// off and taken; a sealed, missing or unreadable file, or a run without a key, is left alone.
// A reader that checks the text first keeps a damaged plain file as it was found.
void seal_plain_file(const QString &path);

// Whether the sealed file at `path` opens under the key to exactly `bytes`. Logs nothing.
bool sealed_file_holds(const QString &path, const QByteArray &bytes);

// Before a caller replaces or deletes `path`: a sealed file that this run could not open is
// kept for a run that has its key. With no key it must stay where it is (fails); with a key it
// is moved aside first, as `keep_lost_file` moves it. Other files pass.
core::Result<void> keep_unreadable(const QString &path);

// Marks a file of `path` that this run found but could not use, so that `keep_unreadable`
// keeps it before anything replaces or deletes it.
void remember_unreadable(const QString &path);

// Wraps (`protect`) or unwraps bytes for the current user.
std::optional<QByteArray> dpapi_crypt(const QByteArray &bytes, bool protect);

// Appends the lines, each after the current time in whole seconds, to the log.
void vault_log(const QString &log_path, const QStringList &lines);
// One line to the log that `load_vault_key` was given; dropped before that.
void vault_log_line(const QString &text);

bool vault_has_key();

// A stored key that `load_vault_key` found but could not open: what was sealed under it does not
// open this run, and the user is told once where the key lies.
struct KeyLoss
{
    QString kept_at; // the old key's file
    bool replaced = false; // a new key is in use; else the run has none
};
// The loss the last `load_vault_key` found, handed out once: later calls give nothing.
std::optional<KeyLoss> take_key_loss();

// A store whose file was there at start-up but gave nothing the store could use.
struct StoreLoss
{
    std::string store; // which store, a Russian source text
    QString kept_at; // where the file lies now
    bool moved = false; // moved aside to a free "<name>.bad…" name; else left where it was
    QString item; // which one of the store's files, when it has several (a chat's title)
};

// Called by a store that found its file at `path` and could not use it, before anything can
// replace it. With a key, or for a file that is not sealed, it is moved aside at once to a name
// no other file has ("<name>.bad", "<name>.bad.1", …; a copy kept earlier stays as it is); a
// sealed file that this run has no key for, or one that cannot be moved, stays where it is and
// no save of this run replaces it. Either way the loss is kept for `take_store_losses`, with
// `item` naming the one file of the store that was lost, when that needs telling.
void keep_lost_file(const QString &path, std::string_view store, const QString &item = {});

// The losses kept since the last call, in the order they came; each is handed out once.
std::vector<StoreLoss> take_store_losses();

// Called, on the thread that kept it, after every loss that `keep_lost_file` keeps from now on
// (stores that load in the background find theirs after the interface has started).
void on_store_loss(std::function<void()> wake);

} // namespace velok::settings
