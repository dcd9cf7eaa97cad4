/*
 * Moves the avatar between the local store, the sign-on service and the UI. A new or chosen
 * picture is put in the store first, then announced through the profile, then uploaded, so a
 * failed upload leaves the local choice in place. Removal from the account page runs the other
 * way: the service must agree before local state changes. The fetch brings the service's own
 * picture into `infra_avatar` as a data URL, separate from the store. Store locks are held only
 * for the file work and released before a coroutine waits.
 */
#include "infra/avatar_sync.h"

#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <qcoro/qcorotimer.h>

#include "core/locked.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "infra/account_rules.h"
#include "infra/file_dialog.h"
#include "infra/infra_log.h"
#include "infra/infra_request.h"
#include "infra/mirelo_state.h"
#include "infra/profile.h"
#include "kernel/app_state.h"
#include "kernel/events.h"
#include "kernel/helpers.h"
#include "settings/settings_apply.h"
#include "tabs/tab_engine.h"
#include "tabs/tab_table.h"

namespace velok::infra {

namespace {

using namespace std::chrono_literals;

constexpr char k_avatar_updated[] = "Аватар обновлён";
constexpr char k_avatar_not_sent[] = "Аватар сохранён, но не отправлен в инфраструктуру: ";

QCoro::Task<std::optional<QUrl>> avatar_file_dialog(host::AppHost &app)
{
    kernel::AppState &state = app.state<kernel::AppState>();
    FileDialogRequest request;
    request.title = settings::localize(state, QStringLiteral("Выберите изображение для аватара"));
    // Only the label is translated; the patterns are appended afterwards so that a translation
    // cannot alter them.
    request.filters = settings::localize(state, QStringLiteral("Изображения"))
        + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.gif)");
    auto chosen = run_file_dialog(app, request);
    co_return co_await chosen;
}

core::Locked<AvatarFileChooser> &avatar_chooser()
{
    static core::Locked<AvatarFileChooser> c { AvatarFileChooser(avatar_file_dialog) };
    return c;
}

QCoro::Task<void> announce(host::AppHost &app)
{
    auto announced = emit_infra_profile(app);
    co_await announced;
}

// Stores the picture as the active avatar, shows it, uploads it; the message for the user.
QCoro::Task<core::Result<std::string>> keep_and_upload(host::AppHost &app, QByteArray png)
{
    MireloState *m = mirelo_state(app);
    if (!m)
        co_return core::fail("no avatar store");
    {
        auto store = m->avatar_store.lock();
        if (auto saved = save_avatar(*store, png); !saved)
            co_return core::fail(saved.error());
    }
    // The store's lock ended with the block above, so it is not held across these waits.
    // Announcing before the upload shows the new picture without waiting for the network.
    auto shown = announce(app);
    co_await shown;
    auto sent = upload_avatar(app, png, false);
    const core::Result<void> uploaded = co_await sent;
    // A failed upload still counts as success with a different message, because the picture is
    // stored and active; only a failure to store it is returned as an error.
    co_return uploaded ? std::string(k_avatar_updated) : k_avatar_not_sent + uploaded.error();
}

} // namespace

void set_avatar_file_chooser(AvatarFileChooser c)
{
    avatar_chooser().set(std::move(c));
}

QCoro::Task<core::Result<void>> upload_avatar(host::AppHost &app, QByteArray png, bool remove)
{
    auto read = infra_session(app);
    const core::Result<InfraSession> session = signed_in(co_await read);
    if (!session)
        co_return core::fail(session.error());
    // The same boundary has to appear in the header and in the form body. 64 random bits make it
    // very unlikely that the sequence occurs inside the picture.
    const QByteArray boundary
        = "velok-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    QNetworkRequest request { QUrl(
        QString::fromStdString(service_url("ssopwa", session->host, "/upload/image/"))) };
    apply_credentials(request, *session, RequestKind::AvatarUpload);
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    HttpClient client = http_client(app);
    // DELETE carries the same form with the picture as POST does, unlike the removal in
    // account_avatar, which sends no body.
    auto sent = client.send(request, remove ? "DELETE" : "POST", avatar_form(png, boundary));
    const HttpReply reply = co_await sent;
    // Two kinds of failure are told apart: no answer at all gives the transport's error text, an
    // answer outside 200 to 299 gives its status.
    if (!reply.answered())
        co_return core::fail(reply.error->toStdString());
    if (reply.status < 200 || reply.status > 299)
        co_return core::fail("Сервис ответил " + std::to_string(reply.status));
    co_return core::Result<void> {};
}

QCoro::Task<core::Result<std::string>> account_avatar(
    host::AppHost &app, std::optional<std::string> data)
{
    if (data) {
        const core::Result<QByteArray> bytes = decode_avatar_data(*data);
        if (!bytes)
            co_return core::fail(bytes.error());
        // Checked before the image is decoded, so an oversized file costs no decoding; exactly
        // `k_max_avatar_bytes` is still accepted.
        if (bytes->size() > k_max_avatar_bytes)
            co_return core::fail("Файл больше 10 МБ");
        // From here on the decoder's output is stored and uploaded, not the bytes that were handed
        // in.
        const core::Result<QByteArray> png = kernel::decode_image(*bytes);
        if (!png)
            co_return core::fail(png.error());
        auto kept = keep_and_upload(app, *png);
        co_return co_await kept;
    }
    auto read = infra_session(app);
    const core::Result<InfraSession> session = signed_in(co_await read);
    if (!session)
        co_return core::fail(session.error());
    QNetworkRequest request { QUrl(
        QString::fromStdString(service_url("ssopwa", session->host, "/upload/image/"))) };
    apply_credentials(request, *session, RequestKind::AvatarRemoval);
    HttpClient client = http_client(app);
    auto sent = client.send(request, "DELETE");
    const HttpReply reply = co_await sent;
    if (!reply.answered())
        co_return core::fail("Сервис недоступен: " + reply.error->toStdString());
    if (reply.status < 200 || reply.status > 299)
        co_return core::fail("Сервис ответил " + std::to_string(reply.status));
    // Reached only after a 2xx answer. The cached service picture must go as well, since
    // schedule_avatar_fetch starts nothing while one is present. The history and its files stay.
    if (MireloState *m = mirelo_state(app)) {
        clear_active_avatar(*m->avatar_store.lock());
        m->infra_avatar.set(std::nullopt);
    }
    auto shown = announce(app);
    co_await shown;
    co_return std::string("Аватар удалён");
}

void schedule_avatar_fetch(host::AppHost &app)
{
    MireloState *m = mirelo_state(app);
    if (!m || m->infra_avatar.lock()->has_value())
        return;
    {
        // The lock covers both the test and the new time, so two callers at once cannot both start
        // a fetch.
        auto last = m->last_avatar_fetch.lock();
        const auto now = std::chrono::steady_clock::now();
        // The cast drops fractions: 59.9 s counts as 59 and is refused, 60.0 s passes. The time
        // noted is that of the start, not of the result.
        if (*last && std::chrono::duration_cast<std::chrono::seconds>(now - **last).count() <= 59)
            return;
        *last = now;
    }
    // The task keeps only this pointer, so the host has to outlive the fetch.
    host::AppHost *a = &app;
    host::Runtime::instance().spawn([a] { return fetch_avatar(*a); });
}

QCoro::Task<void> fetch_avatar(host::AppHost &app)
{
    MireloState *m = mirelo_state(app);
    if (!m)
        co_return;
    bool refreshed = false;
    std::optional<std::string> picture;
    for (int attempt = 0; attempt < 4 && !picture; ++attempt) {
        // The first attempt starts at once; the later ones wait 5, 10 and 15 s, so the pauses add
        // up to 30 s at most.
        if (attempt > 0) {
            auto waited = QCoro::sleepFor(std::chrono::seconds(5 * attempt));
            co_await waited;
        }
        auto read = infra_session(app);
        const std::optional<InfraSession> session = co_await read;
        // Without a usable session further attempts are pointless; the loop ends and the shortened
        // waiting time below applies.
        if (!check_signed_in(session))
            break;
        QNetworkRequest request { QUrl(
            QString::fromStdString(service_url("ssopwa", session->host, "/api/image/base64"))) };
        apply_credentials(request, *session, RequestKind::AvatarFetch);
        HttpClient client = http_client(app);
        auto sent = client.send(request, "GET", {}, 30s);
        const HttpReply reply = co_await sent;
        if (!reply.answered()) {
            qCWarning(lcInfra).noquote() << "avatar:" << *reply.error;
            continue;
        }
        // The flag allows a single refresh, whose outcome shows in the next attempt. That attempt
        // still counts towards the four, and a second 401 is handled like any other reply without
        // a picture.
        if (reply.status == 401 && !refreshed) {
            refreshed = true;
            auto refresh = refresh_tokens(app, *session);
            (void)co_await refresh;
            continue;
        }
        // The body is examined whatever the status is; only recognised image bytes end the loop
        // with a picture.
        const auto bytes = decode_avatar_reply(reply.body);
        if (bytes)
            picture = image_data_url(*bytes);
        // A user without a picture is ordinary (the service answers 404), so this is news, not
        // a warning.
        if (!picture)
            qCInfo(lcInfra).noquote()
                << QStringLiteral("avatar: HTTP %1, %2 bytes without an image")
                       .arg(reply.status)
                       .arg(reply.body.size());
    }
    if (picture) {
        m->infra_avatar.set(picture);
        auto shown = announce(app);
        co_await shown;
        co_return;
    }
    // The next fetch may start 15 s from now.
    const auto now = std::chrono::steady_clock::now();
    // schedule_avatar_fetch wants 60 s since the noted time, so setting it back by 45 leaves 15:
    // at clock time 100 s it becomes 55 s, and a fetch may start from 115 s. A steady clock that
    // has not yet reached 45 s cannot be set back that far, so none is stored and the next fetch
    // may start at once.
    const auto back = now.time_since_epoch() >= 45s
        ? std::optional(now - 45s)
        : std::optional<std::chrono::steady_clock::time_point>();
    m->last_avatar_fetch.set(back);
}

QCoro::Task<void> pick_avatar(host::AppHost &app)
{
    host::AppHost *a = &app;
    auto hide = host::on_main([a] {
        if (!a->state<kernel::AppState>().tabs)
            return false;
        // Remembers the earlier state, so that a view already hidden stays hidden after the
        // dialog. The table's lock ends with this statement, before set_view_hidden runs.
        const bool was = tabs::tabs_state(*a).table.lock()->view_hidden;
        tabs::tab_ops(*a).set_view_hidden(true);
        return was;
    });
    const bool was_hidden = co_await hide;
    auto pick = avatar_chooser().get()(app);
    const std::optional<QUrl> chosen = co_await pick;
    auto restore = host::on_main([a, was_hidden] {
        if (a->state<kernel::AppState>().tabs)
            tabs::tab_ops(*a).set_view_hidden(was_hidden);
    });
    // Comes before the test for a cancelled dialog, so the view returns to its earlier state on
    // that path too.
    co_await restore;
    if (!chosen)
        co_return;
    // Each outcome except cancelling ends in one toast: the result of storing and uploading, or
    // the text of the step that failed.
    std::string message;
    if (!chosen->isLocalFile()) {
        message = chosen->toString().toStdString() + " is not a file";
    } else {
        QFile file(chosen->toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) {
            message = file.errorString().toStdString();
        } else {
            const QByteArray bytes = file.readAll();
            const core::Result<QByteArray> png = kernel::decode_image(bytes);
            if (!png) {
                message = png.error();
            } else {
                auto kept = keep_and_upload(app, *png);
                const core::Result<std::string> done = co_await kept;
                message = done ? *done : done.error();
            }
        }
    }
    kernel::emit_to_ui("ui:toast", message);
}

QCoro::Task<void> use_service_avatar(host::AppHost &app)
{
    // Only the active mark is cleared; the history stays selectable and nothing is sent to the
    // service.
    if (MireloState *m = mirelo_state(app))
        clear_active_avatar(*m->avatar_store.lock());
    auto shown = announce(app);
    co_await shown;
}

namespace {

// Makes entry `index` active, or removes it; the picture goes to the service (withdrawn when the
// removed entry was the active one). The upload's outcome is not shown.
QCoro::Task<void> change_history(host::AppHost &app, uint64_t index, bool remove)
{
    std::optional<QByteArray> bytes;
    if (MireloState *m = mirelo_state(app)) {
        auto store = m->avatar_store.lock();
        bytes = remove ? remove_avatar(*store, index) : use_avatar(*store, index);
    }
    auto shown = announce(app);
    co_await shown;
    // Empty for an index past the end, a picture that could not be read, or the removal of an
    // entry that was not active. Deleting entry 2 while entry 0 is active therefore sends nothing.
    if (bytes) {
        auto sent = upload_avatar(app, *bytes, remove);
        (void)co_await sent;
    }
}

} // namespace

QCoro::Task<void> use_history_avatar(host::AppHost &app, uint64_t index)
{
    auto changed = change_history(app, index, false);
    co_await changed;
}

// Deleting the active entry leaves none active; no older entry takes its place.
QCoro::Task<void> delete_history_avatar(host::AppHost &app, uint64_t index)
{
    auto changed = change_history(app, index, true);
    co_await changed;
}

} // namespace velok::infra
