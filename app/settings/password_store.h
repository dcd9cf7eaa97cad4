#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/locked.h"
#include "core/result.h"

namespace velok::settings {

// One saved login. The password exists only as `secret`: the Base64 text of its blob wrapped
// for the current user.
struct PasswordEntry
{
    std::uint64_t id = 0;
    std::string origin;
    std::string username;
    std::string secret;
    std::uint64_t created = 0; // seconds since 1970
    std::uint64_t used = 0; // seconds since 1970 of the last replacement, 0 until then
};

// The content of "passwords.json".
struct PasswordData
{
    std::vector<PasswordEntry> entries; // in the order first saved
    std::vector<std::string> never; // origins never offered, in the order added
};

// The one login waiting for the user's decision; memory only.
struct PendingOffer
{
    std::string origin;
    std::string username; // as the page sent it
    std::string password;
    std::chrono::steady_clock::time_point time;
    std::uint32_t tab = 0;
    bool announced = false;
};

struct Login
{
    std::string username;
    std::string password;
};

// The clocks the store reads; tests put in their own.
struct PasswordClock
{
    std::function<std::chrono::steady_clock::time_point()> monotonic
        = [] { return std::chrono::steady_clock::now(); };
    std::function<std::int64_t()> wall_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// The saved logins and the pending offer, each behind its own lock. No operation holds both
// locks at once, nor either with the settings lock.
struct PasswordStore
{
    struct Saved
    {
        PasswordData data;
        // The file's content as this process last read or wrote it: a save writes only what
        // differs from it over what the file holds by then.
        PasswordData on_disk;
    };

    QString path;
    PasswordClock clock;
    core::Locked<Saved> saved;
    core::Locked<std::optional<PendingOffer>> pending;
};

// The file's text (two-space indentation, no trailing line feed) and its strict reader: a
// missing required key, a key given twice or a wrong type fails the whole text.
std::string passwords_file_text(const PasswordData &data);
std::optional<PasswordData> parse_passwords(std::string_view text);

// Reads "passwords.json" (sealed or plain, which is sealed in place); an unreadable file gives
// an empty store.
std::shared_ptr<PasswordStore> load_passwords(const QString &path);

// Origin of the calling web view's page: only tab views showing an http or https page.
std::optional<std::string> page_origin(const QString &label, const QString &url);

// Standard padded Base64 of the wrapped password, and back (canonical text only, UTF-8 result).
std::optional<std::string> protect_secret(std::string_view password);
std::optional<std::string> reveal_secret(std::string_view secret);

// The logins saved for exactly this origin, most recently saved or replaced first; entries whose
// secret cannot be revealed are left out.
std::vector<Login> logins_for_origin(PasswordStore &store, std::string_view origin);

// The offer as the UI sees it: never the password.
json pending_offer_json(PasswordStore &store, const PendingOffer &offer);

// A login a page reported. Refusals are silent; returns whether the offer was recorded.
struct OfferRequest
{
    bool private_window = false;
    std::optional<std::string> origin;
    std::optional<std::uint32_t> tab;
    std::string username;
    std::string password;
    // Read only when the cheaper checks before it pass.
    std::function<bool()> saving_enabled;
};
bool record_offer(PasswordStore &store, const OfferRequest &request);

// Marks the tab's pending offer announced (once, while it is under a minute old) and returns
// the payload of "password:offer".
std::optional<json> announce_password_offer(PasswordStore &store, std::uint32_t tab);
// Drops the tab's offer unless it has been announced.
void forget_tab_offer(PasswordStore &store, std::uint32_t tab);
// The announced pending offer, or null.
json pending_offer(PasswordStore &store);

inline constexpr char k_saved_message[] = "Пароль сохранён";
inline constexpr char k_protect_failed_message[] = "Не удалось зашифровать пароль";

// Takes the pending offer and carries out "save", "never" or anything else (dismiss). A save
// that cannot be written fails with the store's text; the change stays in memory.
core::Result<std::string> decide_offer(
    PasswordStore &store, std::string_view action, const std::optional<std::string> &username);

// {"entries": [{id, origin, username}] by origin then user name, "never": [...]}.
json password_list_json(PasswordStore &store);
std::optional<std::string> reveal_entry(PasswordStore &store, std::uint64_t id);
// A failed write keeps the change in memory and gives the store's failure text.
core::Result<void> delete_passwords(
    PasswordStore &store, std::optional<std::uint64_t> id, const std::optional<std::string> &never);

} // namespace velok::settings
