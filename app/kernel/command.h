#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::kernel {

struct AppState;

// What a command body knows of its call.
struct CommandContext
{
    host::AppHost &app;
    AppState &state;
    QString label; // the calling web view
    QString url; // its URL, read at call time
    QString document; // the calling document, which a channel argument belongs to
    QString window = QStringLiteral("main"); // the window that holds the calling web view
};

using CommandResult = core::Result<json>;
// Runs inline on the main thread.
using MainCommand = std::function<CommandResult(CommandContext &ctx, const json &args)>;
// Runs as a coroutine on the runtime thread; takes its context and arguments by value.
using TaskCommand = std::function<QCoro::Task<CommandResult>(CommandContext ctx, json args)>;

// Binds a body to a command name of the catalogue. The arguments reach it already read and
// checked against the catalogue's types. A name the catalogue lacks, or a body of the other kind
// (main or task), throws std::logic_error: the program refuses to start with it.
void bind_main_command(std::string_view name, MainCommand body);
void bind_task_command(std::string_view name, TaskCommand body);

struct BoundCommand
{
    MainCommand main;
    TaskCommand task;
};
// The bound body, or nothing when the name has none yet.
const BoundCommand *bound_command(std::string_view name);

} // namespace velok::kernel
