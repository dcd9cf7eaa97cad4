#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velok::kernel {

// A rectangle in logical pixels of the main window's client area.
struct PopupRect
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PopupRect &) const = default;
};

inline constexpr double k_popup_min_height = 40;
inline constexpr double k_popup_max_height = 640;

// "voice", "profile", "appmenu", "password", "translate", "notifications".
bool is_popup_kind(std::string_view kind);

// "popup-" followed by the counter's value before it was incremented.
QString popup_label(std::uint32_t generation);

// Where a popup goes when it opens: the stored rectangle (an upward popup keeps its bottom edge
// at `up_anchor_y`, so its top starts at that edge minus the expected height, never above 0)
// and the 1 × 1 placeholder at the card's corner nearest the button.
struct PopupOpening
{
    PopupRect anchor;
    std::optional<double> up_anchor_y;
    double placeholder_x = 0;
    double placeholder_y = 0;
};
PopupOpening plan_popup_opening(const PopupRect &requested, bool up);

// The tallest a popup may grow: 640, or all the room the window leaves it when that is more
// (from its top to 4 pixels above the window's bottom; an upward one, from its bottom edge to
// the top of the window), so that a menu whose group opens grows before it scrolls.
double popup_max_height(
    const PopupRect &requested, std::optional<double> up_anchor_y, double window_height);

// The anchor once the page reports its card's height: clamped to 40 and `max_height`; an upward
// popup grows towards the top of the window from its fixed bottom edge, never above y = 0.
PopupRect size_popup(PopupRect anchor, double height, std::optional<double> up_anchor_y,
    double max_height = k_popup_max_height);

// The width the page fixes its card to: rounded, halves away from zero.
long long popup_init_width(double width);

// The popup's one init script: its kind, width and greatest height, then the UI's own init
// script.
QString popup_init_script(
    std::string_view kind, double width, double max_height, const QString &ui_init_script);

} // namespace velok::kernel
