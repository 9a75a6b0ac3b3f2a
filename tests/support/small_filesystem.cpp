// A size-limited tmpfs in a mount namespace of the calling thread.
#include "tests/support/small_filesystem.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kestran::test {

namespace {

// Whether this thread has left the machine's mount namespace already.
thread_local bool own_namespace = false;

[[noreturn]] void fail(const std::string &step, int error) {
    throw std::runtime_error("small filesystem: " + step + " failed: " + std::strerror(error) +
                             (error == EPERM ? " (mounting needs root: run the test as root)" : ""));
}

void enter_own_namespace() {
    // Both steps below act on the calling thread only, so the flag is per thread too: a second
    // SmallFilesystem on one thread stays in the namespace that already holds the first.
    if (own_namespace) return;
    if (::unshare(CLONE_NEWNS) != 0) fail("a mount namespace of its own (unshare)", errno);
    // Every mount private from here on: nothing mounted or unmounted in this namespace reaches
    // the one it was copied from, whatever that one's propagation.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making the mounts private", errno);
    // Set last, so a thread whose second step failed goes through both again at its next object.
    own_namespace = true;
}

std::string size_option(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

}  // namespace

SmallFilesystem::SmallFilesystem(const std::string &directory, uint64_t bytes) : path_(directory) {
    enter_own_namespace();
    if (::mount("kestran-small", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size_option(bytes).c_str()) != 0)
        fail("mounting " + std::to_string(bytes) + " bytes at " + path_, errno);
}

SmallFilesystem::~SmallFilesystem() { ::umount2(path_.c_str(), MNT_DETACH); }

uint64_t SmallFilesystem::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) fail("statvfs of " + path_, errno);
    // f_bavail counts units of f_frsize: 256 free blocks of 4096 bytes give 1048576.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t SmallFilesystem::fill(const std::string &name) {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fail("opening " + file, errno);
    static const std::string block(1 << 20, 'f');
    // A write that takes bytes, even fewer than asked, leaves the size as it is; ENOSPC halves it.
    // From 1048576 it falls to 524288 and so on down to 1, and halving 1 gives 0, which ends the
    // loop once not even a single byte fits.
    for (size_t size = block.size(); size > 0;) {
        const ssize_t n = ::write(fd, block.data(), size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != ENOSPC) {
            // Kept before close, which may set errno itself.
            const int error = errno;
            ::close(fd);
            fail("filling " + file, error);
        }
        if (n <= 0) size /= 2;
    }
    ::close(fd);
    return free_bytes();
}

void SmallFilesystem::resize(uint64_t bytes) {
    // A remount sets the mount's flags anew, so those of the constructor are repeated; leaving
    // them out would drop nosuid and nodev.
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, size_option(bytes).c_str()) != 0)
        fail("resizing " + path_ + " to " + std::to_string(bytes) + " bytes", errno);
}

}  // namespace kestran::test
