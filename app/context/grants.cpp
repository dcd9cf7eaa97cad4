/*
 * Hands the tab pages' capability to the host; a failure is printed to stderr, not returned.
 */
#include "context/grants.h"

#include <cstdio>

#include "context/authority.h"
#include "host/access.h"

namespace velok::context {

void allow_page_commands(host::AppHost &)
{
    if (!host::add_capability(pages_capability()))
        std::fputs("could not allow page commands\n", stderr);
}

} // namespace velok::context
