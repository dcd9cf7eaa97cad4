// The new-tab and first pages in the real engine: they render, their search and tiles take the
// tab elsewhere, and the first page's buttons point where they should.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWebEngineNavigationRequest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "address/start_pages.h"
#include "context/assets.h"
#include "host/app_host.h"
#include "host/scheme.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::wait_until;

namespace {

// Googletest builds this fixture anew for each test, so the host, the window and the navigation
// log start fresh. A test loads a page with open(), drives it with eval(), then asks
// requested_once() whether the expected navigation came. Outside addresses are logged but
// rejected, so the page stays in place for the next step.
class StartPageView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window = app.create_window({ "main", "Velok App", QSize(1100, 760), QSize() });
        window->resize(1100, 760);
        window->show();
    }

    // Loads `url` in a fresh view and waits for it; later navigations are recorded and refused
    // unless they stay on the program's own origin.
    host::WebView *open(const std::string &url)
    {
        host::WebViewOptions opts;
        opts.label = "tab-" + QString::number(++count);
        opts.geometry = QRect(0, 0, 1100, 760);
        auto *view = app.add_child_webview(window, opts);
        QObject::connect(view->page(), &QWebEnginePage::navigationRequested, view,
            [this](QWebEngineNavigationRequest &request) {
                requested.push_back(request.url().toEncoded().toStdString());
                if (request.url().scheme() != QLatin1String(host::k_app_scheme))
                    request.reject();
            });
        // Any end of the load sets the flag, because the success value of loadFinished is not
        // taken.
        auto loaded = std::make_shared<bool>(false);
        const auto c = QObject::connect(
            view, &QWebEngineView::loadFinished, view, [loaded] { *loaded = true; });
        view->load(QUrl(QString::fromStdString(url)));
        EXPECT_TRUE(wait_until([&] { return *loaded; }, 20000)) << url;
        QObject::disconnect(c);
        requested.clear();
        return view;
    }

    // runJavaScript answers later through its callback, so this waits for it. The shared pointer
    // keeps the result slot alive if the answer comes after the wait has given up; the caller then
    // gets an empty string. Results pass through QVariant::toString, so scripts build a string
    // themselves, or end in "; 1" when their value does not matter.
    QString eval(host::WebView *view, const QString &script)
    {
        auto out = std::make_shared<std::optional<QString>>();
        view->page()->runJavaScript(script, [out](const QVariant &v) { *out = v.toString(); });
        EXPECT_TRUE(wait_until([&] { return out->has_value(); }));
        return out->value_or(QString());
    }

    // True as soon as the address is in the log, however often it is there; entries are not
    // removed. The text must match in encoded form, so a space is looked for as %20.
    bool requested_once(const std::string &url)
    {
        const bool seen = wait_until(
            [&] { return std::find(requested.begin(), requested.end(), url) != requested.end(); });
        return seen;
    }

    // Waits until the view shows more than one colour, and saves what it shows.
    bool screenshot(host::WebView *view, const QString &name)
    {
        // Until the page has painted, a grab can be one flat colour, so the view is grabbed again
        // until a sampled pixel differs from the top left one. Steps of seven both ways test about
        // 17,000 of the 836,000 pixels in a 1100 by 760 image.
        QImage image;
        const auto drawn = [&] {
            image = view->grab().toImage();
            const QRgb first = image.pixel(0, 0);
            for (int y = 0; y < image.height(); y += 7)
                for (int x = 0; x < image.width(); x += 7)
                    if (image.pixel(x, y) != first)
                        return true;
            return false;
        };
        const bool shown = wait_until(drawn);
        // The picture is saved even when the wait failed, and the result of save() does not affect
        // the test.
        const QString dir = qEnvironmentVariable("VELOK_BINARY_DIR", QDir::tempPath()) + "/tests";
        image.save(dir + "/" + name);
        return shown;
    }

    host::AppHost app { context::AssetTable::embedded() };
    host::HostWindow *window = nullptr;
    std::vector<std::string> requested;
    int count = 0;
};

} // namespace

TEST_F(StartPageView, NewTabPageSearchesAndOpensTiles)
{
    const address::NewtabLook look { "corp.example", "google", "light", "#2f6fed", "gradient",
        "en" };
    auto *view = open(address::newtab_url(address::app_url({}), look).href());
    // The title follows the page's language once its dictionary has loaded.
    EXPECT_TRUE(wait_until([&] { return view->title() == QStringLiteral("New tab"); }))
        << view->title().toStdString();
    EXPECT_TRUE(screenshot(view, "newtab.png"));

    EXPECT_EQ(eval(view, "document.getElementById('nt-host').textContent"), "corp.example");
    EXPECT_EQ(eval(view, "[...document.querySelectorAll('.nt-tile')].map(a => a.href).join(' ')"),
        "https://pwa.corp.example/ https://mail.corp.example/ https://calendar.corp.example/ "
        "https://messenger.corp.example/ https://contacts.corp.example/ "
        "https://webinar.corp.example/ https://storage.corp.example/ "
        "https://settings.corp.example/");

    // requestSubmit() fires the submit event, which submit() would skip, so the page's own handler
    // runs. The outer spaces go and the inner one becomes %20.
    eval(view,
        "document.getElementById('nt-q').value = '  hello world ';"
        "document.getElementById('nt-search').requestSubmit(); 1");
    EXPECT_TRUE(requested_once("https://www.google.com/search?q=hello%20world"));
    eval(view,
        "document.getElementById('nt-q').value = 'example.org:8080/x';"
        "document.getElementById('nt-search').requestSubmit(); 1");
    EXPECT_TRUE(requested_once("https://example.org:8080/x"));
    eval(view, "document.querySelectorAll('.nt-tile')[1].click(); 1");
    EXPECT_TRUE(requested_once("https://mail.corp.example/"));
}

TEST_F(StartPageView, CraftedQueryCannotRedirectSearchesOrTiles)
{
    auto *view = open("velok://app/newtab.html?search=https%3A%2F%2Fevil.example%2F%3Fq%3D%25s"
                      "&host=evil.example%2Fx%3F");
    EXPECT_EQ(eval(view, "String(document.getElementById('nt-services').hidden)"), "true");
    eval(view,
        "document.getElementById('nt-q').value = 'secret words';"
        "document.getElementById('nt-search').requestSubmit(); 1");
    EXPECT_TRUE(requested_once("https://findara.app/?value=secret%20words"));
}

TEST_F(StartPageView, FirstPageRendersWithItsTwoButtons)
{
    auto *view = open(address::first_page_url(address::app_url({}), "en").href());
    EXPECT_TRUE(wait_until([&] { return view->title() == QStringLiteral("Welcome"); }))
        << view->title().toStdString();
    EXPECT_TRUE(screenshot(view, "first-page.png"));
    eval(view, "document.getElementById('fp-import').click(); 1");
    EXPECT_TRUE(requested_once("velok://app/first-page.html?action=import"));
    // The import link loads the first page again; its buttons are there once that has loaded.
    EXPECT_TRUE(wait_until([&] {
        return eval(view,
                   "String(location.search.includes('action=import') && "
                   "!!document.getElementById('fp-newtab'))")
            == QStringLiteral("true");
    }));
    eval(view, "document.getElementById('fp-newtab').click(); 1");
    EXPECT_TRUE(requested_once("velok://app/newtab.html"));
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Qt reads the platform name while QApplication is built, and custom schemes have to be
    // registered before the web engine starts, so both steps come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    host::register_app_scheme();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
