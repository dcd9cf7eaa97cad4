/*
 * Describes the speech library's binary interface by hand: plain structs passed to it or read back
 * from it, compile-time checks of their sizes and offsets, and a table of function pointers.
 * Callers get the table from load_api, fill a zeroed config struct, create a handle with it and
 * work through that handle. Handles, segments, results and audio that come back belong to the
 * library and go back through the Destroy function for their type once their contents are copied.
 */
#pragma once

// Our own declarations of the speech library's C interface, as version 1.13.8 lays it out on
// x86-64. The library is opened at run time and refused in any other version: its structs gain
// members between releases, and a struct read with another layout silently misconfigures it.
// Every struct is zero-filled before use; the reserved blocks hold model families and options
// the engine never sets.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace velok::voice::sherpa {

// Compared as a whole string with what the library reports, so even another patch release is
// refused. Changing it means measuring the structs again and updating the assertions below.
inline constexpr const char *kLibraryVersion = "1.13.8";
inline constexpr const char *kLibraryFile = "libsherpa-onnx-c-api.so";

// Stands for members that are not spelled out while keeping later ones at their offsets. The
// alignment of 8 matches a pointer's: in VadModelConfig `debug` ends at byte 52, and the block
// starts at 56 as a pointer would. Keep N a multiple of 8, or sizeof rounds it up and the struct
// grows.
template <std::size_t N> struct alignas(8) Reserved
{
    unsigned char bytes[N];
};

// One pointer and five 4-byte members make 28 bytes; the compiler pads to 32 to keep pointer
// alignment. That padding decides where the next member of VadModelConfig lands. `model` is
// borrowed, so the string must live at least through the create call.
struct SileroVadModelConfig
{
    const char *model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    int32_t window_size;
    float max_speech_duration;
};

// The nested detector takes bytes 0 to 31, so sample_rate falls at 32. Four bytes of padding after
// `debug` and the 32 reserved bytes bring the total to 88.
struct VadModelConfig
{
    SileroVadModelConfig silero_vad;
    int32_t sample_rate;
    int32_t num_threads;
    const char *provider;
    int32_t debug;
    Reserved<32> other_detectors;
};

// Filled by the library and only read here. `start` is followed by four bytes of padding so that
// `samples` sits at 8. `samples` points to `n` floats that must be copied before
// DestroySpeechSegment.
struct SpeechSegment
{
    int32_t start;
    const float *samples;
    int32_t n;
};

// Four pointers fill 32 bytes and three integers reach 44, padded to 48. OfflineModelConfig relies
// on that size: its `tdnn` follows at 40 + 48 = 88.
struct OfflineWhisperModelConfig
{
    const char *encoder;
    const char *decoder;
    const char *language;
    const char *task;
    int32_t tail_paddings;
    int32_t enable_token_timestamps;
    int32_t enable_segment_timestamps;
};

// The two reserved blocks frame the members that are named: 40 bytes in front put `whisper` at 40,
// and 352 bytes from offset 152 end the struct at 504. Shrinking either block would shift what
// follows it, here or in OfflineRecognizerConfig.
struct OfflineModelConfig
{
    Reserved<40> models_before_whisper;
    OfflineWhisperModelConfig whisper;
    const char *tdnn;
    const char *tokens;
    int32_t num_threads;
    int32_t debug;
    const char *provider;
    const char *model_type;
    const char *modeling_unit;
    const char *bpe_vocab;
    const char *telespeech_ctc;
    Reserved<352> models_after_whisper;
};

struct FeatureConfig
{
    int32_t sample_rate;
    int32_t feature_dim;
};

struct OfflineLmConfig
{
    const char *model;
    float scale;
};

struct HomophoneReplacerConfig
{
    const char *dict_dir;
    const char *lexicon;
    const char *rule_fsts;
};

// Embeds the other recogniser structs by value, so a size change in one moves the members behind
// it: 8 bytes of feat_config plus 504 of model_config put lm_config at 512. The lone 4-byte
// members before pointers, such as max_active_paths at 536, are each followed by four bytes of
// padding.
struct OfflineRecognizerConfig
{
    FeatureConfig feat_config;
    OfflineModelConfig model_config;
    OfflineLmConfig lm_config;
    const char *decoding_method;
    int32_t max_active_paths;
    const char *hotwords_file;
    float hotwords_score;
    const char *rule_fsts;
    const char *rule_fars;
    float blank_penalty;
    HomophoneReplacerConfig hr;
};

// Read-only view of a result the library owns. `timing` keeps `lang` at 8 + 40 = 48. Either string
// may be null as far as the reader is concerned, so test before copying, and copy before
// DestroyOfflineRecognizerResult.
struct OfflineRecognizerResult
{
    const char *text;
    Reserved<40> timing;
    const char *lang;
    Reserved<72> details;
};

// Three floats after four pointers end at byte 44, so dict_dir moves up to 48 and the struct takes
// 56 bytes.
struct OfflineTtsVitsModelConfig
{
    const char *model;
    const char *lexicon;
    const char *tokens;
    const char *data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char *dict_dir;
};

// 56 bytes of `vits`, two integers and a pointer reach 72; the 344 reserved bytes end the struct
// at 416, which is where OfflineTtsConfig expects rule_fsts.
struct OfflineTtsModelConfig
{
    OfflineTtsVitsModelConfig vits;
    int32_t num_threads;
    int32_t debug;
    const char *provider;
    Reserved<344> other_families;
};

// max_num_sentences and silence_scale each leave four bytes of padding behind them, which is how
// the 416 bytes of `model` grow to 448.
struct OfflineTtsConfig
{
    OfflineTtsModelConfig model;
    const char *rule_fsts;
    int32_t max_num_sentences;
    const char *rule_fars;
    float silence_scale;
};

// Owned by the library until DestroyOfflineTtsGeneratedAudio. `n` counts floats, not bytes, and
// sample_rate has to be read before the release as well.
struct GeneratedAudio
{
    const float *samples;
    int32_t n;
    int32_t sample_rate;
};

struct SpeakerEmbeddingExtractorConfig
{
    const char *model;
    int32_t num_threads;
    int32_t debug;
    const char *provider;
};

// The layout 1.13.8 was measured with; a mismatch here is a build error, not a misread struct.
static_assert(sizeof(SileroVadModelConfig) == 32);
// Size alone would not notice two floats that had changed places, so the offsets are pinned too.
// When a member is added or moved, correct these numbers from a new measurement of the library,
// not from the struct above.
static_assert(offsetof(SileroVadModelConfig, threshold) == 8);
static_assert(offsetof(SileroVadModelConfig, min_silence_duration) == 12);
static_assert(offsetof(SileroVadModelConfig, min_speech_duration) == 16);
static_assert(offsetof(SileroVadModelConfig, window_size) == 20);
static_assert(offsetof(SileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(offsetof(VadModelConfig, sample_rate) == 32);
static_assert(offsetof(VadModelConfig, num_threads) == 36);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(offsetof(VadModelConfig, debug) == 48);
static_assert(offsetof(VadModelConfig, other_detectors) == 56);
static_assert(sizeof(SpeechSegment) == 24);
static_assert(offsetof(SpeechSegment, samples) == 8);
static_assert(offsetof(SpeechSegment, n) == 16);
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
static_assert(offsetof(OfflineWhisperModelConfig, language) == 16);
static_assert(offsetof(OfflineWhisperModelConfig, task) == 24);
static_assert(offsetof(OfflineWhisperModelConfig, tail_paddings) == 32);
static_assert(offsetof(OfflineWhisperModelConfig, enable_segment_timestamps) == 40);
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineModelConfig, whisper) == 40);
static_assert(offsetof(OfflineModelConfig, tdnn) == 88);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, debug) == 108);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
static_assert(offsetof(OfflineModelConfig, modeling_unit) == 128);
static_assert(offsetof(OfflineModelConfig, bpe_vocab) == 136);
static_assert(offsetof(OfflineModelConfig, telespeech_ctc) == 144);
static_assert(offsetof(OfflineModelConfig, models_after_whisper) == 152);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(OfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(OfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(OfflineRecognizerResult) == 128);
static_assert(offsetof(OfflineRecognizerResult, lang) == 48);
static_assert(sizeof(OfflineTtsVitsModelConfig) == 56);
static_assert(offsetof(OfflineTtsVitsModelConfig, lexicon) == 8);
static_assert(offsetof(OfflineTtsVitsModelConfig, tokens) == 16);
static_assert(offsetof(OfflineTtsVitsModelConfig, data_dir) == 24);
static_assert(offsetof(OfflineTtsVitsModelConfig, noise_scale) == 32);
static_assert(offsetof(OfflineTtsVitsModelConfig, noise_scale_w) == 36);
static_assert(offsetof(OfflineTtsVitsModelConfig, length_scale) == 40);
static_assert(offsetof(OfflineTtsVitsModelConfig, dict_dir) == 48);
static_assert(sizeof(OfflineTtsModelConfig) == 416);
static_assert(offsetof(OfflineTtsModelConfig, num_threads) == 56);
static_assert(offsetof(OfflineTtsModelConfig, debug) == 60);
static_assert(offsetof(OfflineTtsModelConfig, provider) == 64);
static_assert(offsetof(OfflineTtsModelConfig, other_families) == 72);
static_assert(sizeof(OfflineTtsConfig) == 448);
static_assert(offsetof(OfflineTtsConfig, rule_fsts) == 416);
static_assert(offsetof(OfflineTtsConfig, max_num_sentences) == 424);
static_assert(offsetof(OfflineTtsConfig, rule_fars) == 432);
static_assert(offsetof(OfflineTtsConfig, silence_scale) == 440);
static_assert(sizeof(GeneratedAudio) == 16);
static_assert(offsetof(GeneratedAudio, n) == 8);
static_assert(offsetof(GeneratedAudio, sample_rate) == 12);
static_assert(sizeof(SpeakerEmbeddingExtractorConfig) == 24);
static_assert(offsetof(SpeakerEmbeddingExtractorConfig, num_threads) == 8);
static_assert(offsetof(SpeakerEmbeddingExtractorConfig, debug) == 12);
static_assert(offsetof(SpeakerEmbeddingExtractorConfig, provider) == 16);

// Opaque handles.
struct Vad;
// Each handle is its own incomplete type: passing one kind where another is expected does not
// compile, and nothing here can copy or delete the object behind the pointer.
struct OfflineRecognizer;
struct OfflineStream;
struct OnlineStream;
struct Extractor;
struct Tts;

// The functions the engine calls, resolved by name.
struct Api
{
    // Field names matter: open_library builds the symbol name from them, so renaming a field
    // changes what is looked up. C symbols carry no types, so a wrong parameter list here would
    // still bind and only go wrong when called.
    const char *(*GetVersionStr)();

    const Vad *(*CreateVoiceActivityDetector)(const VadModelConfig *, float buffer_size_in_seconds);
    void (*DestroyVoiceActivityDetector)(const Vad *);
    void (*VoiceActivityDetectorAcceptWaveform)(const Vad *, const float *samples, int32_t n);
    int32_t (*VoiceActivityDetectorEmpty)(const Vad *);
    // Returns a segment to be released with DestroySpeechSegment. Reading it does not advance the
    // queue; VoiceActivityDetectorPop does that separately.
    const SpeechSegment *(*VoiceActivityDetectorFront)(const Vad *);
    void (*DestroySpeechSegment)(const SpeechSegment *);
    void (*VoiceActivityDetectorPop)(const Vad *);
    void (*VoiceActivityDetectorFlush)(const Vad *);
    void (*VoiceActivityDetectorClear)(const Vad *);

    // Order for one utterance: create a stream from the recogniser, give it the waveform, decode,
    // fetch the result, then destroy the result and the stream. The recogniser outlives its
    // streams and serves many of them.
    const OfflineRecognizer *(*CreateOfflineRecognizer)(const OfflineRecognizerConfig *);
    void (*DestroyOfflineRecognizer)(const OfflineRecognizer *);
    const OfflineStream *(*CreateOfflineStream)(const OfflineRecognizer *);
    void (*DestroyOfflineStream)(const OfflineStream *);
    void (*AcceptWaveformOffline)(
        const OfflineStream *, int32_t sample_rate, const float *samples, int32_t n);
    void (*DecodeOfflineStream)(const OfflineRecognizer *, const OfflineStream *);
    const OfflineRecognizerResult *(*GetOfflineStreamResult)(const OfflineStream *);
    void (*DestroyOfflineRecognizerResult)(const OfflineRecognizerResult *);

    // Order for one embedding: create a stream, give it the waveform, mark the input finished, ask
    // whether it is ready, then compute. The returned pointer carries no length;
    // SpeakerEmbeddingExtractorDim supplies it.
    const Extractor *(*CreateSpeakerEmbeddingExtractor)(const SpeakerEmbeddingExtractorConfig *);
    void (*DestroySpeakerEmbeddingExtractor)(const Extractor *);
    int32_t (*SpeakerEmbeddingExtractorDim)(const Extractor *);
    const OnlineStream *(*SpeakerEmbeddingExtractorCreateStream)(const Extractor *);
    void (*OnlineStreamAcceptWaveform)(
        const OnlineStream *, int32_t sample_rate, const float *samples, int32_t n);
    void (*OnlineStreamInputFinished)(const OnlineStream *);
    int32_t (*SpeakerEmbeddingExtractorIsReady)(const Extractor *, const OnlineStream *);
    const float *(*SpeakerEmbeddingExtractorComputeEmbedding)(
        const Extractor *, const OnlineStream *);
    void (*SpeakerEmbeddingExtractorDestroyEmbedding)(const float *);
    void (*DestroyOnlineStream)(const OnlineStream *);

    // OfflineTtsGenerate takes null-terminated text and returns the whole utterance in one block.
    const Tts *(*CreateOfflineTts)(const OfflineTtsConfig *);
    void (*DestroyOfflineTts)(const Tts *);
    const GeneratedAudio *(*OfflineTtsGenerate)(
        const Tts *, const char *text, int32_t sid, float speed);
    void (*DestroyOfflineTtsGeneratedAudio)(const GeneratedAudio *);
};

// Opens the library in `folder` once per process and resolves every function; fails when the
// file cannot be opened, a function is missing or the library reports another version.
core::Result<const Api *> load_api(const std::string &folder);

// The folder of the running program, where the build puts the library.
std::string program_folder();

} // namespace velok::voice::sherpa
