#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

#include "context/authority.h"
#include "core/result.h"

namespace velok::host {

// The process's command authority; until one is installed every call is refused.
void install_authority(std::unique_ptr<context::CommandAuthority> authority);
// The host's operation that adds a run-time capability (tab pages, page storage, studio panel).
core::Result<void> add_capability(const context::Capability &capability);
// True when the page at `url` in the web view `label` of window `window_label` may call `key`.
bool check_access(
    const QString &key, const QString &label, const QString &window_label, const QUrl &url);
// Changes whenever the answers of `check_access` may have: when the authority is installed and
// with every capability added. Never 0 once one is installed.
std::uint64_t access_generation();

// Pages served from the program's own origin.
bool is_app_origin(const QUrl &url);

} // namespace velok::host
