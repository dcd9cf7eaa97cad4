/*
 * Takes typed values out of a JSON object, with every reader going through one lookup that treats
 * a missing key, a null and a non-object alike. A value of the wrong kind or range gives the same
 * result as an absent one, so callers cannot tell the two apart.
 */
#include "kernel/arg_reader.h"

#include <algorithm>

namespace velok::kernel::arg {

namespace {

// The pointer leads into `args` and is good only while that object lives unchanged.
const json *member(const json &args, std::string_view key)
{
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

} // namespace

std::optional<std::string> opt_text(const json &args, std::string_view key)
{
    const json *v = member(args, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::string text(const json &args, std::string_view key)
{
    return opt_text(args, key).value_or(std::string());
}

QString qtext(const json &args, std::string_view key)
{
    return QString::fromStdString(text(args, key));
}

std::optional<std::uint64_t> opt_u64(const json &args, std::string_view key)
{
    const json *v = member(args, key);
    // A non-negative integer may be stored as signed when it was built in code, so the sign
    // decides and not the stored kind. A float such as 5.0 is refused.
    if (!v || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
        return std::nullopt;
    return v->get<std::uint64_t>();
}

std::optional<std::uint32_t> opt_u32(const json &args, std::string_view key)
{
    const auto v = opt_u64(args, key);
    // 4294967296 gives none instead of being cut to 0.
    if (!v || *v > 0xFFFFFFFFull)
        return std::nullopt;
    return std::uint32_t(*v);
}

std::optional<std::int64_t> opt_i64(const json &args, std::string_view key)
{
    const json *v = member(args, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    // Above this limit the conversion to a signed number would come out negative.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return v->get<std::int64_t>();
}

bool flag(const json &args, std::string_view key, bool fallback)
{
    const json *v = member(args, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

double number(const json &args, std::string_view key, double fallback)
{
    const json *v = member(args, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

std::vector<std::uint64_t> u64_list(const json &args, std::string_view key)
{
    std::vector<std::uint64_t> out;
    if (const json *v = member(args, key); v && v->is_array())
        for (const json &item : *v)
            if (item.is_number_unsigned()
                || (item.is_number_integer() && item.get<std::int64_t>() >= 0))
                out.push_back(item.get<std::uint64_t>());
    return out;
}

const json &value(const json &args, std::string_view key)
{
    // Static, because the caller gets a reference that must outlive this call.
    static const json none;
    const json *v = member(args, key);
    return v ? *v : none;
}

std::chrono::milliseconds timeout_ms(const json &args, std::string_view key, std::uint64_t fallback)
{
    const auto ms = opt_u64(args, key).value_or(fallback);
    // The cap covers the fallback too, and keeps a huge count from turning negative in the signed
    // milliseconds.
    return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 3153600000000ull));
}

} // namespace velok::kernel::arg
