#pragma once

#include <memory>

#include "os/data_protection.h"

namespace velok::test {

// Wraps by prefixing an owner tag; a blob of another owner, or a forced failure, does not
// unwrap.
class FakeProtection : public os::DataProtection
{
public:
    QByteArray owner = "user-a";
    bool fail_protect = false;
    bool fail_unprotect = false;
    // The wrapping key exists but cannot be used (damaged, or its keyring does not answer).
    bool key_unavailable = false;

    std::optional<QByteArray> protect(const QByteArray &plain) override
    {
        if (fail_protect)
            return std::nullopt;
        return "FAKE:" + owner + ":" + plain;
    }
    std::optional<QByteArray> unprotect(const QByteArray &blob) override
    {
        const QByteArray head = "FAKE:" + owner + ":";
        if (fail_unprotect || key_unavailable || !blob.startsWith(head))
            return std::nullopt;
        return blob.mid(head.size());
    }
    KeyAccess key_access(const QByteArray &) override
    {
        return key_unavailable ? KeyAccess::unavailable : KeyAccess::usable;
    }
};

// Installs a fake layer for one test and puts the system one back afterwards.
struct FakeProtectionScope
{
    std::shared_ptr<FakeProtection> layer = std::make_shared<FakeProtection>();
    FakeProtectionScope() { os::set_data_protection(layer); }
    ~FakeProtectionScope() { os::set_data_protection(nullptr); }
};

} // namespace velok::test
