#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/password_store.h"

// A saved-login file that reads is written back to one that reads as the same entries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace velok::settings;
    auto parsed = parse_passwords(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!parsed)
        return 0;
    const std::string text = passwords_file_text(*parsed);
    auto again = parse_passwords(text);
    if (!again || passwords_file_text(*again) != text)
        std::abort();
    return 0;
}
