#pragma once

#include <QByteArray>

#include <optional>

namespace velok::os {

// The per-user wrapping key kept by the Secret Service (a keyring on the session bus). With
// `create`, a missing key is made and stored. Nothing when no keyring answers, when it holds
// no key (and none was to be made) or when storing fails.
std::optional<QByteArray> keyring_wrapping_key(bool create);

enum class KeyringKey {
    present,
    missing, // the keyring answers and holds no key
    unavailable, // no keyring answers, or the key it holds is damaged
};
// What the keyring holds, without making a key.
KeyringKey keyring_key_state();

} // namespace velok::os
