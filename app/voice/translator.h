#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "voice/backends.h"
#include "voice/config.h"

namespace velok::voice {

enum class MtKind { M2m100 = 0, Nllb = 1, Madlad = 2 };

MtKind mt_kind(const std::string &kind);

// The model's token for a language; NLLB knows only the codes of its table.
core::Result<std::string> language_token(MtKind kind, const std::string &code);

std::vector<std::string> split_sentences(std::string_view text);

// Text to pieces and back, as the model's SentencePiece vocabulary cuts it.
class PieceTokenizer
{
public:
    virtual ~PieceTokenizer() = default;
    virtual core::Result<std::vector<std::string>> encode(const std::string &text) = 0;
    virtual core::Result<std::string> decode(const std::vector<std::string> &pieces) = 0;
};

// SentencePiece from a model file.
core::Result<std::unique_ptr<PieceTokenizer>> load_sentencepiece(const std::string &path);

struct LocalTranslator
{
    std::unique_ptr<SequenceTranslator> translator;
    std::unique_ptr<PieceTokenizer> tokenizer;
    size_t beam = 2;
    float repetition_penalty = 1.1f;
    MtKind kind = MtKind::M2m100;
};

core::Result<std::unique_ptr<LocalTranslator>> load_translator(
    const MtConfig &config, int32_t threads, Backends &backends);

// Sentence by sentence, each on its own; the results joined with one space.
core::Result<std::string> translate_local(LocalTranslator &translator, const std::string &text,
    const std::string &source, const std::string &target);

} // namespace velok::voice
