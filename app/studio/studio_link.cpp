/*
 * Tests an API key by listing the studio's models with it, and gives the stored key or a started
 * studio to callers whose base URL is the studio's API. studio_connect works in a fixed order: key
 * form, start, model list, save, announcement. A new key is therefore stored only after the studio
 * has accepted it.
 */
#include "studio/studio_link.h"

#include "core/source_text.h"
#include "core/text.h"
#include "net/fetch.h"
#include "settings/vault.h"
#include "studio/studio_rules.h"
#include "studio/studio_server.h"
#include "studio/studio_state.h"
#include "studio/studio_status.h"

namespace velok::studio {

namespace {

using Models = core::Result<std::vector<std::string>>;

QCoro::Task<core::Result<json>> list_models(StudioState &state, const std::string &key)
{
    net::Request request;
    request.url = QUrl(studio_url(state) + QStringLiteral("/v1/models"));
    request.idle_limit = std::chrono::milliseconds(15'000);
    request.redirects = net::Redirects::follow;
    request.credentials
        = { { "Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(key) } };
    // The key is for the studio alone: a redirect elsewhere ends here as the studio's answer.
    request.on_redirect = [home = request.url](const QUrl &to, net::Headers &) {
        return net::same_origin(home, to);
    };
    auto fetching = net::fetch(std::move(request));
    const net::Reply reply = co_await fetching;
    const int status = reply.status;
    if (status == 0)
        co_return core::fail(reply.detail.toStdString());
    if (status == 401)
        co_return core::fail(std::string(core::source_text(
            "Студия не приняла ключ: создайте новый в её настройках (Settings → API)")));
    if (status < 200 || status > 299)
        co_return core::fail(
            QString::fromUtf8(core::source_text("Студия ответила {0}").data())
                .replace(QLatin1String("{0}"), QString::fromStdString(status_with_reason(status)))
                .toStdString());
    const QByteArray &body = reply.body;
    // A successful answer that is not JSON becomes an ordinary failure here instead of an
    // exception in studio_connect.
    try {
        co_return json::parse(body.constData(), body.constData() + body.size());
    } catch (const json::exception &e) {
        co_return core::fail(e.what());
    }
}

} // namespace

QCoro::Task<Models> studio_connect(std::shared_ptr<StudioState> state, std::string key)
{
    std::string trimmed(core::trim_white_space(key));
    bool is_new = true;
    // Input of nothing but white space falls back to the stored key, which is neither checked for
    // form nor saved again.
    if (trimmed.empty()) {
        trimmed = state->key.get();
        is_new = false;
        if (trimmed.empty())
            co_return core::fail(std::string(core::source_text("Нужен API-ключ студии")));
    } else if (auto form = check_key_form(trimmed); !form) {
        co_return core::fail(form.error());
    }
    // Comes after the form check, so a malformed key costs no start, and before the listing, which
    // needs a studio that answers.
    auto starting = start_studio_process(state);
    if (auto started = co_await starting; !started)
        co_return core::fail(started.error());
    auto listing = list_models(*state, trimmed);
    auto reply = co_await listing;
    if (!reply)
        co_return core::fail(reply.error());
    // The guard's block ends before the next co_await: a std::mutex must be unlocked by the thread
    // that locked it, and a coroutine may not resume on the same one.
    if (is_new) {
        // One save at a time: the file and the key in memory stay the same key.
        std::lock_guard saving(state->key_save);
        // Sealed first: if that fails, the key in memory is still the old one.
        if (auto sealed = settings::seal_file(state->key_path, QByteArray::fromStdString(trimmed));
            !sealed)
            co_return core::fail(sealed.error());
        state->key.set(trimmed);
    }
    std::vector<std::string> ids = model_ids_from_reply(*reply);
    auto announced = emit_studio_state(*state);
    co_await announced;
    co_return ids;
}

std::optional<std::string> studio_key_for_base_url(StudioState &state, const std::string &base_url)
{
    if (!is_studio_api(base_url, studio_url(state), true))
        return std::nullopt;
    // With no key stored this is a present but empty text, not nullopt.
    return state.key.get();
}

QCoro::Task<core::Result<void>> ensure_studio_running(
    std::shared_ptr<StudioState> state, std::string base_url)
{
    // Another service's URL counts as success with nothing done, so a caller need not test the URL
    // first.
    if (!is_studio_api(base_url, studio_url(*state), false))
        co_return core::Result<void>();
    auto probe = studio_health_ok(*state);
    if (co_await probe)
        co_return core::Result<void>();
    // A studio that is not installed is no failure either: nothing starts and the caller goes on.
    if (!find_studio_endpoint(*state))
        co_return core::Result<void>();
    auto starting = start_studio_process(state);
    auto started = co_await starting;
    if (!started)
        co_return core::fail(started.error());
    co_return core::Result<void>();
}

} // namespace velok::studio
