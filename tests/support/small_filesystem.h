// tests/support/small_filesystem.h: a directory on a filesystem of its own, a few MiB large,
// for tests of what a program does when its disk fills: a tmpfs of that size, mounted in a
// mount namespace private to this process, so that no other process sees it and it goes with
// the process however the process ends. Files written there take its space as on a disk, and
// a write beyond it fails with ENOSPC.
//
// Mounting needs the right to (root, as in CI); without it the constructor throws, saying
// why, and the test that needs the filesystem fails. The namespace is made at the first
// construction and belongs to the thread that makes it and to the threads and processes it
// starts afterwards: construct it on the thread that starts the programs that use it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/tempdir.h"

namespace kestran::test {

class SmallFilesystem {
public:
    explicit SmallFilesystem(uint64_t bytes, const std::string &prefix = "kestran-small-fs");
    ~SmallFilesystem();   // unmounts; what was in it goes
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    const std::string &path() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_ / name; }
    uint64_t size() const { return bytes_; }
    // The bytes still free on it.
    uint64_t free_bytes() const;

private:
    TempDir dir_;
    uint64_t bytes_;
};

}  // namespace kestran::test
