#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include "core/result.h"

namespace velok::core {

// Reads a whole regular file; nothing when it is missing, unreadable, larger than `max_size`
// bytes (when one is given) or not a regular file. A symbolic link reads as nothing too: the
// program's files are never read through one.
std::optional<QByteArray> read_file(const QString &path, qint64 max_size = -1);

// Whether anything has the name `path`: a file, a folder, a symbolic link (also one that leads
// nowhere) or anything else.
bool is_there(const QString &path);

// Writes a whole file through a temporary file ("<name>.tmp-" and six characters, beside it,
// locked while it is written) and a rename, so a reader never sees half of it. The folder is
// created when missing; a symbolic link at `path` is replaced, never written through.
Result<void> write_file_atomic(const QString &path, const QByteArray &data);

// Creates the file at `path` only when nothing is there yet: written whole to a temporary file,
// then linked to its name, which fails on an existing name. Where the file system makes no hard
// links (vfat, exFAT, some network shares), the file is created exclusively at its name instead
// and written while the folder's lock (FolderLock) is held: a reader that finds it incomplete
// reads it again with that lock held before it makes anything of it. So of two processes that
// create the same file at once, one makes it and the other finds it complete. The folder is
// created when missing. True when this call made the file, false when one was there; fails with
// the system's text for any other error.
Result<bool> create_file_once(const QString &path, const QByteArray &data);

// Moves the file (or link, or folder) at `path` aside to a name no other file has: "<name>.bad",
// else "<name>.bad.1", "<name>.bad.2" and so on. Nothing is removed or written over, also when
// the move fails. Returns the path it now has, or the system's text.
Result<QString> move_aside(const QString &path);

// A damaged file kept aside by `keep_damaged_copy`.
struct KeptCopy
{
    QString path; // the copy that holds its bytes
    bool already_kept = false; // an earlier copy held the same bytes: the file was removed
    QStringList removed; // older copies removed to keep the number
};

// Moves a damaged file (or link, or folder) out of the way as `move_aside` does, keeping the
// newest `keep` copies of it: the new copy is "<name>.bad" or "<name>.bad.N" with N above every
// copy's, a file with the very bytes of a kept copy is not kept again but removed, and the
// oldest plain copies (files and links) past `keep` are removed. Returns what it did, or the
// system's text; then nothing was moved or removed.
Result<KeptCopy> keep_damaged_copy(const QString &path, int keep);

// An exclusive lock on a folder for as long as it lives, taken on the folder itself (no file is
// made, so it is had on a full disk too): processes that share the folder's files read, merge
// and write them one at a time. Without the folder, or where it cannot be locked at all, it
// holds nothing. Another process that keeps the folder longer than `wait` (one that is stopped,
// say) is not waited for further: then the lock is refused and what it guards must not be done.
class FolderLock
{
public:
    static constexpr std::chrono::milliseconds k_wait { 2000 };

    explicit FolderLock(const QString &dir, std::chrono::milliseconds wait = k_wait);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // Fails, saying why, when another process held the folder for the whole wait.
    Result<void> status() const;

private:
    int m_fd = -1;
    bool m_refused = false;
};

// Removes the temporary files that `write_file_atomic` left in `dir` when its process ended
// between writing and renaming (a crash, a kill), however new they are; a write still under way
// in another process holds its file's lock and is left alone. Returns the names removed.
QStringList remove_stale_temporaries(const QString &dir);

// Creates the folder when missing (with its parents) and makes it the owner's alone (0700), the
// way a browser keeps its profile. False when it is not there afterwards.
bool make_owner_folder(const QString &path);

// Appends bytes to a log file, creating it readable by the user alone; never through a
// symbolic link. Failures are ignored.
void append_to_file(const QString &path, const QByteArray &bytes);

} // namespace velok::core
