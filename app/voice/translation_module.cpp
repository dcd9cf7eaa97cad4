#include "voice/translation_module.h"

#include <filesystem>
#include <system_error>

#include "core/shared_library.h"

namespace velok::voice {

core::Result<CreateTranslatorEntry> open_translation_module(const std::string &folder)
{
    const std::string path = folder + "/" + kTranslationModuleFile;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return core::fail(
            "local translation is not available in this build (CTranslate2 was not found)");
    // The module's file alone says nothing: the libraries it links (CTranslate2, OpenBLAS)
    // may have gone since it was built.
    const auto handle = core::open_shared_library_at(path);
    if (!handle)
        return core::fail(handle.error());
    CreateTranslatorEntry entry = nullptr;
    if (!core::bind_shared_symbol(*handle, entry, kTranslationModuleEntry))
        return core::fail(path + " has no " + kTranslationModuleEntry);
    return entry;
}

} // namespace velok::voice
