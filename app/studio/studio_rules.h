#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace velok::studio {

// Free space an installation needs, in whole GiB.
inline constexpr std::uint64_t k_need_gb = 20;

// What the studio status is made of, gathered one piece at a time.
struct StatusParts
{
    bool installed = false;
    std::optional<QString> home;
    bool custom = false;
    std::optional<std::uint64_t> free_gb;
    bool running = false;
    bool ours = false;
    bool installing = false;
    bool starting = false;
    QString url;
    bool agent = false;
    bool key_saved = false;
    QStringList log;
};

// The status object the settings pane draws from; every key always present.
json status_json(const StatusParts &p);
// Whether the agent's base URL, its trailing "/" removed, is the studio's API exactly.
bool agent_uses_studio(const std::string &llm_base_url, const QString &studio_url);

// Keys: OpenAI-style, so they begin "sk-"; the studio's own begin with "sk-unsloth-".
inline constexpr char k_key_prefix[] = "sk-";
inline constexpr char k_studio_key_prefix[] = "sk-unsloth-";
// A key typed by the user, trimmed: 3 to 512 bytes beginning with the prefix, or the message.
core::Result<std::string> check_key_form(const std::string &trimmed);
// The model ids of a "/v1/models" reply, loaded ones first, then by their bytes.
std::vector<std::string> model_ids_from_reply(const json &reply);
// "404 Not Found"; an unknown code gets "<unknown status code>".
std::string status_with_reason(int status);
// Whether a base URL names the studio's API: blanks trimmed (when `trim_blanks`), then every
// trailing "/", compared byte for byte.
bool is_studio_api(std::string base_url, const QString &studio_url, bool trim_blanks);

// The installer: how it ended, in the words of its failure message.
std::string exit_code_text(int exit_code);
std::string signal_text(int signal);
// A folder chosen for the studio: kept when it is called "unsloth" in any case, else the
// folder "Unsloth" inside it.
QString studio_folder_for(const QString &chosen);
// 64 hexadecimal digits in either case.
bool is_sha256_hex(const std::string &text);
bool digest_matches(const QByteArray &body, const std::string &approved_hex);

} // namespace velok::studio
