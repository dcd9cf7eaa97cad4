#pragma once

#include <QByteArray>
#include <QNetworkCookie>
#include <QString>

#include <string>

namespace velok::test {

// An unsigned token whose payload is `claims` (base64url, without padding unless asked).
inline std::string unsigned_jwt(
    const std::string &claims, bool padded = false, const char *signature = ".c2ln")
{
    const auto padding = padded ? QByteArray::KeepTrailingEquals : QByteArray::OmitTrailingEquals;
    return "eyJhbGciOiJub25lIn0."
        + QByteArray::fromStdString(claims)
              .toBase64(QByteArray::Base64UrlEncoding | padding)
              .toStdString()
        + signature;
}

// A cookie as the store lists it.
inline QNetworkCookie store_cookie(
    const char *name, const char *value, const char *domain, const char *path = "/")
{
    QNetworkCookie c(name, value);
    c.setDomain(QString::fromUtf8(domain));
    c.setPath(QString::fromUtf8(path));
    return c;
}

} // namespace velok::test
