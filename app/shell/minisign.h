#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>

#include "core/result.h"

namespace velok::shell {

// A minisign public key: its 8-byte key id and the Ed25519 public key.
struct MinisignPublicKey
{
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// Reads a public key given as the text of a minisign public-key file (an untrusted-comment line,
// then the key line) or as that key line alone.
core::Result<MinisignPublicKey> parse_minisign_public_key(const QByteArray &text);
// The same for the Base64 of the whole key file, as the updater's configuration holds it.
core::Result<MinisignPublicKey> parse_minisign_public_key_base64(const QByteArray &base64);

// Checks a minisign signature file (untrusted comment, signature, trusted comment, global
// signature) over `message`: "Ed" signs the message itself, "ED" its BLAKE2b-512 hash; the
// global signature covers the signature and the trusted comment.
core::Result<void> verify_minisign(
    const MinisignPublicKey &key, const QByteArray &signature_file, const QByteArray &message);

} // namespace velok::shell
