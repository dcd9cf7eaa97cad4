/*
 * Exercises the on-disk store of the user's pictures: files named after a time, an index that
 * lists them newest first, and one optional active entry. Each test reads the store from its own
 * temporary folder, changes it through the save, use and remove calls, then compares the object in
 * memory with the files and the index text. The clock is a plain number that the tests set
 * themselves, which makes the file names predictable.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "infra/avatar_store.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::infra;
using velok::test::TempFolder;

namespace {

// The eight signature bytes are all that type detection needs; the different endings make the
// three contents distinct, so saves are not taken for repeats.
const QByteArray k_png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "one";
const QByteArray k_png2 = QByteArray("\x89PNG\r\n\x1a\n", 8) + "two";
const QByteArray k_png3 = QByteArray("\x89PNG\r\n\x1a\n", 8) + "three";

struct Avatars : ::testing::Test
{
    TempFolder t;
    int64_t clock = 1000;
    // Captures the fixture, not the number, so assigning to clock changes the name that the next
    // save picks.
    AvatarClock now = [this] { return clock; };
    QString dir() const { return t.file("avatars"); }
    QByteArray index() const { return t.read("avatars/index.json"); }
};

} // namespace

TEST_F(Avatars, NoFolderIsAnEmptyStore)
{
    const AvatarStore s = read_avatar_index(dir());
    EXPECT_TRUE(s.history.isEmpty());
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(active_avatar_data_url(s));
}

TEST_F(Avatars, SavesRoundTripThroughTheIndex)
{
    AvatarStore s = read_avatar_index(dir());
    ASSERT_EQ(save_avatar(s, k_png, now).value(), "avatar-1000.png");
    // The index is compared as exact text, so member order and compact spacing are part of the
    // expectation.
    EXPECT_EQ(index(), R"({"active":"avatar-1000.png","history":["avatar-1000.png"]})");
    clock = 2000;
    ASSERT_EQ(save_avatar(s, k_png2, now).value(), "avatar-2000.png");
    // The same bytes again: no new file, the entry moves to the front and becomes active.
    clock = 3000;
    ASSERT_EQ(save_avatar(s, k_png, now).value(), "avatar-1000.png");
    EXPECT_FALSE(t.exists("avatars/avatar-3000.png"));

    const AvatarStore back = read_avatar_index(dir());
    EXPECT_EQ(back.history, QStringList({ "avatar-1000.png", "avatar-2000.png" }));
    EXPECT_EQ(back.active.value(), "avatar-1000.png");
    EXPECT_EQ(active_avatar_data_url(back).value(),
        "data:image/png;base64," + k_png.toBase64().toStdString());
}

TEST_F(Avatars, ATakenNameIsNeverOverwritten)
{
    AvatarStore s = read_avatar_index(dir());
    ASSERT_TRUE(save_avatar(s, k_png, now).ok());
    // Same millisecond, and a clock set back onto the first name.
    ASSERT_EQ(save_avatar(s, k_png2, now).value(), "avatar-1001.png");
    clock = 1000;
    // The name starts at the clock's number and counts up past taken ones: 1000 and 1001 exist, so
    // the third picture gets 1002.
    ASSERT_EQ(save_avatar(s, k_png3, now).value(), "avatar-1002.png");
    EXPECT_EQ(t.read("avatars/avatar-1000.png"), k_png);
    EXPECT_EQ(t.read("avatars/avatar-1001.png"), k_png2);
    EXPECT_EQ(s.history.size(), 3);
}

TEST_F(Avatars, DamagedIndexKeepsOnlyValidEntries)
{
    t.write("avatars/avatar-5.png", k_png);
    t.write("avatars/avatar-6.png", k_png2);
    // This file really exists, so leaving its entry out must come from the form of the name and
    // not from a missing file.
    t.write("outside.png", k_png3);
    t.write("avatars/index.json",
        R"({"active":"avatar-9.png","history":[7,"avatar-9.png","avatar-5.png","../outside.png",
        "/etc/passwd","notes.txt","avatar-6.png"]})");
    AvatarStore s = read_avatar_index(dir());
    EXPECT_EQ(s.history, QStringList({ "avatar-5.png", "avatar-6.png" }));
    EXPECT_FALSE(s.active); // names a file that is gone

    // Broken syntax, a wrong root, a history that is no list and invalid UTF-8 all read as an
    // empty store, not as an error.
    for (const char *broken : { "{not json", "[]", R"({"history":"avatar-5.png"})", "\xFF\xFE" }) {
        t.write("avatars/index.json", broken);
        EXPECT_TRUE(read_avatar_index(dir()).history.isEmpty()) << broken;
    }
}

// Positions refer to the current history, which shifts after a removal: once entry 0 is gone, the
// older picture is entry 0 itself.
TEST_F(Avatars, UseAndRemoveByPosition)
{
    AvatarStore s = read_avatar_index(dir());
    ASSERT_TRUE(save_avatar(s, k_png, now).ok());
    clock = 2000;
    ASSERT_TRUE(save_avatar(s, k_png2, now).ok()); // history: 2000, 1000
    EXPECT_EQ(use_avatar(s, 1).value(), k_png);
    EXPECT_EQ(s.active.value(), "avatar-1000.png");
    EXPECT_EQ(s.history.first(), "avatar-2000.png"); // no reordering

    // Keeps the index text so that the two out-of-range calls can be shown to leave the file as it
    // was.
    const QByteArray before = index();
    EXPECT_FALSE(use_avatar(s, 2));
    EXPECT_FALSE(remove_avatar(s, 5));
    EXPECT_EQ(index(), before);

    // An empty result does not mean failure here. Bytes come back only when the active picture is
    // removed, so a successful removal of another one looks the same as a bad position.
    EXPECT_FALSE(remove_avatar(s, 0)); // not the active one
    EXPECT_EQ(s.active.value(), "avatar-1000.png");
    EXPECT_FALSE(t.exists("avatars/avatar-2000.png"));
    EXPECT_EQ(remove_avatar(s, 0).value(), k_png); // the active one
    EXPECT_FALSE(s.active);
    EXPECT_EQ(index(), R"({"active":null,"history":[]})");
}

TEST_F(Avatars, DataUrlsOnlyForKnownPictures)
{
    EXPECT_EQ(image_data_url(QByteArray("\xFF\xD8\xFF\xE0", 4)).value().substr(0, 23),
        "data:image/jpeg;base64,");
    EXPECT_EQ(image_data_url("GIF89a..").value().substr(0, 22), "data:image/gif;base64,");
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end. RIFF alone is not enough either: the name at byte 8 must be WEBP.
    EXPECT_EQ(image_data_url(QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16)).value().substr(0, 23),
        "data:image/webp;base64,");
    EXPECT_FALSE(image_data_url("BM\x3a\0\0\0"));
    EXPECT_FALSE(image_data_url(QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16)));

    // An active entry that is a BMP, or whose file went away, has no data URL.
    AvatarStore s = read_avatar_index(dir());
    // Saving does not check the picture type; an unknown one is stored and made active, and only
    // the data URL is withheld.
    ASSERT_TRUE(save_avatar(s, "BM\x3a\0\0\0", now).ok());
    EXPECT_FALSE(active_avatar_data_url(s));
    clock = 2000;
    ASSERT_TRUE(save_avatar(s, k_png, now).ok());
    QFile::remove(t.file("avatars/avatar-2000.png"));
    EXPECT_FALSE(active_avatar_data_url(s));
}

// A plain file in the folder's place makes the write fail. The history must stay empty then, or it
// would name a picture that was never stored.
TEST_F(Avatars, FailedPictureWriteChangesNothing)
{
    t.write("avatars", "a file where the folder should be");
    AvatarStore s = read_avatar_index(dir());
    EXPECT_FALSE(save_avatar(s, k_png, now).ok());
    EXPECT_TRUE(s.history.isEmpty());
}
