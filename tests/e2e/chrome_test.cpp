// The main window's own parts as a user meets them in the running program: the caption buttons
// over the welcome screen in every look, the back button when it cannot go back, the library's
// two searches, and links on an open page after the history is cleared. Looks are read from the
// engine's own pictures of the page.
#include <QImage>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/contrast.h"
#include "e2e/page_driver.h"
#include "e2e/ui_launch.h"
#include "fakes/static_http_server.h"

using namespace velok;
using namespace velok::test;

namespace {

// The part of the page's viewport at x, y, w, h as the engine draws it; a null image when the
// engine gave none.
QImage capture(PageDriver &page, const json &rect)
{
    const std::optional<json> shot = page.call("Page.captureScreenshot",
        { { "format", "png" },
            { "clip",
                { { "x", rect[0] }, { "y", rect[1] }, { "width", rect[2] }, { "height", rect[3] },
                    { "scale", 1 } } } },
        20000);
    if (!shot || !shot->contains("data"))
        return {};
    return QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString((*shot)["data"].get<std::string>())),
        "PNG")
        .convertToFormat(QImage::Format_RGB32);
}

// The largest difference of one colour channel between two pictures of the same size.
int largest_difference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 256;
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({ most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                std::abs(qBlue(p) - qBlue(q)) });
        }
    return most;
}

// The bounding rectangle [x, y, w, h] of the element `selector` finds, or none.
std::optional<json> rect_of(PageDriver &page, const QString &selector)
{
    std::optional<json> r = page.eval(
        QStringLiteral("(() => { const e = document.querySelector(%1); if (!e) return null;"
                       " const r = e.getBoundingClientRect(); return r.width && r.height ?"
                       " [r.x, r.y, r.width, r.height] : null; })()")
            .arg(QString::fromStdString(json(selector.toStdString()).dump())));
    if (!r || !r->is_array())
        return std::nullopt;
    return r;
}

class Chrome : public ::testing::Test
{
protected:
    void start(bool welcome_done)
    {
        if (welcome_done)
            root.write("data/settings/settings.json", R"({"welcomeDone": true})");
        app.debug_on();
        ASSERT_TRUE(start_with_ui(app, ui, port));
        ASSERT_TRUE(ui.wait_for(
            QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"), 30000))
            << ui.last_error();
        started = true;
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(app.stop(), 0);
        }
    }

    StaticHttpServer server;
    TempFolder root;
    AppProcess app { root };
    PageDriver ui;
    int port = 0;
    bool started = false;
};

} // namespace

// The three caption buttons lie over the welcome screen, which draws the look being chosen: in
// each theme, accent and colouring of the bars their drawing stands out from what is beneath
// them as text must (4.5:1), before and after the look is saved on leaving a step.
TEST_F(Chrome, CaptionButtonsOverTheWelcomeScreenAreReadableInEveryLook)
{
    start(false);
    ASSERT_TRUE(ui.wait_for(QStringLiteral("!document.querySelector('#welcome').hidden && "
                                           "!document.querySelector('#winctl').hidden")))
        << ui.last_error();
    // The lowest contrast of each button's drawing against the pixels beneath it, the drawing
    // itself hidden for the picture.
    auto lowest = [&]() -> std::optional<double> {
        // Through the style object: the page's policy admits no style element of a script's.
        const QString icons
            = QStringLiteral("(() => { for (const s of document.querySelectorAll('#winctl svg'))"
                             " s.style.visibility = '%1'; return true; })()");
        if (!ui.eval(icons.arg(QLatin1String("hidden"))))
            return std::nullopt;
        // Two frames later the hidden drawing is off the screen too.
        ui.frames_drawn(10000);
        double low = 100;
        for (const char *id : { "#win-min", "#win-max", "#win-close" }) {
            const std::optional<json> r = rect_of(ui, QString::fromLatin1(id));
            const std::optional<json> colour = ui.eval(
                QStringLiteral("getComputedStyle(document.querySelector('%1')).color.match(/\\d+/g)"
                               ".slice(0, 3).map(Number)")
                    .arg(QLatin1String(id)));
            if (!r || !colour)
                return std::nullopt;
            const QImage under = capture(ui, *r);
            if (under.isNull())
                return std::nullopt;
            const QRgb ink = qRgb((*colour)[0], (*colour)[1], (*colour)[2]);
            for (int y = 0; y < under.height(); ++y)
                for (int x = 0; x < under.width(); ++x)
                    low = std::min(low, contrast(ink, under.pixel(x, y)));
        }
        ui.eval(icons.arg(QString()));
        return low;
    };
    auto click
        = [&](const QString &selector) { return ui.click_on(selector) && ui.frames_drawn(10000); };
    auto expect_readable = [&](const std::string &where) {
        const std::optional<double> low = lowest();
        ASSERT_TRUE(low) << where << ": " << ui.last_error();
        EXPECT_GE(*low, 4.5) << where;
        if (*low < 4.5)
            ui.screenshot(root.file(QString::fromStdString("caption-" + where + ".png")));
    };

    const int swatches
        = ui.eval(QStringLiteral("document.querySelectorAll('.wl-swatch[data-accent]').length"))
              .value_or(json(0))
              .get<int>();
    ASSERT_EQ(swatches, 6);
    // The main or back button, then the step it leads to shown.
    auto to_step = [&](const char *button, int step) {
        return click(QString::fromLatin1(button))
            && ui.wait_for(
                QStringLiteral("!document.querySelector('.wl-step[data-step=\"%1\"]').hidden")
                    .arg(step));
    };
    ASSERT_TRUE(to_step("#wl-next", 1)) << ui.last_error();
    for (const char *theme : { "dark", "light" }) {
        ASSERT_TRUE(click(
            QStringLiteral(".wl-seg[data-key=theme] [data-value=%1]").arg(QLatin1String(theme))))
            << ui.last_error();
        expect_readable(std::string(theme) + "-chosen");
        ASSERT_TRUE(to_step("#wl-next", 2)) << ui.last_error(); // saves the theme
        for (int s = 1; s <= swatches; ++s) {
            ASSERT_TRUE(click(QStringLiteral(".wl-swatch[data-accent]:nth-child(%1)").arg(s)))
                << ui.last_error();
            for (const char *bars : { "plain", "tinted", "accent" }) {
                ASSERT_TRUE(click(QStringLiteral(".wl-seg[data-key=chromeStyle] [data-value=%1]")
                                      .arg(QLatin1String(bars))))
                    << ui.last_error();
                expect_readable(std::string(theme) + "-accent" + std::to_string(s) + "-" + bars);
            }
        }
        // Leaving the step saves the last look for the whole window.
        ASSERT_TRUE(to_step("#wl-next", 3)) << ui.last_error();
        ASSERT_TRUE(ui.wait_for(QStringLiteral("document.documentElement.dataset.chrome === "
                                               "'accent'")))
            << ui.last_error();
        expect_readable(std::string(theme) + "-saved");
        ASSERT_TRUE(to_step("#wl-back", 2)) << ui.last_error();
        ASSERT_TRUE(to_step("#wl-back", 1)) << ui.last_error();
    }
    ui.screenshot(root.file(QStringLiteral("welcome-caption.png")));
}

// With no page to go back to, the back button is drawn unlike an enabled one and does not light
// up under the pointer; once there is a page behind, it is drawn enabled.
TEST_F(Chrome, BackWithNothingBehindLooksDisabledAndIgnoresThePointer)
{
    server.set_page("/first", "<!doctype html><title>First</title><p>first");
    server.set_page("/second", "<!doctype html><title>Second</title><p>second");
    start(true);
    // A tab of its own: the start page's tab has that page behind whatever it opens next.
    ASSERT_TRUE(
        ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                    .arg(QString::fromStdString(json(server.url("/first").toStdString()).dump()))))
        << ui.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.title.startsWith('First') && "
                                           "document.querySelector('#back').disabled")))
        << ui.last_error();
    const std::optional<json> back = rect_of(ui, QStringLiteral("#back"));
    ASSERT_TRUE(back) << ui.last_error();
    auto pointer_at = [&](double x, double y) {
        return ui
            .call("Input.dispatchMouseEvent",
                { { "type", "mouseMoved" }, { "x", x }, { "y", y }, { "button", "none" } })
            .has_value();
    };
    const double cx = (*back)[0].get<double>() + (*back)[2].get<double>() / 2;
    const double cy = (*back)[1].get<double>() + (*back)[3].get<double>() / 2;
    // The pointer away from the toolbar, then over the button, long enough for any transition.
    ASSERT_TRUE(pointer_at(cx, 400));
    const QImage away = capture(ui, *back);
    ASSERT_TRUE(pointer_at(cx, cy));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#back').matches(':hover')")));
    ASSERT_TRUE(ui.eval(QStringLiteral("new Promise((r) => setTimeout(() => r(true), 400))")));
    const QImage hovered = capture(ui, *back);
    ASSERT_FALSE(away.isNull());
    // The engine may draw the same look one unit apart in a channel; a highlight is far more.
    EXPECT_LE(largest_difference(hovered, away), 3)
        << "the disabled back button changes under the pointer";
    ui.screenshot(root.file(QStringLiteral("back-disabled-hovered.png")));

    ASSERT_TRUE(pointer_at(cx, 400));
    ASSERT_TRUE(ui.open_in_active_tab(QString::fromUtf8(server.url("/second"))));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.title.startsWith('Second') && "
                                           "!document.querySelector('#back').disabled")))
        << ui.last_error();
    ASSERT_TRUE(ui.eval(QStringLiteral("new Promise((r) => setTimeout(() => r(true), 400))")));
    const QImage enabled = capture(ui, *back);
    // Drawn unlike the disabled one: the enabled drawing is the darker on the light toolbar.
    auto darkest = [](const QImage &img) {
        double low = 1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                low = std::min(low, luminance(img.pixel(x, y)));
        return low;
    };
    EXPECT_LT(darkest(enabled) + 0.05, darkest(away));
}

// A search typed on the history tab is not carried over to the downloads tab, which then lists
// its downloads (none here) instead of finding nothing.
TEST_F(Chrome, LibraryDownloadsTabDoesNotKeepTheHistorySearch)
{
    start(true);
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'app:history')")))
        << ui.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.getElementById('library-dialog').open")));
    ASSERT_TRUE(ui.click_on(QStringLiteral("#lib-search"))) << ui.last_error();
    ASSERT_TRUE(ui.type_text(QStringLiteral("no such page")));
    const QString empty = QStringLiteral(
        "(document.querySelector('#lib-list .lib-empty') || {}).textContent || null");
    ASSERT_TRUE(
        ui.wait_for(QStringLiteral("(%1) === vkI18n.t('Ничего не найдено')").arg(empty), 5000))
        << ui.eval(empty).value_or(json()).dump();
    ASSERT_TRUE(ui.click_on(QStringLiteral("#library-dialog [data-lib-tab=downloads]")))
        << ui.last_error();
    EXPECT_TRUE(
        ui.wait_for(QStringLiteral("(%1) === vkI18n.t('Загрузок пока нет')").arg(empty), 5000))
        << ui.eval(empty).value_or(json()).dump();
    EXPECT_EQ(ui.eval(QStringLiteral("document.getElementById('lib-search').value")), json(""));
    ui.screenshot(root.file(QStringLiteral("library-downloads.png")));
}

// A link to a visited page is drawn visited; once "Удалить данные о работе в браузере" has
// removed the history, the open page draws it as not visited, without a reload.
TEST_F(Chrome, ClearingTheHistoryUnmarksVisitedLinksOnTheOpenPage)
{
    server.set_page("/seen", "<!doctype html><title>Seen</title><p>seen");
    server.set_page("/links",
        "<!doctype html><title>Links</title><style>a { display: block; width: 120px; height: "
        "60px; } a:link { background-color: rgb(0, 0, 255); } a:visited { background-color: "
        "rgb(255, 0, 0); }</style><a id=seen href=/seen>seen</a>");
    start(true);
    ASSERT_TRUE(ui.open_in_active_tab(QString::fromUtf8(server.url("/seen"))));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.title.startsWith('Seen')")))
        << ui.last_error();
    ASSERT_TRUE(ui.open_in_active_tab(QString::fromUtf8(server.url("/links"))));
    PageDriver tab;
    ASSERT_TRUE(tab.connect_loaded(port, QString::fromUtf8(server.url("/links"))))
        << tab.last_error();
    const std::optional<json> link = rect_of(tab, QStringLiteral("#seen"));
    ASSERT_TRUE(link) << tab.last_error();
    auto link_colour = [&]() -> QRgb {
        const QImage img = capture(tab, *link);
        return img.isNull() ? 0 : img.pixel(img.width() / 2, img.height() / 4);
    };
    const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255);
    ASSERT_TRUE(wait_until([&] { return link_colour() == red; }, 10000))
        << "the link is not drawn visited: " << std::hex << link_colour();

    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.event.emit('ui:command', 'app:clear-data')")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.getElementById('clear-dialog').open")));
    ASSERT_TRUE(ui.click_on(QStringLiteral("#clear-go"))) << ui.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("!document.getElementById('clear-dialog').open")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral(
        "__VELOK__.invoke('history_list', { query: '', limit: 10 }).then((r) => r.items.length"
        " === 0)")))
        << ui.last_error();
    EXPECT_TRUE(wait_until([&] { return link_colour() == blue; }, 10000))
        << "the link is still drawn " << std::hex << link_colour();
    tab.screenshot(root.file(QStringLiteral("links-after-clearing.png")));
}
