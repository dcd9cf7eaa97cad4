/*
 * Feeds read_config short JSON payloads and checks either the filled-in configuration or the text
 * of the failure. The accepting tests cover defaults, nested records, nulls, unknown keys and
 * string escapes, and a table of payloads covers the refusals. Most payloads are spliced together
 * from shared fragments that supply the required fields, so a case spells out only what it varies.
 * Each result is tested for success or failure first, and only then is its value or its error
 * read.
 */
#include <gtest/gtest.h>

#include "voice/config.h"

namespace velok::voice {
namespace {

// A bare member without outer braces, so it can be joined with others inside any top-level object.
const std::string kAsr = R"("asr":{"encoder":"e","decoder":"d","tokens":"t"})";

// Builds a valid top-level object with `members` spliced in after the required fields. The joining
// comma is added only when there is something to join, because a comma before the closing brace is
// refused. `members` therefore carries no comma at either end: "threads":1 gives
// {"asr":{...},"source":"auto","target":"ru","threads":1}.
std::string with(const std::string &members)
{
    return "{" + kAsr + R"(,"source":"auto","target":"ru")" + (members.empty() ? "" : "," + members)
        + "}";
}

// A whole object, unlike kAsr, so that it can serve both as the value of "tts" and as an element
// of "voices". It holds just the required fields, leaving speed, speaker and gender to their
// defaults.
const char *const kTts = R"({"model":"m","tokens":"k","dataDir":"x"})";

TEST(ReadConfig, DefaultsFillWhatIsLeftOut)
{
    auto config = read_config(with(""));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->asr.encoder, "e");
    EXPECT_EQ(config->asr.decoder, "d");
    EXPECT_EQ(config->asr.tokens, "t");
    EXPECT_EQ(config->source, "auto");
    EXPECT_EQ(config->target, "ru");
    EXPECT_FALSE(config->mt);
    EXPECT_FALSE(config->tts);
    EXPECT_FALSE(config->speakers);
    EXPECT_TRUE(config->voices.empty());
    EXPECT_EQ(config->min_silence, 0.5f);
    EXPECT_EQ(config->max_speech, 8.0f);
    EXPECT_EQ(config->vad_threshold, 0.5f);
    EXPECT_EQ(config->max_backlog, 0u);
    EXPECT_EQ(config->threads, 0);
    EXPECT_FALSE(config->test);
}

TEST(ReadConfig, NestedRecordsAndTheirDefaults)
{
    // The first voice relies on defaults while the second sets every optional field. The empty
    // "speakers" object must still produce a record, unlike an absent or null one.
    auto config = read_config(with(std::string(R"("mt":{"kind":"NLLB","dir":"m","spm":"s"},)")
        + R"("tts":)" + kTts + R"(,"voices":[)" + kTts + R"(,{"model":"m2","tokens":"k2",)"
        + R"("dataDir":"x","speed":2,"speaker":-3,"gender":"female"}],"speakers":{},)"
        + R"("maxBacklog":3,"threads":-4,"test":true,"minSilence":5,"vadThreshold":7)"));
    ASSERT_TRUE(config) << config.error();
    ASSERT_TRUE(config->mt);
    EXPECT_EQ(config->mt->kind, "NLLB");
    EXPECT_EQ(config->mt->beam, 2u);
    EXPECT_EQ(config->mt->repetition_penalty, 1.1f);
    ASSERT_TRUE(config->tts);
    EXPECT_EQ(config->tts->speed, 1.0f);
    EXPECT_EQ(config->tts->speaker, 0);
    EXPECT_EQ(config->tts->gender, "");
    ASSERT_EQ(config->voices.size(), 2u);
    // The integer 2 is accepted for a fractional field; the reverse, 3.0 for an integer field, is
    // among the refusals.
    EXPECT_EQ(config->voices[1].speed, 2.0f);
    EXPECT_EQ(config->voices[1].speaker, -3);
    EXPECT_EQ(config->voices[1].gender, "female");
    ASSERT_TRUE(config->speakers);
    EXPECT_FALSE(config->speakers->model);
    EXPECT_EQ(config->speakers->threshold, 0.5f);
    EXPECT_EQ(config->max_backlog, 3u);
    EXPECT_EQ(config->threads, -4);
    EXPECT_TRUE(config->test);
    // Out of the useful range is no failure: the users of a value clamp it.
    EXPECT_EQ(config->min_silence, 5.0f);
    EXPECT_EQ(config->vad_threshold, 7.0f);
}

TEST(ReadConfig, NullLeavesOptionalRecordsAbsent)
{
    // Null means absent only for optional values: the refusal cases show that "asr", "voices" and
    // an element of "voices" do not accept it.
    auto config
        = read_config(with(R"("mt":null,"tts":null,"speakers":{"model":null},"voices":[])"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->mt);
    EXPECT_FALSE(config->tts);
    ASSERT_TRUE(config->speakers);
    EXPECT_FALSE(config->speakers->model);
    EXPECT_TRUE(config->voices.empty());
}

TEST(ReadConfig, UnknownKeysAreSkippedWholeOnEveryLevel)
{
    const std::string odd = R"("zz":[{"a":[1,{"b":null}]},"x"])";
    // The unknown member is placed first, in the middle and last in various objects, so skipping
    // it must leave the surrounding commas and braces intact. The newline at the end checks that
    // white space after the object is accepted.
    auto config = read_config("{" + odd + R"(,"asr":{"encoder":"e",)" + odd
        + R"(,"decoder":"d","tokens":"t"},"source":"de","target":"en","mt":{"kind":"m2m100",)" + odd
        + R"(,"dir":"m","spm":"s"},"voices":[{"model":"m","tokens":"k","dataDir":"x",)" + odd
        + R"(}],"speakers":{)" + odd + R"(,"threshold":0.7},"tts":{"model":"m","tokens":"k",)" + odd
        + R"(,"dataDir":"x"}})" + "\n");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->source, "de");
    EXPECT_EQ(config->speakers->threshold, 0.7f);

    // However deep: a million levels of lists and objects in a 4 MB payload read past without
    // running out of stack.
    for (size_t depth : { size_t(129), size_t(1000000) }) {
        std::string open;
        std::string close;
        // Even levels open a list and odd ones an object, so a depth of 3 opens as [{"k":[ and
        // must close as ]}].
        for (size_t i = 0; i < depth; ++i)
            open += i % 2 ? R"({"k":)" : "[";
        // Closers run from the innermost level outwards. The test reads `i` before decrementing
        // it, so the unsigned counter stops after level 0.
        for (size_t i = depth; i-- > 0;)
            close += i % 2 ? "}" : "]";
        // "tts" follows the deep value to show that reading resumes at the right place after the
        // skip.
        auto nested = read_config(with(R"("zz":)" + open + "0" + close + R"(,"tts":)" + kTts));
        ASSERT_TRUE(nested) << depth << ": " << nested.error();
        EXPECT_EQ(nested->tts->data_dir, "x");
        // with() still appends one closing brace. At depth 129 it meets the innermost list, where
        // it does not belong; at depth 1000000 it closes the innermost object and the input then
        // ends in the list around it. Both faults are thus reported in a list.
        auto unclosed = read_config(with(R"("zz":)" + open + "0"));
        ASSERT_FALSE(unclosed);
        EXPECT_NE(unclosed.error().find(" in a list at line 1"), std::string::npos)
            << unclosed.error();
    }
}

TEST(ReadConfig, StringsKeepEscapesDecodedAndSpacesKept)
{
    auto config = read_config(
        R"({"asr":{"encoder":" /a\u00e9\ud83d\ude00\n","decoder":"","tokens":"t"},"source":"auto","target":"ru"})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->asr.encoder, " /aé😀\n");
    EXPECT_EQ(config->asr.decoder, "");
}

struct Refused
{
    std::string payload;
    std::string message_start; // the failure begins with it
    std::string position; // and ends with it
};

TEST(ReadConfig, RefusalsNameTheFaultAndWhereReadingStopped)
{
    // Columns count from 1 and an end-of-input fault points just past the last character:
    // "source": has nine characters, hence column 10 in the last case. Where several fields are
    // missing, the expected message names just one. 4294967296 is 2^32, beyond a 32-bit integer.
    // In the trailing-characters case the payload closes the object itself, leaving x and the
    // brace from with() behind it.
    const std::vector<Refused> cases = {
        { "{}", "missing field \"asr\"", "at line 1, column 3" },
        { "{" + kAsr + "}", "missing field \"source\"", "" },
        { "{" + kAsr + R"(,"source":"a"})", "missing field \"target\"", "" },
        { R"({"asr":{"decoder":"d"},"source":"a","target":"b"})", "missing field \"encoder\"", "" },
        { with(R"("mt":{"dir":"d"})"), "missing field \"kind\"", "" },
        { with(R"("tts":{"model":"m","tokens":"t"})"), "missing field \"dataDir\"", "" },
        { "{" + kAsr + R"(,"source":"a","source":"b","target":"c"})", "duplicate field \"source\"",
            "" },
        { R"({"asr":null,"source":"a","target":"b"})", "invalid type: null, expected a record",
            "" },
        { with(R"("voices":null)"), "invalid type: null, expected a list", "" },
        { with(R"("voices":[null])"), "invalid type: null, expected a record", "" },
        { with(R"("maxBacklog":3.0)"), "invalid type: number 3.0, expected an integer", "" },
        { with(R"("maxBacklog":1e2)"), "invalid type: number 1e2, expected an integer", "" },
        { with(R"("maxBacklog":-1)"), "invalid value: -1, expected an integer from 0", "" },
        { with(R"("threads":4294967296)"), "invalid value: 4294967296, expected an integer", "" },
        { with(R"("mt":{"kind":"k","dir":"d","spm":"s","beam":-2})"), "invalid value: -2", "" },
        { with(R"("test":1)"), "invalid type: integer 1, expected a boolean", "" },
        { with(R"("test":"true")"), "invalid type: string \"true\", expected a boolean", "" },
        { with(R"("minSilence":"0.5")"), "invalid type: string \"0.5\", expected a number", "" },
        { with(R"("source2":1} x)"), "trailing characters", "" },
        { R"(["asr"])", "invalid type: a list, expected a record", "" },
        { "\"text\"", "invalid type: string \"text\", expected a record", "" },
        { "", "unexpected end of input", "at line 1, column 1" },
        { "{\"asr\":", "unexpected end of input", "" },
        { "{asr:1}", "expected a quoted key", "" },
        { "{" + kAsr + R"(,"source":"a","target":"b",})", "expected a quoted key", "" },
        // Malformed text is reported before any typing rule looks at the values.
        { "{\"asr\":null,\n\"source\":", "unexpected end of input", "at line 2, column 10" },
    };
    for (const auto &c : cases) {
        auto config = read_config(c.payload);
        // An accepted payload ends the whole test here, since there is no error to read; the cases
        // after it do not run.
        ASSERT_FALSE(config) << c.payload;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(config.error().rfind(c.message_start, 0), 0u)
            << c.payload << " gave " << config.error();
        // A case without an exact position still requires the message to give some line.
        const std::string tail = c.position.empty() ? std::string(" at line ") : c.position;
        EXPECT_NE(config.error().find(tail), std::string::npos) << config.error();
    }
}

} // namespace
} // namespace velok::voice
