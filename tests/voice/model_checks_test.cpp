/*
 * Checks what the model checks accept and refuse, and the exact words of the refusals, on small
 * files built byte by byte. The helpers encode protobuf by hand: a varint goes into a field, and
 * fields nest into a model with metadata or with a graph. The fixture writes each model or token
 * table to a new temporary file and hands its path to the check under test. Most tests start from
 * a set of entries or slots that passes and change one thing, so a refusal can be traced to that
 * change. Files that cannot be parsed as a model have to pass, because the library reports those
 * itself.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_folder.h"
#include "voice/model_checks.h"

namespace velok::voice {
namespace {

const std::string kCheckFixtures = VELOK_VOICE_FIXTURES;

using Entries = std::map<std::string, std::string>;

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
// AC 02: 300 & 0x7F is 2C, plus 80 for more, then 300 >> 7 is 2. The end is tested after the byte
// is written, so 0 still gives one byte.
std::string varint(uint64_t n)
{
    std::string out;
    for (;; n >>= 7) {
        out += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
        if (n <= 0x7F)
            return out;
    }
}

// One length-delimited protobuf field.
std::string proto_field(int number, const std::string &bytes)
{
    // The tag is the field number shifted by three, with wire type 2 for length-delimited: field
    // 14 gives 14 * 8 + 2 = 0x72. Because the result is itself a string of bytes, a message is
    // nested by passing one call's result to another.
    return varint(uint64_t(number) << 3 | 2) + varint(bytes.size()) + bytes;
}

// A model file with metadata and nothing else: all the checks read of it.
std::string model_bytes(const Entries &entries)
{
    std::string out = proto_field(2, "velok"); // producer name, skipped
    // Each entry is its own field 14 that holds the key as field 1 and the value as field 2. An
    // empty value is still written, with length 0, so it differs in the file from a missing entry.
    for (const auto &[key, value] : entries)
        out += proto_field(14, proto_field(1, key) + proto_field(2, value));
    return out;
}

// An encoder's metadata that passes, with entries that agree with each other: two language tokens
// for two codes, and a `sot_sequence` made of `sot` (4), the first language token (5) and
// `transcribe` (10). Keep optional entries out of these three sets, since one test expects a
// refusal when an entry is removed.
const Entries kEncoder = { { "n_mels", "80" }, { "n_text_layer", "1" }, { "n_text_ctx", "64" },
    { "n_text_state", "4" }, { "n_vocab", "14" }, { "sot", "4" }, { "eot", "3" },
    { "blank_id", "3" }, { "translate", "9" }, { "transcribe", "10" }, { "is_multilingual", "1" },
    { "no_timestamps", "12" }, { "no_speech", "11" }, { "sot_sequence", "4,5,10" },
    { "all_language_tokens", "5,6" }, { "all_language_codes", "en,de" } };
const Entries kVoice = { { "sample_rate", "22050" }, { "n_speakers", "1" },
    { "language", "English" }, { "comment", "piper" } };
// This framework needs no further entries; the nemo cases below show one that does.
const Entries kSpeaker = { { "output_dim", "192" }, { "sample_rate", "16000" },
    { "normalize_samples", "1" }, { "language", "English" }, { "framework", "3d-speaker" } };

// Writes the files for one test. GoogleTest builds a new fixture for each test, so the counter
// starts again along with the folder.
struct ModelChecks : ::testing::Test
{
    velok::test::TempFolder temp;
    int written = 0;

    // Numbers the files f1, f2 and so on, so that a test can write several without overwriting one
    // whose path it still uses. The conversion keeps zero bytes, which the binary models contain.
    std::string file(const std::string &content)
    {
        return temp.write(QString("f%1").arg(++written), QByteArray::fromStdString(content))
            .toStdString();
    }
    // Takes the entries by value, so the shared sets stay as they are. Changes go in before the
    // drop, so a key named in both ends up missing. By default nothing is dropped.
    std::string model(Entries entries, const Entries &changes = {}, const std::string &dropped = "")
    {
        for (const auto &[key, value] : changes)
            entries[key] = value;
        entries.erase(dropped);
        return file(model_bytes(entries));
    }
};

// The library tests load these same files, so a check that grew stricter than the library would
// fail here first.
TEST_F(ModelChecks, TheTestModelsPass)
{
    EXPECT_TRUE(check_whisper_encoder(kCheckFixtures + "/tiny-encoder.onnx"));
    EXPECT_TRUE(check_whisper_tokens(kCheckFixtures + "/tiny-tokens.txt"));
    for (const auto &voice : { "/voice-one", "/voice-four" }) {
        auto model = check_piper_voice(kCheckFixtures + voice + "/model.onnx");
        EXPECT_TRUE(model) << model.error();
        auto tokens = check_piper_tokens(kCheckFixtures + voice + "/tokens.txt");
        EXPECT_TRUE(tokens) << tokens.error();
    }
    EXPECT_TRUE(check_speaker_model(kCheckFixtures + "/speaker.onnx"));
}

// Takes each kind of model through its full set, then through the set with one entry missing and
// with that entry empty, for each entry in turn.
TEST_F(ModelChecks, EveryEntryTheLibraryReadsIsRequired)
{
    struct Kind
    {
        const Entries &entries;
        core::Result<void> (*check)(const std::string &);
        std::string what;
    };
    for (const Kind &kind : { Kind { kEncoder, check_whisper_encoder, "a Whisper encoder" },
             Kind { kVoice, check_piper_voice, "a piper voice" },
             Kind { kSpeaker, check_speaker_model, "a speaker embedding model" } }) {
        // The full set has to pass first; otherwise the refusals below would prove nothing about
        // the single entry.
        EXPECT_TRUE(kind.check(model(kind.entries)));
        for (const auto &[key, value] : kind.entries) {
            // The path is kept because the error message begins with it.
            const std::string path = model(kind.entries, {}, key);
            auto missing = kind.check(path);
            ASSERT_FALSE(missing) << key;
            EXPECT_EQ(
                missing.error(), path + " is not " + kind.what + ": its metadata has no " + key);
            // An entry that is present but empty counts as unusable too. Only the refusal is
            // checked here, not its wording.
            const std::string empty = model(kind.entries, { { key, "" } });
            EXPECT_FALSE(kind.check(empty)) << key;
        }
    }
}

TEST_F(ModelChecks, ValuesTheLibraryRefusesAreRefused)
{
    // One change to a set that passes. `changes` must not be empty, because the trace below reads
    // its first entry.
    struct Case
    {
        const Entries &entries;
        Entries changes;
        core::Result<void> (*check)(const std::string &);
        std::string fault; // empty: accepted
    };
    // Some cases sit close to a limit: an empty piece in "4,,10" is skipped while "a,b" is
    // refused, 99999999999 does not fit a 32-bit integer, and the framework name is compared with
    // its case, so "3D-speaker" is unknown although "3d-speaker" passes. The nemo framework brings
    // entries of its own that the others do without.
    const std::vector<Case> cases = {
        { kEncoder, { { "n_mels", "-3" } }, check_whisper_encoder,
            "its metadata has an unusable n_mels (-3)" },
        { kEncoder, { { "sot_sequence", "a,b" } }, check_whisper_encoder,
            "its metadata has an unusable sot_sequence (a,b)" },
        { kEncoder, { { "sot_sequence", "4,,10" } }, check_whisper_encoder, "" },
        { kEncoder, { { "all_language_tokens", "5,6,7" } }, check_whisper_encoder,
            "its metadata lists 3 language tokens for 2 language codes" },
        // A model for one language needs no language lists.
        { kEncoder,
            { { "is_multilingual", "0" }, { "all_language_tokens", "" },
                { "all_language_codes", "" } },
            check_whisper_encoder, "" },
        { kVoice, { { "sample_rate", "99999999999" } }, check_piper_voice,
            "its metadata has an unusable sample_rate (99999999999)" },
        { kVoice, { { "comment", "icefall" } }, check_piper_voice,
            "its metadata names a icefall model" },
        { kVoice, { { "add_blank", "1" }, { "voice", "en-us" } }, check_piper_voice, "" },
        { kSpeaker, { { "framework", "wespeaker" } }, check_speaker_model, "" },
        { kSpeaker, { { "framework", "3D-speaker" } }, check_speaker_model,
            "its metadata names the unknown framework 3D-speaker" },
        { kSpeaker, { { "framework", "nemo" } }, check_speaker_model,
            "its metadata has no feat_dim" },
        { kSpeaker,
            { { "framework", "nemo" }, { "feat_dim", "80" }, { "window_size_ms", "25" },
                { "window_stride_ms", "10" } },
            check_speaker_model, "" },
    };
    for (const auto &c : cases) {
        const std::string path = model(c.entries, c.changes);
        auto checked = c.check(path);
        SCOPED_TRACE(c.changes.begin()->first + "=" + c.changes.begin()->second);
        if (c.fault.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            // Compares only what follows the first colon and space. The path and the kind of model
            // before it are covered by the test above.
            EXPECT_EQ(checked.error().substr(checked.error().find(": ") + 2), c.fault);
        }
    }
    // What cannot be read as a model at all is the library's to report.
    EXPECT_TRUE(check_whisper_encoder(file("not a model \x01\x02")));
    // A file that does not exist passes here as well; whether a path exists is a question for
    // `model_path_exists`.
    EXPECT_TRUE(check_piper_voice(temp.path().toStdString() + "/absent.onnx"));
}

// Runs both kinds of token table through their checks and compares the whole message, including
// the number of the line at fault, which counts from 1.
TEST_F(ModelChecks, TokenTablesAreReadAsTheLibraryReadsThem)
{
    struct Case
    {
        std::string content;
        core::Result<void> (*check)(const std::string &);
        std::string fault; // empty: accepted
    };
    // Whisper tables may have blank lines, CRLF ends and base64 without its padding, but a lone
    // "a" holds six bits, too few for a byte, and an apostrophe is outside the alphabet. Piper
    // tables count characters and not bytes, so "я" passes with its two bytes of UTF-8 while "ab"
    // does not, and they must contain "_", "^" and "$".
    const std::vector<Case> cases = {
        { "SGVsbG8= 0\nIHdvcmxk 1\r\n\nLg== 2\n", check_whisper_tokens, "" },
        { "YQ 0\n", check_whisper_tokens, "" },
        { "SGVsbG8= 0\na 1\n", check_whisper_tokens,
            "line 2 is not a token in base64 and its number" },
        { "SGVsbG8= 0\nworld's 1\n", check_whisper_tokens,
            "line 2 is not a token in base64 and its number" },
        { "SGVsbG8= 0 1\n", check_whisper_tokens,
            "line 1 is not a token in base64 and its number" },
        { "SGVsbG8=\n", check_whisper_tokens, "line 1 is not a token in base64 and its number" },
        { "\n\n", check_whisper_tokens, "it holds no token" },
        { "_ 0\n^ 1\n$ 2\n  3\nя 4\n", check_piper_tokens, "" },
        { "_ 0\r\n^ 1\r\n$ 2\r\n\n", check_piper_tokens, "" },
        { "_ 0\n^ 1\n$ 2\nab 4\n", check_piper_tokens,
            "line 4 is not one character and its number" },
        { "_ 0\n^ 1\n$ 2\na 4 5\n", check_piper_tokens,
            "line 4 is not one character and its number" },
        // A line with no symbol is the space's, so a blank line after it repeats it.
        { "_ 0\n^ 1\n$ 2\n  3\n\n", check_piper_tokens, "line 5 repeats the token \" \"" },
        { "_ 0\n^ 1\n_ 2\n", check_piper_tokens, "line 3 repeats the token \"_\"" },
        { "_ 0\n$ 2\n", check_piper_tokens, "it has no \"^\" token" },
        { "^ 1\n$ 2\n", check_piper_tokens, "it has no \"_\" token" },
        { "_ 0\n^ 1\n", check_piper_tokens, "it has no \"$\" token" },
        { "", check_piper_tokens, "it holds no token" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = file(c.content);
        auto checked = c.check(path);
        if (c.fault.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            // The expected name of the table follows from which check function the case points to.
            const std::string kind
                = c.check == check_whisper_tokens ? "a Whisper token table" : "a piper token table";
            EXPECT_EQ(checked.error(), path + " is not " + kind + ": " + c.fault);
        }
    }
}

// Follows links but accepts nothing except a regular file at the end. A folder cannot be read as a
// model, /dev/zero has no end, and opening a fifo with no writer would block.
TEST(ModelPaths, OnlyARegularFileIsAModel)
{
    velok::test::TempFolder temp;
    const std::string folder = temp.path().toStdString();
    const std::string encoder = kCheckFixtures + "/tiny-encoder.onnx";
    const std::string fifo = folder + "/fifo";
    // Asserted, because a fifo that was never made would be refused for being absent and the test
    // would pass for the wrong reason.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = folder + "/link.onnx";
    ASSERT_EQ(::symlink(encoder.c_str(), link.c_str()), 0);
    EXPECT_TRUE(model_path_exists(encoder));
    EXPECT_TRUE(model_path_exists(link));
    // The explicit length of 5 keeps the zero byte in the string. A C call would see the path end
    // there and find the real encoder, so such a path has to be refused as a whole.
    for (const std::string &path : { kCheckFixtures, std::string("/dev/zero"), fifo,
             encoder + std::string("\0.bak", 5), kCheckFixtures + "/absent.onnx" }) {
        EXPECT_FALSE(model_path_exists(path)) << path;
    }
}

// A graph with the given inputs and outputs, each (name, element type, rank or -1 for none).
struct Slot
{
    std::string name;
    // The number ONNX gives the type: 1 is float and 7 is int64, as the expected messages below
    // say.
    int element_type;
    int rank;
};

// Builds a model that has a graph and no metadata. An input that is also named in `initializers`
// has a default value, as ONNX allows.
std::string graph_bytes(const std::vector<Slot> &inputs, const std::vector<Slot> &outputs,
    const std::vector<std::string> &initializers = {})
{
    // Encodes one input or output: the name as field 1 and the type as field 2, in which a tensor
    // type holds the element type and, if known, the shape.
    auto value = [](const Slot &slot) {
        // 1 << 3 is the tag of field 1 with wire type 0, a varint. The element type is written as
        // a single byte, which is right for numbers below 128.
        std::string tensor = std::string(1, 1 << 3) + static_cast<char>(slot.element_type);
        // Rank -1 leaves the shape out, so the rank is unknown. Rank 0 writes a shape without
        // dimensions, which is a scalar and something different.
        if (slot.rank >= 0) {
            std::string shape;
            for (int i = 0; i < slot.rank; ++i)
                shape += proto_field(1, std::string(1, 1 << 3) + '\x01'); // dim_value 1
            tensor += proto_field(2, shape);
        }
        return proto_field(1, slot.name) + proto_field(2, proto_field(1, tensor));
    };
    std::string graph = proto_field(2, "decoder"); // the graph's name, skipped
    // The initializers come before the inputs in the file and carry 64 bytes of data, so the check
    // has to step over them and still match their names with inputs it reads later.
    for (const auto &name : initializers)
        graph += proto_field(5, proto_field(8, name) + proto_field(9, std::string(64, '\0')));
    for (const auto &slot : inputs)
        graph += proto_field(11, value(slot));
    for (const auto &slot : outputs)
        graph += proto_field(12, value(slot));
    return proto_field(2, "velok") + proto_field(7, graph);
}

TEST_F(ModelChecks, AWhisperDecoderIsKnownByItsInputsAndOutputs)
{
    EXPECT_TRUE(check_whisper_decoder(kCheckFixtures + "/tiny-decoder.onnx"));
    const std::string encoder = kCheckFixtures + "/tiny-encoder.onnx";
    auto encoder_checked = check_whisper_decoder(encoder);
    ASSERT_FALSE(encoder_checked);
    EXPECT_EQ(encoder_checked.error(),
        encoder + " is not a Whisper decoder: it has 1 input where a Whisper decoder has 6");
    // A valid model of another kind. With the encoder above, it covers both "1 input" and "3
    // inputs" in the message.
    auto detector = check_whisper_decoder(VELOK_SILERO_MODEL);
    ASSERT_FALSE(detector);
    EXPECT_EQ(detector.error(),
        std::string(VELOK_SILERO_MODEL)
            + " is not a Whisper decoder: it has 3 inputs where a Whisper decoder has 6");

    // The order counts: the check goes by position, and its messages number the slots from 1, so
    // index 5 is "input 6".
    const std::vector<Slot> inputs = { { "tokens", 7, 2 }, { "in_k", 1, 4 }, { "in_v", 1, 4 },
        { "cross_k", 1, 4 }, { "cross_v", 1, 4 }, { "offset", 7, 1 } };
    const std::vector<Slot> outputs = { { "logits", 1, 3 }, { "out_k", 1, 4 }, { "out_v", 1, 4 } };
    struct Case
    {
        std::string what;
        std::vector<Slot> inputs;
        std::vector<Slot> outputs;
        std::vector<std::string> initializers;
        std::string fault; // empty: accepted
    };
    // Takes the list by value and returns the changed copy, so the base lists stay intact and
    // calls can be nested to change two slots.
    auto with = [](std::vector<Slot> list, size_t i, Slot slot) {
        list[i] = std::move(slot);
        return list;
    };
    auto plus = [](std::vector<Slot> list, Slot slot) {
        list.push_back(std::move(slot));
        return list;
    };
    // A missing shape is accepted, but a shape with the wrong rank is not. The two "scale" cases
    // differ only in the initializer: with it, one of the seven inputs has a default and six are
    // left to count; without it, all seven count.
    const std::vector<Case> cases = {
        { "as exported", inputs, outputs, {}, "" },
        { "no shapes", with(with(inputs, 0, { "tokens", 7, -1 }), 3, { "cross_k", 1, -1 }),
            with(outputs, 0, { "logits", 1, -1 }), {}, "" },
        { "an input with a default", plus(inputs, { "scale", 1, 0 }), outputs, { "scale" }, "" },
        { "one input more", plus(inputs, { "scale", 1, 0 }), outputs, {},
            "it has 7 inputs where a Whisper decoder has 6" },
        { "a float offset", with(inputs, 5, { "offset", 1, 1 }), outputs, {},
            "its input 6 (offset) is not an int64 tensor of rank 1" },
        { "tokens of rank 1", with(inputs, 0, { "tokens", 7, 1 }), outputs, {},
            "its input 1 (tokens) is not an int64 tensor of rank 2" },
        { "two outputs", inputs, { outputs[0], outputs[1] }, {},
            "it has 2 outputs where a Whisper decoder has 3" },
        { "logits of rank 2", inputs, with(outputs, 0, { "logits", 1, 2 }), {},
            "its output 1 (logits) is not a float tensor of rank 3" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file(graph_bytes(c.inputs, c.outputs, c.initializers));
        auto checked = check_whisper_decoder(path);
        if (c.fault.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), path + " is not a Whisper decoder: " + c.fault);
        }
    }
    // A length that runs past the end of the file is not a model: the library reports it.
    std::string cut = graph_bytes(inputs, outputs);
    // Three bytes less leave the graph field, the last in the file, with a length greater than
    // what remains.
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(check_whisper_decoder(file(cut)));
}

TEST_F(ModelChecks, ATokenTableTooLargeForAnyModelIsRefusedUnread)
{
    // One byte over the limit of 16777216. The filler is blank lines, which a Whisper table may
    // have, so after the token is put in front the size is the only reason to refuse it.
    std::string huge(16 * 1024 * 1024 + 1, '\n');
    huge.replace(0, 10, "SGVsbG8= 0");
    const std::string path = file(huge);
    auto checked = check_whisper_tokens(path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), path + " is not a Whisper token table: it is larger than 16 MiB");
    // Exactly 16 MiB is still accepted, so the limit itself is allowed.
    huge.resize(16 * 1024 * 1024);
    EXPECT_TRUE(check_whisper_tokens(file(huge)));
}

} // namespace
} // namespace velok::voice
