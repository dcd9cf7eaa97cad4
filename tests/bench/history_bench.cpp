// history_list with a text query over 100 000 visits, against an SQLite FTS5 (trigram) query over
// the same data in the same run, written as SQLite's users write it: the newest first in the
// order the table already keeps (visits go in as they happen, so the rowid is their time order).
// The two sides alternate run by run, the one that goes first swapping every run. Prints
// medians with their spread, and each side's memory measured the same two ways; run by hand.
//
// Usage: bench_history [RUNS]   (default 41)
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "core/files.h"
#include "history/history_store.h"
#include "median.h"

using namespace velok;
using namespace velok::history;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_visits = 100000;

long heap_kib()
{
    const struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
}

double load_average()
{
    double one = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1)
            one = -1;
        std::fclose(f);
    }
    return one;
}

long rss_kib()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

double ms_of(const std::function<void()> &fn)
{
    const auto a = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// The first and third quartiles: the middle half of the runs lies between them.
std::pair<double, double> quartiles(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return { v[v.size() / 4], v[v.size() * 3 / 4] };
}

struct Timed
{
    std::vector<double> ours, theirs;
};

// `runs` timings of each side, alternated: ours first in even runs, theirs first in odd ones.
Timed alternate(int runs, const std::function<void()> &ours, const std::function<void()> &theirs)
{
    Timed t;
    for (int n = 0; n < runs; ++n) {
        if (n % 2) {
            t.theirs.push_back(ms_of(theirs));
            t.ours.push_back(ms_of(ours));
        } else {
            t.ours.push_back(ms_of(ours));
            t.theirs.push_back(ms_of(theirs));
        }
    }
    return t;
}

std::vector<Visit> make_visits()
{
    static const char *words[] = { "news", "weather", "Погода", "recipe", "python", "release",
        "Новости", "football", "market", "guide", "review", "travel", "music", "video", "forum",
        "docs", "api", "login", "shop", "blog" };
    std::mt19937 rng(7);
    std::vector<Visit> out;
    out.reserve(k_visits);
    for (int n = 0; n < k_visits; ++n) {
        Visit v;
        v.id = std::uint64_t(n + 1);
        v.time = 1700000000000 + std::int64_t(n) * 60000;
        const auto w = [&] { return std::string(words[rng() % 20]); };
        v.title = w() + " " + w() + " " + w() + " page " + std::to_string(rng() % 5000);
        v.url = "https://site" + std::to_string(rng() % 3000) + ".example/" + w() + "/"
            + std::to_string(n);
        out.push_back(std::move(v));
    }
    // A rare word, a few dozen times.
    for (int n = 0; n < k_visits; n += 2500)
        out[std::size_t(n)].title += " zebrafish";
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(9, argc > 1 ? std::atoi(argv[1]) : 41);
    QTemporaryDir dir;
    const std::vector<Visit> visits = make_visits();
    core::write_file_atomic(dir.filePath(QStringLiteral("visits.json")),
        QByteArray::fromStdString(visits_to_json(visits)));
    const HistoryFiles plain { [](const QString &p, const QByteArray &b) {
                                  return core::write_file_atomic(p, b);
                              },
        [](const QString &p) { return core::read_file(p); }, {} };

    // Each side's memory as the growth of this process's resident set and of the heap in use
    // while it loads, the other side's data already in place or not yet made.
    const long before = rss_kib();
    const long heap_before = heap_kib();
    const auto t0 = Clock::now();
    auto store = HistoryStore::load(dir.path(), plain);
    const double return_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    store->with_data([](HistoryData &) {});
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long store_kib = rss_kib() - before;
    const long store_heap_kib = heap_kib() - heap_before;

    const long sqlite_before = rss_kib();
    const long sqlite_heap_before = heap_kib();
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
        "CREATE VIRTUAL TABLE v USING fts5(title, url, time UNINDEXED, tokenize='trigram')",
        nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO v(rowid,title,url,time) VALUES(?,?,?,?)", -1, &ins, nullptr);
    for (const Visit &v : visits) {
        sqlite3_bind_int64(ins, 1, std::int64_t(v.id));
        sqlite3_bind_text(ins, 2, v.title.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, v.url.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 4, v.time);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The newest hundred matches: FTS5 walks its matches in rowid order, here the time order.
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT rowid,title,url,time FROM v WHERE v MATCH ?1 ORDER BY rowid DESC LIMIT 100", -1, &q,
        nullptr);
    const long sqlite_kib = rss_kib() - sqlite_before;
    const long sqlite_heap_kib = heap_kib() - sqlite_heap_before;

    std::printf("%d alternated runs a query, load average %.2f at start\n", runs, load_average());
    std::printf("load returns after %.2f ms (start-up goes on)\n", return_ms);
    std::printf("visits %d, load %.1f ms\n", k_visits, load_ms);
    std::printf("memory, resident growth: store %ld KiB, sqlite %ld KiB, ratio %.2f\n", store_kib,
        sqlite_kib, double(store_kib) / double(sqlite_kib));
    std::printf("memory, heap in use: store %ld KiB, sqlite %ld KiB (its own count %lld KiB), "
                "ratio %.2f\n",
        store_heap_kib, sqlite_heap_kib, (long long)(sqlite3_memory_used() / 1024),
        double(store_heap_kib) / double(sqlite_heap_kib));
    std::printf("%-12s %9s %9s %6s  %-15s %-15s %6s %5s\n", "query", "store ms", "sqlite ms",
        "ratio", "store quartiles", "sqlite quartile", "items", "rows");
    for (const char *text : { "news", "погода", "site12", "zebrafish", "nothing-here" }) {
        std::size_t items = 0, rows = 0;
        std::vector<Visit> found;
        const std::string phrase = std::string("\"") + text + "\"";
        const Timed t = alternate(
            runs, [&] { items = store->query_history(text, std::nullopt, 0, 100)["items"].size(); },
            [&] {
                // Each row read into the caller's own record, as a user of SQLite reads it.
                found.clear();
                sqlite3_bind_text(q, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(q) == SQLITE_ROW) {
                    Visit &v = found.emplace_back();
                    v.id = std::uint64_t(sqlite3_column_int64(q, 0));
                    v.title = reinterpret_cast<const char *>(sqlite3_column_text(q, 1));
                    v.url = reinterpret_cast<const char *>(sqlite3_column_text(q, 2));
                    v.time = sqlite3_column_int64(q, 3);
                }
                sqlite3_reset(q);
                rows = found.size();
            });
        const double ours = test::median(t.ours), theirs = test::median(t.theirs);
        const auto [ours_low, ours_high] = quartiles(t.ours);
        const auto [theirs_low, theirs_high] = quartiles(t.theirs);
        std::printf("%-12s %9.3f %9.3f %6.2f  %6.3f-%-8.3f %6.3f-%-8.3f %6zu %5zu\n", text, ours,
            theirs, ours / theirs, ours_low, ours_high, theirs_low, theirs_high, items, rows);
    }
    std::printf("load average %.2f at the end\n", load_average());
    sqlite3_finalize(q);
    sqlite3_close(db);
    return 0;
}
