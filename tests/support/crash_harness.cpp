// The crash harness: the test program's own file calls, which count, fail or crash the calls
// on watched files and otherwise pass to the C library's.
#include "tests/support/crash_harness.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace {

using kestran::test::crash::Action;
using kestran::test::crash::Plan;

constexpr uint64_t kSector = 512;

// The C library's calls, found once past this program's own.
struct Real {
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
    int (*ftruncate)(int, off_t);
    int (*ftruncate64)(int, off64_t);
    int (*fallocate)(int, int, off_t, off_t);
    int (*fallocate64)(int, int, off64_t, off64_t);
    int (*fsync)(int);
    int (*fdatasync)(int);
    int (*rename)(const char *, const char *);
};

template <typename F>
F next_symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const Real &real() {
    static const Real calls{
        next_symbol<decltype(Real::write)>("write"),
        next_symbol<decltype(Real::pwrite)>("pwrite"),
        next_symbol<decltype(Real::pwrite64)>("pwrite64"),
        next_symbol<decltype(Real::ftruncate)>("ftruncate"),
        next_symbol<decltype(Real::ftruncate64)>("ftruncate64"),
        next_symbol<decltype(Real::fallocate)>("fallocate"),
        next_symbol<decltype(Real::fallocate64)>("fallocate64"),
        next_symbol<decltype(Real::fsync)>("fsync"),
        next_symbol<decltype(Real::fdatasync)>("fdatasync"),
        next_symbol<decltype(Real::rename)>("rename"),
    };
    return calls;
}

// What a file held at its last sync, as far as the writes since then have touched it.
struct FileState {
    std::string path;
    uint64_t synced_length = 0;
    std::map<uint64_t, std::vector<char>> sectors;   // synced bytes of each sector written since
};

struct Renamed {
    std::string from;
    std::string to;
    std::string backup;   // the file `to` replaced, kept aside; empty when none
};

struct State {
    std::mutex mutex;
    Plan plan;
    uint64_t count = 0;
    bool fired = false;
    std::map<std::pair<dev_t, ino_t>, FileState> files;
    std::vector<Renamed> renames;
    uint64_t backups = 0;
};

std::atomic<bool> g_armed{false};

State &state() {
    static State s;
    return s;
}

enum class Verdict { pass, fail, kill };

bool under(const std::string &path, const std::string &directory) {
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

std::string path_of_fd(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string absolute(const char *path) {
    if (path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : std::string(path);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Counts a watched call and says what becomes of it. Called with the mutex held.
Verdict tick(State &s) {
    s.count += 1;
    if (s.fired || s.count != s.plan.at) {
        return Verdict::pass;
    }
    s.fired = true;
    if (s.plan.action == Action::kill) {
        return Verdict::kill;
    }
    errno = s.plan.action == Action::fail_eio ? EIO : ENOSPC;
    return Verdict::fail;
}

FileState &state_of(State &s, int fd, const std::string &path) {
    struct stat st {};
    fstat(fd, &st);
    auto [it, fresh] = s.files.try_emplace({st.st_dev, st.st_ino});
    if (fresh) {
        // Nothing changed since arm() without passing through here: the file is as synced.
        it->second.synced_length = static_cast<uint64_t>(st.st_size);
    }
    it->second.path = path;
    return it->second;
}

// Saves the synced bytes of every sector in [offset, end) not saved since the last sync. An
// unsaved sector still holds them, since every change since the sync saved first.
void save_sectors(FileState &file, int fd, uint64_t offset, uint64_t end) {
    if (end <= offset) {
        return;
    }
    int reader = -1;
    for (uint64_t sector = offset / kSector; sector * kSector < end; ++sector) {
        if (file.sectors.count(sector) != 0) {
            continue;
        }
        std::vector<char> &bytes = file.sectors[sector];
        const uint64_t start = sector * kSector;
        if (start >= file.synced_length) {
            continue;
        }
        const uint64_t length = std::min(kSector, file.synced_length - start);
        bytes.resize(length);
        if (reader < 0) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            reader = open(link, O_RDONLY | O_CLOEXEC);
        }
        ssize_t got = reader >= 0 ? pread(reader, bytes.data(), length, static_cast<off_t>(start)) : -1;
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    if (reader >= 0) {
        close(reader);
    }
}

uint64_t length_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Leaves the watched files as a power cut could, then dies.
[[noreturn]] void crash(State &s, std::mt19937_64 &random) {
    // In path order: inode numbers differ from run to run, and a seed must replay exactly.
    std::map<std::string, FileState *> by_path;
    for (auto &[key, file] : s.files) {
        by_path[file.path] = &file;
    }
    for (auto &[path, state] : by_path) {
        FileState &file = *state;
        int fd = open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const uint64_t current = length_of(fd);
        uint64_t length = current;
        if (current != file.synced_length && random() % 2 == 0) {
            length = file.synced_length;
            real().ftruncate(fd, static_cast<off_t>(length));
        }
        for (const auto &[sector, bytes] : file.sectors) {
            const uint64_t start = sector * kSector;
            if (start >= length || random() % 2 == 0) {
                continue;
            }
            // The synced bytes, and zeros where the sector lay past the synced length.
            std::vector<char> old(std::min(kSector, length - start), 0);
            std::copy_n(bytes.begin(), std::min(old.size(), bytes.size()), old.begin());
            real().pwrite(fd, old.data(), old.size(), static_cast<off_t>(start));
        }
        close(fd);
    }
    for (auto it = s.renames.rbegin(); it != s.renames.rend(); ++it) {
        if (random() % 2 == 0) {
            continue;
        }
        real().rename(it->to.c_str(), it->from.c_str());
        if (!it->backup.empty()) {
            real().rename(it->backup.c_str(), it->to.c_str());
        }
    }
    kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

// The part of a write that reaches the file when the process dies during it.
[[noreturn]] void crash_during_write(State &s, int fd, const std::string &path, uint64_t offset, const void *data,
                                     uint64_t length) {
    std::mt19937_64 random(s.plan.seed);
    const uint64_t prefix = length == 0 ? 0 : kSector * (random() % ((length + kSector - 1) / kSector));
    FileState &file = state_of(s, fd, path);
    save_sectors(file, fd, offset, offset + prefix);
    if (prefix > 0) {
        real().pwrite(fd, data, prefix, static_cast<off_t>(offset));
    }
    crash(s, random);
}

[[noreturn]] void crash_now(State &s) {
    std::mt19937_64 random(s.plan.seed);
    crash(s, random);
}

// A watched call on a descriptor: *path is set and the mutex is held on return when watched.
bool watched(int fd, std::string *path, std::unique_lock<std::mutex> &lock) {
    if (!g_armed.load(std::memory_order_acquire)) {
        return false;
    }
    std::string p = path_of_fd(fd);
    State &s = state();
    lock = std::unique_lock<std::mutex>(s.mutex);
    if (!g_armed.load(std::memory_order_relaxed) || !under(p, s.plan.directory)) {
        lock.unlock();
        return false;
    }
    *path = p;
    return true;
}

uint64_t write_offset(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) != 0) {
        return length_of(fd);
    }
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

// Before a positioned or plain write of `length` bytes at `offset`.
Verdict before_write(int fd, const std::string &path, uint64_t offset, const void *data, uint64_t length) {
    State &s = state();
    Verdict verdict = tick(s);
    if (verdict == Verdict::kill) {
        crash_during_write(s, fd, path, offset, data, length);
    }
    if (verdict == Verdict::pass) {
        save_sectors(state_of(s, fd, path), fd, offset, offset + length);
    }
    return verdict;
}

Verdict before_length_change(int fd, const std::string &path, uint64_t from, uint64_t to) {
    State &s = state();
    Verdict verdict = tick(s);
    if (verdict == Verdict::kill) {
        crash_now(s);
    }
    if (verdict == Verdict::pass) {
        save_sectors(state_of(s, fd, path), fd, from, to);
    }
    return verdict;
}

template <typename Sync>
int synced_call(int fd, Sync sync) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched(fd, &path, lock)) {
        return sync(fd);
    }
    State &s = state();
    Verdict verdict = tick(s);
    if (verdict == Verdict::kill) {
        crash_now(s);
    }
    if (verdict == Verdict::fail) {
        return -1;
    }
    int result = sync(fd);
    if (result != 0) {
        return result;
    }
    struct stat st {};
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
        // Renames within the directory are now as durable as its other entries.
        std::vector<Renamed> kept;
        for (Renamed &r : s.renames) {
            if (parent_of(r.to) != path && parent_of(r.from) != path) {
                kept.push_back(std::move(r));
            }
        }
        s.renames = std::move(kept);
        return 0;
    }
    FileState &file = state_of(s, fd, path);
    file.sectors.clear();
    file.synced_length = static_cast<uint64_t>(st.st_size);
    return 0;
}

template <typename Write>
ssize_t positioned_write(int fd, const void *data, size_t length, uint64_t offset, Write write) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched(fd, &path, lock)) {
        return write();
    }
    if (before_write(fd, path, offset, data, length) == Verdict::fail) {
        return -1;
    }
    return write();
}

template <typename Truncate>
int truncating(int fd, uint64_t length, Truncate truncate) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched(fd, &path, lock)) {
        return truncate();
    }
    const uint64_t current = length_of(fd);
    if (before_length_change(fd, path, std::min(current, length), std::max(current, length)) == Verdict::fail) {
        return -1;
    }
    return truncate();
}

template <typename Allocate>
int allocating(int fd, uint64_t offset, uint64_t length, Allocate allocate) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched(fd, &path, lock)) {
        return allocate();
    }
    if (before_length_change(fd, path, offset, offset + length) == Verdict::fail) {
        return -1;
    }
    return allocate();
}

}  // namespace

namespace kestran::test::crash {

void arm(const Plan &plan) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.plan = plan;
    s.count = 0;
    s.fired = false;
    s.files.clear();
    s.renames.clear();
    mkdir((plan.directory + ".undo").c_str(), 0700);
    real();
    g_armed.store(true, std::memory_order_release);
}

void disarm() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    g_armed.store(false, std::memory_order_release);
    s.files.clear();
    s.renames.clear();
}

uint64_t calls() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.count;
}

bool fired() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fired;
}

}  // namespace kestran::test::crash

// ---------------------------------------------------------------------------------------
// The program's file calls

extern "C" {

ssize_t write(int fd, const void *data, size_t length) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched(fd, &path, lock)) {
        return real().write(fd, data, length);
    }
    if (before_write(fd, path, write_offset(fd), data, length) == Verdict::fail) {
        return -1;
    }
    return real().write(fd, data, length);
}

ssize_t pwrite(int fd, const void *data, size_t length, off_t offset) {
    return positioned_write(fd, data, length, static_cast<uint64_t>(offset),
                            [&] { return real().pwrite(fd, data, length, offset); });
}

ssize_t pwrite64(int fd, const void *data, size_t length, off64_t offset) {
    return positioned_write(fd, data, length, static_cast<uint64_t>(offset),
                            [&] { return real().pwrite64(fd, data, length, offset); });
}

int ftruncate(int fd, off_t length) {
    return truncating(fd, static_cast<uint64_t>(length), [&] { return real().ftruncate(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
    return truncating(fd, static_cast<uint64_t>(length), [&] { return real().ftruncate64(fd, length); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    return allocating(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                      [&] { return real().fallocate(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    return allocating(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                      [&] { return real().fallocate64(fd, mode, offset, length); });
}

int fsync(int fd) { return synced_call(fd, real().fsync); }

int fdatasync(int fd) { return synced_call(fd, real().fdatasync); }

int rename(const char *from, const char *to) {
    if (!g_armed.load(std::memory_order_acquire)) {
        return real().rename(from, to);
    }
    const std::string old_path = absolute(from);
    const std::string new_path = absolute(to);
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!g_armed.load(std::memory_order_relaxed) ||
        (!under(old_path, s.plan.directory) && !under(new_path, s.plan.directory))) {
        lock.unlock();
        return real().rename(from, to);
    }
    Verdict verdict = tick(s);
    if (verdict == Verdict::kill) {
        crash_now(s);
    }
    if (verdict == Verdict::fail) {
        return -1;
    }
    Renamed record{old_path, new_path, {}};
    struct stat replaced {};
    if (lstat(new_path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        // Named by process too: a killed run leaves its backups behind for the next run.
        record.backup = s.plan.directory + ".undo/" + std::to_string(getpid()) + "." + std::to_string(++s.backups);
        unlink(record.backup.c_str());
        if (link(new_path.c_str(), record.backup.c_str()) != 0) {
            record.backup.clear();
        }
    }
    struct stat moved {};
    const bool known = lstat(old_path.c_str(), &moved) == 0;
    int result = real().rename(from, to);
    if (result != 0) {
        int err = errno;
        if (!record.backup.empty()) {
            unlink(record.backup.c_str());
        }
        errno = err;
        return result;
    }
    if (known) {
        auto it = s.files.find({moved.st_dev, moved.st_ino});
        if (it != s.files.end()) {
            it->second.path = new_path;
        }
    }
    s.renames.push_back(std::move(record));
    return 0;
}

}  // extern "C"
