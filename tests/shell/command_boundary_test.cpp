#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <set>

#include "kernel/catalogue.h"
#include "kernel/command.h"
#include "shell/setup.h"

using namespace velok;

namespace {

QString owner_folder(std::string_view owner)
{
    return qEnvironmentVariable("VELOK_SOURCE_DIR") + "/app/"
        + QString::fromUtf8(owner.data(), qsizetype(owner.size()));
}

// A folder of the program is built when it holds command bodies.
bool owner_is_built(std::string_view owner)
{
    return !QDir(owner_folder(owner)).entryList({ "*_commands.cpp" }, QDir::Files).isEmpty();
}

// The text of every *_commands.cpp of a folder, where its bindings are.
QByteArray binding_sources(std::string_view owner)
{
    QByteArray all;
    const QDir dir(owner_folder(owner));
    for (const QString &name : dir.entryList({ "*_commands.cpp" }, QDir::Files)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

// Rows of built folders whose bodies are still to come (none at present). A row leaves this
// list the moment its body is bound (the walk fails while it stays listed).
const std::set<std::string_view> k_pending {};

} // namespace

// Every row whose folder is part of the program has its body bound, and of the row's kind:
// the front-end never meets "Command … not found" for a command the program has.
TEST(CommandBoundary, EveryRowOfABuiltFolderHasItsBody)
{
    ASSERT_TRUE(QFileInfo(qEnvironmentVariable("VELOK_SOURCE_DIR") + "/app/kernel").isDir());
    shell::register_all_commands();
    int checked = 0;
    for (const kernel::CommandRow &row : kernel::catalogue()) {
        if (!owner_is_built(row.owner))
            continue;
        ++checked;
        const kernel::BoundCommand *bound = kernel::bound_command(row.name);
        if (k_pending.count(row.name)) {
            EXPECT_EQ(bound, nullptr) << row.name << " is bound now: take it off the pending list";
            continue;
        }
        if (!bound) {
            ADD_FAILURE() << row.name << " (" << row.owner << ") has no body";
            continue;
        }
        // The owner is where a reader looks for the body: its folder binds the row.
        EXPECT_TRUE(binding_sources(row.owner).contains(
            "\"" + QByteArray(row.name.data(), qsizetype(row.name.size())) + "\""))
            << row.name << " is not bound in app/" << row.owner << "/*_commands.cpp";
        if (row.runs == kernel::Runs::main)
            EXPECT_TRUE(bound->main && !bound->task) << row.name << " must run on the main thread";
        else
            EXPECT_TRUE(bound->task && !bound->main) << row.name << " must run as a task";
    }
    // The shell's own rows are always there, so the walk saw something.
    EXPECT_GT(checked, 0);
}

TEST(CommandBoundary, EveryOwnerNamesAFolderOfTheLayout)
{
    static const std::set<std::string_view> folders { "shell", "settings", "history", "tabs",
        "agent", "infra", "services", "messenger", "speech", "studio" };
    for (const kernel::CommandRow &row : kernel::catalogue())
        EXPECT_TRUE(folders.count(row.owner)) << row.name << " names owner " << row.owner;
}
