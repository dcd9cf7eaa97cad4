// A new window of the built program on a display of its own, in the dark theme, read back from
// the screen picture by picture from the moment it is shown: it never shows a white or a black
// frame before its interface, nor a white page area before its first page draws.
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <optional>
#include <set>

#include "e2e/app_process.h"
#include "e2e/managed_display.h"
#include "e2e/page_driver.h"
#include "e2e/screen_frames.h"
#include "e2e/x_input.h"

using namespace velok;
using namespace velok::test;

namespace {

// The colour that at least 98 % of a picture has: a frame that shows nothing but one colour.
std::optional<QRgb> one_colour(const QImage &picture)
{
    std::map<QRgb, qint64> counts;
    for (int y = 0; y < picture.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            ++counts[row[x] & 0xffffff];
    }
    for (const auto &[colour, n] : counts)
        if (n >= qint64(picture.width()) * picture.height() * 98 / 100)
            return colour;
    return std::nullopt;
}

bool white_or_black(QRgb c)
{
    const int r = qRed(c), g = qGreen(c), b = qBlue(c);
    return (r >= 0xf0 && g >= 0xf0 && b >= 0xf0) || (r <= 0x10 && g <= 0x10 && b <= 0x10);
}

} // namespace

TEST(WindowFrames, ANewWindowStartsInTheThemesBackground)
{
    ManagedDisplay x;
    if (const QString why = x.start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    TempFolder root;
    root.write(QStringLiteral("data/settings/settings.json"),
        R"({"welcomeDone": true, "theme": "dark", "language": "de"})");
    AppProcess app(root);
    PageDriver ui;
    int port = 0;
    QString window;
    ASSERT_TRUE(x.start_shown(app, ui, port, window));
    ScreenReader screen(x.display());
    ASSERT_TRUE(screen.connected());
    const std::vector<std::uint32_t> before = screen.clients();
    const std::set<std::uint32_t> known(before.begin(), before.end());

    ASSERT_TRUE(keys(x.display(), window, { QStringLiteral("key"), QStringLiteral("ctrl+n") }));
    // Every picture the new window shows, from the first, until its page has been drawn a while.
    std::vector<QImage> frames;
    std::uint32_t shown = 0;
    PageDriver second;
    QElapsedTimer clock;
    clock.start();
    qint64 settled_at = -1;
    while (clock.elapsed() < 30000 && (settled_at < 0 || clock.elapsed() < settled_at + 1500)) {
        if (!shown)
            for (std::uint32_t c : screen.clients())
                if (!known.count(c))
                    shown = c;
        const QRect rect = shown ? screen.shown_rect(shown) : QRect();
        if (rect.isEmpty())
            continue;
        QImage frame = screen.read(rect);
        if (!frame.isNull() && (frames.empty() || frame != frames.back()) && frames.size() < 400)
            frames.push_back(std::move(frame));
        // Read between pictures: the second window's page is laid out and its tab loaded.
        if (settled_at < 0 && frames.size() % 8 == 0
            && second.connect(port, QStringLiteral("velok://app/index.html"), 50, { &ui })
            && second.eval(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"
                                          " && __VELOK__.invoke('tab_list').then((l) =>"
                                          " l.tabs.length === 1 && !l.tabs[0].loading)"),
                   2000)
                == json(true))
            settled_at = clock.elapsed();
    }
    ASSERT_GE(settled_at, 0) << "the new window's page never settled";
    ASSERT_FALSE(frames.empty());
    const std::optional<json> area = second.eval(QStringLiteral(
        "(() => { const r = document.querySelector('#viewport').getBoundingClientRect();"
        " return [r.x, r.y, r.width, r.height].map(Math.round); })()"));
    ASSERT_TRUE(area && area->size() == 4) << second.last_error();
    const QRect page(
        (*area)[0].get<int>(), (*area)[1].get<int>(), (*area)[2].get<int>(), (*area)[3].get<int>());
    // The window as a whole is never one white or black picture; its page area starts in the
    // theme's colour before the page draws (the first page then draws its own light picture).
    std::vector<QRgb> page_flats;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(frames.size()));
        if (const std::optional<QRgb> whole = one_colour(frames[i])) {
            EXPECT_FALSE(white_or_black(*whole)) << QColor(*whole).name().toStdString();
        }
        if (const std::optional<QRgb> area = one_colour(frames[i].copy(page)))
            page_flats.push_back(*area);
    }
    ASSERT_FALSE(page_flats.empty()) << "the page area never showed one colour alone";
    EXPECT_FALSE(white_or_black(page_flats.front()))
        << QColor(page_flats.front()).name().toStdString();
    EXPECT_EQ(app.stop(), 0);
}
