/*
 * Moves frames between C streams and memory, each as a kind byte, a little-endian length and the
 * payload. Reading checks the length before storing any payload and fails on a stream that ends
 * early. Events, errors and speech all go out through write_frame, which holds its locks for one
 * whole frame. Integers and float bits are packed and unpacked by shifts, so the byte order does
 * not depend on the machine.
 */
#include "voice/frames.h"

#include <algorithm>
#include <cstring>

namespace velok::voice {

namespace {

const char *const kEndOfInput = "unexpected end of input";
constexpr size_t kFirstReadStep = 64 * 1024;

// End of input and a read error both make fread return 0, so the caller cannot tell them apart. A
// size of 0 succeeds without touching the stream.
bool read_exactly(std::FILE *in, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const size_t n = std::fread(buffer + done, 1, size - done, in);
        if (n == 0)
            return false;
        done += n;
    }
    return true;
}

// Low byte first: 0x0102 becomes 02 01 00 00.
void put_u32(std::string &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

core::Result<Frame> read_frame(std::FILE *in)
{
    unsigned char header[5];
    if (!read_exactly(in, reinterpret_cast<char *>(header), sizeof(header)))
        return core::fail(kEndOfInput);
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
    // fit once shifted by 24.
    const uint32_t length = uint32_t(header[1]) | uint32_t(header[2]) << 8
        | uint32_t(header[3]) << 16 | uint32_t(header[4]) << 24;
    // A refused payload stays unread, so the stream is then no longer at the start of a frame.
    if (length > kMaxFramePayload)
        return core::fail("frame too large");
    Frame frame;
    frame.kind = static_cast<char>(header[0]);
    // The buffer grows with what arrives, doubling from a small first step, so that a length
    // the stream never delivers costs no more than the bytes that did come.
    size_t done = 0;
    while (done < length) {
        // A 200 KiB payload is read in steps of 64, 64 and 72 KiB.
        const size_t step = std::min<size_t>(length - done, std::max(kFirstReadStep, done));
        frame.payload.resize(done + step);
        if (!read_exactly(in, frame.payload.data() + done, step))
            return core::fail(kEndOfInput);
        done += step;
    }
    return frame;
}

std::string encode_frame(char kind, std::string_view payload)
{
    std::string out;
    out.reserve(5 + payload.size());
    out += kind;
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

void FrameOutput::write_frame(char kind, std::string_view payload)
{
    std::lock_guard guard(m_lock);
    // The mutex orders the users of this object; the stream's own lock also holds off other stdio
    // calls on it between the writes below.
    flockfile(m_out);
    std::string header(1, kind);
    put_u32(header, static_cast<uint32_t>(payload.size()));
    (void)std::fwrite(header.data(), 1, header.size(), m_out);
    if (!payload.empty())
        (void)std::fwrite(payload.data(), 1, payload.size(), m_out);
    (void)std::fflush(m_out);
    funlockfile(m_out);
}

void FrameOutput::emit_event(const Event &event)
{
    // Invalid UTF-8 in a string is replaced; the default handler would throw.
    write_frame('E', event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void FrameOutput::emit_error(const std::string &message)
{
    Event error;
    error["type"] = "error";
    error["message"] = message;
    emit_event(error);
}

void FrameOutput::write_speech(int32_t sample_rate, const std::vector<float> &samples)
{
    // Speech longer than one frame may carry goes out as several frames, one after another,
    // each with the rate: no frame exceeds what a reader accepts, and no length wraps.
    size_t next = 0;
    // The body runs once even without samples, which sends a frame holding the rate alone.
    do {
        const size_t count = std::min(samples.size() - next, kMaxSpeechFrameSamples);
        std::string payload;
        payload.reserve(4 + 4 * count);
        put_u32(payload, static_cast<uint32_t>(sample_rate));
        for (size_t i = next; i < next + count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], 4);
            put_u32(payload, bits);
        }
        // The lock is taken per frame, so another thread's event may land between two parts of one
        // speech.
        write_frame('S', payload);
        next += count;
    } while (next < samples.size());
}

// Samples already in `out` stay in front of the new ones; a payload of 10 bytes adds two.
void append_samples(std::string_view payload, std::vector<float> &out)
{
    const size_t count = payload.size() / 4;
    const size_t first = out.size();
    out.resize(first + count);
    for (size_t i = 0; i < count; ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(payload.data() + 4 * i);
        const uint32_t bits
            = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        std::memcpy(&out[first + i], &bits, 4);
    }
}

} // namespace velok::voice
