/*
 * Checks a call's payload against the argument rows of its command and builds a fresh object from
 * them. `read_args` walks the rows and settles absent and null values, `read_value` converts one
 * value by its declared type, and `read_integer` holds the range checks. Failures travel back as
 * plain text, and only `read_args` wraps them with the key and the command name. Payload keys that
 * no row names are left out of the result without an error.
 */
#include "kernel/args.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/text.h"
#include "core/utf8.h"

namespace velok::kernel {

namespace {

std::string describe(const json &v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "boolean `" + v.dump() + "`";
    case json::value_t::string: {
        // Long texts are cut after 40 characters, never inside one: the start says enough,
        // and half a character would make the message no valid JSON text.
        const std::string &s = v.get_ref<const std::string &>();
        const size_t cut = core::code_points_prefix(s, 40);
        std::string out = "string ";
        // `dump` adds the quotes and escapes control characters, so a line break in the argument
        // does not break the message. The ellipsis goes after the closing quote, where it cannot
        // be taken for part of the text.
        out += json(s.substr(0, cut)).dump();
        if (cut < s.size())
            out += "…";
        return out;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::binary:
        return "bytes";
    case json::value_t::discarded:
        break;
    }
    return "value";
}

std::string expected(ArgType type)
{
    switch (type) {
    case ArgType::text:
        return "a string";
    case ArgType::boolean:
        return "a boolean";
    case ArgType::number:
        return "a number";
    case ArgType::uint32:
        return "an integer from 0 to 4294967295";
    case ArgType::uint64:
        return "an integer from 0 to 18446744073709551615";
    case ArgType::int32:
        return "an integer from -2147483648 to 2147483647";
    case ArgType::int64:
        return "an integer from -9223372036854775808 to 9223372036854775807";
    case ArgType::json:
        return "any value";
    case ArgType::text_list:
        return "a list of strings";
    case ArgType::uint64_list:
        return "a list of integers from 0 to 18446744073709551615";
    case ArgType::channel:
        return "a channel";
    case ArgType::raw_body:
        return "a raw body";
    }
    return "a value";
}

// For a value of the wrong kind: the text "5" given for a uint32 reads `invalid type: string "5",
// expected an integer from 0 to 4294967295`.
std::string invalid_type(const json &v, ArgType type)
{
    return "invalid type: " + describe(v) + ", expected " + expected(type);
}

// For a value of the right kind that is out of range, such as 4294967296 for a uint32.
std::string invalid_value(const json &v, ArgType type)
{
    return "invalid value: " + describe(v) + ", expected " + expected(type);
}

// Integers only: a fraction (even 1.0) is refused, as the front-end's JSON never writes one.
core::Result<json> read_integer(const json &v, ArgType type, std::int64_t lo, std::uint64_t hi)
{
    // Unsigned must be tested first, since `is_number_integer` is true for both kinds. Read as
    // signed, a number above the int64 maximum would turn negative.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > hi)
            return core::fail(invalid_value(v, type));
        // A parsed 7 stays unsigned for the unsigned types and becomes signed for int32 and int64.
        // That conversion cannot overflow, because `hi` is at most the int64 maximum for those
        // two.
        return type == ArgType::uint32 || type == ArgType::uint64 ? json(v.get<std::uint64_t>())
                                                                  : json(v.get<std::int64_t>());
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The sign is checked before the cast: -1 cast to unsigned is 18446744073709551615, which
        // would be above `hi` and refuse a valid int32.
        if (n < lo || (n >= 0 && std::uint64_t(n) > hi))
            return core::fail(invalid_value(v, type));
        return json(n);
    }
    return core::fail(invalid_type(v, type));
}

core::Result<json> read_value(const json &v, ArgType type)
{
    switch (type) {
    case ArgType::text:
        if (!v.is_string())
            return core::fail(invalid_type(v, type));
        return v;
    case ArgType::boolean:
        if (!v.is_boolean())
            return core::fail(invalid_type(v, type));
        return v;
    case ArgType::number:
        if (!v.is_number())
            return core::fail(invalid_type(v, type));
        // Integers are accepted and stored as floating point, so 3 becomes 3.0.
        return json(v.get<double>());
    case ArgType::uint32:
        return read_integer(v, type, 0, std::numeric_limits<std::uint32_t>::max());
    case ArgType::uint64:
        return read_integer(v, type, 0, std::numeric_limits<std::uint64_t>::max());
    case ArgType::int32:
        return read_integer(v, type, std::numeric_limits<std::int32_t>::min(),
            std::uint64_t(std::numeric_limits<std::int32_t>::max()));
    case ArgType::int64:
        return read_integer(v, type, std::numeric_limits<std::int64_t>::min(),
            std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    case ArgType::json:
        return v;
    case ArgType::text_list:
    case ArgType::uint64_list: {
        if (!v.is_array())
            return core::fail(invalid_type(v, type));
        // Both list types share this loop and differ only in the item type. The first bad item
        // refuses the whole list: ["a", 5] as a text list fails with "... expected a string at
        // index 1". An empty list is valid.
        const ArgType item = type == ArgType::text_list ? ArgType::text : ArgType::uint64;
        json out = json::array();
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = read_value(v[i], item);
            if (!r)
                return core::fail(r.error() + " at index " + std::to_string(i));
            out.push_back(std::move(*r));
        }
        return out;
    }
    case ArgType::channel: {
        const auto it = v.is_object() ? v.find(k_channel_key) : v.end();
        if (!v.is_object() || it == v.end() || !it->is_number_integer()
            || it->get<std::int64_t>() < 0)
            return core::fail(invalid_type(v, type));
        // Built anew with the id alone, so other members of the object are dropped.
        return json { { k_channel_key, it->get<std::uint64_t>() } };
    }
    case ArgType::raw_body:
        // A raw body is taken whole in `read_args` before any value is read, so a row of this type
        // reached here is refused.
        break;
    }
    return core::fail(invalid_type(v, type));
}

} // namespace

std::string invalid_args_message(
    std::string_view key, std::string_view command, std::string_view detail)
{
    std::string m = "invalid args `";
    m += key;
    m += "` for command `";
    m += command;
    m += "`: ";
    m += detail;
    return m;
}

core::Result<json> read_args(const CommandRow &opts, const json &payload)
{
    const std::string name(opts.name);
    // Only the first row decides this. Such a command gets bytes or nothing, and any further rows
    // are not read.
    if (!opts.args.empty() && opts.args.front().type == ArgType::raw_body) {
        if (!payload.is_binary())
            return core::fail(invalid_args_message(
                opts.args.front().key, name, invalid_type(payload, ArgType::raw_body)));
        return payload;
    }
    json out = json::object();
    for (const ArgRow &arg : opts.args) {
        const std::string key(arg.key);
        // Bytes hold no keys, so even an optional argument is refused here. The check sits inside
        // the loop, so a command without arguments accepts a bytes payload and gets an empty
        // object.
        if (payload.is_binary())
            return core::fail(invalid_args_message(key, name,
                "command " + name + " expected a value for key " + key
                    + " but the IPC call used a bytes payload"));
        const auto it = payload.is_object() ? payload.find(key) : payload.end();
        // A payload that is no object, null for instance, counts as one without keys: optional
        // arguments become null and the first required one fails as missing.
        const bool present = payload.is_object() && it != payload.end();
        if (arg.optional && (!present || it->is_null())) {
            out[key] = nullptr;
            continue;
        }
        if (!present)
            return core::fail(invalid_args_message(
                key, name, "command " + name + " missing required key " + key));
        // A null for a required argument gets this far. The `json` type lets it through, while the
        // other types refuse it as "invalid type: null".
        auto value = read_value(*it, arg.type);
        if (!value)
            return core::fail(invalid_args_message(key, name, value.error()));
        out[key] = std::move(*value);
    }
    return out;
}

} // namespace velok::kernel
