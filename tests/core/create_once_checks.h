#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/temp_folder.h"

namespace velok::test {

// What core::create_file_once promises, in the fresh folder `t`: the first writer wins, its file
// is the owner's alone and no temporary file is left; of many at once exactly one makes the
// file, and every other finds it whole the moment its own call returns.
inline void expect_created_once(const TempFolder &t)
{
    const QString path = t.file("secure/key");
    auto first = core::create_file_once(path, "first");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(*first);
    auto second = core::create_file_once(path, "second");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_EQ(t.read("secure/key"), "first");
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(QDir(t.file("secure")).entryList(QDir::Files | QDir::Hidden), QStringList { "key" })
        << "no temporary file is left";

    const QString raced = t.file("raced");
    const qsizetype size = 1 << 20;
    std::atomic<int> made { 0 };
    std::atomic<int> winner { -1 };
    std::atomic<int> found_whole { 0 };
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            auto r = core::create_file_once(raced, QByteArray(size, char('a' + i)));
            if (!r.ok())
                return;
            if (*r) {
                made++;
                winner = i;
                return;
            }
            const auto there = core::read_file(raced);
            if (there && there->size() == size && there->count(there->at(0)) == size)
                found_whole++;
        });
    }
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(found_whole.load(), 7);
    EXPECT_EQ(t.read("raced"), QByteArray(size, char('a' + winner.load())));
}

} // namespace velok::test
