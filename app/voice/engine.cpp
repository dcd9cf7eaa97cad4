/*
 * Runs the voice engine from its configuration frame to its end. The calling thread loads the
 * models, then reads frames: audio goes through the cutter into the segment queue, and texts go
 * straight to the speech queue. One worker takes the segments for recognition and also holds the
 * speech queue; a second one handles the speech jobs. Both workers and the frame loop share one
 * output for events. Failures are returned only before the workers start, so no early return
 * leaves a thread running, and `engine_main` turns such a failure into a fatal event and exit
 * status 1.
 */
#include "voice/engine.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "core/text.h"
#include "voice/json_cursor.h"
#include "voice/model_checks.h"
#include "voice/recognition.h"
#include "voice/segments.h"
#include "voice/speech.h"

namespace velok::voice {

namespace {

using core::Result;

// The detector reads its model only from a file. It goes into a fresh folder only this user can
// enter, so that nobody can plant a link or swap the model under a name the pid makes guessable.
class ModelFile
{
public:
    ModelFile() = default;
    // Copying is ruled out because each object deletes its folder when destroyed, and a copy would
    // delete it under the other.
    ModelFile(const ModelFile &) = delete;
    ModelFile &operator=(const ModelFile &) = delete;
    ~ModelFile() { remove(); }

    Result<void> write(const EngineHost &host)
    {
        std::string pattern = host.temp_root + "/velok-voice-XXXXXX";
        // `mkdtemp` replaces the X's in the string's own buffer, so `pattern` holds the real
        // folder name afterwards.
        if (!mkdtemp(pattern.data()))
            return core::fail(std::strerror(errno));
        // Folder and file names are stored before the steps that can still fail, so `remove` can
        // clean up after a half-finished write.
        m_folder = pattern;
        m_path = m_folder + "/velok-silero-" + std::to_string(host.pid) + ".onnx";
        const int fd
            = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return core::fail(std::strerror(errno));
        const char *data = host.detector_model.data();
        size_t left = host.detector_model.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            // A signal can interrupt the write before any byte is taken; the same bytes are then
            // tried again. A short write just moves `data` and `left` on.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Saved first because `close` may overwrite `errno`. A write of zero bytes sets no
                // error, so it is reported as EIO.
                const int error = errno;
                ::close(fd);
                return core::fail(std::strerror(n < 0 ? error : EIO));
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
        // Some file systems report a failed write only at closing, so the file counts as written
        // only after this succeeds.
        if (::close(fd) != 0)
            return core::fail(std::strerror(errno));
        return {};
    }

    const std::string &path() const { return m_path; }

    // The file goes first, since `rmdir` removes only an empty folder. Clearing the names makes a
    // second call do nothing, which the destructor relies on after an explicit removal.
    void remove()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        if (!m_folder.empty())
            ::rmdir(m_folder.c_str());
        m_path.clear();
        m_folder.clear();
    }

private:
    std::string m_folder;
    std::string m_path;
};

// The sign is checked before the cast, as -1 would otherwise become 18446744073709551615.
// Fractions, strings and null give none.
std::optional<uint64_t> non_negative_integer(const Event &value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

// Deep enough for anything a phrase's fields hold, shallow enough for the stack.
constexpr size_t kMaxTextFrameDepth = 128;

} // namespace

std::optional<TextFrame> read_text_frame(std::string_view payload)
{
    // The JSON library's values recurse when copied and written out, so a value nested without
    // bound would overflow the stack.
    if (!JsonCursor(payload).check_single_value(kMaxTextFrameDepth))
        return std::nullopt;
    // With exceptions turned off, a parse failure comes back as a discarded value.
    const Event value = Event::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    const auto text_member = value.find("text");
    // A missing text or one that is not a string counts as empty, and the frame is dropped below.
    const std::string raw = text_member != value.end() && text_member->is_string()
        ? text_member->get<std::string>()
        : "";
    const std::string text(core::trim_white_space(raw));
    if (text.empty())
        return std::nullopt;

    SpeechJob job;
    job.text = text;
    if (auto gender = value.find("gender"); gender != value.end() && gender->is_string())
        job.gender = gender_code(gender->get<std::string>());
    // Bad numbers do not reject the frame: a rank of -1 becomes 0, and a speaker of -1 becomes
    // none.
    if (auto rank = value.find("rank"); rank != value.end())
        job.rank = non_negative_integer(*rank).value_or(0);
    if (auto speaker = value.find("speaker"); speaker != value.end())
        job.speaker = non_negative_integer(*speaker);

    // Missing members are sent as null, so the event has the same keys for every frame. Values are
    // passed on as received, "gender" included, while the job gets the result of `gender_code`.
    auto copied = [&](const char *key) {
        auto found = value.find(key);
        return found == value.end() ? Event(nullptr) : *found;
    };
    Event event;
    event["type"] = "translated";
    event["text"] = text;
    event["lang"] = copied("lang");
    event["at"] = copied("at");
    event["ms"] = copied("ms");
    event["speaker"] = copied("speaker");
    event["gender"] = copied("gender");
    event["cloud"] = true;
    return TextFrame { std::move(event), std::move(job) };
}

EngineHost current_host(std::string_view detector_model)
{
    EngineHost host;
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    host.temp_root = tmp && *tmp ? tmp : "/tmp";
    host.pid = static_cast<long>(::getpid());
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, not those of the machine: 4 when it is
    // confined to 4 of 16. If the call fails, the standard library's count is used.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        host.processors = static_cast<unsigned>(CPU_COUNT(&set));
    else
        host.processors = std::thread::hardware_concurrency();
    host.detector_model = detector_model;
    return host;
}

Result<void> run_engine(
    Backends &backends, std::FILE *in, FrameOutput &output, const EngineHost &host)
{
    ModelFile model_file;
    if (auto written = model_file.write(host); !written) {
        model_file.remove();
        return core::fail("write VAD model: " + written.error());
    }

    auto first = read_frame(in);
    if (!first)
        return core::fail("no configuration: " + first.error());
    // The first frame must be the configuration. Input that ends before it is a failure, whereas
    // an end of input in the loop below is a normal stop.
    if (first->kind != 'C')
        return core::fail("expected a configuration frame");
    auto parsed = read_config(first->payload);
    if (!parsed)
        return core::fail("configuration: " + parsed.error());
    const Config config = std::move(*parsed);

    auto detector = backends.create_detector(detector_params(config, model_file.path()));
    // The library has read the model whole; nothing is left behind however the engine ends.
    model_file.remove();
    if (!detector)
        return core::fail("voice activity detector: " + detector.error());

    std::unique_ptr<Recognizer> recognizer;
    std::vector<Voice> voices;
    const int32_t threads = model_threads(config.threads, host.processors);
    // A test run still needs the detector created above, but loads no recognition, translation or
    // voice models.
    if (!config.test) {
        // Checked here so that the failure names the missing path.
        for (const auto *path : { &config.asr.encoder, &config.asr.decoder, &config.asr.tokens }) {
            if (!model_path_exists(*path))
                return core::fail("speech recognition model is missing: " + *path);
        }
        recognizer = std::make_unique<Recognizer>();
        recognizer->source = config.source;
        recognizer->target = config.target;
        auto whisper = backends.create_recognizer(
            config.asr, config.source == "auto" ? std::string() : config.source, threads);
        if (!whisper)
            return core::fail("speech recognition: " + whisper.error());
        recognizer->whisper = std::move(*whisper);
        if (config.mt) {
            auto translator = load_translator(*config.mt, threads, backends);
            if (!translator)
                return core::fail(translator.error());
            recognizer->translator = std::move(*translator);
        }
        if (config.speakers) {
            auto tracker = new_speaker_tracker(
                config.speakers->model, config.speakers->threshold, threads, backends);
            if (!tracker)
                return core::fail(tracker.error());
            recognizer->tracker = std::move(*tracker);
        }
        std::vector<const TtsConfig *> wanted;
        // The list of voices is used only together with `speakers`. With two voices listed, no
        // `speakers` and a `tts`, just the `tts` voice is loaded. The pointers refer into
        // `config`, which stays unchanged.
        if (config.speakers && !config.voices.empty()) {
            for (const auto &voice : config.voices)
                wanted.push_back(&voice);
        } else if (config.tts) {
            wanted.push_back(&*config.tts);
        }
        for (const auto *voice : wanted) {
            auto loaded = load_voice(*voice, threads, backends);
            if (!loaded)
                return core::fail(loaded.error());
            voices.push_back(std::move(*loaded));
        }
    }

    // Sent only after all models have loaded, so a failed start gives an error event and no
    // "ready".
    Event ready;
    ready["type"] = "ready";
    output.emit_event(ready);

    SpeechQueue speech;
    // Set once the frame loop is left: a long text being spoken stops at the end of its part.
    std::atomic<bool> quitting { false };
    const bool tone = config.test && (config.tts || !config.voices.empty());
    // `std::thread` copies its arguments, hence the reference wrappers for what must be shared.
    // These locals, and the ones `work` points to, have to live until both joins below.
    std::thread speech_thread(speech_worker, std::move(voices), tone, std::ref(speech),
        std::cref(quitting), std::ref(output));

    SegmentQueue segments;
    RecognitionWork work;
    work.recognizer = std::move(recognizer);
    if (config.test && config.speakers) {
        work.test_tracker = std::make_unique<SpeakerTracker>(nullptr, 0.5f);
    }
    work.config = config;
    work.segments = &segments;
    work.speech = &speech;
    work.output = &output;
    std::thread recognition_thread(recognition_worker, std::move(work));

    SegmentCutter cutter(**detector, segments, config.max_backlog, output);
    while (true) {
        auto frame = read_frame(in);
        // A frame that cannot be read, such as at the end of input, stops the engine in the same
        // orderly way as a 'Q'.
        if (!frame || frame->kind == 'Q')
            break;
        switch (frame->kind) {
        case 'A':
            cutter.feed_audio(frame->payload);
            break;
        case 'F':
            cutter.flush();
            break;
        case 'T':
            // A text to speak from the main program: announced as translated, then spoken.
            if (auto text = read_text_frame(frame->payload)) {
                // The event goes out before the job is queued, so "translated" precedes anything
                // the speech worker sends about this text.
                output.emit_event(text->event);
                speech.push(std::move(text->job));
            }
            break;
        // Unknown kinds are ignored, and so is a second configuration frame.
        default:
            break;
        }
    }

    // The order matters: recognition holds the speech queue, so that queue is closed only after
    // the recognition thread has ended. Both joins come before the queues and flags go out of
    // scope.
    quitting.store(true);
    segments.close();
    recognition_thread.join();
    speech.close();
    speech_thread.join();
    detector->reset();
    return {};
}

int engine_main(Backends &backends, std::FILE *in, FrameOutput &output, const EngineHost &host)
{
    auto ran = run_engine(backends, in, output, host);
    if (ran)
        return 0;
    // Sent through the same output as the other events, with `fatal` marking it as the engine's
    // end.
    Event fatal;
    fatal["type"] = "error";
    fatal["message"] = ran.error();
    fatal["fatal"] = true;
    output.emit_event(fatal);
    return 1;
}

} // namespace velok::voice
