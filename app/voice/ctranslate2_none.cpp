#include "voice/sherpa_backends.h"

namespace velok::voice {

// Built where CTranslate2 was not found: the engine then reports local translation as not
// available when a configuration asks for it.
core::Result<std::unique_ptr<SequenceTranslator>> create_ctranslate2(const std::string &, int32_t)
{
    return core::fail(
        "local translation is not available in this build (CTranslate2 was not found)");
}

} // namespace velok::voice
