#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <utility>

#include "fakes/test_server.h"

namespace velok::test {

// A loopback model hub: a repository's file listing ("/api/models/<repo>/tree/main"), its files
// ("/<repo>/resolve/main/<path>", answered with a redirect to "/cdn/<repo>/<path>" as the real
// hub does, with ranges), and the model search ("/api/models?author=…"). A file's body goes out
// in pieces with a pause between them, so a download shows progress and can be cut off. A layer
// on TestServer. Lives on the thread that made it.
class ModelHubFake
{
public:
    struct File
    {
        File(
            QByteArray body = {}, qint64 listed_size = -1, QByteArray sha256 = {}, int status = 200)
            : body(std::move(body))
            , listed_size(listed_size)
            , sha256(std::move(sha256))
            , status(status)
        { }
        QByteArray body;
        qint64 listed_size = -1; // the size the listing gives; -1: the body's own
        QByteArray sha256; // given in the listing when set
        int status = 200; // of the file's address
        qint64 break_after = -1; // the connection ends after this many body bytes
        // A body of this many bytes made as the client takes it (TestServer::Reply::pattern's
        // bytes), in place of `body`: large files without holding them in memory.
        qint64 generated = 0;
    };

    ModelHubFake();
    QByteArray base() const { return m_server.url(); } // "http://127.0.0.1:<port>"

    void add(const QByteArray &repo, const QByteArray &path, File file);
    void set_listing_status(const QByteArray &repo, int status) { m_listing_status[repo] = status; }
    void set_search_reply(QByteArray body) { m_search = std::move(body); }
    // The body is sent in pieces of this size, this many milliseconds apart.
    void set_pace(int piece, int pause_ms)
    {
        m_piece = piece;
        m_pause = pause_ms;
    }
    // Takes every request and answers none: the hub has stalled.
    void set_silent(bool silent) { m_silent = silent; }
    // Stops listening and cuts what is open: the hub is down.
    void close() { m_server.close(); }

    // Every request target (path and query), in order.
    QList<QByteArray> requests() const;
    int count(const QByteArray &prefix) const;
    // "<target> <range>" of every request that asked for a range.
    QList<QByteArray> ranges() const;

private:
    TestServer::Reply serve(const TestServer::Request &request) const;
    TestServer::Reply listing(const QByteArray &repo) const;
    TestServer::Reply file(const File &file, const QByteArray &range) const;

    TestServer m_server;
    QMap<QByteArray, QList<std::pair<QByteArray, File>>> m_repos;
    QMap<QByteArray, int> m_listing_status;
    QByteArray m_search = "[]";
    int m_piece = 1 << 20;
    int m_pause = 0;
    bool m_silent = false;
};

} // namespace velok::test
