#include "address/icon_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include "address/site_icons.h"

namespace velok::address {

std::optional<QUrl> icon_redirect(const QUrl &from, int status, const QByteArray &location)
{
    const bool redirect
        = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || location.isEmpty())
        return std::nullopt;
    const QUrl to = from.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
    const bool web = to.scheme() == u"http" || to.scheme() == u"https";
    if (!to.isValid() || !web || to.host().isEmpty()
        || (from.scheme() == u"https" && to.scheme() == u"http"))
        return std::nullopt;
    return to;
}

namespace {

struct IconAnswer
{
    int status = 0;
    bool ok = false; // finished without a network failure, within the size bound
    QByteArray location;
    QByteArray body;
};

QCoro::Task<IconAnswer> get_once(QNetworkAccessManager *client, QUrl url, QByteArray hash)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(10'000);
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "image/*,*/*;q=0.8");
    if (!hash.isEmpty())
        request.setRawHeader("Mirelo-Hash", hash);
    QNetworkReply *reply = client->get(request);
    bool too_large = false;
    const auto progress = QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
        [reply, &too_large](qint64 received, qint64 total) {
            if (received > k_max_icon_body || total > k_max_icon_body) {
                too_large = true;
                reply->abort();
            }
        });
    co_await qCoro(reply).waitForFinished(std::chrono::seconds(15));
    QObject::disconnect(progress);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
    IconAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.ok = !too_large && reply->error() == QNetworkReply::NoError;
    answer.location = reply->rawHeader("Location");
    if (answer.ok)
        answer.body = reply->readAll();
    co_return answer;
}

// The coroutine gets copies of everything: the closure that starts it may be gone before it
// ends.
QCoro::Task<std::optional<QByteArray>> fetch_icon(
    QPointer<QNetworkAccessManager> client, InfraHash infra_hash, QUrl url)
{
    for (int hop = 0; hop <= k_max_icon_redirects; ++hop) {
        if (!client)
            co_return std::nullopt;
        const QByteArray hash = infra_hash ? infra_hash(url) : QByteArray();
        auto sent = get_once(client, url, hash);
        const IconAnswer answer = co_await sent;
        if (auto next = icon_redirect(url, answer.status, answer.location)) {
            url = *next;
            continue;
        }
        if (!answer.ok || answer.status < 200 || answer.status > 299)
            co_return std::nullopt;
        co_return answer.body;
    }
    co_return std::nullopt;
}

} // namespace

IconGet icon_get(QNetworkAccessManager *client, InfraHash infra_hash)
{
    QPointer<QNetworkAccessManager> guarded(client);
    return [guarded, infra_hash](QUrl url) { return fetch_icon(guarded, infra_hash, url); };
}

QCoro::Task<std::optional<QString>> find_site_icon(
    QStringList candidates, IconGet get, IconCache &cache)
{
    for (const QString &candidate : candidates) {
        if (is_image_data_url(candidate))
            co_return candidate;
        const QUrl url(candidate, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https"))
            continue;
        if (auto hit = cache.find(candidate))
            co_return *hit;
        const std::optional<QByteArray> body = co_await get(url);
        if (!body)
            continue;
        if (auto data_url = icon_data_url(*body)) {
            cache.insert(candidate, *data_url);
            co_return *data_url;
        }
    }
    co_return std::nullopt;
}

} // namespace velok::address
