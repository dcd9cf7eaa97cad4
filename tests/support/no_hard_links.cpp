#include "support/no_hard_links.h"

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_refused { 0 };

} // namespace

// vfat and exFAT have no link operation, and the system call then fails with EPERM.
extern "C" int link(const char *, const char *)
{
    g_refused++;
    errno = EPERM;
    return -1;
}

int velok::test::refused_links()
{
    return g_refused.load();
}
