/*
 * Reads minisign public keys and checks a message against a minisign signature file with
 * libsodium. A key text is split into lines, decoded as strict Base64 and cut into key id and
 * Ed25519 key. verify_minisign takes the signature file apart in the same way, then checks two
 * signatures: one over the message, one over the trusted comment. A failing step returns its error
 * at once, so success means both matched the given key.
 */
#include "shell/minisign.h"

#include <QList>

#include <cstring>
#include <sodium.h>

namespace velok::shell {

namespace {

bool sodium_ready()
{
    // sodium_init gives 0 on the first start, 1 when already started and -1 on failure. The static
    // keeps that answer, so a failed start is not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

QList<QByteArray> text_lines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        lines.push_back(line);
    }
    // Blank lines at the end are dropped so that a final newline does not change the line count,
    // which the callers test; blank lines elsewhere still count.
    while (!lines.isEmpty() && lines.back().trimmed().isEmpty())
        lines.pop_back();
    return lines;
}

// Strict Base64: a character outside the alphabet is an error, not skipped.
core::Result<QByteArray> strict_base64(const QByteArray &text)
{
    auto decoded = QByteArray::fromBase64Encoding(
        text.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return core::fail("not Base64");
    return *decoded;
}

} // namespace

core::Result<MinisignPublicKey> parse_minisign_public_key(const QByteArray &text)
{
    const QList<QByteArray> lines = text_lines(text);
    if (lines.isEmpty())
        return core::fail("the update key is empty");
    QByteArray key_line = lines.back();
    // A single line is the bare key; with two, the first must be the comment.
    if (lines.size() > 2 || (lines.size() == 2 && !lines[0].startsWith("untrusted comment:")))
        return core::fail("the update key is not a minisign public key");
    auto raw = strict_base64(key_line);
    // The 42 bytes are "Ed" (2), the key id (8) and the key (32). The copies below rely on this
    // size check.
    if (!raw || raw->size() != 42 || raw->left(2) != "Ed")
        return core::fail("the update key is not a minisign public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->constData() + 2, 8);
    std::memcpy(key.key.data(), raw->constData() + 10, 32);
    return key;
}

// Here the whole key text is wrapped in Base64 once more, so its key line is decoded twice.
core::Result<MinisignPublicKey> parse_minisign_public_key_base64(const QByteArray &base64)
{
    auto file = strict_base64(base64);
    if (!file)
        return core::fail("the update key is not Base64");
    return parse_minisign_public_key(*file);
}

core::Result<void> verify_minisign(
    const MinisignPublicKey &key, const QByteArray &signature_file, const QByteArray &message)
{
    if (!sodium_ready())
        return core::fail("the signature library cannot start");
    const QList<QByteArray> lines = text_lines(signature_file);
    constexpr char trusted_prefix[] = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].startsWith("untrusted comment:")
        || !lines[2].startsWith(trusted_prefix))
        return core::fail("the update signature is not a minisign signature");
    auto sig = strict_base64(lines[1]);
    auto global = strict_base64(lines[3]);
    // The first is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all; the second is
    // a bare signature.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return core::fail("the update signature is not a minisign signature");
    const QByteArray algorithm = sig->left(2);
    if (algorithm != "Ed" && algorithm != "ED")
        return core::fail("the update signature uses an unknown algorithm");
    if (std::memcmp(sig->constData() + 2, key.key_id.data(), 8) != 0)
        return core::fail("the update is signed with another key");

    const auto *signature = reinterpret_cast<const unsigned char *>(sig->constData() + 10);
    int bad;
    // "ED" signs the 64-byte BLAKE2b hash of the message, "Ed" the message itself.
    if (algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
            reinterpret_cast<const unsigned char *>(message.constData()),
            std::size_t(message.size()), nullptr, 0);
        bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(signature,
            reinterpret_cast<const unsigned char *>(message.constData()),
            std::size_t(message.size()), key.key.data());
    }
    if (bad)
        return core::fail("the update's signature does not match");

    // The trusted comment is signed together with the signature itself.
    QByteArray signed_comment = sig->mid(10, 64);
    // sizeof counts the closing NUL, so 18 - 1 = 17 prefix characters are skipped and only the
    // comment's own text is checked.
    signed_comment += lines[2].mid(qsizetype(sizeof trusted_prefix - 1));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(global->constData()),
            reinterpret_cast<const unsigned char *>(signed_comment.constData()),
            std::size_t(signed_comment.size()), key.key.data()))
        return core::fail("the update's signature comment does not match");
    return {};
}

} // namespace velok::shell
