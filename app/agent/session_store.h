#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace velok::agent {

// Chat files hold their objects with members in ascending key order.
using sorted_json = nlohmann::json;

sorted_json to_sorted(const json &value);
json to_ordered(const sorted_json &value);

// 1 to 64 ASCII letters, digits, "-" and "_": the only names a chat file can get.
bool is_chat_id(std::string_view id);
// The log elements that are objects whose "type" is the string "user".
std::uint64_t count_user_entries(const sorted_json &log);

inline constexpr size_t k_max_indexed_chats = 300;

// The chat folder: one sealed file per chat and the sealed index of all of them, the most
// recently saved first. The index lives in memory; each write merges it into the file as it is
// on disk at that moment, under a lock file, so two processes on one folder keep each other's
// chats listed.
class SessionStore
{
public:
    SessionStore(QString folder, std::vector<sorted_json> index);

    const QString &folder() const { return m_folder; }

    // A copy of the index.
    json list_sessions() const;
    // The chat's file as JSON, or null when the id is invalid or the file cannot be read.
    json get_session(std::string_view id) const;
    // Writes the chat's file, then the index. Fails with "bad session id", the system's text
    // for a folder that cannot be made, or the store's text for a file that cannot be written;
    // a chat whose index could not be written stays in the index here and goes to disk with the
    // next write.
    core::Result<void> save_session(const json &session);
    // What a save of only the changed entries keeps of the stored chat: its first `log` log
    // entries and `messages` messages, if its "updated" is still `updated` (the page's last save
    // or read of it; another window may have saved the chat since).
    struct Kept
    {
        size_t log = 0, messages = 0;
        json updated;
    };
    // Saves a chat of which the page sends only what changed: the chat file on disk keeps what
    // `kept` names, `session`'s `log` and `messages` follow, and its other members replace the
    // stored ones. Fails with "the stored chat is not the one this save continues" when the file
    // cannot be read, holds fewer entries or was saved by someone else since.
    core::Result<void> save_session_tail(const json &session, const Kept &kept);
    // Deletes the chat's file and its entries; never fails.
    void delete_session(std::string_view id);
    // A chat whose file is there but does not open: the file is kept aside for the user, who is
    // told once a run which chat it was (its title, else its id) and where the copy lies.
    void keep_lost_chat(std::string_view id) const;

private:
    struct Change
    {
        std::string id;
        std::optional<sorted_json> entry; // nothing: a deletion
    };

    QString chat_path(std::string_view id) const;
    QString index_path() const;
    core::Result<void> record_change(Change change);
    core::Result<void> write_sessions_index();

    QString m_folder;
    mutable std::mutex m_mutex;
    std::vector<sorted_json> m_index;
    // Changes not yet in the file, applied again to its next disk state.
    std::vector<Change> m_unwritten;
    // The chats of which the user has been told that they do not open.
    mutable std::set<std::string> m_lost;
};

// Reads the index of `folder` ("chat"): a missing file gives an empty index; one that is there
// but cannot be read or opened, or holds anything but a list of chat entries, is rebuilt from
// the chat files that open, the last changed first, and is kept aside by the next save.
// Creates nothing.
std::shared_ptr<SessionStore> load_sessions(const QString &folder);

} // namespace velok::agent
