#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace velok::voice {

struct FileCloser
{
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Whether `path` names a regular file (through links), the only kind a model may be. A device
// or a pipe could block its reader or never end; a path with a NUL inside would be read cut
// short by the speech library, a file nobody named.
bool is_regular_file(const std::string &path);

// Opens a regular file for reading, without blocking on the open whatever the path names, and
// tells its size; none for anything else or a file that cannot be opened.
FileHandle open_regular_file(const std::string &path, uint64_t &size);

} // namespace velok::voice
