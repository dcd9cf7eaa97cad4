/*
 * Checks the frame format from both sides: a kind byte, a four-byte length with the lowest byte
 * first, then the payload. Reading tests feed bytes through MemoryInput, some with hand-made
 * headers whose length does not match what follows. Writing tests collect the output in
 * CapturedOutput, which parses it with read_frame, so they depend on the reader working too.
 */
#include <gtest/gtest.h>
#include <thread>

#include "fakes.h"
#include "voice/frames.h"

namespace velok::voice {
namespace {

using test::CapturedOutput;
using test::MemoryInput;

// Adds no payload, so a test can announce a length it does not deliver. A length of 300 (0x12C)
// becomes the bytes 2C 01 00 00.
std::string header(char kind, uint32_t length)
{
    std::string out(1, kind);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((length >> (8 * i)) & 0xFF);
    return out;
}

TEST(ReadFrame, TakesKindLengthAndPayload)
{
    MemoryInput input(encode_frame('T', "{\"text\":\"hi\"}") + encode_frame('Q', ""));
    auto first = read_frame(input.file());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->kind, 'T');
    EXPECT_EQ(first->payload, "{\"text\":\"hi\"}");
    auto second = read_frame(input.file());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, 'Q');
    EXPECT_TRUE(second->payload.empty());
    auto end = read_frame(input.file());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "unexpected end of input");
}

TEST(ReadFrame, LargestPayloadIsAcceptedAndOneMoreRefusedUnread)
{
    std::string payload(kMaxFramePayload, '\0');
    // The pattern repeats every 251 bytes, a prime, so blocks of a power-of-two size differ from
    // their neighbours and a lost or swapped block shows.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 % 251);
    MemoryInput at_limit(header('A', kMaxFramePayload) + payload + header('Q', 0));
    auto read = read_frame(at_limit.file());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->payload.size(), kMaxFramePayload);
    EXPECT_TRUE(read->payload == payload);
    // Reading the next frame proves that the reader stopped exactly at the end of the large
    // payload.
    auto next = read_frame(at_limit.file());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->kind, 'Q');

    // Only the header is there: the payload is never waited for.
    MemoryInput over(header('A', kMaxFramePayload + 1));
    auto refused = read_frame(over.file());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "frame too large");
}

TEST(ReadFrame, CutOffStreamsEndWithTheEndOfInputError)
{
    // The cuts fall before the kind, inside the length, halfway through a payload of 8 bytes, and
    // 300000 bytes into one of the largest size.
    for (const std::string &bytes : { std::string(), std::string("A\x04"), header('A', 8) + "1234",
             header('A', kMaxFramePayload) + std::string(300000, 'a') }) {
        MemoryInput input(bytes);
        auto read = read_frame(input.file());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "unexpected end of input");
    }
}

TEST(AudioSamples, TrailingPartialSampleIsIgnored)
{
    std::vector<float> out;
    append_samples(test::audio_payload({ 0.5f }) + "ab", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 0.5f);
    // The "ab" left over before is not kept: with these three bytes it would make five, enough for
    // a second sample.
    append_samples("abc", out);
    EXPECT_EQ(out.size(), 1u);
}

TEST(FrameOutput, EventKeysComeOutInByteOrder)
{
    CapturedOutput captured;
    Event skipped;
    skipped["type"] = "skipped";
    skipped["at"] = 1000;
    captured.output().emit_event(skipped);
    Event fatal;
    fatal["type"] = "error";
    fatal["message"] = "no configuration: frame too large";
    fatal["fatal"] = true;
    captured.output().emit_event(fatal);
    // Compares raw text, since parsed events would be equal whatever the order of their keys. Here
    // "type" is set first but comes out last.
    EXPECT_EQ(captured.event_texts(),
        (std::vector<std::string> { R"({"at":1000,"type":"skipped"})",
            R"({"fatal":true,"message":"no configuration: frame too large","type":"error"})" }));
}

TEST(FrameOutput, SpeechFrameCarriesRateThenSamples)
{
    CapturedOutput captured;
    captured.output().write_speech(18963, { 0.5f, -1.0f });
    const auto frames = captured.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, 'S');
    ASSERT_EQ(frames[0].payload.size(), 12u);
    // 18963 is 0x4A13, sent lowest byte first. The explicit length keeps the zero bytes, at which
    // a plain literal would end.
    EXPECT_EQ(frames[0].payload.substr(0, 4), std::string("\x13\x4A\x00\x00", 4));
    std::vector<float> samples;
    append_samples(std::string_view(frames[0].payload).substr(4), samples);
    EXPECT_EQ(samples, (std::vector<float> { 0.5f, -1.0f }));
}

TEST(FrameOutput, SpeechLongerThanOneFrameGoesOutInSeveral)
{
    // One sample more than a frame holds: a single frame's length would pass the limit, and
    // four times as many samples would wrap the 32-bit length to a small number.
    std::vector<float> samples(kMaxSpeechFrameSamples + 1, 0.25f);
    samples.front() = 1.0f;
    samples.back() = -1.0f;
    CapturedOutput captured;
    captured.output().write_speech(22050, samples);
    samples.clear();
    const auto frames = captured.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The rate's 4 bytes count towards the limit, so the first frame is exactly full; the one
    // sample left over makes 4 + 4 = 8 bytes.
    EXPECT_EQ(frames[0].payload.size(), kMaxFramePayload);
    EXPECT_EQ(frames[1].payload.size(), 8u);
    for (const auto &frame : frames) {
        EXPECT_EQ(frame.kind, 'S');
        EXPECT_EQ(frame.payload.substr(0, 4), std::string("\x22\x56\x00\x00", 4));
    }
    std::vector<float> first;
    append_samples(std::string_view(frames[0].payload).substr(4, 8), first);
    EXPECT_EQ(first, (std::vector<float> { 1.0f, 0.25f }));
    std::vector<float> last;
    append_samples(std::string_view(frames[1].payload).substr(4), last);
    EXPECT_EQ(last, std::vector<float> { -1.0f });

    // Silence is still one frame with its rate.
    CapturedOutput empty;
    empty.output().write_speech(22050, {});
    ASSERT_EQ(empty.frames().size(), 1u);
    EXPECT_EQ(empty.frames()[0].payload.size(), 4u);
}

TEST(FrameOutput, FramesOfManyThreadsNeverInterleave)
{
    CapturedOutput captured;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread's number is its rate, its sample value and its extra length, so each frame
        // can be checked alone. Thread 3 sends 4 + 4 * 103 = 416 bytes; bytes from another thread
        // would break the size or a value.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                captured.output().write_speech(t, std::vector<float>(100 + t, float(t)));
        });
    }
    // The writers must be done before the frames are read, because writing can move the buffer
    // that frames() copies.
    for (auto &w : writers)
        w.join();
    const auto frames = captured.frames();
    ASSERT_EQ(frames.size(), 800u);
    for (const auto &frame : frames) {
        // The rate's lowest byte comes first and names the writer; the order of frames between
        // threads is left open.
        const int t = frame.payload[0];
        ASSERT_EQ(frame.payload.size(), 4 + 4 * (100u + t));
        std::vector<float> samples;
        append_samples(std::string_view(frame.payload).substr(4), samples);
        for (float s : samples)
            ASSERT_EQ(s, float(t));
    }
}

} // namespace
} // namespace velok::voice
