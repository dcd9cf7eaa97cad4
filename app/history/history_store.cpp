#include "history/history_store.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/url.h"
#include "history/log.h"

namespace velok::history {

namespace {

const char *const k_file_names[3] = { "visits.json", "downloads.json", "icons.json" };

bool contains(std::string_view hay, const std::string &needle)
{
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

} // namespace

bool is_web_url(std::string_view url)
{
    const auto u = core::Url::parse(url);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->hostname().empty();
}

namespace {

// The host of an address in the form the browser gives nearly every visit's address: "http://"
// or "https://", a host of lower-case letters, digits and hyphens in dot-separated labels, an
// optional port of digits, then the path, query or fragment or the end. For such an address
// the URL parser gives this very text, so the list does not parse each address it shows. Any
// other form (capitals, escapes, user names, numeric or international hosts, empty or
// trailing labels) gives nothing and is left to the parser.
std::optional<std::string_view> plain_host(std::string_view url)
{
    std::string_view rest;
    if (url.substr(0, 7) == "http://")
        rest = url.substr(7);
    else if (url.substr(0, 8) == "https://")
        rest = url.substr(8);
    else
        return std::nullopt;
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    const std::size_t colon = std::min(authority.find(':'), authority.size());
    const std::string_view host = authority.substr(0, colon);
    const std::string_view port = authority.substr(std::min(colon + 1, authority.size()));
    // A port past 65535 makes the address invalid.
    if ((colon < authority.size() && port.empty()) || port.size() > 5)
        return std::nullopt;
    long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number > 65535)
        return std::nullopt;
    std::size_t label = 0; // where the current label starts
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            const std::string_view part = host.substr(label, i - label);
            // A number as the last label makes an IPv4 address; "xn--" is international.
            if (part.empty() || part.substr(0, 4) == "xn--"
                || (i == host.size() && part[0] >= '0' && part[0] <= '9'))
                return std::nullopt;
            label = i + 1;
            continue;
        }
        const char c = host[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return std::nullopt;
    }
    return host;
}

} // namespace

std::string url_host(std::string_view url)
{
    if (const auto host = plain_host(url))
        return std::string(*host);
    const auto u = core::Url::parse(url);
    return u ? u->hostname() : std::string();
}

std::int64_t now_ms()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : std::int64_t(ms);
}

HistoryStore::HistoryStore(QString dir, HistoryFiles files)
    : m_dir(std::move(dir))
    , m_files(std::move(files))
{ }

HistoryStore::~HistoryStore()
{
    close();
}

namespace {

// Reads one of the folder's files; nothing when it is missing or does not parse.
template <class Parse>
auto read_file(const QString &dir, const HistoryFiles &files, int file, Parse parse)
{
    const QString path = QDir(dir).filePath(QLatin1String(k_file_names[file]));
    const auto bytes = files.read(path);
    auto parsed = parse(bytes ? std::string_view(bytes->constData(), std::size_t(bytes->size()))
                              : std::string_view());
    // Empty, cut short, of another kind or a link: whatever it holds stays for the user.
    const QFileInfo info(path);
    if (files.checked && (info.exists() || info.isSymLink()))
        files.checked(path, parsed.has_value());
    return parsed;
}

} // namespace

std::shared_ptr<HistoryStore> HistoryStore::load(const QString &dir, HistoryFiles files)
{
    QDir().mkpath(dir);
    auto store = std::make_shared<HistoryStore>(dir, std::move(files));
    // Reading and unsealing a full history takes a while; the window does not wait for it.
    // The downloads, a short list, come first. Changes to the visits made meanwhile wait in
    // order and are made once the visits are there; reading them waits, and the list answers
    // that it is loading.
    store->m_loaded = false;
    store->m_downloads_loaded = false;
    HistoryStore *s = store.get();
    s->m_loader = std::thread([s] {
        std::vector<Download> downloads
            = read_file(s->m_dir, s->m_files, k_downloads_file, parse_downloads)
                  .value_or(std::vector<Download>());
        // A download still coming when the last run ended was cut off.
        for (Download &dl : downloads)
            if (dl.state == "progress")
                dl.state = "failed";
        {
            std::lock_guard g(s->m_mutex);
            s->m_data.downloads = std::move(downloads);
            s->m_downloads_loaded = true;
            s->m_loaded_cv.notify_all();
        }
        std::vector<Visit> visits = read_file(s->m_dir, s->m_files, k_visits_file, parse_visits)
                                        .value_or(std::vector<Visit>());
        IconMap icons
            = read_file(s->m_dir, s->m_files, k_icons_file, parse_icons).value_or(IconMap());
        VisitIndex index;
        index.rebuild(visits);
#if defined(__GLIBC__)
        // Reading leaves the file's text, the parser's records and the index's growing lists
        // freed between what stays; their pages go back to the system rather than staying
        // with this thread's heap.
        malloc_trim(0);
#endif
        std::lock_guard g(s->m_mutex);
        std::uint64_t top = 0;
        for (const Visit &v : visits)
            top = std::max(top, v.id);
        for (const Download &dl : s->m_data.downloads)
            top = std::max(top, dl.id);
        s->m_data.visits = std::move(visits);
        s->m_data.icons = std::move(icons);
        s->m_data.index = std::move(index);
        s->m_data.next_id = top + 1;
        for (const auto &change : s->m_waiting_changes)
            change();
        s->m_waiting_changes.clear();
        s->m_loaded = true;
        s->m_loaded_cv.notify_all();
    });
    return store;
}

std::unique_lock<std::mutex> HistoryStore::lock_data()
{
    std::unique_lock lk(m_mutex);
    m_loaded_cv.wait(lk, [this] { return m_loaded; });
    return lk;
}

std::unique_lock<std::mutex> HistoryStore::lock_downloads()
{
    std::unique_lock lk(m_mutex);
    m_loaded_cv.wait(lk, [this] { return m_downloads_loaded; });
    return lk;
}

bool HistoryStore::change_visits(std::function<bool()> change)
{
    std::lock_guard g(m_mutex);
    if (!m_loaded) {
        m_waiting_changes.push_back(std::move(change));
        return true;
    }
    return change();
}

bool HistoryStore::loaded() const
{
    std::lock_guard g(m_mutex);
    return m_loaded;
}

void HistoryStore::record_visit(const std::string &url, const std::string &title)
{
    if (!is_web_url(url))
        return;
    const std::int64_t now = m_clock();
    change_visits([this, url, title, now] {
        auto &visits = m_data.visits;
        auto it = std::find_if(
            visits.rbegin(), visits.rend(), [&](const Visit &v) { return v.url == url; });
        auto &index = m_data.index;
        if (it != visits.rend() && now - it->time < k_merge_window_ms) {
            Visit v = std::move(*it);
            visits.erase(std::next(it).base());
            index.note_removed(v);
            v.time = now;
            if (!title.empty()) {
                v.title = title;
                index_title(v);
            }
            index.add_last(v);
            visits.push_back(std::move(v));
        } else {
            Visit v;
            v.id = m_data.next_id++;
            v.url = url;
            v.title = title;
            v.time = now;
            index_visit(v);
            index.add_last(v);
            visits.push_back(std::move(v));
            if (visits.size() > k_max_visits) {
                const auto cut = visits.begin() + std::ptrdiff_t(visits.size() - k_max_visits);
                for (auto old = visits.begin(); old != cut; ++old)
                    index.note_removed(*old);
                visits.erase(visits.begin(), cut);
            }
        }
        index.compact(visits);
        return true;
    });
    schedule_save(k_visits_file);
}

void HistoryStore::update_visit_title(const std::string &url, const std::string &title)
{
    if (title.empty() || !is_web_url(url))
        return;
    const bool changed = change_visits([this, url, title] {
        auto &visits = m_data.visits;
        const std::size_t look = std::min<std::size_t>(50, visits.size());
        auto end = visits.rbegin() + std::ptrdiff_t(look);
        auto it = std::find_if(visits.rbegin(), end, [&](const Visit &v) { return v.url == url; });
        if (it == end || it->title == title)
            return false;
        it->title = title;
        index_title(*it);
        m_data.index.add_title(*it);
        return true;
    });
    if (changed)
        schedule_save(k_visits_file);
}

void HistoryStore::set_site_icon(const std::string &url, const std::string &data)
{
    const std::string host = url_host(url);
    if (host.empty() || data.size() < 11 || data.size() > 24000
        || data.rfind("data:image/", 0) != 0)
        return;
    const bool changed = change_visits([this, host, data] {
        auto &icons = m_data.icons;
        auto found = icons.find(host);
        if (found != icons.end() && found->second == data)
            return false;
        if (icons.size() >= k_max_icons && found == icons.end()) {
            std::unordered_set<std::string> keep;
            const auto &visits = m_data.visits;
            const std::size_t look = std::min<std::size_t>(3000, visits.size());
            for (auto it = visits.rbegin(); it != visits.rbegin() + std::ptrdiff_t(look); ++it)
                keep.insert(url_host(it->url));
            std::erase_if(icons, [&](const auto &entry) { return !keep.count(entry.first); });
            if (icons.size() >= k_max_icons)
                return false;
        }
        icons[host] = data;
        return true;
    });
    if (changed)
        schedule_save(k_icons_file);
}

json HistoryStore::query_history(std::string_view query, std::optional<std::int64_t> before,
    std::int64_t since, std::uint64_t limit)
{
    const std::string q = normalise_query(query);
    const std::size_t n = limit == 0 ? 1 : std::size_t(std::min<std::uint64_t>(limit, 500));
    json items = json::array();
    std::unique_lock g(m_mutex);
    if (!m_loaded)
        return json { { "items", std::move(items) }, { "total", 0 }, { "loading", true } };
    const auto &visits = m_data.visits;
    std::size_t kept = 0;
    auto keep = [&](const Visit &v) {
        if ((before && v.time >= *before) || v.time < since)
            return;
        if (!q.empty() && !contains(v.title_search(), q) && !contains(v.url_search(), q))
            return;
        ++kept;
        const std::string host = url_host(v.url);
        auto icon = m_data.icons.find(host);
        items.push_back(json { { "id", v.id }, { "url", v.url }, { "title", v.title },
            { "time", v.time }, { "host", host },
            { "icon", icon == m_data.icons.end() ? json(nullptr) : json(icon->second) } });
    };
    if (const auto *seqs = m_data.index.candidates(q)) {
        // Only visits holding the query's rarest trigram can match; newest first, as the list.
        for (auto it = seqs->newest_first(); !it.done() && kept < n; it.next())
            if (const Visit *v = VisitIndex::find(visits, it.value()))
                keep(*v);
    } else {
        for (auto it = visits.rbegin(); it != visits.rend() && kept < n; ++it)
            keep(*it);
    }
    return json { { "items", std::move(items) }, { "total", visits.size() } };
}

void HistoryStore::remove_visits(const std::vector<std::uint64_t> &ids)
{
    change_visits([this, drop = std::unordered_set<std::uint64_t>(ids.begin(), ids.end())] {
        erase_visits([&](const Visit &v) { return drop.count(v.id) != 0; });
        return true;
    });
    schedule_save(k_visits_file);
}

void HistoryStore::clear_history(std::int64_t since)
{
    change_visits([this, since] {
        erase_visits([&](const Visit &v) { return since <= 0 || v.time >= since; });
        if (since == 0)
            m_data.icons.clear();
        return true;
    });
    schedule_save(k_visits_file);
    schedule_save(k_icons_file);
}

void HistoryStore::schedule_save(int file)
{
    m_dirty[std::size_t(file)].exchange(true);
    if (m_closed.load()) {
        qCInfo(lcHistory) << "closed: a later change stays unsaved";
        return;
    }
    if (m_save_scheduled.exchange(true))
        return;
    std::lock_guard g(m_worker_mutex);
    if (m_stop)
        return;
    m_wake = true;
    if (!m_worker.joinable())
        m_worker = std::thread([this] { saver_loop(); });
    m_worker_cv.notify_all();
}

void HistoryStore::saver_loop()
{
    std::unique_lock lk(m_worker_mutex);
    // After a failed write: the wait before the next try, longer each time up to a minute.
    std::chrono::milliseconds retry_wait { 0 };
    // A failure that goes on (a disk that stays full, a run without the store's key) is told
    // once, not at every try; a new reason is told again.
    std::string told_failure;
    for (;;) {
        m_worker_cv.wait(lk, [this] { return m_stop || m_wake; });
        if (m_stop)
            return;
        m_wake = false;
        const auto wait = retry_wait.count() > 0 ? retry_wait : m_delay;
        if (m_worker_cv.wait_for(lk, wait, [this] { return m_stop || m_retry_now; }) && m_stop)
            return;
        m_retry_now = false;
        // Cleared before writing, so a change made during the write schedules another save.
        m_save_scheduled.store(false);
        lk.unlock();
        const auto saved = save_history();
        lk.lock();
        // What did not reach the disk (a full one) stays marked in memory and is tried again a
        // while later, until it does, also when nothing changes meanwhile.
        retry_wait = saved ? std::chrono::milliseconds(0)
                           : std::min<std::chrono::milliseconds>(
                               std::max(5 * m_delay, 2 * retry_wait), std::chrono::minutes(1));
        if (saved) {
            told_failure.clear();
        } else {
            if (saved.error() != told_failure)
                qCWarning(lcHistory).noquote() << "history not saved, tried again later:"
                                               << QString::fromStdString(saved.error());
            told_failure = saved.error();
            if (!m_save_scheduled.exchange(true))
                m_wake = true;
        }
    }
}

core::Result<void> HistoryStore::save_history()
{
    std::lock_guard save(m_save_mutex);
    std::string failed;
    std::string reason; // the system's words for the first file that failed
    const QDir d(m_dir);
    for (int file = 0; file < 3; ++file) {
        if (!m_dirty[std::size_t(file)].exchange(false))
            continue;
        std::string text;
        {
            auto g = lock_data();
            if (file == k_visits_file)
                text = visits_to_json(m_data.visits);
            else if (file == k_downloads_file)
                text = downloads_to_json(m_data.downloads);
            else
                text = icons_to_json(m_data.icons);
        }
        auto r = m_files.seal(
            d.filePath(QLatin1String(k_file_names[file])), QByteArray::fromStdString(text));
        if (!r) {
            m_dirty[std::size_t(file)].store(true);
            if (!failed.empty())
                failed += "; ";
            failed += k_file_names[file] + std::string(": ") + r.error();
            if (reason.empty())
                reason = r.error();
        }
    }
    std::function<void(const std::string &)> tell;
    {
        std::lock_guard g(m_failure_mutex);
        if (failed.empty()) {
            m_failure.reset();
        } else {
            if (!m_failure)
                tell = m_tell_failure;
            m_failure = reason;
        }
    }
    if (tell)
        tell(reason);
    if (!failed.empty())
        return core::fail(failed);
    return {};
}

void HistoryStore::on_save_failure(std::function<void(const std::string &reason)> tell)
{
    std::lock_guard g(m_failure_mutex);
    m_tell_failure = std::move(tell);
}

std::optional<std::string> HistoryStore::unsaved_failure() const
{
    const bool unsaved = std::any_of(
        m_dirty.begin(), m_dirty.end(), [](const std::atomic<bool> &d) { return d.load(); });
    std::lock_guard g(m_failure_mutex);
    if (!unsaved)
        return std::nullopt;
    return m_failure;
}

void HistoryStore::retry_soon()
{
    // Only a saver that waits with changes to write: another waits for the next change.
    if (!m_save_scheduled.load())
        return;
    std::lock_guard g(m_worker_mutex);
    m_retry_now = true;
    m_worker_cv.notify_all();
}

void HistoryStore::close()
{
    m_closed.store(true);
    {
        std::lock_guard g(m_worker_mutex);
        m_stop = true;
        m_worker_cv.notify_all();
    }
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    if (m_loader.joinable())
        m_loader.join();
}

std::shared_ptr<HistoryStore> load_history(const QString &dir)
{
    return HistoryStore::load(dir, sealed_history_files());
}

} // namespace velok::history
