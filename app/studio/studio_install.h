#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace velok::studio {

struct StudioState;

// Where the installer script comes from and the digest that approves it. Both are fixed when
// the program is built: nothing the program writes at run time can approve another script.
struct InstallerSource
{
    QString url;
    std::string sha256; // 64 hexadecimal digits; empty: no script approved
};
InstallerSource builtin_installer_source();

// Installs (or updates) the studio: checks the home and its free space, downloads the script,
// runs it only when its digest is the approved one, and reports its output in the studio log.
QCoro::Task<core::Result<void>> studio_install(
    std::shared_ptr<StudioState> state, InstallerSource source);

} // namespace velok::studio
