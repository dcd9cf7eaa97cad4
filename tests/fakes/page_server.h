#pragma once

#include <QByteArray>
#include <QMap>
#include <QTcpServer>

namespace velok::test {

// Serves fixed HTML pages on 127.0.0.1, one request per connection; other paths get 404.
class PageServer : public QObject
{
    Q_OBJECT
public:
    PageServer();
    void add(const QString &path, const QByteArray &html) { m_pages.insert(path, html); }
    QString url(const QString &path) const;
    int requests(const QString &path) const { return m_count.value(path); }

private:
    void serve(QTcpSocket *socket);

    QTcpServer m_server;
    QMap<QString, QByteArray> m_pages;
    QMap<QString, int> m_count;
};

} // namespace velok::test
