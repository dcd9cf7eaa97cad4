#include <ctranslate2/translator.h>
#include <exception>

#include "voice/sherpa_backends.h"

namespace velok::voice {

namespace {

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

core::Result<std::unique_ptr<SequenceTranslator>> create_ctranslate2(
    const std::string &dir, int32_t threads)
{
    ctranslate2::ReplicaPoolConfig pool;
    pool.num_threads_per_replica = static_cast<size_t>(std::max(threads, 1));
    pool.max_queued_batches = 0;
    pool.cpu_core_offset = -1;
    try {
        auto translator = std::make_unique<ctranslate2::Translator>(dir, ctranslate2::Device::CPU,
            ctranslate2::ComputeType::INT8, std::vector<int> { 0 }, false, pool);
        return std::unique_ptr<SequenceTranslator>(
            std::make_unique<Ctranslate2Translator>(std::move(translator)));
    } catch (const std::exception &e) {
        return core::fail(e.what());
    }
}

} // namespace velok::voice
