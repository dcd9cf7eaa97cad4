#include "kernel/command.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernel/catalogue.h"

namespace velok::kernel {

namespace {

std::mutex g_table_mutex;

std::map<std::string, BoundCommand, std::less<>> &table()
{
    static std::map<std::string, BoundCommand, std::less<>> t;
    return t;
}

// A body for a name the catalogue lacks, or of the other kind, would never run: the front-end
// would only ever hear "not found". Such a binding is a programming error, refused at once.
void check_binding(std::string_view name, Runs runs)
{
    const CommandRow *row = find_command(name);
    if (!row)
        throw std::logic_error("command " + std::string(name) + " is not in the catalogue");
    if (row->runs != runs)
        throw std::logic_error("command " + std::string(name) + " runs as "
            + (row->runs == Runs::main ? "main" : "task") + ", not as "
            + (runs == Runs::main ? "main" : "task"));
}

} // namespace

void bind_main_command(std::string_view name, MainCommand body)
{
    check_binding(name, Runs::main);
    std::lock_guard g(g_table_mutex);
    table()[std::string(name)].main = std::move(body);
}

void bind_task_command(std::string_view name, TaskCommand body)
{
    check_binding(name, Runs::task);
    std::lock_guard g(g_table_mutex);
    table()[std::string(name)].task = std::move(body);
}

const BoundCommand *bound_command(std::string_view name)
{
    std::lock_guard g(g_table_mutex);
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

} // namespace velok::kernel
