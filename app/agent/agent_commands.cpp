/*
 * Implements the chat commands: streaming a model's reply, listing models, storing sessions and
 * reading attachments. Each handler is a coroutine that reads its JSON arguments, awaits the slow
 * work and answers with JSON or an error text. Session reads, writes and deletions and the reading
 * of files go through on_pool, away from the calling thread. The handlers meet in the shared
 * program state: the request id in the abort registry ties llm_abort to a running llm_stream, and
 * the stored settings supply address and key. Nothing is callable until register_agent_commands
 * has bound the names.
 */
#include "agent/agent_commands.h"

#include <QFileDialog>
#include <QFuture>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "agent/attachments.h"
#include "agent/file_kinds.h"
#include "agent/llm_aborts.h"
#include "agent/llm_http.h"
#include "agent/llm_rules.h"
#include "agent/session_store.h"
#include "agent/studio_link.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "host/window.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "kernel/channel.h"
#include "kernel/command.h"
#include "kernel/ui_windows.h"
#include "settings/settings_apply.h"
#include "settings/settings_store.h"

namespace velok::agent {

namespace {

using kernel::CommandContext;
using kernel::CommandResult;

// Bounds only the model list; llm_stream passes no time limit to stream_chat.
constexpr std::chrono::milliseconds k_models_time_limit { 15000 };

struct StoredLlm
{
    std::string base_url;
    std::string key;
};

// Copies address and key under one lock, so they belong to the same state of the settings, and
// releases the lock on return, before a caller awaits anything. Without a settings store both are
// empty.
StoredLlm stored_llm(kernel::AppState &state)
{
    if (!state.settings)
        return {};
    auto store = state.settings->lock();
    return { store->settings.llm_base_url, store->settings.llm_api_key };
}

// Runs file work on the blocking pool; a task that throws fails the command with its text.
template <class F> QFuture<CommandResult> on_pool(F fn)
{
    // The callable runs on another thread and may outlast the caller's scope, so it must own what
    // it uses. `mutable` lets it move its captures out, as agent_file_data does.
    return QtConcurrent::run([fn = std::move(fn)]() mutable -> CommandResult {
        try {
            return fn();
        } catch (const std::exception &e) {
            return core::fail(std::string("the file task failed: ") + e.what());
        } catch (...) {
            return core::fail("the file task failed");
        }
    });
}

QCoro::Task<CommandResult> llm_stream(CommandContext ctx, json args)
{
    const std::string id = kernel::arg::text(args, "requestId");
    const std::string body = kernel::arg::text(args, "body");
    const auto channel = kernel::Channel::from_arg(ctx, args["onChunk"]);
    // Tested before the studio is started, so a request whose reply has nowhere to go starts
    // nothing.
    if (!channel || !ctx.state.llm_aborts)
        co_return core::fail("no channel for the reply");
    // A snapshot: settings changed during the awaits below do not affect this request.
    const StoredLlm llm = stored_llm(ctx.state);
    auto studio = ensure_studio_running(llm.base_url);
    if (auto started = co_await std::move(studio); !started)
        co_return core::fail(started.error());
    // The studio gets its own key (perhaps none), never the agent's.
    const std::string key = studio_key_for_base_url(llm.base_url).value_or(llm.key);
    const std::string url = chat_completions_url(llm.base_url);

    // An own reference keeps the registry alive over the await, since remove is called on it
    // afterwards.
    std::shared_ptr<LlmAborts> aborts = ctx.state.llm_aborts;
    std::shared_ptr<AbortHandle> handle = aborts->register_request(id);
    // Each callback holds its own copy of the channel, because the sink is moved into the stream
    // and used while this coroutine is suspended.
    ChunkSink sink { [c = *channel](const std::string &chunk) { return c.send(json(chunk)); },
        [c = *channel] { return c.end(); } };
    auto streaming = stream_chat(url, key, body, std::move(handle), std::move(sink));
    core::Result<LlmStreamResult> outcome = co_await std::move(streaming);
    // Comes before the outcome is looked at, so the id leaves the registry after a failed stream
    // as well as a completed one.
    aborts->remove(id);
    if (!outcome)
        co_return core::fail(outcome.error());
    co_return outcome->to_json();
}

// Answers null whatever the registry did with the id; the outcome of the stream itself is reported
// by the llm_stream call that is still waiting.
QCoro::Task<CommandResult> llm_abort(CommandContext ctx, json args)
{
    if (ctx.state.llm_aborts)
        ctx.state.llm_aborts->abort_llm_request(kernel::arg::text(args, "requestId"));
    co_return json();
}

QCoro::Task<CommandResult> llm_models(CommandContext ctx, json args)
{
    // The address comes from the arguments, not the settings, so models can be listed for an
    // address that is not stored. models_key receives the passed key, the studio's key and the
    // stored pair, and picks among them.
    const std::string base = normalized_base(kernel::arg::text(args, "baseUrl"));
    const StoredLlm llm = stored_llm(ctx.state);
    const std::string key = models_key(kernel::arg::text(args, "apiKey"), base,
        studio_key_for_base_url(base), llm.base_url, llm.key);
    auto studio = ensure_studio_running(base);
    if (auto started = co_await std::move(studio); !started)
        co_return core::fail(started.error());
    auto fetching = fetch_model_ids(models_url(base), key, k_models_time_limit);
    auto ids = co_await std::move(fetching);
    if (!ids)
        co_return core::fail(ids.error());
    co_return json(*ids);
}

QCoro::Task<CommandResult> sessions_list(CommandContext ctx, json)
{
    // Without a store the answer is an empty list, so the caller gets an array in either case. The
    // list is asked for directly, not through on_pool.
    co_return ctx.state.sessions ? ctx.state.sessions->list_sessions() : json::array();
}

QCoro::Task<CommandResult> session_get(CommandContext ctx, json args)
{
    std::shared_ptr<SessionStore> store = ctx.state.sessions;
    if (!store)
        co_return json();
    // The task holds its own shared pointer, so the store outlives the read even if the program
    // state lets go of it meanwhile.
    QFuture<CommandResult> reading
        = on_pool([store, id = kernel::arg::text(args, "id")]() -> CommandResult {
              return store->get_session(id);
          });
    co_return co_await reading;
}

QCoro::Task<CommandResult> session_save(CommandContext ctx, json args)
{
    std::shared_ptr<SessionStore> store = ctx.state.sessions;
    // Reading and deleting answer quietly without a store, but saving has to fail, or the caller
    // would take an unsaved chat for a stored one.
    if (!store)
        co_return core::fail("no chat store in this run");
    // With `keep` ({log, messages}: counts), the session holds only the entries after the ones
    // the stored chat keeps.
    std::optional<std::pair<size_t, size_t>> keep;
    // A missing `keep`, or one that is not an object, means the whole session is saved.
    if (const auto k = args.find("keep"); k != args.end() && k->is_object()) {
        const json log = k->value("log", json()), messages = k->value("messages", json());
        // A missing count reads as null and is refused here along with negative and fractional
        // numbers, so the conversions to size_t below cannot change a value's sign. {log: 12,
        // messages: 5} passes and becomes the pair (12, 5).
        if (!log.is_number_unsigned() || !messages.is_number_unsigned())
            co_return core::fail("keep needs the counts of log entries and messages");
        keep = { log.get<size_t>(), messages.get<size_t>() };
    }
    // The session can be moved out because `args` is this coroutine's own copy; a long chat is not
    // duplicated on its way to the pool.
    QFuture<CommandResult> saving
        = on_pool([store, keep, session = std::move(args["session"])]() -> CommandResult {
              auto saved = keep ? store->save_session_tail(session, keep->first, keep->second)
                                : store->save_session(session);
              if (!saved)
                  return core::fail(saved.error());
              return json();
          });
    co_return co_await saving;
}

QCoro::Task<CommandResult> session_delete(CommandContext ctx, json args)
{
    std::shared_ptr<SessionStore> store = ctx.state.sessions;
    if (!store)
        co_return json();
    // The answer is null once the deletion has run, and only an exception turns it into a failure.
    QFuture<CommandResult> deleting
        = on_pool([store, id = kernel::arg::text(args, "id")]() -> CommandResult {
              store->delete_session(id);
              return json();
          });
    co_return co_await deleting;
}

// Shows the open-file dialog on the main thread, the page view covered while it is open, and
// gives the chosen files; none when it is cancelled.
QFuture<QStringList> pick_files(host::AppHost &app, kernel::AppState &state, QString title)
{
    // QPromise cannot be copied, so the posted function and the dialog's handler share it through
    // a pointer. It is started before the future is handed out, so the waiting side sees a running
    // operation.
    auto promise = std::make_shared<QPromise<QStringList>>();
    promise->start();
    QFuture<QStringList> chosen = promise->future();
    // `app` and `state` are captured by reference and used later on the main thread, so both must
    // still exist when the posted function runs.
    host::post_to_main([&app, &state, title, promise] {
        // The finished handler shares the cover, which keeps it in place after this function
        // returns and while the dialog is open.
        auto cover = std::make_shared<kernel::NativeCover>(state.view_cover);
        auto *dialog = new QFileDialog(app.window(kernel::ui_windows().current()), title);
        dialog->setObjectName(QStringLiteral("agent-pick-files"));
        dialog->setFileMode(QFileDialog::ExistingFiles);
        // The dialog deletes itself when closed, so nothing here frees it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(
            dialog, &QFileDialog::finished, dialog, [dialog, promise, cover](int result) mutable {
                // Drops the handler's hold on the cover before the result wakes the waiting
                // command.
                cover.reset();
                // Cancelling also adds a result, an empty list, because the awaiting coroutine
                // reads one value from the future in either case.
                promise->addResult(
                    result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
                promise->finish();
            });
        // open() returns at once and leaves the main event loop running; the choice arrives
        // through the finished signal.
        dialog->open();
    });
    return chosen;
}

QCoro::Task<CommandResult> agent_pick_files(CommandContext ctx, json)
{
    const QString title = settings::localize(ctx.state, QStringLiteral("Выберите файлы для Zarn"));
    QFuture<QStringList> picking = pick_files(ctx.app, ctx.state, title);
    const QStringList files = co_await picking;
    // A cancelled dialog ends here with an empty array and no pool task.
    if (files.isEmpty())
        co_return json::array();
    // One task reads the files in the order chosen, so the records line up with the selection.
    QFuture<CommandResult> reading = on_pool([files]() -> CommandResult {
        json records = json::array();
        for (const QString &entry : files)
            records.push_back(attach_picked_entry(entry));
        return records;
    });
    co_return co_await reading;
}

QCoro::Task<CommandResult> agent_read_files(CommandContext, json args)
{
    // `paths` must be an array of strings: it is converted here, before the pool task starts.
    std::vector<std::string> paths = args["paths"].get<std::vector<std::string>>();
    QFuture<CommandResult> reading = on_pool([paths = std::move(paths)]() -> CommandResult {
        json records = json::array();
        for (const std::string &path : paths)
            records.push_back(attach_path(QString::fromStdString(path)));
        return records;
    });
    co_return co_await reading;
}

QCoro::Task<CommandResult> agent_file_data(CommandContext, json args)
{
    const std::string name = kernel::arg::text(args, "name");
    auto bytes = decode_data_url(kernel::arg::text(args, "data"));
    if (!bytes)
        co_return core::fail(bytes.error());
    // The limit applies to the decoded bytes, not the longer Base64 text, and a file of exactly
    // the limit passes. A larger one is answered with an attachment record carrying the note
    // instead of an error, and no pool task is started.
    if (std::uint64_t(bytes->size()) > k_attachment_file_limit)
        co_return unreadable_attachment(name, std::uint64_t(bytes->size()), k_too_large_note);
    // The bytes are moved into the task and on into add_attachment, so they are not copied; the
    // callable can therefore run only once.
    QFuture<CommandResult> reading
        = on_pool([name, data = std::move(*bytes)]() mutable -> CommandResult {
              return add_attachment(name, std::move(data));
          });
    co_return co_await reading;
}

} // namespace

// The strings are the names callers use, so a handler function can be renamed freely while
// changing its string breaks the callers.
void register_agent_commands()
{
    kernel::bind_task_command("llm_stream", llm_stream);
    kernel::bind_task_command("llm_abort", llm_abort);
    kernel::bind_task_command("llm_models", llm_models);
    kernel::bind_task_command("sessions_list", sessions_list);
    kernel::bind_task_command("session_get", session_get);
    kernel::bind_task_command("session_save", session_save);
    kernel::bind_task_command("session_delete", session_delete);
    kernel::bind_task_command("agent_pick_files", agent_pick_files);
    kernel::bind_task_command("agent_read_files", agent_read_files);
    kernel::bind_task_command("agent_file_data", agent_file_data);
}

} // namespace velok::agent
