/*
 * Random bytes and authenticated encryption on OpenSSL's EVP calls, with failure reported as an
 * empty optional. Sealing and opening run in parallel steps: check the sizes, set key and nonce,
 * feed the associated data, then the text, then settle the tag. The nonce is not part of the
 * sealed output, so the caller has to keep it for opening, and must not use one twice with the
 * same key.
 */
#include "core/crypto.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velok::core {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

// GCM counts blocks in 32 bits: one message stays below 2^36 bytes.
constexpr qint64 k_gcm_max_plain = (qint64(1) << 36) - 32;

} // namespace

std::optional<QByteArray> random_bytes(int count)
{
    QByteArray out(count, '\0');
    // A count of zero succeeds with an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> gcm_seal(
    const QByteArray &key, const QByteArray &nonce, const QByteArray &plain, const QByteArray &aad)
{
    if (key.size() != k_gcm_key_size || nonce.size() != k_gcm_nonce_size
        || plain.size() > k_gcm_max_plain)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
        return std::nullopt;
    int n = 0;
    // A null output pointer marks the input as associated data: the tag covers it, but it does not
    // appear in the result.
    if (!aad.isEmpty()
        && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), int(aad.size())) != 1)
        return std::nullopt;
    QByteArray out(plain.size() + k_gcm_tag_size, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    qsizetype done = 0;
    // EVP takes int lengths: feed large inputs in pieces.
    while (done < plain.size()) {
        // At most 1 GiB a round: 2.5 GiB go in as 1, 1 and 0.5.
        const int piece = int(std::min<qsizetype>(plain.size() - done, 1 << 30));
        if (EVP_EncryptUpdate(ctx.get(), o + done, &n, bytes(plain) + done, piece) != 1)
            return std::nullopt;
        done += n;
    }
    // GCM writes no more bytes here, but the tag can be read only after this call.
    if (EVP_EncryptFinal_ex(ctx.get(), o + done, &n) != 1)
        return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, k_gcm_tag_size, o + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> gcm_open(
    const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed, const QByteArray &aad)
{
    if (key.size() != k_gcm_key_size || nonce.size() != k_gcm_nonce_size
        || sealed.size() < k_gcm_tag_size)
        return std::nullopt;
    // Sealed data of exactly 16 bytes is an empty plaintext with its tag, so zero is a valid
    // length.
    const qsizetype len = sealed.size() - k_gcm_tag_size;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
        return std::nullopt;
    int n = 0;
    if (!aad.isEmpty()
        && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), int(aad.size())) != 1)
        return std::nullopt;
    QByteArray out(len, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    qsizetype done = 0;
    while (done < len) {
        const int piece = int(std::min<qsizetype>(len - done, 1 << 30));
        if (EVP_DecryptUpdate(ctx.get(), o + done, &n, bytes(sealed) + done, piece) != 1)
            return std::nullopt;
        done += n;
    }
    // A copy, because the control call takes a pointer that is not const.
    QByteArray tag = sealed.right(k_gcm_tag_size);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, k_gcm_tag_size, tag.data()) != 1)
        return std::nullopt;
    // The tag is compared here. Until this succeeds the bytes in `out` are unverified, so they
    // must not be returned or used earlier.
    if (EVP_DecryptFinal_ex(ctx.get(), o + done, &n) != 1)
        return std::nullopt;
    return out;
}

} // namespace velok::core
