#include "host/scheme.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QWebEngineNavigationRequest>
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

bool refuses_app_page(const QWebEngineNavigationRequest &request, const QUrl &current)
{
    if (request.url().scheme() != QLatin1String(k_app_scheme))
        return false;
    using Type = QWebEngineNavigationRequest::NavigationType;
    switch (request.navigationType()) {
    case Type::TypedNavigation:
    case Type::BackForwardNavigation:
    case Type::ReloadNavigation:
        return false;
    case Type::RedirectNavigation:
        return true;
    default:
        return current.scheme() != QLatin1String(k_app_scheme);
    }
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
    // runs in this program. Only a request of one of the program's pages, or one that no
    // document started, is served; a web page's origin and the "null" of an opaque one are
    // refused alike.
    const QUrl initiator = job->initiator();
    const bool own_initiator = initiator.scheme() == QLatin1String(k_app_scheme)
        && initiator.host() == QLatin1String(k_app_host);
    if (!initiator.isEmpty() && !own_initiator) {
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
