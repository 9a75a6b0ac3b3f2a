// The local file a restore writes: a partial copy renamed over the name when whole, or a FIFO
// or device written as it is.
#include "app/db2vtool/restore_target.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inc/common/com_util.h"

namespace db2vtool {

namespace {

// A failure's text, then the system's reason for it in words: " (Read-only file system)".
std::string with_reason(const std::string &text, int error) {
    return text + " (" + std::strerror(error) + ")";
}

// Room in the partial copy's name for the target's own name: the prefix and the random end
// must still fit in a file name.
constexpr size_t kNameKept = 200;

std::string random_end() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 source{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string end(6, '\0');
    for (char &c : end) c = alphabet[pick(source)];
    return end;
}

// Waits for the exclusive lock that says a partial copy's writer is alive. A file system
// without locks leaves the copy unlocked; the clearing then cannot lock it either and leaves
// it alone.
void lock_as_writer(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// The process's file creation mask, read without changing it (umask() would, for a moment, for
// every thread); the most private, 077, when it cannot be read.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return 077;
}

// A name the restore cannot replace by a rename: it names the directory itself.
bool names_a_directory(const std::string &name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

RestoreTarget::RestoreTarget(const std::string &path) : path_(path) {
    // A constructor that throws runs no destructor: what the open made goes here.
    try {
        open();
    } catch (...) {
        discard();
        throw;
    }
}

void RestoreTarget::open() {
    const std::string &path = path_;
    const size_t slash = path.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto cannot_open = [&](int error) {
        return std::runtime_error(with_reason(
            "Unable to open local file '" + path_ + "' for writing: " + string_format("%d", error), error));
    };
    const auto is_link = [&] {
        return std::runtime_error("Unable to open local file '" + path_ +
                                  "' for writing: it is a symbolic link, which a restore does not follow.");
    };
    // What is at the name decides how it is written; the name may change between the look and
    // the open, so the open checks what it found, and a few rounds settle a name that changes.
    int error = EAGAIN;
    for (int round = 0; round < 3; ++round) {
        struct stat seen {};
        if (::lstat(path_.c_str(), &seen) != 0) {
            if (errno != ENOENT) throw cannot_open(errno);
            if (names_a_directory(name_)) throw cannot_open(EISDIR);
            open_partial(nullptr);
            return;
        }
        if (S_ISLNK(seen.st_mode)) throw is_link();
        if (S_ISDIR(seen.st_mode)) throw cannot_open(EISDIR);
        if (!S_ISREG(seen.st_mode)) {
            if (open_direct()) return;
            continue;
        }
        // The user must be able to write the file that is there, as when it was written in
        // place; opening it for writing, without truncating it, asks the system. Non-blocking:
        // if it has become a FIFO meanwhile, the open must not wait for a reader.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            if (error == ELOOP) throw is_link();
            if (error == ENOENT || error == ENXIO) continue;
            throw cannot_open(error);
        }
        struct stat existing {};
        const bool looked = ::fstat(fd, &existing) == 0;
        error = errno;
        ::close(fd);
        if (!looked) throw cannot_open(error);
        if (!S_ISREG(existing.st_mode)) continue;
        open_partial(&existing);
        return;
    }
    throw cannot_open(error);
}

// A FIFO or device: written as it is. False when the name holds a regular file by now, or
// nothing: the caller looks again.
bool RestoreTarget::open_direct() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return false;
        if (error == ELOOP)
            throw std::runtime_error("Unable to open local file '" + path_ +
                                     "' for writing: it is a symbolic link, which a restore does not follow.");
        throw std::runtime_error(with_reason(
            "Unable to open local file '" + path_ + "' for writing: " + string_format("%d", error), error));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void RestoreTarget::open_partial(const struct stat *existing) {
    const auto cannot_open = [&](int error, const std::string &why) {
        return std::runtime_error(with_reason("Unable to open local file '" + path_ + "' for writing: " +
                                                  string_format("%d", error),
                                              error) +
                                  why);
    };
    directory_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd_ < 0) throw cannot_open(errno, "");
    clear_partial_restores(directory_fd_);
    const std::string stem = kPartialRestorePrefix + name_.substr(0, kNameKept) + ".";
    for (;;) {
        partial_ = stem + random_end();
        fd_ = ::openat(directory_fd_, partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            const int error = errno;
            if (error == EEXIST) continue;
            partial_.clear();
            throw cannot_open(error, ": a restore writes its copy in '" + directory_ +
                                         "' first and puts it in the file's place once it is whole");
        }
        lock_as_writer(fd_);
        // Another restore's clearing may have taken the copy between its creation and the lock:
        // it then has no name left, and a new one is made.
        struct stat made {};
        if (::fstat(fd_, &made) != 0) throw cannot_open(errno, "");
        if (made.st_nlink > 0) break;
        ::close(fd_);
        fd_ = -1;
    }
    // Made private, the copy gets its mode before a byte is written, so that nobody the file
    // itself would keep out can hold it open: a new file's mode is what a file created here
    // would get; a file that was there passes on its mode, and its owner and group where the
    // user may give them (root may; another user keeps its own, or gives just the group).
    mode_t mode = 0666 & ~process_umask();
    if (existing != nullptr) {
        if (::fchown(fd_, existing->st_uid, existing->st_gid) != 0 && errno == EPERM)
            (void)::fchown(fd_, static_cast<uid_t>(-1), existing->st_gid);
        mode = existing->st_mode & 07777;
    }
    if (::fchmod(fd_, mode) != 0) throw cannot_open(errno, "");
}

RestoreTarget::~RestoreTarget() { discard(); }

void RestoreTarget::discard() {
    // Removed while still locked: no clearing elsewhere can take it for a leftover meanwhile.
    if (fd_ >= 0 && replaces() && !renamed_) ::unlinkat(directory_fd_, partial_.c_str(), 0);
    if (fd_ >= 0) ::close(fd_);
    if (directory_fd_ >= 0) ::close(directory_fd_);
    fd_ = directory_fd_ = -1;
}

std::string RestoreTarget::write_failure(int error) const {
    return with_reason("Writing to file " + path_ + " failed.", error);
}

void RestoreTarget::commit() {
    // Only a file that reached the disk counts as restored: errors of delayed writes show up
    // here. A target that cannot be synced at all (a device or pipe) is not an error.
    if (::fsync(fd_) != 0 && (replaces() || (errno != EINVAL && errno != EROFS)))
        throw std::runtime_error(write_failure(errno));
    if (replaces()) {
        // Renamed while the copy is still open and locked: until it has the name, it is a
        // restore at work to any clearing beside.
        if (::renameat(directory_fd_, partial_.c_str(), directory_fd_, name_.c_str()) != 0)
            throw std::runtime_error(write_failure(errno));
        renamed_ = true;
        const int synced = ::fsync(directory_fd_);
        if (synced != 0 && errno != EINVAL) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error(write_failure(error));
        }
    }
    const int closed = ::close(fd_);   // never retried: the descriptor is gone either way
    fd_ = -1;
    if (closed != 0) throw std::runtime_error(write_failure(errno));
}

void clear_partial_restores(int directory_fd) {
    const int listed = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR *directory = ::fdopendir(listed);
    if (directory == nullptr) {
        ::close(listed);
        return;
    }
    const size_t prefix = std::strlen(kPartialRestorePrefix);
    while (const dirent *entry = ::readdir(directory)) {
        if (std::strncmp(entry->d_name, kPartialRestorePrefix, prefix) != 0) continue;
        const int fd = ::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is free only when no writer holds the copy any more. The name must still
        // lead to the file locked: a copy removed and made again meanwhile is another's.
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(directory_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            ::unlinkat(directory_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(directory);
}

}  // namespace db2vtool
