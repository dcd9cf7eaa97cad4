// Model and voice downloads, the hub's listing and its voice search against a loopback hub
// that redirects, sends bodies in pieces, breaks off and answers ranges.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "fakes/model_hub_fake.h"
#include "fakes/unaccepting_port.h"
#include "speech/catalogue.h"
#include "speech/model_downloads.h"
#include "speech/task_wait.h"
#include "speech/voice_state.h"
#include "support/temp_folder.h"

namespace velok::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velok::test::ModelHubFake;

// Ports that also note when each event came.
class TimedPorts : public test::FakePorts
{
public:
    // Notes the time first and the event second, so `times` is never shorter than the list of
    // events and times[i] belongs to events()[i] as long as emissions do not overlap. send_to_ui()
    // of the base ends up here too, which keeps the two lists in step. The times have a lock of
    // their own, released before the base takes its lock.
    void emit_voice(std::string_view event, const json &payload) override
    {
        {
            std::lock_guard g(m_times_mutex);
            times.push_back(std::chrono::steady_clock::now());
        }
        FakePorts::emit_voice(event, payload);
    }
    std::mutex m_times_mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
};

const QByteArray k_speaker_repo = QByteArray(k_voice_hub_account) + "/speaker-embedding-models";
const std::string k_speaker_key = "spk:campplus";

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails rather than throws.
std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Bytes that count up from `seed` and start over after 61, so filler(3, 'a') is "abc". A piece
// lost or written twice shifts the pattern unless its length is a multiple of 61, and different
// seeds tell files apart.
QByteArray filler(int size, char seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + i % 61);
    return out;
}

// A fresh models folder, a voice state over it and a loopback hub for each test. The members build
// on one another in this order: `models` lies inside `temp`, and `state` is loaded from `models`
// and `ports`. A test that swaps `ports` must also set state->ports, which is a pointer of its
// own.
struct Downloads : ::testing::Test
{
    velok::test::TempFolder temp;
    std::shared_ptr<TimedPorts> ports = std::make_shared<TimedPorts>();
    fs::path models = (temp.path() + "/models").toStdString();
    std::shared_ptr<VoiceState> state = load_voice_state(models, ports);
    ModelHubFake hub;

    void SetUp() override
    {
        setenv("ZARN_E2E", "1", 1);
        // The trailing slash is deliberate: the errors checked further down have a single slash
        // after the base. Tests that start a second hub point this variable at it without the
        // slash, and the next download follows the change.
        setenv("VELOK_MODEL_HUB_URL", (hub.base() + "/").constData(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZARN_E2E");
        unsetenv("VELOK_MODEL_HUB_URL");
    }

    core::Result<void> download(const std::string &kind, const std::string &id)
    {
        // waitFor runs the event loop until the task ends, so timers set by a test keep firing
        // while the download is under way.
        return QCoro::waitFor(download_voice_model(state, kind, id));
    }
    // The "voice:progress" events of one key, as "state done/total".
    std::vector<std::string> progress(const std::string &key)
    {
        std::vector<std::string> out;
        for (const auto &e : ports->events())
            if (e.event == "voice:progress" && e.payload["key"] == key)
                out.push_back(e.payload["state"].get<std::string>() + " "
                    + std::to_string(e.payload["done"].get<std::uint64_t>()) + "/"
                    + std::to_string(e.payload["total"].get<std::uint64_t>()));
        return out;
    }
    // The whole payload of the key's latest event, for the error text that progress() leaves out;
    // null when the key had none.
    json last_progress(const std::string &key)
    {
        json last;
        for (const auto &e : ports->events())
            if (e.event == "voice:progress" && e.payload["key"] == key)
                last = e.payload;
        return last;
    }
    // Where the finished speaker model belongs. While it is being fetched the same path with
    // ".part" added holds the bytes.
    fs::path speaker_file() const { return models / "spk" / "campplus" / k_speaker_model_file; }
    std::vector<std::string> files_under(const fs::path &root) const
    {
        std::vector<std::string> out;
        // With the error code passed in, a folder that does not exist gives an end iterator, and
        // so an empty list, instead of an exception.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file())
                out.push_back(fs::relative(it->path(), root).string());
        // Directories are walked in no set order, so the list is sorted to be comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Downloads, AModelArrivesWholeWithSpacedProgressAndCountsInstalledOnlyAtTheEnd)
{
    const QByteArray body = filler(400'000, 'a');
    // The -1 has the hub list the body's real size, as the "start 0/400000" below shows; the hash
    // is the true one, so the check after the transfer passes.
    hub.add(k_speaker_repo, k_speaker_model_file,
        { body, -1, QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() });
    hub.set_pace(20'000, 40); // about 0.8 s in all

    // Looked at from the download's own event loop: while it runs the model is not installed
    // and its final name does not exist.
    bool seen_partial = false;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The key is in the map just while its run lasts. Outside that time the model may rightly
        // count as installed, so the timer looks no further.
        if (state->downloads.lock()->count(k_speaker_key)) {
            EXPECT_FALSE(model_installed(models, "spk", speaker_model()));
            seen_partial = seen_partial || fs::exists(speaker_file().string() + ".part");
        }
    });
    watch.start();
    const auto done = download("spk", "campplus");
    watch.stop();
    ASSERT_TRUE(done) << done.error();
    // Without this the checks in the timer could have passed by never running during the transfer.
    EXPECT_TRUE(seen_partial);
    EXPECT_EQ(read_file(speaker_file()), body.toStdString());
    EXPECT_FALSE(fs::exists(speaker_file().string() + ".part"));
    EXPECT_TRUE(model_installed(models, "spk", speaker_model()));
    EXPECT_TRUE(state->downloads.lock()->empty());

    const auto events = progress(k_speaker_key);
    ASSERT_GE(events.size(), 4u) << "start, some progress, done";
    EXPECT_EQ(events.front(), "start 0/400000");
    // The closing event carries a plain 1/1, not byte counts.
    EXPECT_EQ(events.back(), "done 1/1");
    std::vector<std::chrono::steady_clock::time_point> progress_times;
    std::uint64_t previous = 0;
    const auto all = ports->events();
    // The index serves both lists: all[i] is the event and ports->times[i] the moment it came, so
    // events of other kinds are skipped but still counted.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].event != "voice:progress" || all[i].payload["state"] != "progress")
            continue;
        progress_times.push_back(ports->times[i]);
        EXPECT_GE(all[i].payload["done"].get<std::uint64_t>(), previous);
        previous = all[i].payload["done"];
        EXPECT_EQ(all[i].payload["total"], 400000);
    }
    ASSERT_GE(progress_times.size(), 1u);
    // Twenty pieces come 40 ms apart, yet progress may be told at most once in 250 ms, so several
    // pieces share one event.
    for (std::size_t i = 1; i < progress_times.size(); ++i)
        EXPECT_GE(progress_times[i] - progress_times[i - 1], 250ms);
    // The file came through the hub's redirect.
    EXPECT_EQ(hub.count("/cdn/"), 1);

    // Everything there: listed again, nothing fetched, start 0 and done.
    ports = std::make_shared<TimedPorts>();
    // The state gets the new recorder as well, so that the list checked below holds the second
    // download's events alone.
    state->ports = ports;
    ASSERT_TRUE(download("spk", "campplus"));
    // The total covers what is still to be fetched, and with the file in place that is 0 bytes.
    EXPECT_EQ(progress(k_speaker_key), (std::vector<std::string> { "start 0/0", "done 1/1" }));
    EXPECT_EQ(hub.count("/cdn/"), 1);
    // One listing for each of the two downloads: the second still asks what the hub has before it
    // decides that nothing is needed.
    EXPECT_EQ(hub.count("/api/models/" + k_speaker_repo + "/tree/main"), 2);
}

TEST_F(Downloads, WhatArrivesIsCheckedAgainstTheListing)
{
    struct Case
    {
        const char *name;
        ModelHubFake::File file;
        std::string message_part;
    };
    const QByteArray body = filler(5000, 'k');
    // After the body come the listed size, the listed hash and the status of the file's own
    // answer. The first case lists 6000 bytes for a body of 5000; the second lists a hash of the
    // right length that is not the body's.
    const Case cases[] = {
        { "shorter than listed", { body, 6000 }, "5000 bytes arrived, the hub lists 6000" },
        { "other content", { body, -1, QByteArray(64, 'e') }, "the content differs" },
        { "gone", { body, -1, {}, 404 }, ": 404 Not Found" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A hub for each case, so that no case sees the listing or the file of the one before.
        ModelHubFake fresh;
        setenv("VELOK_MODEL_HUB_URL", fresh.base().constData(), 1);
        fresh.add(k_speaker_repo, k_speaker_model_file, c.file);
        const auto result = download("spk", "campplus");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
        if (c.file.status == 404) {
            // The error opens with the file's address at the hub.
            EXPECT_EQ(result.error().rfind(fresh.base().toStdString() + "/", 0), 0);
        }
        // Nothing half-written is left to be taken as the model.
        EXPECT_FALSE(fs::exists(speaker_file()));
        // Unlike a transfer that broke off, a file that failed its check is not kept for
        // continuing: its bytes are already known not to match the listing.
        EXPECT_FALSE(fs::exists(speaker_file().string() + ".part"));
        const json last = last_progress(k_speaker_key);
        EXPECT_EQ(last["state"], "error");
        EXPECT_EQ(last["error"], result.error());
        // An error resets the count to 0 however much had arrived.
        EXPECT_EQ(last["done"], 0);
    }
}

TEST_F(Downloads, ABrokenDownloadKeepsItsPartAndTheNextOneAsksOnlyForTheRest)
{
    const QByteArray body = filler(300'000, 'b');
    ModelHubFake::File cut { body };
    // The listing still promises 300,000 bytes, while the connection ends after 120,000 of them.
    cut.break_after = 120'000;
    hub.add(k_speaker_repo, k_speaker_model_file, cut);
    hub.set_pace(10'000, 1);
    const auto broken = download("spk", "campplus");
    ASSERT_FALSE(broken);
    EXPECT_EQ(last_progress(k_speaker_key)["state"], "error");
    EXPECT_FALSE(fs::exists(speaker_file()));
    const auto kept = fs::file_size(speaker_file().string() + ".part");
    // Bytes sent just before the break may not have reached the disk, so the kept size is bounded
    // rather than exact; the rest of the test works from what was really kept.
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 120'000u);

    // The same file, whole this time: only the rest is asked for.
    ModelHubFake whole;
    whole.add(k_speaker_repo, k_speaker_model_file, { body });
    // The second hub has another address, yet the part is continued: it is found by its place in
    // the models folder, not by where it came from.
    setenv("VELOK_MODEL_HUB_URL", whole.base().constData(), 1);
    ASSERT_TRUE(download("spk", "campplus"));
    EXPECT_EQ(read_file(speaker_file()), body.toStdString());
    // Asked at the hub's address and again where it redirects.
    ASSERT_EQ(whole.ranges().size(), 2);
    // With 120,000 bytes kept, both requests must end in " bytes=120000-". If the range were
    // dropped at the redirect, the whole file would be sent again.
    for (const QByteArray &range : whole.ranges())
        EXPECT_TRUE(range.endsWith(" bytes=" + QByteArray::number(qint64(kept)) + "-"))
            << range.toStdString();
    EXPECT_EQ(whole.count("/cdn/"), 1);
}

TEST_F(Downloads, CancelLeavesNothingAndASecondCallWaitsForTheRunningOne)
{
    hub.add(k_speaker_repo, k_speaker_model_file, { filler(200'000, 'c') });
    // 40 pieces at 30 ms make about 1.2 s, long enough for the cancel to fall in the middle of the
    // transfer.
    hub.set_pace(5000, 30);
    // A QCoro task starts running when it is called, so the first download has its run registered
    // before the second call looks for one.
    auto first = download_voice_model(state, "spk", "campplus");
    auto second = download_voice_model(state, "spk", "campplus");
    // The coroutine reaches its captures through the lambda object, which must therefore live
    // until the task ends; as a named local that is waited for below, it does.
    auto cancel_soon = [&]() -> QCoro::Task<void> {
        while (!fs::exists(speaker_file().string() + ".part"))
            co_await QCoro::sleepFor(10ms);
        // The part exists from the start of the transfer; the extra 100 ms lets a few pieces
        // arrive, so that there is something to clean up.
        co_await QCoro::sleepFor(100ms);
        // Cancelling works by key and so ends the one run that both callers are waiting on.
        cancel_voice_download(*state, k_speaker_key);
    };
    QCoro::waitFor(cancel_soon());
    const auto a = QCoro::waitFor(std::move(first));
    const auto b = QCoro::waitFor(std::move(second));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "canceled");
    // The second call did not report success for a download that never finished.
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "canceled");
    // The second call joined the first transfer and fetched nothing of its own.
    EXPECT_EQ(hub.count("/cdn/"), 1);
    const auto events = progress(k_speaker_key);
    EXPECT_EQ(events.front(), "start 0/200000");
    EXPECT_EQ(events.back(), "canceled 0/0");
    // Two callers got the error, but the panels are told once, because the event belongs to the
    // run and not to the call.
    EXPECT_EQ(std::count(events.begin(), events.end(), "canceled 0/0"), 1);
    EXPECT_FALSE(fs::exists(speaker_file()));
    EXPECT_FALSE(fs::exists(speaker_file().string() + ".part"));
    EXPECT_TRUE(state->downloads.lock()->empty());
    // A later download gets a fresh flag.
    hub.set_pace(1 << 20, 0);
    // If the cancelled run or its flag were still around, this call would end as "canceled" too.
    EXPECT_TRUE(download("spk", "campplus"));
}

TEST_F(Downloads, RefusedKindsModelsAndVoicesReportAnErrorWithoutAStart)
{
    // The kind is matched with its case, so "TTS" is refused although "tts" is known. The voice
    // names fail for a slash and for a letter outside ASCII, since a voice's name becomes part of
    // both an address and a folder.
    const std::pair<std::pair<const char *, const char *>, const char *> cases[] = {
        { { "TTS", "vits-piper-ru_RU-denis-medium" }, "unknown kind" },
        { { "asr", "whisper-huge" }, "unknown model" },
        { { "tts", "vits-piper-ru/RU" }, "unknown voice" },
        { { "tts", "vits-piper-ru_RU-dénis" }, "unknown voice" },
    };
    for (const auto &[args, message] : cases) {
        const std::string key = std::string(args.first) + ":" + args.second;
        const auto result = download(args.first, args.second);
        ASSERT_FALSE(result) << key;
        EXPECT_EQ(result.error(), message);
        EXPECT_EQ(progress(key), (std::vector<std::string> { "error 0/0" })) << key;
    }
    // The refusal comes before the hub is asked for anything, the listing included.
    EXPECT_TRUE(hub.requests().empty());
}

// A voice repository: the model under any top-level ".onnx" name, the tokens, and the shared
// phoneme tree.
void add_voice(ModelHubFake &hub, const QByteArray &voice, const QByteArray &phontab)
{
    const QByteArray repo = QByteArray(k_voice_hub_account) + "/" + voice;
    hub.add(repo, "README.md", { "readme" });
    hub.add(repo, "espeak-ng-data/phontab", { phontab });
    // mid(11) drops "vits-piper-", so the file is called, for example, "ru_RU-denis-medium.onnx".
    // It is installed as "model.onnx", whatever the repository calls it.
    hub.add(repo, voice.mid(11) + ".onnx", { "model of " + voice });
    hub.add(repo, "tokens.txt", { "tokens of " + voice });
    hub.add(repo, "espeak-ng-data/voices/!v/m1", { filler(30'000, 'v') });
    hub.add(repo, "espeak-ng-data/ru_dict", { filler(50'000, 'r') });
    hub.add(repo, "nested/other.onnx", { "not the model" });
    // Entries that would leave the phoneme folder or the voice folder.
    hub.add(repo, "espeak-ng-data/../../escaped", { "x" });
    // A backslash and a drive letter mean nothing special in a path on Unix but do on Windows, so
    // they are refused on either. The entry with the double slash has an empty part in its path.
    hub.add(repo, "espeak-ng-data/a\\..\\..\\escaped2", { "x" });
    hub.add(repo, "espeak-ng-data/C:escaped3", { "x" });
    hub.add(repo, "espeak-ng-data//escaped4", { "x" });
}

TEST_F(Downloads, TwoVoicesAtOnceShareOnePhonemeTreeAndNothingLeavesTheModelsFolder)
{
    const QByteArray a = "vits-piper-ru_RU-denis-medium";
    const QByteArray b = "vits-piper-ru_RU-irina-medium";
    // Both repositories carry the same tree, so the result is the same whichever voice puts it in
    // place.
    add_voice(hub, a, filler(80'000, 'p'));
    add_voice(hub, b, filler(80'000, 'p'));
    hub.set_pace(8000, 5);
    auto both = [&]() -> QCoro::Task<std::pair<core::Result<void>, core::Result<void>>> {
        // Both downloads are started before either is awaited; they take turns on the one event
        // loop, and the second goes on while the first is waited for.
        auto first = download_voice_model(state, "tts", a.toStdString());
        auto second = download_voice_model(state, "tts", b.toStdString());
        auto ra = co_await std::move(first);
        auto rb = co_await std::move(second);
        co_return std::pair { std::move(ra), std::move(rb) };
    };
    const auto [ra, rb] = QCoro::waitFor(both());
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_TRUE(voice_installed(models, a.toStdString()));
    EXPECT_TRUE(voice_installed(models, b.toStdString()));
    EXPECT_EQ(
        read_file(models / "tts" / a.toStdString() / "model.onnx"), "model of " + a.toStdString());
    EXPECT_EQ(
        read_file(models / "tts" / b.toStdString() / "tokens.txt"), "tokens of " + b.toStdString());
    EXPECT_EQ(read_file(models / "tts" / "espeak-ng-data" / "phontab"),
        filler(80'000, 'p').toStdString());
    EXPECT_EQ(read_file(models / "tts" / "espeak-ng-data" / "ru_dict"),
        filler(50'000, 'r').toStdString());
    // The list is taken from the folder above `models`, so that a file which climbed out of it
    // would show as well. One tree and two files for each voice are all there may be: no README,
    // no nested model, no part and no staging folder.
    EXPECT_EQ(files_under(temp.path().toStdString()),
        (std::vector<std::string> { "models/tts/espeak-ng-data/phontab",
            "models/tts/espeak-ng-data/ru_dict", "models/tts/espeak-ng-data/voices/!v/m1",
            "models/tts/" + a.toStdString() + "/model.onnx",
            "models/tts/" + a.toStdString() + "/tokens.txt",
            "models/tts/" + b.toStdString() + "/model.onnx",
            "models/tts/" + b.toStdString() + "/tokens.txt" }));
    EXPECT_EQ(hub.count("/cdn/" + QByteArray(k_voice_hub_account) + "/" + a + "/README"), 0);

    // With the tree there, a voice fetches only its own two files, again in full.
    const int before = hub.count("/cdn/");
    ASSERT_TRUE(download("tts", a.toStdString()));
    // The two are the model and the tokens. An installed voice is fetched again when asked for,
    // whereas the speaker model in place was left alone.
    EXPECT_EQ(hub.count("/cdn/") - before, 2);
}

TEST_F(Downloads, AVoiceWhosePhonemeTreeDoesNotArriveWholeLeavesNoStagingFolder)
{
    const std::string voice = "vits-piper-ru_RU-denis-medium";
    const QByteArray repo
        = QByteArray(k_voice_hub_account) + "/" + QByteArray::fromStdString(voice);
    // The tree is gathered in a hidden folder with the voice's name in it, so two voices that load
    // at the same time do not write into each other's files.
    const fs::path staging = models / "tts" / (".espeak-ng-data." + voice + ".part");
    const struct
    {
        const char *name;
        bool phontab;
        int dict_status;
        bool cancel;
        std::string error;
    } cases[] = {
        { "a file of the tree is gone", true, 404, false,
            "/espeak-ng-data/ru_dict: 404 Not Found" },
        { "the tree has no phontab", false, 200, false, "the hub's tree has no phontab" },
        { "cancelled while the tree comes", true, 200, true, "canceled" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelHubFake fresh;
        setenv("VELOK_MODEL_HUB_URL", fresh.base().constData(), 1);
        if (c.phontab)
            fresh.add(repo, "espeak-ng-data/phontab", { filler(40'000, 'p') });
        fresh.add(repo, "denis-medium.onnx", { "model" });
        fresh.add(repo, "tokens.txt", { "tokens" });
        fresh.add(repo, "espeak-ng-data/voices/!v/m1", { filler(20'000, 'v') });
        fresh.add(repo, "espeak-ng-data/ru_dict", { filler(60'000, 'r'), -1, {}, c.dict_status });
        // In the cancel case 2000 bytes every 20 ms stretch the 40,000 bytes of phontab to about
        // 0.4 s, so the cancel arrives with the tree incomplete; the other cases need no such
        // delay.
        fresh.set_pace(2000, c.cancel ? 20 : 1);
        auto running = download_voice_model(state, "tts", voice);
        if (c.cancel) {
            // Once part of the tree is on disk.
            auto cancel_then = [&]() -> QCoro::Task<void> {
                // Cancelling earlier would end the run before there was a staging folder, and its
                // removal would go untested.
                while (!fs::exists(staging))
                    co_await QCoro::sleepFor(10ms);
                cancel_voice_download(*state, "tts:" + voice);
            };
            QCoro::waitFor(cancel_then());
        }
        const auto result = QCoro::waitFor(std::move(running));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        // A part of a single file may be continued later, but a tree that failed is thrown away
        // whole.
        EXPECT_FALSE(fs::exists(staging));
        // The shared folder must not appear half filled, or the next voice would take it as the
        // finished tree and skip its own.
        EXPECT_FALSE(fs::exists(models / "tts" / "espeak-ng-data"));
        EXPECT_FALSE(voice_installed(models, voice));
    }

    // What a run cut off by the program's end left goes with the next download, once another
    // voice has put the tree in place.
    fs::create_directories(staging);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the download starts.
    std::ofstream(staging / "phontab.part") << "cut";
    fs::create_directories(models / "tts" / "espeak-ng-data");
    std::ofstream(models / "tts" / "espeak-ng-data" / "phontab") << "tree";
    // This hub has no phoneme tree at all, so the download can succeed only by using the one
    // already in place.
    ModelHubFake fresh;
    setenv("VELOK_MODEL_HUB_URL", fresh.base().constData(), 1);
    fresh.add(repo, "denis-medium.onnx", { "model" });
    fresh.add(repo, "tokens.txt", { "tokens" });
    ASSERT_TRUE(download("tts", voice));
    EXPECT_TRUE(voice_installed(models, voice));
    // The leftover goes even though this download had no need of a staging folder itself.
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Downloads, AVoiceIsDoneOnlyWhenItIsInstalled)
{
    // What the session start and the panels then see as missing must not be "done": the panel
    // would start, be told of missing models and download again, without end.
    const std::string voice = "vits-piper-ru_RU-denis-medium";
    const QByteArray repo
        = QByteArray(k_voice_hub_account) + "/" + QByteArray::fromStdString(voice);
    // `lacking` names what is missing as the error lists it: by the path inside the voice's
    // download, tokens first, joined with a comma.
    const struct
    {
        const char *name;
        bool tokens;
        bool tree;
        std::string lacking;
    } cases[] = {
        { "the repository has no tokens", false, true, "tokens.txt" },
        { "the repository has no phoneme tree", true, false, "espeak-ng-data/phontab" },
        { "it has neither", false, false, "tokens.txt, espeak-ng-data/phontab" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A tree or tokens left by an earlier case would fill the gap this case is about.
        fs::remove_all(models);
        ModelHubFake fresh;
        setenv("VELOK_MODEL_HUB_URL", fresh.base().constData(), 1);
        fresh.add(repo, "denis-medium.onnx", { "model" });
        if (c.tokens)
            fresh.add(repo, "tokens.txt", { "tokens" });
        if (c.tree)
            fresh.add(repo, "espeak-ng-data/phontab", { "phontab" });
        ports = std::make_shared<TimedPorts>();
        // A new recorder for each case, so that last_progress() cannot return the error of the
        // case before.
        state->ports = ports;
        const auto result = download("tts", voice);
        ASSERT_FALSE(result);
        // Every transfer went well here; the failure comes from looking at the end for the files
        // an installed voice needs.
        EXPECT_EQ(result.error(), repo.toStdString() + ": the download did not bring " + c.lacking);
        const json last = last_progress("tts:" + voice);
        EXPECT_EQ(last["state"], "error");
        EXPECT_EQ(last["error"], result.error());
        EXPECT_FALSE(voice_installed(models, voice));
    }
}

TEST_F(Downloads, AVoiceWithoutATopLevelModelFailsBeforeItStarts)
{
    const QByteArray voice = "vits-piper-en_US-amy-medium";
    const QByteArray repo = QByteArray(k_voice_hub_account) + "/" + voice;
    // An ".onnx" file counts as the voice's model just at the top level, so this repository has
    // none.
    hub.add(repo, "nested/amy.onnx", { "m" });
    hub.add(repo, "tokens.txt", { "t" });
    const auto result = download("tts", voice.toStdString());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), repo.toStdString() + ": no voice model found");
    EXPECT_EQ(progress("tts:" + voice.toStdString()), (std::vector<std::string> { "error 0/0" }));

    // A voice cannot do without the listing, as a catalogue model can: the name of its model file
    // is known from there alone.
    hub.set_listing_status(QByteArray(k_voice_hub_account) + "/vits-piper-en_US-ryan-medium", 500);
    const auto unlisted = download("tts", "vits-piper-en_US-ryan-medium");
    ASSERT_FALSE(unlisted);
    EXPECT_NE(unlisted.error().find("/tree/main?recursive=true: 500 Internal Server Error"),
        std::string::npos)
        << unlisted.error();
}

TEST_F(Downloads, ACatalogueModelWhoseListingFailsIsStillFetchedWholeAndAnew)
{
    // Without a listing nothing tells what the file must be, so a part left by some other
    // version of it, shorter or longer, is never continued: the file is fetched from its start.
    const QByteArray body = filler(3000, 'z');
    // One part is shorter than the 3000 bytes of the file and one longer. Continuing the first
    // would mix two versions, and the second could pass for more than complete.
    for (const std::size_t stale : { 1000u, 5000u }) {
        SCOPED_TRACE(stale);
        ModelHubFake fresh;
        setenv("VELOK_MODEL_HUB_URL", fresh.base().constData(), 1);
        fresh.add(k_speaker_repo, k_speaker_model_file, { body });
        // The listing fails while the file itself is still served.
        fresh.set_listing_status(k_speaker_repo, 503);
        // The first pass installed the model; without removing it the second would not start from
        // a stale part alone.
        fs::remove(speaker_file());
        fs::create_directories(speaker_file().parent_path());
        std::ofstream(speaker_file().string() + ".part") << std::string(stale, 'o');
        ports = std::make_shared<TimedPorts>();
        state->ports = ports;
        const auto done = download("spk", "campplus");
        ASSERT_TRUE(done) << done.error();
        // With no listing the size is unknown beforehand, so the total starts at 0.
        EXPECT_EQ(progress(k_speaker_key).front(), "start 0/0");
        const std::string installed = read_file(speaker_file());
        // Compared inside EXPECT_TRUE so that a failure prints the size and the first bytes, where
        // an 'o' gives away the stale part, and not two whole files.
        EXPECT_TRUE(installed == body.toStdString())
            << installed.size() << " bytes, beginning " << installed.substr(0, 8);
        // No request carried a range, so the part was not even offered for continuing.
        EXPECT_TRUE(fresh.ranges().isEmpty()) << fresh.ranges().join(", ").toStdString();
        EXPECT_FALSE(fs::exists(speaker_file().string() + ".part"));
    }
}

TEST(HubListing, KeepsFilesWithTextPathsAndReadsSizesAndHashes)
{
    // Of the eight entries four are kept: "a.onnx", "b", "c" and "d". The directory, the numeric
    // path, the entry without a path and the bare number are passed over without failing the whole
    // listing.
    const auto files = parse_hub_listing(R"([
        {"type":"directory","path":"espeak-ng-data","size":0},
        {"type":"file","path":"a.onnx","size":12,"lfs":{"oid":")"
        + std::string(64, 'a') + R"(","size":12}},
        {"type":"file","path":"b","size":-4},
        {"type":"file","path":"c","size":1.5},
        {"type":"file","path":7},
        {"type":"file"},
        {"type":"file","path":"d","lfs":{"oid":"short"}},
        5
    ])");
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 4u);
    EXPECT_EQ((*files)[0].path, "a.onnx");
    EXPECT_EQ((*files)[0].size, 12u);
    EXPECT_EQ((*files)[0].sha256, std::string(64, 'a'));
    // A size that is negative or not whole becomes 0, and the file itself stays in the list.
    EXPECT_EQ((*files)[1].size, 0u);
    EXPECT_EQ((*files)[2].size, 0u);
    // An oid that is not a full hash is dropped, since no content could ever match it.
    EXPECT_EQ((*files)[3].sha256, "");
    // Here the answer as a whole is unusable, an object and then a list cut short, and that is an
    // error rather than an empty list.
    EXPECT_FALSE(parse_hub_listing(R"({"error":"x"})"));
    EXPECT_FALSE(parse_hub_listing("[1,"));
}

TEST(HubListing, APathStaysInsideItsFolder)
{
    const fs::path root = "/m/tts/espeak-ng-data";
    // Dots are refused as a whole part of the path, "." or "..", but allowed within a name such as
    // "c..d". Empty parts are refused too, which covers "a//b", the trailing slash and the leading
    // one.
    const std::pair<const char *, bool> cases[] = {
        { "phontab", true },
        { "voices/!v/m1", true },
        { "a.b/c..d", true },
        { "", false },
        { "/etc/passwd", false },
        { "../x", false },
        { "a/../../x", false },
        { "a/./b", false },
        { ".", false },
        { "a//b", false },
        { "a/", false },
        { "a\\b", false },
        { "C:x", false },
        { "c:/x", false },
    };
    for (const auto &[relative, inside] : cases) {
        const auto joined = path_inside(root, relative);
        EXPECT_EQ(joined.has_value(), inside) << relative;
        if (joined) {
            // An accepted path is joined as it stands, without being rewritten.
            EXPECT_EQ(*joined, root / relative);
        }
    }
}

TEST_F(Downloads, AHubThatIsDownIsNamedInTheErrorAndNothingIsWritten)
{
    const std::string base = hub.base().toStdString();
    // Closed after its address was read, so requests go to a port where nobody listens any more.
    hub.close();
    const auto result = download("spk", "campplus");
    ASSERT_FALSE(result);
    // The file's address and the client's reason, as the panels show it.
    const std::string url = base + "/" + k_speaker_repo.toStdString() + "/resolve/main/"
        + k_speaker_model_file + ": ";
    ASSERT_EQ(result.error().rfind(url, 0), 0u) << result.error();
    // Something must follow the address: the reason itself, whose wording depends on the system
    // and is not compared.
    EXPECT_GT(result.error().size(), url.size());
    const auto events = progress(k_speaker_key);
    // The failed listing does not stop a catalogue model, so a start with an unknown total comes
    // before the error of the file's request.
    EXPECT_EQ(events, (std::vector<std::string> { "start 0/0", "error 0/0" }));
    EXPECT_EQ(last_progress(k_speaker_key)["error"], result.error());
    // Also holds when the models folder was never created, as files_under() then returns an empty
    // list.
    EXPECT_TRUE(files_under(models).empty());
    EXPECT_TRUE(state->downloads.lock()->empty());

    // The search says so too, and a failed search is not kept as an empty list.
    const auto voices = wait_for_task(voice_voices(state, "en"));
    ASSERT_FALSE(voices);
    EXPECT_FALSE(voices.error().empty());
    EXPECT_TRUE(state->voice_lists.lock()->empty());
}

TEST_F(Downloads, AStalledHubFailsTheCommandInsteadOfHoldingIt)
{
    // Set on the state before the download, short enough for the test to see a stall run out; the
    // third limit, on connecting, keeps its default.
    state->hub_limits = { 400ms, 400ms };
    // A file whose body stops coming after its first piece.
    hub.add(k_speaker_repo, k_speaker_model_file, { filler(100'000, 's') });
    // After the first 10,000 bytes the next piece is ten minutes away, so the transfer can end
    // only through a limit.
    hub.set_pace(10'000, 600'000);
    const auto stuck = download("spk", "campplus");
    ASSERT_FALSE(stuck);
    EXPECT_EQ(last_progress(k_speaker_key)["state"], "error");
    EXPECT_FALSE(fs::exists(speaker_file()));

    // A hub that takes every request and answers none: the listing, the file and the search
    // each give up, and nothing is kept as if it had answered.
    hub.set_silent(true);
    const auto voice = download("tts", "vits-piper-ru_RU-denis-medium");
    ASSERT_FALSE(voice);
    // The error names the listing's address, which shows that a voice gives up there and does not
    // go on to its files.
    EXPECT_NE(voice.error().find("/tree/main?recursive=true: "), std::string::npos)
        << voice.error();
    // This one has two waits to get through, its listing and then its file, because a catalogue
    // model goes on after a failed listing.
    EXPECT_FALSE(download("spk", "campplus"));
    EXPECT_FALSE(wait_for_task(voice_voices(state, "en")));
    EXPECT_TRUE(state->voice_lists.lock()->empty());
    EXPECT_TRUE(state->downloads.lock()->empty());
    EXPECT_FALSE(fs::exists(speaker_file()));
}

TEST_F(Downloads, AHubThatTakesNoConnectionFailsWithinTheConnectLimit)
{
    // Its other limits are far off: only the one on making the connection can end these.
    state->hub_limits = { 60s, 60s, 300ms };
    velok::test::UnacceptingPort port;
    ASSERT_TRUE(port.ready());
    setenv("VELOK_MODEL_HUB_URL", port.base().constData(), 1);
    const auto began = std::chrono::steady_clock::now();
    const auto voice = download("tts", "vits-piper-ru_RU-denis-medium");
    ASSERT_FALSE(voice);
    EXPECT_NE(
        voice.error().find("/tree/main?recursive=true: operation timed out"), std::string::npos)
        << voice.error();
    // A catalogue model goes on without its listing, and its file's request gives up likewise.
    const auto model = download("spk", "campplus");
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().find(
                  "/resolve/main/" + std::string(k_speaker_model_file) + ": operation timed out"),
        std::string::npos)
        << model.error();
    const auto search = wait_for_task(voice_voices(state, "en"));
    ASSERT_FALSE(search);
    // A search reports the bare reason, without the address that stands before the errors of a
    // download.
    EXPECT_EQ(search.error(), "operation timed out");
    // Four requests of 300 ms each need a little over a second; 20 s leaves room for a slow
    // machine and is still well under a single 60 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(state->voice_lists.lock()->empty());
}

TEST_F(Downloads, VoiceSearchAsksTheHubOncePerLanguageAndKeepsOnlyItsVoices)
{
    const std::string account = k_voice_hub_account;
    // Three of the seven entries should survive. The others are a German voice, one from another
    // account, one with a space in its name and one without an id.
    hub.set_search_reply(QByteArray::fromStdString(
        json::array({
                        { { "id", account + "/vits-piper-en_US-ryan-medium" } },
                        { { "id", account + "/vits-piper-en_GB-alba-low" } },
                        { { "id", account + "/vits-piper-de_DE-thorsten-medium" } },
                        { { "id", "someone/vits-piper-en_US-amy-medium" } },
                        { { "id", account + "/vits-piper-en_US-bad name" } },
                        { { "name", "no id" } },
                        { { "id", account + "/vits-piper-en_US-amy-medium" } },
                    })
            .dump()));
    const auto rows = wait_for_task(voice_voices(state, "en"));
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    for (const json &row : *rows)
        ids.push_back(row["id"]);
    // Sorted by id, not in the order the hub sent them: it had ryan first and amy last.
    EXPECT_EQ(ids,
        (std::vector<std::string> { "vits-piper-en_GB-alba-low", "vits-piper-en_US-amy-medium",
            "vits-piper-en_US-ryan-medium" }));
    // The name is the id without "vits-piper-".
    EXPECT_EQ((*rows)[1].dump(),
        R"({"active":true,"downloading":false,"forGender":true,"gender":"female","id":"vits-piper-en_US-amy-medium","installed":false,"name":"en_US-amy-medium"})");
    ASSERT_EQ(hub.count("/api/models?"), 1);
    EXPECT_EQ(hub.requests().front(),
        "/api/models?author=" + QByteArray(k_voice_hub_account)
            + "&search=vits-piper-en_&limit=100");

    // Cached for the run, also when the hub's answer was empty.
    state->downloads.lock()->emplace(
        "tts:vits-piper-en_GB-alba-low", std::make_shared<DownloadRun>());
    const auto again = wait_for_task(voice_voices(state, "en"));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0]["downloading"], true);
    hub.set_search_reply("[]");
    ASSERT_TRUE(wait_for_task(voice_voices(state, "de")));
    ASSERT_TRUE(wait_for_task(voice_voices(state, "de")));
    // One request for "en" and one for "de": the empty answer was kept as well, so the second "de"
    // asked nothing.
    EXPECT_EQ(hub.count("/api/models?"), 2);

    // Languages are matched with their case, so "EN" is refused like an unknown one, and none of
    // these three reaches the hub.
    for (const char *lang : { "EN", "", "xx" }) {
        const auto refused = wait_for_task(voice_voices(state, lang));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "unknown language");
    }
    // An error object is no list: it fails and nothing is cached.
    hub.set_search_reply(R"({"error":"rate limited"})");
    EXPECT_FALSE(wait_for_task(voice_voices(state, "fr")));
    hub.set_search_reply("[]");
    EXPECT_TRUE(wait_for_task(voice_voices(state, "fr")));
    // The two from before plus two for "fr": the failed search was not cached, so the next call
    // had to ask again.
    EXPECT_EQ(hub.count("/api/models?"), 4);
}

} // namespace
} // namespace velok::speech
