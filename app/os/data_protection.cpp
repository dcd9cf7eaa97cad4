/*
 * Wraps secrets into blobs made of a 10-byte header, a nonce and the sealed bytes. protect takes
 * the key from the keyring, or from a key file when the keyring gives none, and writes that choice
 * into the header. unprotect and key_access read it back and look in that one place, without
 * creating a key file. The layer in use is shared by the process and guarded by a mutex.
 */
#include "os/data_protection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/files.h"
#include "os/known_folders.h"
#include "os/secret_service.h"

namespace velok::os {

namespace {

constexpr char k_magic[] = "VKDP";
constexpr int k_header_size = 4 + 1 + 1 + 4; // magic, version, key place, user id
constexpr char k_place_keyring = 'K';
constexpr char k_place_file = 'F';

std::mutex g_mutex;
std::shared_ptr<DataProtection> g_layer;

// Ten bytes: the magic at 0, the version at 4, the place at 5 and the user id at 6, lowest byte
// first. User 1000 is 0x3e8 and is written as e8 03 00 00.
QByteArray header(char place)
{
    QByteArray h(k_magic, 4);
    h.append(char(1));
    h.append(place);
    const quint32 uid = quint32(::getuid());
    for (int i = 0; i < 4; ++i)
        h.append(char((uid >> (8 * i)) & 0xff));
    return h;
}

// The file key: 32 bytes, owned by this user, not readable by others.
std::optional<QByteArray> read_key_file(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link at the key's name, which could lead to some other file.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat st
    {
    };
    // One byte more than a key, so that a file that is too long shows: it reads as 33 bytes, not
    // 32, and is refused.
    QByteArray key(core::k_gcm_key_size + 1, '\0');
    ssize_t n = -1;
    // The open descriptor is checked, not the path, so the file examined is the one read. Mode
    // 0600 passes; 0640 leaves 040 under the mask and fails, with n still -1.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
        n = ::read(fd, key.data(), size_t(key.size()));
    ::close(fd);
    if (n != core::k_gcm_key_size)
        return std::nullopt;
    key.resize(n);
    return key;
}

// Creates the file key once; a key another process created first wins.
std::optional<QByteArray> create_key_file(const QString &path)
{
    auto key = core::random_bytes(core::k_gcm_key_size);
    if (!key)
        return std::nullopt;
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return std::nullopt;
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    // Refused on an existing name, so two first starts cannot end with different keys.
    const auto made = core::create_file_once(path, *key);
    if (!made)
        return std::nullopt;
    // When the name was already taken, the new random key is dropped and the one in the file used,
    // so both processes wrap under the same key.
    return *made ? key : read_key_file(path);
}

std::optional<QByteArray> file_key(bool create)
{
    const auto path = wrapping_key_file();
    if (!path)
        return std::nullopt;
    // The usual case, taken without the folder's lock.
    if (auto key = read_key_file(*path))
        return key;
    if (core::is_there(*path)) {
        // Where the file system makes no hard links another process may be writing it at its
        // name, with the folder's lock held: it is whole once that lock is let go.
        const core::FolderLock lock(QFileInfo(*path).absolutePath());
        if (lock.status())
            return read_key_file(*path);
        return std::nullopt; // a damaged or foreign key file is never replaced
    }
    // Unwrapping asks with false: a fresh key could not open an old blob.
    if (!create)
        return std::nullopt;
    return create_key_file(*path);
}

} // namespace

DataProtection &data_protection()
{
    std::lock_guard g(g_mutex);
    // An empty layer means the default one, built at first use and again after a reset with
    // nullptr.
    if (!g_layer)
        g_layer = std::make_shared<UserKeyProtection>();
    return *g_layer;
}

void set_data_protection(std::shared_ptr<DataProtection> layer)
{
    std::lock_guard g(g_mutex);
    g_layer = std::move(layer);
}

std::optional<QString> wrapping_key_file()
{
    const auto config = roaming_app_data();
    if (!config)
        return std::nullopt;
    return QDir(*config).filePath(QStringLiteral("velok-app/data-protection.key"));
}

std::optional<QByteArray> UserKeyProtection::protect(const QByteArray &plain)
{
    // Must name the source the key really came from, since unprotect looks nowhere else.
    char place = k_place_keyring;
    std::optional<QByteArray> key = keyring_wrapping_key(true);
    if (!key) {
        place = k_place_file;
        key = file_key(true);
    }
    if (!key)
        return std::nullopt;
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one; the same
    // secret wrapped twice gives different blobs.
    const auto nonce = core::random_bytes(core::k_gcm_nonce_size);
    if (!nonce)
        return std::nullopt;
    const QByteArray head = header(place);
    // The header is sealed in with the secret, so unprotect has to pass the same ten bytes to
    // gcm_open.
    auto sealed = core::gcm_seal(*key, *nonce, plain, head);
    if (!sealed)
        return std::nullopt;
    return head + *nonce + *sealed;
}

std::optional<QByteArray> UserKeyProtection::unprotect(const QByteArray &blob)
{
    // Guards the fixed offsets below; what follows the header and nonce must hold at least a tag.
    if (blob.size() < k_header_size + core::k_gcm_nonce_size + core::k_gcm_tag_size)
        return std::nullopt;
    const char place = blob.at(5);
    const QByteArray head = blob.left(k_header_size);
    // Compares magic, version and user at once. The place is taken from the blob itself and so
    // matches here whatever it is; an unknown one finds no key below and fails there.
    if (head != header(place))
        return std::nullopt; // another format, version or user
    std::optional<QByteArray> key;
    if (place == k_place_keyring)
        key = keyring_wrapping_key(false);
    else if (place == k_place_file)
        key = file_key(false);
    if (!key)
        return std::nullopt;
    return core::gcm_open(*key, blob.mid(k_header_size, core::k_gcm_nonce_size),
        blob.mid(k_header_size + core::k_gcm_nonce_size), head);
}

// Tells why unprotect failed. A blob that is too short, of another user or of another format
// answers usable, because no key of ours would open it.
DataProtection::KeyAccess UserKeyProtection::key_access(const QByteArray &blob)
{
    if (blob.size() < k_header_size)
        return KeyAccess::usable;
    const char place = blob.at(5);
    if ((place != k_place_keyring && place != k_place_file)
        || blob.left(k_header_size) != header(place))
        return KeyAccess::usable; // not ours to open: the blob is at fault
    if (place == k_place_keyring) {
        switch (keyring_key_state()) {
        case KeyringKey::present:
            return KeyAccess::usable;
        case KeyringKey::missing:
            return KeyAccess::missing;
        case KeyringKey::unavailable:
            return KeyAccess::unavailable;
        }
    }
    const auto path = wrapping_key_file();
    if (!path)
        return KeyAccess::unavailable;
    struct stat st
    {
    };
    // lstat sees a symbolic link itself, so a link leading nowhere counts as there but unusable,
    // not as missing. Only ENOENT means the key is gone; a folder that may not be searched gives
    // unavailable.
    if (::lstat(QFile::encodeName(*path).constData(), &st) != 0)
        return errno == ENOENT ? KeyAccess::missing : KeyAccess::unavailable;
    // The file exists, so a wrong size, owner or mode makes the key unavailable and not missing.
    return read_key_file(*path) ? KeyAccess::usable : KeyAccess::unavailable;
}

} // namespace velok::os
