#include "core/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<void> write_file_atomic(const QString &path, const QByteArray &data)
{
    // Our own temporary file and rename: QSaveFile (Qt 6.4) commits a short file when a
    // buffered write fails late, for instance at a file-size limit.
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return fail(std::string("cannot create a temporary file: ") + std::strerror(errno));
    auto give_up = [&](const char *what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        return fail(std::string(what) + ": " + std::strerror(err));
    };
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return give_up("write failed");
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0)
        return give_up("sync failed");
    ::fchmod(fd, 0600);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        return fail(std::string("close failed: ") + std::strerror(err));
    }
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        return fail(std::string("rename failed: ") + std::strerror(err));
    }
    return {};
}

QStringList remove_stale_temporaries(const QString &dir, std::chrono::seconds min_age)
{
    QStringList removed;
    const QDir d(dir);
    const auto entries = d.entryInfoList(
        { QStringLiteral("*.tmp-??????") }, QDir::Files | QDir::Hidden | QDir::System);
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-min_age.count());
    for (const QFileInfo &info : entries) {
        // The six characters mkstemp() puts in: letters and digits.
        const QString tail = info.fileName().right(6);
        const bool ours = std::all_of(tail.begin(), tail.end(),
            [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 128; });
        if (!ours || info.lastModified().toUTC() > cutoff)
            continue;
        if (::unlink(QFile::encodeName(info.filePath()).constData()) == 0)
            removed << info.fileName();
    }
    return removed;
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
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const char *p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= n;
        }
    }
    ::close(fd);
}

} // namespace velok::core
