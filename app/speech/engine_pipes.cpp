/*
 * Finds the voice engine's executable, checks whether local translation can run, and carries
 * frames over the engine's pipes. One thread drains the frame queue into the engine's input, while
 * the reader turns its output into frames of a kind byte, a little-endian length and a payload.
 * Speech payloads are converted to 16-bit samples and wrapped in a script call for the page. At
 * the end of a session the process gets a grace period before it is killed and collected.
 */
#include "speech/engine_pipes.h"

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/text.h"
#include "os/child_process.h"

namespace velok::speech {

namespace {

// Moves every byte through `op` (read or write), continuing after partial transfers; false at
// the end of the stream or on an error.
template <class Byte, class Op> bool transfer_all(int fd, Byte *data, std::size_t size, Op op)
{
    while (size > 0) {
        const ssize_t n = op(fd, data, size);
        // A signal interrupted the call before any byte moved, so the same transfer is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t *data, std::size_t size)
{
    return transfer_all(fd, data, size, ::write);
}

bool read_all(int fd, char *data, std::size_t size)
{
    return transfer_all(fd, data, size, ::read);
}

// Reads four bytes, lowest first, whatever the machine's byte order: 80 3E 00 00 gives 0x3E80,
// which is 16000. The unsigned cast stops bytes from 0x80 up from being sign-extended over the
// others.
std::uint32_t le32(const char *p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

} // namespace

// The first candidate to pass every test wins, so the order of the list is the order of
// preference.
std::optional<std::filesystem::path> pick_voice_engine(
    const std::vector<std::filesystem::path> &candidates)
{
    for (const auto &path : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            continue;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        // One less than the constant's size, to leave out its terminating zero. A file too short
        // to fill this buffer is skipped as well.
        char head[sizeof(k_engine_placeholder) - 1];
        if (!in.read(head, sizeof(head)))
            continue;
        if (std::memcmp(head, k_engine_placeholder, sizeof(head)) == 0)
            continue;
        // A file that cannot be run would pass here and fail only at the start, after the
        // running session was already stopped for it.
        if (::access(path.c_str(), X_OK) != 0)
            continue;
        return path;
    }
    return std::nullopt;
}

// Order of preference: the path in VELOK_VOICE_BIN, then the "voice" folder beside the running
// executable, then that executable's own folder. An unusable override does not end the search; the
// next candidate is tried.
std::optional<std::filesystem::path> find_voice_helper()
{
    std::vector<std::filesystem::path> candidates;
    if (const char *env = std::getenv("VELOK_VOICE_BIN")) {
        const QByteArray raw(env);
        // Taken only when it is valid text.
        if (QString::fromUtf8(raw).toUtf8() == raw)
            candidates.emplace_back(env);
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) {
        candidates.push_back(self.parent_path() / "voice" / "velok-voice");
        candidates.push_back(self.parent_path() / "velok-voice");
    }
    return pick_voice_engine(candidates);
}

core::Result<void> check_local_translation(const std::filesystem::path &engine)
{
    const std::filesystem::path check = engine.parent_path() / k_translation_check;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(check, ec))
        return core::fail(check.string() + " is missing");
    os::SpawnOptions opts;
    opts.program = QString::fromStdString(check.string());
    opts.discard_stderr = true;
    auto spawned = os::ChildProcess::spawn(opts);
    if (!spawned)
        return core::fail(check.string() + ": " + spawned.error());
    const std::unique_ptr<os::ChildProcess> child = std::move(*spawned);
    const int output = child->take_stdout();
    // One deadline covers all the reading, so a check that keeps writing without closing its
    // output cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + k_translation_check_limit;
    std::string said;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready { output, POLLIN, 0 };
        const int polled = ::poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char buffer[1024];
        const ssize_t n = ::read(output, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the stream finishes the loop. Past 4096 bytes, output is still read but no
        // longer kept, so the check does not block on a full pipe.
        if (n <= 0)
            ended = true;
        else if (said.size() < 4096)
            said.append(buffer, std::size_t(n));
    }
    ::close(output);
    // Killed before the wait below, which would otherwise last as long as the check keeps running.
    if (!ended)
        child->kill();
    const os::ChildExit exit = child->wait();
    if (!ended)
        return core::fail(check.string() + " did not answer within "
            + std::to_string(k_translation_check_limit.count()) + " s");
    if (!exit.signalled && exit.code == 0)
        return {};
    // The first line the check printed serves as the reason; with no line break the whole text is
    // used, and a blank line falls back to the exit code or signal.
    const std::string reason(core::trim_white_space(said.substr(0, said.find('\n'))));
    if (!reason.empty())
        return core::fail(reason);
    return core::fail(check.string() + (exit.signalled ? " ended by signal " : " ended with code ")
        + std::to_string(exit.code));
}

core::Result<void> local_translation_available()
{
    const auto engine = find_voice_helper();
    if (!engine)
        return core::fail("no voice engine");
    return check_local_translation(*engine);
}

// Owns `input` and closes it on leaving, which gives the engine the end of its stream. When a
// write fails, the queue is closed too, as no one would take further frames from it.
void voice_writer_thread(std::shared_ptr<VoiceFrameQueue> queue, int input)
{
    while (auto frame = take_voice_frame(*queue)) {
        if (!write_all(input, frame->data(), frame->size())) {
            close_voice_queue(*queue);
            break;
        }
    }
    ::close(input);
}

// The end of the stream, a read error and an oversized length all give nothing. Reading must stop
// there, since the position of the next header is no longer known.
std::optional<EngineFrame> read_engine_frame(int output)
{
    char header[5];
    if (!read_all(output, header, sizeof(header)))
        return std::nullopt;
    const std::uint32_t size = le32(header + 1);
    // Tested before the payload is allocated, so a corrupt length cannot ask for up to 4 GiB.
    if (size > k_max_engine_payload)
        return std::nullopt;
    EngineFrame f;
    f.kind = header[0];
    f.payload.resize(size);
    if (size > 0 && !read_all(output, f.payload.data(), size))
        return std::nullopt;
    return f;
}

// Turns 32-bit little-endian floats into 16-bit little-endian samples, halving the size; one to
// three bytes left at the end are dropped. A sample of 0.5 gives 16383.5, cut to 16383, written as
// FF 3F. Values beyond 1 or -1 are held at 32767 or -32767.
std::string speech_to_pcm16(std::string_view samples)
{
    std::string out;
    out.reserve(samples.size() / 2);
    for (std::size_t i = 0; i + 4 <= samples.size(); i += 4) {
        const std::uint32_t bits = le32(samples.data() + i);
        float v;
        // Copying the bits is the defined way to view an integer as a float; a pointer cast would
        // break the aliasing rules.
        std::memcpy(&v, &bits, sizeof(v));
        // NaN is tested first: neither the clamp nor the conversion may see it.
        const auto s = std::isnan(v)
            ? std::int16_t(0)
            : static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
        out.push_back(static_cast<char>(s & 0xff));
        out.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return out;
}

std::optional<std::string> speech_play_script(std::string_view payload)
{
    // The first four bytes are the sample rate, so a payload of that size or less has nothing to
    // play.
    if (payload.size() <= 4)
        return std::nullopt;
    const std::uint32_t rate = le32(payload.data());
    const std::string pcm = speech_to_pcm16(payload.substr(4));
    // Base64 contains neither quotes nor backslashes, so the text can stand inside the script's
    // single-quoted string unescaped.
    const QByteArray b64 = QByteArray(pcm.data(), qsizetype(pcm.size())).toBase64();
    return "window.__vkVoice && window.__vkVoice.play('" + b64.toStdString() + "', "
        + std::to_string(rate) + ")";
}

void reap_voice_engine(std::shared_ptr<os::ChildProcess> child)
{
    if (!child)
        return;
    // Looks every 20 ms, so an engine that ends by itself is noticed soon and the full grace
    // period is spent only on one that does not.
    const auto deadline = std::chrono::steady_clock::now() + k_engine_grace;
    while (!child->poll() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child->kill(); // nothing once it has ended
    child->wait();
}

} // namespace velok::speech
