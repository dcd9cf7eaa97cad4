#include "fakes/tls_server.h"

#include <QSslConfiguration>

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/transfer.h"

namespace velok::test {

namespace {

// The BIO still owns the memory, so the bytes are copied out before it is freed.
QByteArray bio_text(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(n));
}

} // namespace

TestCertificate make_test_certificate()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions count from zero: 2 means v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match an IP address against the subject alternative name; CA:TRUE lets the
    // certificate serve as its own authority.
    for (auto [nid, value] : { std::pair { NID_subject_alt_name, "IP:127.0.0.1" },
             std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers everything set above, so it comes last; a later change would invalidate
    // it.
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::unique_ptr<BIO, decltype(&BIO_free)> cert_pem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(cert_pem.get(), cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return { QSslCertificate(bio_text(cert_pem.get()), QSsl::Pem),
        QSslKey(bio_text(key_pem.get()), QSsl::Ec, QSsl::Pem) };
}

void trust_for_this_process(const QSslCertificate &certificate)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(config);
    net::add_trusted_authority(certificate.toPem());
}

HttpsFileServer::HttpsFileServer(
    const TestCertificate &cert, QByteArray path, QByteArray body, QByteArray content_type)
    : m_server(0, &cert)
    , m_path(std::move(path))
{
    m_server.otherwise([this, body = std::move(body), type = std::move(content_type)](
                           const TestServer::Request &r) {
        ++m_requests;
        // The target includes the query, so with the path "/a" a request for "/a?x=1" gets the
        // 404. It is counted all the same.
        const bool found = r.target == m_path;
        return TestServer::Reply::text(found ? 200 : 404, found ? type : QByteArray("text/plain"),
            found ? body : QByteArray("nope"));
    });
}

QByteArray HttpsFileServer::url() const
{
    return m_server.url(m_path);
}

} // namespace velok::test
