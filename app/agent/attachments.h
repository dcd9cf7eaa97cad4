#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::agent {

inline constexpr std::uint64_t k_attachment_file_limit = 31457280; // 30 MiB
inline constexpr std::uint64_t k_attachment_store_limit = 209715200; // 200 MiB
inline constexpr char k_too_large_note[] = "too large to read";

struct StoredFile
{
    std::string name;
    QByteArray bytes;
};

// Files handed to the agent in this run, by id ("att-1", "att-2", …), each with its bytes as
// read. The oldest go when the bytes pass the store's limit, never the one just added.
class AttachmentStore
{
public:
    explicit AttachmentStore(std::uint64_t limit = k_attachment_store_limit)
        : m_limit(limit)
    { }

    // The process's one store.
    static AttachmentStore &instance();

    // Reads the file (outside the lock), keeps its bytes and gives its record with its id. A
    // name without extension is stored with the detected kind's.
    json add_attachment(const std::string &name, QByteArray bytes);
    // A copy of the stored name and bytes, or nothing for an unknown or dropped id.
    std::optional<StoredFile> find_attachment(std::string_view id) const;

    std::uint64_t stored_bytes() const;
    size_t count() const;

private:
    struct Entry
    {
        std::string id;
        std::string name;
        QByteArray bytes;
    };

    const std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_counter { 1 };
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries;
};

json add_attachment(const std::string &name, QByteArray bytes);
std::optional<StoredFile> find_attachment(std::string_view id);

// The last component of a path (the whole path when there is none), invalid UTF-8 replaced.
std::string path_file_name(const QString &path);

// Reads one file into the store; a folder, a file over 30 MiB or one that cannot be read gives a
// record with a note and no id.
json attach_path(const QString &path, AttachmentStore &store = AttachmentStore::instance());
// A dialog's entry: a local path, or a file URL turned into one.
json attach_picked_entry(
    const QString &entry, AttachmentStore &store = AttachmentStore::instance());

// Standard Base64 with its padding, in canonical form only; fails with what is wrong.
core::Result<QByteArray> decode_base64_strict(std::string_view text);
// The Base64 part of a data URL (after its first comma, white space trimmed), decoded.
core::Result<QByteArray> decode_data_url(std::string_view data);

} // namespace velok::agent
