#include "settings/vault.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/files.h"
#include "core/utf8.h"
#include "os/data_protection.h"

namespace velok::settings {

namespace {

constexpr int k_magic_size = 8;
constexpr int k_header_size = k_magic_size + core::k_gcm_nonce_size;

const char k_no_key_note[]
    = "no key: encrypted files are not read and secrets are not saved this run";

struct VaultKey
{
    QString log_path;
    std::optional<QByteArray> key;
};

std::mutex g_mutex;
std::optional<VaultKey> g_vault;
// Sealed files this run could not open, by absolute path.
std::set<QString> g_unreadable;
std::optional<KeyLoss> g_key_loss;
std::vector<StoreLoss> g_store_losses;
std::function<void()> g_loss_wake;

std::optional<VaultKey> vault()
{
    std::lock_guard g(g_mutex);
    return g_vault;
}

std::optional<QByteArray> current_key()
{
    std::lock_guard g(g_mutex);
    return g_vault ? g_vault->key : std::nullopt;
}

QString file_name(const QString &path)
{
    return QFileInfo(path).fileName();
}

bool is_sealed(const QByteArray &data)
{
    return data.size() >= k_magic_size && data.startsWith(QByteArray(k_vault_magic, k_magic_size));
}

std::optional<QString> utf8_text(const QByteArray &bytes)
{
    if (!core::is_utf8(std::string_view(bytes.constData(), size_t(bytes.size()))))
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

// Why a file that is there gives no bytes: the program reads no link and no folder.
QString unread_reason(const QFileInfo &info)
{
    if (info.isSymLink())
        return QStringLiteral("a symbolic link, not read");
    if (info.isDir())
        return QStringLiteral("a folder, not a file");
    if (!info.isFile())
        return QStringLiteral("not a regular file, not read");
    return QStringLiteral("cannot be read");
}

// Whether the file at `path` begins as a sealed file; nothing when that cannot be told (it
// cannot be read). A symbolic link is never read through, so it holds nothing sealed of ours.
std::optional<bool> head_is_sealed(const QString &path)
{
    // Nor is anything but a regular file (a FIFO would hold the reader up).
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isFile() && !info.isDir()))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return is_sealed(f.read(k_magic_size));
}

} // namespace

void remember_unreadable(const QString &path)
{
    std::lock_guard g(g_mutex);
    g_unreadable.insert(QFileInfo(path).absoluteFilePath());
}

void vault_log(const QString &log_path, const QStringList &lines)
{
    if (lines.isEmpty())
        return;
    const qint64 now = std::max<qint64>(0, QDateTime::currentSecsSinceEpoch());
    QByteArray text;
    for (const QString &line : lines)
        text += QByteArray::number(now) + ' ' + line.toUtf8() + '\n';
    core::append_to_file(log_path, text);
}

void vault_log_line(const QString &text)
{
    const auto v = vault();
    if (v)
        vault_log(v->log_path, { text });
}

bool vault_has_key()
{
    return current_key().has_value();
}

std::optional<QByteArray> dpapi_crypt(const QByteArray &bytes, bool protect)
{
    auto &layer = os::data_protection();
    return protect ? layer.protect(bytes) : layer.unprotect(bytes);
}

namespace {

struct KeyRead
{
    std::optional<QByteArray> key;
    std::optional<KeyLoss> loss;
    bool make_new = false; // nothing usable is in the way of a new key
};

// What the key file at `key_path` gives, with the notes for the log.
KeyRead read_key_file(const QString &key_path, QStringList &notes)
{
    const QFileInfo key_info(key_path);
    const auto blob = core::read_file(key_path);
    if (!blob && !key_info.exists() && !key_info.isSymLink())
        return { std::nullopt, std::nullopt, true };
    if (!blob) {
        // There but not readable: it may be the only way to what is sealed, so it is never
        // written over; the run goes on without a key until it can be read.
        notes << QStringLiteral("cannot read the key: ") + unread_reason(key_info)
              << QString::fromLatin1(k_no_key_note);
        return { std::nullopt, KeyLoss { key_path, false }, false };
    }
    if (auto plain = dpapi_crypt(*blob, false)) {
        if (plain->size() == core::k_gcm_key_size)
            return { *plain, std::nullopt, false };
        // Left in place: a later start may read it with the right layer back.
        notes << QStringLiteral("cannot read the key: the stored key has a wrong length")
              << QString::fromLatin1(k_no_key_note);
        return { std::nullopt, KeyLoss { key_path, false }, false };
    }
    if (os::data_protection().key_access(*blob) == os::DataProtection::KeyAccess::unavailable) {
        // The user's wrapping key is there but cannot be used now: the stored key may be
        // good, so it stays where it is for a run that can unwrap it.
        notes << QStringLiteral("cannot read the key: the wrapping key of this user cannot "
                                "be used (damaged or not answering)")
              << QString::fromLatin1(k_no_key_note);
        return { std::nullopt, KeyLoss { key_path, false }, false };
    }
    auto kept = core::move_aside(key_path);
    if (!kept) {
        // A new key would take the old one's place: the run goes on without one.
        notes << QStringLiteral("vault.key cannot be unwrapped and cannot be moved aside: ")
                + QString::fromStdString(kept.error())
              << QString::fromLatin1(k_no_key_note);
        return { std::nullopt, KeyLoss { key_path, false }, false };
    }
    notes << QStringLiteral("vault.key cannot be unwrapped (another Windows user?), replaced");
    return { std::nullopt, KeyLoss { *kept, true }, true };
}

// The key file read as `read_key_file` reads it, with one difference: what is not a whole key is
// looked at again while the folder's lock is held, before anything is made of it. Where the file
// system makes no hard links, another process writes its new key in place with that lock held,
// and a key half written must not be taken for a damaged one.
KeyRead read_key_file_whole(const QString &secure_dir, const QString &key_path, QStringList &notes)
{
    if (const auto blob = core::read_file(key_path))
        if (auto plain = dpapi_crypt(*blob, false); plain && plain->size() == core::k_gcm_key_size)
            return { *plain, std::nullopt, false };
    const core::FolderLock lock(secure_dir);
    if (auto locked = lock.status(); !locked) {
        notes << QStringLiteral("cannot read the key: ") + QString::fromStdString(locked.error())
              << QString::fromLatin1(k_no_key_note);
        if (core::is_there(key_path))
            return { std::nullopt, KeyLoss { key_path, false }, false };
        return {};
    }
    return read_key_file(key_path, notes);
}

} // namespace

void load_vault_key(const QString &secure_dir, const QString &log_path, QStringList notes)
{
    const QString key_path = QDir(secure_dir).filePath(QStringLiteral("vault.key"));
    KeyRead read = read_key_file_whole(secure_dir, key_path, notes);
    std::optional<QByteArray> key = read.key;
    std::optional<KeyLoss> loss = read.loss;
    if (read.make_new) {
        const auto fresh = core::random_bytes(core::k_gcm_key_size);
        const auto wrapped = fresh ? dpapi_crypt(*fresh, true) : std::nullopt;
        const auto made = wrapped ? core::create_file_once(key_path, *wrapped)
                                  : core::Result<bool>(core::fail("DPAPI failed"));
        if (!made) {
            notes << QStringLiteral("cannot store a new key: ")
                    + QString::fromStdString(made.error())
                  << QString::fromLatin1(k_no_key_note);
        } else if (*made) {
            notes << QStringLiteral("new key created");
            key = fresh;
        } else {
            // Another process of this data folder made its key first: that one is the key.
            KeyRead theirs = read_key_file_whole(secure_dir, key_path, notes);
            key = theirs.key;
            if (!key && !theirs.make_new)
                loss = theirs.loss;
            else if (!key)
                notes << QString::fromLatin1(k_no_key_note);
        }
        if (loss && !key)
            loss->replaced = false;
    }
    vault_log(log_path, notes);
    std::lock_guard g(g_mutex);
    g_vault = VaultKey { log_path, key };
    g_unreadable.clear();
    g_key_loss = loss;
    g_store_losses.clear();
}

std::optional<KeyLoss> take_key_loss()
{
    std::lock_guard g(g_mutex);
    return std::exchange(g_key_loss, std::nullopt);
}

namespace {

// A store damaged again and again keeps this many of its copies, the newest.
constexpr int k_kept_copies = 10;

// Moves a store's damaged file aside among its kept copies, and logs what that took: a copy
// not kept again for having the bytes of one already kept, and the oldest ones removed.
core::Result<QString> keep_copy(const QString &path)
{
    auto kept = core::keep_damaged_copy(path, k_kept_copies);
    if (!kept)
        return core::fail(kept.error());
    if (kept->already_kept)
        vault_log_line(file_name(path) + QStringLiteral(": the same as ") + file_name(kept->path)
            + QStringLiteral(", kept once"));
    if (!kept->removed.isEmpty()) {
        QStringList names;
        for (const QString &removed : kept->removed)
            names << file_name(removed);
        vault_log_line(file_name(path)
            + QStringLiteral(": the newest %1 copies are kept, removed ").arg(k_kept_copies)
            + names.join(QStringLiteral(", ")));
    }
    return kept->path;
}

} // namespace

void keep_lost_file(const QString &path, std::string_view store, const QString &item)
{
    const QString abs = QFileInfo(path).absoluteFilePath();
    const QFileInfo info(abs);
    if (!info.exists() && !info.isSymLink())
        return;
    const QString name = file_name(abs);
    // A sealed file waits at its name for a run with its key; so does one whose kind cannot be
    // told. Anything else is no use here under any key.
    const std::optional<bool> sealed = head_is_sealed(abs);
    core::Result<QString> kept = core::fail("no key to open it this run");
    if (vault_has_key() || sealed == false)
        kept = keep_copy(abs);
    {
        std::lock_guard g(g_mutex);
        if (kept)
            g_unreadable.erase(abs);
        else
            g_unreadable.insert(abs);
        g_store_losses.push_back(
            StoreLoss { std::string(store), kept ? *kept : abs, kept.ok(), item });
    }
    if (kept)
        vault_log_line(name + QStringLiteral(": cannot be read, kept as ") + file_name(*kept)
            + QStringLiteral("; the defaults are used"));
    else
        vault_log_line(name + QStringLiteral(": cannot be read, left in place: ")
            + QString::fromStdString(kept.error()));
    std::function<void()> wake;
    {
        std::lock_guard g(g_mutex);
        wake = g_loss_wake;
    }
    if (wake)
        wake();
}

std::vector<StoreLoss> take_store_losses()
{
    std::lock_guard g(g_mutex);
    return std::exchange(g_store_losses, {});
}

void on_store_loss(std::function<void()> wake)
{
    std::lock_guard g(g_mutex);
    g_loss_wake = std::move(wake);
}

core::Result<void> keep_unreadable(const QString &path)
{
    const QString abs = QFileInfo(path).absoluteFilePath();
    bool has_key = false;
    {
        std::lock_guard g(g_mutex);
        if (!g_unreadable.count(abs))
            return {};
        has_key = g_vault && g_vault->key;
        if (has_key)
            g_unreadable.erase(abs);
    }
    if (!has_key)
        return core::fail(file_name(path).toStdString() + " is kept: it cannot be read this run");
    // Already moved aside by its reader: an older copy kept aside stays as it is.
    if (!QFileInfo::exists(abs) && !QFileInfo(abs).isSymLink())
        return {};
    const auto kept = keep_copy(abs);
    if (!kept) {
        if (!QFileInfo::exists(abs) && !QFileInfo(abs).isSymLink())
            return {};
        remember_unreadable(abs);
        return core::fail(
            "cannot move " + file_name(path).toStdString() + " aside: " + kept.error());
    }
    vault_log_line(file_name(path) + QStringLiteral(": moved aside to ") + file_name(*kept));
    return {};
}

core::Result<void> seal_file(const QString &path, const QByteArray &bytes)
{
    const auto key = current_key();
    if (!key)
        return core::fail("no encryption key");
    const auto nonce = core::random_bytes(core::k_gcm_nonce_size);
    const auto sealed = nonce ? core::gcm_seal(*key, *nonce, bytes) : std::nullopt;
    if (!sealed)
        return core::fail("encryption failed");
    if (auto kept = keep_unreadable(path); !kept)
        return kept;
    // A unique temporary name per write, then a rename: a reader sees the old file or the new.
    return core::write_file_atomic(
        path, QByteArray(k_vault_magic, k_magic_size) + *nonce + *sealed);
}

std::optional<QString> read_sealed_text(const QString &path, bool reseal)
{
    return read_sealed_text(path, reseal, -1, nullptr);
}

std::optional<QString> read_sealed_text(const QString &path, bool reseal, qint64 max_size,
    const std::function<bool(const QString &)> &plain_ok)
{
    const QString name = file_name(path);
    const auto data = core::read_file(path, max_size);
    if (!data) {
        const QFileInfo info(path);
        if (info.isFile() && !info.isSymLink() && max_size >= 0 && info.size() > max_size) {
            remember_unreadable(path);
            vault_log_line(name + QStringLiteral(": too large, not read"));
        } else if (info.exists() || info.isSymLink()) {
            // There but not readable (its permissions, a link, a folder): nothing may take its
            // place unnoticed.
            remember_unreadable(path);
            vault_log_line(name + QStringLiteral(": ") + unread_reason(info));
        }
        return std::nullopt;
    }
    if (is_sealed(*data)) {
        const auto key = current_key();
        if (!key) {
            remember_unreadable(path);
            vault_log_line(name + QStringLiteral(" : encrypted, but there is no key"));
            return std::nullopt;
        }
        std::optional<QByteArray> plain;
        if (data->size() >= k_header_size)
            plain = core::gcm_open(
                *key, data->mid(k_magic_size, core::k_gcm_nonce_size), data->mid(k_header_size));
        if (!plain) {
            remember_unreadable(path);
            vault_log_line(name + QStringLiteral(": cannot be decrypted with this key"));
            return std::nullopt;
        }
        return utf8_text(*plain);
    }
    auto text = utf8_text(*data);
    if (!text) {
        remember_unreadable(path);
        vault_log_line(name + QStringLiteral(": not UTF-8 text, not used"));
        return std::nullopt;
    }
    if (plain_ok && !plain_ok(*text)) {
        remember_unreadable(path);
        vault_log_line(name + QStringLiteral(": plain text not in the expected form, not used"));
        return std::nullopt;
    }
    if (reseal && current_key()) {
        if (seal_file(path, *data))
            vault_log_line(name + QStringLiteral(": plain text encrypted"));
    }
    return text;
}

void seal_plain_file(const QString &path)
{
    if (!current_key())
        return;
    const auto data = core::read_file(path);
    if (!data || is_sealed(*data) || !utf8_text(*data))
        return;
    if (seal_file(path, *data))
        vault_log_line(file_name(path) + QStringLiteral(": plain text encrypted"));
}

bool sealed_file_holds(const QString &path, const QByteArray &bytes)
{
    const auto key = current_key();
    const auto data = core::read_file(path, k_header_size + bytes.size() + core::k_gcm_tag_size);
    if (!key || !data || !is_sealed(*data) || data->size() < k_header_size)
        return false;
    const auto plain = core::gcm_open(
        *key, data->mid(k_magic_size, core::k_gcm_nonce_size), data->mid(k_header_size));
    return plain && *plain == bytes;
}

} // namespace velok::settings
