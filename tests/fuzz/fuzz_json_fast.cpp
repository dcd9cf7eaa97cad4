#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_fast.h"

namespace {

// The same value down to each number's type and each object's member order (json's == takes 1,
// 1u and 1.0 for one another).
bool same_value(const velok::json &a, const velok::json &b)
{
    if (a.type() != b.type() || a.is_discarded() != b.is_discarded())
        return false;
    if (a.is_object() || a.is_array()) {
        if (a.size() != b.size())
            return false;
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
            if ((a.is_object() && ia.key() != ib.key()) || !same_value(*ia, *ib))
                return false;
        return true;
    }
    return a.is_discarded() || a == b;
}

} // namespace

// The bridge's reader gives what the library's parser gives for every text, failures included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const velok::json fast = velok::core::parse_json_fast(text);
    const velok::json library = velok::json::parse(text.begin(), text.end(), nullptr, false);
    if (!same_value(fast, library))
        std::abort();
    return 0;
}
