// tests/support/small_filesystem.h: a filesystem of a few megabytes for a test that fills one,
// such as an appliance whose pool runs out of space: writes past its size fail with ENOSPC as
// on a full disk.
//
// It is a size-limited tmpfs mounted over a directory in a mount namespace of the calling
// thread's own, made at its first SmallFilesystem (unshare(CLONE_NEWNS), every mount private).
// So the mount is seen by that thread, by the threads it starts afterwards and by the processes
// any of them start (an appliance child, db2vtool), and by nothing else on the machine: other
// threads of the test program, other tests and the host do not see it, and it goes with the
// object, or with the last process of the namespace if the test dies first. A thread that made
// one stays in its own namespace for the rest of its life, which changes nothing it sees.
//
// Mounting needs root (CAP_SYS_ADMIN), as the test command runs; without it the constructor
// throws, saying so: a test that needs a full disk fails where it cannot have one.
#pragma once

#include <cstdint>
#include <string>

namespace kestran::test {

class SmallFilesystem {
public:
    // Mounts a filesystem of `bytes` bytes (rounded up to whole pages) over `directory`, which
    // must exist; what the directory held is hidden while it is mounted. Throws
    // std::runtime_error naming the step that failed and why.
    SmallFilesystem(const std::string &directory, uint64_t bytes);
    // Unmounts (lazily: a process that still has a file open there keeps it until it closes).
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    const std::string &path() const { return path_; }
    // The bytes an unprivileged write may still take.
    uint64_t free_bytes() const;
    // Appends to the file `name` (below path()) until the filesystem has no block left: whole
    // pages while they fit, then smaller writes into the last one, so that the next write of
    // any file that needs a new block fails with ENOSPC. Returns free_bytes() then, which is 0
    // unless something else freed blocks meanwhile. Throws on any other failure.
    uint64_t fill(const std::string &name);
    // Makes the filesystem `bytes` bytes large, its contents kept: room made on a full disk.
    // Throws as the constructor does.
    void resize(uint64_t bytes);

private:
    std::string path_;
};

}  // namespace kestran::test
