#include "os/secret_service.h"

#include <cstdlib>
#include <optional>

// Qt's "signals" keyword clashes with a GLib member name; this file uses no Qt signals.
#undef signals
#include <libsecret/secret.h>

#include "core/crypto.h"
#include "core/shared_library.h"

namespace velok::os {

namespace {

const SecretSchema *schema()
{
    static const SecretSchema s = { "app.velok.DataProtection", SECRET_SCHEMA_NONE,
        {
            { "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
    return &s;
}

constexpr char k_purpose[] = "wrapping-key";

// libsecret's calls, from the library loaded when the keyring is first asked, rather than with
// the program: it and the GLib libraries it brings lengthen the dynamic loader's work before
// `main`, and a start without a session bus never asks.
struct SecretApi
{
    decltype(&::secret_password_lookup_sync) lookup_sync = nullptr;
    decltype(&::secret_password_store_sync) store_sync = nullptr;
    decltype(&::secret_password_free) free = nullptr;
};

// Nothing when the library or one of its calls is missing: there is no keyring then.
const SecretApi *secret_api()
{
    static const std::optional<SecretApi> api = []() -> std::optional<SecretApi> {
        void *library = core::open_shared_library("libsecret-1.so.0");
        if (!library)
            return std::nullopt;
        SecretApi a;
        if (!core::bind_shared_symbol(library, a.lookup_sync, "secret_password_lookup_sync")
            || !core::bind_shared_symbol(library, a.store_sync, "secret_password_store_sync")
            || !core::bind_shared_symbol(library, a.free, "secret_password_free"))
            return std::nullopt;
        return a;
    }();
    return api ? &*api : nullptr;
}

bool session_bus_present()
{
    // Without a session bus libsecret would try to autolaunch one; there is no keyring then.
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

std::optional<QByteArray> decode(const gchar *text)
{
    const QByteArray key = QByteArray::fromBase64(QByteArray(text));
    if (key.size() != core::k_gcm_key_size)
        return std::nullopt;
    return key;
}

// The key the keyring holds, and what it holds when that is no key.
std::optional<QByteArray> lookup(KeyringKey &state)
{
    state = KeyringKey::unavailable;
    if (!session_bus_present())
        return std::nullopt;
    const SecretApi *api = secret_api();
    if (!api)
        return std::nullopt;
    GError *error = nullptr;
    gchar *found = api->lookup_sync(schema(), nullptr, &error, "purpose", k_purpose, nullptr);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!found) {
        state = KeyringKey::missing;
        return std::nullopt;
    }
    auto key = decode(found);
    api->free(found);
    if (key)
        state = KeyringKey::present;
    return key;
}

} // namespace

KeyringKey keyring_key_state()
{
    KeyringKey state;
    lookup(state);
    return state;
}

std::optional<QByteArray> keyring_wrapping_key(bool create)
{
    KeyringKey state;
    if (auto key = lookup(state))
        return key;
    // A key is made only where the keyring answers and holds none: never in place of one.
    if (state != KeyringKey::missing || !create)
        return std::nullopt;
    const auto key = core::random_bytes(core::k_gcm_key_size);
    if (!key)
        return std::nullopt;
    const QByteArray text = key->toBase64();
    GError *error = nullptr;
    // A missing key was looked up through the library, so it is loaded.
    const gboolean stored
        = secret_api()->store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Velok App data protection",
            text.constData(), nullptr, &error, "purpose", k_purpose, nullptr);
    if (error)
        g_error_free(error);
    if (!stored)
        return std::nullopt;
    return key;
}

} // namespace velok::os
