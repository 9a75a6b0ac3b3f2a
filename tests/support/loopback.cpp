/*
 * Claims a loopback address by taking an flock on a file named after it; the lock, not the file's
 * existence, marks the address as taken, so leftover files block nobody. Both constructors store
 * the locked descriptor in lock_fd_, and the destructor closes it.
 */
#include "tests/support/loopback.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestran::test {

namespace {
constexpr const char *kLockDir = "/tmp/kestran-loopback";
constexpr unsigned kFirst = (1u << 8);          // 127.0.1.0
constexpr unsigned kLast = (255u << 8) | 254u;  // 127.0.255.254

void loopback_make_lock_dir() {
    if (mkdir(kLockDir, 01777) != 0 && errno != EEXIST)
        throw std::runtime_error(std::string("mkdir ") + kLockDir + ": " + std::strerror(errno));
}
}  // namespace

LoopbackAddress::LoopbackAddress() {
    loopback_make_lock_dir();
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<unsigned> pick(kFirst, kLast);
    for (int attempt = 0; attempt < 4096; ++attempt) {
        unsigned n = pick(gen);
        if ((n & 0xFF) == 0 || (n & 0xFF) == 255) continue;
        std::string addr = "127.0." + std::to_string(n >> 8) + "." + std::to_string(n & 0xFF);
        std::string lock = std::string(kLockDir) + "/" + addr;
        // Without O_CLOEXEC, a program the test starts would inherit the descriptor and keep the
        // lock after this object is gone.
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) continue;
        // LOCK_NB makes a taken address fail at once, so the loop draws another instead of
        // waiting.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            address_ = addr;
            lock_fd_ = fd;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free loopback address for the test");
}

LoopbackAddress::LoopbackAddress(SameMachine) {
    loopback_make_lock_dir();
    const std::string lock = std::string(kLockDir) + "/" + kSameMachine;
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw std::runtime_error("open " + lock + ": " + std::strerror(errno));
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved because close() may overwrite errno.
        const int saved = errno;
        ::close(fd);
        throw std::runtime_error("lock " + lock + ": " + std::strerror(saved));
    }
    address_ = kSameMachine;
    lock_fd_ = fd;
}

LoopbackAddress::~LoopbackAddress() {
    // The file stays: unlinking it would let two holders lock different files under one name.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kestran::test
