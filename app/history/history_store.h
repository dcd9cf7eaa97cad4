#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "history/history_records.h"
#include "history/visit_index.h"

namespace velok::history {

// How the store's files reach the disk: sealed writes and reads of whole files.
struct HistoryFiles
{
    std::function<core::Result<void>(const QString &path, const QByteArray &plain)> seal;
    // The plain text of a sealed file; nothing when missing or unreadable.
    std::function<std::optional<QByteArray>(const QString &path)> read;
    // Told of each file that is there once it is read: whether it gave records. A file that
    // gave none is kept aside before a save replaces it. May be empty.
    std::function<void(const QString &path, bool usable)> checked;
};

// The store's files as the program writes them.
HistoryFiles sealed_history_files();

struct HistoryData
{
    std::vector<Visit> visits; // oldest first
    std::vector<Download> downloads; // oldest first
    IconMap icons;
    std::uint64_t next_id = 1;
    VisitIndex index; // of `visits`; every change to them goes through the store's operations
};

enum HistoryFile : int { k_visits_file = 0, k_downloads_file = 1, k_icons_file = 2 };

inline constexpr std::size_t k_max_visits = 20000;
inline constexpr std::size_t k_max_downloads = 1000;
inline constexpr std::size_t k_max_icons = 1500;
inline constexpr std::int64_t k_merge_window_ms = 1800000;

// True for an http(s) URL with a non-empty host.
bool is_web_url(std::string_view url);
// The URL's host as the parser writes it; empty when it has none or does not parse.
std::string url_host(std::string_view url);
// Milliseconds since 1970-01-01 UTC, 0 before it.
std::int64_t now_ms();

// Visits, downloads and site icons behind one lock, each written to its own sealed file about a
// second after it changes.
class HistoryStore
{
public:
    HistoryStore(QString dir, HistoryFiles files);
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    const QString &dir() const { return m_dir; }

    void record_visit(const std::string &url, const std::string &title);
    void update_visit_title(const std::string &url, const std::string &title);
    void set_site_icon(const std::string &url, const std::string &data);
    json query_history(std::string_view query, std::optional<std::int64_t> before,
        std::int64_t since, std::uint64_t limit);
    void remove_visits(const std::vector<std::uint64_t> &ids);
    void clear_history(std::int64_t since);

    // Runs `fn` on the data under the store's lock, once the files have been read.
    template <class F> auto with_data(F fn)
    {
        auto g = lock_data();
        return fn(m_data);
    }
    // The same for `fn` that touches the downloads alone, which are read first.
    template <class F> auto with_downloads(F fn)
    {
        auto g = lock_downloads();
        return fn(m_data);
    }
    // Whether the visits have been read: until then, the history list answers that it is
    // loading.
    bool loaded() const;
    // Waits until they have been (never on the main thread).
    void wait_loaded() { (void)lock_data(); }
    void schedule_save(int file);

    // Writes every changed file now. Saves never overlap: the saver, clearing and the exit save
    // each write whole, in turn. Fails with the files that could not be written; those stay
    // marked for the next save.
    core::Result<void> save_history();
    // Stops the background saver (waiting for a save it is running); later changes are saved
    // only by an explicit `save_history`.
    void close();

    // Called, on the thread that saved, when a save fails after none had or after one that
    // succeeded, with the system's reason; a failure that goes on is not told again.
    void on_save_failure(std::function<void(const std::string &reason)> tell);
    // Why what has changed cannot be saved, while the last save failed and its changes are
    // still unsaved; nothing otherwise.
    std::optional<std::string> unsaved_failure() const;
    // A saver that waits to try a failed save again tries it now.
    void retry_soon();

    // For tests: the clock and the saver's wait.
    void set_clock(std::function<std::int64_t()> clock) { m_clock = std::move(clock); }
    void set_save_delay(std::chrono::milliseconds delay) { m_delay = delay; }
    std::int64_t now() const { return m_clock(); }
    bool save_scheduled() const { return m_save_scheduled.load(); }

    // Loads the three files of `dir` (created when missing) in the background; never fails.
    static std::shared_ptr<HistoryStore> load(const QString &dir, HistoryFiles files);

private:
    void saver_loop();
    // Removes the visits `drop` picks, keeping the search index in step. Under the data lock.
    template <class Pred> void erase_visits(Pred drop)
    {
        std::erase_if(m_data.visits, [&](const Visit &v) {
            if (!drop(v))
                return false;
            m_data.index.note_removed(v);
            return true;
        });
        m_data.index.compact(m_data.visits);
    }
    // The data lock, once the files have been read; once the downloads have.
    std::unique_lock<std::mutex> lock_data();
    std::unique_lock<std::mutex> lock_downloads();
    // Runs a change of the visits or icons under the data lock, or, while they are read,
    // keeps it to be made in turn once they are (then it counts as a change).
    bool change_visits(std::function<bool()> change);

    const QString m_dir;
    const HistoryFiles m_files;
    mutable std::mutex m_mutex; // guards m_data and the load's state below
    HistoryData m_data;
    std::array<std::atomic<bool>, 3> m_dirty {};
    std::atomic<bool> m_save_scheduled { false };
    std::atomic<bool> m_closed { false };
    std::mutex m_save_mutex; // one save at a time, from taking the flags to the last rename
    std::function<std::int64_t()> m_clock = now_ms;
    std::chrono::milliseconds m_delay { 1000 };

    mutable std::mutex m_failure_mutex; // guards the three below
    std::optional<std::string> m_failure; // the reason of the last save, when it failed
    std::function<void(const std::string &)> m_tell_failure;
    bool m_retry_now = false; // under m_worker_mutex

    std::mutex m_worker_mutex;
    std::condition_variable m_worker_cv;
    bool m_wake = false;
    bool m_stop = false;
    std::thread m_worker;

    bool m_loaded = true;
    bool m_downloads_loaded = true;
    std::vector<std::function<bool()>> m_waiting_changes;
    std::condition_variable m_loaded_cv;
    std::thread m_loader;
};

// `load_history`: the store of that folder.
std::shared_ptr<HistoryStore> load_history(const QString &dir);

} // namespace velok::history
