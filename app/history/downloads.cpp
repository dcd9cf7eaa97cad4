/*
 * Decides where a download is saved and keeps its record from start to end. track_download takes a
 * cleaned name, claims a path by creating an empty file there, and only then records the download
 * as "progress"; finish_download later turns that record into "done" or "failed", once. Records
 * live in the HistoryStore's data and are reached through its with_data and with_downloads
 * callbacks; the functions that change the list schedule a save of it. What the interface gets is
 * built from a record at the moment of asking, so a file deleted since then shows as missing
 * without the record changing.
 */
#include "history/downloads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/source_text.h"
#include "core/url.h"
#include "history/history_store.h"
#include "os/known_folders.h"

namespace velok::history {

namespace {

// Room for " (999)" within the 255 bytes a file name may have.
constexpr qsizetype k_max_name_bytes = 249;
// Three digits are all that k_max_name_bytes leaves room for: " (999)" takes 6 bytes, 249 + 6 =
// 255, while " (1000)" would make 256.
constexpr int k_max_number = 999;

// Works on whole code points. The slash matters most: with it a proposed name could lead into
// another folder.
bool is_unsafe(char32_t c)
{
    switch (c) {
    case '/':
    case '\\':
    case '*':
    case ':':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        break;
    }
    // Control characters, and the bidirectional controls that let a name show another
    // extension than it has.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string file_name_of(const QString &path)
{
    return QFileInfo(path).fileName().toStdString();
}

// The stem and the extension (with its dot) of a file name.
std::pair<QString, QString> split_extension(const QString &name)
{
    // Only the last dot counts: "archive.tar.gz" gives "archive.tar" and ".gz". A dot in first
    // place starts no extension, and neither does one with more than 8 characters after it, so in
    // "notes.something" the whole name is the stem.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && name.size() - dot - 1 <= 8)
        return { name.left(dot), name.mid(dot) };
    return { name, QString() };
}

// Shortens from the end until the UTF-8 form fits. The limit is in bytes while QString counts
// UTF-16 units, hence the measuring anew after each cut.
QString cut_to_bytes(QString text, qsizetype max_bytes)
{
    while (!text.isEmpty() && text.toUtf8().size() > max_bytes) {
        text.chop(1);
        // The unit just cut was the second half of a surrogate pair; its first half alone is no
        // character and must go too.
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}

// Gives 0 when the file cannot be examined, so a missing file and an empty one look the same to
// the caller.
std::uint64_t file_size(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return std::uint64_t(st.st_size);
}

// stat follows links, so a link to a regular file counts, while a folder or a dangling link does
// not.
bool is_regular_file(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts whatever lies at the path, a folder included; a dangling link counts as nothing there.
bool exists(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

std::string clean_download_name(std::string_view name)
{
    QString out;
    for (char32_t c : QString::fromUtf8(name.data(), qsizetype(name.size())).toUcs4()) {
        if (is_unsafe(c))
            out += QLatin1Char('_');
        else
            out += QString::fromUcs4(&c, 1);
    }
    // Leading dots would make the file hidden, and "." or ".." name folders.
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    // Trimming serves only this test: a name of nothing but spaces becomes "download", while
    // spaces around a real name stay. A name such as "..." also ends here, emptied by the loop
    // above.
    if (out.trimmed().isEmpty())
        return "download";
    // The stem alone pays for the excess, so the file keeps its type: 300 letters and ".pdf"
    // become 245 letters and ".pdf", 249 bytes. The extension has at most 8 UTF-16 units after its
    // dot, so the stem always has a budget left.
    if (out.toUtf8().size() > k_max_name_bytes) {
        auto [stem, ext] = split_extension(out);
        out = cut_to_bytes(stem, k_max_name_bytes - ext.toUtf8().size()) + ext;
    }
    return out.toStdString();
}

std::string download_name(std::string_view url, const std::optional<std::string> &proposed)
{
    // A proposed name wins even when empty: it then gives "download", and the URL is not looked
    // at.
    if (proposed)
        return clean_download_name(proposed->empty() ? std::string("download") : *proposed);
    const auto u = core::Url::parse(url);
    if (!u || u->opaque_path || u->path.empty() || u->path.back().empty())
        return "download";
    return clean_download_name(u->path.back());
}

std::optional<QString> claim_download_path(const QString &dir, const std::string &name)
{
    const QString plain = QString::fromStdString(name);
    const auto [stem, ext] = split_extension(plain);
    for (int n = 0; n <= k_max_number; ++n) {
        // The number goes before the extension: "report.pdf", then "report (1).pdf", "report
        // (2).pdf".
        const QString candidate = n == 0
            ? plain
            : stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
        const QString path = QDir(dir).filePath(candidate);
        // O_EXCL with O_NOFOLLOW: an existing file or a link (even a dangling one) is never
        // written through; the engine later replaces the empty file it finds here.
        const int fd = ::open(QFile::encodeName(path).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // The descriptor is not needed further; the empty file left on disk is what holds the name
        // against the next claim.
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another number. On any other error the path comes back
        // unclaimed, with no file created at it.
        if (errno != EEXIST)
            return path; // the engine reports what stops it from writing there
    }
    return std::nullopt;
}

QString downloads_dir()
{
    QString dir = os::download_dir().value_or(os::temp_dir());
    // mkpath also succeeds for a folder that exists, so the temporary folder steps in only when
    // the chosen one cannot be made.
    if (!QDir().mkpath(dir))
        dir = os::temp_dir();
    return dir;
}

std::optional<TrackedDownload> track_download(HistoryStore &store, const QString &dir,
    const std::string &url, const std::optional<std::string> &proposed, const std::string &page)
{
    // Must come before the claim: in a missing folder open fails with ENOENT, and
    // claim_download_path would then return a path it has not claimed.
    QDir().mkpath(dir);
    auto path = claim_download_path(dir, download_name(url, proposed));
    if (!path)
        return std::nullopt;
    TrackedDownload t;
    t.path = *path;
    t.id = begin_download(store, url, *path, page);
    const std::string name = file_name_of(*path);
    t.start_event = json { { "id", t.id }, { "state", "progress" },
        { "name", name.empty() ? json(nullptr) : json(name) } };
    return t;
}

std::uint64_t begin_download(
    HistoryStore &store, const std::string &url, const QString &path, const std::string &page)
{
    Download d;
    d.url = url;
    d.path = path.toStdString();
    d.name = file_name_of(path);
    d.time = store.now();
    d.state = "progress";
    d.page = page;
    // Ids go on from those of the visits too: a download that starts while they are still
    // read waits for them.
    const std::uint64_t id = store.with_data([&](HistoryData &data) {
        // The id is taken and the record added in one callback, so the list stays in the order of
        // starting, which the trimming below and query_downloads rely on.
        d.id = data.next_id++;
        data.downloads.push_back(d);
        auto &list = data.downloads;
        // Drops the oldest from the front, whatever their state. If one of them is still in
        // progress, finish_download will find no record for it.
        if (list.size() > k_max_downloads)
            list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - k_max_downloads));
        return d.id;
    });
    store.schedule_save(k_downloads_file);
    return id;
}

std::optional<Download> finish_download(HistoryStore &store, std::uint64_t id,
    const std::optional<QString> &final_path, bool success, std::string_view reason)
{
    auto copy = store.with_downloads([&](HistoryData &data) -> std::optional<Download> {
        // Matching on "progress" as well as the id makes the first ending final: a second call
        // finds nothing, changes nothing and schedules no save.
        auto it = std::find_if(data.downloads.begin(), data.downloads.end(),
            [&](const Download &d) { return d.id == id && d.state == "progress"; });
        if (it == data.downloads.end())
            return std::nullopt;
        // Without a final path the one claimed at the start stands.
        if (final_path && !final_path->isEmpty()) {
            it->path = final_path->toStdString();
            if (std::string name = file_name_of(*final_path); !name.empty())
                it->name = name;
        }
        it->state = success ? "done" : "failed";
        it->reason = success ? std::string() : std::string(reason);
        // Measured after the path is settled, since the final path may differ from the claimed
        // one.
        it->size = file_size(QString::fromStdString(it->path));
        return *it;
    });
    if (copy)
        store.schedule_save(k_downloads_file);
    return copy;
}

json download_end_event(
    const std::optional<Download> &record, bool success, std::string_view reason)
{
    json payload
        = record ? downloads_json(*record) : json { { "state", success ? "done" : "failed" } };
    // A record brings its own reason through downloads_json; the bare payload has to be given one.
    if (!record && !success && !reason.empty())
        payload["reason"] = std::string(reason);
    // Kept apart from the state, which can differ: a download that succeeded but whose file is
    // already gone has the state "missing" and success true.
    payload["success"] = success;
    return payload;
}

json downloads_json(const Download &d)
{
    std::string state = d.state;
    // Changed only in the copy sent out. The record stays "done", so a file put back at its path
    // is shown as done again.
    if (state == "done" && !is_regular_file(QString::fromStdString(d.path)))
        state = "missing";
    return json { { "id", d.id }, { "url", d.url }, { "name", d.name }, { "path", d.path },
        { "time", d.time }, { "size", d.size }, { "state", state }, { "host", url_host(d.url) },
        { "page", d.page }, { "reason", d.reason } };
}

std::string_view download_failure_reason(int code)
{
    using core::source_text;
    // The engine's own codes (the interrupt reasons of its download items).
    switch (code) {
    case 1: // the file failed
    case 10: // a passing error of the file system
    case 15: // the file would be its own source
        return source_text("Файл не удалось записать");
    case 2:
        return source_text("Нет доступа к папке загрузок");
    case 3:
        return source_text("На диске нет места");
    case 5:
        return source_text("Слишком длинное имя файла");
    case 6:
        return source_text("Файл слишком велик для этого диска");
    case 7: // a virus found
    case 11: // blocked by the system
    case 12: // a security check failed
        return source_text("Файл заблокирован проверкой безопасности");
    case 13: // the file on disk is shorter than what was had of it
    case 14: // its hash does not match
        return source_text("Загруженная часть файла повреждена");
    case 20:
        return source_text("Сбой сети");
    case 21:
        return source_text("Сеть не ответила вовремя");
    case 22:
        return source_text("Нет подключения к сети");
    case 23:
    case 37: // unreachable
        return source_text("Сервер недоступен");
    case 24:
        return source_text("Недопустимый запрос к серверу");
    case 30:
        return source_text("Ошибка сервера");
    case 31:
        return source_text("Сервер не умеет продолжать загрузку");
    case 33:
        return source_text("На сервере нет этого файла");
    case 34: // unauthorised
    case 36: // forbidden
        return source_text("Сервер отказал в доступе к файлу");
    case 35:
        return source_text("Сертификат сервера не принят");
    case 38:
        return source_text("Сервер оборвал передачу файла");
    case 39:
        return source_text("Сервер перенаправил загрузку на другой сайт");
    // end_when_done also passes this code for a cancelled request that has no reason of its own.
    case 40:
        return source_text("Загрузка отменена");
    case 41:
        return source_text("Программа закрылась во время загрузки");
    case 50:
        return source_text("Сбой браузера");
    default:
        return source_text("Неизвестная ошибка загрузки");
    }
}

json query_downloads(HistoryStore &store, std::string_view query)
{
    const std::string q = normalise_query(query);
    return store.with_downloads([&](HistoryData &data) {
        json out = json::array();
        for (auto it = data.downloads.rbegin(); it != data.downloads.rend(); ++it) {
            // The query may stand anywhere in the name or the URL, which are lowercased for the
            // comparison; an empty query lets every record through.
            if (!q.empty() && lower_text(it->name).find(q) == std::string::npos
                && lower_text(it->url).find(q) == std::string::npos)
                continue;
            out.push_back(downloads_json(*it));
        }
        return out;
    });
}

std::optional<Download> find_download(HistoryStore &store, std::uint64_t id)
{
    // Hands out a copy, since a reference into the list could dangle once records are added or
    // erased.
    return store.with_downloads([&](HistoryData &data) -> std::optional<Download> {
        for (const Download &d : data.downloads)
            if (d.id == id)
                return d;
        return std::nullopt;
    });
}

core::Result<QString> download_file_path(HistoryStore &store, std::uint64_t id)
{
    auto d = find_download(store, id);
    if (!d)
        return core::fail(k_download_not_found);
    const QString path = QString::fromStdString(d->path);
    // Checked at each call, because the user may move or delete the file at any time; the caller
    // can tell this failure from an unknown id by its text.
    if (!exists(path))
        return core::fail(k_download_file_gone);
    return path;
}

// Erases the record only; the file stays on disk. A download still running goes on, but its end
// then finds no record and is told without an id.
void remove_download(HistoryStore &store, std::uint64_t id)
{
    store.with_downloads([&](HistoryData &data) {
        std::erase_if(data.downloads, [&](const Download &d) { return d.id == id; });
    });
    store.schedule_save(k_downloads_file);
}

void forget_finished_downloads(HistoryStore &store)
{
    store.with_downloads([](HistoryData &data) {
        // Running downloads stay because finish_download needs their records. Those shown as
        // "missing" go too, being stored as "done".
        std::erase_if(data.downloads, [](const Download &d) { return d.state != "progress"; });
    });
    store.schedule_save(k_downloads_file);
}

} // namespace velok::history
