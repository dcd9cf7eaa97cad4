#include "fakes/model_hub_fake.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace velok::test {

ModelHubFake::ModelHubFake()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                QByteArray range;
                for (const QByteArray &line : lines)
                    if (line.toLower().startsWith("range:"))
                        range = line.mid(6).trimmed();
                buffer->clear();
                serve(socket, first.value(0), first.value(1), range);
            });
        }
    });
}

QByteArray ModelHubFake::base() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort());
}

void ModelHubFake::add(const QByteArray &repo, const QByteArray &path, File file)
{
    m_repos[repo].append({ path, std::move(file) });
}

int ModelHubFake::count(const QByteArray &prefix) const
{
    int n = 0;
    for (const QByteArray &r : m_requests)
        n += r.startsWith(prefix);
    return n;
}

void ModelHubFake::serve(
    QTcpSocket *socket, const QByteArray &method, const QByteArray &target, const QByteArray &range)
{
    m_requests.append(target);
    if (!range.isEmpty())
        m_ranges.append(target + " " + range);
    auto reply = [socket](int status, const QByteArray &headers, const QByteArray &body) {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " Fake\r\n" + headers
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
            + body);
        socket->disconnectFromHost();
    };
    const QByteArray path = target.split('?').value(0);
    if (path == "/api/models") {
        reply(200, "Content-Type: application/json\r\n", m_search);
        return;
    }
    if (path.startsWith("/api/models/") && path.endsWith("/tree/main")) {
        const QByteArray repo = path.mid(12, path.size() - 12 - 10);
        if (const int status = m_listing_status.value(repo, 200); status != 200) {
            reply(status, {}, "{\"error\":\"no\"}");
            return;
        }
        QJsonArray listing;
        QSet<QByteArray> folders;
        for (const auto &[file_path, file] : m_repos.value(repo)) {
            // The hub lists folders too; they are no files.
            const qsizetype slash = file_path.lastIndexOf('/');
            if (slash > 0 && !folders.contains(file_path.left(slash))) {
                folders.insert(file_path.left(slash));
                listing.append(QJsonObject { { "type", "directory" },
                    { "path", QString::fromUtf8(file_path.left(slash)) }, { "size", 0 } });
            }
            QJsonObject entry { { "type", "file" }, { "path", QString::fromUtf8(file_path) },
                { "size", double(file.listed_size >= 0 ? file.listed_size : file.body.size()) } };
            if (!file.sha256.isEmpty())
                entry["lfs"] = QJsonObject { { "oid", QString::fromLatin1(file.sha256) } };
            listing.append(entry);
        }
        reply(200, "Content-Type: application/json\r\n", QJsonDocument(listing).toJson());
        return;
    }
    const qsizetype resolve = path.indexOf("/resolve/main/");
    if (resolve > 0) {
        reply(
            302, "Location: /cdn" + path.left(resolve) + "/" + path.mid(resolve + 14) + "\r\n", {});
        return;
    }
    if (path.startsWith("/cdn/")) {
        for (auto it = m_repos.begin(); it != m_repos.end(); ++it)
            for (const auto &[file_path, file] : it.value()) {
                if (path != "/cdn/" + it.key() + "/" + file_path)
                    continue;
                if (file.status != 200) {
                    reply(file.status, {}, "gone");
                    return;
                }
                qint64 from = 0;
                if (range.startsWith("bytes=") && range.endsWith('-'))
                    from = range.mid(6, range.size() - 7).toLongLong();
                if (from > 0 && from >= file.body.size()) {
                    reply(416, {}, "");
                    return;
                }
                QByteArray head
                    = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
                const QByteArray body = file.body.mid(from);
                head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
                if (from > 0)
                    head += "Content-Range: bytes " + QByteArray::number(from) + "-"
                        + QByteArray::number(file.body.size() - 1) + "/"
                        + QByteArray::number(file.body.size()) + "\r\n";
                socket->write(head + "Connection: close\r\n\r\n");
                send_body(socket, body,
                    file.break_after < 0 ? -1 : std::max<qint64>(0, file.break_after - from));
                return;
            }
    }
    Q_UNUSED(method);
    reply(404, {}, "Entry not found");
}

void ModelHubFake::send_body(QTcpSocket *socket, QByteArray body, qint64 break_after)
{
    QPointer<QTcpSocket> guard(socket);
    auto rest = std::make_shared<QByteArray>(std::move(body));
    auto sent = std::make_shared<qint64>(0);
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, guard, rest, sent, break_after, step] {
        if (!guard)
            return;
        if (rest->isEmpty() || (break_after >= 0 && *sent >= break_after)) {
            if (break_after >= 0)
                guard->abort();
            else
                guard->disconnectFromHost();
            return;
        }
        qint64 n = std::min<qint64>(m_piece, rest->size());
        if (break_after >= 0)
            n = std::min(n, break_after - *sent);
        guard->write(rest->left(n));
        guard->flush();
        rest->remove(0, n);
        *sent += n;
        QTimer::singleShot(m_pause, guard, *step);
    };
    (*step)();
}

} // namespace velok::test
