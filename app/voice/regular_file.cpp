#include "voice/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velok::voice {

bool is_regular_file(const std::string &path)
{
    if (path.find('\0') != std::string::npos)
        return false;
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

FileHandle open_regular_file(const std::string &path, uint64_t &size)
{
    size = 0;
    if (path.find('\0') != std::string::npos)
        return nullptr;
    // Non-blocking, so that opening a pipe with no writer returns at once; the kind is then
    // checked on what was opened, not on the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE *file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(info.st_size);
    return FileHandle(file);
}

} // namespace velok::voice
