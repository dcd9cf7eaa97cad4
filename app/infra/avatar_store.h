#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace velok::infra {

// The pictures the user chose as avatar in this program: one file per entry in `dir`, listed
// newest first in its "index.json", at most one of them active. The caller holds the store's
// lock for a whole operation, file work included.
struct AvatarStore
{
    QString dir;
    QStringList history; // file names, newest first
    std::optional<QString> active; // always one of `history` when present
};

// The names this program gives its pictures: "avatar-" + milliseconds + ".png". Names of any
// other form in the index are not followed (removing an entry deletes its file).
bool is_avatar_file_name(const QString &name);

// Reads "index.json" of `dir`; anything missing, malformed or naming no file gives less.
// `unusable`, when given, tells whether a file was there that gave no index at all.
AvatarStore read_avatar_index(const QString &dir, bool *unusable = nullptr);
QString avatar_index_path(const QString &dir);
// Writes the index whole (a temporary file and a rename); a failure is not reported, the next
// write carries the whole state.
void write_avatar_index(const AvatarStore &store);

// Milliseconds since 1970 (0 before it); tests give their own.
using AvatarClock = std::function<int64_t()>;
int64_t system_clock_ms();

// Keeps the picture as the active entry: an entry with the same bytes moves to the front,
// else a new file is created (never over an existing one). The name of the active entry, or
// the system's error text.
core::Result<QString> save_avatar(
    AvatarStore &store, const QByteArray &bytes, const AvatarClock &now = system_clock_ms);
std::optional<QByteArray> read_avatar_file(const AvatarStore &store, const QString &name);
// Makes entry `index` active (order unchanged) and returns its bytes; none past the end.
std::optional<QByteArray> use_avatar(AvatarStore &store, uint64_t index);
// Removes entry `index` and its file; its bytes when it was the active one, else none.
std::optional<QByteArray> remove_avatar(AvatarStore &store, uint64_t index);
void clear_active_avatar(AvatarStore &store);

// "data:" + MIME type + ";base64," + the bytes, for PNG, JPEG, GIF and WebP; none otherwise.
std::optional<std::string> image_data_url(const QByteArray &bytes);
std::optional<std::string> active_avatar_data_url(const AvatarStore &store);

} // namespace velok::infra
