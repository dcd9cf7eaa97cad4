#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_strict.h"
#include "core/json_text.h"

// Both readers: what they accept, written out and read again, is the same value; what the strict
// reader accepts, the tolerant one accepts too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto tolerant = velok::core::parse_json_text(text);
    auto strict = velok::core::parse_json_strict(text);
    if (strict && !tolerant)
        std::abort();
    if (tolerant) {
        auto again = velok::core::parse_json_text(tolerant->dump());
        if (!again || *again != *tolerant)
            std::abort();
    }
    return 0;
}
