/*
 * Works out a local server's address, its home folder, the paths where its program may be, and the
 * environment variables for its children. The answers build on each other: the trimmed setting
 * gives the custom home, that and the environment give the home, and the home gives the
 * candidates. Only first_program looks at the disk; the rest compute from their arguments.
 */
#include "studio/studio_places.h"

#include <QDir>
#include <QFileInfo>

#include "core/text.h"

namespace velok::studio {

namespace {

QString join(const QString &base, std::initializer_list<const char *> parts)
{
    QString out = base;
    // Parts must be relative: filePath() returns an absolute one unchanged, dropping the base.
    for (const char *p : parts)
        out = QDir(out).filePath(QString::fromUtf8(p));
    return out;
}

} // namespace

bool studio_program_disabled(const StudioEnv &env)
{
    return env.self_test && env.studio_url.has_value();
}

QString studio_base_url(const StudioEnv &env, quint16 port)
{
    if (studio_program_disabled(env)) {
        QString url = *env.studio_url;
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        return url;
    }
    return QStringLiteral("http://%1:%2").arg(QLatin1String(k_studio_host)).arg(port);
}

std::optional<QString> custom_home_from_setting(const QString &setting)
{
    const QByteArray utf8 = setting.toUtf8();
    // A view into `utf8`, which must live until the result is built.
    const std::string_view trimmed
        = core::trim_white_space(std::string_view(utf8.constData(), size_t(utf8.size())));
    if (trimmed.empty())
        return std::nullopt;
    return QString::fromUtf8(trimmed.data(), qsizetype(trimmed.size()));
}

std::optional<QString> studio_home_from(const std::optional<QString> &custom, const StudioEnv &env)
{
    if (custom)
        return custom;
    // An empty variable counts as unset.
    if (env.studio_home && !env.studio_home->isEmpty())
        return env.studio_home;
    if (env.profile)
        return join(*env.profile, { ".unsloth", "studio" });
    return std::nullopt;
}

QStringList studio_program_candidates(
    const std::optional<QString> &home, bool custom_set, const StudioEnv &env)
{
    if (studio_program_disabled(env) || !home)
        return {};
    // The installer's virtual environment keeps its programs in "bin" on this system.
    QStringList out { join(*home, { "unsloth_studio", "bin", "unsloth" }) };
    // A custom home limits the search to itself, so a program in "~/.local/bin" is not picked
    // instead.
    if (!custom_set && env.profile)
        out << join(*env.profile, { ".local", "bin", "unsloth" });
    return out;
}

std::optional<QString> first_program(const QStringList &candidates)
{
    for (const QString &c : candidates) {
        const QFileInfo info(c);
        if (info.exists() && info.isFile())
            return c;
    }
    return std::nullopt;
}

std::vector<std::pair<QString, QString>> studio_child_variables(const QString &custom_home)
{
    // Only the path is built; no folder is created here.
    const QString tmp = join(custom_home, { "tmp" });
    return {
        { QStringLiteral("UNSLOTH_STUDIO_HOME"), custom_home },
        { QStringLiteral("UV_CACHE_DIR"), join(custom_home, { "cache", "uv" }) },
        { QStringLiteral("UV_PYTHON_INSTALL_DIR"), join(custom_home, { "python" }) },
        { QStringLiteral("HF_HOME"), join(custom_home, { "huggingface" }) },
        { QStringLiteral("TEMP"), tmp },
        { QStringLiteral("TMP"), tmp },
        { QStringLiteral("TMPDIR"), tmp },
    };
}

} // namespace velok::studio
