#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace velok::os {

// Wraps small secrets so that only the current user can unwrap them again. Failures carry no
// text: callers word their own.
class DataProtection
{
public:
    // Whether the key a blob names can be had, for telling why a blob does not unwrap.
    enum class KeyAccess {
        usable, // the key is there: a blob that fails is foreign or damaged
        missing, // the key is gone for good: nothing it wrapped opens again
        unavailable, // the key exists but cannot be used now (damaged, exposed, not answering)
    };

    virtual ~DataProtection() = default;
    virtual std::optional<QByteArray> protect(const QByteArray &plain) = 0;
    virtual std::optional<QByteArray> unprotect(const QByteArray &blob) = 0;
    virtual KeyAccess key_access(const QByteArray &blob)
    {
        (void)blob;
        return KeyAccess::usable;
    }
};

// The layer in use: the user-key layer below unless a test put another one in.
DataProtection &data_protection();
// Replaces the layer for the rest of the process; nullptr goes back to the user-key layer.
void set_data_protection(std::shared_ptr<DataProtection> layer);

// Where the per-user wrapping key lives when no keyring answers: a file readable only by the
// user, in the user's configuration folder.
std::optional<QString> wrapping_key_file();

// Blobs sealed under a per-user 256-bit wrapping key. The key is kept by the Secret Service
// when a keyring answers on the session bus, else in `wrapping_key_file()`. A blob names the
// user and the place of its key, so a blob of another user or of a keyring that is gone fails
// to unwrap instead of being read under a fresh key.
class UserKeyProtection : public DataProtection
{
public:
    std::optional<QByteArray> protect(const QByteArray &plain) override;
    std::optional<QByteArray> unprotect(const QByteArray &blob) override;
    KeyAccess key_access(const QByteArray &blob) override;
};

} // namespace velok::os
