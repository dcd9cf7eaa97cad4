#include "address/icon_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include "address/site_icons.h"

namespace velok::address {

IconGet icon_get(QNetworkAccessManager *client)
{
    QPointer<QNetworkAccessManager> guarded(client);
    return [guarded](QUrl url, QByteArray hash) -> QCoro::Task<std::optional<QByteArray>> {
        if (!guarded)
            co_return std::nullopt;
        QNetworkRequest request(url);
        request.setTransferTimeout(10'000);
        request.setRawHeader("Accept", "image/*,*/*;q=0.8");
        if (!hash.isEmpty())
            request.setRawHeader("Mirelo-Hash", hash);
        QNetworkReply *reply = guarded->get(request);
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
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (too_large || reply->error() != QNetworkReply::NoError || status < 200 || status > 299)
            co_return std::nullopt;
        co_return reply->readAll();
    };
}

QCoro::Task<std::optional<QString>> find_site_icon(
    QStringList candidates, IconGet get, InfraHash infra_hash, IconCache &cache)
{
    for (const QString &candidate : candidates) {
        if (is_image_data_url(candidate))
            co_return candidate;
        const QUrl url(candidate, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https"))
            continue;
        if (auto hit = cache.find(candidate))
            co_return *hit;
        const QByteArray hash = url.host().isEmpty() ? QByteArray() : infra_hash(url.host());
        const std::optional<QByteArray> body = co_await get(url, hash);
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
