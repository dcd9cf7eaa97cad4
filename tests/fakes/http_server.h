#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace velok::test {

// A small HTTP server on 127.0.0.1 for tests: fixed answers by path, bodies sent in pieces.
class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/octet-stream";
        bool content_length = true; // false: the body ends when the connection closes
        int pieces = 1; // the body goes out in this many writes, apart in time
        int piece_gap_ms = 10;
    };

    FakeHttpServer();
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path) const;
    void answer(const QString &path, Answer answer) { m_answers.insert(path, std::move(answer)); }
    // Requests seen per path (any thread may read after the test's waits).
    int requests(const QString &path) const { return m_requests.value(path); }

private:
    void serve(class QTcpSocket *socket);
    QTcpServer m_server;
    QMap<QString, Answer> m_answers;
    QMap<QString, int> m_requests;
};

} // namespace velok::test
