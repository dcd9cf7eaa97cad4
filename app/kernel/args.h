#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "kernel/catalogue.h"

namespace velok::kernel {

// Reads a call's payload against the command's argument list, in catalogue order; the first
// argument that cannot be read refuses the whole call with the dispatcher's message.
// The result is an object with exactly the catalogue's keys, an absent optional as null, every
// number as its type's JSON kind. A raw-body command gets the body back unchanged.
core::Result<json> read_args(const CommandRow &opts, const json &payload);

// The one message of an argument that cannot be read.
std::string invalid_args_message(
    std::string_view key, std::string_view command, std::string_view detail);

// A channel argument as the front-end sends it: {"__channel": id}.
inline constexpr char k_channel_key[] = "__channel";

} // namespace velok::kernel
