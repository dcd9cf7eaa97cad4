/*
 * Resolves the user's standard folders from environment variables, with fixed fallbacks, and
 * creates private directories. The variable lookups share one helper that treats an unset, empty
 * or relative value as absent, so a bad value leads to the fallback, not to an error. The
 * configuration folder also leads to the file that can name the download folder. A folder returned
 * by the lookups need not exist.
 */
#include "os/known_folders.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cstdlib>
#include <sys/stat.h>

namespace velok::os {

namespace {

std::optional<QString> env_path(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    QString p = QString::fromLocal8Bit(v);
    // XDG paths must be absolute; relative ones are ignored by the XDG base-directory rules.
    if (!QDir::isAbsolutePath(p))
        return std::nullopt;
    return QDir::cleanPath(p);
}

} // namespace

std::optional<QString> home_dir()
{
    return env_path("HOME");
}

std::optional<QString> roaming_app_data()
{
    if (auto p = env_path("XDG_CONFIG_HOME"))
        return p;
    if (auto h = home_dir())
        return *h + QStringLiteral("/.config");
    return std::nullopt;
}

std::optional<QString> local_app_data()
{
    if (auto p = env_path("XDG_DATA_HOME"))
        return p;
    if (auto h = home_dir())
        return *h + QStringLiteral("/.local/share");
    return std::nullopt;
}

QString temp_dir()
{
    if (auto p = env_path("TMPDIR"))
        return *p;
    return QStringLiteral("/tmp");
}

std::optional<QString> download_dir()
{
    auto home = home_dir();
    auto config = roaming_app_data();
    if (config) {
        QFile f(*config + QStringLiteral("/user-dirs.dirs"));
        if (f.open(QIODevice::ReadOnly)) {
            // Anchored to the trimmed line, so a commented-out entry starting with "#" does not
            // match.
            static const QRegularExpression re(QStringLiteral("^XDG_DOWNLOAD_DIR=\"(.*)\"$"));
            while (!f.atEnd()) {
                QString line = QString::fromUtf8(f.readLine()).trimmed();
                auto m = re.match(line);
                if (!m.hasMatch())
                    continue;
                QString v = m.captured(1);
                // With home "/home/u", "$HOME/Saved" loses its first five characters and becomes
                // "/home/u/Saved".
                if (v.startsWith(QStringLiteral("$HOME"))) {
                    if (!home)
                        break;
                    v = *home + v.mid(5);
                }
                // A relative value is passed over and the scan goes on to later lines.
                if (QDir::isAbsolutePath(v))
                    return QDir::cleanPath(v);
            }
        }
    }
    if (home)
        return *home + QStringLiteral("/Downloads");
    return std::nullopt;
}

std::optional<QString> make_private_dir(const QString &parent, const QString &prefix)
{
    QDir().mkpath(parent);
    // mkdtemp writes the chosen name over the six X characters in this buffer, so it must be
    // writable and afterwards holds the real path.
    QByteArray templ
        = QFile::encodeName(parent + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing one.
    if (!::mkdtemp(templ.data()))
        return std::nullopt;
    return QFile::decodeName(templ);
}

} // namespace velok::os
