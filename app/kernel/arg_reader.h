#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// Readers of a command's arguments. The dispatcher has already checked each one against the
// catalogue's type, so these only take the value out; an absent optional argument reads as null.
// JSON that no catalogue checked (the messenger's request arguments) reads the same way: a value
// of another kind is its default.
namespace velok::kernel::arg {

std::optional<std::string> opt_text(const json &args, std::string_view key);
// The text, or an empty one when the argument is null.
std::string text(const json &args, std::string_view key);
QString qtext(const json &args, std::string_view key);

std::optional<std::uint64_t> opt_u64(const json &args, std::string_view key);
std::optional<std::uint32_t> opt_u32(const json &args, std::string_view key);
std::optional<std::int64_t> opt_i64(const json &args, std::string_view key);

bool flag(const json &args, std::string_view key, bool fallback);
double number(const json &args, std::string_view key, double fallback = 0.0);

// A list of unsigned integers; items of another kind are skipped, anything but a list is empty.
std::vector<std::uint64_t> u64_list(const json &args, std::string_view key);
// A JSON argument as it came, null when absent.
const json &value(const json &args, std::string_view key);

// A time limit in milliseconds, or the fallback; past a century it reads as no limit.
std::chrono::milliseconds timeout_ms(
    const json &args, std::string_view key, std::uint64_t fallback);

} // namespace velok::kernel::arg
