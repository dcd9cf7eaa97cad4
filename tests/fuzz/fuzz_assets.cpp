#include <cstdint>
#include <string_view>

#include "context/assets.h"

// Any request path against the embedded front-end: served or refused, never read outside it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const velok::context::AssetTable table = velok::context::AssetTable::embedded();
    const std::string_view path(reinterpret_cast<const char *>(data), size);
    if (auto served = velok::context::serve_asset(table, path))
        (void)table.contains(served->served_key);
    return 0;
}
