// The bare references for the start-up benchmark: one Qt WebEngine window that loads one page
// from a custom scheme, with nothing else around it.
//
// Without arguments it loads a 60-byte page in the default (memory) profile. With "--frontend"
// it loads the program's own front-end instead: the same embedded files through the program's
// scheme handler under the same origin, the same index page and its modules, in a profile kept on
// disk under
// ZARN_USER_DATA. The page's scripts find a bridge that answers every call with null at once, so
// what separates velok-app from this form is what the program itself adds before and around
// the engine.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <cstring>
#include <memory>

#include "context/assets.h"
#include "host/first_frame.h"
#include "host/scheme.h"

namespace {

class BareHandler : public QWebEngineUrlSchemeHandler
{
public:
    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        auto *buffer = new QBuffer(job);
        buffer->setData("<!doctype html><title>ref</title><body>reference</body>");
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html", buffer);
    }
};

// A bridge that answers at once: every command resolves with null, no event ever comes.
constexpr char k_null_bridge[] = R"(
(() => {
  const invoke = () => Promise.resolve(null);
  const listen = () => Promise.resolve(() => {});
  class Channel { constructor() { this.onmessage = () => {}; } }
  Object.defineProperty(window, '__VELOK__', { value: Object.freeze({
    invoke, Channel, event: { listen, emit: () => Promise.resolve(null) } }) });
})();
)";

} // namespace

int main(int argc, char **argv)
{
    const bool frontend = argc > 1 && std::strcmp(argv[1], "--frontend") == 0;
    QWebEngineUrlScheme scheme(frontend ? "velok" : "ref");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(frontend ? QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
                | QWebEngineUrlScheme::LocalAccessAllowed
                             : QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication app(argc, argv);

    std::unique_ptr<QWebEngineUrlSchemeHandler> handler;
    std::unique_ptr<QWebEngineProfile> disk;
    QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
    if (frontend) {
        const QString root = qEnvironmentVariable("ZARN_USER_DATA", QDir::tempPath());
        // The program's own profile layout: named, kept under the data folder, cookies kept.
        const QString base = QDir(root).filePath(QStringLiteral("webview/EBWebView"));
        disk = std::make_unique<QWebEngineProfile>(QStringLiteral("velok"));
        disk->setPersistentStoragePath(base);
        disk->setCachePath(QDir(base).filePath(QStringLiteral("Cache")));
        disk->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        profile = disk.get();
        // The program's own handler, serving each file as it is asked for.
        handler = std::make_unique<velok::host::AppSchemeHandler>(
            velok::context::AssetTable::embedded());
        profile->installUrlSchemeHandler("velok", handler.get());
    } else {
        handler = std::make_unique<BareHandler>();
        profile->installUrlSchemeHandler("ref", handler.get());
    }
    auto *page = new QWebEnginePage(profile);
    if (frontend) {
        QWebEngineScript bridge;
        bridge.setName(QStringLiteral("bridge"));
        bridge.setSourceCode(QString::fromLatin1(k_null_bridge));
        bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
        bridge.setWorldId(QWebEngineScript::MainWorld);
        bridge.setRunsOnSubFrames(false);
        page->scripts().insert(bridge);
    }
    QWebEngineView view;
    view.setPage(page);
    page->setParent(&view);
    view.resize(1400, 900);
    // The same look at the frames as the program's, told in the program's words.
    velok::host::on_first_frame_with_content(&view, [] {
        std::fprintf(stderr, "ui first frame with content\n");
        std::fflush(stderr);
    });
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
        std::fprintf(stderr, "ui loaded %d\n", ok);
        view.show();
        std::fprintf(stderr, "main window shown\n");
        std::fflush(stderr);
    });
    view.load(QUrl(frontend ? QStringLiteral("velok://app/index.html")
                            : QStringLiteral("ref://app/index.html")));
    const int code = app.exec();
    // The page goes before its profile.
    delete view.page();
    return code;
}
