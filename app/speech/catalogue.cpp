/*
 * Holds the fixed tables of languages, speech models and built-in voices, and tells which files of
 * a model or voice are absent from disk. A kind and an id lead to a table row, whose file list is
 * joined to a folder under the models root and tested file by file. Voices have no such rows:
 * their language and gender are read from the id's text or from small tables keyed by language.
 * The tables are constants or are built on first use and not changed afterwards, so spans and
 * pointers handed out remain valid while static data lives.
 */
#include "speech/catalogue.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/source_text.h"

namespace velok::speech {

namespace {

// The hub accounts that publish the models: the first one also publishes the voices.
constexpr const char *k_account_1 = k_voice_hub_account;
constexpr char k_account_2[] = "entai2965";
constexpr char k_account_3[] = "michaelfeil";
constexpr char k_account_4[] = "JustFrederik";

// Callers of voice_languages() see the rows in this order. A language may stand here without a
// built-in voice: "tr" and "ja", for instance, appear in none of the voice tables below.
constexpr VoiceLanguage k_languages[] = {
    { "ru", core::source_text("Русский") },
    { "en", core::source_text("Английский") },
    { "de", core::source_text("Немецкий") },
    { "fr", core::source_text("Французский") },
    { "es", core::source_text("Испанский") },
    { "it", core::source_text("Итальянский") },
    { "pt", core::source_text("Португальский") },
    { "pl", core::source_text("Польский") },
    { "uk", core::source_text("Украинский") },
    { "tr", core::source_text("Турецкий") },
    { "kk", core::source_text("Казахский") },
    { "zh", core::source_text("Китайский") },
    { "ja", core::source_text("Японский") },
    { "ko", core::source_text("Корейский") },
    { "ar", core::source_text("Арабский") },
    { "cs", core::source_text("Чешский") },
    { "nl", core::source_text("Нидерландский") },
    { "fi", core::source_text("Финский") },
    { "el", core::source_text("Греческий") },
    { "hu", core::source_text("Венгерский") },
    { "ka", core::source_text("Грузинский") },
    { "sv", core::source_text("Шведский") },
    { "vi", core::source_text("Вьетнамский") },
    { "ro", core::source_text("Румынский") },
    { "sr", core::source_text("Сербский") },
    { "sk", core::source_text("Словацкий") },
    { "da", core::source_text("Датский") },
    { "no", core::source_text("Норвежский") },
    { "fa", core::source_text("Персидский") },
    { "hi", core::source_text("Хинди") },
};

std::string repo(const char *account, const char *name)
{
    return std::string(account) + "/" + name;
}

// Derives the row from one size word, so the repository and its files must share that naming.
// "tiny" gives the id "whisper-tiny", the repository name "sherpa-onnx-whisper-tiny" and files
// such as "tiny-encoder.int8.onnx".
VoiceModel whisper(const char *size, const char *name, std::string_view note, unsigned mb)
{
    const std::string r = repo(k_account_1, (std::string("sherpa-onnx-whisper-") + size).c_str());
    const std::string s = size;
    return { std::string("whisper-") + size, name, std::string(note), "MIT",
        { { r, s + "-encoder.int8.onnx" }, { r, s + "-decoder.int8.onnx" },
            { r, s + "-tokens.txt" } },
        mb };
}

// The tokenizer file may come from a different repository than the other three. All four still
// land in one local folder, since missing_model_files() looks at the path alone, so the paths
// within a row must differ.
VoiceModel translation(const char *id, const char *name, std::string_view note, const char *license,
    unsigned mb, const std::string &r, const char *vocabulary, const std::string &spm_repo,
    const char *spm)
{
    return { id, name, std::string(note), license,
        { { r, "model.bin" }, { r, "config.json" }, { r, vocabulary }, { spm_repo, spm } }, mb };
}

const std::vector<VoiceModel> &asr_table()
{
    // Built on the first call; the language guarantees a single construction even when several
    // threads arrive together.
    static const std::vector<VoiceModel> t = {
        whisper("tiny", "Whisper tiny",
            core::source_text("Самая быстрая, режим «Очень быстро», ошибается чаще"), 105),
        whisper("base", "Whisper base", core::source_text("Режим «Быстро»"), 160),
        whisper("small", "Whisper small", core::source_text("Точнее, режимы «Баланс» и «Качество»"),
            380),
        whisper("medium", "Whisper medium",
            core::source_text("Лучшее распознавание, нужен мощный процессор"), 950),
        whisper("turbo", "Whisper large-v3 turbo",
            core::source_text("Точнее medium и быстрее large, режим «Сверхкачество»"), 1040),
    };
    return t;
}

const std::vector<VoiceModel> &mt_table()
{
    // The lambda runs once, to initialise the static, and lets the repository names be locals that
    // a row can use twice.
    static const std::vector<VoiceModel> t = [] {
        const std::string m418_int8 = repo(k_account_2, "m2m100_418M-ct2-int8");
        const std::string m418 = repo(k_account_3, "ct2fast-m2m100_418M");
        const std::string m12 = repo(k_account_3, "ct2fast-m2m100_1.2B");
        // Serves two rows: the 600M model takes all its files from here, the 1.3B model only its
        // sentencepiece.bpe.model.
        const std::string nllb600 = repo(k_account_4, "nllb-200-distilled-600M-ct2-int8");
        const std::string nllb13 = "OpenNMT/nllb-200-distilled-1.3B-ct2-int8";
        const std::string madlad = "Nextcloud-AI/madlad400-3b-mt-ct2-int8";
        // File names follow the repository: the two under k_account_3 list shared_vocabulary.txt,
        // the others shared_vocabulary.json, and only the madlad row names its tokenizer
        // spiece.model.
        return std::vector<VoiceModel> {
            translation("m2m100-418m-int8", "M2M100 418M (int8)",
                core::source_text("Самая лёгкая, режим «Очень быстро»"), "MIT", 500, m418_int8,
                "shared_vocabulary.json", m418_int8, "sentencepiece.bpe.model"),
            translation("m2m100-418m", "M2M100 418M",
                core::source_text("Режимы «Быстро» и «Баланс»"), "MIT", 970, m418,
                "shared_vocabulary.txt", m418, "sentencepiece.bpe.model"),
            translation("m2m100-1.2b", "M2M100 1.2B", core::source_text("Точнее, режим «Качество»"),
                "MIT", 2480, m12, "shared_vocabulary.txt", m12, "sentencepiece.bpe.model"),
            translation("nllb-600m", "NLLB-200 600M",
                core::source_text("Хороший перевод, только некоммерческое использование"),
                "CC-BY-NC-4.0", 630, nllb600, "shared_vocabulary.json", nllb600,
                "sentencepiece.bpe.model"),
            translation("nllb-1.3b", "NLLB-200 1.3B",
                core::source_text("Лучший перевод, только некоммерческое использование"),
                "CC-BY-NC-4.0", 1390, nllb13, "shared_vocabulary.json", nllb600,
                "sentencepiece.bpe.model"),
            translation("madlad-3b", "MADLAD-400 3B",
                core::source_text(
                    "Самый точный перевод, режим «Сверхкачество», нужно 16 ГБ памяти"),
                "Apache-2.0", 2980, madlad, "shared_vocabulary.json", madlad, "spiece.model"),
        };
    }();
    return t;
}

// Built-in voices: (language, gender, id).
struct BuiltinVoice
{
    std::string_view language;
    // "male", "female", or empty where the table states none, as for "uk" and "kk" among the
    // defaults.
    std::string_view gender;
    std::string_view id;
};

// Searched by language alone, so the gender column has no effect on the result here. "pt" has a
// row only in k_gender_voices and therefore gets no default.
constexpr BuiltinVoice k_default_voices[] = {
    { "ru", "female", "vits-piper-ru_RU-irina-medium" },
    { "en", "female", "vits-piper-en_US-amy-medium" },
    { "de", "male", "vits-piper-de_DE-thorsten-medium" },
    { "fr", "female", "vits-piper-fr_FR-siwis-medium" },
    { "es", "male", "vits-piper-es_ES-davefx-medium" },
    { "it", "female", "vits-piper-it_IT-paola-medium" },
    { "pl", "male", "vits-piper-pl_PL-darkman-medium" },
    { "uk", "", "vits-piper-uk_UA-ukrainian_tts-medium" },
    { "kk", "", "vits-piper-kk_KZ-issai-high" },
    { "zh", "female", "vits-piper-zh_CN-huayan-medium" },
};

// Keep one row for each pair of language and gender, as pick() stops at the first match and would
// not reach a second. Pairs may be absent: "uk" has no male row, "pt" no female row, and "kk" and
// "zh" have neither.
constexpr BuiltinVoice k_gender_voices[] = {
    { "ru", "male", "vits-piper-ru_RU-denis-medium" },
    { "ru", "female", "vits-piper-ru_RU-irina-medium" },
    { "en", "male", "vits-piper-en_US-ryan-medium" },
    { "en", "female", "vits-piper-en_US-amy-medium" },
    { "de", "male", "vits-piper-de_DE-thorsten-medium" },
    { "de", "female", "vits-piper-de_DE-kerstin-low" },
    { "fr", "male", "vits-piper-fr_FR-tom-medium" },
    { "fr", "female", "vits-piper-fr_FR-siwis-medium" },
    { "es", "male", "vits-piper-es_ES-davefx-medium" },
    { "es", "female", "vits-piper-es_AR-daniela-high" },
    { "it", "male", "vits-piper-it_IT-riccardo-x_low" },
    { "it", "female", "vits-piper-it_IT-paola-medium" },
    { "pl", "male", "vits-piper-pl_PL-darkman-medium" },
    { "pl", "female", "vits-piper-pl_PL-gosia-medium" },
    { "uk", "female", "vits-piper-uk_UA-lada-x_low" },
    { "pt", "male", "vits-piper-pt_BR-faber-medium" },
};

// No id here repeats one of k_gender_voices, so for the same pair the extra voice differs from the
// first: "en" and "male" give ryan there and joe here.
constexpr BuiltinVoice k_extra_voices[] = {
    { "ru", "male", "vits-piper-ru_RU-dmitri-medium" },
    { "en", "female", "vits-piper-en_US-lessac-medium" },
    { "en", "male", "vits-piper-en_US-joe-medium" },
};

// Compared whole and case-sensitively with the name part of a voice id. The size must equal the
// number of names: one too small does not compile, one too large leaves empty entries that would
// match an empty name.
constexpr std::array<std::string_view, 29> k_male_names = { "denis", "dmitri", "ruslan", "ryan",
    "joe", "john", "kusal", "norman", "bryce", "hfc_male", "danny", "sam", "thorsten", "karlsson",
    "pavoque", "tom", "gilles", "davefx", "carlfm", "riccardo", "darkman", "faber", "cadu",
    "edresson", "alan", "northern_english_male", "fahrettin", "dfki", "mihai" };

// A name belongs in one of the two lists only; piper_voice_gender() searches the male list first,
// so that one would win.
constexpr std::array<std::string_view, 20> k_female_names = { "irina", "amy", "lessac", "kristin",
    "ljspeech", "hfc_female", "kathleen", "kerstin", "eva_k", "ramona", "siwis", "daniela", "paola",
    "gosia", "lada", "huayan", "alba", "jenny_dioco", "cori", "southern_english_female" };

constexpr std::string_view k_voice_prefix = "vits-piper-";

// Gives a copy of the first fitting row's id; without a gender, any row of the language fits.
template <std::size_t N>
std::optional<std::string> pick(const BuiltinVoice (&table)[N], std::string_view language,
    std::optional<std::string_view> gender)
{
    for (const BuiltinVoice &v : table) {
        if (v.language == language && (!gender || v.gender == *gender))
            return std::string(v.id);
    }
    return std::nullopt;
}

// Exact comparison, row by row. The pointer leads into `rows`, so the vector must outlive it and
// stay unchanged, which holds for the two static tables.
const VoiceModel *find_in(const std::vector<VoiceModel> &rows, std::string_view id)
{
    auto it
        = std::find_if(rows.begin(), rows.end(), [&](const VoiceModel &m) { return m.id == id; });
    return it == rows.end() ? nullptr : &*it;
}

bool regular_file(const std::filesystem::path &p)
{
    // The overload with an error code does not throw for a missing path or a denied folder; the
    // answer is then false. Symbolic links are followed, so a link to a regular file counts.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

} // namespace

std::span<const VoiceLanguage> voice_languages()
{
    return k_languages;
}

// Only the bare codes match: "pt" is accepted, "pt_BR" is not.
bool is_voice_language(std::string_view code)
{
    return std::any_of(std::begin(k_languages), std::end(k_languages),
        [&](const VoiceLanguage &l) { return l.code == code; });
}

std::span<const VoiceModel> asr_models()
{
    return asr_table();
}

std::span<const VoiceModel> mt_models()
{
    return mt_table();
}

const VoiceModel &speaker_model()
{
    // The single row of kind "spk", which is why find_voice_model() compares its id directly
    // instead of searching a table.
    static const VoiceModel m { "campplus", "CAM++ (3D-Speaker)",
        std::string(core::source_text("Различает говорящих по голосу")), "Apache-2.0",
        { { repo(k_account_1, "speaker-embedding-models"), k_speaker_model_file } }, 28 };
    return m;
}

const VoiceModel *find_asr_model(std::string_view id)
{
    return find_in(asr_table(), id);
}

const VoiceModel *find_mt_model(std::string_view id)
{
    return find_in(mt_table(), id);
}

// The kind selects the table before the id is compared, so an id of another kind gives null: "mt"
// with "whisper-tiny" finds nothing.
const VoiceModel *find_voice_model(std::string_view kind, std::string_view id)
{
    if (kind == "asr")
        return find_asr_model(id);
    if (kind == "mt")
        return find_mt_model(id);
    if (kind == "spk" && id == speaker_model().id)
        return &speaker_model();
    return nullptr;
}

bool valid_voice_id(std::string_view id)
{
    // The prefix alone is 11 bytes long, so the lower bound admits the bare prefix, and the upper
    // bound leaves 68 bytes after it.
    if (id.size() < 11 || id.size() > 79 || !id.starts_with(k_voice_prefix))
        return false;
    // Explicit ranges keep the answer independent of the locale, unlike isalnum(). No slash is
    // admitted, so an accepted id is a single path component in voice_dir().
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_' || c == '.';
    });
}

// The name is what stands between the first and the last hyphen after the prefix.
// "vits-piper-ru_RU-irina-medium" leaves "ru_RU-irina-medium" with hyphens at 5 and 11, so five
// characters from 6 give "irina" and the answer is "female".
std::optional<std::string> piper_voice_gender(std::string_view id)
{
    if (id.size() < k_voice_prefix.size() || !id.starts_with(k_voice_prefix))
        return std::nullopt;
    const std::string_view rest = id.substr(k_voice_prefix.size());
    const auto first = rest.find('-');
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto last = rest.rfind('-');
    // Equal positions mean a single hyphen, as in "ru_RU-irina": nothing marks the end of the
    // name, so no gender is given.
    if (last == first)
        return std::nullopt;
    const std::string_view name = rest.substr(first + 1, last - first - 1);
    if (std::find(k_male_names.begin(), k_male_names.end(), name) != k_male_names.end())
        return "male";
    if (std::find(k_female_names.begin(), k_female_names.end(), name) != k_female_names.end())
        return "female";
    return std::nullopt;
}

std::optional<std::string> builtin_gender_voice(std::string_view language, std::string_view gender)
{
    // Any other word, the empty one included, is turned away before the search, so a row with an
    // empty gender could not be matched by it.
    if (gender != "male" && gender != "female")
        return std::nullopt;
    return pick(k_gender_voices, language, gender);
}

std::optional<std::string> builtin_default_voice(std::string_view language)
{
    // With no gender asked for, "uk" is found although its row leaves the gender empty.
    return pick(k_default_voices, language, std::nullopt);
}

std::optional<std::string> extra_gender_voice(std::string_view language, std::string_view gender)
{
    if (gender != "male" && gender != "female")
        return std::nullopt;
    return pick(k_extra_voices, language, gender);
}

std::string voice_display_name(std::string_view id)
{
    // Only this function's own view is shortened, not the caller's text.
    // "vits-piper-ru_RU-irina-medium" becomes "ru_RU-irina-medium", and an id without the prefix
    // comes back unchanged.
    while (id.starts_with(k_voice_prefix))
        id.remove_prefix(k_voice_prefix.size());
    return std::string(id);
}

bool voice_of_language(std::string_view id, std::string_view language)
{
    // The underscore keeps a code from matching a longer one that begins with it. The length is
    // tested before the character is read: for "ru" the underscore must be at index 13, so the id
    // needs at least 14 bytes.
    return id.starts_with(k_voice_prefix) && id.substr(k_voice_prefix.size()).starts_with(language)
        && id.size() > k_voice_prefix.size() + language.size()
        && id[k_voice_prefix.size() + language.size()] == '_';
}

std::filesystem::path model_dir(
    const std::filesystem::path &models, std::string_view kind, std::string_view id)
{
    // The kind doubles as the folder name, so "asr" and "whisper-tiny" give
    // models/asr/whisper-tiny. The path is only composed; the folder need not exist.
    return models / std::string(kind) / std::string(id);
}

std::filesystem::path voice_dir(const std::filesystem::path &models, std::string_view voice)
{
    // "tts" is a folder name only: find_voice_model() has no such kind. The shared phoneme folder
    // lies beside the voices' folders.
    return models / "tts" / std::string(voice);
}

std::filesystem::path phoneme_dir(const std::filesystem::path &models)
{
    return models / "tts" / k_phoneme_folder;
}

std::vector<std::string> missing_model_files(
    const std::filesystem::path &models, std::string_view kind, const VoiceModel &row)
{
    const auto dir = model_dir(models, kind, row.id);
    std::vector<std::string> out;
    // The result keeps the order of the row's files and names them by path, without the
    // repository.
    for (const ModelFile &f : row.files)
        if (!regular_file(dir / f.path))
            out.push_back(f.path);
    return out;
}

bool model_installed(
    const std::filesystem::path &models, std::string_view kind, const VoiceModel &row)
{
    // The disk is looked at on each call, so the answer follows files that come and go.
    return missing_model_files(models, kind, row).empty();
}

std::vector<std::string> missing_voice_files(
    const std::filesystem::path &models, std::string_view voice)
{
    const auto dir = voice_dir(models, voice);
    std::vector<std::string> out;
    for (const char *name : { "model.onnx", "tokens.txt" })
        if (!regular_file(dir / name))
            out.push_back(name);
    // Shared by the voices, so its absence makes each of them incomplete. It is named relative to
    // models/tts, while the two names above are relative to the voice's own folder.
    if (!regular_file(phoneme_dir(models) / k_phoneme_marker))
        out.push_back(std::string(k_phoneme_folder) + "/" + k_phoneme_marker);
    return out;
}

bool voice_installed(const std::filesystem::path &models, std::string_view voice)
{
    return missing_voice_files(models, voice).empty();
}

} // namespace velok::speech
