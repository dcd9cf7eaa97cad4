#include "kernel/dispatcher.h"

#include <exception>

#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/args.h"
#include "kernel/catalogue.h"
#include "kernel/channel.h"
#include "kernel/command.h"
#include "kernel/events.h"

namespace velok::kernel {

namespace {

std::string exception_text(std::string_view name)
{
    try {
        throw;
    } catch (const std::exception &e) {
        return "command " + std::string(name) + " failed: " + e.what();
    } catch (...) {
        return "command " + std::string(name) + " failed";
    }
}

// A raw-body command never fails through the dispatcher: neither a body's failure nor a call
// without a body of bytes (its body is then not run) reaches the caller.
CommandResult finish(const CommandRow &opts, CommandResult result)
{
    if (!opts.args.empty() && opts.args.front().type == ArgType::raw_body)
        return json();
    return result;
}

} // namespace

bool dispatch_command(host::AppHost &app, host::Call &call)
{
    const CommandRow *opts = find_command(call.cmd);
    if (!opts)
        return false;
    const BoundCommand *bound = bound_command(opts->name);
    if (!bound || (opts->runs == Runs::main ? !bound->main : !bound->task))
        return false;

    CommandContext ctx { app, app.state<AppState>(), call.label, call.url, call.document,
        call.window_label };
    if (opts->runs == Runs::main) {
        auto args = read_args(*opts, call.payload);
        if (!args) {
            call.reply(finish(*opts, core::fail(args.error())));
            return true;
        }
        try {
            call.reply(finish(*opts, bound->main(ctx, *args)));
        } catch (...) {
            call.reply(core::fail(exception_text(opts->name)));
        }
        return true;
    }

    // The arguments are read on the runtime too, so a big payload never holds the main thread.
    host::Runtime::instance().spawn(
        [opts, body = bound->task, ctx = std::move(ctx), payload = std::move(call.payload),
            reply = call.reply]() -> QCoro::Task<void> {
            auto args = read_args(*opts, payload);
            if (!args) {
                reply(finish(*opts, core::fail(args.error())));
                co_return;
            }
            try {
                // GCC 12: the awaited task is made in its own statement.
                auto running = body(ctx, std::move(*args));
                CommandResult result = co_await std::move(running);
                reply(finish(*opts, std::move(result)));
            } catch (...) {
                reply(core::fail(exception_text(opts->name)));
            }
        });
    return true;
}

void install_dispatcher(host::AppHost &app)
{
    host::set_command_handler([&app](host::Call &call) { return dispatch_command(app, call); });
    set_event_sink([](const QString &label, std::string_view event, const json &payload) {
        host::deliver_event(label, event, payload);
    });
    set_channel_sink(
        [](const QString &label, const QString &document, std::uint64_t id, const json &message) {
            return host::deliver_channel(label, document, id, message);
        });
}

} // namespace velok::kernel
