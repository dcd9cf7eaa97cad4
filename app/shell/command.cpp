/*
 * Keeps the commands in one process-wide table behind a mutex; a name can hold a main body and a
 * task body side by side.
 */
#include "shell/command.h"

#include <map>
#include <mutex>

namespace velok::shell {

namespace {

std::mutex g_mutex;

std::map<std::string, BoundCommand, std::less<>> &table()
{
    static std::map<std::string, BoundCommand, std::less<>> t;
    return t;
}

} // namespace

void bind_main_command(std::string_view name, MainCommand body)
{
    std::lock_guard g(g_mutex);
    table()[std::string(name)].main = std::move(body);
}

void bind_task_command(std::string_view name, TaskCommand body)
{
    std::lock_guard g(g_mutex);
    table()[std::string(name)].task = std::move(body);
}

// Map nodes do not move on insertion, so the pointer outlives the lock; binding the name again
// changes the entry it points to.
const BoundCommand *bound_command(std::string_view name)
{
    std::lock_guard g(g_mutex);
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

} // namespace velok::shell
