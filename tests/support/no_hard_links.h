#pragma once

namespace velok::test {

// A test program built with no_hard_links.cpp has a link(2) that refuses as a file system
// without hard links does (vfat: EPERM). How many times it was asked.
int refused_links();

} // namespace velok::test
