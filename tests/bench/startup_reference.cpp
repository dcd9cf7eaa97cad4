// The bare reference for the start-up benchmark: one Qt WebEngine window that loads one page
// from a custom scheme, with nothing else around it.
#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>

namespace {

class Handler : public QWebEngineUrlSchemeHandler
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

} // namespace

int main(int argc, char **argv)
{
    QWebEngineUrlScheme scheme("ref");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication app(argc, argv);
    Handler handler;
    QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("ref", &handler);
    QWebEngineView view;
    view.resize(1400, 900);
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
        std::fprintf(stderr, "ui loaded %d\n", ok);
        view.show();
        std::fprintf(stderr, "main window shown\n");
        std::fflush(stderr);
    });
    view.load(QUrl(QStringLiteral("ref://app/index.html")));
    return app.exec();
}
