/*
 * Finds a site's icon by trying candidate addresses one after another. find_site_icon takes an
 * image data URL as it is, and for an http(s) address asks the cache first and then awaits the
 * supplied getter. A fetched body must be recognised as an image before it is cached and returned.
 * icon_get makes such a getter on top of net::fetch. Failures are not cached, so a failed address
 * is requested again on the next call.
 */
#include "address/icon_fetch.h"

#include <QUrl>

#include "address/site_icons.h"
#include "net/fetch.h"

namespace velok::address {

namespace {

// Removing first matters on redirects: a hop whose address has no hash must not keep the header of
// the hop before.
void set_hash(net::Headers &headers, const QByteArray &hash)
{
    net::remove_header(headers, "Mirelo-Hash");
    if (!hash.isEmpty())
        headers.emplaceBack("Mirelo-Hash", hash);
}

} // namespace

IconGet icon_get(InfraHash infra_hash)
{
    return [infra_hash](QUrl url) -> QCoro::Task<std::optional<QByteArray>> {
        net::Request request;
        request.url = std::move(url);
        request.redirects = net::Redirects::follow;
        request.idle_limit = std::chrono::seconds(10);
        request.limit = std::chrono::seconds(15);
        request.headers = { { "Accept", "image/*,*/*;q=0.8" } };
        if (infra_hash) {
            set_hash(request.headers, infra_hash(request.url));
            request.on_redirect = [infra_hash](const QUrl &to, net::Headers &headers) {
                set_hash(headers, infra_hash(to));
                return true;
            };
        }
        // A body past the bound, or announced past it, ends the transfer early.
        net::ReadPolicy policy;
        policy.body_limit = k_max_icon_body;
        // A missing or non-numeric Content-Length leaves `known` false and reading goes on;
        // body_limit then bounds the transfer.
        policy.keep_reading = [](int, const net::Headers &headers) {
            bool known = false;
            const qint64 length
                = net::header_value(headers, "Content-Length").value_or("").toLongLong(&known);
            return !known || length <= k_max_icon_body;
        };
        auto fetching = net::fetch(std::move(request), std::move(policy));
        const net::Reply reply = co_await fetching;
        if (reply.failure != net::Failure::none || reply.over_limit || reply.head_only
            || reply.status < 200 || reply.status > 299)
            co_return std::nullopt;
        co_return reply.body;
    };
}

// `cache` is held by reference across the await, so it must outlive the task; the candidates and
// the getter are the coroutine's own copies.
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
        auto getting = get(url);
        const std::optional<QByteArray> body = co_await getting;
        if (!body)
            continue;
        if (auto data_url = icon_data_url(*body)) {
            // The key is the candidate's own text, even when redirects led elsewhere, so the next
            // lookup of that text finds it.
            cache.insert(candidate, *data_url);
            co_return *data_url;
        }
    }
    co_return std::nullopt;
}

} // namespace velok::address
