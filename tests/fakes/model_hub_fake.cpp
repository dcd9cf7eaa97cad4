/*
 * Answers the URLs of a model hub from memory, through one catch-all handler on a TestServer. A
 * download takes two requests: serve turns the resolve address into a redirect to a /cdn address,
 * and the request for that one finds the stored File and has its range, length and break applied.
 * The log queries read TestServer's own record, so they count both steps, and also requests left
 * unanswered in silent mode. Settings are read when a request arrives, so a test can change them
 * between requests.
 */
#include "fakes/model_hub_fake.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace velok::test {

namespace {

TestServer::Reply json_reply(int status, const QByteArray &body)
{
    return TestServer::Reply::text(status, "application/json", body);
}

} // namespace

ModelHubFake::ModelHubFake()
{
    m_server.otherwise([this](const TestServer::Request &r) { return serve(r); });
}

void ModelHubFake::add(const QByteArray &repo, const QByteArray &path, File file)
{
    // Adding a path twice keeps both entries: the listing shows each, while a download gets the
    // first.
    m_repos[repo].append({ path, std::move(file) });
}

QList<QByteArray> ModelHubFake::requests() const
{
    QList<QByteArray> out;
    for (const TestServer::Request &r : m_server.requests())
        out.append(r.target);
    return out;
}

int ModelHubFake::count(const QByteArray &prefix) const
{
    const auto &all = m_server.requests();
    return int(std::count_if(all.begin(), all.end(),
        [&](const TestServer::Request &r) { return r.target.startsWith(prefix); }));
}

QList<QByteArray> ModelHubFake::ranges() const
{
    QList<QByteArray> out;
    for (const TestServer::Request &r : m_server.requests())
        if (auto range = r.header("range"))
            out.append(r.target + " " + *range);
    return out;
}

TestServer::Reply ModelHubFake::serve(const TestServer::Request &request) const
{
    if (m_silent) {
        TestServer::Reply none;
        none.never = true;
        return none;
    }
    const QByteArray &path = request.path;
    // The path has no query, so every search gets the same body whatever it asks for.
    if (path == "/api/models")
        return json_reply(200, m_search);
    // 12 and 10 are the lengths of "/api/models/" and "/tree/main". "/api/models/a/b/tree/main"
    // has 25 characters, which leaves 3 for the repository, "a/b".
    if (path.startsWith("/api/models/") && path.endsWith("/tree/main"))
        return listing(path.mid(12, path.size() - 12 - 10));
    // 14 is the length of "/resolve/main/", so "/a/b/resolve/main/c.bin" is sent on to
    // "/cdn/a/b/c.bin". An index of 0 would mean there is no repository in front.
    if (const qsizetype resolve = path.indexOf("/resolve/main/"); resolve > 0)
        return TestServer::Reply::redirect(
            302, "/cdn" + path.left(resolve) + "/" + path.mid(resolve + 14));
    // Repository names and file paths may both contain slashes, so the address is compared whole
    // with each stored file instead of being split.
    if (path.startsWith("/cdn/"))
        for (auto it = m_repos.begin(); it != m_repos.end(); ++it)
            for (const auto &[file_path, f] : it.value())
                if (path == "/cdn/" + it.key() + "/" + file_path)
                    return file(f, request.header("range").value_or(QByteArray()));
    return TestServer::Reply::text(404, "text/plain", "Entry not found");
}

TestServer::Reply ModelHubFake::listing(const QByteArray &repo) const
{
    if (const int status = m_listing_status.value(repo, 200); status != 200)
        return json_reply(status, "{\"error\":\"no\"}");
    QJsonArray out;
    QSet<QByteArray> folders;
    for (const auto &[file_path, f] : m_repos.value(repo)) {
        // The hub lists folders too; they are no files.
        const qsizetype slash = file_path.lastIndexOf('/');
        // Only the folder directly around a file is listed, and once: "a/b/c.bin" adds "a/b" but
        // not "a". A file at the top adds none.
        if (slash > 0 && !folders.contains(file_path.left(slash))) {
            folders.insert(file_path.left(slash));
            out.append(QJsonObject { { "type", "directory" },
                { "path", QString::fromUtf8(file_path.left(slash)) }, { "size", 0 } });
        }
        // A listed size of 0 or more wins over the real one, so a test can make the listing
        // disagree with the download.
        const qint64 own_size = f.generated > 0 ? f.generated : f.body.size();
        QJsonObject entry { { "type", "file" }, { "path", QString::fromUtf8(file_path) },
            { "size", double(f.listed_size >= 0 ? f.listed_size : own_size) } };
        if (!f.sha256.isEmpty())
            entry["lfs"] = QJsonObject { { "oid", QString::fromLatin1(f.sha256) } };
        out.append(entry);
    }
    return json_reply(200, QJsonDocument(out).toJson());
}

TestServer::Reply ModelHubFake::file(const File &f, const QByteArray &range) const
{
    if (f.status != 200)
        return TestServer::Reply::text(f.status, "text/plain", "gone");
    qint64 from = 0;
    // Only an open range is honoured: in "bytes=100-" the 3 characters after the first 6 are the
    // offset. A range with an end, such as "bytes=0-99", leaves the offset at 0 and gets the whole
    // body with a 200.
    if (range.startsWith("bytes=") && range.endsWith('-'))
        from = range.mid(6, range.size() - 7).toLongLong();
    if (f.generated > 0) {
        if (from >= f.generated)
            return TestServer::Reply::text(416, {}, {});
        TestServer::Reply reply = TestServer::Reply::pattern(f.generated - from);
        // The reply counts its offsets from the start of the range, so `from` is added back: a
        // resumed download gets the same bytes as that part of a full one.
        reply.fill = [from](qint64 offset, qint64 at_most) {
            QByteArray piece(qsizetype(at_most), Qt::Uninitialized);
            for (qsizetype i = 0; i < piece.size(); ++i)
                piece[i] = TestServer::Reply::pattern_byte(from + offset + i);
            return piece;
        };
        reply.status = from > 0 ? 206 : 200;
        reply.headers.emplaceBack("Content-Type", "application/octet-stream");
        if (from > 0)
            reply.headers.emplaceBack("Content-Range",
                "bytes " + QByteArray::number(from) + "-" + QByteArray::number(f.generated - 1)
                    + "/" + QByteArray::number(f.generated));
        return reply;
    }
    // An empty body asked for from the start passes this test and gets a 200 with no pieces.
    if (from > 0 && from >= f.body.size())
        return TestServer::Reply::text(416, {}, {});
    TestServer::Reply reply;
    reply.status = from > 0 ? 206 : 200;
    reply.headers.emplaceBack("Content-Type", "application/octet-stream");
    if (from > 0)
        reply.headers.emplaceBack("Content-Range",
            "bytes " + QByteArray::number(from) + "-" + QByteArray::number(f.body.size() - 1) + "/"
                + QByteArray::number(f.body.size()));
    const QByteArray body = f.body.mid(from);
    // A break cuts the body short; its Content-Length still promises the whole.
    const qint64 sent = f.break_after < 0
        ? body.size()
        : std::clamp<qint64>(f.break_after - from, 0, body.size());
    reply.length = body.size();
    reply.drop = f.break_after >= 0;
    // The first piece goes out at once and the later ones wait: 10 bytes in pieces of 4 go as 4, 4
    // and 2 with two pauses. The piece size must be above 0, or the loop would not advance.
    for (qint64 at = 0; at < sent; at += m_piece)
        reply.pieces.append(
            { body.mid(at, std::min<qint64>(m_piece, sent - at)), at == 0 ? 0 : m_pause });
    return reply;
}

} // namespace velok::test
