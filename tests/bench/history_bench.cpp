// history_list with a text query over 100 000 visits, against an SQLite FTS5 (trigram) query over
// the same data in the same run. Prints medians and memory; run by hand.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "core/files.h"
#include "history/history_store.h"

using namespace velok;
using namespace velok::history;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_visits = 100000;
constexpr int k_runs = 41;

long heap_kib()
{
    const struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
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

template <class F> double median_ms(F fn)
{
    std::vector<double> t;
    for (int n = 0; n < k_runs; ++n) {
        const auto a = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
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
    QTemporaryDir dir;
    const std::vector<Visit> visits = make_visits();
    core::write_file_atomic(dir.filePath(QStringLiteral("visits.json")),
        QByteArray::fromStdString(visits_to_json(visits)));
    const HistoryFiles plain { [](const QString &p, const QByteArray &b) {
                                  return core::write_file_atomic(p, b);
                              },
        [](const QString &p) { return core::read_file(p); }, {} };

    const long before = rss_kib();
    const long heap_before = heap_kib();
    const auto t0 = Clock::now();
    auto store = HistoryStore::load(dir.path(), plain);
    const double return_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    store->with_data([](HistoryData &) {});
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long store_kib = rss_kib() - before;
    const long store_heap_kib = heap_kib() - heap_before;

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
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT rowid,title,url,time FROM v WHERE v MATCH ?1 ORDER BY time DESC LIMIT 100", -1, &q,
        nullptr);

    std::printf("load returns after %.2f ms (start-up goes on)\n", return_ms);
    std::printf(
        "visits %d, load %.1f ms, store memory %ld KiB (heap in use %ld KiB), sqlite memory "
        "%lld KiB\n",
        k_visits, load_ms, store_kib, store_heap_kib, (long long)(sqlite3_memory_used() / 1024));
    std::printf("%-12s %10s %10s %8s %8s\n", "query", "store ms", "sqlite ms", "items", "rows");
    for (const char *text : { "news", "погода", "site12", "zebrafish", "nothing-here" }) {
        std::size_t items = 0, rows = 0;
        const double ours = median_ms(
            [&] { items = store->query_history(text, std::nullopt, 0, 100)["items"].size(); });
        const std::string phrase = std::string("\"") + text + "\"";
        const double theirs = median_ms([&] {
            rows = 0;
            sqlite3_bind_text(q, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(q) == SQLITE_ROW)
                ++rows;
            sqlite3_reset(q);
        });
        std::printf("%-12s %10.3f %10.3f %8zu %8zu\n", text, ours, theirs, items, rows);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return 0;
}
