/*
 * Translates text on this computer, one sentence at a time. load_translator joins a sequence
 * model, its SentencePiece tokenizer and bounded settings into a LocalTranslator; translate_local
 * then takes each sentence through pieces, model and decoding, and joins the results with spaces.
 * The model kind decides both how a language is written as a token and where that token goes. A
 * failure at any step ends the call with an error and no partial translation. split_sentences also
 * serves the speech code, so a change to it alters how speech is cut.
 */
#include "voice/translator.h"

#include <filesystem>
#include <sentencepiece_processor.h>
#include <utility>

#include "core/text.h"
#include "core/utf8.h"
#include "voice/model_checks.h"
#include "voice/segments.h"

namespace velok::voice {

namespace {

// Codes are compared exactly, so they must arrive in lower case. Both the source and the target
// language of an NLLB model need a row here.
const std::pair<const char *, const char *> kNllbCodes[] = {
    { "ru", "rus_Cyrl" },
    { "en", "eng_Latn" },
    { "de", "deu_Latn" },
    { "fr", "fra_Latn" },
    { "es", "spa_Latn" },
    { "it", "ita_Latn" },
    { "pt", "por_Latn" },
    { "pl", "pol_Latn" },
    { "uk", "ukr_Cyrl" },
    { "tr", "tur_Latn" },
    { "kk", "kaz_Cyrl" },
    { "zh", "zho_Hans" },
    { "ja", "jpn_Jpan" },
    { "ko", "kor_Hang" },
    { "ar", "arb_Arab" },
    { "be", "bel_Cyrl" },
    { "bg", "bul_Cyrl" },
    { "cs", "ces_Latn" },
    { "da", "dan_Latn" },
    { "nl", "nld_Latn" },
    { "fi", "fin_Latn" },
    { "el", "ell_Grek" },
    { "he", "heb_Hebr" },
    { "hi", "hin_Deva" },
    { "hu", "hun_Latn" },
    { "id", "ind_Latn" },
    { "ka", "kat_Geor" },
    { "lv", "lvs_Latn" },
    { "lt", "lit_Latn" },
    { "no", "nob_Latn" },
    { "fa", "pes_Arab" },
    { "ro", "ron_Latn" },
    { "sr", "srp_Cyrl" },
    { "sk", "slk_Latn" },
    { "sv", "swe_Latn" },
    { "th", "tha_Thai" },
    { "uz", "uzn_Latn" },
    { "vi", "vie_Latn" },
    { "az", "azj_Latn" },
    { "hy", "hye_Armn" },
    { "ky", "kir_Cyrl" },
    { "tg", "tgk_Cyrl" },
    { "et", "est_Latn" },
    { "sl", "slv_Latn" },
    { "hr", "hrv_Latn" },
    { "ca", "cat_Latn" },
};
// Adding or removing a row stops the build until this count is changed to match.
static_assert(std::size(kNllbCodes) == 46);

const char *const kEndOfSentence = "</s>";

// These marks end a sentence only before white space or at the end of the text, so the point in
// "3.5" does not. The ellipsis character belongs here too, though it is not ASCII.
bool is_ascii_mark(char32_t c)
{
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
}

// The ideographic full stop and the full-width ! and ? end a sentence with no space after them,
// since Chinese and Japanese text normally has none there.
bool is_wide_mark(char32_t c)
{
    return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

// Turns the library's status values into core::Result, so that its errors travel like the others
// here. load must succeed before encode or decode is used.
class SentencePieceTokenizer : public PieceTokenizer
{
public:
    core::Result<void> load(const std::string &path)
    {
        const auto status = m_processor.Load(path);
        if (!status.ok())
            return core::fail(status.ToString());
        return {};
    }

    // Yields the pieces as text, not as numeric ids, because translate_local mixes them with
    // language tokens that are text as well.
    core::Result<std::vector<std::string>> encode(const std::string &text) override
    {
        std::vector<std::string> pieces;
        const auto status = m_processor.Encode(text, &pieces);
        if (!status.ok())
            return core::fail(status.ToString());
        return pieces;
    }

    core::Result<std::string> decode(const std::vector<std::string> &pieces) override
    {
        std::string text;
        const auto status = m_processor.Decode(pieces, &text);
        if (!status.ok())
            return core::fail(status.ToString());
        return text;
    }

private:
    sentencepiece::SentencePieceProcessor m_processor;
};

} // namespace

// The match is exact: an empty, unknown or capitalised kind such as "NLLB" falls through to
// M2m100.
MtKind mt_kind(const std::string &kind)
{
    if (kind == "nllb")
        return MtKind::Nllb;
    if (kind == "madlad")
        return MtKind::Madlad;
    return MtKind::M2m100;
}

// For "ru" the results are "__ru__", "<2ru>" and "rus_Cyrl". Only NLLB can refuse a code; the
// other two wrap whatever they are given.
core::Result<std::string> language_token(MtKind kind, const std::string &code)
{
    switch (kind) {
    case MtKind::M2m100:
        return "__" + code + "__";
    case MtKind::Madlad:
        return "<2" + code + ">";
    case MtKind::Nllb:
        for (const auto &[two, nllb] : kNllbCodes) {
            if (code == two)
                return std::string(nllb);
        }
        return core::fail("language " + code + " is not supported by NLLB");
    }
    return core::fail("unknown model kind");
}

// "Wait... what?" gives "Wait..." and "what?": the first two points are followed by another point,
// so only the third may end the sentence.
std::vector<std::string> split_sentences(std::string_view text)
{
    std::vector<std::string> sentences;
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t c = core::next_code_point(text, pos);
        current.append(text.substr(start, pos - start));
        bool may_end = false;
        if (is_ascii_mark(c) || is_wide_mark(c)) {
            // The look ahead moves a copy, so the next character is still read in its turn.
            size_t next_pos = pos;
            const bool last = pos >= text.size();
            const bool space_next
                = !last && core::is_white_space(core::next_code_point(text, next_pos));
            may_end = last || space_next || is_wide_mark(c);
        }
        if (!may_end)
            continue;
        const std::string_view trimmed = core::trim_white_space(current);
        // A mark on its own is no sentence. It stays in current and leads the next one, so "?
        // Yes." comes out whole.
        if (core::count_code_points(trimmed) >= 2) {
            sentences.emplace_back(trimmed);
            current.clear();
        }
    }
    // Keeps a last sentence that has no closing mark; white space alone adds nothing.
    const std::string_view rest = core::trim_white_space(current);
    if (!rest.empty())
        sentences.emplace_back(rest);
    return sentences;
}

core::Result<std::unique_ptr<PieceTokenizer>> load_sentencepiece(const std::string &path)
{
    auto tokenizer = std::make_unique<SentencePieceTokenizer>();
    auto loaded = tokenizer->load(path);
    if (!loaded)
        return core::fail(loaded.error());
    return std::unique_ptr<PieceTokenizer>(std::move(tokenizer));
}

// The model is created before the tokenizer file is looked at. If the tokenizer then fails, the
// model is released on return, as its pointer is still held here.
core::Result<std::unique_ptr<LocalTranslator>> load_translator(
    const MtConfig &config, int32_t threads, Backends &backends)
{
    if (!model_path_exists((std::filesystem::path(config.dir) / "model.bin").string()))
        return core::fail("translation model is missing: " + config.dir);
    auto model = backends.create_translator(config.dir, threads);
    if (!model)
        return core::fail("translation model: " + model.error());
    // SentencePiece reads the whole file it is given: a pipe would block it, a device fill memory.
    if (!model_path_exists(config.spm))
        return core::fail("translation tokenizer " + config.spm + ": not a regular file");
    auto tokenizer = load_sentencepiece(config.spm);
    if (!tokenizer)
        return core::fail("translation tokenizer " + config.spm + ": " + tokenizer.error());
    auto translator = std::make_unique<LocalTranslator>();
    translator->translator = std::move(*model);
    translator->tokenizer = std::move(*tokenizer);
    // A beam of 0 becomes 1 and one of 20 becomes 8. The bounds are applied in 64 bits, before the
    // cast to size_t could cut a large value short.
    translator->beam
        = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(config.beam, 1), 8));
    translator->repetition_penalty = clamp_to(config.repetition_penalty, 1.0f, 2.0f);
    translator->kind = mt_kind(config.kind);
    return translator;
}

// Both language tokens are made before any sentence, so an unsupported language fails even for
// empty text. Empty text otherwise succeeds with an empty result.
core::Result<std::string> translate_local(LocalTranslator &translator, const std::string &text,
    const std::string &source, const std::string &target)
{
    auto source_token = language_token(translator.kind, source);
    if (!source_token)
        return core::fail(source_token.error());
    auto target_token = language_token(translator.kind, target);
    if (!target_token)
        return core::fail(target_token.error());

    std::string result;
    for (const auto &sentence : split_sentences(text)) {
        auto pieces = translator.tokenizer->encode(sentence);
        if (!pieces)
            return core::fail(pieces.error());
        std::vector<std::string> tokens;
        tokens.reserve(pieces->size() + 2);
        // From ru to en, NLLB reads "rus_Cyrl", the pieces and "</s>", and its output is made to
        // start with "eng_Latn". Madlad reads "<2en>", the pieces and "</s>" with an empty prefix,
        // so it is never told the source language.
        tokens.push_back(translator.kind == MtKind::Madlad ? *target_token : *source_token);
        tokens.insert(tokens.end(), pieces->begin(), pieces->end());
        tokens.push_back(kEndOfSentence);
        std::vector<std::string> prefix;
        if (translator.kind != MtKind::Madlad)
            prefix.push_back(*target_token);

        auto hypotheses = translator.translator->translate(
            tokens, prefix, translator.beam, translator.repetition_penalty);
        if (!hypotheses)
            return core::fail(hypotheses.error());
        std::vector<std::string> output;
        // Only the first hypothesis is used; with none, an empty list is decoded.
        if (!hypotheses->empty()) {
            for (auto &token : hypotheses->front()) {
                // The forced language token and the end mark can come back as part of the output,
                // and decoding them would put them into the translated text.
                if (token != *target_token && token != kEndOfSentence)
                    output.push_back(std::move(token));
            }
        }
        auto decoded = translator.tokenizer->decode(output);
        if (!decoded)
            return core::fail(decoded.error());
        if (!result.empty())
            result += ' ';
        result += core::trim_white_space(*decoded);
    }
    return result;
}

} // namespace velok::voice
