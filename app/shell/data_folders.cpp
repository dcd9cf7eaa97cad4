/*
 * Settles where the program keeps its files and clears what earlier runs left behind. The steps
 * build on each other: migrate_data_folder yields the folder, data_layout derives the subfolder
 * paths from it, and migrate_data_files creates those and moves the flat files in. A step that
 * fails leaves the old file or folder in place, and the clean-up functions hand back text lines
 * for what they did. Private folders are tied together by name: private_data_dir writes the
 * process id into it, and remove_stale_private_dirs reads it back to learn whether the owner still
 * runs.
 */
#include "shell/data_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "context/builtin_config.h"
#include "core/files.h"
#include "os/known_folders.h"
#include "shell/log.h"

namespace velok::shell {

namespace {

// QFileInfo::exists follows links, so alone it would call a dangling link absent, and a rename
// onto that path would replace the link.
bool exists(const QString &path)
{
    // Metadata that can be read, the way a symlink to nowhere still counts.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// Shortens a path for the log: with base "/d/app", "/d/app/chat/x" becomes "chat/x". The slash in
// the test keeps "/d/app2/x" from matching; a path outside the base, or the base itself, comes
// back whole.
QString relative_to(const QString &data_dir, const QString &path)
{
    const QString base = QDir::cleanPath(data_dir);
    const QString p = QDir::cleanPath(path);
    if (p.startsWith(base + QLatin1Char('/')))
        return p.mid(base.size() + 1);
    return p;
}

} // namespace

std::optional<QString> migrate_data_folder(const std::optional<QString> &base)
{
    if (!base)
        return std::nullopt;
    QDir dir(*base);
    const QString fresh = dir.filePath(QLatin1String(k_app_folder));
    const QString old
        = dir.filePath(QString::fromUtf8(context::builtin_config().former_identifier.data(),
            qsizetype(context::builtin_config().former_identifier.size())));
    // When both folders exist the new one is used and the old one is left untouched; when neither
    // does, the new path is returned without being created.
    if (!exists(fresh) && exists(old)) {
        if (std::rename(QFile::encodeName(old).constData(), QFile::encodeName(fresh).constData())
            != 0) {
            qCWarning(lcShell).noquote()
                << "data folder" << old << "->" << fresh << ":" << std::strerror(errno);
            // The data is still under the old name, so the run goes on there instead of starting
            // with an empty folder.
            return old;
        }
    }
    return fresh;
}

DataLayout data_layout(const QString &data_dir)
{
    QDir d(data_dir);
    return DataLayout { d.filePath(QStringLiteral("secure")),
        d.filePath(QStringLiteral("settings")), d.filePath(QStringLiteral("chat")),
        d.filePath(QStringLiteral("history")), d.filePath(QStringLiteral("avatars")) };
}

QStringList migrate_data_files(const DataLayout &layout, const QString &data_dir)
{
    // Sealed or not, what lies in the data folder is nobody else's business.
    for (const QString &sub :
        { layout.secure, layout.settings, layout.chat, layout.history, layout.avatars })
        core::make_owner_folder(sub);

    QDir data(data_dir);
    const struct
    {
        QString old_name;
        QString new_path;
    } rows[] = {
        { QStringLiteral("cookie.json"),
            QDir(layout.secure).filePath(QStringLiteral("infra.json")) },
        { QStringLiteral("passwords.json"),
            QDir(layout.secure).filePath(QStringLiteral("passwords.json")) },
        { QStringLiteral("MireloStorage.json"),
            QDir(layout.secure).filePath(QStringLiteral("mirelo-storage.json")) },
        { QStringLiteral("vault.key"), QDir(layout.secure).filePath(QStringLiteral("vault.key")) },
        { QStringLiteral("vault.key.bad"),
            QDir(layout.secure).filePath(QStringLiteral("vault.key.bad")) },
        { QStringLiteral("vault-keyring"),
            QDir(layout.secure).filePath(QStringLiteral("vault-keyring")) },
        { QStringLiteral("settings.json"),
            QDir(layout.settings).filePath(QStringLiteral("settings.json")) },
        { QStringLiteral("zarn-sessions"), layout.chat },
        { QStringLiteral("vault.log"), data.filePath(QStringLiteral("vault.log.old")) },
    };

    QStringList log;
    for (const auto &row : rows) {
        const QString old_path = data.filePath(row.old_name);
        if (!exists(old_path))
            continue;
        // An empty folder (just created above) gives way to the old one.
        QFileInfo target(row.new_path);
        // A link to a folder is left alone, and a folder with anything in it, hidden entries
        // included, stays and blocks the move below. This matters for "zarn-sessions", whose
        // target is the chat folder itself.
        if (target.isDir() && !target.isSymLink()) {
            QDir dir(row.new_path);
            if (dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                QDir().rmdir(row.new_path);
        }
        if (exists(row.new_path))
            continue; // nothing is overwritten
        // A failed move is skipped without a log line; the old file stays, so the next call tries
        // it again.
        if (std::rename(QFile::encodeName(old_path).constData(),
                QFile::encodeName(row.new_path).constData())
            != 0)
            continue;
        log.push_back(
            row.old_name + QStringLiteral("\n moved to ") + relative_to(data_dir, row.new_path));
    }
    // The old vault.log is not kept: the last row only moves it aside to this name, and it is
    // deleted here.
    QFile::remove(data.filePath(QStringLiteral("vault.log.old")));
    return log;
}

QStringList remove_stale_temporaries(
    const DataLayout &layout, const QString &data_dir, const std::optional<QString> &webview_dir)
{
    QStringList dirs
        = { data_dir, layout.secure, layout.settings, layout.chat, layout.history, layout.avatars };
    // The engine's profile preferences are edited in place before the engine starts.
    if (webview_dir)
        dirs << QDir(*webview_dir).filePath(QStringLiteral("EBWebView"));
    QStringList notes;
    for (const QString &dir : dirs) {
        // The core function handles one folder and returns bare file names, so the folder is
        // joined back on before the path is shortened.
        for (const QString &name : core::remove_stale_temporaries(dir))
            notes << relative_to(data_dir, QDir(dir).filePath(name))
                    + QStringLiteral(": stale temporary file removed");
    }
    return notes;
}

namespace {

constexpr char k_private_prefix[] = "velok-private-";

// The process id in a private folder's name ("velok-private-", the id, "-" and the six letters
// or digits that mkdtemp draws); nothing for any other name.
std::optional<pid_t> private_dir_pid(const QString &name)
{
    const QString prefix = QLatin1String(k_private_prefix);
    if (!name.startsWith(prefix))
        return std::nullopt;
    // For "velok-private-4711-aB3xY9" the prefix takes 14 characters, the next dash is at 18 and
    // the size is 25, so 25 - 18 - 1 = 6 characters remain for the suffix.
    const qsizetype dash = name.indexOf(QLatin1Char('-'), prefix.size());
    if (dash < 0 || name.size() - dash - 1 != 6)
        return std::nullopt;
    const QStringView digits = QStringView(name).mid(prefix.size(), dash - prefix.size());
    const QStringView suffix = QStringView(name).mid(dash + 1);
    auto ascii_alnum = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    };
    // Ten digits are enough for a 32-bit id and cannot overflow qlonglong; 9999999999 passes here
    // but fails the pid_t limit below. A leading zero is refused, so each id has one spelling.
    if (digits.isEmpty() || digits.size() > 10 || digits.startsWith(u'0')
        || !std::all_of(
            digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })
        || !std::all_of(suffix.begin(), suffix.end(), ascii_alnum))
        return std::nullopt;
    bool ok = false;
    const qlonglong pid = digits.toLongLong(&ok);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid_t(pid);
}

// Only a process that is known to be gone: one of another user, or one the system will not
// tell of, counts as running.
bool process_gone(pid_t pid)
{
    // Signal 0 sends nothing and only checks the target. The id must be positive, as
    // private_dir_pid ensures, because kill treats zero and negative values as process groups.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

QStringList remove_stale_private_dirs(const QString &temp_dir)
{
    QStringList notes;
    const QDir temp(temp_dir);
    const QStringList names = temp.entryList({ QLatin1String(k_private_prefix) + QLatin1Char('*') },
        QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const auto pid = private_dir_pid(name);
        // The folder carrying this process's own id may be in use right now.
        if (!pid || *pid == ::getpid())
            continue;
        const QString path = temp.filePath(name);
        struct stat st
        {
        };
        // lstat looks at the entry itself, so a link put under this name after the listing is not
        // taken for a folder.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        if (!process_gone(*pid))
            continue;
        // Links inside are removed, never followed.
        if (QDir(path).removeRecursively())
            notes << name + QStringLiteral(": private folder of an ended window removed");
        else
            notes << name + QStringLiteral(": private folder of an ended window not removed");
    }
    return notes;
}

std::optional<QString> logs_dir()
{
    auto local = os::local_app_data();
    if (!local)
        return std::nullopt;
    return QDir(*local).filePath(QStringLiteral("%1/logs").arg(QLatin1String(k_app_folder)));
}

// Concurrent first callers wait for the one creation. If it fails the path stays empty for the
// whole run, since call_once does not try again.
QString private_data_dir()
{
    static std::once_flag once;
    static QString path;
    std::call_once(once, [] {
        // Must keep the form that private_dir_pid parses, or later runs would not recognise the
        // leftover.
        const QString prefix = QStringLiteral("velok-private-%1-").arg(::getpid());
        // A fresh folder every run: a leftover of a crashed run, or a folder another user made
        // first, is never opened.
        if (auto dir = os::make_private_dir(os::temp_dir(), prefix))
            path = *dir;
    });
    return path;
}

} // namespace velok::shell
