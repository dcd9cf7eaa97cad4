/*
 * Keeps each chat in a sealed JSON file of its own, plus an index file that lists them with the
 * last saved first. Saving writes the chat file and then hands a change to record_change, which
 * queues it and rewrites the index; deleting removes the file and queues a change without an
 * entry. A mutex guards the index, the queue and the set of lost chats between threads, while a
 * lock file orders index writes between processes. load_sessions builds the store and, if the
 * index is there but unreadable, rebuilds it from the chat files. Chats pass through a key-sorted
 * form before they are written.
 */
#include "agent/session_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "agent/log.h"
#include "core/files.h"
#include "core/source_text.h"
#include "settings/vault.h"

namespace velok::agent {

namespace {

constexpr std::string_view k_chat_index_store = core::source_text("Список чатов");
constexpr std::string_view k_chat_store = core::source_text("Чат «{0}»");

// The chat in the file at `path`: nothing when it is missing, cannot be read or opened, or
// holds no chat object.
std::optional<json> read_chat(const QString &path)
{
    const std::optional<QString> text = settings::read_sealed_text(path, false);
    if (!text)
        return std::nullopt;
    // With exceptions off, malformed text parses to a discarded value, which is no object and so
    // fails the next check.
    json parsed = json::parse(text->toStdString(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    // Only a chat that reads well is sealed where it lies: a damaged one is kept as it was.
    settings::seal_plain_file(path);
    return parsed;
}

// Rebuilds a value node by node, since the two JSON types order object keys differently and share
// no storage. Signed and unsigned integers are handled apart so that values above the signed
// 64-bit maximum survive. Binary and discarded values become null. Recursion goes as deep as the
// nesting.
template <class To, class From> To convert(const From &v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::object: {
        To out = To::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[it.key()] = convert<To>(it.value());
        return out;
    }
    case nlohmann::json::value_t::array: {
        To out = To::array();
        for (const auto &item : v)
            out.push_back(convert<To>(item));
        return out;
    }
    case nlohmann::json::value_t::string:
        return To(v.template get_ref<const std::string &>());
    case nlohmann::json::value_t::boolean:
        return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
        return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return To(v.template get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null:
        break;
    }
    return To();
}

// Invalid UTF-8 inside a string is written as the replacement character; the default handler would
// throw and abort the save.
QByteArray compact(const sorted_json &value)
{
    return QByteArray::fromStdString(
        value.dump(-1, ' ', false, sorted_json::error_handler_t::replace));
}

// The id is checked as strictly as one passed in by a caller, because ids from the index are later
// turned into file names and removed.
bool is_entry(const sorted_json &entry)
{
    if (!entry.is_object())
        return false;
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() && is_chat_id(it->get_ref<const std::string &>());
}

// The index in the file; nothing when it is missing, cannot be read, or is not a list of
// entries that each name a chat.
std::optional<std::vector<sorted_json>> read_index(const QString &path)
{
    const std::optional<QString> text = settings::read_sealed_text(path, false);
    if (!text)
        return std::nullopt;
    sorted_json parsed = sorted_json::parse(text->toStdString(), nullptr, false);
    // An empty array passes, so an index without chats counts as readable and causes no rebuild.
    if (!parsed.is_array() || !std::all_of(parsed.begin(), parsed.end(), is_entry))
        return std::nullopt;
    // Only an index that reads well is sealed where it lies: a damaged one stays as it was found,
    // to be kept aside.
    settings::seal_plain_file(path);
    return std::vector<sorted_json>(parsed.begin(), parsed.end());
}

bool has_id(const sorted_json &entry, std::string_view id)
{
    if (!entry.is_object())
        return false;
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string &>() == id;
}

// The stored value is returned whatever its type; the fallback covers an absent key, not a wrong
// type.
sorted_json member_or(const sorted_json &session, const char *key, sorted_json fallback)
{
    auto it = session.find(key);
    return it == session.end() ? fallback : *it;
}

// `id` comes from the caller, not from the session: during a rebuild it is the file's base name,
// so the entry leads back to that file even if the JSON inside names another id.
sorted_json index_entry(const sorted_json &session, const std::string &id)
{
    auto log = session.find("log");
    sorted_json entry = sorted_json::object();
    entry["count"] = log == session.end() ? 0 : count_user_entries(*log);
    entry["created"] = member_or(session, "created", 0);
    entry["id"] = id;
    entry["title"] = member_or(session, "title", "");
    entry["updated"] = member_or(session, "updated", 0);
    return entry;
}

core::Result<void> make_folder(const QString &folder)
{
    std::error_code ec;
    // An existing folder is no error here, so this can run before every write.
    std::filesystem::create_directories(folder.toStdString(), ec);
    if (ec)
        return core::fail(ec.message());
    return {};
}

} // namespace

sorted_json to_sorted(const json &value)
{
    return convert<sorted_json>(value);
}

json to_ordered(const sorted_json &value)
{
    return convert<json>(value);
}

// Ids become file names through chat_path. Without dots or slashes in the set, an id cannot point
// outside the store's folder.
bool is_chat_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_';
    });
}

std::uint64_t count_user_entries(const sorted_json &log)
{
    if (!log.is_array())
        return 0;
    return std::uint64_t(std::count_if(log.begin(), log.end(), [](const sorted_json &e) {
        if (!e.is_object())
            return false;
        auto type = e.find("type");
        return type != e.end() && type->is_string()
            && type->get_ref<const std::string &>() == "user";
    }));
}

SessionStore::SessionStore(QString folder, std::vector<sorted_json> index)
    : m_folder(std::move(folder))
    , m_index(std::move(index))
{ }

QString SessionStore::chat_path(std::string_view id) const
{
    return QDir(m_folder).filePath(QString::fromUtf8(id.data(), qsizetype(id.size())) + ".json");
}

QString SessionStore::index_path() const
{
    return QDir(m_folder).filePath(QStringLiteral("index.json"));
}

json SessionStore::list_sessions() const
{
    // The copy is made under the lock and converted after it is released, so a long list does not
    // hold up savers.
    std::vector<sorted_json> copy;
    {
        std::lock_guard g(m_mutex);
        copy = m_index;
    }
    json out = json::array();
    for (const sorted_json &entry : copy)
        out.push_back(to_ordered(entry));
    return out;
}

// Null stands for a malformed id, a missing chat and an unreadable one alike. The last of these
// also has its file kept, which is why a read can touch the disk.
json SessionStore::get_session(std::string_view id) const
{
    if (!is_chat_id(id))
        return nullptr;
    const QString path = chat_path(id);
    if (auto chat = read_chat(path))
        return std::move(*chat);
    // Tells a file that exists but does not open from one that was never there; the latter is no
    // loss to report.
    if (core::is_there(path))
        keep_lost_chat(id);
    return nullptr;
}

void SessionStore::keep_lost_chat(std::string_view id) const
{
    // The id serves as the title when the index has no entry for this chat or its title is empty
    // or not a string.
    QString title = QString::fromUtf8(id.data(), qsizetype(id.size()));
    {
        std::lock_guard g(m_mutex);
        // Told once a run, also of a file that has to stay where it is.
        if (!m_lost.insert(std::string(id)).second)
            return;
        for (const sorted_json &entry : m_index) {
            const auto t = has_id(entry, id) ? entry.find("title") : entry.end();
            if (t != entry.end() && t->is_string() && !t->get_ref<const std::string &>().empty()) {
                title = QString::fromStdString(t->get<std::string>());
                break;
            }
        }
    }
    // Runs after the lock is released; the insertion into m_lost already ensures that one thread
    // alone gets here for a given id.
    settings::keep_lost_file(chat_path(id), k_chat_store, title);
}

core::Result<void> SessionStore::save_session(const json &session)
{
    const auto id_it = session.is_object() ? session.find("id") : session.end();
    if (id_it == session.end() || !id_it->is_string()
        || !is_chat_id(id_it->get_ref<const std::string &>()))
        return core::fail("bad session id");
    const std::string id = id_it->get<std::string>();
    if (auto made = make_folder(m_folder); !made)
        return made;
    const sorted_json sorted = to_sorted(session);
    // The chat file goes first, so a failure here leaves the index untouched. If the index write
    // fails afterwards, the chat is already stored and its change stays queued, though the caller
    // still gets the error.
    if (auto written = settings::seal_file(chat_path(id), compact(sorted)); !written)
        return written;
    return record_change({ id, index_entry(sorted, id) });
}

// Saves a chat when the caller holds just the new end of its "log" and "messages". The kept counts
// say how many stored items to put in front: with 5 stored, 3 kept and 2 in the tail, the result
// is the first 3 plus the 2 new ones. Other keys come from `session` alone.
core::Result<void> SessionStore::save_session_tail(const json &session, const Kept &kept)
{
    const auto id_it = session.is_object() ? session.find("id") : session.end();
    if (id_it == session.end() || !id_it->is_string()
        || !is_chat_id(id_it->get_ref<const std::string &>()))
        return core::fail("bad session id");
    const json stored = get_session(id_it->get_ref<const std::string &>());
    // The "updated" value must equal the one the caller last saw, otherwise the kept counts may
    // refer to a different history. An absent key compares as null.
    if (!stored.is_object() || stored.value("updated", json()) != kept.updated)
        return core::fail("the stored chat is not the one this save continues");
    json whole = session;
    const std::pair<const char *, size_t> parts[]
        = { { "log", kept.log }, { "messages", kept.messages } };
    for (const auto &[key, kept] : parts) {
        const auto old = stored.is_object() ? stored.find(key) : stored.end();
        // Fewer stored items than the caller counts on would put the range below past the end of
        // the array.
        if (old == stored.end() || !old->is_array() || old->size() < kept)
            return core::fail("the stored chat is not the one this save continues");
        json joined(old->begin(), old->begin() + std::ptrdiff_t(kept));
        // A missing or non-array tail adds nothing, so the kept part alone is saved.
        if (const auto tail = session.find(key); tail != session.end() && tail->is_array())
            joined.insert(joined.end(), tail->begin(), tail->end());
        whole[key] = std::move(joined);
    }
    return save_session(whole);
}

void SessionStore::delete_session(std::string_view id)
{
    if (!is_chat_id(id))
        return;
    QFile::remove(chat_path(id));
    (void)record_change({ std::string(id), std::nullopt });
}

core::Result<void> SessionStore::record_change(Change change)
{
    // Held through the whole rewrite, so changes from several threads reach the queue and the file
    // in one order.
    std::lock_guard g(m_mutex);
    m_unwritten.push_back(std::move(change));
    return write_sessions_index();
}

// The store's lock is held. The file as another process may have left it is the base; the
// changes of this process that it does not hold yet go on top, in their order.
core::Result<void> SessionStore::write_sessions_index()
{
    (void)make_folder(m_folder);
    // Makes the read, change and write below one step between processes. The lock is released when
    // this object leaves scope. After ten seconds without it the write goes ahead with a warning.
    QLockFile file_lock(QDir(m_folder).filePath(QStringLiteral("index.lock")));
    if (!file_lock.tryLock(10000))
        qCWarning(lcAgent) << "chat index written without its lock file:" << file_lock.error();

    // The file wins over memory because another process may have added chats since. When it is
    // missing or unreadable, the list in memory is the base, which is also how a rebuilt index
    // reaches the disk.
    std::vector<sorted_json> index = read_index(index_path()).value_or(m_index);
    std::vector<std::string> dropped;
    for (const Change &change : m_unwritten) {
        // Removing before inserting moves a saved chat to the front without a duplicate: A, B, C
        // with C saved becomes C, A, B. It also makes a change harmless to apply twice. A change
        // without an entry is a deletion and stops after the removal.
        std::erase_if(index, [&](const sorted_json &e) { return has_id(e, change.id); });
        if (!change.entry)
            continue;
        index.insert(index.begin(), *change.entry);
        // The oldest saves sit at the back and are the ones to go. Their ids are collected so that
        // the chat files are removed as well.
        while (index.size() > k_max_indexed_chats) {
            const sorted_json last = index.back();
            index.pop_back();
            auto id = last.is_object() ? last.find("id") : last.end();
            if (id != last.end() && id->is_string()
                && is_chat_id(id->get_ref<const std::string &>()))
                dropped.push_back(id->get<std::string>());
        }
    }
    for (const std::string &id : dropped)
        QFile::remove(chat_path(id));

    sorted_json array = sorted_json::array();
    for (const sorted_json &entry : index)
        array.push_back(entry);
    // Memory takes the new list whether or not the write below succeeds, so list_sessions shows
    // the change at once.
    m_index = std::move(index);
    auto written = settings::seal_file(index_path(), compact(array));
    // After a failed write the changes stay queued and are applied again, on top of whatever the
    // file holds by then, at the next save or deletion.
    if (written)
        m_unwritten.clear();
    else
        qCWarning(lcAgent).noquote()
            << "chat index not written:" << QString::fromStdString(written.error());
    return written;
}

namespace {

// The index of the chat files that open; those that do not are named in `lost`.
std::vector<sorted_json> rebuild_index(const QString &folder, std::vector<std::string> &lost)
{
    std::vector<sorted_json> index;
    // Folders and system entries are included so that a directory or a dangling link named like a
    // chat is found too, fails to open and is named in `lost`.
    const auto files = QDir(folder).entryInfoList({ QStringLiteral("*.json") },
        QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : files) {
        const std::string id = info.completeBaseName().toStdString();
        // The index shares the folder and the extension, so it has to be skipped by name. A name
        // such as "a.b.json" gives "a.b", which the dot rules out.
        if (!is_chat_id(id) || id == "index")
            continue;
        if (const auto chat = read_chat(info.filePath()))
            index.push_back(index_entry(to_sorted(*chat), id));
        else
            lost.push_back(id);
    }
    // The order of saving is lost with the file; the last change comes close to it.
    auto updated = [](const sorted_json &e) {
        const auto u = e.find("updated");
        // Read as double so that integer and fractional times compare alike; a chat without a
        // numeric time sorts as 0, behind those with positive times.
        return u != e.end() && u->is_number() ? u->get<double>() : 0.0;
    };
    std::stable_sort(index.begin(), index.end(),
        [&](const sorted_json &a, const sorted_json &b) { return updated(a) > updated(b); });
    // Chats past the limit merely go unlisted here; their files are left in place.
    if (index.size() > k_max_indexed_chats)
        index.resize(k_max_indexed_chats);
    return index;
}

} // namespace

std::shared_ptr<SessionStore> load_sessions(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("index.json"));
    auto index = read_index(path);
    std::vector<std::string> lost;
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, hence the second test. With no index
    // file at all, the store starts empty and no rebuild takes place.
    if (!index && (info.exists() || info.isSymLink())) {
        // The chats are in their own files: a damaged index costs the list nothing. The file
        // itself is kept aside for the user.
        settings::keep_lost_file(path, k_chat_index_store);
        index = rebuild_index(folder, lost);
        settings::vault_log_line(
            QStringLiteral("index.json: cannot be read, rebuilt from %1 chat files")
                .arg(index->size()));
    }
    auto store
        = std::make_shared<SessionStore>(folder, index.value_or(std::vector<sorted_json> {}));
    // A chat that no longer opens is not listed again, and its file is kept for the user.
    for (const std::string &id : lost)
        store->keep_lost_chat(id);
    return store;
}

} // namespace velok::agent
