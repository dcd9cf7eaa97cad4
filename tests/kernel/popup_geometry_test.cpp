/*
 * Checks the arithmetic that places and sizes popups, and the texts made for their pages.
 * `plan_popup_opening` turns a requested rectangle into an anchor and, for a popup that opens
 * upward, the y of its bottom edge. `size_popup` takes both with a new height and a limit, and
 * `popup_max_height` works out such a limit from the window. The functions are called with plain
 * values, so no window is needed.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "kernel/popup_geometry.h"

using namespace velok::kernel;

TEST(PopupGeometry, OpeningPlacesThePlaceholderAtTheCornerNearestTheButton)
{
    // For an upward popup the requested y is the bottom edge: 700 - 460 puts the top at 240, and
    // 700 is kept as `up_y`. With y 100 and height 360 the top would be -260, so it is held at 0.
    // The placeholder sits one pixel inside the right edge, 200 + 300 - 1 = 499, and one pixel
    // above the bottom edge when opening upward.
    const struct
    {
        const char *name;
        PopupRect requested;
        bool up;
        PopupRect anchor;
        std::optional<double> up_y;
        double px, py;
    } cases[] = {
        { "below a button", { 500, 48, 380, 460 }, false, { 500, 48, 380, 460 }, std::nullopt, 879,
            48 },
        { "upward from y 700", { 200, 700, 300, 460 }, true, { 200, 240, 300, 460 }, 700, 499,
            699 },
        { "upward, taller than the room above", { 10, 100, 420, 360 }, true, { 10, 0, 420, 360 },
            100, 429, 99 },
        { "fractional rectangle", { 4.5, 40.25, 299.5, 460 }, false, { 4.5, 40.25, 299.5, 460 },
            std::nullopt, 303, 40.25 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const PopupOpening o = plan_popup_opening(c.requested, c.up);
        EXPECT_EQ(o.anchor, c.anchor);
        EXPECT_EQ(o.up_anchor_y, c.up_y);
        EXPECT_DOUBLE_EQ(o.placeholder_x, c.px);
        EXPECT_DOUBLE_EQ(o.placeholder_y, c.py);
    }
}

TEST(PopupGeometry, SizingClampsTheHeightAndKeepsAnUpwardBottomEdge)
{
    const PopupRect below { 500, 48, 380, 460 };
    // The same anchor that the opening test gets for an upward popup from y 700.
    const PopupRect upward { 200, 240, 300, 460 };
    const struct
    {
        // Downward popups keep their y. Upward ones get theirs from the bottom edge: 700 - 300 =
        // 400, or 700 - 640 = 60 once 5000 is clamped. An edge at 100 with height 300 would give
        // -200 and is held at 0. The least height, 40, also applies to NaN and wins over a smaller
        // limit such as 10.
        const char *name;
        PopupRect anchor;
        double height;
        std::optional<double> up_y;
        double y, h;
        // Rows that leave this out use the default limit, which the expected heights show to be
        // 640.
        double max = k_popup_max_height;
    } cases[] = {
        { "within the range", below, 301, std::nullopt, 48, 301 },
        { "too small", below, 20, std::nullopt, 48, 40 },
        { "too tall", below, 1000, std::nullopt, 48, 640 },
        { "exactly the minimum", below, 40, std::nullopt, 48, 40 },
        { "exactly the maximum", below, 640, std::nullopt, 48, 640 },
        { "not a number", below, std::nan(""), std::nullopt, 48, 40 },
        { "upward keeps its bottom at 700", upward, 300, 700, 400, 300 },
        { "upward clamped to the maximum", upward, 5000, 700, 60, 640 },
        { "upward never above the window", { 0, 0, 300, 460 }, 300, 100, 0, 300 },
        { "taller where the window has room", below, 800, std::nullopt, 48, 760, 760 },
        { "within the room", below, 700, std::nullopt, 48, 700, 760 },
        { "upward with room above", upward, 800, 900, 140, 760, 760 },
        { "a limit below the least height", below, 20, std::nullopt, 48, 40, 10 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const PopupRect r = size_popup(c.anchor, c.height, c.up_y, c.max);
        EXPECT_DOUBLE_EQ(r.y, c.y);
        EXPECT_DOUBLE_EQ(r.height, c.h);
        // A new height must not move the popup sideways or change its width.
        EXPECT_DOUBLE_EQ(r.x, c.anchor.x);
        EXPECT_DOUBLE_EQ(r.width, c.anchor.width);
    }
}

TEST(PopupGeometry, APopupMayGrowIntoTheRoomItsWindowLeaves)
{
    const PopupRect below { 500, 48, 380, 460 };
    // Downward, the room is the window height less the top and 4 pixels: 1000 - 48 - 4 = 948. With
    // a top of 48.5 it is 947.5, cut to 947. Upward, the room is `up_y` itself, and the window
    // height plays no part. Less than 640 of room, or a height that is NaN, gives 640.
    const struct
    {
        const char *name;
        PopupRect requested;
        std::optional<double> up_y;
        double window_height, max;
    } cases[] = {
        { "a tall window: down to 4 px above its bottom", below, std::nullopt, 1000, 948 },
        { "a short window keeps 640", below, std::nullopt, 600, 640 },
        { "exactly 640 of room", below, std::nullopt, 692, 640 },
        { "a part of a pixel is left out", { 500, 48.5, 380, 460 }, std::nullopt, 1000, 947 },
        { "upward: from its bottom edge to the top", { 200, 240, 300, 460 }, 900, 1000, 900 },
        { "upward with little room", { 200, 240, 300, 460 }, 300, 1000, 640 },
        { "no height known", below, std::nullopt, std::nan(""), 640 },
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(popup_max_height(c.requested, c.up_y, c.window_height), c.max) << c.name;
}

TEST(PopupGeometry, KindsLabelsAndInitScript)
{
    for (const char *kind :
        { "voice", "profile", "appmenu", "password", "translate", "notifications" })
        EXPECT_TRUE(is_popup_kind(kind)) << kind;
    // The match is exact: another case, a missing plural or a trailing space is enough to refuse a
    // kind.
    for (const char *kind : { "", "Profile", "menu", "notification", "appmenu " })
        EXPECT_FALSE(is_popup_kind(kind)) << kind;

    EXPECT_EQ(popup_label(0), QStringLiteral("popup-0"));
    // The largest 32-bit unsigned id must not come out as a negative number.
    EXPECT_EQ(popup_label(4294967295u), QStringLiteral("popup-4294967295"));

    // Halves round away from zero, so 299.5 gives 300 and -0.5 gives -1, while 299.49 goes down to
    // 299.
    const struct
    {
        double width;
        long long rounded;
    } widths[] = { { 380, 380 }, { 299.5, 300 }, { 299.49, 299 }, { -0.5, -1 }, { 0.5, 1 } };
    for (const auto &w : widths)
        EXPECT_EQ(popup_init_width(w.width), w.rounded) << w.width;

    // The kind is written as a quoted string and the two sizes as bare numbers. The caller's own
    // script follows them unchanged, so it can already read these values.
    EXPECT_EQ(
        popup_init_script("appmenu", 380, 948, QStringLiteral("window.__VK_PRIVATE = false;")),
        QStringLiteral("window.__POPUP_KIND = \"appmenu\"; window.__POPUP_WIDTH = 380; "
                       "window.__POPUP_MAX_HEIGHT = 948; window.__VK_PRIVATE = false;"));
}
