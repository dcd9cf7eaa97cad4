// The translation module: CTranslate2 behind the engine's SequenceTranslator.
#include <algorithm>
#include <ctranslate2/translator.h>
#include <exception>
#include <type_traits>

#include "voice/translation_module.h"

namespace velok::voice {

namespace {

// Owns one CTranslate2 translator and runs each call as a batch of one. Standard exceptions from
// the library end here and become failed results, so callers need only check the result.
class Ctranslate2Translator : public SequenceTranslator
{
public:
    explicit Ctranslate2Translator(std::unique_ptr<ctranslate2::Translator> translator)
        : m_translator(std::move(translator))
    { }

    core::Result<std::vector<std::vector<std::string>>> translate(
        const std::vector<std::string> &source, const std::vector<std::string> &target_prefix,
        size_t beam, float repetition_penalty) override
    {
        ctranslate2::TranslationOptions options;
        options.beam_size = beam;
        options.repetition_penalty = repetition_penalty;
        try {
            // The braces make batches of one element each, pairing the source with its prefix, so
            // the first result holds all hypotheses for it.
            auto results = m_translator->translate_batch({ source }, { target_prefix }, options);
            if (results.empty())
                return std::vector<std::vector<std::string>>();
            return std::move(results.front().hypotheses);
        } catch (const std::exception &e) {
            return core::fail(e.what());
        }
    }

private:
    std::unique_ptr<ctranslate2::Translator> m_translator;
};

} // namespace

} // namespace velok::voice

// C linkage keeps the symbol name unmangled, and default visibility exports it even if the rest is
// built hidden. On true `translator` is set and `error` is untouched; on false it is the reverse.
extern "C" __attribute__((visibility("default"))) bool velok_voice_create_translator(
    const std::string &dir, int32_t threads,
    std::unique_ptr<velok::voice::SequenceTranslator> &translator, std::string &error)
{
    ctranslate2::ReplicaPoolConfig pool;
    // Zero or less becomes one thread; a negative count cast directly to `size_t` would turn into
    // a huge number.
    pool.num_threads_per_replica = static_cast<size_t>(std::max(threads, 1));
    pool.max_queued_batches = 0;
    pool.cpu_core_offset = -1;
    try {
        auto model = std::make_unique<ctranslate2::Translator>(dir, ctranslate2::Device::CPU,
            ctranslate2::ComputeType::INT8, std::vector<int> { 0 }, false, pool);
        translator = std::make_unique<velok::voice::Ctranslate2Translator>(std::move(model));
        return true;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

// The engine calls the entry through this type.
static_assert(
    std::is_same_v<decltype(&velok_voice_create_translator), velok::voice::CreateTranslatorEntry>);
