/*
 * Runs tables of raw recogniser output through the transcript cleaner and the language-token
 * reader, comparing each result with the expected one; rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include "voice/transcript.h"

namespace velok::voice {
namespace {

TEST(CleanTranscript, TableOfRecognisedTexts)
{
    // Marks are removed only in pairs, so "a) b (c" and "a * b" stay. A repeated word is reduced
    // to its first spelling whatever the case, but short ones such as "word word" are kept. A
    // single letter or digit counts as nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "[Музыка]", "" },
        { "(applause)", "" },
        { "*laughs*", "" },
        { "Hello [music] world [applause] again", "Hello again" },
        { "a) b (c", "a) b (c" },
        { "a * b", "a * b" },
        { "♪ la la ♪", "la la" },
        { "Продолжение следует...", "" },
        { "Субтитры сделал кто-то", "" },
        { "and then SUBTITLES BY someone came", "" },
        { "Спасибо за просмотр!", "" },
        { "OK", "OK" },
        { "A.", "" },
        { "5", "" },
        { "Привет привет ПРИВЕТ", "Привет" },
        { "hello hello", "hello" },
        { "да да да", "да да да" },
        { "word word", "word word" },
        { "Спасибо, спасибо,", "Спасибо, спасибо," },
        { "  one\t\t two\n three  ", "one two three" },
        { "", "" },
    };
    for (const auto &[raw, cleaned] : cases)
        EXPECT_EQ(clean_transcript(raw), cleaned) << raw;
}

TEST(NormalizeLanguage, TableOfTokens)
{
    // Markers are stripped even when nested, and the code is put in lower case. Eight characters
    // are still accepted; nine or none give no language.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        { "<|ru|>", "ru" },
        { " <|EN|> ", "en" },
        { "de", "de" },
        { "<|<|zh|>|>", "zh" },
        { "<||>", std::nullopt },
        { "", std::nullopt },
        { "<|abcdefgh|>", "abcdefgh" },
        { "<|abcdefghi|>", std::nullopt },
    };
    for (const auto &[token, code] : cases)
        EXPECT_EQ(normalize_language(token), code) << token;
}

} // namespace
} // namespace velok::voice
