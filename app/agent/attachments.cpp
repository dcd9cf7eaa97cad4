/*
 * Takes files handed to the agent and keeps their bytes in memory under an id. A path or file URL
 * is resolved, measured and read here, then goes to AttachmentStore::add_attachment, which has the
 * content extracted and puts the bytes on a list guarded by one mutex. A file refused on the way,
 * as a folder, for its size or by a system error, comes back as a JSON record with a note instead
 * of an id. The Base64 decoders at the end stand apart: they return bytes and store nothing.
 */
#include "agent/attachments.h"

#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/file_kinds.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velok::agent {

namespace {

// A name with no extension at all gets the detected kind's; one that ends in a full stop has
// an empty extension and stays.
std::string stored_name(const std::string &name, const QByteArray &bytes)
{
    // A dot at the start, as in ".profile", starts no extension, so PDF bytes under that name are
    // kept as ".profile.pdf", while "notes." stays as it is.
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string::npos
        ? std::string_view(name)
        : std::string_view(name).substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && last != "..")
        return name;
    if (auto kind = detect_file_kind(bytes))
        return name + "." + *kind;
    return name;
}

std::string system_error(int error)
{
    return std::strerror(error);
}

// Gives an empty value and sets `ok` when reading may go on, otherwise the refusal record. stat
// follows symbolic links, so a link to a folder is refused too, and `st` describes the link's
// target.
json folder_or_error(const std::string &name, const QString &path, struct stat &st, bool &ok)
{
    ok = false;
    const QByteArray native = path.toLocal8Bit();
    if (::stat(native.constData(), &st) != 0)
        return unreadable_attachment(name, 0, system_error(errno));
    if (S_ISDIR(st.st_mode))
        return unreadable_attachment(name, 0, "a folder, not a file");
    ok = true;
    return {};
}

// Reads at most `limit` + 1 bytes, so a file that grew after its size was taken is still
// refused without being read whole.
core::Result<QByteArray> read_bounded(const QString &path, std::uint64_t limit)
{
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return core::fail(system_error(errno));
    QByteArray bytes;
    char chunk[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close() may change errno, so the error of the read is saved first.
            const int error = errno;
            ::close(fd);
            return core::fail(system_error(error));
        }
        if (n == 0)
            break;
        bytes.append(chunk, n);
        // Tested after the append: a result longer than `limit` is what tells the caller that the
        // file is over it.
        if (std::uint64_t(bytes.size()) > limit)
            break;
    }
    ::close(fd);
    return bytes;
}

} // namespace

AttachmentStore &AttachmentStore::instance()
{
    static AttachmentStore store;
    return store;
}

// Extraction runs before the lock is taken, so a slow document does not hold up lookups. The id is
// drawn before the lock too, so with several threads the list may not be in id order; eviction
// follows the list.
json AttachmentStore::add_attachment(const std::string &name, QByteArray bytes)
{
    json record = extract_attachment(name, bytes);
    const std::string id = "att-" + std::to_string(m_counter.fetch_add(1));
    // The record shows the name as given; only the stored copy may gain an extension. This must
    // come before `bytes` is moved into the entry.
    std::string kept = stored_name(name, bytes);
    {
        std::lock_guard g(m_mutex);
        m_entries.push_back({ id, std::move(kept), std::move(bytes) });
        std::uint64_t total = 0;
        for (const Entry &e : m_entries)
            total += std::uint64_t(e.bytes.size());
        // With the 200 MiB limit, six files of 30 MiB fit; a seventh makes 210, so the front one
        // goes and 180 remain. The size test keeps the new entry, at the back, even when it alone
        // is over the limit.
        while (m_entries.size() > 1 && total > m_limit) {
            total -= std::uint64_t(m_entries.front().bytes.size());
            m_entries.pop_front();
        }
    }
    record["id"] = id;
    return record;
}

std::optional<StoredFile> AttachmentStore::find_attachment(std::string_view id) const
{
    std::lock_guard g(m_mutex);
    // QByteArray shares its data by reference count, so the copy is cheap and outlives a later
    // eviction of the entry.
    for (const Entry &e : m_entries)
        if (e.id == id)
            return StoredFile { e.name, e.bytes };
    return std::nullopt;
}

std::uint64_t AttachmentStore::stored_bytes() const
{
    std::lock_guard g(m_mutex);
    std::uint64_t total = 0;
    for (const Entry &e : m_entries)
        total += std::uint64_t(e.bytes.size());
    return total;
}

size_t AttachmentStore::count() const
{
    std::lock_guard g(m_mutex);
    return m_entries.size();
}

json add_attachment(const std::string &name, QByteArray bytes)
{
    return AttachmentStore::instance().add_attachment(name, std::move(bytes));
}

std::optional<StoredFile> find_attachment(std::string_view id)
{
    return AttachmentStore::instance().find_attachment(id);
}

std::string path_file_name(const QString &path)
{
    // "/srv/docs/./" loses "/", then "/.", and gives "docs". The size test in the loop keeps "/"
    // from becoming empty.
    QString rest = path;
    // Trailing separators and "." components name no file of their own.
    while (
        rest.size() > 1 && (rest.endsWith(QLatin1Char('/')) || rest.endsWith(QLatin1String("/."))))
        rest.chop(rest.endsWith(QLatin1Char('/')) ? 1 : 2);
    const QString last = rest.mid(rest.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name
        = last.isEmpty() || last == QLatin1String("..") || last == QLatin1String(".") ? path : last;
    const QByteArray bytes = name.toLocal8Bit();
    return core::lossy_utf8(std::string_view(bytes.constData(), size_t(bytes.size())));
}

json attach_path(const QString &path, AttachmentStore &store)
{
    const std::string name = path_file_name(path);
    struct stat st
    {
    };
    bool ok = false;
    json refused = folder_or_error(name, path, st, ok);
    if (!ok)
        return refused;
    // The size from stat refuses a large file before any of it is read; exactly 30 MiB still
    // passes. The second test below catches a file that grew in between.
    const auto length = std::uint64_t(st.st_size);
    if (length > k_attachment_file_limit)
        return unreadable_attachment(name, length, k_too_large_note);
    auto bytes = read_bounded(path, k_attachment_file_limit);
    if (!bytes)
        return unreadable_attachment(name, 0, bytes.error());
    if (std::uint64_t(bytes->size()) > k_attachment_file_limit)
        return unreadable_attachment(name, std::uint64_t(bytes->size()), k_too_large_note);
    return store.add_attachment(name, std::move(*bytes));
}

json attach_picked_entry(const QString &entry, AttachmentStore &store)
{
    // A one-letter scheme is taken for a drive letter and stays a path. An entry without "://" is
    // never parsed for percent escapes, so a file named "a%20b" is found under that very name.
    const QUrl url(entry);
    const bool is_url
        = entry.contains(QLatin1String("://")) && url.isValid() && url.scheme().size() > 1;
    if (!is_url)
        return attach_path(entry, store);
    const bool local = url.scheme() == QLatin1String("file")
        && (url.host().isEmpty() || url.host() == QLatin1String("localhost"));
    if (!local)
        return unreadable_attachment(
            entry.toStdString(), 0, entry.toStdString() + " is not a file");
    // A host of "localhost" names this machine, so the path alone is the file.
    return attach_path(url.host().isEmpty() ? url.toLocalFile() : url.path(), store);
}

core::Result<QByteArray> decode_base64_strict(std::string_view text)
{
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0)
        return core::fail("Invalid Base64: the length is not a multiple of 4");
    QByteArray out;
    out.reserve(qsizetype(text.size() / 4 * 3));
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + size_t(k)];
            // Padding is accepted only as the third or fourth symbol of the last group. Once one
            // "=" is seen, an ordinary symbol after it fails below, so "TQ=A" is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad || (v[k] = core::base64_sextet(c, false)) < 0)
                return core::fail("Invalid Base64: symbol "
                    + std::to_string(static_cast<unsigned char>(c)) + " at offset "
                    + std::to_string(i + size_t(k)));
        }
        // Four symbols make 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100: bytes 4D and
        // 61, with the low eight bits zero. "TR==" gives 0x4D1000, whose low sixteen bits are not
        // zero, and is refused.
        const std::uint32_t n = std::uint32_t(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // Padding leaves bits unused; in canonical form they are zero.
        if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
            return core::fail("Invalid Base64: the last symbol carries bits beyond the data");
        out.append(char(n >> 16));
        if (pad < 2)
            out.append(char((n >> 8) & 0xFF));
        if (pad < 1)
            out.append(char(n & 0xFF));
    }
    return out;
}

core::Result<QByteArray> decode_data_url(std::string_view data)
{
    // Without a comma the whole text is the payload, so bare Base64 is accepted too. What stands
    // before the comma is not looked at.
    const size_t comma = data.find(',');
    const std::string_view payload
        = core::trim_white_space(comma == std::string_view::npos ? data : data.substr(comma + 1));
    return decode_base64_strict(payload);
}

} // namespace velok::agent
