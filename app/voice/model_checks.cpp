#include "voice/model_checks.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "voice/onnx_metadata.h"
#include "voice/regular_file.h"

namespace velok::voice {

namespace {

using Metadata = std::map<std::string, std::string>;
using Fault = std::optional<std::string>;

// The library reads a number entry as a C integer and refuses one that is missing, empty or
// negative.
Fault number_fault(const Metadata &metadata, const char *key)
{
    const auto found = metadata.find(key);
    if (found == metadata.end() || found->second.empty())
        return std::string("its metadata has no ") + key;
    errno = 0;
    const long long value = std::strtoll(found->second.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > INT32_MAX)
        return std::string("its metadata has an unusable ") + key + " (" + found->second + ")";
    return std::nullopt;
}

Fault numbers_fault(const Metadata &metadata, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (auto fault = number_fault(metadata, key))
            return fault;
    }
    return std::nullopt;
}

Fault text_fault(const Metadata &metadata, const char *key)
{
    const auto found = metadata.find(key);
    if (found == metadata.end() || found->second.empty())
        return std::string("its metadata has no ") + key;
    return std::nullopt;
}

std::vector<std::string> comma_list(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

bool all_digits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A list of token numbers, as "4,5,10"; the library skips empty items.
Fault number_list_fault(const Metadata &metadata, const char *key, size_t *count = nullptr)
{
    if (auto fault = text_fault(metadata, key))
        return fault;
    const auto items = comma_list(metadata.at(key));
    for (const auto &item : items) {
        if (!all_digits(item))
            return std::string("its metadata has an unusable ") + key + " (" + metadata.at(key)
                + ")";
    }
    if (count)
        *count = items.size();
    return std::nullopt;
}

core::Result<void> checked(const std::string &path, const char *kind, const Fault &fault)
{
    if (!fault)
        return {};
    return core::fail(path + " is not " + kind + ": " + *fault);
}

Fault whisper_encoder_fault(const Metadata &m)
{
    if (auto fault = numbers_fault(m,
            { "n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot",
                "blank_id", "translate", "transcribe", "is_multilingual", "no_timestamps",
                "no_speech" }))
        return fault;
    if (auto fault = number_list_fault(m, "sot_sequence"))
        return fault;
    if (std::strtoll(m.at("is_multilingual").c_str(), nullptr, 10) == 0)
        return std::nullopt;
    size_t tokens = 0;
    if (auto fault = number_list_fault(m, "all_language_tokens", &tokens))
        return fault;
    if (auto fault = text_fault(m, "all_language_codes"))
        return fault;
    const size_t codes = comma_list(m.at("all_language_codes")).size();
    if (codes != tokens)
        return "its metadata lists " + std::to_string(tokens) + " language tokens for "
            + std::to_string(codes) + " language codes";
    return std::nullopt;
}

// What the library feeds a Whisper decoder and reads back, by position: the tokens so far, the
// self-attention caches, the encoder's cross-attention caches and the position; the logits and
// the updated caches. It takes the model's own names for them, so only the count, the element
// types and, where the model states them, the ranks tell a decoder from another model; any
// other model crashes the library at the first segment.
struct Slot
{
    int32_t element_type;
    size_t rank;
};
constexpr Slot kDecoderInputs[] = { { kOnnxInt64, 2 }, { kOnnxFloat, 4 }, { kOnnxFloat, 4 },
    { kOnnxFloat, 4 }, { kOnnxFloat, 4 }, { kOnnxInt64, 1 } };
constexpr Slot kDecoderOutputs[] = { { kOnnxFloat, 3 }, { kOnnxFloat, 4 }, { kOnnxFloat, 4 } };

std::string describe_slot(const Slot &slot)
{
    return std::string(slot.element_type == kOnnxInt64 ? "an int64" : "a float")
        + " tensor of rank " + std::to_string(slot.rank);
}

template <size_t N>
Fault slots_fault(const std::vector<OnnxValue> &values, const Slot (&wanted)[N], const char *what)
{
    if (values.size() != N)
        return "it has " + std::to_string(values.size()) + " " + what
            + (values.size() == 1 ? "" : "s") + " where a Whisper decoder has " + std::to_string(N);
    for (size_t i = 0; i < N; ++i) {
        const OnnxValue &value = values[i];
        const bool type_ok = value.element_type == wanted[i].element_type;
        const bool rank_ok = !value.rank || *value.rank == wanted[i].rank;
        if (!type_ok || !rank_ok)
            return std::string("its ") + what + " " + std::to_string(i + 1) + " (" + value.name
                + ") is not " + describe_slot(wanted[i]);
    }
    return std::nullopt;
}

Fault piper_voice_fault(const Metadata &m)
{
    if (auto fault = numbers_fault(m, { "sample_rate", "n_speakers" }))
        return fault;
    if (auto fault = text_fault(m, "language"))
        return fault;
    if (auto fault = text_fault(m, "comment"))
        return fault;
    // Voices of other families go down paths of the library that need files and entries
    // this engine never gives them.
    if (m.at("comment") != "piper")
        return "its metadata names a " + m.at("comment") + " model";
    return std::nullopt;
}

Fault speaker_model_fault(const Metadata &m)
{
    if (auto fault = numbers_fault(m, { "output_dim", "sample_rate", "normalize_samples" }))
        return fault;
    if (auto fault = text_fault(m, "language"))
        return fault;
    if (auto fault = text_fault(m, "framework"))
        return fault;
    // The library makes an extractor that crashes at the first segment for any other family.
    const std::string &framework = m.at("framework");
    if (framework == "3d-speaker" || framework == "wespeaker")
        return std::nullopt;
    if (framework == "nemo")
        return numbers_fault(m, { "feat_dim", "window_size_ms", "window_stride_ms" });
    return "its metadata names the unknown framework " + framework;
}

core::Result<void> check_metadata(
    const std::string &path, const char *kind, Fault (*fault_of)(const Metadata &))
{
    const auto metadata = read_onnx_metadata(path);
    if (!metadata)
        return {};
    return checked(path, kind, fault_of(*metadata));
}

// The largest token table read: the biggest the library's models come with is under 1 MiB.
constexpr uint64_t kMaxTokenTable = 16 * 1024 * 1024;

// A token table's lines split at white space as the library reads them (a line break inside
// a line ends it, a carriage return is white space). Only a regular file of a bounded size is
// read: one that never ends would be held in memory whole.
template <class Visit> Fault each_token_line(const std::string &path, bool &opened, Visit &&visit)
{
    uint64_t size = 0;
    FileHandle file = open_regular_file(path, size);
    opened = static_cast<bool>(file);
    if (!opened)
        return std::nullopt; // the library says so itself
    if (size > kMaxTokenTable)
        return "it is larger than " + std::to_string(kMaxTokenTable / (1024 * 1024)) + " MiB";
    std::string content(size, '\0');
    if (size > 0 && std::fread(content.data(), 1, size, file.get()) != size)
        return std::string("it cannot be read");
    size_t number = 0;
    size_t line_start = 0;
    while (line_start < content.size()) {
        size_t line_end = content.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = content.size();
        const std::string_view line(content.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        ++number;
        std::vector<std::string> fields;
        size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos])))
                ++pos;
            const size_t start = pos;
            while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos])))
                ++pos;
            if (pos > start)
                fields.emplace_back(line.substr(start, pos - start));
        }
        if (auto fault = visit(number, fields))
            return fault;
    }
    return std::nullopt;
}

bool is_base64(const std::string &text)
{
    // A single character left over cannot be decoded; the library reads past its end.
    if (text.size() % 4 == 1)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '+' || c == '/' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool model_path_exists(const std::string &path)
{
    return is_regular_file(path);
}

core::Result<void> check_whisper_encoder(const std::string &path)
{
    return check_metadata(path, "a Whisper encoder", whisper_encoder_fault);
}

core::Result<void> check_whisper_decoder(const std::string &path)
{
    const auto io = read_onnx_graph_io(path);
    if (!io)
        return {};
    Fault fault = slots_fault(io->inputs, kDecoderInputs, "input");
    if (!fault)
        fault = slots_fault(io->outputs, kDecoderOutputs, "output");
    return checked(path, "a Whisper decoder", fault);
}

core::Result<void> check_piper_voice(const std::string &path)
{
    return check_metadata(path, "a piper voice", piper_voice_fault);
}

core::Result<void> check_speaker_model(const std::string &path)
{
    return check_metadata(path, "a speaker embedding model", speaker_model_fault);
}

core::Result<void> check_whisper_tokens(const std::string &path)
{
    size_t tokens = 0;
    bool opened = false;
    const Fault fault = each_token_line(
        path, opened, [&](size_t line, const std::vector<std::string> &fields) -> Fault {
            if (fields.empty())
                return std::nullopt;
            if (fields.size() != 2 || !is_base64(fields[0]) || !all_digits(fields[1]))
                return "line " + std::to_string(line) + " is not a token in base64 and its number";
            ++tokens;
            return std::nullopt;
        });
    if (!opened)
        return {};
    return checked(
        path, "a Whisper token table", fault || tokens > 0 ? fault : Fault("it holds no token"));
}

core::Result<void> check_piper_tokens(const std::string &path)
{
    std::set<std::string> symbols;
    bool opened = false;
    Fault fault = each_token_line(
        path, opened, [&](size_t line, const std::vector<std::string> &fields) -> Fault {
            // A line with the number alone is the space's.
            std::string symbol = fields.size() < 2 ? std::string(" ") : fields[0];
            if (fields.size() > 2 || core::count_code_points(symbol) != 1)
                return "line " + std::to_string(line) + " is not one character and its number";
            if (!symbols.insert(symbol).second)
                return "line " + std::to_string(line) + " repeats the token \"" + symbol + "\"";
            return std::nullopt;
        });
    if (!opened)
        return {};
    if (!fault && symbols.empty())
        fault = "it holds no token";
    // Padding, start and end: synthesis looks each of them up and aborts without one.
    if (!fault) {
        for (const char *needed : { "_", "^", "$" }) {
            if (!symbols.count(needed)) {
                fault = std::string("it has no \"") + needed + "\" token";
                break;
            }
        }
    }
    return checked(path, "a piper token table", fault);
}

} // namespace velok::voice
