// Local translation the engine's way (translate_local through the translation module: sentence
// split, SentencePiece both ways, language tokens, the output filtered) against CTranslate2
// alone on the same token lists, alternated in one run on a generated model.
//   bench_translation MODEL_FOLDER [ROUNDS [THREADS]]
// Prints medians per call; run by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctranslate2/translator.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "median.h"
#include "voice/sherpa_backends.h"
#include "voice/translator.h"

using namespace velok::voice;
using Clock = std::chrono::steady_clock;

namespace {

// Four sentences of a phrase the recogniser might hear.
const std::string kText = "Hello world. How are you today? The weather is fine and we go "
                          "outside. Version 3.14 is out, and it works well.";

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER [ROUNDS [THREADS]]\n", argv[0]);
        return 2;
    }
    // As in the engine: OpenBLAS keeps to the calling thread. It reads this when it is loaded,
    // so the benchmark runs itself again with it set.
    if (const char *set = std::getenv("OPENBLAS_NUM_THREADS"); !set || std::string(set) != "1") {
        setenv("OPENBLAS_NUM_THREADS", "1", 1);
        execv("/proc/self/exe", argv);
        return 1;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const unsigned beam = 2;
    const float penalty = 1.1f;

    SherpaBackends backends(VELOK_LIBRARY_FOLDER);
    MtConfig config;
    config.kind = "m2m100";
    config.dir = dir;
    config.spm = dir + "/sentencepiece.model";
    config.beam = beam;
    config.repetition_penalty = penalty;
    auto engine = load_translator(config, threads, backends);
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
    }

    // The library alone: the token lists the engine gives it, made once outside the timing.
    ctranslate2::ReplicaPoolConfig pool;
    pool.num_threads_per_replica = static_cast<size_t>(threads);
    pool.max_queued_batches = 0;
    pool.cpu_core_offset = -1;
    ctranslate2::Translator library(dir, ctranslate2::Device::CPU, ctranslate2::ComputeType::INT8,
        std::vector<int> { 0 }, false, pool);
    auto tokenizer = load_sentencepiece(config.spm);
    std::vector<std::vector<std::string>> sources;
    for (const auto &sentence : split_sentences(kText)) {
        auto pieces = (*tokenizer)->encode(sentence);
        if (!pieces)
            return 1;
        std::vector<std::string> tokens { "__en__" };
        tokens.insert(tokens.end(), pieces->begin(), pieces->end());
        tokens.push_back("</s>");
        sources.push_back(std::move(tokens));
    }
    const std::vector<std::string> prefix { "__de__" };
    ctranslate2::TranslationOptions options;
    options.beam_size = beam;
    options.repetition_penalty = penalty;

    std::vector<double> engine_ms, library_ms;
    std::string translated;
    size_t output_tokens = 0;
    for (int round = -5; round < rounds; ++round) {
        auto start = Clock::now();
        auto text = translate_local(**engine, kText, "en", "de");
        const double e = ms_since(start);
        if (!text) {
            std::fprintf(stderr, "%s\n", text.error().c_str());
            return 1;
        }
        translated = *text;
        start = Clock::now();
        output_tokens = 0;
        for (const auto &source : sources)
            output_tokens
                += library.translate_batch({ source }, { prefix }, options)[0].hypotheses[0].size();
        const double l = ms_since(start);
        if (round >= 0) { // the first rounds warm up
            engine_ms.push_back(e);
            library_ms.push_back(l);
        }
    }
    const double e = velok::test::median(engine_ms);
    const double l = velok::test::median(library_ms);
    std::printf("model %s: %zu sentences, %zu output tokens, beam %u\n", dir.c_str(),
        sources.size(), output_tokens, beam);
    std::printf("translated: %s\n", translated.c_str());
    std::printf("rounds %d, threads %d: engine %.3f ms, library alone %.3f ms, engine / "
                "library %.3f\n",
        rounds, threads, e, l, e / l);
    return 0;
}
