#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace velok::context {

struct SemVer
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// What is fixed when the program is built.
struct BuiltinConfig
{
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view former_identifier;
    std::string_view company;
    std::string_view description;
    std::string_view package_name;
    SemVer semver;
    // The updater section: {"endpoints": [...], "pubkey": "...", "windows": {...}}.
    json updater;
};

const BuiltinConfig &builtin_config();

// The program's version as text, as the built-in configuration gives it ("0.4.0").
std::string app_version();

// "0.4.0" -> {0, 4, 0}; false when the text is not a semantic version.
bool parse_semver(std::string_view text, SemVer &out);

} // namespace velok::context
