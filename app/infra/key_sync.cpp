/*
 * Copies the user's messenger keys from the storage service into the page storage: session, GET
 * request, parsing, then storing, where the first step that fails ends the run with its error
 * text.
 */
#include "infra/key_sync.h"

#include <QNetworkRequest>
#include <QUrl>

#include "infra/infra_request.h"
#include "infra/mirelo_state.h"
#include "infra/pgp_keys.h"

namespace velok::infra {

QCoro::Task<core::Result<std::string>> sync_messenger_keys(host::AppHost &app)
{
    auto read = infra_session(app);
    const core::Result<InfraSession> session = signed_in(co_await read);
    if (!session)
        co_return core::fail(session.error());
    QNetworkRequest request { QUrl(QString::fromStdString(
        service_url("api-storage", session->host, "/storage/messenger/get_settings/"))) };
    request.setRawHeader("Content-Type", "application/json");
    apply_credentials(request, *session, RequestKind::PgpFetch);
    HttpClient client = http_client(app);
    auto sent = client.send(request, "GET");
    const HttpReply reply = co_await sent;
    if (!reply.answered())
        co_return core::fail(k_keys_not_received);
    // Parsed before the storage is looked up or locked, so a bad reply leaves the stored keys
    // untouched. The lock below is taken after the last co_await and is therefore never held
    // during the network wait.
    const core::Result<SyncedKeys> keys = parse_synced_keys(reply.body);
    if (!keys)
        co_return core::fail(keys.error());
    MireloState *m = mirelo_state(app);
    if (!m)
        co_return core::fail(k_keys_not_saved);
    auto storage = m->page_storage.lock();
    if (auto stored = store_synced_keys(*storage, *keys); !stored)
        co_return core::fail(stored.error());
    co_return std::string(k_keys_synced);
}

} // namespace velok::infra
