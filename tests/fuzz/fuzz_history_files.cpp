#include <cstdint>
#include <string_view>

#include "history/history_records.h"

// The three history files and the saved-login file, read from whatever the disk holds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)velok::history::parse_visits(text);
    (void)velok::history::parse_downloads(text);
    (void)velok::history::parse_icons(text);
    return 0;
}
