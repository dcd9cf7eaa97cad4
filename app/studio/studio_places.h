#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace velok::studio {

// Where the studio's server listens; the tests move it to a free port.
inline constexpr char k_studio_host[] = "127.0.0.1";
inline constexpr quint16 k_studio_port = 8888;
inline constexpr char k_health_path[] = "/api/health";

// The environment the studio's places depend on, read once per question.
struct StudioEnv
{
    bool self_test = false; // ZARN_E2E is set
    std::optional<QString> studio_url; // VELOK_STUDIO_URL
    std::optional<QString> studio_home; // UNSLOTH_STUDIO_HOME
    std::optional<QString> profile; // the user's home folder
};

// The server's base URL, never ending in "/": in the self-test mode VELOK_STUDIO_URL stands in.
QString studio_base_url(const StudioEnv &env, quint16 port = k_studio_port);
// In the self-test mode with VELOK_STUDIO_URL there is no program to look for or start.
bool studio_program_disabled(const StudioEnv &env);

// The setting `studioHome` trimmed; none when nothing is left.
std::optional<QString> custom_home_from_setting(const QString &setting);
// The custom home, else UNSLOTH_STUDIO_HOME when not empty, else "~/.unsloth/studio".
std::optional<QString> studio_home_from(const std::optional<QString> &custom, const StudioEnv &env);
// The places the program may be, in the order they are tried.
QStringList studio_program_candidates(
    const std::optional<QString> &home, bool custom_set, const StudioEnv &env);
// The first candidate that is a regular file (a link counts by its target).
std::optional<QString> first_program(const QStringList &candidates);

// The variables a child of the studio gets inside a custom home, in order.
std::vector<std::pair<QString, QString>> studio_child_variables(const QString &custom_home);

} // namespace velok::studio
