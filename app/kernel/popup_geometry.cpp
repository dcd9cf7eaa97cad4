/*
 * Pure calculations for a popup's life: the opening plan, the height limit, the start script, then
 * the final rectangle once a height is known. They touch no shared state, so the caller carries
 * the upward edge and the limit from one step to the next.
 */
#include "kernel/popup_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/json.h"

namespace velok::kernel {

bool is_popup_kind(std::string_view kind)
{
    static constexpr std::array<std::string_view, 6> kinds
        = { "voice", "profile", "appmenu", "password", "translate", "notifications" };
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

QString popup_label(std::uint32_t generation)
{
    return QStringLiteral("popup-") + QString::number(generation);
}

PopupOpening plan_popup_opening(const PopupRect &requested, bool up)
{
    PopupOpening out;
    out.anchor = requested;
    if (up) {
        out.up_anchor_y = requested.y;
        out.anchor.y = std::max(requested.y - requested.height, 0.0);
    }
    // For x 100, y 500, width 300, height 200 opening upwards, the anchor's top is 300 and the
    // placeholder sits at (399, 499).
    out.placeholder_x = requested.x + requested.width - 1;
    out.placeholder_y = out.up_anchor_y ? *out.up_anchor_y - 1 : requested.y;
    return out;
}

double popup_max_height(
    const PopupRect &requested, std::optional<double> up_anchor_y, double window_height)
{
    const double room = up_anchor_y ? *up_anchor_y : window_height - requested.y - 4;
    // A window 900 high with the popup at y 50 leaves 846; less room than 640 still gives 640.
    return std::isfinite(room) ? std::max(k_popup_max_height, std::floor(room))
                               : k_popup_max_height;
}

PopupRect size_popup(
    PopupRect anchor, double height, std::optional<double> up_anchor_y, double max_height)
{
    // std::clamp needs its lower bound not to exceed its upper one.
    max_height = std::max(max_height, k_popup_min_height);
    // NaN would pass std::clamp untouched; the smallest card is the safe reading of it.
    anchor.height = std::isnan(height) ? k_popup_min_height
                                       : std::clamp(height, k_popup_min_height, max_height);
    if (up_anchor_y)
        anchor.y = std::max(*up_anchor_y - anchor.height, 0.0);
    return anchor;
}

long long popup_init_width(double width)
{
    if (!std::isfinite(width))
        return 0;
    // The bounds keep the value within what llround can return as a long long.
    return std::llround(std::clamp(width, -1e15, 1e15));
}

QString popup_init_script(
    std::string_view kind, double width, double max_height, const QString &ui_init_script)
{
    // Dumping as JSON adds the quotes and escapes that make the kind a script string literal.
    const json kind_text = std::string(kind);
    return QStringLiteral("window.__POPUP_KIND = ") + QString::fromStdString(kind_text.dump())
        + QStringLiteral("; window.__POPUP_WIDTH = ") + QString::number(popup_init_width(width))
        + QStringLiteral("; window.__POPUP_MAX_HEIGHT = ")
        + QString::number(popup_init_width(max_height)) + QStringLiteral("; ") + ui_init_script;
}

} // namespace velok::kernel
