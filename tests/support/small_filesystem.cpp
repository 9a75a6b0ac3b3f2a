// A small filesystem of its own (small_filesystem.h).
#include "tests/support/small_filesystem.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kestran::test {

namespace {

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

// This thread's own mount namespace, in which mounts propagate to no other: once per process.
void enter_private_namespace() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::unshare(CLONE_NEWNS) != 0)
            throw std::runtime_error(system_error("a small filesystem needs a mount namespace of its own (unshare)"));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error(system_error("a small filesystem needs its mounts kept private (mount --make-rprivate /)"));
    });
}

}  // namespace

SmallFilesystem::SmallFilesystem(uint64_t bytes, const std::string &prefix) : dir_(prefix), bytes_(bytes) {
    enter_private_namespace();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("kestran-small-fs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error(system_error("cannot mount a filesystem of " + std::to_string(bytes) + " bytes at " +
                                              dir_.path()));
}

SmallFilesystem::~SmallFilesystem() { ::umount2(dir_.path().c_str(), MNT_DETACH); }

uint64_t SmallFilesystem::free_bytes() const {
    struct statvfs s {};
    if (::statvfs(dir_.path().c_str(), &s) != 0) throw std::runtime_error(system_error("statvfs " + dir_.path()));
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

}  // namespace kestran::test
