// The crash harness: the program's own file calls, which count, fail or cut the calls on
// watched files and otherwise pass to the C library's; and the power cut itself, made in the
// dying process or, from an undo log, in its parent.
#undef _FORTIFY_SOURCE
#include "tests/support/crash_harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    ssize_t (*writev)(int, const struct iovec *, int);
    ssize_t (*pwritev)(int, const struct iovec *, int, off_t);
    ssize_t (*pwritev64)(int, const struct iovec *, int, off64_t);
    ssize_t (*pwritev2)(int, const struct iovec *, int, off_t, int);
    ssize_t (*pwritev64v2)(int, const struct iovec *, int, off64_t, int);
    int (*ftruncate)(int, off_t);
    int (*ftruncate64)(int, off64_t);
    int (*truncate)(const char *, off_t);
    int (*truncate64)(const char *, off64_t);
    int (*fallocate)(int, int, off_t, off_t);
    int (*fallocate64)(int, int, off64_t, off64_t);
    int (*fsync)(int);
    int (*fdatasync)(int);
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*creat)(const char *, mode_t);
    int (*creat64)(const char *, mode_t);
    int (*unlink)(const char *);
    int (*unlinkat)(int, const char *, int);
    int (*remove)(const char *);
    int (*rmdir)(const char *);
    int (*mkdir)(const char *, mode_t);
    int (*mkdirat)(int, const char *, mode_t);
    int (*rename)(const char *, const char *);
    int (*renameat)(int, const char *, int, const char *);
    int (*renameat2)(int, const char *, int, const char *, unsigned);
};

template <typename F>
F next_symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const Real &real() {
#define CRASH_NEXT(name) next_symbol<decltype(Real::name)>(#name)
    static const Real calls{
        CRASH_NEXT(write),     CRASH_NEXT(pwrite),      CRASH_NEXT(pwrite64),  CRASH_NEXT(writev),
        CRASH_NEXT(pwritev),   CRASH_NEXT(pwritev64),   CRASH_NEXT(pwritev2),  CRASH_NEXT(pwritev64v2),
        CRASH_NEXT(ftruncate), CRASH_NEXT(ftruncate64), CRASH_NEXT(truncate),  CRASH_NEXT(truncate64),
        CRASH_NEXT(fallocate), CRASH_NEXT(fallocate64),
        CRASH_NEXT(fsync),     CRASH_NEXT(fdatasync),   CRASH_NEXT(open),      CRASH_NEXT(open64),
        CRASH_NEXT(openat),    CRASH_NEXT(openat64),    CRASH_NEXT(creat),     CRASH_NEXT(creat64),
        CRASH_NEXT(unlink),    CRASH_NEXT(unlinkat),    CRASH_NEXT(remove),    CRASH_NEXT(rmdir),
        CRASH_NEXT(mkdir),
        CRASH_NEXT(mkdirat),   CRASH_NEXT(rename),      CRASH_NEXT(renameat),  CRASH_NEXT(renameat2),
    };
#undef CRASH_NEXT
    return calls;
}

// ---------------------------------------------------------------------------------------
// The model: what a power cut could still take back

using FileKey = std::pair<uint64_t, uint64_t>;   // device, inode

// A file changed since arm(): what it held at its last sync, as far as the writes since then
// have touched it. Found through its keeper, a hard link in the undo directory, whatever its
// names have become.
struct TrackedFile {
    uint64_t order = 0;                              // first-touch order: the cut's order
    std::string keeper;
    uint64_t synced_length = 0;
    std::map<uint64_t, std::vector<char>> sectors;   // synced bytes of each sector written since
};

enum class OpKind : uint8_t { create = 1, make_directory = 2, remove = 3, remove_directory = 4, rename = 5 };

// A change of names not yet made durable by a sync of its directories.
struct NameOp {
    OpKind kind = OpKind::create;
    std::string path;                  // the name made or removed; for a rename, the new name
    std::string from;                  // a rename's old name
    std::string keeper;                // a link to the file removed or replaced; empty when none
    FileKey moved{0, 0};               // a rename's file
    std::vector<std::string> pending;  // directories whose sync makes it durable
};

struct Model {
    std::map<FileKey, TrackedFile> files;
    std::vector<NameOp> ops;
    uint64_t next_order = 0;
    uint64_t calls = 0;
    bool cut_done = false;
};

// A name change its directories' sync made durable leaves the model, and the link that kept
// the file it removed or replaced goes with it (unless a tracked file or a change still pending
// keeps the same link): no cut brings that file back now, and the link would hold its blocks
// for the rest of the run, as no filesystem does once the removal is durable (a small
// filesystem that a test fills then runs out of room early).
void model_dir_synced(Model &m, const std::string &directory) {
    std::vector<std::string> durable;
    for (NameOp &op : m.ops) {
        std::erase(op.pending, directory);
        if (op.pending.empty() && !op.keeper.empty()) durable.push_back(op.keeper);
    }
    std::erase_if(m.ops, [](const NameOp &op) { return op.pending.empty(); });
    for (const std::string &keeper : durable) {
        const bool kept = std::any_of(m.files.begin(), m.files.end(),
                                      [&](const auto &file) { return file.second.keeper == keeper; }) ||
                          std::any_of(m.ops.begin(), m.ops.end(), [&](const NameOp &op) { return op.keeper == keeper; });
        if (!kept) real().unlink(keeper.c_str());
    }
}

void model_file_synced(Model &m, const FileKey &key, uint64_t length) {
    auto it = m.files.find(key);
    if (it != m.files.end()) {
        it->second.sectors.clear();
        it->second.synced_length = length;
    }
}

// ---------------------------------------------------------------------------------------
// The undo log: the model's changes as records, appended before each call

enum Record : uint8_t {
    kRecordTrack = 'I',      // key, keeper, synced length
    kRecordSector = 'S',     // key, sector, bytes
    kRecordSynced = 'Y',     // key, length
    kRecordOp = 'N',         // kind, path, from, keeper, moved key, pending directories
    kRecordOpFailed = 'U',   // the last name change did not happen
    kRecordDirSynced = 'D',  // directory
    kRecordCall = 'C',       // one counted call
    kRecordCutDone = 'X',    // the program made the cut itself
};

struct Encoder {
    std::string bytes;
    void u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
    void u64(uint64_t v) { bytes.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void text(const std::string &s) {
        u64(s.size());
        bytes.append(s);
    }
    void raw(const std::vector<char> &v) {
        u64(v.size());
        bytes.append(v.data(), v.size());
    }
};

struct Decoder {
    const std::string &bytes;
    size_t at = 0;
    bool ok = true;
    bool take(void *out, size_t n) {
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return false;
        }
        memcpy(out, bytes.data() + at, n);
        at += n;
        return true;
    }
    uint8_t u8() {
        uint8_t v = 0;
        take(&v, 1);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    std::string text() {
        const uint64_t n = u64();
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return {};
        }
        std::string s = bytes.substr(at, n);
        at += n;
        return s;
    }
    std::vector<char> raw() {
        std::string s = text();
        return std::vector<char>(s.begin(), s.end());
    }
};

// One record, framed by its length so that a record cut short by the kill is seen as such.
void encode_op(Encoder &e, const NameOp &op) {
    e.u8(static_cast<uint8_t>(op.kind));
    e.text(op.path);
    e.text(op.from);
    e.text(op.keeper);
    e.u64(op.moved.first);
    e.u64(op.moved.second);
    e.u64(op.pending.size());
    for (const std::string &d : op.pending) {
        e.text(d);
    }
}

NameOp decode_op(Decoder &d) {
    NameOp op;
    op.kind = static_cast<OpKind>(d.u8());
    op.path = d.text();
    op.from = d.text();
    op.keeper = d.text();
    op.moved.first = d.u64();
    op.moved.second = d.u64();
    for (uint64_t n = d.u64(); d.ok && n > 0; --n) {
        op.pending.push_back(d.text());
    }
    return op;
}

// Reads a log into a model; a record cut short at the end is the call the kill interrupted
// before it began.
bool replay_log(const std::string &path, Model &m) {
    const int fd = real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    size_t at = 0;
    while (bytes.size() - at >= 9) {
        const uint8_t type = static_cast<uint8_t>(bytes[at]);
        uint64_t length = 0;
        memcpy(&length, bytes.data() + at + 1, sizeof length);
        if (bytes.size() - at - 9 < length) {
            break;
        }
        const std::string body = bytes.substr(at + 9, length);
        at += 9 + length;
        Decoder d{body};
        switch (type) {
        case kRecordTrack: {
            const FileKey key{d.u64(), d.u64()};
            TrackedFile file;
            file.keeper = d.text();
            file.synced_length = d.u64();
            file.order = m.next_order++;
            m.files.emplace(key, std::move(file));
            break;
        }
        case kRecordSector: {
            const FileKey key{d.u64(), d.u64()};
            const uint64_t sector = d.u64();
            std::vector<char> old = d.raw();
            auto it = m.files.find(key);
            if (d.ok && it != m.files.end()) {
                it->second.sectors.emplace(sector, std::move(old));
            }
            break;
        }
        case kRecordSynced: {
            const FileKey key{d.u64(), d.u64()};
            const uint64_t length = d.u64();
            model_file_synced(m, key, length);
            break;
        }
        case kRecordOp:
            m.ops.push_back(decode_op(d));
            break;
        case kRecordOpFailed:
            if (!m.ops.empty()) {
                m.ops.pop_back();
            }
            break;
        case kRecordDirSynced:
            model_dir_synced(m, d.text());
            break;
        case kRecordCall:
            m.calls += 1;
            break;
        case kRecordCutDone:
            m.cut_done = true;
            break;
        default:
            return false;
        }
        if (!d.ok) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The cut

bool exists(const std::string &path, struct stat *st = nullptr) {
    struct stat local {};
    return lstat(path.c_str(), st != nullptr ? st : &local) == 0;
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

void remove_tree(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent *entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                    names.emplace_back(entry->d_name);
                }
            }
            closedir(dir);
            for (const std::string &name : names) {
                remove_tree(path + "/" + name);
            }
        }
        real().rmdir(path.c_str());
    } else {
        real().unlink(path.c_str());
    }
}

void undo_op(const NameOp &op) {
    struct stat st {};
    switch (op.kind) {
    case OpKind::create:
        if (exists(op.path, &st) && !S_ISDIR(st.st_mode)) {
            real().unlink(op.path.c_str());
        }
        break;
    case OpKind::make_directory:
        remove_tree(op.path);
        break;
    case OpKind::remove:
        if (!op.keeper.empty() && !exists(op.path)) {
            link(op.keeper.c_str(), op.path.c_str());
        }
        break;
    case OpKind::remove_directory:
        if (!exists(op.path)) {
            real().mkdir(op.path.c_str(), 0700);
        }
        break;
    case OpKind::rename:
        // Only a rename that happened is taken back: the log notes each one before the call.
        if (exists(op.path, &st) && st.st_dev == op.moved.first && st.st_ino == op.moved.second) {
            real().rename(op.path.c_str(), op.from.c_str());
            if (!op.keeper.empty() && !exists(op.path)) {
                link(op.keeper.c_str(), op.path.c_str());
            }
        }
        break;
    }
}

// Leaves the files as a power cut could: a seeded prefix of the pending name changes stays,
// the rest is undone, newest first; then each tracked file, in the order it was first
// touched, keeps or loses its new length and each sector written since its last sync.
void cut(Model &m, std::mt19937_64 &random) {
    const size_t kept = m.ops.empty() ? 0 : static_cast<size_t>(random() % (m.ops.size() + 1));
    for (size_t i = m.ops.size(); i > kept; --i) {
        undo_op(m.ops[i - 1]);
    }
    std::vector<TrackedFile *> in_order;
    for (auto &[key, file] : m.files) {
        in_order.push_back(&file);
    }
    std::sort(in_order.begin(), in_order.end(),
              [](const TrackedFile *a, const TrackedFile *b) { return a->order < b->order; });
    for (TrackedFile *file : in_order) {
        const int fd = file->keeper.empty() ? -1 : real().open(file->keeper.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        fstat(fd, &st);
        const uint64_t current = static_cast<uint64_t>(st.st_size);
        uint64_t length = current;
        if (current != file->synced_length && random() % 2 == 0) {
            length = file->synced_length;
            real().ftruncate(fd, static_cast<off_t>(length));
        }
        for (const auto &[sector, bytes] : file->sectors) {
            const uint64_t start = sector * kSector;
            // A sector that a cut took away and the kept length brings back has only its
            // synced bytes: the cut that zeroed it did not happen.
            const bool cut_off = length > current && start + kSector > current;
            if (start >= length || (!cut_off && random() % 2 == 0)) {
                continue;
            }
            // The synced bytes, and zeros where the sector lay past the synced length.
            std::vector<char> old(std::min(kSector, length - start), 0);
            std::copy_n(bytes.begin(), std::min(old.size(), bytes.size()), old.begin());
            real().pwrite(fd, old.data(), old.size(), static_cast<off_t>(start));
        }
        close(fd);
    }
}

void remove_keepers(const Model &m) {
    for (const auto &[key, file] : m.files) {
        if (!file.keeper.empty()) {
            real().unlink(file.keeper.c_str());
        }
    }
    for (const NameOp &op : m.ops) {
        if (!op.keeper.empty()) {
            real().unlink(op.keeper.c_str());
        }
    }
}

// ---------------------------------------------------------------------------------------
// The armed process

struct State {
    std::mutex mutex;
    Plan plan;
    Plan pending;                // the preloaded form's plan until the process first calls on it
    std::string pending_log;
    std::string undo_directory;
    Model model;
    bool fired = false;
    int log_fd = -1;
    uint64_t keepers = 0;
};

std::atomic<bool> g_armed{false};
// A plan waits to be armed (arm_when_touched).
std::atomic<bool> g_pending{false};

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
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The absolute name `path` has relative to `dirfd`, its directory resolved: what a sync of
// that directory is matched against.
std::string resolve(int dirfd, const char *path) {
    std::string full;
    if (path[0] == '/') {
        full = path;
    } else if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        full = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + path;
    } else {
        full = path_of_fd(dirfd) + "/" + path;
    }
    while (full.size() > 1 && full.back() == '/') {
        full.pop_back();
    }
    const size_t slash = full.rfind('/');
    const std::string leaf = full.substr(slash + 1);
    char parent[PATH_MAX];
    const std::string lexical = slash == 0 ? std::string("/") : full.substr(0, slash);
    if (realpath(lexical.c_str(), parent) == nullptr) {
        return full;
    }
    const std::string base(parent);
    return base == "/" ? "/" + leaf : base + "/" + leaf;
}

void append_record(State &s, Record type, const Encoder &body) {
    if (s.log_fd < 0) {
        return;
    }
    Encoder framed;
    framed.u8(type);
    framed.u64(body.bytes.size());
    framed.bytes += body.bytes;
    const char *p = framed.bytes.data();
    size_t left = framed.bytes.size();
    while (left > 0) {
        const ssize_t n = real().write(s.log_fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string new_keeper(State &s) {
    return s.undo_directory + "/" + std::to_string(getpid()) + "." + std::to_string(++s.keepers);
}

// A link to the file behind `fd` (or named `path`), so the cut finds it under any name.
std::string keep_file(State &s, int fd, const std::string &path) {
    const std::string keeper = new_keeper(s);
    real().unlink(keeper.c_str());
    int made = -1;
    if (fd >= 0) {
        char link_name[64];
        snprintf(link_name, sizeof link_name, "/proc/self/fd/%d", fd);
        made = linkat(AT_FDCWD, link_name, AT_FDCWD, keeper.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        made = link(path.c_str(), keeper.c_str());
    }
    return made == 0 ? keeper : std::string();
}

// The tracked record of a file, made at its first touch since arm(): everything it held then
// counts as synced.
TrackedFile &track(State &s, const struct stat &st, int fd, const std::string &path) {
    const FileKey key{st.st_dev, st.st_ino};
    auto it = s.model.files.find(key);
    if (it != s.model.files.end()) {
        return it->second;
    }
    TrackedFile file;
    file.order = s.model.next_order++;
    file.keeper = keep_file(s, fd, path);
    file.synced_length = static_cast<uint64_t>(st.st_size);
    Encoder e;
    e.u64(key.first);
    e.u64(key.second);
    e.text(file.keeper);
    e.u64(file.synced_length);
    append_record(s, kRecordTrack, e);
    return s.model.files.emplace(key, std::move(file)).first->second;
}

TrackedFile *track_fd(State &s, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    return &track(s, st, fd, {});
}

// Saves the synced bytes of every sector in [offset, end) not saved since the last sync. An
// unsaved sector still holds them, since every change since the sync saved first.
void save_sectors(State &s, int fd, uint64_t offset, uint64_t end) {
    TrackedFile *file = track_fd(s, fd);
    if (file == nullptr || end <= offset) {
        return;
    }
    struct stat st {};
    fstat(fd, &st);
    const FileKey key{st.st_dev, st.st_ino};
    int reader = -1;
    for (uint64_t sector = offset / kSector; sector * kSector < end; ++sector) {
        if (file->sectors.count(sector) != 0) {
            continue;
        }
        std::vector<char> bytes;
        const uint64_t start = sector * kSector;
        if (start < file->synced_length) {
            const uint64_t length = std::min(kSector, file->synced_length - start);
            bytes.resize(length);
            if (reader < 0 && !file->keeper.empty()) {
                reader = real().open(file->keeper.c_str(), O_RDONLY | O_CLOEXEC);
            }
            const ssize_t got = reader >= 0 ? pread(reader, bytes.data(), length, static_cast<off_t>(start)) : -1;
            bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        }
        Encoder e;
        e.u64(key.first);
        e.u64(key.second);
        e.u64(sector);
        e.raw(bytes);
        append_record(s, kRecordSector, e);
        file->sectors.emplace(sector, std::move(bytes));
    }
    if (reader >= 0) {
        close(reader);
    }
}

void note_op(State &s, NameOp op) {
    Encoder e;
    encode_op(e, op);
    append_record(s, kRecordOp, e);
    s.model.ops.push_back(std::move(op));
}

void note_op_failed(State &s) {
    append_record(s, kRecordOpFailed, Encoder{});
    if (!s.model.ops.empty()) {
        s.model.ops.pop_back();
    }
}

// Counts a watched call and says what becomes of it. Called with the mutex held.
Verdict tick(State &s) {
    s.model.calls += 1;
    append_record(s, kRecordCall, Encoder{});
    if (s.plan.action == Action::fail_eio_from && s.plan.at != 0 && s.model.calls >= s.plan.at) {
        s.fired = true;
        errno = EIO;
        return Verdict::fail;
    }
    if (s.fired || s.model.calls != s.plan.at) {
        return Verdict::pass;
    }
    s.fired = true;
    if (s.plan.action == Action::kill) {
        return Verdict::kill;
    }
    if (s.plan.action == Action::signal) {
        kill(getpid(), s.plan.signal);
        return Verdict::pass;
    }
    errno = s.plan.action == Action::fail_eio ? EIO : ENOSPC;
    return Verdict::fail;
}

// Leaves the watched files as a power cut could, then dies.
[[noreturn]] void die(State &s, std::mt19937_64 &random) {
    cut(s.model, random);
    remove_keepers(s.model);
    append_record(s, kRecordCutDone, Encoder{});
    kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

[[noreturn]] void die_now(State &s) {
    std::mt19937_64 random(s.plan.seed);
    die(s, random);
}

// The part of a write that reaches the file when the process dies during it.
[[noreturn]] void die_during_write(State &s, int fd, uint64_t offset, const char *data, uint64_t length) {
    std::mt19937_64 random(s.plan.seed);
    const uint64_t prefix = length == 0 ? 0 : kSector * (random() % ((length + kSector - 1) / kSector));
    save_sectors(s, fd, offset, offset + prefix);
    if (prefix > 0) {
        real().pwrite(fd, data, prefix, static_cast<off_t>(offset));
    }
    die(s, random);
}

// Counts a watched call that is not a write; the kill comes here. False when the call is to
// fail (errno set).
bool proceed(State &s) {
    const Verdict verdict = tick(s);
    if (verdict == Verdict::kill) {
        die_now(s);
    }
    return verdict == Verdict::pass;
}

// Makes a name change noted first (so a kill during it finds it in the log); a change that
// failed is taken off again.
template <typename Call>
int noted_change(State &s, NameOp op, Call call) {
    note_op(s, std::move(op));
    const int result = call();
    if (result < 0) {
        const int err = errno;
        note_op_failed(s);
        errno = err;
    }
    return result;
}

void crash_before_fork();
void crash_after_fork_parent();
void crash_after_fork_child();

void register_fork_handlers() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(crash_before_fork, crash_after_fork_parent, crash_after_fork_child); });
}

std::string canonical_directory(const std::string &directory) {
    char canonical[PATH_MAX];
    return realpath(directory.c_str(), canonical) != nullptr ? std::string(canonical) : directory;
}

// arm() with the mutex held.
void arm_locked(State &s, const Plan &plan, const std::string &undo_log) {
    remove_keepers(s.model);
    if (s.log_fd >= 0) {
        close(s.log_fd);
        s.log_fd = -1;
    }
    s.plan = plan;
    s.plan.directory = canonical_directory(plan.directory);
    s.undo_directory = s.plan.directory + ".undo";
    s.model = Model{};
    s.fired = false;
    g_pending.store(false, std::memory_order_release);
    real().mkdir(s.undo_directory.c_str(), 0700);
    if (!undo_log.empty()) {
        s.log_fd = real().open(undo_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    }
    g_armed.store(true, std::memory_order_release);
}

// A process with a plan waiting arms it at its first call on a path below the plan's directory
// (mutex held). True when the process is armed now.
bool armed_for(State &s, const std::string &path) {
    if (g_armed.load(std::memory_order_relaxed)) {
        return true;
    }
    if (!g_pending.load(std::memory_order_relaxed) || !under(path, s.pending.directory)) {
        return false;
    }
    arm_locked(s, s.pending, s.pending_log);
    return true;
}

bool armed_or_waiting() {
    return g_armed.load(std::memory_order_acquire) || g_pending.load(std::memory_order_acquire);
}

// A watched call on a descriptor: *path is set and the mutex is held on return when watched.
bool watched_fd(int fd, std::string *path, std::unique_lock<std::mutex> &lock) {
    if (!armed_or_waiting()) {
        return false;
    }
    std::string p = path_of_fd(fd);
    State &s = state();
    lock = std::unique_lock<std::mutex>(s.mutex);
    if (!armed_for(s, p) || !under(p, s.plan.directory)) {
        lock.unlock();
        return false;
    }
    *path = std::move(p);
    return true;
}

// A watched call on names: the mutex is held on return when one of them is watched.
bool watched_names(std::initializer_list<const std::string *> names, std::unique_lock<std::mutex> &lock) {
    State &s = state();
    lock = std::unique_lock<std::mutex>(s.mutex);
    for (const std::string *name : names) {
        if (armed_for(s, *name) && under(*name, s.plan.directory)) {
            return true;
        }
    }
    lock.unlock();
    return false;
}

uint64_t length_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t write_offset(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) != 0) {
        return length_of(fd);
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

// Before a write of the gathered buffers at `offset`; `offset` of ~0 means the descriptor's
// own position.
Verdict before_write(int fd, uint64_t offset, const struct iovec *iov, int count) {
    State &s = state();
    if (offset == ~uint64_t{0}) {
        offset = write_offset(fd);
    }
    uint64_t length = 0;
    for (int i = 0; i < count; ++i) {
        length += iov[i].iov_len;
    }
    const Verdict verdict = tick(s);
    if (verdict == Verdict::kill) {
        std::vector<char> data;
        data.reserve(length);
        for (int i = 0; i < count; ++i) {
            const char *base = static_cast<const char *>(iov[i].iov_base);
            data.insert(data.end(), base, base + iov[i].iov_len);
        }
        die_during_write(s, fd, offset, data.data(), length);
    }
    if (verdict == Verdict::pass) {
        save_sectors(s, fd, offset, offset + length);
    }
    return verdict;
}

template <typename Write>
ssize_t gathered_write(int fd, uint64_t offset, const struct iovec *iov, int count, Write write) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched_fd(fd, &path, lock)) {
        return write();
    }
    if (before_write(fd, offset, iov, count) == Verdict::fail) {
        return -1;
    }
    return write();
}

template <typename Write>
ssize_t plain_write(int fd, const void *data, size_t length, uint64_t offset, Write write) {
    const struct iovec one{const_cast<void *>(data), length};
    return gathered_write(fd, offset, &one, 1, write);
}

template <typename Change>
int length_change(int fd, uint64_t from, uint64_t to, Change change) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched_fd(fd, &path, lock)) {
        return change();
    }
    State &s = state();
    if (!proceed(s)) {
        return -1;
    }
    save_sectors(s, fd, from, to);
    return change();
}

// truncate by name: counted as a change of the named file's length.
template <typename Change>
int path_length_change(const char *name, uint64_t wanted, Change change) {
    if (!armed_or_waiting()) {
        return change();
    }
    const std::string path = resolve(AT_FDCWD, name);
    std::unique_lock<std::mutex> lock;
    if (!watched_names({&path}, lock)) {
        return change();
    }
    State &s = state();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return change();   // fails as it stands, changing nothing
    }
    if (!proceed(s)) {
        return -1;
    }
    const int fd = real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const uint64_t current = static_cast<uint64_t>(st.st_size);
        save_sectors(s, fd, std::min(current, wanted), std::max(current, wanted));
        close(fd);
    }
    return change();
}

template <typename Sync>
int synced_call(int fd, Sync sync) {
    std::unique_lock<std::mutex> lock;
    std::string path;
    if (!watched_fd(fd, &path, lock)) {
        return sync(fd);
    }
    State &s = state();
    if (!proceed(s)) {
        return -1;   // a failed sync makes nothing durable
    }
    const int result = sync(fd);
    if (result != 0) {
        return result;
    }
    struct stat st {};
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
        Encoder e;
        e.text(path);
        append_record(s, kRecordDirSynced, e);
        model_dir_synced(s.model, path);
        return 0;
    }
    const FileKey key{st.st_dev, st.st_ino};
    if (s.model.files.count(key) != 0) {
        Encoder e;
        e.u64(key.first);
        e.u64(key.second);
        e.u64(static_cast<uint64_t>(st.st_size));
        append_record(s, kRecordSynced, e);
        model_file_synced(s.model, key, static_cast<uint64_t>(st.st_size));
    }
    return 0;
}

// What a name change keeps of the file it removes or replaces: its keeper, made now unless
// the file is tracked already.
std::string keeper_of_victim(State &s, const std::string &path, const struct stat &st) {
    auto it = s.model.files.find({st.st_dev, st.st_ino});
    if (it != s.model.files.end() && !it->second.keeper.empty()) {
        return it->second.keeper;
    }
    return keep_file(s, -1, path);
}

// open, openat and creat: a creation or a truncation of a watched file counts; other opens
// pass uncounted.
template <typename Open>
int opening(int dirfd, const char *name, int flags, Open open) {
    if (!armed_or_waiting() || (flags & (O_CREAT | O_TRUNC)) == 0 ||
        (flags & O_TMPFILE) == O_TMPFILE) {
        return open();
    }
    const std::string path = resolve(dirfd, name);
    std::unique_lock<std::mutex> lock;
    if (!watched_names({&path}, lock)) {
        return open();
    }
    State &s = state();
    struct stat st {};
    const bool existed = lstat(path.c_str(), &st) == 0;
    const bool creates = !existed && (flags & O_CREAT) != 0;
    const bool truncates = existed && S_ISREG(st.st_mode) && (flags & O_TRUNC) != 0 &&
                           (flags & (O_WRONLY | O_RDWR)) != 0 && st.st_size > 0 &&
                           !((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0);
    if (!creates && !truncates) {
        return open();
    }
    if (!proceed(s)) {
        return -1;
    }
    if (truncates) {
        const int fd = real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            save_sectors(s, fd, 0, static_cast<uint64_t>(st.st_size));
            close(fd);
        }
        return open();
    }
    return noted_change(s, NameOp{OpKind::create, path, {}, {}, {0, 0}, {parent_of(path)}}, open);
}

template <typename Remove>
int removing(int dirfd, const char *name, bool directory, Remove remove) {
    if (!armed_or_waiting()) {
        return remove();
    }
    const std::string path = resolve(dirfd, name);
    std::unique_lock<std::mutex> lock;
    if (!watched_names({&path}, lock)) {
        return remove();
    }
    State &s = state();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != directory) {
        return remove();   // fails as it stands, changing nothing
    }
    if (!proceed(s)) {
        return -1;
    }
    NameOp op{directory ? OpKind::remove_directory : OpKind::remove, path, {}, {}, {0, 0}, {parent_of(path)}};
    if (!directory) {
        op.keeper = keeper_of_victim(s, path, st);
    }
    return noted_change(s, std::move(op), remove);
}

template <typename Make>
int making_directory(int dirfd, const char *name, Make make) {
    if (!armed_or_waiting()) {
        return make();
    }
    const std::string path = resolve(dirfd, name);
    std::unique_lock<std::mutex> lock;
    if (!watched_names({&path}, lock) || exists(path)) {
        return make();
    }
    State &s = state();
    if (!proceed(s)) {
        return -1;
    }
    return noted_change(s, NameOp{OpKind::make_directory, path, {}, {}, {0, 0}, {parent_of(path)}}, make);
}

template <typename Rename>
int renaming(int from_dirfd, const char *from_name, int to_dirfd, const char *to_name, Rename rename) {
    if (!armed_or_waiting()) {
        return rename();
    }
    const std::string from = resolve(from_dirfd, from_name);
    const std::string to = resolve(to_dirfd, to_name);
    std::unique_lock<std::mutex> lock;
    struct stat moved {};
    if (!watched_names({&from, &to}, lock) || lstat(from.c_str(), &moved) != 0) {
        return rename();
    }
    State &s = state();
    if (!proceed(s)) {
        return -1;
    }
    NameOp op{OpKind::rename, to, from, {}, {moved.st_dev, moved.st_ino}, {parent_of(to)}};
    if (parent_of(from) != parent_of(to)) {
        op.pending.push_back(parent_of(from));
    }
    struct stat replaced {};
    if (lstat(to.c_str(), &replaced) == 0 && !S_ISDIR(replaced.st_mode) &&
        !(replaced.st_dev == moved.st_dev && replaced.st_ino == moved.st_ino)) {
        op.keeper = keeper_of_victim(s, to, replaced);
    }
    return noted_change(s, std::move(op), rename);
}

// Forked children run disarmed: the plan is the parent's, and the programs they start get none.
// A child of a process whose plan still waits keeps it waiting: a wrapper that starts the
// program in a child passes the plan on.
void crash_before_fork() { state().mutex.lock(); }
void crash_after_fork_parent() { state().mutex.unlock(); }
void crash_after_fork_child() {
    State &s = state();
    if (g_armed.load(std::memory_order_relaxed)) {
        for (const char *name : {kestran::test::crash::kEnvDirectory, kestran::test::crash::kEnvSeed,
                                 kestran::test::crash::kEnvAt, kestran::test::crash::kEnvUndoLog,
                                 kestran::test::crash::kEnvSignal}) {
            unsetenv(name);
        }
    }
    g_armed.store(false, std::memory_order_release);
    s.model = Model{};
    if (s.log_fd >= 0) {
        close(s.log_fd);
        s.log_fd = -1;
    }
    s.mutex.unlock();
}

}  // namespace

namespace kestran::test::crash {

void arm(const Plan &plan) { arm(plan, {}); }

void arm(const Plan &plan, const std::string &undo_log) {
    register_fork_handlers();
    real();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    arm_locked(s, plan, undo_log);
}

void arm_when_touched(const Plan &plan, const std::string &undo_log) {
    register_fork_handlers();
    real();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending = plan;
    s.pending.directory = canonical_directory(plan.directory);
    s.pending_log = undo_log;
    // The log exists (empty) from the start, as for a program that never reaches the directory.
    if (!undo_log.empty()) {
        const int fd = real().open(undo_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        }
    }
    g_pending.store(true, std::memory_order_release);
}

void disarm() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    g_armed.store(false, std::memory_order_release);
    g_pending.store(false, std::memory_order_release);
    remove_keepers(s.model);
    s.model = Model{};
    if (s.log_fd >= 0) {
        close(s.log_fd);
        s.log_fd = -1;
    }
}

uint64_t calls() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.model.calls;
}

bool fired() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fired;
}

std::vector<std::string> preload_environment(const Plan &plan, const std::string &undo_log) {
    std::vector<std::string> env{std::string(kEnvDirectory) + "=" + plan.directory,
                                 std::string(kEnvSeed) + "=" + std::to_string(plan.seed)};
    if (plan.at != 0) {
        env.push_back(std::string(kEnvAt) + "=" + std::to_string(plan.at));
    }
    if (plan.action == Action::signal) {
        env.push_back(std::string(kEnvSignal) + "=" + std::to_string(plan.signal));
    }
    if (!undo_log.empty()) {
        env.push_back(std::string(kEnvUndoLog) + "=" + undo_log);
    }
    return env;
}

int64_t power_cut(const std::string &undo_log, uint64_t seed) {
    Model m;
    if (!replay_log(undo_log, m)) {
        return -1;
    }
    if (!m.cut_done) {
        std::mt19937_64 random(seed);
        cut(m, random);
        remove_keepers(m);
    }
    return static_cast<int64_t>(m.calls);
}

}  // namespace kestran::test::crash

// ---------------------------------------------------------------------------------------
// The program's file calls

namespace {

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *data, size_t length) {
    return plain_write(fd, data, length, ~uint64_t{0}, [&] { return real().write(fd, data, length); });
}

ssize_t pwrite(int fd, const void *data, size_t length, off_t offset) {
    return plain_write(fd, data, length, static_cast<uint64_t>(offset),
                       [&] { return real().pwrite(fd, data, length, offset); });
}

ssize_t pwrite64(int fd, const void *data, size_t length, off64_t offset) {
    return plain_write(fd, data, length, static_cast<uint64_t>(offset),
                       [&] { return real().pwrite64(fd, data, length, offset); });
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
    return gathered_write(fd, ~uint64_t{0}, iov, count, [&] { return real().writev(fd, iov, count); });
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset) {
    return gathered_write(fd, static_cast<uint64_t>(offset), iov, count,
                          [&] { return real().pwritev(fd, iov, count, offset); });
}

ssize_t pwritev64(int fd, const struct iovec *iov, int count, off64_t offset) {
    return gathered_write(fd, static_cast<uint64_t>(offset), iov, count,
                          [&] { return real().pwritev64(fd, iov, count, offset); });
}

ssize_t pwritev2(int fd, const struct iovec *iov, int count, off_t offset, int flags) {
    return gathered_write(fd, offset < 0 ? ~uint64_t{0} : static_cast<uint64_t>(offset), iov, count,
                          [&] { return real().pwritev2(fd, iov, count, offset, flags); });
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int count, off64_t offset, int flags) {
    return gathered_write(fd, offset < 0 ? ~uint64_t{0} : static_cast<uint64_t>(offset), iov, count,
                          [&] { return real().pwritev64v2(fd, iov, count, offset, flags); });
}

int ftruncate(int fd, off_t length) {
    const uint64_t current = length_of(fd), wanted = static_cast<uint64_t>(length);
    return length_change(fd, std::min(current, wanted), std::max(current, wanted),
                         [&] { return real().ftruncate(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
    const uint64_t current = length_of(fd), wanted = static_cast<uint64_t>(length);
    return length_change(fd, std::min(current, wanted), std::max(current, wanted),
                         [&] { return real().ftruncate64(fd, length); });
}

int truncate(const char *path, off_t length) {
    return path_length_change(path, static_cast<uint64_t>(length), [&] { return real().truncate(path, length); });
}

int truncate64(const char *path, off64_t length) {
    return path_length_change(path, static_cast<uint64_t>(length), [&] { return real().truncate64(path, length); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    return length_change(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + length),
                         [&] { return real().fallocate(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    return length_change(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + length),
                         [&] { return real().fallocate64(fd, mode, offset, length); });
}

int fsync(int fd) { return synced_call(fd, real().fsync); }

int fdatasync(int fd) { return synced_call(fd, real().fdatasync); }

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opening(AT_FDCWD, path, flags, [&] { return real().open(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opening(AT_FDCWD, path, flags, [&] { return real().open64(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opening(dirfd, path, flags, [&] { return real().openat(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opening(dirfd, path, flags, [&] { return real().openat64(dirfd, path, flags, mode); });
}

int creat(const char *path, mode_t mode) {
    return opening(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, [&] { return real().creat(path, mode); });
}

int creat64(const char *path, mode_t mode) {
    return opening(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, [&] { return real().creat64(path, mode); });
}

int unlink(const char *path) {
    return removing(AT_FDCWD, path, false, [&] { return real().unlink(path); });
}

int unlinkat(int dirfd, const char *path, int flags) {
    return removing(dirfd, path, (flags & AT_REMOVEDIR) != 0, [&] { return real().unlinkat(dirfd, path, flags); });
}

// The C library's remove() takes a file or an empty directory away without calling unlink or
// rmdir through their symbols.
int remove(const char *path) {
    struct stat st {};
    const bool directory = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    return removing(AT_FDCWD, path, directory, [&] { return real().remove(path); });
}

int rmdir(const char *path) {
    return removing(AT_FDCWD, path, true, [&] { return real().rmdir(path); });
}

int mkdir(const char *path, mode_t mode) {
    return making_directory(AT_FDCWD, path, [&] { return real().mkdir(path, mode); });
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    return making_directory(dirfd, path, [&] { return real().mkdirat(dirfd, path, mode); });
}

int rename(const char *from, const char *to) {
    return renaming(AT_FDCWD, from, AT_FDCWD, to, [&] { return real().rename(from, to); });
}

int renameat(int from_dirfd, const char *from, int to_dirfd, const char *to) {
    return renaming(from_dirfd, from, to_dirfd, to, [&] { return real().renameat(from_dirfd, from, to_dirfd, to); });
}

int renameat2(int from_dirfd, const char *from, int to_dirfd, const char *to, unsigned flags) {
    return renaming(from_dirfd, from, to_dirfd, to,
                    [&] { return real().renameat2(from_dirfd, from, to_dirfd, to, flags); });
}

}  // extern "C"
