#include "kernel/app_state.h"

namespace velok::kernel {

namespace {
// Written once in setup before any reader exists.
bool g_private = false;
} // namespace

bool is_private()
{
    return g_private;
}

void set_private_mode()
{
    g_private = true;
}

} // namespace velok::kernel
