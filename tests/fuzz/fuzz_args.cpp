#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_text.h"
#include "kernel/args.h"
#include "kernel/catalogue.h"

// A call's payload read against a command of the catalogue (the first byte picks it): either
// refused, or an object holding exactly the command's keys.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace velok;
    if (size < 1)
        return 0;
    const auto rows = kernel::catalogue();
    const kernel::CommandRow &row = rows[data[0] % rows.size()];
    auto payload = core::parse_json_text(
        std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    if (!payload)
        return 0;
    auto args = kernel::read_args(row, *payload);
    if (!args)
        return 0;
    bool raw = false;
    for (const auto &a : row.args)
        raw = raw || a.type == kernel::ArgType::raw_body;
    if (raw)
        return 0;
    if (!args->is_object() || args->size() != row.args.size())
        std::abort();
    for (const auto &a : row.args)
        if (!args->contains(a.key))
            std::abort();
    return 0;
}
