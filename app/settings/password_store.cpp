/*
 * Keeps saved logins in memory and in a sealed JSON file, and carries one page-reported login from
 * its report to the user's decision. The login waits in the pending slot until it is announced and
 * then decided; saving wraps its password and adds it to the saved data. Changes to that data
 * reach the disk through save_locked, which merges them with what another process may have written
 * meanwhile. The saved data and the pending slot have separate locks, and each is released before
 * the other is taken.
 */
#include "settings/password_store.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

#include "core/files.h"
#include "core/json_strict.h"
#include "core/source_text.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"
#include "settings/vault.h"

namespace velok::settings {

namespace {

// Both limits count UTF-8 bytes, not characters: 256 Cyrillic letters make 512 bytes and still
// pass, one letter more does not.
constexpr std::size_t k_max_password_bytes = 512;
constexpr std::size_t k_max_username_bytes = 512;
constexpr auto k_announce_window = std::chrono::seconds(60);

std::uint64_t clock_seconds(const PasswordClock &clock)
{
    // A clock set before 1970 gives 0; cast directly, a negative time would become a huge number
    // and sort as the newest login.
    return std::uint64_t(std::max<std::int64_t>(0, clock.wall_seconds()));
}

// Reads one member into out. A missing optional member succeeds and leaves out at its default, but
// a member that is present with the wrong type fails even when it is optional.
template <class T> bool take(const json &obj, const char *key, T &out, bool required)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return !required;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            return false;
        out = it->template get<std::string>();
    } else {
        // Numbers such as -1 or 1.0 are not of the unsigned kind and are refused, not converted.
        if (!it->is_number_unsigned())
            return false;
        out = it->template get<std::uint64_t>();
    }
    return true;
}

std::optional<PasswordEntry> read_entry(const json &v)
{
    if (!v.is_object())
        return std::nullopt;
    PasswordEntry e;
    if (!take(v, "id", e.id, true) || !take(v, "origin", e.origin, true)
        || !take(v, "username", e.username, true) || !take(v, "secret", e.secret, true)
        || !take(v, "created", e.created, true) || !take(v, "used", e.used, false))
        return std::nullopt;
    return e;
}

constexpr std::string_view k_passwords_store = core::source_text("Сохранённые пароли");

// An id no entry has: one above the largest, or, when no larger one is left, the smallest free.
std::uint64_t free_id(const std::vector<PasswordEntry> &entries)
{
    std::uint64_t id = 0;
    for (const PasswordEntry &e : entries)
        id = std::max(id, e.id);
    // With the largest possible id in use, adding one would wrap to 0, so the search for a gap
    // starts at 1: ids 1, 2 and the maximum give 3. Otherwise ids 1 and 5 give 6, and an empty
    // list gives 1.
    if (id < std::numeric_limits<std::uint64_t>::max())
        return id + 1;
    id = 1;
    while (std::any_of(
        entries.begin(), entries.end(), [id](const PasswordEntry &e) { return e.id == id; }))
        ++id;
    return id;
}

// The data as members that a merge can take one by one: each login under its id, origin and
// user name, each origin never offered under its text.
json keyed(const PasswordData &data)
{
    // The id alone would not do as a key: two processes may each give id 7 to a different login,
    // and one would overwrite the other. With origin and user name in the key both survive the
    // merge, and unkeyed then separates the ids.
    json entries = json::object();
    for (const PasswordEntry &e : data.entries)
        entries[std::to_string(e.id) + '\n' + e.origin + '\n' + e.username]
            = { { "id", e.id }, { "origin", e.origin }, { "username", e.username },
                  { "secret", e.secret }, { "created", e.created }, { "used", e.used } };
    json never = json::object();
    for (const std::string &o : data.never)
        never[o] = true;
    return { { "entries", std::move(entries) }, { "never", std::move(never) } };
}

PasswordData unkeyed(const json &doc)
{
    // Each id is checked against the entries already taken over, so a new number can push a later
    // entry on as well: ids 7, 7, 8 become 7, 8, 9.
    PasswordData data;
    for (const json &v : doc["entries"]) {
        auto e = read_entry(v);
        if (!e)
            continue;
        // Two processes may each have given one id to a login of their own.
        if (std::any_of(data.entries.begin(), data.entries.end(),
                [&](const PasswordEntry &o) { return o.id == e->id; }))
            e->id = free_id(data.entries);
        data.entries.push_back(std::move(*e));
    }
    for (auto it = doc["never"].begin(); it != doc["never"].end(); ++it)
        data.never.push_back(it.key());
    return data;
}

// Writes the data with the file's lock held: this process's changes since its last read or
// write, over what the file holds now (another process may share it). A file that did not open
// at start-up was kept then; one that could not be moved aside is still kept, and the write
// fails.
core::Result<void> save_locked(const QString &path, PasswordStore::Saved &saved)
{
    // Without a key the write stops before the folder lock is taken or the file is replaced; the
    // change stays in saved.data.
    if (!vault_has_key())
        return core::fail("no encryption key");
    if (auto kept = keep_unreadable(path); !kept)
        return kept;
    // Held until the function returns, so that reading the file, merging and writing it back are
    // one step for other processes taking the same lock.
    const core::FolderLock lock(QFileInfo(path).absolutePath());
    if (auto locked = lock.status(); !locked)
        return locked;
    // A three-way merge with on_disk as the common base. If the base holds A, this process added B
    // and another wrote C, the result is A, B and C; a login deleted here is in the base but not
    // in data, so it does not come back from the file. When there is no file or it cannot be read,
    // this process's data is written whole.
    PasswordData merged = saved.data;
    if (QFileInfo::exists(path))
        if (const auto text = read_sealed_text(path, false))
            if (const auto now = parse_passwords(text->toStdString()))
                merged = unkeyed(
                    core::merge_changes(keyed(*now), keyed(saved.on_disk), keyed(saved.data)));
    if (auto written = seal_file(path, QByteArray::fromStdString(passwords_file_text(merged)));
        !written)
        return written;
    // Reached only after a successful write. After a failure on_disk still shows the old state, so
    // the next save finds the same differences again. The assignment replaces the entries, so
    // pointers and iterators into them must not be used after this call.
    saved.data = merged;
    saved.on_disk = std::move(merged);
    return {};
}

} // namespace

std::string passwords_file_text(const PasswordData &data)
{
    json entries = json::array();
    for (const PasswordEntry &e : data.entries)
        entries.push_back({ { "id", e.id }, { "origin", e.origin }, { "username", e.username },
            { "secret", e.secret }, { "created", e.created }, { "used", e.used } });
    json never = json::array();
    for (const std::string &o : data.never)
        never.push_back(o);
    const json doc = { { "entries", std::move(entries) }, { "never", std::move(never) } };
    // The strict handler throws on text that is not valid UTF-8 instead of silently replacing
    // bytes in a stored name or origin.
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
}

std::optional<PasswordData> parse_passwords(std::string_view text)
{
    auto parsed = core::parse_json_strict(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    PasswordData data;
    // A missing list counts as empty, so "{}" is valid data, while a list of another type fails
    // the whole text.
    if (auto it = parsed->find("entries"); it != parsed->end()) {
        if (!it->is_array())
            return std::nullopt;
        for (const json &v : *it) {
            auto e = read_entry(v);
            if (!e)
                return std::nullopt;
            data.entries.push_back(std::move(*e));
        }
    }
    if (auto it = parsed->find("never"); it != parsed->end()) {
        if (!it->is_array())
            return std::nullopt;
        for (const json &v : *it) {
            if (!v.is_string())
                return std::nullopt;
            data.never.push_back(v.get<std::string>());
        }
    }
    return data;
}

std::shared_ptr<PasswordStore> load_passwords(const QString &path)
{
    auto store = std::make_shared<PasswordStore>();
    store->path = path;
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is gone; the second test makes such
    // a link count as a file that was there.
    const bool exists = info.exists() || info.isSymLink();
    std::optional<PasswordData> data;
    // A plain file of an older version is sealed only when it parses: a damaged one is kept as
    // it was found.
    const auto parses
        = [](const QString &t) { return parse_passwords(t.toStdString()).has_value(); };
    if (auto text = read_sealed_text(path, true, -1, parses))
        data = parse_passwords(text->toStdString());
    // No file is the normal first start. A file that is there but gave no data is kept first,
    // because the store starts empty and a later save would write to the same path.
    if (exists && !data)
        keep_lost_file(path, k_passwords_store);
    auto saved = store->saved.lock();
    saved->data = data.value_or(PasswordData {});
    // Both copies start equal, so the first save carries over only what was changed since loading.
    saved->on_disk = saved->data;
    return store;
}

std::optional<std::string> page_origin(const QString &label, const QString &url)
{
    if (!label.startsWith(QLatin1String("tab-")))
        return std::nullopt;
    auto u = core::Url::parse(url.toStdString());
    if (!u || (u->scheme != "http" && u->scheme != "https"))
        return std::nullopt;
    return u->origin();
}

std::optional<std::string> protect_secret(std::string_view password)
{
    auto blob = dpapi_crypt(QByteArray(password.data(), qsizetype(password.size())), true);
    if (!blob)
        return std::nullopt;
    // The wrapped blob is arbitrary bytes, which a JSON string cannot hold, hence the Base64 text.
    return blob->toBase64().toStdString();
}

std::optional<std::string> reveal_secret(std::string_view secret)
{
    const QByteArray text(secret.data(), qsizetype(secret.size()));
    // Decoding errors alone do not catch every variant. "QQ" without padding stands for one byte
    // whose encoding is "QQ==", so the comparison below refuses it.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Canonical text only: the decoded bytes must encode back to exactly the same text.
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    auto plain = dpapi_crypt(decoded.decoded, false);
    if (!plain || !core::is_utf8(std::string_view(plain->constData(), size_t(plain->size()))))
        return std::nullopt;
    return plain->toStdString();
}

std::vector<Login> logins_for_origin(PasswordStore &store, std::string_view origin)
{
    auto saved = store.saved.lock();
    // The pointers refer to entries inside the store and hold only while the lock above is held;
    // the logins returned are copies.
    std::vector<const PasswordEntry *> matches;
    for (const PasswordEntry &e : saved->data.entries)
        if (e.origin == origin)
            matches.push_back(&e);
    // Ranks by the later of the two times: a login created at 100 and replaced at 300 comes before
    // one created at 200 and never replaced. Equal times keep the order in which the logins were
    // first saved.
    std::stable_sort(matches.begin(), matches.end(), [](const auto *a, const auto *b) {
        return std::max(a->created, a->used) > std::max(b->created, b->used);
    });
    std::vector<Login> out;
    for (const PasswordEntry *e : matches)
        if (auto password = reveal_secret(e->secret))
            out.push_back({ e->username, std::move(*password) });
    return out;
}

json pending_offer_json(PasswordStore &store, const PendingOffer &offer)
{
    std::string host;
    if (auto u = core::Url::parse(offer.origin); u && u->host)
        host = u->hostname();
    // Takes the saved lock through logins_for_origin, so callers must not hold it. record_offer
    // turns away a login stored with the same password, so a match on the user name means that
    // saving replaces a password.
    bool update = false;
    for (const Login &l : logins_for_origin(store, offer.origin))
        update = update || l.username == offer.username;
    // The length counts code points, not bytes: a password of four Cyrillic letters gives 4,
    // although it takes 8 bytes.
    return { { "tab", offer.tab }, { "origin", offer.origin }, { "host", host },
        { "username", offer.username }, { "length", core::count_code_points(offer.password) },
        { "update", update } };
}

bool record_offer(PasswordStore &store, const OfferRequest &r)
{
    // The checks run from cheap to costly: plain values first, then the settings, then the never
    // list, and last the stored logins, whose passwords have to be unwrapped for comparison.
    if (r.private_window || !r.origin || !r.tab)
        return false;
    // An empty password is refused, an empty user name is not: some forms ask for a password only.
    if (r.password.empty() || r.password.size() > k_max_password_bytes
        || r.username.size() > k_max_username_bytes)
        return false;
    if (r.saving_enabled && !r.saving_enabled())
        return false;
    {
        auto saved = store.saved.lock();
        const auto &never = saved->data.never;
        if (std::find(never.begin(), never.end(), *r.origin) != never.end())
            return false;
    }
    for (const Login &l : logins_for_origin(store, *r.origin))
        if (l.username == r.username && l.password == r.password)
            return false;
    PendingOffer offer { *r.origin, r.username, r.password, store.clock.monotonic(), *r.tab,
        false };
    // There is one slot, so a new offer replaces whatever waits there, even an announced one or
    // one from another tab.
    store.pending.set(std::move(offer));
    return true;
}

std::optional<json> announce_password_offer(PasswordStore &store, std::uint32_t tab)
{
    std::optional<PendingOffer> copy;
    {
        // Checking and marking happen under one lock, so two submissions arriving together
        // announce the offer once.
        auto pending = store.pending.lock();
        if (!*pending || (*pending)->tab != tab || (*pending)->announced)
            return std::nullopt;
        // Measured on the monotonic clock, so setting the system time does not change an offer's
        // age. At exactly 60 seconds it is already too old.
        if (store.clock.monotonic() - (*pending)->time >= k_announce_window)
            return std::nullopt;
        (*pending)->announced = true;
        // The payload is built from a copy after this lock is released, because building it takes
        // the saved lock.
        copy = *pending;
    }
    return pending_offer_json(store, *copy);
}

void forget_tab_offer(PasswordStore &store, std::uint32_t tab)
{
    auto pending = store.pending.lock();
    // An announced offer stays in the slot, where pending_offer and decide_offer still find it.
    if (*pending && (*pending)->tab == tab && !(*pending)->announced)
        pending->reset();
}

json pending_offer(PasswordStore &store)
{
    const std::optional<PendingOffer> copy = store.pending.get();
    if (!copy || !copy->announced)
        return nullptr;
    return pending_offer_json(store, *copy);
}

core::Result<std::string> decide_offer(
    PasswordStore &store, std::string_view action, const std::optional<std::string> &username)
{
    // The offer leaves the slot before the action is looked at, so it is used up whatever the
    // answer, even if a later step fails, and two decisions arriving together cannot both act on
    // it.
    std::optional<PendingOffer> offer;
    {
        auto pending = store.pending.lock();
        offer.swap(*pending);
    }
    if (!offer)
        return std::string();
    // Only future offers are affected; logins already saved for the origin stay.
    if (action == "never") {
        auto saved = store.saved.lock();
        auto &never = saved->data.never;
        if (std::find(never.begin(), never.end(), offer->origin) == never.end())
            never.push_back(offer->origin);
        // The change stays in memory for the next successful save; the caller hears why it
        // is not on disk.
        if (auto written = save_locked(store.path, *saved); !written)
            return core::fail(written.error());
        return std::string();
    }
    if (action != "save")
        return std::string();

    // A name passed in wins even when it is empty; the page's name serves only when none was
    // passed. Trimming comes before the search below, so " bob " updates the entry "bob" instead
    // of adding a second one.
    const std::string name(core::trim_white_space(username ? *username : offer->username));
    // Wrapped before the stored data is touched, so a failure here leaves entries and never list
    // as they were.
    const auto secret = protect_secret(offer->password);
    if (!secret)
        return core::fail(k_protect_failed_message);
    const std::uint64_t now = clock_seconds(store.clock);
    auto saved = store.saved.lock();
    PasswordData &data = saved->data;
    // Saving a login for an origin also takes it off the never list.
    std::erase(data.never, offer->origin);
    auto same = std::find_if(data.entries.begin(), data.entries.end(),
        [&](const PasswordEntry &e) { return e.origin == offer->origin && e.username == name; });
    // A replacement keeps the entry's id and creation time and sets only the secret and the time
    // of use; a new entry starts with used at 0, so its creation time alone ranks it.
    if (same != data.entries.end()) {
        same->secret = *secret;
        same->used = now;
    } else {
        data.entries.push_back({ free_id(data.entries), offer->origin, name, *secret, now, 0 });
    }
    if (auto written = save_locked(store.path, *saved); !written)
        return core::fail(written.error());
    return std::string(k_saved_message);
}

json password_list_json(PasswordStore &store)
{
    auto saved = store.saved.lock();
    std::vector<const PasswordEntry *> order;
    for (const PasswordEntry &e : saved->data.entries)
        order.push_back(&e);
    // Strings compare byte by byte, so "Zoe" comes before "adam" within one origin.
    std::stable_sort(order.begin(), order.end(), [](const auto *a, const auto *b) {
        return std::tie(a->origin, a->username) < std::tie(b->origin, b->username);
    });
    json entries = json::array();
    for (const PasswordEntry *e : order)
        entries.push_back(
            { { "id", e->id }, { "origin", e->origin }, { "username", e->username } });
    json never = json::array();
    for (const std::string &o : saved->data.never)
        never.push_back(o);
    return { { "entries", std::move(entries) }, { "never", std::move(never) } };
}

std::optional<std::string> reveal_entry(PasswordStore &store, std::uint64_t id)
{
    auto saved = store.saved.lock();
    for (const PasswordEntry &e : saved->data.entries)
        if (e.id == id)
            return reveal_secret(e.secret);
    return std::nullopt;
}

core::Result<void> delete_passwords(
    PasswordStore &store, std::optional<std::uint64_t> id, const std::optional<std::string> &never)
{
    auto saved = store.saved.lock();
    if (id)
        std::erase_if(saved->data.entries, [&](const PasswordEntry &e) { return e.id == *id; });
    if (never)
        std::erase(saved->data.never, *never);
    // Written even when nothing matched, which gives a change left in memory by an earlier failed
    // save another try.
    return save_locked(store.path, *saved);
}

} // namespace velok::settings
