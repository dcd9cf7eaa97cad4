/*
 * Binds the speech library at run time into one static table of function pointers. The first call
 * to load_api opens the library, binds the listed symbols and compares the version; the outcome,
 * success or failure, is kept for later callers, whatever folder they pass. The handle stays open
 * after success because the table points into the library.
 */
#include "voice/sherpa_api.h"

#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

#include "core/shared_library.h"

namespace velok::voice::sherpa {

namespace {

// Binds one symbol into its slot. `missing` keeps the first name that failed, so the error names
// that one however many follow.
template <class F> bool resolve(void *handle, const char *name, F &slot, std::string &missing)
{
    if (core::bind_shared_symbol(handle, slot, name))
        return true;
    if (missing.empty())
        missing = name;
    return false;
}

core::Result<const Api *> open_library(const std::string &folder)
{
    const std::string path = folder + "/" + kLibraryFile;
    const auto opened = core::open_shared_library_at(path);
    if (!opened)
        return core::fail(opened.error());
    void *handle = *opened;
    static Api api {};
    std::string missing;
    bool ok = true;
// The call stands left of `&& ok`, so the remaining names are still tried after a failure. For
// GetVersionStr it looks up "SherpaOnnxGetVersionStr" and fills api.GetVersionStr.
#define VELOK_RESOLVE(name) ok = resolve(handle, "SherpaOnnx" #name, api.name, missing) && ok
    VELOK_RESOLVE(GetVersionStr);
    VELOK_RESOLVE(CreateVoiceActivityDetector);
    VELOK_RESOLVE(DestroyVoiceActivityDetector);
    VELOK_RESOLVE(VoiceActivityDetectorAcceptWaveform);
    VELOK_RESOLVE(VoiceActivityDetectorEmpty);
    VELOK_RESOLVE(VoiceActivityDetectorFront);
    VELOK_RESOLVE(DestroySpeechSegment);
    VELOK_RESOLVE(VoiceActivityDetectorPop);
    VELOK_RESOLVE(VoiceActivityDetectorFlush);
    VELOK_RESOLVE(VoiceActivityDetectorClear);
    VELOK_RESOLVE(CreateOfflineRecognizer);
    VELOK_RESOLVE(DestroyOfflineRecognizer);
    VELOK_RESOLVE(CreateOfflineStream);
    VELOK_RESOLVE(DestroyOfflineStream);
    VELOK_RESOLVE(AcceptWaveformOffline);
    VELOK_RESOLVE(DecodeOfflineStream);
    VELOK_RESOLVE(GetOfflineStreamResult);
    VELOK_RESOLVE(DestroyOfflineRecognizerResult);
    VELOK_RESOLVE(CreateSpeakerEmbeddingExtractor);
    VELOK_RESOLVE(DestroySpeakerEmbeddingExtractor);
    VELOK_RESOLVE(SpeakerEmbeddingExtractorDim);
    VELOK_RESOLVE(SpeakerEmbeddingExtractorCreateStream);
    VELOK_RESOLVE(OnlineStreamAcceptWaveform);
    VELOK_RESOLVE(OnlineStreamInputFinished);
    VELOK_RESOLVE(SpeakerEmbeddingExtractorIsReady);
    VELOK_RESOLVE(SpeakerEmbeddingExtractorComputeEmbedding);
    VELOK_RESOLVE(SpeakerEmbeddingExtractorDestroyEmbedding);
    VELOK_RESOLVE(DestroyOnlineStream);
    VELOK_RESOLVE(CreateOfflineTts);
    VELOK_RESOLVE(DestroyOfflineTts);
    VELOK_RESOLVE(OfflineTtsGenerate);
    VELOK_RESOLVE(DestroyOfflineTtsGeneratedAudio);
#undef VELOK_RESOLVE
    if (!ok) {
        dlclose(handle);
        return core::fail(path + " lacks " + missing);
    }
    // The version is compared before the table is handed out, so no struct reaches a library with
    // another layout.
    const char *version = api.GetVersionStr();
    const std::string found = version ? version : "";
    if (found != kLibraryVersion) {
        dlclose(handle);
        return core::fail(path + " is version " + (found.empty() ? "(none)" : found)
            + ", this build needs " + kLibraryVersion);
    }
    return &api;
}

} // namespace

core::Result<const Api *> load_api(const std::string &folder)
{
    // The first caller decides: one library per process, like the library's own globals.
    static std::once_flag once;
    // A failed load is kept too: call_once counts a normal return as done, so a later call does
    // not try again.
    static core::Result<const Api *> loaded = core::fail("not loaded");
    std::call_once(once, [&] { loaded = open_library(folder); });
    return loaded;
}

std::string program_folder()
{
    char buffer[4096];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer, static_cast<size_t>(n));
    const auto slash = path.rfind('/');
    // "/opt/app/prog" gives "/opt/app"; "/prog" gives an empty folder, to which open_library adds
    // the slash again.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace velok::voice::sherpa
