/*
 * Lets a HistoryStore write real files while a test steers and watches those writes. files() gives
 * out callbacks that point back to this object, so it must outlive the store that uses them. A
 * file is chosen by its bare name, without the folder. Settings and counts sit behind one mutex
 * and the flags are atomic, so a test may use them while a write runs on another thread.
 */
#pragma once

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.h"
#include "history/history_store.h"
#include "support/temp_folder.h"

namespace velok::test {

// Plain files on disk that count the writes, can refuse chosen files, can hold a write back,
// and notice two writes running at once.
class RecordingFiles
{
public:
    history::HistoryFiles files()
    {
        return history::HistoryFiles {
            [this](const QString &path, const QByteArray &plain) -> core::Result<void> {
                const QString name = QFileInfo(path).fileName();
                // The counter goes up on entry and down on the way out, so a value above 1 means
                // another write is still inside. The flag is never reset.
                if (++m_running > 1)
                    m_overlapped = true;
                std::chrono::milliseconds hold {};
                {
                    // The lock covers only the bookkeeping. Held during the sleep, it would block
                    // the test's own calls and the entry of a second write.
                    std::lock_guard g(m_mutex);
                    ++m_writes[name];
                    if (m_hold_next.count(name)) {
                        hold = m_hold_next[name];
                        // Taken out at once, so the delay applies to a single write.
                        m_hold_next.erase(name);
                    }
                }
                if (hold.count()) {
                    m_holding = true;
                    std::this_thread::sleep_for(hold);
                    m_holding = false;
                }
                core::Result<void> r;
                bool refuse = false;
                {
                    // Looked up after the delay, so a fail() made while the write is held still
                    // decides its outcome.
                    std::lock_guard g(m_mutex);
                    refuse = m_failing.count(name) != 0;
                }
                if (refuse)
                    r = core::fail("disk full");
                else
                    r = core::write_file_atomic(path, plain);
                --m_running;
                return r;
            },
            [](const QString &path) { return core::read_file(path); },
            {},
        };
    }

    int writes(const QString &name)
    {
        std::lock_guard g(m_mutex);
        // Refused writes count too, as the number goes up on entry. A name never written gives 0.
        return m_writes[name];
    }
    void fail(const QString &name, bool on)
    {
        std::lock_guard g(m_mutex);
        if (on)
            m_failing.insert(name);
        else
            m_failing.erase(name);
    }
    // The next write of `name` waits this long before it writes.
    void hold_next(const QString &name, std::chrono::milliseconds ms)
    {
        std::lock_guard g(m_mutex);
        m_hold_next[name] = ms;
    }
    bool holding() const { return m_holding; }
    bool overlapped() const { return m_overlapped; }

private:
    std::mutex m_mutex;
    std::map<QString, int> m_writes;
    std::set<QString> m_failing;
    std::map<QString, std::chrono::milliseconds> m_hold_next;
    std::atomic<int> m_running { 0 };
    std::atomic<bool> m_overlapped { false };
    std::atomic<bool> m_holding { false };
};

} // namespace velok::test
