#include "core/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velok::core {

std::optional<QByteArray> read_file(const QString &path, qint64 max_size)
{
    // Not blocking: a FIFO put in a file's place must not hold the reader up.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (max_size >= 0 && st.st_size > max_size)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data;
    data.reserve(qsizetype(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (max_size >= 0 && data.size() + n > max_size)) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    ::close(fd);
    return data;
}

bool is_there(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

namespace {

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the file system can, the temporary file is made without a name, locked, and only then
// named: a clean-up that runs meanwhile never finds it unlocked, so it never takes a write under
// way, however often it runs. -1 where the file system cannot (vfat has neither unnamed files
// nor links).
int named_after_lock(const QString &path, QByteArray &tmp)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
        O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int locked;
    do
        locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        const QByteArray unnamed = "/proc/self/fd/" + QByteArray::number(fd);
        static constexpr char k_chars[]
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 5; ++attempt) {
            tmp = QFile::encodeName(path + QStringLiteral(".tmp-"));
            for (int i = 0; i < 6; ++i)
                tmp += k_chars[QRandomGenerator::system()->bounded(int(sizeof k_chars - 1))];
            if (::linkat(
                    AT_FDCWD, unnamed.constData(), AT_FDCWD, tmp.constData(), AT_SYMLINK_FOLLOW)
                == 0)
                return fd;
            if (errno != EEXIST)
                break;
        }
    }
    ::close(fd);
    return -1;
}

// A new temporary file beside `path`, locked for as long as the returned descriptor is open: the
// lock tells the clean-up of a later start that its writer is still alive.
int locked_temporary(const QString &path, QByteArray &tmp)
{
    if (const int fd = named_after_lock(path, tmp); fd >= 0)
        return fd;
    for (int attempt = 0; attempt < 5; ++attempt) {
        tmp = QFile::encodeName(path + QStringLiteral(".tmp-XXXXXX"));
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0)
            return -1;
        int locked;
        do
            locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat own = {};
        struct stat named = {};
        // A clean-up may have taken the file between its creation and the lock: then anew.
        if (locked == 0 && ::fstat(fd, &own) == 0 && ::lstat(tmp.constData(), &named) == 0
            && same_file(own, named))
            return fd;
        const int err = errno;
        ::close(fd);
        if (locked != 0) {
            ::unlink(tmp.constData());
            errno = err;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// Writes all of `data` to `fd`; false, with errno set, when that fails.
bool write_all(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// The same, then synced to the disk.
bool write_whole(int fd, const QByteArray &data)
{
    return write_all(fd, data) && ::fsync(fd) == 0;
}

} // namespace

Result<void> write_file_atomic(const QString &path, const QByteArray &data)
{
    // Our own temporary file and rename: QSaveFile (Qt 6.4) commits a short file when a
    // buffered write fails late, for instance at a file-size limit.
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    QByteArray tmp;
    const int fd = locked_temporary(path, tmp);
    if (fd < 0)
        return fail(std::string("cannot create a temporary file: ") + std::strerror(errno));
    auto give_up = [&](const char *what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        return fail(std::string(what) + ": " + std::strerror(err));
    };
    if (!write_all(fd, data))
        return give_up("write failed");
    if (::fsync(fd) != 0)
        return give_up("sync failed");
    ::fchmod(fd, 0600);
    // A second descriptor keeps the lock through the rename, after the first one is closed.
    const int lock = ::dup(fd);
    if (lock < 0)
        return give_up("cannot keep the file locked");
    const bool closed = ::close(fd) == 0;
    const int close_err = errno;
    if (!closed || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = closed ? errno : close_err;
        ::unlink(tmp.constData());
        ::close(lock);
        return fail(
            std::string(closed ? "rename failed: " : "close failed: ") + std::strerror(err));
    }
    ::close(lock);
    return {};
}

namespace {

// What link(2) gives where the file system makes no hard links: vfat and exFAT (EPERM), network
// shares and FUSE file systems (the others).
bool no_hard_links(int err)
{
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// The file made at its name at once, exclusively, and written whole while the folder's lock is
// held: a process that finds the name taken with that lock held finds the file complete.
Result<bool> create_in_place(const QString &path, const QByteArray &data)
{
    const FolderLock lock(QFileInfo(path).absolutePath());
    if (auto locked = lock.status(); !locked)
        return fail("cannot create the file: " + locked.error());
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(
        name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno == EEXIST)
        return false;
    if (fd < 0)
        return fail(std::string("cannot create the file: ") + std::strerror(errno));
    const bool written = write_whole(fd, data);
    int err = errno;
    const bool closed = ::close(fd) == 0;
    if (written && closed)
        return true;
    if (written)
        err = errno;
    // Nobody has taken the half of it: the lock is still held.
    ::unlink(name.constData());
    return fail(std::string("write failed: ") + std::strerror(err));
}

} // namespace

Result<bool> create_file_once(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray tmp;
    const int fd = locked_temporary(path, tmp);
    if (fd < 0)
        return fail(std::string("cannot create a temporary file: ") + std::strerror(errno));
    const bool ok = ::fchmod(fd, 0600) == 0 && write_whole(fd, data);
    int err = errno;
    // The descriptor, and with it the lock, stays open until the name is settled.
    const bool linked = ok && ::link(tmp.constData(), QFile::encodeName(path).constData()) == 0;
    if (ok)
        err = errno;
    ::unlink(tmp.constData());
    ::close(fd);
    if (linked)
        return true;
    if (ok && err == EEXIST)
        return false;
    if (ok && no_hard_links(err))
        return create_in_place(path, data);
    return fail(
        std::string(ok ? "cannot create the file: " : "write failed: ") + std::strerror(err));
}

Result<QString> move_aside(const QString &path)
{
    const QByteArray from = QFile::encodeName(path);
    for (int n = 0; n < 10000; ++n) {
        const QString to = path + QStringLiteral(".bad")
            + (n == 0 ? QString() : QStringLiteral(".") + QString::number(n));
        const QByteArray target = QFile::encodeName(to);
        // rename(2) itself: it moves a symbolic link as it is. Without replacing: a copy kept
        // earlier may be the only one of what it holds.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
            == 0)
            return to;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return fail(std::strerror(errno));
        // A file system that cannot refuse to replace: the name is looked at first.
        struct stat st = {};
        if (::lstat(target.constData(), &st) == 0)
            continue;
        if (::rename(from.constData(), target.constData()) == 0)
            return to;
        return fail(std::strerror(errno));
    }
    return fail(std::strerror(EEXIST));
}

FolderLock::FolderLock(const QString &dir, std::chrono::milliseconds wait)
    : m_fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (m_fd < 0)
        return;
    // Not a blocking flock(): a process stopped while it holds the folder would hold this one
    // with it, and the callers are the window's threads.
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
            // A file system without locks holds nothing, as before; a holder that stays refuses.
            m_refused = errno == EWOULDBLOCK;
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

FolderLock::~FolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<void> FolderLock::status() const
{
    if (m_refused)
        return fail("another process of the program holds the folder and does not let go");
    return {};
}

QStringList remove_stale_temporaries(const QString &dir)
{
    QStringList removed;
    const QDir d(dir);
    const auto entries = d.entryInfoList(
        { QStringLiteral("*.tmp-??????") }, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &info : entries) {
        // The six characters mkstemp() puts in: letters and digits.
        const QString tail = info.fileName().right(6);
        const bool ours = std::all_of(tail.begin(), tail.end(),
            [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 128; });
        if (!ours)
            continue;
        const QByteArray name = QFile::encodeName(info.filePath());
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        // A writer that is alive holds the lock; one that was killed let go of it with its life.
        struct stat own = {};
        struct stat named = {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode)
            && ::lstat(name.constData(), &named) == 0 && same_file(own, named)
            && ::unlink(name.constData()) == 0)
            removed << info.fileName();
        ::close(fd);
    }
    return removed;
}

bool make_owner_folder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    // An older folder made with the default mode is closed too; one that is not ours stays so.
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return true;
}

void append_to_file(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        return;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        write_all(fd, bytes);
    ::close(fd);
}

namespace {

// The copies of `path` kept aside, by their number ("<name>.bad" is 0), oldest first.
std::vector<std::pair<long, QString>> kept_copies(const QString &path)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QStringLiteral(".bad");
    std::vector<std::pair<long, QString>> out;
    const QStringList names = info.dir().entryList(
        { prefix + QLatin1Char('*') }, QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        long n = 0;
        if (name != prefix) {
            if (!name.startsWith(prefix + QLatin1Char('.')))
                continue;
            bool number = false;
            n = name.mid(prefix.size() + 1).toLong(&number);
            if (!number || n < 1)
                continue;
        }
        out.emplace_back(n, info.dir().filePath(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool is_plain_file(const QString &path, off_t *size = nullptr)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = st.st_size;
    return true;
}

bool same_bytes(const QString &a, const QString &b)
{
    off_t size_a = 0;
    off_t size_b = 0;
    if (!is_plain_file(a, &size_a) || !is_plain_file(b, &size_b) || size_a != size_b)
        return false;
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    while (!fa.atEnd()) {
        const QByteArray x = fa.read(1 << 20);
        if (x != fb.read(x.size()) || x.isEmpty())
            return x.isEmpty() && fb.atEnd();
    }
    return fb.atEnd();
}

} // namespace

Result<KeptCopy> keep_damaged_copy(const QString &path, int keep)
{
    const auto copies = kept_copies(path);
    KeptCopy kept;
    for (const auto &copy : copies) {
        if (!same_bytes(path, copy.second))
            continue;
        if (::unlink(QFile::encodeName(path).constData()) != 0)
            return fail(std::strerror(errno));
        kept.path = copy.second;
        kept.already_kept = true;
        return kept;
    }
    const long next = copies.empty() ? 0 : copies.back().first + 1;
    const QString to
        = path + QStringLiteral(".bad") + (next == 0 ? QString() : QStringLiteral(".%1").arg(next));
    const QByteArray from = QFile::encodeName(path);
    const QByteArray target = QFile::encodeName(to);
    // Past the names `move_aside` uses, a free one among those or none; a file system that
    // cannot refuse to replace, or a name taken meanwhile: the free name search of `move_aside`.
    if (next >= 10000
        || ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
            != 0) {
        auto moved = move_aside(path);
        if (!moved)
            return fail(moved.error());
        kept.path = *moved;
    } else {
        kept.path = to;
    }
    // The oldest plain copies beyond the number; the new one is among the newest.
    auto now = kept_copies(path);
    std::erase_if(now, [](const auto &copy) {
        struct stat st = {};
        return ::lstat(QFile::encodeName(copy.second).constData(), &st) != 0
            || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    });
    for (std::size_t i = 0; i + std::size_t(std::max(keep, 1)) < now.size(); ++i) {
        if (now[i].second == kept.path)
            continue;
        if (::unlink(QFile::encodeName(now[i].second).constData()) == 0)
            kept.removed << now[i].second;
    }
    return kept;
}

} // namespace velok::core
