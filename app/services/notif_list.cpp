/*
 * Talks to the notification service over HTTP and keeps two pieces of shared state: the unread
 * count and the links of the last listing. Fetching is the common step: listing builds on it, and
 * opening an entry ends with it so that the count follows the change. Listing must come before
 * opening, because an entry is addressed by its position in the stored links. Each successful
 * fetch also announces the count to the UI.
 */
#include "services/notif_list.h"

#include <QNetworkRequest>
#include <QUrl>

#include "core/json_text.h"
#include "core/url.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "infra/http_client.h"
#include "infra/infra_request.h"
#include "infra/infra_state.h"
#include "infra/mirelo_state.h"
#include "kernel/events.h"
#include "services/notif_text.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::services {

namespace {

QNetworkRequest list_request(const infra::InfraSession &session)
{
    QNetworkRequest request(QUrl(QString::fromStdString(
        infra::service_url("notification", session.host, "/users/me/notifications?type=new"))));
    // Cookie, Mirelo-Hash, Accept, then Content-Type; no Authorization.
    infra::apply_credentials(request, session, infra::RequestKind::NotificationList);
    request.setRawHeader("Content-Type", "application/json");
    return request;
}

std::string status_text(int status)
{
    return "Сервис уведомлений ответил " + std::to_string(status);
}

} // namespace

void emit_unread_count(host::AppHost &app, std::optional<std::int64_t> count)
{
    infra::MireloState *m = infra::mirelo_state(app);
    if (!m)
        return;
    m->unread_count.set(count);
    // Read back after storing, so the UI is told what the shared state holds at that moment.
    const std::optional<std::int64_t> stored = m->unread_count.get();
    kernel::emit_to_ui("mirelo:count", stored ? json(*stored) : json(nullptr));
}

QCoro::Task<core::Result<json>> fetch_notifications(host::AppHost &app)
{
    auto read = infra::infra_session(app);
    core::Result<infra::InfraSession> checked = infra::signed_in(co_await read);
    if (!checked) {
        // Only being signed out clears the count; other failures, here and below, leave the last
        // known one in place.
        if (checked.error() == infra::k_not_signed_in)
            emit_unread_count(app, std::nullopt);
        co_return core::fail(checked.error());
    }
    std::optional<infra::InfraSession> session = std::move(*checked);
    infra::HttpReply reply;
    // At most two requests: a 401 on the first leads to a token refresh and one repeat, while a
    // 401 on the second leaves the loop and is reported as a status error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        infra::HttpClient client = infra::http_client(app);
        auto sent = client.send(list_request(*session), "GET");
        reply = co_await sent;
        // No answer at all ends the fetch at once; the second attempt is kept for a 401.
        if (!reply.answered())
            co_return core::fail("Сервис уведомлений недоступен: " + reply.error->toStdString());
        if (reply.status != 401 || attempt == 1)
            break;
        auto refresh = infra::refresh_tokens(app, *session);
        const infra::RefreshOutcome refreshed = co_await refresh;
        if (refreshed.session_ended)
            co_return core::fail(infra::k_session_ended);
        if (!refreshed)
            co_return core::fail(status_text(401));
        // The session is read again after the refresh, since the local copy still carries the
        // rejected tokens. It may be gone by now, hence the check.
        auto again = infra::infra_session(app);
        session = co_await again;
        if (!session)
            co_return core::fail(infra::k_not_configured);
    }
    if (reply.status < 200 || reply.status > 299)
        co_return core::fail(status_text(reply.status));
    // Invalid UTF-8 becomes U+FFFD.
    const std::string text = QString::fromUtf8(reply.body).toStdString();
    auto parsed = core::parse_json_text(text);
    if (!parsed)
        co_return core::fail("Непонятный ответ сервиса уведомлений: " + parsed.error());
    // Announced before the result is returned, so a caller that resumes afterwards already finds
    // the new count in the state.
    emit_unread_count(app, reply_unread_count(*parsed));
    co_return std::move(*parsed);
}

QCoro::Task<core::Result<json>> list_notifications(host::AppHost &app)
{
    const std::string host = infra::configured_host(app);
    auto fetched = fetch_notifications(app);
    const core::Result<json> reply = co_await fetched;
    if (!reply)
        co_return core::fail(reply.error());
    json items = json::array();
    for (const NotificationItem &item : notification_items(*reply, host))
        items.push_back(to_json(item));
    // Taken from the same array that is returned to the caller, and stored below for later opening
    // by index.
    std::vector<NotificationLink> links = collect_notification_links(items);
    infra::MireloState *m = infra::mirelo_state(app);
    if (!m)
        co_return core::fail(infra::k_not_configured);
    {
        std::vector<std::pair<std::string, std::string>> kept;
        for (NotificationLink &l : links)
            kept.emplace_back(std::move(l.id), std::move(l.url));
        // Replaces the whole previous list, so an index from an older listing now refers to this
        // one.
        m->notification_links.set(std::move(kept));
    }
    const std::optional<std::int64_t> count = m->unread_count.get();
    co_return json { { "count", count ? json(*count) : json(nullptr) }, { "items", items } };
}

QCoro::Task<core::Result<void>> open_notification(host::AppHost &app, std::uint64_t index)
{
    infra::MireloState *m = infra::mirelo_state(app);
    if (!m)
        co_return core::fail(k_notification_not_found);
    std::optional<NotificationLink> link;
    {
        // The link is copied out under the lock, which is released before the first suspension. A
        // listing that replaces the links meanwhile cannot change which entry is being opened.
        // With 3 links, indexes 0 to 2 are found and 3 gives the not-found error.
        auto links = m->notification_links.lock();
        if (index < links->size())
            link = NotificationLink { (*links)[index].first, (*links)[index].second };
    }
    if (!link)
        co_return core::fail(k_notification_not_found);

    auto read = infra::infra_session(app);
    const std::optional<infra::InfraSession> session = co_await read;
    // Without a session the entry is not marked read, but the link can still open. The outcome of
    // the marking request is ignored too, so a failure there does not keep the user from the page.
    if (session) {
        QNetworkRequest request(QUrl(QString::fromStdString(
            infra::service_url("notification", session->host, mark_read_path(link->id)))));
        // Content-Type, Cookie, Mirelo-Hash; sent even without a token, never retried.
        request.setRawHeader("Content-Type", "application/json");
        infra::apply_credentials(request, *session, infra::RequestKind::NotificationRead);
        infra::HttpClient client = infra::http_client(app);
        auto sent = client.send(request, "PUT");
        (void)co_await sent;
    }

    // The link comes from the server: only a web address of the infrastructure opens.
    auto url = core::Url::parse(link->url);
    // A link that fails either test is skipped without an error: the count is still fetched again
    // and the call succeeds.
    if (url && is_openable_link(link->url, infra::configured_host(app))) {
        host::AppHost *a = &app;
        // Tab work runs on the main thread while this coroutine waits. The URL is copied into the
        // callable, so it does not depend on a local of this frame.
        auto opened
            = host::on_main([a, u = *url] { return tabs::tab_ops(*a).open_account_url(u); });
        const core::Result<tabs::TabId> tab = co_await opened;
        if (!tab)
            co_return core::fail(tab.error());
    }
    // Brings the count up to date after the marking; a failed fetch does not turn the opening into
    // an error.
    auto refetch = fetch_notifications(app);
    (void)co_await refetch;
    co_return core::Result<void> {};
}

} // namespace velok::services
