#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>

#include <functional>

namespace velok::test {

// A loopback model hub on the thread that made it: a repository's file listing
// ("/api/models/<repo>/tree/main"), its files ("/<repo>/resolve/main/<path>", answered with a
// redirect to "/cdn/<repo>/<path>" as the real hub does, with ranges), and the model search
// ("/api/models?author=…"). A file's body goes out in pieces with a pause between them, so a
// download shows progress and can be cut off.
class ModelHubFake : public QObject
{
    Q_OBJECT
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
    };

    ModelHubFake();
    QByteArray base() const; // "http://127.0.0.1:<port>"

    void add(const QByteArray &repo, const QByteArray &path, File file);
    void set_listing_status(const QByteArray &repo, int status) { m_listing_status[repo] = status; }
    void set_search_reply(QByteArray body) { m_search = std::move(body); }
    // The body is sent in pieces of this size, this many milliseconds apart.
    void set_pace(int piece, int pause_ms)
    {
        m_piece = piece;
        m_pause = pause_ms;
    }

    // Every request path (with its query), in order.
    QList<QByteArray> requests() const { return m_requests; }
    int count(const QByteArray &prefix) const;
    QList<QByteArray> ranges() const { return m_ranges; }

private:
    void serve(class QTcpSocket *socket, const QByteArray &method, const QByteArray &target,
        const QByteArray &range);
    void send_body(QTcpSocket *socket, QByteArray body, qint64 break_after);

    QTcpServer m_server;
    QMap<QByteArray, QList<std::pair<QByteArray, File>>> m_repos;
    QMap<QByteArray, int> m_listing_status;
    QByteArray m_search = "[]";
    int m_piece = 1 << 20;
    int m_pause = 0;
    QList<QByteArray> m_requests;
    QList<QByteArray> m_ranges;
};

} // namespace velok::test
