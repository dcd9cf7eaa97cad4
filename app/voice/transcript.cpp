/*
 * Turns the recogniser's raw output into usable text, or into nothing when it holds no speech.
 * clean_transcript works in a fixed order: marks go first, white space is then reduced to single
 * spaces, and the phrase search and the word loop after it rely on that spacing. Lower case serves
 * comparison only, so the text returned keeps its own capitals. normalize_language stands apart
 * and handles just the language token.
 */
#include "voice/transcript.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace velok::voice {

namespace {

// Credits that the recogniser learned from film subtitles and repeats over silence or music.
const char *const kHallucinationPhrases[] = {
    "продолжение следует", // i18n-skip
    "субтитры сделал", // i18n-skip
    "субтитры создавал", // i18n-skip
    "редактор субтитров", // i18n-skip
    "thanks for watching",
    "thank you for watching",
    "subtitles by",
    "please subscribe",
    "спасибо за просмотр", // i18n-skip
    "подписывайтесь на канал", // i18n-skip
    "amara.org",
    "dimatorzok",
};

// The Alphabetic property is wider than the letter categories: it also takes in many combining
// vowel signs, so words of scripts that use them can count as letters.
bool is_letter(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Besides decimal digits this accepts Roman numeral characters, superscripts and fractions such as
// ½.
bool is_digit(char32_t c)
{
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Cuts from the first opening mark to the last closing one, so words between two bracketed notes
// go too: "a [x] b [y] c" keeps only a and c. A lone or reversed mark stays.
std::string remove_marks(std::string text, std::string_view open, std::string_view close)
{
    while (true) {
        const size_t first = text.find(open);
        const size_t last = text.rfind(close);
        if (first == std::string::npos || last == std::string::npos || first >= last)
            return text;
        // A space takes the place of the cut, so "one[noise]two" does not become one word.
        text.replace(first, last + close.size() - first, " ");
    }
}

std::vector<std::string> split_on_white_space(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t c = core::next_code_point(text, pos);
        if (core::is_white_space(c)) {
            if (!current.empty())
                words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

} // namespace

std::string lower_case(std::string_view text)
{
    // ICU puts U+FFFD in place of malformed UTF-8 instead of failing.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string clean_transcript(std::string_view raw)
{
    std::string text(core::trim_white_space(raw));
    text = remove_marks(std::move(text), "[", "]");
    text = remove_marks(std::move(text), "(", ")");
    text = remove_marks(std::move(text), "*", "*");
    for (size_t at = text.find("♪"); at != std::string::npos; at = text.find("♪", at))
        text.replace(at, std::string_view("♪").size(), " ");

    std::string joined;
    for (const auto &word : split_on_white_space(text)) {
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }

    // The phrases are sought as substrings of lowered text, so each entry must itself be in lower
    // case with single spaces. One hit drops the whole transcript, not just the phrase.
    const std::string lowered = lower_case(joined);
    for (const char *phrase : kHallucinationPhrases) {
        if (lowered.find(phrase) != std::string::npos)
            return {};
    }

    // Counting stops at two, which is all the test needs: "ok" passes, while "5" or "..." gives an
    // empty result.
    int letters_and_digits = 0;
    for (size_t pos = 0; pos < joined.size() && letters_and_digits < 2;) {
        const char32_t c = core::next_code_point(joined, pos);
        if (is_letter(c) || is_digit(c))
            ++letters_and_digits;
    }
    if (letters_and_digits < 2)
        return {};

    std::string result;
    std::string last_kept;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find(' ', start);
        if (end == std::string::npos)
            end = joined.size();
        const std::string word = joined.substr(start, end - start);
        start = end + 1;
        const std::string lowered_word = lower_case(word);
        bool letters_only = true;
        size_t count = 0;
        // count grows by characters, not bytes, so the length test below treats Cyrillic and Latin
        // words alike.
        for (size_t pos = 0; pos < word.size(); ++count) {
            if (!is_letter(core::next_code_point(word, pos)))
                letters_only = false;
        }
        // Drops a word of five or more letters that repeats the one before it, whatever its case:
        // "really Really good" becomes "really good". Short repeats such as "no no" are kept, and
        // so are words with punctuation attached.
        if (!result.empty() && lowered_word == last_kept && letters_only && count > 4)
            continue;
        if (!result.empty())
            result += ' ';
        result += word;
        last_kept = lowered_word;
    }
    return result;
}

std::optional<std::string> normalize_language(std::string_view token)
{
    std::string_view s = core::trim_white_space(token);
    while (s.substr(0, 2) == "<|")
        s.remove_prefix(2);
    // The size is tested first because size() - 2 would wrap around on a shorter view.
    while (s.size() >= 2 && s.substr(s.size() - 2) == "|>")
        s.remove_suffix(2);
    s = core::trim_white_space(s);
    // The limit is in bytes. Nothing here checks that the code names a real language.
    if (s.empty() || s.size() > 8)
        return std::nullopt;
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace velok::voice
