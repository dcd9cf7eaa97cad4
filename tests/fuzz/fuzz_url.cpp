/*
 * Compares the href of a first and a second parse, stopping early at text the URL parser refuses.
 * For accepted input it also runs both percent coders on the raw text, ignoring their results.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/url.h"

// Parsing what the parser wrote gives the same address back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto url = velok::core::Url::parse(text);
    if (!url)
        return 0;
    const std::string href = url->href();
    auto again = velok::core::Url::parse(href);
    if (!again || again->href() != href)
        std::abort();
    (void)velok::core::percent_decode(text);
    (void)velok::core::form_urlencode(text);
    return 0;
}
