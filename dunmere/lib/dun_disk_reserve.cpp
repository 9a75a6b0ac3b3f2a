// A pool's disk reserve.
#include "dunmere/lib/dun_disk_reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/trm_error.h"

namespace {

// What the reserve is filled in when the filesystem has less room than the whole of it.
constexpr uint64_t kReserveStep = 64u << 10;

struct Reserve {
    std::mutex mutex;   // one draw or top-up at a time; taken inside every lock of the writers
    std::string path;
    int fd = -1;
    dev_t device = 0;    // the filesystem it holds blocks of
    uint64_t held = 0;   // the file's length, every byte of it allocated
    uint64_t size = DUN_DISK_RESERVE_BYTES;   // what it holds when the disk has room
    uint64_t growth = 0;   // held beside the size as far as there is room; never missed
};

// What the reserve holds when the disk has room.
uint64_t reserve_target(const Reserve &reserve) { return reserve.size + reserve.growth; }

struct Reserves {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Reserve>> by_root;
};

// Never destroyed: a pool may be closed by an exit handler after static objects are gone.
Reserves &reserves() {
    static Reserves *all = new Reserves;
    return *all;
}

// The reserve this thread draws on now, whose mutex the draw holds: a write inside the draw
// that would draw again just runs, and a call back into that reserve from the write (the
// pool's open sets the reserve's size, a transaction's end tops it up) neither takes its mutex
// again nor takes back the room the draw gave back for the write; the draw takes it back when
// the write is done.
thread_local const Reserve *drawn = nullptr;

// Holds the mutex of `reserve`, unless this thread's draw on it holds it already.
std::unique_lock<std::mutex> reserve_lock(Reserve &reserve) {
    if (drawn == &reserve) return {};
    return std::unique_lock<std::mutex>(reserve.mutex);
}

// Allocates `length` bytes from `from` on; on failure the file is as long as it was.
int reserve_allocate(int fd, uint64_t from, uint64_t length) {
    int result = 0;
    do {
        result = ::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        // Some filesystems keep what a failed allocation got: it goes back.
        const int failure = errno;
        while (::ftruncate(fd, static_cast<off_t>(from)) != 0 && errno == EINTR) {
        }
        errno = failure;
        return -1;
    }
    // A filesystem without fallocate gets its blocks written.
    static const char zeros[kReserveStep] = {};
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, sizeof zeros));
        const ssize_t wrote = ::pwrite(fd, zeros, n, static_cast<off_t>(from + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int failure = wrote < 0 ? errno : ENOSPC;
            while (::ftruncate(fd, static_cast<off_t>(from)) != 0 && errno == EINTR) {
            }
            errno = failure;
            return -1;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return 0;
}

// Allocates the reserve up to its target as far as there is room: whole when it fits, else step
// by step until the filesystem has no more. Under the reserve's mutex.
void reserve_fill(Reserve &reserve) {
    const uint64_t target = reserve_target(reserve);
    if (reserve.fd < 0 || reserve.held >= target) return;
    const uint64_t before = reserve.held;
    if (reserve_allocate(reserve.fd, reserve.held, target - reserve.held) == 0) {
        reserve.held = target;
    } else {
        while (reserve.held < target) {
            const uint64_t step = std::min(kReserveStep, target - reserve.held);
            if (reserve_allocate(reserve.fd, reserve.held, step) != 0) break;
            reserve.held += step;
        }
    }
    // What it took is held after a power cut too: the open after one on a full disk draws on it.
    if (reserve.held != before) {
        while (::fsync(reserve.fd) != 0 && errno == EINTR) {
        }
    }
}

// Gives `bytes` of its blocks back to the filesystem (all it holds when it holds less). Under
// the reserve's mutex.
void reserve_release(Reserve &reserve, uint64_t bytes) {
    if (reserve.fd < 0 || reserve.held == 0) return;
    const uint64_t keep = reserve.held > bytes ? reserve.held - bytes : 0;
    if (::ftruncate(reserve.fd, static_cast<off_t>(keep)) != 0) return;
    reserve.held = keep;
    // Synced as every change of it is: after a power cut the file is whole at one of the lengths
    // it had, never with holes where blocks were given back and the cut brought its length back.
    while (::fsync(reserve.fd) != 0 && errno == EINTR) {
    }
}

// A reserve on the filesystem of `path` (whose directory must exist): the one taken for the
// directory that holds `path` (the innermost, when one such directory holds another: a pool
// inside the directory of the program that serves it), else one that holds blocks when there
// are several. So a program's own files and its pool's never draw on each other's reserve.
// With `owned`, only the one taken for a directory that holds `path`.
std::shared_ptr<Reserve> reserve_find(const char *path, bool owned = false) {
    const char *slash = strrchr(path, '/');
    const std::string directory = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return nullptr;
    Reserves &all = reserves();
    std::lock_guard<std::mutex> hold(all.mutex);
    std::shared_ptr<Reserve> owner;
    size_t owner_length = 0;
    std::shared_ptr<Reserve> other;
    for (const auto &[root, reserve] : all.by_root) {
        if (reserve->device != st.st_dev) continue;
        if (strncmp(path, root.c_str(), root.size()) == 0) {
            if (root.size() > owner_length) {
                owner = reserve;
                owner_length = root.size();
            }
        } else if (other == nullptr || (other->held == 0 && reserve->held != 0)) {
            other = reserve;
        }
    }
    return owner != nullptr || owned ? owner : other;
}

std::shared_ptr<Reserve> reserve_of_root(const char *root) {
    Reserves &all = reserves();
    std::lock_guard<std::mutex> hold(all.mutex);
    const auto at = all.by_root.find(root);
    return at != all.by_root.end() ? at->second : nullptr;
}

// Opens the reserve's file, made empty when it is missing; -1 with errno set when it cannot.
int reserve_open(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Its name is durable before the blocks it takes are counted on. (Plain calls: a program
    // may take a reserve before it starts the foundation library.)
    if (fd >= 0) {
        const std::string directory = path.substr(0, path.find_last_of('/'));
        const int made = errno;
        const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            while (::fsync(dir) != 0 && errno == EINTR) {
            }
            ::close(dir);
        }
        errno = made;
    }
    return fd;
}

}  // namespace

void dun_disk_reserve_take(const char *root, log_t *log, const char *file) {
    auto reserve = std::make_shared<Reserve>();
    reserve->path = std::string(root) + (file != nullptr ? file : DUN_DUNMERE_DISK_RESERVE_FILE);
    reserve->fd = reserve_open(reserve->path);
    const int opened = errno;
    struct stat st {};
    if (reserve->fd >= 0 && ::fstat(reserve->fd, &st) == 0) {
        reserve->device = st.st_dev;
        const auto length = static_cast<uint64_t>(st.st_size);
        // A file with holes (a crash while it grew) is started again: the count is of
        // allocated bytes only. One longer than the small files' share is cut to its size
        // when the open sets it.
        if (static_cast<uint64_t>(st.st_blocks) * 512 >= length) {
            reserve->held = length;
        } else if (::ftruncate(reserve->fd, 0) != 0) {
            ::close(reserve->fd);
            reserve->fd = -1;
        }
    }
    if (reserve->fd < 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "The disk reserve \"%s\" cannot be opened: %s.", reserve->path.c_str(),
                strerror(opened));
    } else {
        reserve_fill(*reserve);
        if (reserve->held < reserve->size) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "The disk reserve \"%s\" holds %lu of its %lu bytes: the disk is full.",
                    reserve->path.c_str(), static_cast<unsigned long>(reserve->held),
                    static_cast<unsigned long>(reserve->size));
        }
    }
    Reserves &all = reserves();
    std::shared_ptr<Reserve> replaced;
    {
        std::lock_guard<std::mutex> hold(all.mutex);
        std::shared_ptr<Reserve> &slot = all.by_root[root];
        replaced = std::move(slot);
        slot = std::move(reserve);
    }
    if (replaced != nullptr) {
        const auto hold = reserve_lock(*replaced);
        if (replaced->fd >= 0) ::close(replaced->fd);
        replaced->fd = -1;
    }
}

void dun_disk_reserve_forget(const char *root) {
    std::shared_ptr<Reserve> reserve;
    {
        Reserves &all = reserves();
        std::lock_guard<std::mutex> hold(all.mutex);
        const auto at = all.by_root.find(root);
        if (at == all.by_root.end()) return;
        reserve = std::move(at->second);
        all.by_root.erase(at);
    }
    const auto hold = reserve_lock(*reserve);
    if (reserve->fd >= 0) ::close(reserve->fd);
    reserve->fd = -1;
}

void dun_disk_reserve_set_size(const char *root, uint64_t bytes) {
    const std::shared_ptr<Reserve> reserve = reserve_of_root(root);
    if (reserve == nullptr) return;
    const auto hold = reserve_lock(*reserve);
    reserve->size = std::max(bytes, DUN_DISK_RESERVE_BYTES);
    if (reserve->held > reserve_target(*reserve)) reserve_release(*reserve, reserve->held - reserve_target(*reserve));
    if (drawn != reserve.get()) reserve_fill(*reserve);
}

void dun_disk_reserve_set_growth(const char *path, uint64_t bytes) {
    const std::shared_ptr<Reserve> reserve = reserve_find(path, true);
    if (reserve == nullptr) return;
    const auto hold = reserve_lock(*reserve);
    reserve->growth = bytes;
    if (reserve->held > reserve_target(*reserve)) reserve_release(*reserve, reserve->held - reserve_target(*reserve));
    if (drawn != reserve.get()) reserve_fill(*reserve);
}

namespace {

// Gives `bytes` of the reserve's blocks back (0: the small files' share), keeping at least
// `keep` of them, runs `again`, and takes back what is free then; false (and nothing run) when
// no reserve on that filesystem holds more than `keep`. Only what the write needs goes: a store
// beside it finds no more room than before.
template <typename Again>
bool reserve_draw(log_t *log, const char *path, uint64_t bytes, uint64_t keep, Again again) {
    if (drawn != nullptr) return false;
    const std::shared_ptr<Reserve> reserve = reserve_find(path);
    if (reserve == nullptr) return false;
    std::lock_guard<std::mutex> hold(reserve->mutex);
    if (reserve->held <= keep) return false;
    const uint64_t release = std::min(reserve->held - keep, bytes != 0 ? bytes : DUN_DISK_RESERVE_BYTES);
    DUN_LOG(log, LOG_LEVEL_WARNING, "The disk is full: the pool gives back %lu bytes of its reserve to write \"%s\".",
            static_cast<unsigned long>(release), path);
    reserve_release(*reserve, release);
    drawn = reserve.get();
    again();
    drawn = nullptr;
    reserve_fill(*reserve);
    return true;
}

}  // namespace

errstack_t *dun_disk_reserve_write(log_t *log, const char *path, const std::function<errstack_t *()> &write,
                                   uint64_t bytes) {
    errstack_t *error = write();
    if (!dun_error_is_no_space(error)) return error;
    errstack_t *again = nullptr;
    if (!reserve_draw(log, path, bytes, 0, [&] { again = write(); })) return error;
    es_destroy(error);
    return again;
}

errstack_t *dun_disk_reserve_write_body(log_t *log, const char *path, const std::function<errstack_t *()> &write,
                                        uint64_t bytes) {
    errstack_t *error = write();
    if (!dun_error_is_no_space(error)) return error;
    errstack_t *again = nullptr;
    if (!reserve_draw(log, path, bytes, DUN_DISK_RESERVE_BYTES, [&] { again = write(); })) return error;
    es_destroy(error);
    return again;
}

bool dun_disk_reserve_lend(log_t *log, const char *target, uint64_t bytes) {
    if (drawn != nullptr) return false;
    const std::shared_ptr<Reserve> reserve = reserve_find(target);
    if (reserve == nullptr) return false;
    std::lock_guard<std::mutex> hold(reserve->mutex);
    // What a delete gave back since the last top-up counts too. The small files' share is
    // never lent: it stays for the writes that let the pool go on.
    reserve_fill(*reserve);
    if (reserve->fd < 0 || reserve->held < bytes + DUN_DISK_RESERVE_BYTES) return false;
    if (::rename(reserve->path.c_str(), target) != 0) return false;
    DUN_LOG(log, LOG_LEVEL_WARNING, "The disk is full: the pool lends %lu bytes of its reserve to write \"%s\".",
            static_cast<unsigned long>(bytes), target);
    // What the write does not need goes back to the filesystem, and the new reserve file takes
    // it (and whatever else is free) at once.
    while (::ftruncate(reserve->fd, static_cast<off_t>(bytes)) != 0 && errno == EINTR) {
    }
    ::close(reserve->fd);
    reserve->held = 0;
    reserve->fd = reserve_open(reserve->path);
    reserve_fill(*reserve);
    return true;
}

int dun_disk_reserve_write_errno(log_t *log, const char *path, const std::function<int()> &write) {
    const int error = write();
    if (error != ENOSPC) return error;
    int again = 0;
    const bool drew = reserve_draw(log, path, 0, 0, [&] { again = write(); });
    return drew ? again : error;
}

void dun_disk_reserve_top_up(const char *root) {
    const std::shared_ptr<Reserve> reserve = reserve_of_root(root);
    if (reserve == nullptr || drawn == reserve.get()) return;
    std::lock_guard<std::mutex> hold(reserve->mutex);
    reserve_fill(*reserve);
}

void dun_disk_reserve_top_up_for(const char *path) {
    const std::shared_ptr<Reserve> reserve = reserve_find(path);
    if (reserve == nullptr || drawn == reserve.get()) return;
    std::lock_guard<std::mutex> hold(reserve->mutex);
    reserve_fill(*reserve);
}

uint64_t dun_disk_reserve_held(const char *root) {
    const std::shared_ptr<Reserve> reserve = reserve_of_root(root);
    if (reserve == nullptr) return 0;
    const auto hold = reserve_lock(*reserve);
    return reserve->held;
}

bool dun_disk_reserve_leaves_room(const char *path, uint64_t bytes) {
    const std::shared_ptr<Reserve> reserve = reserve_find(path);
    if (reserve == nullptr) return true;
    uint64_t lacks = 0;
    std::string file;
    {
        const auto hold = reserve_lock(*reserve);
        if (reserve->fd < 0) return true;
        lacks = reserve->held < reserve->size ? reserve->size - reserve->held : 0;
        file = reserve->path;
    }
    struct statvfs st {};
    if (::statvfs(file.c_str(), &st) != 0) return true;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= bytes + lacks;
}

bool dun_disk_reserve_can_copy(const char *path, uint64_t bytes) {
    const std::shared_ptr<Reserve> reserve = reserve_find(path);
    uint64_t lendable = 0;
    std::string file = path;
    if (reserve != nullptr) {
        const auto hold = reserve_lock(*reserve);
        if (reserve->fd >= 0) {
            lendable = reserve->held > DUN_DISK_RESERVE_BYTES ? reserve->held - DUN_DISK_RESERVE_BYTES : 0;
            file = reserve->path;
        }
    }
    struct statvfs st {};
    if (::statvfs(file.c_str(), &st) != 0) return true;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize + lendable >= bytes;
}

bool dun_disk_reserve_short(const char *root) {
    const std::shared_ptr<Reserve> reserve = reserve_of_root(root);
    if (reserve == nullptr) return false;
    const auto hold = reserve_lock(*reserve);
    return reserve->fd >= 0 && reserve->held < reserve->size;
}

uint64_t dun_disk_reserve_room(const char *root) {
    struct statvfs st {};
    const uint64_t free = ::statvfs(root, &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
    return dun_disk_reserve_held(root) + free;
}

bool dun_error_is_no_space(const errstack_t *error) {
    if (error == nullptr) return false;
    const int64_t code = es_get_code(error);
    if (code == TRM_ERROR_NO_SPACE || code == DUN_ERROR_NO_SPACE || code == DUN_ERROR_NO_SPACE_OTHER) return true;
    // A layer above the write may have given the stack a code of its own ("Error writing
    // statistics file." is a file error): the entry of the write still says why.
    static const std::string no_space = strerror(ENOSPC);
    for (uint64_t i = 0; i < es_get_count(error); ++i) {
        const char *entry = es_get_entry(error, i);
        if (entry != nullptr && strstr(entry, no_space.c_str()) != nullptr) return true;
    }
    return false;
}
