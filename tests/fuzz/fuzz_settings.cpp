#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings_record.h"

// A settings file that reads is written back to a file that reads as the same settings, but for
// an API key found in it: that one moves to the sealed key file and is never written back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace velok::settings;
    auto settings = parse_settings(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!settings)
        return 0;
    settings->llm_api_key.clear();
    const QByteArray text = settings_file_text(*settings);
    auto again = parse_settings(std::string_view(text.constData(), std::size_t(text.size())));
    if (!again || settings_to_value(*again) != settings_to_value(*settings))
        std::abort();
    return 0;
}
