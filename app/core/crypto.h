#pragma once

#include <QByteArray>

#include <optional>

namespace velok::core {

inline constexpr int k_gcm_key_size = 32;
inline constexpr int k_gcm_nonce_size = 12;
inline constexpr int k_gcm_tag_size = 16;

// Bytes from the system's random source; nothing when it fails.
std::optional<QByteArray> random_bytes(int count);

// AES-256-GCM with a 96-bit nonce: the ciphertext followed by the 16-byte tag.
std::optional<QByteArray> gcm_seal(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &plain, const QByteArray &aad = {});
// The plaintext, or nothing when the key, nonce, data or tag do not match.
std::optional<QByteArray> gcm_open(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &sealed, const QByteArray &aad = {});

} // namespace velok::core
