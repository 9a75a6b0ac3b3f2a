// The local file a restore writes: a partial copy renamed over the name when whole, or a FIFO
// or device written as it is.
#include "app/db2vtool/restore_target.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string_view>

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

// Room in the partial copy's name for the target's own name: the prefix and the end must still
// fit in a file name.
constexpr size_t kNameKept = 200;

constexpr std::string_view kEndAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// A copy's name ends in "." and six characters: four drawn at random, two that check them
// against the rest of the name. A file that merely looks like a copy (a user's own, named so by
// chance or by hand) passes the check one time in 3,844.
constexpr size_t kRandomChars = 4;
constexpr size_t kEndChars = kRandomChars + 2;

// The two check characters of a copy's name, from its stem (the prefix and the target's name)
// and its random characters.
std::string end_check(std::string_view stem, std::string_view random) {
    uint32_t hash = 2166136261u;   // FNV-1a
    for (std::string_view part : {std::string_view("db2vtool restore copy"), stem, random}) {
        for (const char c : part) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    const size_t n = kEndAlphabet.size();
    const uint32_t value = hash % static_cast<uint32_t>(n * n);
    return {kEndAlphabet[value / n], kEndAlphabet[value % n]};
}

std::string copy_end(std::string_view stem) {
    thread_local std::mt19937 source{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kEndAlphabet.size() - 1);
    std::string random(kRandomChars, '\0');
    for (char &c : random) c = kEndAlphabet[pick(source)];
    return random + end_check(stem, random);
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

// The target's name in a copy's name: the prefix, at least one character, "." and the checked end.
// Empty for any other name.
std::string_view copy_target(std::string_view name) {
    const size_t prefix = std::strlen(kPartialRestorePrefix);
    if (name.size() < prefix + 2 + kEndChars || name.substr(0, prefix) != kPartialRestorePrefix) return {};
    const std::string_view end = name.substr(name.size() - kEndChars);
    if (name[name.size() - kEndChars - 1] != '.' || end.find_first_not_of(kEndAlphabet) != std::string_view::npos)
        return {};
    const std::string_view stem = name.substr(0, name.size() - kEndChars);
    if (end_check(stem, end.substr(0, kRandomChars)) != end.substr(kRandomChars)) return {};
    return name.substr(prefix, name.size() - prefix - kEndChars - 1);
}

}  // namespace

bool is_partial_copy_name(std::string_view name) { return !copy_target(name).empty(); }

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
            if (open_direct(S_ISFIFO(seen.st_mode))) return;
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
// nothing: the caller looks again. A FIFO opens for writing only once something reads it: the
// restore says that it waits for a reader, and for which FIFO, before it waits.
bool RestoreTarget::open_direct(bool fifo) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd < 0 && fifo && errno == ENXIO) {
        std::cerr << "Waiting for a reader of the FIFO '" << path_ << "': the restore writes into it once one opens it."
                  << std::endl;
        fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } else if (fd >= 0 && fifo) {
        // Written with blocking writes, as a pipe is: a full pipe waits for its reader.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(with_reason(
                "Unable to open local file '" + path_ + "' for writing: " + string_format("%d", error), error));
        }
    }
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
    clear_partial_restores(directory_fd_, name_, existing);
    const std::string stem = kPartialRestorePrefix + name_.substr(0, kNameKept) + ".";
    for (;;) {
        partial_ = stem + copy_end(stem);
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
        replaced_bytes_ = static_cast<uint64_t>(existing->st_size);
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
    std::string text = with_reason("Writing to file " + path_ + " failed.", error);
    // The copy needs room beside the file it replaces, which stays whole until the copy is: a
    // filesystem with room for the new file alone fails, where a write in place would not have.
    if ((error == ENOSPC || error == EDQUOT) && replaced_bytes_)
        text += string_format(" The restore writes a copy beside the file it replaces and keeps that file (%llu bytes) "
                              "until the copy is whole: the filesystem needs room for both at once.",
                              static_cast<unsigned long long>(*replaced_bytes_));
    return text;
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

void clear_partial_restores(int directory_fd, std::string_view target_name, const struct stat *target) {
    const int listed = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR *directory = ::fdopendir(listed);
    if (directory == nullptr) {
        ::close(listed);
        return;
    }
    const uid_t me = ::geteuid();
    while (const dirent *entry = ::readdir(directory)) {
        const std::string_view copy_of = copy_target(entry->d_name);
        if (copy_of.empty()) continue;
        // Only what a restore of this user made: a copy is made by its user, and root's copy of a
        // file that was there has that file's owner.
        struct stat seen {};
        if (::fstatat(directory_fd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
            seen.st_nlink != 1)
            continue;
        const bool roots_copy_of_target = me == 0 && target != nullptr && seen.st_uid == target->st_uid &&
                                          copy_of == target_name.substr(0, kNameKept);
        if (seen.st_uid != me && !roots_copy_of_target) continue;
        const int fd = ::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is free only when no writer holds the copy any more. The name must still
        // lead to the file looked at and locked: a copy removed and made again meanwhile is another's.
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && held.st_dev == seen.st_dev && held.st_ino == seen.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(directory_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            ::unlinkat(directory_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(directory);
}

void clear_partial_restores(const std::string &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    clear_partial_restores(fd, {}, nullptr);
    ::close(fd);
}

}  // namespace db2vtool
