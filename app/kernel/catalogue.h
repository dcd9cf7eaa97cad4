#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace velok::kernel {

// How a command's argument is read from its call.
enum class ArgType {
    text,
    boolean,
    number,
    uint32,
    uint64,
    int32,
    int64,
    json,
    text_list,
    uint64_list,
    channel,
    raw_body,
};

struct ArgRow
{
    std::string_view key;
    ArgType type;
    bool optional = false;
};

enum class Runs {
    main, // inline on the main thread
    task, // a coroutine on the runtime thread
};

struct CommandRow
{
    std::string_view name;
    Runs runs;
    std::vector<ArgRow> args; // read in this order
    std::string_view owner; // the folder whose *_commands.cpp binds the body
};

// Every command the front-end may call, in one table.
std::span<const CommandRow> catalogue();
// Exact, case-sensitive lookup; nothing for a name outside the catalogue.
const CommandRow *find_command(std::string_view name);
// The names only, in catalogue order.
std::vector<std::string_view> command_names();

std::string_view arg_type_name(ArgType type);

} // namespace velok::kernel
