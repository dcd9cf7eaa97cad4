/*
 * Turns the configuration payload into a `Config` in two passes over the same bytes: a syntax
 * check of the whole, then a typed read. The typed read is driven by tables of keys: `read_record`
 * walks an object and hands each known key's value to a reader that writes straight into the
 * struct being filled, nested records going through `read_record` again. One cursor is shared by
 * all the readers, so each must consume exactly its own value. A key that is absent leaves the
 * struct's default in place. The first failure travels straight up, and the partly filled `Config`
 * is dropped.
 */
#include "voice/config.h"

#include <charconv>
#include <functional>
#include <limits>

#include "voice/json_cursor.h"

namespace velok::voice {

namespace {

using core::Result;

// Wording for failure messages only. The real limits come from the integer type `read_integer`
// fills, so each call must pass the text that matches its field's type.
const char *const kU64Range = "an integer from 0 to 18446744073709551615";
const char *const kI32Range = "an integer from -2147483648 to 2147483647";

// Reads past the value at the cursor and says what it was, for a type failure.
std::string describe_value(JsonCursor &c)
{
    const char first = c.peek();
    if (first == '"') {
        auto s = c.read_string();
        // A string that cannot be read is described as empty, so the type failure is still the one
        // reported.
        return "string \"" + (s ? *s : std::string()) + "\"";
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
        auto n = c.read_number();
        if (!n)
            return "number";
        // The text is quoted as written: 25 becomes "integer 25" and 2.5 becomes "number 2.5".
        return (n->integer ? "integer " : "number ") + std::string(n->text);
    }
    if (first == '[') {
        (void)c.skip_value();
        return "a list";
    }
    if (first == '{') {
        (void)c.skip_value();
        return "a record";
    }
    auto literal = c.read_literal();
    if (literal && *literal == "null")
        return "null";
    return literal ? "boolean " + std::string(*literal) : "a value";
}

core::Error type_failure(JsonCursor &c, const std::string &expected)
{
    // Has to run before `fail`, because it moves the cursor past the offending value and the
    // failure carries the position where reading stopped. The string "5" where a float belongs
    // gives: invalid type: string "5", expected a number.
    const std::string found = describe_value(c);
    return c.fail("invalid type: " + found + ", expected " + expected);
}

bool next_is_number(JsonCursor &c)
{
    const char first = c.peek();
    return first == '-' || (first >= '0' && first <= '9');
}

Result<void> read_string(JsonCursor &c, std::string &out)
{
    if (c.peek() != '"')
        return type_failure(c, "a string");
    auto s = c.read_string();
    if (!s)
        return core::fail(s.error());
    out = std::move(*s);
    return {};
}

Result<void> read_float(JsonCursor &c, float &out)
{
    if (!next_is_number(c))
        return type_failure(c, "a number");
    auto n = c.read_number();
    if (!n)
        return core::fail(n.error());
    double value = 0;
    // `from_chars` takes no notice of the locale, and the comparison with the end refuses text
    // that was converted only in part. 1e400 does not fit a double and fails here.
    const auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), value);
    if (ec != std::errc() || end != n->text.data() + n->text.size())
        return c.fail("number out of range: " + std::string(n->text));
    out = static_cast<float>(value);
    return {};
}

// The type of `out` sets the accepted range, as `from_chars` checks against it. For a 32-bit field
// 2147483648 is out of range; for an unsigned one -1 fails because no minus sign is accepted.
// `out` is written only on success.
template <class Int> Result<void> read_integer(JsonCursor &c, Int &out, const char *range)
{
    if (!next_is_number(c))
        return type_failure(c, range);
    auto n = c.read_number();
    if (!n)
        return core::fail(n.error());
    // Has to come before the conversion, which would stop at a decimal point and report a wrong
    // value instead of a wrong type.
    if (!n->integer)
        return c.fail("invalid type: number " + std::string(n->text) + ", expected " + range);
    Int value {};
    const auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), value);
    if (ec != std::errc() || end != n->text.data() + n->text.size())
        return c.fail("invalid value: " + std::string(n->text) + ", expected " + range);
    out = value;
    return {};
}

Result<void> read_bool(JsonCursor &c, bool &out)
{
    const char first = c.peek();
    if (first != 't' && first != 'f')
        return type_failure(c, "a boolean");
    auto literal = c.read_literal();
    if (!literal)
        return core::fail(literal.error());
    if (*literal == "null")
        return c.fail("invalid type: null, expected a boolean");
    out = *literal == "true";
    return {};
}

// Consumes the null when there is one, so the caller can return at once; otherwise the cursor
// stays where it was. Looking at the first letter is enough because `read_config` has already
// checked the syntax.
bool next_is_null(JsonCursor &c)
{
    if (c.peek() != 'n')
        return false;
    (void)c.read_literal();
    return true;
}

// One known key of a record. `read` is called with the cursor at the value and must take all of
// it. The readers hold references to their destinations, so a table must not outlive the struct it
// fills.
struct Field
{
    const char *name;
    bool required;
    std::function<Result<void>(JsonCursor &)> read;
};

// One record: keys in any order, unknown ones skipped whole, each known key once, the required
// ones checked in declared order when the object ends.
Result<void> read_record(JsonCursor &c, std::vector<Field> fields)
{
    if (c.peek() != '{')
        return type_failure(c, "a record");
    c.consume('{');
    // Runs parallel to `fields`: `seen[i]` belongs to `fields[i]`.
    std::vector<bool> seen(fields.size(), false);
    // An empty object skips the loop but still goes through the check for required keys below.
    if (!c.consume('}')) {
        while (true) {
            auto key = c.read_string();
            if (!key)
                return core::fail(key.error());
            if (!c.consume(':'))
                return c.fail("expected : after a key");
            size_t i = 0;
            while (i < fields.size() && *key != fields[i].name)
                ++i;
            // No name matched. The value is still stepped over, otherwise the cursor would not be
            // at the comma or brace expected next.
            if (i == fields.size()) {
                auto skipped = c.skip_value();
                if (!skipped)
                    return skipped;
            } else {
                if (seen[i])
                    return c.fail("duplicate field \"" + *key + "\"");
                // Marks the key itself, whatever its value, so a null counts as present: "mt":
                // null followed by another "mt" is a duplicate.
                seen[i] = true;
                auto read = fields[i].read(c);
                if (!read)
                    return read;
            }
            if (c.consume(','))
                continue;
            if (c.consume('}'))
                break;
            return c.fail("expected , or } in an object");
        }
    }
    // Only the first missing key is named: an empty "asr" object reports "encoder", though the
    // other two are missing as well.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return c.fail("missing field \"" + std::string(fields[i].name) + "\"");
    }
    return {};
}

Result<void> read_asr(JsonCursor &c, AsrConfig &asr)
{
    return read_record(c,
        {
            { "encoder", true, [&](JsonCursor &k) { return read_string(k, asr.encoder); } },
            { "decoder", true, [&](JsonCursor &k) { return read_string(k, asr.decoder); } },
            { "tokens", true, [&](JsonCursor &k) { return read_string(k, asr.tokens); } },
        });
}

// Without "beam" and "repetitionPenalty" the struct's 2 and 1.1 stay in force.
Result<void> read_mt(JsonCursor &c, MtConfig &mt)
{
    return read_record(c,
        {
            { "kind", true, [&](JsonCursor &k) { return read_string(k, mt.kind); } },
            { "dir", true, [&](JsonCursor &k) { return read_string(k, mt.dir); } },
            { "spm", true, [&](JsonCursor &k) { return read_string(k, mt.spm); } },
            { "beam", false, [&](JsonCursor &k) { return read_integer(k, mt.beam, kU64Range); } },
            { "repetitionPenalty", false,
                [&](JsonCursor &k) { return read_float(k, mt.repetition_penalty); } },
        });
}

Result<void> read_tts(JsonCursor &c, TtsConfig &tts)
{
    return read_record(c,
        {
            { "model", true, [&](JsonCursor &k) { return read_string(k, tts.model); } },
            { "tokens", true, [&](JsonCursor &k) { return read_string(k, tts.tokens); } },
            { "dataDir", true, [&](JsonCursor &k) { return read_string(k, tts.data_dir); } },
            { "speed", false, [&](JsonCursor &k) { return read_float(k, tts.speed); } },
            { "speaker", false,
                [&](JsonCursor &k) { return read_integer(k, tts.speaker, kI32Range); } },
            { "gender", false, [&](JsonCursor &k) { return read_string(k, tts.gender); } },
        });
}

Result<void> read_speakers(JsonCursor &c, SpeakersConfig &speakers)
{
    return read_record(c,
        {
            { "model", false,
                [&](JsonCursor &k) -> Result<void> {
                    // Null is accepted for this string and means no model; the plain string fields
                    // refuse it as a type failure.
                    if (next_is_null(k)) {
                        speakers.model.reset();
                        return {};
                    }
                    std::string model;
                    auto read = read_string(k, model);
                    if (read)
                        speakers.model = std::move(model);
                    return read;
                } },
            { "threshold", false,
                [&](JsonCursor &k) { return read_float(k, speakers.threshold); } },
        });
}

// A record that null leaves absent.
template <class T, class Reader>
std::function<Result<void>(JsonCursor &)> optional_record(std::optional<T> &slot, Reader reader)
{
    // The returned function runs after this call has ended, so `reader` is captured by copy, while
    // `slot` refers to the caller's struct, which must still exist then.
    return [&slot, reader](JsonCursor &k) -> Result<void> {
        if (next_is_null(k)) {
            slot.reset();
            return {};
        }
        // Starts from the defaults of `T` and reaches the slot only after a complete read, so a
        // filled slot holds a whole record with its required keys.
        T value;
        auto read = reader(k, value);
        if (!read)
            return read;
        slot = std::move(value);
        return {};
    };
}

// Each element follows the same rules as the "tts" record. A null in place of the list, or inside
// it, is a type failure; an empty list is accepted.
Result<void> read_voices(JsonCursor &c, std::vector<TtsConfig> &voices)
{
    if (c.peek() != '[')
        return type_failure(c, "a list");
    c.consume('[');
    voices.clear();
    if (c.consume(']'))
        return {};
    while (true) {
        TtsConfig voice;
        auto read = read_tts(c, voice);
        if (!read)
            return read;
        voices.push_back(std::move(voice));
        if (c.consume(','))
            continue;
        if (c.consume(']'))
            return {};
        return c.fail("expected , or ] in a list");
    }
}

} // namespace

Result<Config> read_config(std::string_view payload)
{
    {
        // Because the whole payload is checked first, a syntax error near its end is reported
        // ahead of a type error near its start, and the readers can rely on well-formed input.
        JsonCursor syntax(payload);
        auto well_formed = syntax.check_single_value();
        if (!well_formed)
            return core::fail(well_formed.error());
    }
    Config config;
    // A second cursor starts again from the first byte.
    JsonCursor c(payload);
    // Only "asr", "source" and "target" must be given. With just those, `mt`, `tts` and `speakers`
    // stay absent, `voices` is empty and `min_silence` is 0.5.
    auto read = read_record(c,
        {
            { "asr", true, [&](JsonCursor &k) { return read_asr(k, config.asr); } },
            { "mt", false, optional_record(config.mt, read_mt) },
            { "tts", false, optional_record(config.tts, read_tts) },
            { "voices", false, [&](JsonCursor &k) { return read_voices(k, config.voices); } },
            { "speakers", false, optional_record(config.speakers, read_speakers) },
            { "source", true, [&](JsonCursor &k) { return read_string(k, config.source); } },
            { "target", true, [&](JsonCursor &k) { return read_string(k, config.target); } },
            { "minSilence", false,
                [&](JsonCursor &k) { return read_float(k, config.min_silence); } },
            { "maxSpeech", false, [&](JsonCursor &k) { return read_float(k, config.max_speech); } },
            { "vadThreshold", false,
                [&](JsonCursor &k) { return read_float(k, config.vad_threshold); } },
            { "maxBacklog", false,
                [&](JsonCursor &k) { return read_integer(k, config.max_backlog, kU64Range); } },
            { "threads", false,
                [&](JsonCursor &k) { return read_integer(k, config.threads, kI32Range); } },
            { "test", false, [&](JsonCursor &k) { return read_bool(k, config.test); } },
        });
    if (!read)
        return core::fail(read.error());
    return config;
}

} // namespace velok::voice
