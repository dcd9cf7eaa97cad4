/*
 * Downloads speech models and voices from a model hub into the local models folder, and lists the
 * voices the hub has for a language. A download first becomes a plan of files; each file then goes
 * to a ".part" beside its destination, is checked against what the hub's listing said, and is
 * renamed into place. A registry of running downloads, keyed by kind and id, lets a second caller
 * wait for the first one's outcome and carries the cancel flag to the transfer and the hashing.
 * Progress and results leave as voice events, and a successful download ends by restarting the
 * voice session.
 */
#include "speech/model_downloads.h"

#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/http_status.h"
#include "net/fetch.h"
#include "speech/catalogue.h"
#include "speech/log.h"
#include "speech/voice_choice.h"
#include "speech/voice_session.h"
#include "speech/voice_state.h"

namespace velok::speech {

namespace fs = std::filesystem;

namespace {

constexpr char k_public_hub[] = "https://huggingface.co";
// The spacing of "progress" events, counted across all files of a download; the start and end
// events do not wait for it.
constexpr std::chrono::milliseconds k_progress_spacing { 250 };

struct DownloadItem
{
    std::string url;
    fs::path dest;
    // Zero stands for an unknown size: it adds nothing to the total, and check_arrived skips the
    // comparison.
    std::uint64_t size = 0;
    // Empty when no hash is known; the size is then the only check.
    std::string sha256;
};

// Sets only the connect and idle limits. The JSON requests add a limit for the whole request
// afterwards; fetch_item adds none, since a large model may take long.
net::Request hub_request(const std::string &url, const HubLimits &limits)
{
    net::Request request;
    request.url = QUrl(QString::fromStdString(url));
    request.headers = { { "User-Agent", k_hub_user_agent } };
    request.redirects = net::Redirects::follow;
    request.idle_limit = limits.idle;
    request.connect_limit = limits.connect;
    return request;
}

std::string failed_status(const std::string &url, const net::Reply &reply)
{
    // Without an answer there is no status to name, so the transport's own detail follows the URL.
    // Otherwise the text ends like ": 404 Not Found".
    if (!reply.answered())
        return url + ": " + reply.detail.toStdString();
    return url + ": " + std::to_string(reply.status) + " "
        + std::string(core::http_reason_phrase(reply.status));
}

void emit_voice_progress(VoiceState &state, const std::string &key, std::uint64_t done,
    std::uint64_t total, const char *phase, const std::optional<std::string> &error = {})
{
    // All five fields are in every event; "error" is null when there is no text, so a listener
    // need not test for the key.
    state.ports->emit_voice("voice:progress",
        json { { "key", key }, { "done", done }, { "total", total }, { "state", phase },
            { "error", error ? json(*error) : json(nullptr) } });
}

// A default Outcome is success. Cancelling is kept apart from failing because it gets its own
// event and is not logged.
struct Outcome
{
    enum { done, cancelled, failed } kind = done;
    std::string error;
};

bool is_file(const fs::path &p)
{
    // The error_code overload makes a missing or unreadable path count as "no file" instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The SHA-256 of a file in lower-case hex, read in pieces; none when the run was cancelled on
// the way. Minutes for the largest models on a slow disk, so it runs on the blocking pool.
core::Result<std::optional<std::string>> file_sha256(
    const QString &path, const std::shared_ptr<DownloadRun> &run)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return core::fail(file.errorString().toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Pieces of 1 MiB keep memory use the same for any model size and let the cancel flag be
    // looked at between reads.
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        // A cancel is a success without a value, which the caller can tell from a read error.
        if (run->cancel.load())
            return std::optional<std::string>();
        const qint64 n = file.read(piece.data(), piece.size());
        if (n < 0)
            return core::fail(file.errorString().toStdString());
        if (n == 0)
            break;
        hash.addData(QByteArrayView(piece.constData(), n));
    }
    return std::optional<std::string>(hash.result().toHex().toStdString());
}

// What came is what the listing said: its size and, when given, its content hash.
QCoro::Task<Outcome> check_arrived(
    QString path, const DownloadItem &item, std::shared_ptr<DownloadRun> run)
{
    // The cheap test comes first: with 1000 bytes listed and 990 on disk, the file is refused
    // without being hashed.
    const auto size = std::uint64_t(QFile(path).size());
    if (item.size > 0 && size != item.size)
        co_return Outcome { Outcome::failed,
            item.url + ": " + std::to_string(size) + " bytes arrived, the hub lists "
                + std::to_string(item.size) };
    if (item.sha256.empty())
        co_return Outcome {};
    // The worker gets its own copies of the path and the run, so it depends on nothing in this
    // coroutine's frame.
    QFuture<core::Result<std::optional<std::string>>> hashing
        = QtConcurrent::run([path, run] { return file_sha256(path, run); });
    const auto sum = co_await hashing;
    if (!sum)
        co_return Outcome { Outcome::failed, sum.error() };
    if (!*sum)
        co_return Outcome { Outcome::cancelled, "canceled" };
    // Here the read worked and was not cancelled. Plain text comparison is enough because
    // hub_file_entry accepts only lower-case digits, the form toHex gives.
    if (**sum != item.sha256)
        co_return Outcome { Outcome::failed,
            item.url + ": the content differs from the hub's listing" };
    co_return Outcome {};
}

QCoro::Task<net::Reply> fetch_item(const DownloadItem &item, const QString &part,
    net::Progress progress, const std::shared_ptr<DownloadRun> &run, HubLimits limits)
{
    // Named, not made inside the awaited call: g++ 12 released a lambda made there once too
    // often, and with it the run that a waiting second caller still held.
    net::Request request = hub_request(item.url, limits);
    // The callback holds its own share of the run, so the flag exists for as long as the transfer
    // may ask for it.
    std::function<bool()> cancelled = [run] { return run->cancel.load(); };
    net::Reply reply = co_await net::download(
        std::move(request), part, std::move(progress), std::move(cancelled));
    co_return reply;
}

struct Plan
{
    std::vector<DownloadItem> items;
    // The phoneme tree is fetched into a folder of this download's own and moved into place
    // whole at the end, so two voices never write one file and a cut tree is never used.
    std::optional<fs::path> phoneme_staging;
};

QCoro::Task<core::Result<Plan>> plan_catalogue(
    VoiceState &state, const std::string &kind, const std::string &id)
{
    const VoiceModel *row = find_voice_model(kind, id);
    if (!row)
        co_return core::fail("unknown model");
    const fs::path folder = model_dir(state.models, kind, id);
    // A set, so that a repository that supplies several files is listed once.
    std::set<std::string> repos;
    for (const ModelFile &f : row->files)
        repos.insert(f.repo);
    std::map<std::string, HubFile> listed;
    for (const std::string &repo : repos) {
        auto files = co_await list_hub_repo_files(repo, state.hub_limits);
        if (!files) // the files are still fetched, unchecked
            continue;
        // The key includes the repository, so equal file names in two repositories stay apart.
        for (HubFile &f : *files)
            listed[repo + "/" + f.path] = std::move(f);
    }
    Plan plan;
    for (const ModelFile &f : row->files) {
        auto dest = path_inside(folder, f.path);
        if (!dest)
            co_return core::fail("unknown model");
        // Presence under the final name is enough, because transfer_all renames a file only after
        // its check. A repeated download therefore fetches just what is lacking, and an empty plan
        // succeeds at once.
        if (is_file(*dest))
            continue;
        DownloadItem item;
        item.url = model_hub_url() + "/" + f.repo + "/resolve/main/" + f.path;
        item.dest = *dest;
        // A file without a listing entry keeps size 0 and no hash, which marks it as unchecked
        // further on.
        if (auto it = listed.find(f.repo + "/" + f.path); it != listed.end()) {
            item.size = it->second.size;
            item.sha256 = it->second.sha256;
        }
        plan.items.push_back(std::move(item));
    }
    co_return plan;
}

QCoro::Task<core::Result<Plan>> plan_voice(VoiceState &state, const std::string &id)
{
    // The id becomes part of URLs and folder names, so it is tested before either is built.
    if (!valid_voice_id(id))
        co_return core::fail("unknown voice");
    const std::string repo = std::string(k_voice_hub_account) + "/" + id;
    auto files = co_await list_hub_repo_files(repo, state.hub_limits);
    // Unlike a catalogue model, a voice has no file table here: the listing is the only source of
    // its file names, so nothing can be planned without it.
    if (!files)
        co_return core::fail(files.error());
    const fs::path folder = voice_dir(state.models, id);
    const bool have_phonemes = is_file(phoneme_dir(state.models) / k_phoneme_marker);
    Plan plan;
    const fs::path staging
        = state.models / "tts" / (std::string(".") + k_phoneme_folder + "." + id + ".part");
    if (have_phonemes) {
        // What a run that ended before its phoneme tree was whole left behind.
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    bool model = false;
    constexpr std::string_view tree = "espeak-ng-data/";
    for (const HubFile &f : *files) {
        const std::string url = model_hub_url() + "/" + repo + "/resolve/main/" + f.path;
        std::optional<fs::path> dest;
        // 15 is the length of the prefix, which is cut off below: "espeak-ng-data/lang/x" is
        // staged as "lang/x". A path that path_inside refuses is left out of the plan.
        if (f.path.size() >= 15 && f.path.compare(0, tree.size(), tree) == 0) {
            if (have_phonemes)
                continue;
            dest = path_inside(staging, std::string_view(f.path).substr(tree.size()));
            if (dest)
                plan.phoneme_staging = staging;
        } else if (f.path.size() > 5 && f.path.ends_with(".onnx")
            && f.path.find('/') == std::string::npos && path_inside(folder, f.path)) {
            // Whatever the top-level model file is called in the repository, it gets one fixed
            // name here, the one that the check after the loop looks for.
            dest = folder / "model.onnx";
            model = true;
        } else if (f.path == "tokens.txt") {
            dest = folder / "tokens.txt";
        }
        // Files of no known kind have no destination and are not fetched. The model and tokens are
        // planned even if they are already on disk.
        if (dest)
            plan.items.push_back({ url, *dest, f.size, f.sha256 });
    }
    // A listing without a model is accepted only if one is installed already; the run can then
    // still bring the other files.
    if (!model && !is_file(folder / "model.onnx"))
        co_return core::fail(repo + ": no voice model found");
    co_return plan;
}

// Moves the staged phoneme tree into place unless another download put a whole one there.
core::Result<void> commit_phonemes(VoiceState &state, const fs::path &staging)
{
    std::error_code ec;
    const fs::path target = phoneme_dir(state.models);
    // Tested before the target is touched, so an incomplete staged tree cannot cost an existing
    // one.
    if (!is_file(staging / k_phoneme_marker))
        return core::fail(
            std::string(k_phoneme_folder) + ": the hub's tree has no " + k_phoneme_marker);
    // Another voice's download may have finished first; its tree stays and this copy is discarded.
    if (is_file(target / k_phoneme_marker)) {
        fs::remove_all(staging, ec);
        return {};
    }
    // A tree without its marker is a leftover: the staged one replaces it.
    fs::remove_all(target, ec);
    // A directory cannot be renamed onto one that has files in it, hence the removal just before.
    // If the rename fails but a marked tree stands at the target, that one serves and the error is
    // dropped.
    fs::rename(staging, target, ec);
    if (ec && !is_file(target / k_phoneme_marker))
        return core::fail(ec.message());
    // After a successful rename there is nothing left here; this clears the staged copy when the
    // rename failed and the target was accepted.
    fs::remove_all(staging, ec);
    return {};
}

// What the model or voice still lacks after its download, in words; none when it is installed.
std::optional<std::string> still_missing(
    const VoiceState &state, const std::string &kind, const std::string &id)
{
    // Stays empty for a kind or id that has no row, which then reads as nothing missing. The
    // caller asks only after a plan was made, and planning has already refused those.
    std::vector<std::string> missing;
    std::string what;
    if (kind == "tts") {
        missing = missing_voice_files(state.models, id);
        what = std::string(k_voice_hub_account) + "/" + id;
    } else if (const VoiceModel *row = find_voice_model(kind, id)) {
        missing = missing_model_files(state.models, kind, *row);
        what = kind + ":" + id;
    }
    if (missing.empty())
        return std::nullopt;
    std::string names;
    for (const std::string &name : missing)
        names += (names.empty() ? "" : ", ") + name;
    return what + ": the download did not bring " + names;
}

QCoro::Task<Outcome> transfer_all(VoiceState &state, const std::string &key, const Plan &plan,
    const std::shared_ptr<DownloadRun> &run)
{
    std::uint64_t total = 0;
    // Files of unknown size add 0, so the sum can be lower than what really arrives; the progress
    // callback makes up for that.
    for (const DownloadItem &item : plan.items)
        total += item.size;
    auto last_event = std::chrono::steady_clock::now();
    emit_voice_progress(state, key, 0, total, "start");
    std::uint64_t finished_bytes = 0;
    auto progress_of = [&](std::uint64_t &have) {
        // The callback refers to locals of this coroutine. They outlive it because each transfer
        // is awaited before they go out of scope.
        return [&state, &key, &last_event, &finished_bytes, &have, total](qint64 bytes, qint64) {
            have = std::uint64_t(std::max<qint64>(0, bytes));
            const auto now = std::chrono::steady_clock::now();
            if (now - last_event <= k_progress_spacing)
                return;
            last_event = now;
            const std::uint64_t written = finished_bytes + have;
            // Keeps the amount done from passing the total: with 100 listed, 80 finished and 30 of
            // the current file, it reports 110 of 110.
            emit_voice_progress(state, key, written, std::max(total, written), "progress");
        };
    };
    for (const DownloadItem &item : plan.items) {
        std::error_code ec;
        fs::create_directories(item.dest.parent_path(), ec);
        if (ec)
            co_return Outcome { Outcome::failed, ec.message() };
        // The whole name and ".part": the file's own, so that no two files share one.
        const QString part = QString::fromStdString(item.dest.string() + ".part");
        // A part left by an earlier attempt is continued only when the listing says what the
        // whole file must be, so that the result is checked: a part of some other version of
        // the file would otherwise be completed and taken unseen. One larger than the listed
        // file cannot be its start.
        const bool checked = item.size > 0 || !item.sha256.empty();
        // With 1000 bytes listed, a part of 400 is kept and one of 1200 is removed. A missing part
        // has size 0 and passes through unharmed.
        if (!checked || (item.size > 0 && QFile(part).size() > qint64(item.size)))
            QFile::remove(part);
        std::uint64_t have = 0;
        auto fetching = fetch_item(item, part, progress_of(have), run, state.hub_limits);
        net::Reply reply = co_await std::move(fetching);
        if (reply.status == 416) {
            // The part left by an earlier attempt is no start of this file: begin anew.
            QFile::remove(part);
            // One fresh start only: a second 416 falls through to the status test below and fails
            // the download.
            auto again = fetch_item(item, part, progress_of(have), run, state.hub_limits);
            reply = co_await std::move(again);
        }
        // Tested before the status, since a cancelled transfer need not have one. The part goes
        // too, so a later download starts this file from nothing.
        if (reply.cancelled) {
            QFile::remove(part);
            co_return Outcome { Outcome::cancelled, "canceled" };
        }
        // Nothing here removes the part on a failed transfer, so a later attempt can continue it
        // under the rule above.
        if (!reply.answered() || reply.status < 200 || reply.status > 299)
            co_return Outcome { Outcome::failed, failed_status(item.url, reply) };
        // A good status only says how the answer began; the body can still have broken off.
        if (reply.failure != net::Failure::none)
            co_return Outcome { Outcome::failed, reply.detail.toStdString() };
        auto checking = check_arrived(part, item, run);
        if (Outcome checked = co_await std::move(checking); checked.kind != Outcome::done) {
            // Content that failed its check must not be continued by the next attempt, so it is
            // removed, as it is after a cancel during hashing.
            QFile::remove(part);
            co_return checked;
        }
        // From here on the file counts as present for is_file, so this must stay after the check.
        fs::rename(item.dest.string() + ".part", item.dest, ec);
        if (ec)
            co_return Outcome { Outcome::failed, ec.message() };
        // The size on disk, not the listed one, so that files of unknown size also move the
        // progress forward.
        finished_bytes += std::uint64_t(QFile(QString::fromStdString(item.dest.string())).size());
    }
    if (plan.phoneme_staging) {
        auto committed = commit_phonemes(state, *plan.phoneme_staging);
        if (!committed)
            co_return Outcome { Outcome::failed, committed.error() };
    }
    co_return Outcome {};
}

} // namespace

std::string model_hub_url()
{
    const char *e2e = std::getenv("ZARN_E2E");
    const char *hub = std::getenv("VELOK_MODEL_HUB_URL");
    // The override needs both variables: the first only has to exist, whatever its value, and the
    // second must not be empty.
    if (!e2e || !hub || !*hub)
        return k_public_hub;
    std::string base = hub;
    // Callers append "/" and a path, so trailing slashes are removed to avoid doubled ones.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::optional<HubFile> hub_file_entry(const json &element)
{
    if (!element.is_object())
        return std::nullopt;
    auto path = element.find("path");
    if (path == element.end() || !path->is_string())
        return std::nullopt;
    HubFile file;
    file.path = path->get<std::string>();
    // The JSON parser stores non-negative integers as unsigned; the second branch takes signed
    // values built in code. A negative, fractional or absent size leaves 0, meaning unknown.
    if (auto size = element.find("size"); size != element.end() && size->is_number_unsigned())
        file.size = size->get<std::uint64_t>();
    else if (size != element.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0)
        file.size = std::uint64_t(size->get<std::int64_t>());
    // Stored (large) files carry their SHA-256 in "lfs"."oid".
    if (auto lfs = element.find("lfs"); lfs != element.end() && lfs->is_object()) {
        auto oid = lfs->find("oid");
        // Anything but 64 lower-case hex digits is ignored, and the file is then checked by size
        // alone instead of failing against a malformed hash.
        if (oid != lfs->end() && oid->is_string()
            && oid->get_ref<const std::string &>().size() == 64
            && std::all_of(oid->get_ref<const std::string &>().begin(),
                oid->get_ref<const std::string &>().end(),
                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            file.sha256 = oid->get<std::string>();
    }
    return file;
}

core::Result<std::vector<HubFile>> parse_hub_listing(std::string_view body)
{
    json value;
    try {
        // The parser throws on malformed text; the catch turns that into an ordinary failed
        // result.
        value = json::parse(body.begin(), body.end());
    } catch (const json::exception &e) {
        return core::fail(e.what());
    }
    if (!value.is_array())
        return core::fail("the hub's listing is not a JSON array");
    std::vector<HubFile> out;
    for (const json &element : value) {
        if (!element.is_object())
            continue;
        // The recursive listing also has entries for folders, which are passed over here.
        auto type = element.find("type");
        if (type == element.end() || *type != "file")
            continue;
        if (auto file = hub_file_entry(element))
            out.push_back(std::move(*file));
    }
    return out;
}

QCoro::Task<core::Result<std::vector<HubFile>>> list_hub_repo_files(
    std::string repo, HubLimits limits)
{
    // The listing is recursive because the phoneme files lie in subfolders of a voice's
    // repository.
    const std::string url = model_hub_url() + "/api/models/" + repo + "/tree/main?recursive=true";
    net::Request request = hub_request(url, limits);
    request.limit = limits.request;
    const net::Reply reply = co_await net::fetch(std::move(request));
    if (!reply.answered() || reply.status < 200 || reply.status > 299)
        co_return core::fail(failed_status(url, reply));
    if (reply.failure != net::Failure::none)
        co_return core::fail(reply.detail.toStdString());
    co_return parse_hub_listing(std::string_view(reply.body.constData(), reply.body.size()));
}

std::optional<fs::path> path_inside(const fs::path &root, std::string_view relative)
{
    // A backslash or colon can separate folders or name a drive on Windows, and a zero byte would
    // end the name early in a system call.
    if (relative.empty() || relative.find('\\') != std::string_view::npos
        || relative.find(':') != std::string_view::npos
        || relative.find('\0') != std::string_view::npos)
        return std::nullopt;
    fs::path out = root;
    std::size_t start = 0;
    // The "<=" gives a trailing slash one more round: for "a/" the last name is empty and the path
    // is refused. For "a/b" start goes 0, 2, 4 and the loop ends.
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view name = relative.substr(start, end - start);
        // An empty name also comes from a leading or doubled slash.
        if (name.empty() || name == "." || name == "..")
            return std::nullopt;
        out /= std::string(name);
        start = end + 1;
    }
    // The joined path itself, as a last check.
    const fs::path normal = out.lexically_normal();
    const fs::path base = root.lexically_normal();
    // Every component of the root must match, and at least one must follow, so the root itself is
    // refused too.
    auto [b, n] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
    if (b != base.end() || n == normal.end())
        return std::nullopt;
    return out;
}

QCoro::Task<core::Result<void>> download_voice_model(
    std::shared_ptr<VoiceState> state, std::string kind, std::string id)
{
    const std::string key = kind + ":" + id;
    std::shared_ptr<DownloadRun> run;
    std::shared_ptr<DownloadRun> running;
    {
        // Looking up and adding happen under one lock, so two callers cannot both become the one
        // that downloads. The lock is released before anything is awaited.
        auto downloads = state->downloads.lock();
        if (auto it = downloads->find(key); it != downloads->end()) {
            running = it->second;
        } else {
            run = std::make_shared<DownloadRun>();
            downloads->emplace(key, run);
        }
    }
    if (running) {
        // One key downloads once: a second caller gets the running download's outcome.
        while (!running->finished.load())
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        // The error may be read without a lock because it is written before finished is set.
        if (!running->error.empty())
            co_return core::fail(running->error);
        co_return {};
    }

    // Starts as a failure, so an unknown kind takes the same way out as a failed plan, including
    // the cleanup and the event.
    core::Result<Plan> plan = core::fail("unknown kind");
    if (kind == "asr" || kind == "mt" || kind == "spk")
        plan = co_await plan_catalogue(*state, kind, id);
    else if (kind == "tts")
        plan = co_await plan_voice(*state, id);
    // From here there must be no early return before the key is erased: a run left in the registry
    // would make later callers wait for an end that never comes.
    Outcome outcome;
    if (!plan)
        outcome = { Outcome::failed, plan.error() };
    else
        outcome = co_await transfer_all(*state, key, *plan, run);
    if (outcome.kind == Outcome::done) {
        // Done means installed, by the rule the inventory and the session start use: a voice
        // whose repository lacks a file would otherwise be "done" and missing at once.
        if (auto lacking = still_missing(*state, kind, id))
            outcome = { Outcome::failed, *lacking };
    }
    if (outcome.kind != Outcome::done && plan && plan->phoneme_staging) {
        // A phoneme tree that did not arrive whole is never used; the next attempt fetches it
        // again.
        std::error_code ec;
        fs::remove_all(*plan->phoneme_staging, ec);
    }

    // The order counts: waiting callers read the error once finished is true, so it is written
    // first. They hold the run themselves, so erasing the key does not take it from them, while a
    // new caller finds no entry and starts afresh.
    run->error = outcome.kind == Outcome::done ? std::string() : outcome.error;
    state->downloads.lock()->erase(key);
    run->finished = true;
    switch (outcome.kind) {
    case Outcome::done:
        // 1 of 1 shows as complete even when no file sizes were known.
        emit_voice_progress(*state, key, 1, 1, "done");
        restart_voice_session(state);
        co_return {};
    case Outcome::cancelled:
        emit_voice_progress(*state, key, 0, 0, "canceled");
        break;
    case Outcome::failed:
        qCInfo(lcSpeech) << "download" << key.c_str() << "failed:" << outcome.error.c_str();
        emit_voice_progress(*state, key, 0, 0, "error", outcome.error);
        break;
    }
    // A cancel also reaches the caller as a failure, with the text "canceled".
    co_return core::fail(outcome.error);
}

void cancel_voice_download(VoiceState &state, const std::string &key)
{
    auto downloads = state.downloads.lock();
    // Only raises the flag; the download itself notices it, cleans up and leaves the registry. An
    // unknown key does nothing.
    if (auto it = downloads->find(key); it != downloads->end())
        it->second->cancel = true;
}

std::vector<std::string> hub_voice_ids(const json &reply, std::string_view language)
{
    std::vector<std::string> out;
    if (!reply.is_array())
        return out;
    const std::string owner = std::string(k_voice_hub_account) + "/";
    for (const json &element : reply) {
        if (!element.is_object())
            continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string())
            continue;
        const std::string &text = id->get_ref<const std::string &>();
        // Searching backwards from position 0 tests the start only, so the owner's name further on
        // does not count.
        if (text.rfind(owner, 0) != 0)
            continue;
        std::string voice = text.substr(owner.size());
        // The hub's search goes by text and can return other hits, so each id is tested again for
        // form and language.
        if (valid_voice_id(voice) && voice_of_language(voice, language))
            out.push_back(std::move(voice));
    }
    return out;
}

QCoro::Task<core::Result<json>> voice_voices(std::shared_ptr<VoiceState> state, std::string lang)
{
    if (!is_voice_language(lang))
        co_return core::fail("unknown language");
    // The ids are copied out, so the lock is not held while the hub is awaited.
    std::optional<std::vector<std::string>> ids;
    {
        auto lists = state->voice_lists.lock();
        if (auto it = lists->find(lang); it != lists->end())
            ids = it->second;
    }
    if (!ids) {
        // For "de" the search text is "vits-piper-de_"; the underscore ends the language code.
        const std::string url = model_hub_url() + "/api/models?author=" + k_voice_hub_account
            + "&search=vits-piper-" + lang + "_&limit=100";
        net::Request request = hub_request(url, state->hub_limits);
        request.limit = state->hub_limits.request;
        const net::Reply reply = co_await net::fetch(std::move(request));
        if (!reply.answered() || reply.failure != net::Failure::none)
            co_return core::fail(reply.detail.toStdString());
        json value;
        try {
            value = json::parse(reply.body.begin(), reply.body.end());
        } catch (const json::exception &e) {
            co_return core::fail(e.what());
        }
        if (!value.is_array())
            co_return core::fail("the hub's answer is not a JSON array");
        ids = hub_voice_ids(value, lang);
        // Sorted before it is stored, so rows keep one order whatever order the hub answers in.
        std::sort(ids->begin(), ids->end());
        // Another call may have stored the same language during the wait, hence the overwrite.
        // Failures return earlier and store nothing, so the next call asks again.
        state->voice_lists.lock()->insert_or_assign(lang, *ids);
    }
    // Only the ids come from the stored list; settings, running downloads and installed files are
    // looked up on each call.
    const VoiceSettings settings = state->ports->voice_settings_snapshot();
    const auto chosen = default_voice_for_language(settings, *state, lang);
    const auto pool = voices_for_language(*state, settings, lang);
    json rows = json::array();
    for (const std::string &id : *ids) {
        const auto gender = piper_voice_gender(id);
        // True only if the voice's gender is known and the pool offers this voice for that same
        // gender.
        const bool for_gender = gender
            && std::any_of(pool.begin(), pool.end(),
                [&](const VoicePick &p) { return p.id == id && p.gender == gender; });
        bool downloading = false;
        {
            auto downloads = state->downloads.lock();
            // The key has the form that download_voice_model registers, kind and id joined by a
            // colon.
            downloading = downloads->count("tts:" + id) > 0;
        }
        rows.push_back({ { "active", chosen && *chosen == id }, { "downloading", downloading },
            { "forGender", for_gender }, { "gender", gender ? json(*gender) : json(nullptr) },
            { "id", id }, { "installed", voice_installed(state->models, id) },
            { "name", voice_display_name(id) } });
    }
    co_return rows;
}

} // namespace velok::speech
