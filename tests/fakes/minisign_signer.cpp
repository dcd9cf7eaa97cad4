/*
 * Makes an Ed25519 key pair with libsodium and writes its public key and its signatures in
 * minisign's text layout. The constructor fills the keys and a random key id once, and the other
 * methods only read them, so everything one object produces carries the same id and belongs to the
 * same key.
 */
#include "fakes/minisign_signer.h"

#include <cstdlib>
#include <sodium.h>

namespace velok::test {

MinisignSigner::MinisignSigner()
{
    // A repeated call returns 1, not an error, so a process can make several signers.
    if (sodium_init() < 0)
        std::abort();
    crypto_sign_keypair(m_public.data(), m_secret.data());
    randombytes_buf(m_key_id.data(), m_key_id.size());
}

QByteArray MinisignSigner::public_key_file() const
{
    QByteArray raw("Ed");
    raw.append(reinterpret_cast<const char *>(m_key_id.data()), 8);
    raw.append(reinterpret_cast<const char *>(m_public.data()), 32);
    QByteArray id_hex;
    // The id is printed from its last byte to its first, as a little-endian number: bytes 01 02 …
    // 08 give "0807060504030201". The padding keeps a leading zero, so 0x0a stays two digits.
    for (int i = 7; i >= 0; --i)
        id_hex += QByteArray::number(m_key_id[std::size_t(i)], 16).rightJustified(2, '0');
    return "untrusted comment: minisign public key " + id_hex.toUpper() + "\n" + raw.toBase64()
        + "\n";
}

QByteArray MinisignSigner::sign(
    const QByteArray &message, bool prehashed, const QByteArray &trusted_comment) const
{
    unsigned char signature[crypto_sign_BYTES];
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
            reinterpret_cast<const unsigned char *>(message.constData()),
            std::size_t(message.size()), nullptr, 0);
        crypto_sign_detached(signature, nullptr, digest, sizeof digest, m_secret.data());
    } else {
        crypto_sign_detached(signature, nullptr,
            reinterpret_cast<const unsigned char *>(message.constData()),
            std::size_t(message.size()), m_secret.data());
    }
    // The tag tells a verifier whether to hash the message before checking, so it must match the
    // branch taken above.
    QByteArray sig(prehashed ? "ED" : "Ed");
    sig.append(reinterpret_cast<const char *>(m_key_id.data()), 8);
    sig.append(reinterpret_cast<const char *>(signature), sizeof signature);

    // The second signature covers the 64 bytes of the first one followed by the trusted comment,
    // which ties the comment to this signature.
    QByteArray global_message(reinterpret_cast<const char *>(signature), sizeof signature);
    global_message += trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
        reinterpret_cast<const unsigned char *>(global_message.constData()),
        std::size_t(global_message.size()), m_secret.data());
    return "untrusted comment: signature from minisign secret key\n" + sig.toBase64()
        + "\ntrusted comment: " + trusted_comment + "\n"
        + QByteArray(reinterpret_cast<const char *>(global), sizeof global).toBase64() + "\n";
}

} // namespace velok::test
