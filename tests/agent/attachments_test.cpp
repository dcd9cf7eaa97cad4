// The attachment store and reading files for the agent: ids, limits, the stored name, paths and
// data URLs.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <gtest/gtest.h>

#include "agent/attachments.h"
#include "agent/file_kinds.h"
#include "agent/zip_builder.h"
#include "support/temp_folder.h"

namespace velok::agent {
namespace {

using test::TempFolder;

constexpr std::uint64_t MiB = 1 << 20;

// Gives the bytes of a real PNG file, encoded in memory, so that code which looks at the contents
// and not the name finds an image. The buffer must be open for writing before save() can fill it.
QByteArray png(int w = 4, int h = 4)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data();
}

TEST(AttachmentStore, IdsCountFromOneAndUnreadableFilesAreStoredToo)
{
    AttachmentStore store;
    // A zip gives the agent nothing to read and gets the plain kind "file", yet it is stored and
    // uses up an id like the text after it.
    const json zip = store.add_attachment("bundle.zip", test::make_zip({ { "a", "b" } }));
    EXPECT_EQ(zip["id"], "att-1");
    EXPECT_EQ(zip["kind"], "file");
    const json text = store.add_attachment("a.txt", "hello");
    EXPECT_EQ(text["id"], "att-2");
    EXPECT_EQ(text["text"], "hello");
    ASSERT_TRUE(store.find_attachment("att-1"));
    EXPECT_EQ(store.find_attachment("att-1")->name, "bundle.zip");
    EXPECT_EQ(store.find_attachment("att-2")->bytes, "hello");
    EXPECT_FALSE(store.find_attachment("att-3"));
    // Ids are compared with case, so "ATT-1" finds nothing.
    EXPECT_FALSE(store.find_attachment("ATT-1"));
}

TEST(AttachmentStore, ANameWithoutExtensionIsStoredWithTheDetectedOne)
{
    AttachmentStore store;
    const json scan = store.add_attachment("scan", png());
    EXPECT_EQ(scan["name"], "scan"); // the record keeps the given name
    EXPECT_EQ(scan["kind"], "image");
    EXPECT_EQ(store.find_attachment(scan["id"].get<std::string>())->name, "scan.png");
    // A final dot already counts as having an extension, so nothing is added to "scan.".
    const json dotted = store.add_attachment("scan.", png());
    EXPECT_EQ(store.find_attachment(dotted["id"].get<std::string>())->name, "scan.");
    // Plain words give no type to detect, so the name stays as it is.
    const json unknown = store.add_attachment("notes", "just words");
    EXPECT_EQ(store.find_attachment(unknown["id"].get<std::string>())->name, "notes");
    // An extension that is present wins over the contents: PNG bytes named photo.jpeg keep that
    // name.
    const json named = store.add_attachment("photo.jpeg", png());
    EXPECT_EQ(store.find_attachment(named["id"].get<std::string>())->name, "photo.jpeg");
}

TEST(AttachmentStore, TheOldestGoAboveTwoHundredMebibytesButNeverTheNewest)
{
    AttachmentStore store;
    std::vector<std::string> ids;
    // Six parts of 30 and one of 20 make exactly 200 MiB, which is still within the limit, so the
    // seven stay.
    for (std::uint64_t size : { 30, 30, 30, 30, 30, 30, 20 })
        ids.push_back(
            store.add_attachment("part.bin", QByteArray(qsizetype(size * MiB), '\0'))["id"]);
    EXPECT_EQ(store.stored_bytes(), 200 * MiB);
    EXPECT_EQ(store.count(), 7u);
    // One byte more passes the limit. Dropping the oldest part of 30 MiB is enough, so the count
    // goes to eight and back to seven, and the second part survives.
    const std::string one = store.add_attachment("tiny.txt", "x")["id"];
    EXPECT_EQ(store.count(), 7u);
    EXPECT_FALSE(store.find_attachment(ids[0]));
    EXPECT_TRUE(store.find_attachment(ids[1]));
    EXPECT_TRUE(store.find_attachment(one));

    // With a limit of 10 bytes, the 19 bytes of the first file are over it on their own, but the
    // newest entry is never dropped. Adding one byte makes 20, and now the big file is the oldest
    // and goes.
    AttachmentStore small(10);
    const std::string big = small.add_attachment("big.txt", "more than ten bytes")["id"];
    EXPECT_TRUE(small.find_attachment(big)); // the one just added stays
    const std::string next = small.add_attachment("b.txt", "b")["id"];
    EXPECT_FALSE(small.find_attachment(big));
    EXPECT_TRUE(small.find_attachment(next));
}

TEST(AttachPath, FilesFoldersAndFailures)
{
    TempFolder t;
    AttachmentStore store;
    // The name is the last part of the path, and the size counts bytes: 7 for "# Title", 1 for the
    // line break and 4 for "body".
    const json text = attach_path(t.write("docs/readme.md", "# Title\nbody"), store);
    EXPECT_EQ(text["name"], "readme.md");
    EXPECT_EQ(text["size"], 12);
    EXPECT_EQ(text["id"], "att-1");

    const json folder = attach_path(t.file("docs"), store);
    // The record of a folder has no id, because nothing was stored; the same holds for the missing
    // file below, so the count stays at one.
    EXPECT_EQ(folder,
        json({ { "name", "docs" }, { "size", 0 }, { "kind", "file" },
            { "note", "a folder, not a file" } }));
    EXPECT_EQ(attach_path(t.file("docs") + "/", store)["name"], "docs");

    const json missing = attach_path(t.file("nothing.txt"), store);
    EXPECT_EQ(missing,
        json({ { "name", "nothing.txt" }, { "size", 0 }, { "kind", "file" },
            { "note", "No such file or directory" } }));
    EXPECT_EQ(store.count(), 1u);
    // The root has no last part, so the path itself serves as the name.
    EXPECT_EQ(attach_path("/", store)["name"], "/");
}

TEST(AttachPath, AFileOverTheLimitIsRefusedBeforeItIsRead)
{
    TempFolder t;
    AttachmentStore store;
    // resize() sets the length without writing data, so on file systems with sparse files even a
    // huge one takes hardly any space or time.
    auto sparse = [&](const QString &name, qint64 size) {
        QFile f(t.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(size));
        return t.file(name);
    };
    const json over = attach_path(sparse("over.bin", qint64(k_attachment_file_limit) + 1), store);
    EXPECT_EQ(over,
        json({ { "name", "over.bin" }, { "size", k_attachment_file_limit + 1 }, { "kind", "file" },
            { "note", "too large to read" } }));
    // Sixteen gibibytes of holes: read whole, this would not end quickly.
    const json huge = attach_path(sparse("huge.bin", 16LL << 30), store);
    EXPECT_EQ(huge["note"], "too large to read");
    EXPECT_EQ(store.count(), 0u);
    // The limit itself is still allowed; one byte more was refused above. The id is att-1 because
    // refused files use up no number.
    const json exact = attach_path(sparse("exact.bin", qint64(k_attachment_file_limit)), store);
    EXPECT_EQ(exact["size"], k_attachment_file_limit);
    EXPECT_EQ(exact["note"], k_binary_note);
    EXPECT_EQ(exact["id"], "att-1");
}

TEST(AttachPath, PickedEntriesMayBeFileUrls)
{
    TempFolder t;
    AttachmentStore store;
    const QString path = t.write("a b.txt", "spaced");
    EXPECT_EQ(attach_picked_entry(path, store)["text"], "spaced");
    // A path, a file URL without a host and one naming localhost lead to the same local file, and
    // the space in the name survives in each form.
    EXPECT_EQ(attach_picked_entry(QUrl::fromLocalFile(path).toString(), store)["text"], "spaced");
    EXPECT_EQ(attach_picked_entry("file://localhost" + path, store)["text"], "spaced");
    // Another host in a file URL is not looked up. The entry is refused, with its full text as the
    // name and in the note.
    const json remote = attach_picked_entry("file://server/share/a.txt", store);
    EXPECT_EQ(remote,
        json({ { "name", "file://server/share/a.txt" }, { "size", 0 }, { "kind", "file" },
            { "note", "file://server/share/a.txt is not a file" } }));
    EXPECT_EQ(attach_picked_entry("https://example.com/a.txt", store)["note"],
        "https://example.com/a.txt is not a file");
}

TEST(DataUrl, StrictBase64Only)
{
    // Decoding starts after the comma, and white space around the data is dropped. Nothing after
    // the comma is valid and gives empty bytes.
    EXPECT_EQ(*decode_data_url("data:image/png;base64,aGVsbG8="), "hello");
    EXPECT_EQ(*decode_data_url("  aGVsbG8h  "), "hello!"); // no comma: all of it
    EXPECT_EQ(*decode_data_url("data:,"), "");
    EXPECT_EQ(*decode_data_url("data:text/plain;base64, aGk=\n"), "hi");
    // In order: padding missing, spare bits not zero, a space inside, a character outside the
    // alphabet, "=" in the middle, "=" at the start, and too much padding. In the second, "9"
    // stands for 111101, whose last two bits belong to no byte and must be 0, as in "8", which is
    // 111100.
    for (const char *bad : { "data:,aGVsbG8", "data:,aGVsbG9=", "data:,aGV sbG8=", "data:,aGVs*G8=",
             "data:,aG=sbG8=", "data:,=aGk", "data:,aGk===" })
        EXPECT_FALSE(decode_data_url(bad).ok()) << bad;
}

} // namespace
} // namespace velok::agent
