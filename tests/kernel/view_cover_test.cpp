#include <gtest/gtest.h>
#include <vector>

#include "kernel/view_cover.h"

using namespace velok::kernel;

namespace {

struct Recorder
{
    ViewCover cover;
    std::vector<bool> applied;
    Recorder()
    {
        cover.set_apply([this](bool hidden) { applied.push_back(hidden); });
    }
};

} // namespace

TEST(ViewCover, TwoBoxesOpenAtOnceKeepTheViewHiddenUntilBothClose)
{
    Recorder r;
    auto a = std::make_unique<NativeCover>(r.cover);
    auto b = std::make_unique<NativeCover>(r.cover);
    EXPECT_TRUE(r.cover.hidden());
    a.reset(); // the first box closes
    EXPECT_TRUE(r.cover.hidden());
    b.reset();
    EXPECT_FALSE(r.cover.hidden());
    EXPECT_EQ(r.applied, (std::vector<bool> { true, false }));
}

TEST(ViewCover, UiCoverOutlivesTheBoxesAndTheBoxesOutliveTheUiCover)
{
    Recorder r;
    r.cover.set_ui_hidden(true); // a dialog of the page is open
    {
        NativeCover box(r.cover);
        EXPECT_TRUE(r.cover.hidden());
    }
    EXPECT_TRUE(r.cover.hidden()); // the box does not uncover the page's dialog
    r.cover.set_ui_hidden(false);
    EXPECT_FALSE(r.cover.hidden());

    {
        NativeCover box(r.cover);
        r.cover.set_ui_hidden(true);
        r.cover.set_ui_hidden(false); // the page's dialog closed while the box is open
        EXPECT_TRUE(r.cover.hidden());
    }
    EXPECT_FALSE(r.cover.hidden());
    EXPECT_EQ(r.applied, (std::vector<bool> { true, false, true, false }));
}

TEST(ViewCover, ExtraReleaseIsHarmless)
{
    Recorder r;
    r.cover.release_native();
    NativeCover box(r.cover);
    EXPECT_TRUE(r.cover.hidden());
}
