#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace velok::agent {

// What the agent needs of the local model studio, which comes later in the layers and so
// installs these itself. Without a studio both do nothing.
struct StudioLink
{
    // The studio's stored key (perhaps empty) when `base_url` is the studio's API base;
    // nothing for any other base.
    std::function<std::optional<std::string>(const std::string &base_url)> key_for_base_url;
    // Starts the studio and waits for it when `base_url` is its API base and it does not answer;
    // fails with the studio's text.
    std::function<QCoro::Task<core::Result<void>>(std::string base_url)> ensure_running;
};

void set_studio_link(StudioLink link);

std::optional<std::string> studio_key_for_base_url(const std::string &base_url);
QCoro::Task<core::Result<void>> ensure_studio_running(std::string base_url);

} // namespace velok::agent
