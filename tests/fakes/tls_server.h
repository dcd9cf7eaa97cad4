#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

#include "fakes/test_server.h"

namespace velok::test {

// A certificate for 127.0.0.1 made for this run, with its key.
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
};
TestCertificate make_test_certificate();
// Makes this process's TLS clients trust the certificate, as if a CA had issued it.
void trust_for_this_process(const QSslCertificate &certificate);

// An HTTPS server on 127.0.0.1 answering every GET with one body (404 for other paths); a layer
// on TestServer.
class HttpsFileServer : public QObject
{
    Q_OBJECT
public:
    HttpsFileServer(const TestCertificate &cert, QByteArray path, QByteArray body,
        QByteArray content_type = "text/plain");
    QByteArray url() const;
    int requests() const { return m_requests; }

private:
    TestServer m_server;
    QByteArray m_path;
    int m_requests = 0;
};

} // namespace velok::test
