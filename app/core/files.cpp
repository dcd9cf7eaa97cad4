#include "core/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velok::core {

std::optional<QByteArray> read_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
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

} // namespace velok::core
