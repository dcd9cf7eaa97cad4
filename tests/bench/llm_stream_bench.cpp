// The chat stream proxy against reading the same stream directly, in one process and run.
//
// A loopback server on a thread of its own writes server-sent events as a chunked body. Latency:
// 300 small events 4 ms apart, each stamped when the server writes it; the reader stamps each
// piece when it has it: the bare reader at a plain socket's readyRead (the stream read directly,
// framing and all), the proxy where its sink receives the chunk (after its HTTP parsing,
// redirect handling and UTF-8 carry-over). Both readers run on one client thread, as the
// runtime runs the command; runs alternate. Memory: a 100 MB body written as fast as the reader
// takes it, the process's resident set and heap in use sampled every 20 ms, for the plain
// socket, Qt's network access manager (with and without a read buffer bound) and the proxy,
// alternated.
//
// Usage: bench_llm_stream [RUNS] (default 11)
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/llm_http.h"
#include "fakes/test_server.h"

using namespace velok;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_events = 300;
constexpr int k_gap_ms = 4;
constexpr qint64 k_big_body = 100LL * 1000 * 1000;

double now_us()
{
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// The readers of the memory runs.
enum class Reader {
    socket, // a plain socket with Qt's default (unbounded) read buffer, read at each readyRead
    qt, // a network access manager's reply, Qt's default (unbounded) read buffer
    qt_bounded, // the same with setReadBufferSize(256 KiB)
    proxy,
};

// Send times of the current latency run, written by the server thread.
std::mutex g_sent_mutex;
std::vector<double> g_sent;

// Answers every request: "/timed" with the timed events, "/big" with 100 MB, written only as fast
// as the socket drains so the server holds no more than a few pieces.
class BenchServer
{
public:
    BenchServer()
    {
        QObject::connect(&m_server, &test::TestServer::pieceWriting, [] {
            std::lock_guard g(g_sent_mutex);
            g_sent.push_back(now_us());
        });
        m_server.otherwise([](const test::TestServer::Request &r) {
            test::TestServer::Reply reply;
            reply.headers.emplaceBack("Content-Type", "text/event-stream");
            reply.framing = test::TestServer::Reply::Framing::chunked;
            if (r.path == "/big") {
                reply.generated = k_big_body;
                reply.fill = [](qint64, qint64 at_most) {
                    return QByteArray(qsizetype(std::min<qint64>(at_most, 64 * 1024)), 'x');
                };
                return reply;
            }
            for (int i = 0; i < k_events; ++i)
                reply.pieces.append({ "data: {\"choices\":[{\"delta\":{\"content\":\"слово "
                        + QByteArray::number(i) + " \"}}]}\n\n",
                    k_gap_ms });
            return reply;
        });
    }
    quint16 port() const { return m_server.port(); }

private:
    test::TestServer m_server;
};

// A helper object living on a thread, to post work there.
QObject *context_on(QThread *thread)
{
    auto *o = new QObject;
    o->moveToThread(thread);
    return o;
}

template <class F> void post(QObject *context, F fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// Latency of each piece: arrival minus send, in microseconds.
std::vector<double> latencies(const std::vector<double> &arrived)
{
    std::lock_guard g(g_sent_mutex);
    std::vector<double> out;
    for (size_t i = 0; i < std::min(arrived.size(), g_sent.size()); ++i)
        out.push_back(arrived[i] - g_sent[i]);
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bare reader: the socket read at each readyRead. One stamp per event in what it read.
void bare_read(QObject *client, const QUrl &url, std::function<void(std::vector<double>)> done)
{
    post(client, [client, url, done] {
        auto *socket = new QTcpSocket(client);
        auto arrived = std::make_shared<std::vector<double>>();
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket, url] {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            socket->write("POST " + url.path().toUtf8()
                + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, arrived] {
            const QByteArray piece = socket->readAll();
            for (qsizetype n = piece.count("\n\n"); n > 0; --n)
                arrived->push_back(now_us());
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, arrived, done] {
            done(*arrived);
            socket->deleteLater();
        });
        socket->connectToHost(QHostAddress::LocalHost, quint16(url.port()));
    });
}

QCoro::Task<void> proxy_task(std::string url, std::function<void(std::vector<double>)> done)
{
    auto arrived = std::make_shared<std::vector<double>>();
    agent::ChunkSink sink { [arrived](const std::string &chunk) {
                               const double t = now_us();
                               for (size_t pos = chunk.find("\n\n"); pos != std::string::npos;
                                    pos = chunk.find("\n\n", pos + 2))
                                   arrived->push_back(t);
                               return core::Result<void>();
                           },
        [] { return core::Result<void>(); } };
    auto streaming = agent::stream_chat(
        std::move(url), "sk-bench", "{}", std::make_shared<agent::AbortHandle>(), std::move(sink));
    auto outcome = co_await std::move(streaming);
    if (!outcome)
        std::fprintf(stderr, "proxy failed: %s\n", outcome.error().c_str());
    done(*arrived);
}

void proxy_read(QObject *client, const QUrl &url, std::function<void(std::vector<double>)> done)
{
    post(client, [client, url, done] {
        QCoro::connect(proxy_task(url.toString().toStdString(), done), client, [] {});
    });
}

std::vector<double> one_run(bool proxy, QObject *client, const QUrl &url)
{
    {
        std::lock_guard g(g_sent_mutex);
        g_sent.clear();
    }
    std::promise<std::vector<double>> result;
    auto future = result.get_future();
    auto done = [&result](std::vector<double> arrived) { result.set_value(std::move(arrived)); };
    if (proxy)
        proxy_read(client, url, done);
    else
        bare_read(client, url, done);
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return latencies(future.get());
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Bytes the allocator has handed out and not got back, over all threads: what is really held,
// apart from the free memory the allocator keeps for reuse (which the resident set counts too).
long heap_kib()
{
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

struct MemoryRun
{
    long start_kib = 0;
    long peak_kib = 0;
    long end_kib = 0;
    long heap_start_kib = 0;
    long heap_peak_kib = 0;
    qint64 bytes = 0;
};

MemoryRun memory_run(Reader reader, QObject *client, const QUrl &url)
{
    // What an earlier run freed goes back to the system, so that the resident set starts low.
    malloc_trim(0);
    MemoryRun m;
    m.start_kib = m.peak_kib = rss_kib();
    m.heap_start_kib = m.heap_peak_kib = heap_kib();
    std::atomic<qint64> bytes { 0 };
    std::atomic<bool> finished { false };
    if (reader == Reader::socket) {
        post(client, [client, url, &bytes, &finished] {
            auto *socket = new QTcpSocket(client);
            QObject::connect(socket, &QTcpSocket::connected, socket, [socket, url] {
                socket->write("POST " + url.path().toUtf8()
                    + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
            });
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                [socket, &bytes] { bytes += socket->readAll().size(); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, &finished] {
                socket->deleteLater();
                finished = true;
            });
            socket->connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        });
    } else if (reader == Reader::proxy) {
        post(client, [client, url, &bytes, &finished] {
            auto task = [](std::string u, std::atomic<qint64> *b,
                            std::atomic<bool> *f) -> QCoro::Task<void> {
                agent::ChunkSink sink { [b](const std::string &chunk) {
                                           *b += qint64(chunk.size());
                                           return core::Result<void>();
                                       },
                    [] { return core::Result<void>(); } };
                auto s = agent::stream_chat(
                    u, "", "{}", std::make_shared<agent::AbortHandle>(), std::move(sink));
                (void)co_await std::move(s);
                *f = true;
            }(url.toString().toStdString(), &bytes, &finished);
            QCoro::connect(std::move(task), client, [] {});
        });
    } else {
        post(client, [client, url, reader, &bytes, &finished] {
            auto *nam = new QNetworkAccessManager(client);
            QNetworkRequest req(url);
            req.setRawHeader("Accept-Encoding", "identity");
            req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QNetworkReply *reply = nam->post(req, QByteArray("{}"));
            if (reader == Reader::qt_bounded)
                reply->setReadBufferSize(256 * 1024);
            QObject::connect(reply, &QIODevice::readyRead, reply,
                [reply, &bytes] { bytes += reply->readAll().size(); });
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, nam, &finished] {
                reply->deleteLater();
                nam->deleteLater();
                finished = true;
            });
        });
    }
    while (!finished) {
        QThread::msleep(20);
        m.peak_kib = std::max(m.peak_kib, rss_kib());
        m.heap_peak_kib = std::max(m.heap_peak_kib, heap_kib());
    }
    m.end_kib = rss_kib();
    m.bytes = bytes;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 11;

    QThread server_thread, client_thread;
    server_thread.start();
    client_thread.start();
    QObject *server_context = context_on(&server_thread);
    std::promise<quint16> port;
    BenchServer *server = nullptr;
    post(server_context, [&] {
        server = new BenchServer;
        port.set_value(server->port());
    });
    const quint16 p = port.get_future().get();
    QObject *client = context_on(&client_thread);
    const QUrl timed(QStringLiteral("http://127.0.0.1:%1/timed").arg(p));
    const QUrl big(QStringLiteral("http://127.0.0.1:%1/big").arg(p));

    (void)one_run(false, client, timed); // warm up both paths
    (void)one_run(true, client, timed);
    std::vector<double> bare_medians, proxy_medians, added;
    for (int r = 0; r < runs; ++r) {
        const bool proxy_first = r % 2 == 1;
        double b = 0, x = 0;
        for (int side = 0; side < 2; ++side) {
            const bool proxy = (side == 0) == proxy_first;
            const std::vector<double> l = one_run(proxy, client, timed);
            if (l.size() != size_t(k_events))
                std::fprintf(stderr, "run %d: %zu of %d events\n", r, l.size(), k_events);
            (proxy ? x : b) = median(l);
        }
        bare_medians.push_back(b);
        proxy_medians.push_back(x);
        added.push_back(x - b);
        std::printf("run %2d  bare %8.1f us  proxy %8.1f us  added %7.1f us\n", r, b, x, x - b);
    }
    std::printf("\nper-chunk latency, median of %d alternated runs: bare %.1f us, proxy %.1f us, "
                "added %.1f us (run spread of the added: %.1f to %.1f us)\n",
        runs, median(bare_medians), median(proxy_medians), median(added),
        *std::min_element(added.begin(), added.end()),
        *std::max_element(added.begin(), added.end()));

    struct Side
    {
        const char *name;
        Reader reader;
        std::vector<double> rss, heap;
    };
    Side sides[] = { { "bare socket", Reader::socket, {}, {} },
        { "bare Qt reply, unbounded", Reader::qt, {}, {} },
        { "bare Qt reply, 256 KiB bound", Reader::qt_bounded, {}, {} },
        { "proxy", Reader::proxy, {}, {} } };
    constexpr int k_sides = int(std::size(sides));
    constexpr int k_rounds = 3;
    std::printf("\n");
    for (int round = 0; round < k_rounds; ++round) {
        // Each round starts one reader later, so no reader always follows the same one.
        for (int i = 0; i < k_sides; ++i) {
            Side &side = sides[(round + i) % k_sides];
            const MemoryRun m = memory_run(side.reader, client, big);
            // The server writes whole 64 KiB pieces, the last one past the 100 MB; the socket
            // also counts the head and the chunk framing.
            if (m.bytes < k_big_body)
                std::fprintf(stderr, "%s: only %lld of %lld bytes\n", side.name,
                    static_cast<long long>(m.bytes), static_cast<long long>(k_big_body));
            side.rss.push_back(double(m.peak_kib - m.start_kib));
            side.heap.push_back(double(m.heap_peak_kib - m.heap_start_kib));
            std::printf("100 MB body, %-29s: RSS %ld KiB, peak +%ld KiB; heap in use %ld KiB, "
                        "peak +%ld KiB\n",
                side.name, m.start_kib, m.peak_kib - m.start_kib, m.heap_start_kib,
                m.heap_peak_kib - m.heap_start_kib);
        }
    }
    std::printf("\nmemory over a 100 MB stream, median of %d alternated rounds:\n", k_rounds);
    for (const Side &side : sides)
        std::printf("  %-29s: RSS peak +%.0f KiB, heap peak +%.0f KiB (heap runs %.0f to %.0f)\n",
            side.name, median(side.rss), median(side.heap),
            *std::min_element(side.heap.begin(), side.heap.end()),
            *std::max_element(side.heap.begin(), side.heap.end()));

    post(server_context, [&] { delete server; });
    server_thread.quit();
    client_thread.quit();
    server_thread.wait();
    client_thread.wait();
    return 0;
}
