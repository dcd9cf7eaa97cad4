#include "host/scheme.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velok::host {

QString app_origin()
{
    return QStringLiteral("%1://%2").arg(QLatin1String(k_app_scheme), QLatin1String(k_app_host));
}

void register_app_scheme()
{
    QWebEngineUrlScheme scheme(k_app_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
        | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
    QWebEngineUrlScheme ask(k_ask_scheme);
    ask.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    ask.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
        | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(ask);
}

AppSchemeHandler::AppSchemeHandler(context::AssetTable table, QObject *parent)
    : QWebEngineUrlSchemeHandler(parent)
    , m_table(table)
{ }

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job)
{
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The program's files are for the program's pages: a web page that embeds them (an image,
    // a script, a style, a fetch) would read the program's code and texts, and find out that it
    // runs in this program. The engine names the requesting document's origin; a load of the
    // program's own (a start page, the UI) has none. Where the origin is opaque (a sandboxed
    // frame, an inline document) the engine names none either, but says the request crosses
    // sites.
    const QUrl initiator = job->initiator();
    const bool own_initiator = initiator.scheme() == QLatin1String(k_app_scheme)
        && initiator.host() == QLatin1String(k_app_host);
    const QByteArray site = job->requestHeaders().value("Sec-Fetch-Site");
    if ((initiator.isValid() && !initiator.isEmpty() && !own_initiator)
        || (!site.isEmpty() && site != "same-origin" && site != "none")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(k_app_host)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // What follows the origin, still percent-encoded, with its query and fragment.
    QByteArray rest = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    if (rest.isEmpty())
        rest = "/";
    auto answer
        = context::serve_asset(m_table, std::string_view(rest.constData(), size_t(rest.size())));
    if (!answer) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // Qt 6.4 cannot set further response headers (Access-Control-Allow-Origin): the scheme's
    // CorsEnabled flag lets the program's own pages fetch these files instead.
    auto *buffer = new QBuffer(job);
    buffer->setData(std::move(answer->body));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(answer->content_type), buffer);
}

} // namespace velok::host
