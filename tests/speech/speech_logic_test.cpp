// The catalogue, the voice settings record and its patch, the modes, the voice choice, the
// engine configuration and the frame queue.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "speech/catalogue.h"
#include "speech/frame_queue.h"
#include "speech/voice_choice.h"
#include "speech/voice_config.h"
#include "speech/voice_inventory.h"
#include "speech/voice_modes.h"
#include "speech/voice_session.h"
#include "speech/voice_settings.h"
#include "speech/voice_state.h"
#include "support/temp_folder.h"

namespace velok::speech {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path &p)
{
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed when this statement ends and
    // can be checked right after.
    std::ofstream(p) << "x";
}

// The members are initialised in the order they stand, and each needs those above it: the state
// takes the folder and the ports, and models is read from the state. Moving one up would use a
// member before it is built.
struct Models : ::testing::Test
{
    velok::test::TempFolder temp;
    std::shared_ptr<test::FakePorts> ports = std::make_shared<test::FakePorts>();
    std::shared_ptr<VoiceState> state = load_voice_state(temp.path().toStdString(), ports);
    fs::path models = state->models;

    // A voice counts as installed with its own two files plus the phoneme data, which lies in one
    // folder for all voices. The contents play no part in these tests.
    void install_voice(const std::string &id)
    {
        touch(voice_dir(models, id) / "model.onnx");
        touch(voice_dir(models, id) / "tokens.txt");
        touch(phoneme_dir(models) / "phontab");
    }
    // The kind and the row's id make the folder, and a file's path is taken relative to it.
    void install_model(const char *kind, const VoiceModel &row)
    {
        for (const ModelFile &f : row.files)
            touch(model_dir(models, kind, row.id) / f.path);
    }
};

TEST(Catalogue, TablesAndVoiceIds)
{
    // The table sizes are fixed here and again in the voice state test, so a new row means
    // changing both.
    EXPECT_EQ(voice_languages().size(), 30u);
    EXPECT_EQ(asr_models().size(), 5u);
    EXPECT_EQ(mt_models().size(), 6u);
    EXPECT_TRUE(is_voice_language("kk"));
    // "auto" is a value for the source setting, not a language, and codes match only in their
    // exact lower-case form.
    for (const char *no : { "auto", "EN", "eng", "" })
        EXPECT_FALSE(is_voice_language(no)) << no;
    // The SentencePiece file of the larger NLLB comes from the smaller one's repository.
    const VoiceModel *nllb = find_mt_model("nllb-1.3b");
    ASSERT_NE(nllb, nullptr);
    // This relies on the order of the files: last in the larger model's row, first in the smaller
    // one's.
    EXPECT_EQ(nllb->files.back().repo, find_mt_model("nllb-600m")->files.front().repo);
    // Addresses are compared, so the lookup must return the very row and not an equal copy.
    EXPECT_EQ(find_voice_model("spk", "campplus"), &speaker_model());
    // Voices are not rows of the model tables, so even a valid voice id finds nothing here.
    EXPECT_EQ(find_voice_model("tts", "vits-piper-ru_RU-irina-medium"), nullptr);

    // The prefix has 11 characters, so 11 + 68 = 79 is the longest id that passes and 80 is
    // refused. The bare prefix passes as well. Blanks, slashes, colons and letters outside ASCII
    // are refused, which keeps an id usable as a single folder name.
    const struct
    {
        std::string id;
        bool valid;
    } ids[] = {
        { "vits-piper-", true },
        { "vits-piper-ru_RU-irina-medium", true },
        { "vits-piper-" + std::string(68, 'a'), true },
        { "vits-piper-" + std::string(69, 'a'), false },
        { "vits-piper-ru RU", false },
        { "vits-piper-ru/RU", false },
        { "vits-piper-ru:RU", false },
        { "vits-piper-ruß", false },
        { "Vits-piper-ru_RU-irina-medium", false },
        { "espeak-ng-data", false },
    };
    for (const auto &c : ids)
        EXPECT_EQ(valid_voice_id(c.id), c.valid) << c.id;
    EXPECT_EQ(voice_display_name("vits-piper-en_US-amy-medium"), "en_US-amy-medium");
    // A repeated prefix is taken off completely, not just once.
    EXPECT_EQ(voice_display_name("vits-piper-vits-piper-en_US-x-low"), "en_US-x-low");
}

TEST(Catalogue, VoiceGenderAndBuiltInTables)
{
    // The gender goes by the name between locale and quality, in its exact case and only behind
    // the full prefix. A name with no known gender, such as ukrainian_tts, gives no value, the
    // same as a missing name.
    const struct
    {
        const char *id;
        std::optional<std::string> gender;
    } cases[] = {
        { "vits-piper-ru_RU-irina-medium", "female" },
        { "vits-piper-ru_RU-denis-medium", "male" },
        { "vits-piper-uk_UA-ukrainian_tts-medium", std::nullopt },
        { "vits-piper-ru_RU-medium", std::nullopt }, // no name between locale and quality
        { "piper-ru_RU-irina-medium", std::nullopt },
        { "vits-piper-ru_RU-Irina-medium", std::nullopt },
    };
    for (const auto &c : cases)
        EXPECT_EQ(piper_voice_gender(c.id), c.gender) << c.id;
    // Every built-in voice's gender is the one its table gives.
    for (const VoiceLanguage &l : voice_languages()) {
        for (const char *g : { "male", "female" }) {
            // Some languages have no voice for a gender, so an empty answer is skipped here and
            // not counted as an error.
            if (auto v = builtin_gender_voice(l.code, g)) {
                EXPECT_EQ(piper_voice_gender(*v), std::optional<std::string>(g)) << *v;
            }
            if (auto v = extra_gender_voice(l.code, g)) {
                EXPECT_EQ(piper_voice_gender(*v), std::optional<std::string>(g)) << *v;
                // The extra voice must add a choice, so it may not repeat the built-in one for the
                // same language and gender.
                EXPECT_NE(v, builtin_gender_voice(l.code, g));
            }
        }
    }
    // These two gaps in the table are intended results: the lookup gives nothing and does not
    // offer the other gender. The gender word is matched exactly, too.
    EXPECT_FALSE(builtin_gender_voice("uk", "male"));
    EXPECT_FALSE(builtin_gender_voice("pt", "female"));
    EXPECT_FALSE(builtin_gender_voice("ru", "Male"));
}

TEST_F(Models, InstalledMeansEveryFileIsARegularFile)
{
    const VoiceModel &base = *find_asr_model("whisper-base");
    EXPECT_FALSE(model_installed(models, "asr", base));
    install_model("asr", base);
    EXPECT_TRUE(model_installed(models, "asr", base));
    // The file is replaced by a folder of the same name, so a check for mere existence would still
    // pass.
    fs::remove(model_dir(models, "asr", base.id) / base.files[1].path);
    fs::create_directories(model_dir(models, "asr", base.id) / base.files[1].path);
    EXPECT_FALSE(model_installed(models, "asr", base)); // a folder of that name is no file

    install_voice("vits-piper-ru_RU-irina-medium");
    EXPECT_TRUE(voice_installed(models, "vits-piper-ru_RU-irina-medium"));
    // The voice's own files are untouched; losing the shared data alone is enough to make it count
    // as not installed.
    fs::remove(phoneme_dir(models) / "phontab");
    EXPECT_FALSE(voice_installed(models, "vits-piper-ru_RU-irina-medium"));
}

TEST(VoiceRecord, ReaderRules)
{
    // Missing fields take their defaults, so an empty object and an empty list both give a default
    // record.
    EXPECT_EQ(*voice_settings_from_value(json::object()), VoiceSettings {});
    EXPECT_EQ(*voice_settings_from_value(json::array()), VoiceSettings {});
    // A list is read by position in field order: the first entry is the source, the second the
    // target, and the rest keep their defaults.
    auto pair = voice_settings_from_value(json { "en", "de" });
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->source, "en");
    EXPECT_EQ(pair->target, "de");
    EXPECT_EQ(pair->mode, "fast");
    // The record has eighteen fields, so this list is one entry too long and is refused.
    EXPECT_FALSE(voice_settings_from_value(json(std::vector<int>(19, 0))).ok());

    // Values are read as they stand, out of range or not.
    auto raw = voice_settings_from_value(
        json::parse(R"({"mode":"turbo","duck":-3,"target":"xx","beam":3,"Mode":[{"a":null}]})"));
    ASSERT_TRUE(raw.ok());
    // The key "Mode" is ignored with all it holds, since keys match by exact case; only "mode"
    // counts.
    EXPECT_EQ(raw->mode, "turbo");
    // A whole number is accepted for a fractional field, but not the other way round: the beam
    // refuses 3.0 below.
    EXPECT_EQ(raw->duck, -3.0);
    EXPECT_EQ(raw->target, "xx");
    EXPECT_EQ(raw->beam, 3u);

    // One bad value fails the whole read. The beam must be a whole number from 0 to 4294967295,
    // and 3e0 is refused because it parses as a fraction. A null is not the same as a missing key:
    // it is an error where a missing key would give the default. A bare number or string is no
    // record at all.
    for (const char *bad : { R"({"beam":3.0})", R"({"beam":-1})", R"({"beam":3e0})",
             R"({"beam":4294967296})", R"({"speak":null})", R"({"voices":null})",
             R"({"target":null})", R"({"target":5})", R"({"speakers":"true"})",
             R"({"voices":{"de":5}})", R"({"duck":"0.5"})", "5", "\"fast\"" })
        EXPECT_FALSE(voice_settings_from_value(json::parse(bad)).ok()) << bad;
}

TEST(VoiceRecord, WrittenInFieldOrderWithTheDefaults)
{
    // The text is compared, not the values, so this also fixes the order of the keys and the
    // spelling of numbers: 1.0 for a fractional field, 0 for the beam.
    EXPECT_EQ(serialize_voice_settings(VoiceSettings {}).dump(),
        R"({"source":"auto","target":"ru","translator":"cloud","mode":"fast","duck":0.8,)"
        R"("volume":1.0,"asr":"","mt":"","voices":{},"genderVoices":{},"speakers":true,)"
        R"("beam":0,"repetitionPenalty":0.0,"minSilence":0.0,"maxSpeech":0.0,)"
        R"("vadThreshold":0.5,"speed":1.0,"speak":true})");
}

TEST(VoiceRecord, FileValuesCostOnlyThemselvesAndVoiceIdsAreChecked)
{
    // Three different entries are dropped from the maps: an English id that is no valid voice id,
    // the unknown language xx although its id is well formed, and the key de:Male for its capital
    // letter. Unlike the strict reader tested above, this one keeps everything else.
    const json stored = json::parse(R"({"target":"de","beam":2.5,"duck":0.3,
        "voices":{"de":"vits-piper-de_DE-thorsten-medium","en":"../../evil","xx":"vits-piper-x"},
        "genderVoices":{"de:male":"vits-piper-de_DE-thorsten-medium","de:Male":"vits-piper-a"}})");
    const VoiceSettings s = deserialize_voice_settings(stored);
    EXPECT_EQ(s.target, "de");
    EXPECT_EQ(s.duck, 0.3);
    EXPECT_EQ(s.beam, 0u); // the one bad value takes its default
    EXPECT_EQ(s.voices,
        (std::map<std::string, std::string> { { "de", "vits-piper-de_DE-thorsten-medium" } }));
    EXPECT_EQ(s.gender_voices,
        (std::map<std::string, std::string> { { "de:male", "vits-piper-de_DE-thorsten-medium" } }));
    // A value that is no record at all gives plain defaults and no error.
    EXPECT_EQ(deserialize_voice_settings(json(5)), VoiceSettings {});
}

TEST(VoiceRecord, PatchValidatesEveryField)
{
    // Numbers are pulled to the nearest bound: beam 12 becomes 8, maxSpeech 1 becomes 2 and 100
    // becomes 30. A repetitionPenalty of 0 is the exception: it stays 0, while 0.5 rises to 1. An
    // unknown mode does not keep the old one but turns into fast. An empty voice id removes that
    // language's entry.
    const struct
    {
        const char *patch;
        std::function<bool(const VoiceSettings &)> holds;
    } cases[] = {
        { R"({"source":"EN"})", [](auto &s) { return s.source == "auto"; } },
        { R"({"source":"eng"})", [](auto &s) { return s.source == "auto"; } },
        { R"({"source":"kk"})", [](auto &s) { return s.source == "kk"; } },
        { R"({"target":"auto"})", [](auto &s) { return s.target == "ru"; } },
        { R"({"mode":"Fast"})", [](auto &s) { return s.mode == "fast"; } },
        { R"({"mode":"ultra"})", [](auto &s) { return s.mode == "ultra"; } },
        { R"({"translator":"Local"})", [](auto &s) { return s.translator == "cloud"; } },
        { R"({"translator":"local"})", [](auto &s) { return s.translator == "local"; } },
        { R"({"beam":12})", [](auto &s) { return s.beam == 8; } },
        { R"({"repetitionPenalty":0.5})", [](auto &s) { return s.repetition_penalty == 1; } },
        { R"({"repetitionPenalty":0})", [](auto &s) { return s.repetition_penalty == 0; } },
        { R"({"minSilence":0.05})", [](auto &s) { return s.min_silence == 0.1; } },
        { R"({"minSilence":-1})", [](auto &s) { return s.min_silence == 0.1; } },
        { R"({"maxSpeech":1})", [](auto &s) { return s.max_speech == 2; } },
        { R"({"maxSpeech":100})", [](auto &s) { return s.max_speech == 30; } },
        { R"({"vadThreshold":0})", [](auto &s) { return s.vad_threshold == 0.1; } },
        { R"({"speed":3})", [](auto &s) { return s.speed == 2; } },
        { R"({"duck":1.5})", [](auto &s) { return s.duck == 1; } },
        { R"({"volume":-0.2})", [](auto &s) { return s.volume == 0; } },
        { R"({"asr":"whisper-huge"})", [](auto &s) { return s.asr.empty(); } },
        { R"({"mt":"nllb-600m"})", [](auto &s) { return s.mt == "nllb-600m"; } },
        { R"({"voices":{"xx":"vits-piper-xx_XX-a-low"}})",
            [](auto &s) { return s.voices.size() == 1; } },
        { R"({"voices":{"en":""}})", [](auto &s) { return s.voices.empty(); } },
        { R"({"voices":{"de":"vits-piper-de_DE-thorsten-medium"}})",
            [](auto &s) {
                // The patch is merged into the map: German is added and the English voice from
                // before stays.
                return s.voices.size() == 2 && s.voices.at("en").ends_with("amy-medium");
            } },
        // A wrong type anywhere drops the whole patch, the good values with it.
        { R"({"voices":{"en":null},"mode":"ultra"})",
            [](auto &s) { return s.mode == "quality" && s.voices.size() == 1; } },
        { R"({"voices":"x"})", [](auto &s) { return s.voices.size() == 1; } },
        { R"({"beam":2.5,"mode":"ultra"})", [](auto &s) { return s.mode == "quality"; } },
        { R"({"beam":4.0})", [](auto &s) { return s.beam == 0; } },
        { R"({"duck":"0.5","volume":0.1})", [](auto &s) { return s.volume == 1.0; } },
        { R"({"genderVoices":{"en:female":"vits-piper-en_US-amy-medium",
            "en:Female":"vits-piper-en_US-amy-medium","en:female:x":"vits-piper-en_US-amy-medium",
            "xx:male":"vits-piper-en_US-amy-medium","en":"vits-piper-en_US-amy-medium"}})",
            [](auto &s) {
                // Only the first key passes. The others fail for the capital letter, a third part,
                // an unknown language and a missing gender.
                return s.gender_voices.size() == 1 && s.gender_voices.count("en:female");
            } },
    };
    for (const auto &c : cases) {
        VoiceSettings s;
        // The start differs from the defaults in the mode and in one voice. So a dropped patch,
        // which leaves quality, can be told from one that fell back to fast.
        s.mode = "quality";
        s.voices["en"] = "vits-piper-en_US-amy-medium";
        patch_voice_settings(s, json::parse(c.patch));
        EXPECT_TRUE(c.holds(s)) << c.patch << " -> " << serialize_voice_settings(s).dump();
    }
    // An empty patch brings values from the file into range.
    VoiceSettings from_file;
    from_file.duck = -3;
    from_file.beam = 500;
    // The ranges are applied to the whole record and not just to the fields named in the patch, so
    // -3 becomes 0 and 500 becomes 8.
    patch_voice_settings(from_file, json::object());
    EXPECT_EQ(from_file.duck, 0);
    EXPECT_EQ(from_file.beam, 8u);
}

TEST(VoiceModes, Resolution)
{
    VoiceSettings s;
    // The default record leaves both models empty and the beam, penalty and pause lengths at zero,
    // and each of these is then filled from the mode, here fast.
    ResolvedVoiceSettings r = resolve_voice_settings(s);
    EXPECT_EQ(r.asr, "whisper-base");
    EXPECT_EQ(r.mt, "m2m100-418m");
    EXPECT_EQ(r.beam, 2u);
    EXPECT_EQ(r.min_silence, 0.4);
    EXPECT_EQ(r.max_speech, 6);
    EXPECT_EQ(r.max_backlog, 2u);
    EXPECT_EQ(r.repetition_penalty, 1.1);
    // An unknown mode resolves like fast and is no error, which matters because the reader lets
    // any text through.
    for (const char *unknown : { "", "Fast", "ultra ", "turbo" }) {
        s.mode = unknown;
        EXPECT_EQ(resolve_voice_settings(s).asr, "whisper-base") << unknown;
    }
    s.mode = "ultrafast";
    // A model picked by hand replaces only that model; the translation model still follows the
    // mode.
    s.asr = "whisper-medium";
    r = resolve_voice_settings(s);
    EXPECT_EQ(r.asr, "whisper-medium");
    EXPECT_EQ(r.mt, "m2m100-418m-int8");
    // Without the reset the picked whisper-medium would carry over into the next case.
    s = {};
    s.mode = "ultra";
    s.beam = 3;
    // Only a value above zero overrides the mode, so -1 gives ultra's own 0.8, while the other
    // three settings are taken as they stand.
    s.min_silence = -1;
    s.max_speech = 20;
    s.repetition_penalty = 1.3;
    r = resolve_voice_settings(s);
    EXPECT_EQ(r.beam, 3u);
    EXPECT_EQ(r.min_silence, 0.8);
    EXPECT_EQ(r.max_speech, 20);
    EXPECT_EQ(r.repetition_penalty, 1.3);
    // No field of the settings record sets this one, so it comes from the mode alone.
    EXPECT_EQ(r.max_backlog, 0u);
}

TEST_F(Models, DefaultVoiceRules)
{
    VoiceSettings s;
    // Nothing is installed yet, so this is the built-in voice: the default need not be on disk.
    EXPECT_EQ(default_voice_for_language(s, *state, "de"), "vits-piper-de_DE-thorsten-medium");
    // Turkish has no built-in voice and no list has been loaded, so there is no default at all.
    EXPECT_EQ(default_voice_for_language(s, *state, "tr"), std::nullopt);
    // With a list loaded the choice comes from it, and the medium voice wins although the low one
    // stands first.
    state->voice_lists.lock()->emplace("tr",
        std::vector<std::string> {
            "vits-piper-tr_TR-dfki-low", "vits-piper-tr_TR-fahrettin-medium" });
    EXPECT_EQ(default_voice_for_language(s, *state, "tr"), "vits-piper-tr_TR-fahrettin-medium");
    // Voices on disk come before the built-in irina, which is not installed here. Of the two,
    // denis is taken although ruslan was installed first.
    install_voice("vits-piper-ru_RU-ruslan-medium");
    install_voice("vits-piper-ru_RU-denis-medium");
    EXPECT_EQ(default_voice_for_language(s, *state, "ru"), "vits-piper-ru_RU-denis-medium");
    s.voices["ru"] = "vits-piper-ru_RU-dmitri-medium"; // the settings' pick, installed or not
    EXPECT_EQ(default_voice_for_language(s, *state, "ru"), "vits-piper-ru_RU-dmitri-medium");
}

TEST_F(Models, VoicesPerGender)
{
    VoiceSettings s;
    using P = VoicePick;
    // The default voice comes first even when its gender is unknown, then the voices for each
    // gender. Ukrainian has no built-in male voice, so the list ends after two.
    EXPECT_EQ(voices_for_language(*state, s, "uk"),
        (std::vector<P> { { "vits-piper-uk_UA-ukrainian_tts-medium", std::nullopt },
            { "vits-piper-uk_UA-lada-x_low", "female" } }));
    EXPECT_EQ(voices_for_language(*state, s, "ru"),
        (std::vector<P> { { "vits-piper-ru_RU-irina-medium", "female" },
            { "vits-piper-ru_RU-denis-medium", "male" },
            { "vits-piper-ru_RU-dmitri-medium", "male" } }));
    // A pick for the other gender moves the default voice to it.
    s.gender_voices["ru:male"] = "vits-piper-ru_RU-irina-medium";
    // The pick decides the gender: irina is listed as male here, although her id alone gives
    // female. The entry moves and is not added twice at the front.
    const auto moved = voices_for_language(*state, s, "ru");
    // front() on an empty list is undefined, so the test must stop here first.
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.front(), (P { "vits-piper-ru_RU-irina-medium", "male" }));
}

TEST_F(Models, MissingModelRows)
{
    VoiceSettings s;
    // The last argument says whether translation runs locally; with false no translation model is
    // listed. The three tts rows are the Russian voices, since ru is the default target.
    const json cloud = voice_models_state(*state, resolve_voice_choice(*state, s, false));
    std::vector<std::string> kinds;
    for (const json &row : cloud)
        kinds.push_back(row["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string> { "asr", "tts", "tts", "tts", "spk" }));
    EXPECT_EQ(cloud.front(),
        json::parse(R"({"id":"whisper-base","kind":"asr","mb":160,"name":"Whisper base"})"));
    // The rows keep a fixed order, with the translation model directly after the speech model.
    EXPECT_EQ(voice_models_state(*state, resolve_voice_choice(*state, s, true))[1]["kind"], "mt");
    // Without speech output neither voices nor the speaker model are needed, which leaves the asr
    // and mt rows.
    s.speak = false;
    EXPECT_EQ(voice_models_state(*state, resolve_voice_choice(*state, s, true)).size(), 2u);
    s.speak = true;
    s.speakers = false;
    EXPECT_EQ(voice_models_state(*state, resolve_voice_choice(*state, s, false)).size(),
        2u); // asr and the one voice
    // All files but one: still missing, with the row's whole size.
    const VoiceModel &base = *find_asr_model("whisper-base");
    install_model("asr", base);
    // One absent file makes the whole model missing, and the size is not reduced by the files
    // already there.
    fs::remove(model_dir(models, "asr", base.id) / base.files[0].path);
    EXPECT_EQ(voice_models_state(*state, resolve_voice_choice(*state, s, false))[0]["mb"], 160);
}

TEST_F(Models, EngineConfiguration)
{
    VoiceSettings s;
    // Nothing is installed, yet the configuration is built: the paths come from the tables and not
    // from a look at the disk.
    auto c = build_voice_config(*state, resolve_voice_choice(*state, s, false), false);
    ASSERT_TRUE(c.ok());
    const fs::path asr = model_dir(models, "asr", "whisper-base");
    EXPECT_EQ((*c)["asr"]["encoder"], (asr / "base-encoder.int8.onnx").string());
    EXPECT_EQ((*c)["asr"]["tokens"], (asr / "base-tokens.txt").string());
    EXPECT_TRUE((*c)["mt"].is_null());
    EXPECT_EQ((*c)["tts"]["model"],
        (voice_dir(models, "vits-piper-ru_RU-irina-medium") / "model.onnx").string());
    EXPECT_EQ((*c)["tts"]["gender"], "female");
    EXPECT_EQ((*c)["voices"].size(), 3u);
    // All voices share one phoneme folder, while each has a model file of its own.
    EXPECT_EQ((*c)["voices"][0]["dataDir"], (*c)["voices"][1]["dataDir"]);
    EXPECT_NE((*c)["voices"][0]["model"], (*c)["voices"][1]["model"]);
    // The speaker model is the exception to that: its path stays null until the file is on disk,
    // inside an object that is there either way.
    EXPECT_TRUE((*c)["speakers"]["model"].is_null());
    EXPECT_EQ((*c)["minSilence"], 0.4);
    EXPECT_EQ((*c)["maxBacklog"], 2);
    EXPECT_EQ((*c)["test"], false);
    install_model("spk", speaker_model());
    EXPECT_TRUE((*build_voice_config(
        *state, resolve_voice_choice(*state, s, false), false))["speakers"]["model"]
                    .is_string());

    s.mode = "ultra";
    // The setting alone is not what is read at this step; the flag passed to resolve_voice_choice
    // has to agree with it.
    s.translator = "local";
    c = build_voice_config(*state, resolve_voice_choice(*state, s, true), false);
    EXPECT_EQ((*c)["mt"]["kind"], "madlad");
    EXPECT_TRUE((*c)["mt"]["spm"].get<std::string>().ends_with("spiece.model"));
    EXPECT_EQ((*c)["mt"]["beam"], 4);
    EXPECT_EQ((*c)["mt"]["repetitionPenalty"], 1.1);
    // The kind follows the picked row, so it changes from madlad to nllb while the mode stays
    // ultra.
    s.mt = "nllb-1.3b";
    EXPECT_EQ(
        (*build_voice_config(*state, resolve_voice_choice(*state, s, true), false))["mt"]["kind"],
        "nllb");

    // With speech off the single values turn null and the list turns empty, so a reader must
    // expect both forms.
    s.speak = false;
    c = build_voice_config(*state, resolve_voice_choice(*state, s, true), false);
    EXPECT_TRUE((*c)["tts"].is_null() && (*c)["voices"].empty() && (*c)["speakers"].is_null());
    s.speak = true;
    s.speakers = false;
    c = build_voice_config(*state, resolve_voice_choice(*state, s, true), false);
    // With speakers off one voice is still set under "tts", but the list is empty and "speakers"
    // is null itself, not an object with a null model.
    EXPECT_TRUE((*c)["tts"].is_object() && (*c)["voices"].empty() && (*c)["speakers"].is_null());

    // Both ids are unknown, and the error names the speech model, so that one is checked first.
    s.asr = "whisper-huge";
    s.mt = "none";
    EXPECT_EQ(build_voice_config(*state, resolve_voice_choice(*state, s, false), false).error(),
        "unknown speech model");
    // An empty id goes back to the mode's model, which leaves the translation model as the only
    // error. It is reported even though the local flag is false.
    s.asr.clear();
    EXPECT_EQ(build_voice_config(*state, resolve_voice_choice(*state, s, false), false).error(),
        "unknown translation model");
}

TEST(EngineConfiguration, ComparedWithNumberKinds)
{
    const json a = json::parse(R"({"a":[1,{"b":0.5}],"c":2})");
    // The order of keys does not count, only the content.
    EXPECT_TRUE(same_voice_config(a, json::parse(R"({"c":2,"a":[1,{"b":0.5}]})")));
    // The JSON library's own comparison treats 2 and 2.0 as equal, so this one has to look at the
    // kind of number as well, also inside lists.
    EXPECT_FALSE(same_voice_config(a, json::parse(R"({"a":[1,{"b":0.5}],"c":2.0})")));
    EXPECT_FALSE(same_voice_config(a, json::parse(R"({"a":[1,{"b":0.5}],"c":-2})")));
    EXPECT_FALSE(same_voice_config(json::parse("[1]"), json::parse("[1.0]")));
    EXPECT_FALSE(same_voice_config(a, json::parse(R"({"a":[1,{"b":0.5}]})")));
}

TEST(FrameQueue, AudioCapDropsTheOldestAudioOnly)
{
    auto q = std::make_shared<VoiceFrameQueue>();
    push_voice_frame(q, make_voice_frame('C', "{}"));
    // Each frame adds five header bytes to its 16000 bytes of audio, and the counter includes
    // them.
    const std::string block(16000, '\0'); // 4000 samples: 16,005-byte frames
    for (int i = 0; i < 5; ++i)
        push_voice_frame(q, make_voice_frame('A', block));
    push_voice_frame(q, make_voice_frame('T', "{\"text\":\"x\"}"));
    for (int i = 0; i < 6; ++i)
        push_voice_frame(q, make_voice_frame('A', block));
    // Eleven frames fit (176,055 bytes); the twelfth pushes out the oldest.
    EXPECT_EQ(q->audio_bytes, 11u * 16005u);
    push_voice_frame(q, make_voice_frame('A', block));
    // One frame came in and one of the same size went out, so the count stands still.
    EXPECT_EQ(q->audio_bytes, 176055u);
    std::string kinds;
    for (const VoiceFrame &f : q->frames)
        kinds += char(f.front());
    // Four A frames are left before the T where five went in. The C is older than all of them and
    // stays, so only audio is given up and the order of the rest is kept.
    EXPECT_EQ(kinds, "CAAAATAAAAAAA");

    // A single frame over the cap still goes in.
    auto big = std::make_shared<VoiceFrameQueue>();
    push_voice_frame(big, make_voice_frame('A', std::string(1048576, '\0')));
    // The payload of 1048576 bytes plus the five header bytes.
    EXPECT_EQ(big->audio_bytes, 1048581u);
    EXPECT_EQ(big->frames.size(), 1u);
    // The writer takes it and the count follows; after the close nothing goes in.
    EXPECT_TRUE(take_voice_frame(*big).has_value());
    EXPECT_EQ(big->audio_bytes, 0u);
    close_voice_queue(*big);
    push_voice_frame(big, make_voice_frame('A', block));
    EXPECT_TRUE(big->frames.empty());
    // On a closed and empty queue the call returns with nothing and does not wait for a frame.
    EXPECT_FALSE(take_voice_frame(*big).has_value());
}

TEST(FrameQueue, FrameLayout)
{
    const VoiceFrame f = make_voice_frame('T', std::string(300, 'x'));
    // The length is checked first because the lines below index into the frame.
    ASSERT_EQ(f.size(), 305u);
    EXPECT_EQ(f[0], 'T');
    // The payload length follows the kind byte in four bytes, lowest first, and leaves out the
    // header: 300 = 1 * 256 + 44 gives 44, 1, 0, 0.
    EXPECT_EQ(f[1], 44);
    EXPECT_EQ(f[2], 1);
    EXPECT_EQ(f[3], 0);
    EXPECT_EQ(f[4], 0);
}

TEST(VoiceInventory, ModesFitTheMachine)
{
    // Turns the list of modes into a map from id to whether it fits, for a given memory in
    // gigabytes and number of cores.
    auto fits = [](std::uint32_t ram, std::uint32_t cores) {
        std::map<std::string, bool> out;
        for (const json &m : voice_modes_json({ ram, cores }))
            out[m["id"]] = m["fits"];
        return out;
    };
    EXPECT_TRUE(fits(7, 4)["balanced"]);
    EXPECT_FALSE(fits(7, 4)["quality"]);
    // Memory is rounded before the comparison: 15.6 becomes 16 and is enough for ultra, while 14.4
    // becomes 14 and is not.
    EXPECT_TRUE(fits(ram_gb_of(15.6 * (1ull << 30)), 8)["ultra"]);
    EXPECT_FALSE(fits(ram_gb_of(14.4 * (1ull << 30)), 8)["ultra"]);
    // The memory is sufficient here, so it is the six cores alone that rule ultra out.
    EXPECT_FALSE(fits(16, 6)["ultra"]);
    EXPECT_EQ(ram_gb_of(1.5 * (1ull << 30)), 2u); // halves away from zero
    // Values outside the range of the 32-bit result are held at its ends, since converting them
    // directly would be undefined.
    EXPECT_EQ(ram_gb_of(-5), 0u);
    EXPECT_EQ(ram_gb_of(1e30), 4294967295u);
    EXPECT_GE(system_capacity().cores, 1u);
}

TEST_F(Models, VoiceStateOfAFreshInstall)
{
    // The braces give 8 gigabytes and 4 cores, so the result does not depend on the machine
    // running the test.
    const json v = voice_state_json(*state, { 8, 4 }, {});
    EXPECT_EQ(v["resolved"]["asr"], "whisper-base");
    EXPECT_EQ(v["asr"].size(), 5u);
    EXPECT_EQ(v["mt"].size(), 6u);
    EXPECT_EQ(v["languages"].size(), 30u);
    EXPECT_EQ(v["modes"].size(), 5u);
    EXPECT_EQ(v["settings"]["translator"], "cloud");
    EXPECT_TRUE(v["session"].is_null());
    EXPECT_TRUE(v["available"].get<bool>());
    EXPECT_EQ(v["speakerModel"]["active"], true);
    std::set<std::string> genders;
    // A voice of unknown gender has null here and is passed over; both genders must still turn up
    // in the pool.
    for (const json &p : v["pool"])
        if (p["gender"].is_string()) {
            genders.insert(p["gender"]);
        }
    EXPECT_EQ(genders, (std::set<std::string> { "female", "male" }));
    // The default translator is the cloud, so a fresh install must not ask for a translation
    // model.
    for (const json &m : v["missing"])
        EXPECT_NE(m["kind"], "mt");
    int active = 0;
    // Each true adds one, so the sum shows that exactly one speech model is marked as active.
    for (const json &m : v["asr"])
        active += m["active"].get<bool>();
    EXPECT_EQ(active, 1);
}

TEST_F(Models, RemovingModels)
{
    // This is the name of the shared phoneme folder. It is no valid voice id, so it cannot be
    // removed as if it were a voice.
    EXPECT_EQ(remove_voice_model(*state, "tts", "espeak-ng-data").error(), "unknown model");
    EXPECT_EQ(remove_voice_model(*state, "zip", "whisper-base").error(), "unknown model");
    EXPECT_EQ(remove_voice_model(*state, "asr", "whisper-huge").error(), "unknown model");
    EXPECT_TRUE(remove_voice_model(*state, "mt", "nllb-600m").ok()); // not there: nothing to do
    install_model("asr", *find_asr_model("whisper-base"));
    install_voice("vits-piper-ru_RU-irina-medium");
    EXPECT_TRUE(remove_voice_model(*state, "asr", "whisper-base").ok());
    EXPECT_FALSE(fs::exists(model_dir(models, "asr", "whisper-base")));
    EXPECT_TRUE(remove_voice_model(*state, "tts", "vits-piper-ru_RU-irina-medium").ok());
    EXPECT_TRUE(fs::exists(phoneme_dir(models) / "phontab")); // the shared data stays
    // A running session blocks removal. The model was already deleted above, so the refusal comes
    // before the check that finds nothing to do.
    state->session.lock()->emplace();
    EXPECT_EQ(remove_voice_model(*state, "asr", "whisper-base").error(),
        "Остановите синхронный перевод, чтобы удалить модель");
}

TEST(PageReports, OnlyTheSessionsTabReportsItsPageAndMicrophoneChangesReachTheUiOnce)
{
    auto ports = std::make_shared<test::FakePorts>();
    // The folder does not exist, and loading still yields a usable state.
    auto state = load_voice_state("/nonexistent", ports);
    // The lambda holds ports by reference, so once ports is replaced further down it reads the
    // events of the new object.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto &e : ports->events())
            out.push_back(e.event + " " + e.payload.dump());
        return out;
    };
    // The word is valid but there is no session yet, so no event may come of it.
    relay_voice_page_state(*state, "tab-1", "capturing");
    {
        VoiceSession s;
        s.queue = std::make_shared<VoiceFrameQueue>();
        s.tab = 1;
        s.number = 1;
        state->session.lock()->emplace(std::move(s));
    }
    // Three senders that do not match the session: the interface, another tab and a popup.
    relay_voice_page_state(*state, "ui", "capturing");
    relay_voice_page_state(*state, "tab-2", "capturing");
    relay_voice_page_state(*state, "popup-1", "capturing");
    relay_voice_page_state(*state, "tab-1", "nomedia");
    // Only the script's own words go on: anything else a page sends stays behind.
    relay_voice_page_state(*state, "tab-1", "no-media");
    // The label is read as a number, and the plus sign is accepted, so this counts as tab 1. The
    // object is dropped for its content, while the next call passes and is reported with the plain
    // number 1.
    relay_voice_page_state(*state, "tab-+1", json { { "any", "value" } });
    relay_voice_page_state(*state, "tab-+1", "paused");
    EXPECT_EQ(names(),
        (std::vector<std::string> { R"(voice:page {"state":"nomedia","tab":1})",
            R"(voice:page {"state":"paused","tab":1})" }));

    ports = std::make_shared<test::FakePorts>();
    // The state gets the new ports as well, so the microphone events start from an empty log.
    state->ports = ports;
    const std::pair<const char *, bool> calls[] = {
        { "ui", true }, // not a tab: ignored
        { "tab-1", true }, // the first page with a microphone
        { "tab-1", true }, // no change
        { "tab-2", true }, // one more, still some
        { "tab-1", false }, { "tab-3", false }, // never held it
        { "tab-2", false }, // the last one let go
    };
    for (const auto &[label, active] : calls)
        mic_state(*state, label, active);
    // The third true comes from tab 1 letting go while tab 2 still holds the microphone: a change
    // of the set is reported even when the value stays the same. Only the last release gives
    // false.
    EXPECT_EQ(names(),
        (std::vector<std::string> { "ui-only mic:update true", "ui-only mic:update true",
            "ui-only mic:update true", "ui-only mic:update false" }));
    EXPECT_TRUE(state->mic_pages.lock()->empty());
}

} // namespace
} // namespace velok::speech
