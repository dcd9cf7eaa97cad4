/*
 * Puts a handler in front of Qt's current one that stores each message as "category: text" and
 * passes it on. The list and the previous handler are globals, so only one LogWatch may live at a
 * time: a second would clear the first one's lines and take keep as its own predecessor.
 */
#include "support/log_watch.h"

#include <QByteArray>
#include <QMessageLogContext>

#include <mutex>

#include "support/temp_folder.h"

namespace velok::test {
namespace {

// Guards g_lines, because Qt calls the handler on whichever thread logs.
std::mutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void keep(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        std::lock_guard g(g_mutex);
        g_lines.push_back(QString::fromLatin1(ctx.category ? ctx.category : "default")
            + QStringLiteral(": ") + msg);
    }
    // Called after the lock is released, so a slow handler does not hold up count() or lines().
    if (g_previous)
        g_previous(type, ctx, msg);
}

} // namespace

LogWatch::LogWatch()
{
    std::lock_guard g(g_mutex);
    g_lines.clear();
    g_previous = qInstallMessageHandler(keep);
}

LogWatch::~LogWatch()
{
    qInstallMessageHandler(g_previous);
    std::lock_guard g(g_mutex);
    g_previous = nullptr;
    g_lines.clear();
}

int LogWatch::count(const QString &part) const
{
    std::lock_guard g(g_mutex);
    int n = 0;
    for (const QString &line : g_lines)
        n += line.contains(part) ? 1 : 0;
    return n;
}

bool LogWatch::wait_for(const QString &part, int n, int timeout_ms) const
{
    return wait_until([&] { return count(part) >= n; }, timeout_ms);
}

QStringList LogWatch::lines() const
{
    std::lock_guard g(g_mutex);
    return g_lines;
}

} // namespace velok::test
