#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/locked.h"
#include "kernel/popup_geometry.h"

namespace velok::kernel {

// The one popup web view. Lock order where two are held together: `anchor`, then
// `up_anchor_y`.
struct PopupState
{
    // Label of the popup web view that is open now.
    core::Locked<std::optional<QString>> open_label;
    // Where the popup goes; y and height change while the popup sizes itself.
    core::Locked<PopupRect> anchor;
    // Present while the open popup grows upwards: the y its bottom edge keeps.
    core::Locked<std::optional<double>> up_anchor_y;
    // The tallest the open popup may grow (`popup_max_height`).
    core::Locked<double> max_height { k_popup_max_height };
    // Popups opened since start-up.
    std::atomic<std::uint32_t> generation { 0 };
    // False from opening until the popup has its real size.
    std::atomic<bool> sized { false };
};

} // namespace velok::kernel
