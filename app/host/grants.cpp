/*
 * Adds the pages capability to the host's access rules; a failure is logged, not returned.
 */
#include "host/grants.h"

#include "context/authority.h"
#include "host/access.h"
#include "host/log.h"

namespace velok::host {

void allow_page_commands(AppHost &)
{
    if (!add_capability(context::pages_capability()))
        qCWarning(lcHost) << "could not allow page commands";
}

} // namespace velok::host
