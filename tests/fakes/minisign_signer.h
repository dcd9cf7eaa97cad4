#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>

namespace velok::test {

// A minisign key pair made for one test, signing the way the minisign tool does.
class MinisignSigner
{
public:
    MinisignSigner();
    // The text of the public-key file (comment line and key line), and its Base64 as the
    // updater's configuration holds it.
    QByteArray public_key_file() const;
    QByteArray public_key_base64() const { return public_key_file().toBase64(); }
    // The text of a signature file over `message`; `prehashed` signs its BLAKE2b-512 ("ED").
    QByteArray sign(const QByteArray &message, bool prehashed = true,
        const QByteArray &trusted_comment = "timestamp:1748779200\tfile:velok-app.tar.gz") const;

private:
    std::array<std::uint8_t, 8> m_key_id {};
    std::array<std::uint8_t, 32> m_public {};
    std::array<std::uint8_t, 64> m_secret {};
};

} // namespace velok::test
