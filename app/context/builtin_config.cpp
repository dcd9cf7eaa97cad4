/*
 * Builds the program's fixed identity and updater settings on first use and hands out the same
 * constant object from then on. The version is written once, as text; make_config has the strict
 * parser turn it into numbers and aborts the process if that fails. A build that defines the
 * updater macros itself replaces the values given here.
 */
#include "context/builtin_config.h"

#include <charconv>

#ifndef VELOK_UPDATE_ENDPOINT
// The names in double braces stay in the string as they are; nothing here fills them in.
#define VELOK_UPDATE_ENDPOINT                                                                      \
    "https://updates.ostrel.example/velok/stable/update/{{target}}/{{arch}}/{{current_version}}"
#endif
#ifndef VELOK_UPDATE_PUBKEY
// Base64 of the two lines of the maker's minisign public-key file (key id 3411713C4EFB18E7).
#define VELOK_UPDATE_PUBKEY                                                                        \
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzQxMTcxM0M0RUZCMThFNwpSV1RuR1B0T1BIRV"   \
    "JOTzQzK3l6OTlNY1g5TXQwT3dsZDRaZ3JPcnRaNWtZdU82WXp5WlR6RHRvNAo="
#endif

namespace velok::context {

// Wants exactly three numbers and nothing behind them: "1.12.0" gives {1, 12, 0}, while "1.12",
// "1.02.0" and "1.12.0-rc1" give false. `out` is written only on success.
bool parse_semver(std::string_view text, SemVer &out)
{
    int parts[3];
    const char *p = text.data();
    const char *end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        // Catches a missing part and also a minus sign, which from_chars would accept.
        if (p == end || *p < '0' || *p > '9')
            return false;
        // No leading zeros in a semantic version number.
        if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')
            return false;
        // A number too large for int, such as 2147483648, comes back as an error here.
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc())
            return false;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                return false;
            ++p;
        }
    }
    if (p != end)
        return false;
    out = { parts[0], parts[1], parts[2] };
    return true;
}

namespace {

BuiltinConfig make_config()
{
    BuiltinConfig c;
    c.product_name = "Velok App";
    c.version = "0.4.0";
    c.identifier = "com.ostrel.velokapp";
    c.former_identifier = "com.ostrel.zarnio";
    c.company = "Ostrel";
    c.description = "Web browser with the built-in Zarn agent and Mirelo infrastructure services";
    c.package_name = "velok-app";
    // Needs `version` to be set already.
    if (!parse_semver(c.version, c.semver))
        std::abort();
    c.updater = json::object();
    c.updater["endpoints"] = json::array({ VELOK_UPDATE_ENDPOINT });
    c.updater["pubkey"] = VELOK_UPDATE_PUBKEY;
    c.updater["windows"] = json { { "installMode", "passive" } };
    return c;
}

} // namespace

const BuiltinConfig &builtin_config()
{
    // A local static is initialised once, even when several threads make the first call together.
    static const BuiltinConfig config = make_config();
    return config;
}

std::string app_version()
{
    return std::string(builtin_config().version);
}

} // namespace velok::context
