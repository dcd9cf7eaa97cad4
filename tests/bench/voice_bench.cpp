// Real-time factor of voice activity detection plus recognition, the engine's way against calling
// the speech library directly, alternated in one run on the generated models; then the peak
// memory of the velok-voice process on the same audio. Prints medians; run by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "voice/frames.h"
#include "voice/segments.h"
#include "voice/sherpa_api.h"
#include "voice/sherpa_backends.h"

using namespace velok::voice;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFixtures = VELOK_VOICE_FIXTURES;

// The file is raw sample data with no header, so its bytes are converted from the very first one.
std::vector<float> read_samples(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    append_samples(bytes, out);
    return out;
}

AsrConfig asr()
{
    return { kFixtures + "/tiny-encoder.onnx", kFixtures + "/tiny-decoder.onnx",
        kFixtures + "/tiny-tokens.txt" };
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The engine's path: frames of 4096 samples through the segment cutter, each segment decoded.
struct EnginePath
{
    // Members are destroyed in reverse order, so the recogniser and the detector go before the
    // backends that created them. Keep this one first.
    SherpaBackends backends { VELOK_LIBRARY_FOLDER };
    std::unique_ptr<VoiceDetector> detector;
    std::unique_ptr<SpeechRecognizer> recognizer;
    FrameOutput output { stderr };

    EnginePath()
    {
        Config config;
        detector
            = std::move(*backends.create_detector(detector_params(config, VELOK_SILERO_MODEL)));
        recognizer = std::move(*backends.create_recognizer(asr(), "", 1));
    }

    // The queue and cutter are new for each run, while the detector and recogniser are reused, so
    // model loading stays out of the timing. Everything runs on one thread: the whole audio is cut
    // into segments first, and only then is the queue drained and decoded.
    size_t run(const std::vector<float> &samples)
    {
        SegmentQueue queue;
        SegmentCutter cutter(*detector, queue, 0, output);
        for (size_t i = 0; i < samples.size(); i += 4096) {
            // The last block may be short: 10000 samples go in as 4096, 4096 and 1808. The cutter
            // takes bytes, hence n * 4 for 32-bit floats.
            const size_t n = std::min<size_t>(4096, samples.size() - i);
            cutter.feed_audio(
                std::string_view(reinterpret_cast<const char *>(samples.data() + i), n * 4));
        }
        // Speech that runs up to the end of the audio is still open here, so the cutter has to
        // finish it before the queue is closed.
        cutter.flush();
        // The loop below ends when pop gives nothing. No other thread feeds this queue, so its end
        // has to be marked before draining starts.
        queue.close();
        size_t heard = 0;
        while (auto segment = queue.pop())
            heard += !recognizer->decode(segment->samples).text.empty();
        return heard;
    }
};

// The library alone, called as its own examples do.
struct DirectPath
{
    const sherpa::Api *api = *sherpa::load_api(VELOK_LIBRARY_FOLDER);
    const sherpa::Vad *vad = nullptr;
    const sherpa::OfflineRecognizer *recognizer = nullptr;
    // The recogniser's configuration takes plain pointers into these strings. Holding them in a
    // member keeps the pointers valid during creation; c_str() on a temporary asr() would dangle
    // after its own statement.
    AsrConfig files = asr();

    DirectPath()
    {
        // The empty braces set every field not assigned below to zero or null, so the C interface
        // never reads an indeterminate value.
        sherpa::VadModelConfig v {};
        v.silero_vad.model = VELOK_SILERO_MODEL;
        v.silero_vad.threshold = 0.5f;
        v.silero_vad.min_silence_duration = 0.5f;
        v.silero_vad.min_speech_duration = 0.25f;
        // run() feeds blocks of this same size, 512 samples or 32 ms at 16 kHz; change the two
        // together.
        v.silero_vad.window_size = 512;
        v.silero_vad.max_speech_duration = 8.0f;
        v.sample_rate = 16000;
        v.num_threads = 1;
        v.provider = "cpu";
        vad = api->CreateVoiceActivityDetector(&v, 60);
        sherpa::OfflineRecognizerConfig r {};
        r.feat_config = { 16000, 512 };
        r.model_config.whisper.encoder = files.encoder.c_str();
        r.model_config.whisper.decoder = files.decoder.c_str();
        r.model_config.whisper.language = "";
        r.model_config.whisper.task = "transcribe";
        r.model_config.tokens = files.tokens.c_str();
        r.model_config.num_threads = 1;
        r.model_config.provider = "cpu";
        r.decoding_method = "greedy_search";
        recognizer = api->CreateOfflineRecognizer(&r);
    }

    // Decodes and removes every segment the detector has finished, and returns how many gave some
    // text, the same count as EnginePath::run.
    size_t decode_waiting()
    {
        size_t heard = 0;
        while (!api->VoiceActivityDetectorEmpty(vad)) {
            const sherpa::SpeechSegment *s = api->VoiceActivityDetectorFront(vad);
            const sherpa::OfflineStream *stream = api->CreateOfflineStream(recognizer);
            api->AcceptWaveformOffline(stream, 16000, s->samples, s->n);
            api->DecodeOfflineStream(recognizer, stream);
            const auto *result = api->GetOfflineStreamResult(stream);
            heard += result->text && *result->text;
            // Result, stream and segment are each released by their own call, after the last read
            // of the result's text.
            api->DestroyOfflineRecognizerResult(result);
            api->DestroyOfflineStream(stream);
            api->DestroySpeechSegment(s);
            // Destroying the segment does not take it off the detector's queue. Without this pop
            // the loop would decode the same front segment forever.
            api->VoiceActivityDetectorPop(vad);
        }
        return heard;
    }

    size_t run(const std::vector<float> &samples)
    {
        size_t heard = 0;
        // Rounds down to whole windows: 10000 samples give 19 windows, 9728 samples, and the last
        // 272 are not fed.
        const size_t whole = samples.size() / 512 * 512;
        for (size_t i = 0; i < whole; i += 512)
            api->VoiceActivityDetectorAcceptWaveform(vad, samples.data() + i, 512);
        // Closes a segment still open at the end of the audio, so that decode_waiting finds it
        // too.
        api->VoiceActivityDetectorFlush(vad);
        heard += decode_waiting();
        api->VoiceActivityDetectorClear(vad);
        return heard;
    }
};

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. An even
// count gives the upper of the two middle values: of four, the third smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Peak resident memory of velok-voice in full mode on the audio, from the kernel's account.
long engine_peak_kib(const std::vector<float> &samples)
{
    nlohmann::json config;
    config["asr"] = { { "encoder", asr().encoder }, { "decoder", asr().decoder },
        { "tokens", asr().tokens } };
    config["source"] = "auto";
    config["target"] = "ru";
    config["tts"] = { { "model", kFixtures + "/voice-one/model.onnx" },
        { "tokens", kFixtures + "/voice-one/tokens.txt" },
        { "dataDir", "/usr/lib/x86_64-linux-gnu/espeak-ng-data" } };
    config["speakers"] = { { "model", kFixtures + "/speaker.onnx" } };
    std::string input = encode_frame('C', config.dump());
    for (size_t i = 0; i < samples.size(); i += 4096) {
        const size_t n = std::min<size_t>(4096, samples.size() - i);
        input += encode_frame(
            'A', std::string_view(reinterpret_cast<const char *>(samples.data() + i), n * 4));
    }
    input += encode_frame('T', R"({"text":"Hello world."})") + encode_frame('Q', "");

    int to_child[2];
    if (pipe(to_child) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        // If the child kept its own copy of the write end, its standard input would never reach
        // end of file.
        close(to_child[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(VELOK_VOICE_PROGRAM, VELOK_VOICE_PROGRAM, nullptr);
        // Reached only when execl fails. The status 127 then turns into -1 below, and _exit skips
        // the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // Leaves the child as the only reader. With a read end still open here, a write to a full pipe
    // would block forever once the child had gone.
    close(to_child[0]);
    size_t done = 0;
    while (done < input.size()) {
        // A write may take only part of what is left, so `done` moves on by the count returned.
        const ssize_t n = write(to_child[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(to_child[1]);
    int status = 0;
    rusage usage {};
    // Gives the usage of this one child. RUSAGE_CHILDREN would report the largest of all children
    // so far, so later samples could never come out lower.
    wait4(pid, &status, 0, &usage);
    // ru_maxrss is in KiB on Linux. A child that was killed or returned non-zero gives -1 instead
    // of a size.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // An argument that is not a number reads as 0 and so becomes 3 runs.
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const auto samples = read_samples(kFixtures + "/three-sentences.f32");
    // At 16 kHz, 160000 samples are 10 s; a leg that takes 0.5 s on them has a real-time factor of
    // 0.05.
    const double audio_seconds = samples.size() / 16000.0;
    EnginePath engine;
    DirectPath direct;
    // One round each first, to load and warm both.
    const size_t heard_engine = engine.run(samples);
    const size_t heard_direct = direct.run(samples);
    std::vector<double> engine_rtf;
    std::vector<double> direct_rtf;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        const bool engine_first = i % 2 == 0;
        double e = 0;
        double d = 0;
        for (int leg = 0; leg < 2; ++leg) {
            const auto start = Clock::now();
            // Even rounds run the engine first, odd rounds the library: for i = 1, leg 0 compares
            // true with false and goes to the direct path. Neither side always gets the position
            // after the other.
            if ((leg == 0) == engine_first) {
                engine.run(samples);
                e = seconds_since(start) / audio_seconds;
            } else {
                direct.run(samples);
                d = seconds_since(start) / audio_seconds;
            }
        }
        engine_rtf.push_back(e);
        direct_rtf.push_back(d);
        // Each ratio pairs two legs run back to back, so a slowdown of the machine that hits both
        // largely cancels out, which the ratio of the two medians does not ensure.
        ratios.push_back(e / d);
    }
    std::printf("audio %.2f s, segments heard: engine %zu, direct %zu, %d alternated runs\n",
        audio_seconds, heard_engine, heard_direct, runs);
    std::printf("real-time factor, median: engine %.4f, direct %.4f, ratio of medians %.3f, "
                "median of run ratios %.3f\n",
        median(engine_rtf), median(direct_rtf), median(engine_rtf) / median(direct_rtf),
        median(ratios));
    std::vector<double> peaks;
    for (int i = 0; i < 3; ++i)
        peaks.push_back(static_cast<double>(engine_peak_kib(samples)));
    std::printf("velok-voice peak resident memory, full mode, median of 3: %.1f MiB\n",
        median(peaks) / 1024.0);
    return 0;
}
