/*
 * Keeps the avatar history as picture files beside one JSON index, and mirrors it in an
 * AvatarStore that callers pass from call to call. Reading builds the store and drops entries it
 * cannot follow. Saving, choosing, removing and clearing change the store in memory first and then
 * rewrite the whole index from it. An entry is addressed by its position in `history`, so a save
 * or removal shifts the positions a caller may still remember.
 */
#include "infra/avatar_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/files.h"
#include "core/json.h"

namespace velok::infra {

namespace {

QString index_path(const QString &dir)
{
    return QDir(dir).filePath(QStringLiteral("index.json"));
}

QString picture_path(const AvatarStore &store, const QString &name)
{
    return QDir(store.dir).filePath(name);
}

} // namespace

// Between prefix and suffix only digits may stand, so an accepted name holds no path separator and
// stays inside the store's folder: "avatar-1700.png" passes, "avatar-.png" has no digits, and
// "avatar-1/../2.png" fails at the slash.
bool is_avatar_file_name(const QString &name)
{
    static const QString prefix = QStringLiteral("avatar-");
    static const QString suffix = QStringLiteral(".png");
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return false;
    const QStringView digits
        = QStringView(name).mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.isEmpty())
        return false;
    // Compares with ASCII '0' to '9'; QChar::isDigit would also take the digits of other scripts.
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

int64_t system_clock_ms()
{
    // A negative stamp would put a minus sign into the file name, which is_avatar_file_name
    // refuses.
    return std::max<int64_t>(0, QDateTime::currentMSecsSinceEpoch());
}

QString avatar_index_path(const QString &dir)
{
    return index_path(dir);
}

AvatarStore read_avatar_index(const QString &dir, bool *unusable)
{
    AvatarStore store;
    store.dir = dir;
    const QFileInfo info(index_path(dir));
    // Assumes the worst while something is there, and is cleared only once a history array is
    // found. isSymLink catches a dangling link, for which exists() is false.
    if (unusable)
        *unusable = info.exists() || info.isSymLink();
    const auto text = core::read_file(index_path(dir));
    if (!text)
        return store;
    // With exceptions off, malformed text gives a discarded value, which fails the object test
    // below.
    const json doc = json::parse(text->toStdString(), nullptr, false);
    if (!doc.is_object())
        return store;
    auto history = doc.find("history");
    if (history == doc.end() || !history->is_array())
        return store;
    if (unusable)
        *unusable = false;
    const QDir folder(dir);
    for (const json &entry : *history) {
        if (!entry.is_string())
            continue;
        const QString name = QString::fromStdString(entry.get<std::string>());
        if (is_avatar_file_name(name) && folder.exists(name))
            store.history.append(name);
    }
    if (auto active = doc.find("active"); active != doc.end() && active->is_string()) {
        const QString name = QString::fromStdString(active->get<std::string>());
        // Checked against the filtered history, so an active entry whose picture file has vanished
        // is dropped too.
        if (store.history.contains(name))
            store.active = name;
    }
    return store;
}

void write_avatar_index(const AvatarStore &store)
{
    QDir().mkpath(store.dir);
    json history = json::array();
    for (const QString &name : store.history)
        history.push_back(name.toStdString());
    // Without an active entry the value is null, which reading takes as none because it is not a
    // string.
    const json index = { { "active", store.active ? json(store.active->toStdString()) : json() },
        { "history", history } };
    (void)core::write_file_atomic(index_path(store.dir), QByteArray::fromStdString(index.dump()));
}

core::Result<QString> save_avatar(
    AvatarStore &store, const QByteArray &bytes, const AvatarClock &now)
{
    if (!QDir().mkpath(store.dir))
        return core::fail("cannot create the folder " + store.dir.toStdString());
    // Compares contents by reading the files of the history in turn; an entry that cannot be read
    // is passed over. Changing the list inside the loop is fine because the function returns right
    // after.
    for (qsizetype i = 0; i < store.history.size(); ++i) {
        const auto known = read_avatar_file(store, store.history[i]);
        if (!known || *known != bytes)
            continue;
        const QString name = store.history.takeAt(i);
        store.history.prepend(name);
        store.active = name;
        write_avatar_index(store);
        return name;
    }
    // A name already taken (two saves in one millisecond, a clock set back) moves on to the
    // next free one instead of replacing another entry's picture.
    int64_t stamp = now();
    QString name;
    QFile file;
    // NewOnly makes the open fail on an existing file, so a collision shows up here: if
    // avatar-1000.png is taken, avatar-1001.png is tried next.
    for (int attempt = 0;; ++attempt, ++stamp) {
        name = QStringLiteral("avatar-%1.png").arg(stamp);
        file.setFileName(picture_path(store, name));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        // If no such file exists, the open failed for another reason and a new name would not
        // help. Taken names end the search at the 1001st try.
        if (!file.exists() || attempt >= 1000)
            return core::fail(file.errorString().toStdString());
    }
    // The flush brings out errors of buffered data while the file can still be discarded.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    // Taken before close() and remove(), which may replace the text.
    const QString error = file.errorString();
    file.close();
    if (!written) {
        file.remove();
        return core::fail(error.toStdString());
    }
    store.history.prepend(name);
    store.active = name;
    write_avatar_index(store);
    return name;
}

std::optional<QByteArray> read_avatar_file(const AvatarStore &store, const QString &name)
{
    if (!is_avatar_file_name(name))
        return std::nullopt;
    return core::read_file(picture_path(store, name));
}

std::optional<QByteArray> use_avatar(AvatarStore &store, uint64_t index)
{
    if (index >= uint64_t(store.history.size()))
        return std::nullopt;
    const QString name = store.history[qsizetype(index)];
    store.active = name;
    write_avatar_index(store);
    // The entry is already active and written to the index here, so an empty result may also mean
    // that its picture could not be read.
    return read_avatar_file(store, name);
}

std::optional<QByteArray> remove_avatar(AvatarStore &store, uint64_t index)
{
    if (index >= uint64_t(store.history.size()))
        return std::nullopt;
    const QString name = store.history.takeAt(qsizetype(index));
    // Must come before the deletion, since the caller may need the bytes of the picture that is
    // gone.
    const auto bytes = read_avatar_file(store, name);
    QFile::remove(picture_path(store, name));
    const bool was_active = store.active == name;
    if (was_active)
        store.active.reset();
    write_avatar_index(store);
    return was_active ? bytes : std::nullopt;
}

void clear_active_avatar(AvatarStore &store)
{
    store.active.reset();
    write_avatar_index(store);
}

std::optional<std::string> image_data_url(const QByteArray &bytes)
{
    const char *mime = nullptr;
    // The leading bytes decide, not the file name. In WebP the marker follows "RIFF" and a
    // four-byte size, hence offset 8 and at least 12 bytes.
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        mime = "image/png";
    else if (bytes.startsWith("\xFF\xD8\xFF"))
        mime = "image/jpeg";
    else if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        mime = "image/gif";
    else if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        mime = "image/webp";
    if (!mime)
        return std::nullopt;
    return std::string("data:") + mime + ";base64," + bytes.toBase64().toStdString();
}

std::optional<std::string> active_avatar_data_url(const AvatarStore &store)
{
    if (!store.active)
        return std::nullopt;
    const auto bytes = read_avatar_file(store, *store.active);
    return bytes ? image_data_url(*bytes) : std::nullopt;
}

} // namespace velok::infra
