// The cluster body tree and its two I/O strategies.
#include "dunmere/lib/dun_cluster_body_tree.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_quarantine.h"

// Keeps cluster bodies in numbered files below a root directory and passes each operation on one
// to a strategy chosen at creation: one does file I/O, the other only imitates it. The functions
// here check the guards, count statistics and size buffers, and the strategy does the rest. The
// mutex covers `preallocated`, `prepared_limit` and the strategy's sync; body reads and writes run
// outside it. A body is written to the ".dat", or to a ".tmp" that a later replace renames over
// it, and the directory change becomes durable with a sync. Statistics, settings, states and
// quarantine are borrowed; the other pointers are owned.
struct dun_cluster_body_tree {
    uint32_t head_guard;
    dun_statistics_t *statistics;
    dun_settings_t *settings;
    dun_states_t *states;
    trm_mutex_t *mutex;           // "cluster body tree mutex"
    // Numbers enter after their whole batch was allocated and leave when the body is written or
    // the preallocation is removed. Guarded by the mutex.
    hash_table_t *preallocated;   // u32 cluster numbers, no data
    // Highest cluster number whose directory is known to be prepared. It starts at the highest
    // number found on disk, rises one by one in dun_cluster_body_tree_prepare and can be set back
    // by the repair. Guarded by the mutex.
    uint32_t prepared_limit;
    trm_quarantine_t *quarantine;
    dun::ClusterBodyTreeStrategy *strategy;
    // The file system strategy keeps this pointer too, so the path must outlive the strategy.
    dun::ClusterBodyTreePath *path;
    uint32_t tail_guard;
};

namespace {

// Unit for direct I/O here: lengths, offsets and buffer addresses must be multiples of it. It
// equals the alignment that cluster bodies declare for their buffers.
constexpr uint64_t kBodyTreeSector = 512;
constexpr uint32_t kBodyTreeDirect = FILE_DIRECT;
constexpr uint32_t kBodyTreeTruncate = FILE_TRUNC;
constexpr uint64_t kBodyTreePreallocatedEntries = 1024;
// What a body rewritten whole may exceed the body it replaces by and still count as a rewrite of
// it: its padding to whole transfer units.
constexpr uint64_t kBodyTreeRewriteSlack = 64u << 10;
constexpr const char *kBodyTreeRandomReadMetric = "cluster body random read";

// A path in caller storage, released however the caller leaves.
class BodyTreePathText {
public:
    BodyTreePathText() { trm_file_path_initialise(&path_, ""); }
    ~BodyTreePathText() { trm_file_path_finalise(&path_); }
    // Not copyable: two objects over the same path storage would each finalise it.
    BodyTreePathText(const BodyTreePathText &) = delete;
    BodyTreePathText &operator=(const BodyTreePathText &) = delete;
    trm_file_path_t *get() { return &path_; }
    const char *text() const { return trm_file_path_get(&path_); }
    uint64_t length() const { return trm_file_path_get_length(&path_); }

private:
    trm_file_path_t path_;
};

// A cluster's two body files: the ".dat" and the ".tmp".
struct BodyTreeFiles {
    // Both members are initialised before this body runs, so body_path fills two valid, empty
    // paths. The flag passed to it picks the file: false for the ".dat", true for the ".tmp".
    BodyTreeFiles(const dun::ClusterBodyTreePath *path, uint32_t cluster) {
        path->body_path(cluster, false, body.get());
        path->body_path(cluster, true, temporary.get());
    }
    BodyTreePathText body;
    BodyTreePathText temporary;
};

// Accepts a null statistics pointer, so callers need no test of their own, and skips zero amounts.
// The amount may be negative, as when a disk count is taken back.
void body_tree_count(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount) {
    if (statistics != nullptr && amount != 0) dun_statistics_add(statistics, log, number, amount);
}

// A null address passes as well, which lets an empty body without a buffer through the direct I/O
// assertion.
bool body_tree_aligned(const void *address) { return reinterpret_cast<uintptr_t>(address) % kBodyTreeSector == 0; }

}  // namespace

namespace dun {

// ---------------------------------------------------------------------------------------
// The strategies' common defaults

void ClusterBodyTreeStrategy::apply_settings(log_t *, const dun_settings_t *) {}

// Called by dun_cluster_body_tree_prepare once for each new cluster number, with the tree mutex
// held. An override that returns an error keeps the prepared limit below that number.
errstack_t *ClusterBodyTreeStrategy::directory_prepared(log_t *, uint32_t) { return nullptr; }

// ---------------------------------------------------------------------------------------
// File system

FilesystemClusterBodyTreeStrategy::FilesystemClusterBodyTreeStrategy(ClusterBodyTreePath *path,
                                                                     dun_statistics_t *statistics,
                                                                     const dun_settings_t *settings, uint64_t body_size)
    : guard_head_(DUN_CLUSTER_BODY_TREE_FS_GUARD_HEAD),
      path_(path),
      statistics_(statistics),
      body_size_(body_size),
      direct_(dun_settings_get_integer(settings, DUN_SETTING_DirectIO) == 1),
      preallocate_(dun_settings_get_integer(settings, DUN_SETTING_ClusterAllocateHighThreshold) != 0),
      guard_tail_(DUN_CLUSTER_BODY_TREE_FS_GUARD_TAIL) {
    trm_mutex_initialise(&io_mutex_, "Cluster body tree filesystem I/O strategy mutex", TRM_MUTEX_LEVEL_ANY);
    // An empty path means that no directory waits for a sync; note_changed_directory and sync both
    // test its length for this.
    trm_file_path_initialise(&pending_sync_, "");
    trm_mutex_initialise(&preserve_mutex_, "cluster body tree preserve copy mutex", TRM_MUTEX_LEVEL_ANY);
}

// Does not sync the pending directory: whoever needs the last renames durable must call sync
// before. The guards are set to their dead values first, so that a later check on this object
// asserts as long as its memory is unchanged.
FilesystemClusterBodyTreeStrategy::~FilesystemClusterBodyTreeStrategy() {
    check();
    guard_head_ = DUN_CLUSTER_BODY_TREE_FS_DEAD_HEAD;
    guard_tail_ = DUN_CLUSTER_BODY_TREE_FS_DEAD_TAIL;
    trm_file_path_finalise(&pending_sync_);
    trm_mutex_finalise(&io_mutex_);
    trm_mutex_finalise(&preserve_mutex_);
}

void FilesystemClusterBodyTreeStrategy::check() const {
    TRM_ASSERT(guard_head_ == DUN_CLUSTER_BODY_TREE_FS_GUARD_HEAD, "Cluster body tree filesystem strategy MAG1.");
    TRM_ASSERT(guard_tail_ == DUN_CLUSTER_BODY_TREE_FS_GUARD_TAIL, "Cluster body tree filesystem strategy MAG2.");
}

bool FilesystemClusterBodyTreeStrategy::supports_truncation() const { return true; }

uint64_t FilesystemClusterBodyTreeStrategy::body_size() const { return body_size_; }

// Answers true only when the probe succeeded and found nothing. A failed probe gives false, so
// callers that forgive an error because a file is gone do not do so on a guess about that file.
bool FilesystemClusterBodyTreeStrategy::file_missing(log_t *log, const char *path) {
    bool exists = true;
    if (errstack_t *error = dun_wrapper_file_exists(statistics_, log, 1, path, &exists)) {
        es_destroy(error);
        return false;
    }
    return !exists;
}

// A missing file and a failed probe both give 0. write_body therefore sees a cluster without a
// ".dat" as one that grows from nothing.
uint64_t FilesystemClusterBodyTreeStrategy::file_length(log_t *log, const char *path) {
    uint64_t on_disk = 0;
    uint64_t size = 0;
    bool exists = false;
    if (errstack_t *error = dun_wrapper_file_get_size(log, 1, path, &on_disk, &size, &exists)) {
        es_destroy(error);
        return 0;
    }
    return exists ? size : 0;
}

// Writes the bytes to one target file and, if that fails because the cluster's directory is gone,
// recreates the directory and writes once more. `lent` says the target already holds blocks for
// the whole length, so it is neither allocated nor truncated here. `*written` reports the last
// attempt, also on failure.
errstack_t *FilesystemClusterBodyTreeStrategy::write_step(log_t *log, uint32_t cluster, const char *target,
                                                          const uint8_t *data, uint64_t length, bool temporary,
                                                          int64_t *written, bool lent) {
    *written = 0;
    // Direct I/O needs whole sectors: a body of 4096 bytes goes direct, one of 1000 bytes (488
    // past a sector) goes through the page cache even with the setting on.
    const bool direct = direct_ && length % kBodyTreeSector == 0;
    TRM_ASSERT(!direct || body_tree_aligned(data), "Cluster body data is not aligned for a direct I/O.");
    uint32_t flags = FILE_BINARY | (direct ? kBodyTreeDirect : 0u);
    errstack_t *error = nullptr;
    bool allocated = lent;
    // An allocation that fails skips the write below but still reaches the directory probe, since
    // a missing directory makes the allocation fail too.
    if (temporary && preallocate_ && !lent) {
        error = dun_wrapper_file_create_allocated(statistics_, log, 1, target, length, false);
        allocated = error == nullptr;
    }
    // A temporary file left from an earlier attempt may be longer than this body: it is
    // rewritten whole, unless it was just allocated (or lent by the reserve) to this body's
    // length, or may hold a preallocation. A body written in place is never truncated to
    // nothing first: until the new bytes are synced, a power cut may keep that truncation and
    // lose them, and the committed body with them. Its committed bytes are rewritten unchanged and the new ones
    // follow (a longer file was cut to the new length before).
    const uint32_t truncate = !temporary || allocated || preallocate_ ? 0u : kBodyTreeTruncate;
    if (error == nullptr) {
        error = dun_wrapper_file_create_write(statistics_, log, 1, target, flags | truncate, data, length, written);
    }
    if (error == nullptr) return nullptr;
    BodyTreePathText directory;
    path_->directory_path(cluster, directory.get());
    // Starts as true, and a failed probe returns the first error: the directory is recreated only
    // when the probe says plainly that it is absent.
    bool exists = true;
    if (errstack_t *probe = dun_wrapper_directory_exists(statistics_, log, directory.text(), &exists)) {
        es_destroy(probe);
        return error;
    }
    if (exists) return error;
    DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
            directory.text(), "50FF6D26");
    es_destroy(error);
    if ((error = path_->create_directories(log, cluster)) != nullptr) return error;
    // The directory was just made again, so there is no earlier body in it to protect and the file
    // can be opened with truncation. This result is final; there is no third attempt.
    return dun_wrapper_file_create_write(statistics_, log, 1, target, flags | kBodyTreeTruncate, data, length, written);
}

// Remembers the directory whose entries changed, so that sync can make the change durable. Only
// one is kept: a change in another directory first syncs the one that waits. Changes in A, A and B
// sync A at the third call and leave B pending.
errstack_t *FilesystemClusterBodyTreeStrategy::note_changed_directory(log_t *log, uint32_t cluster) {
    BodyTreePathText directory;
    path_->directory_path(cluster, directory.get());
    dun::MutexLock lock(&io_mutex_);
    if (trm_file_path_get_length(&pending_sync_) != 0 &&
        strcmp(trm_file_path_get(&pending_sync_), directory.text()) != 0) {
        // Kept pending when its sync fails: the next sync tries it again, and no body written
        // there counts as durable before it succeeds.
        if (errstack_t *error = path_->sync_directory(log, trm_file_path_get(&pending_sync_))) return error;
    }
    trm_file_path_set(&pending_sync_, directory.text());
    return nullptr;
}

// Writes the body to the ".dat" or ".tmp", keeping to the pool's disk reserve. On entry
// `*size_delta` is the size change the caller expects; on return it is the part not yet accounted
// for, and `*disk_delta` is the change to count for the disk. Both are set on failure too. The
// steps are ordered: measure the files, cut a longer ".dat", check the room, write, cut back after
// a failure, then settle the deltas.
errstack_t *FilesystemClusterBodyTreeStrategy::write_body(log_t *log, uint32_t cluster, bool temporary,
                                                          const dun_cluster_body_t *body, int64_t *size_delta,
                                                          int64_t *disk_delta) {
    check();
    BodyTreePathText target;
    path_->body_path(cluster, temporary, target.get());
    const uint64_t length = dun_cluster_body_get_size(body);
    int64_t written = 0;
    errstack_t *error = nullptr;
    // What the body file holds before the write: a body written in place that fails for want
    // of space is cut back to it, so that a store that did not fit keeps no block of it.
    BodyTreePathText body_file;
    if (temporary) path_->body_path(cluster, false, body_file.get());
    // For a temporary body this is the length of the ".dat" it will replace, not of the ".tmp".
    // With preallocation on it is left at 0, and the same flag turns off the steps that would cut
    // by it or check for room.
    const uint64_t before = preallocate_ ? 0 : file_length(log, temporary ? body_file.text() : target.text());
    // A temporary file an earlier attempt left at least this body's length holds the blocks for
    // it already: it is written over in place and cut to the length, never emptied first (on a
    // full disk another writer could take its blocks in between).
    const uint64_t left = temporary && !preallocate_ ? file_length(log, target.text()) : 0;
    // Passed on as `lent`, so write_step leaves the old blocks in place. If the ".tmp" has 1048576
    // bytes and the body 786432, the body goes over the first 786432 and the file is cut to that
    // length afterwards.
    const bool reuse = length != 0 && left >= length;
    // In place, a longer file is cut to the new length first; the write's sync covers the cut.
    const bool cut_first = !temporary && !preallocate_ && before > length;
    if (cut_first) error = dun_wrapper_file_truncate(statistics_, log, 1, target.text(), length);
    // Growth is new data: it does not take the room the pool's reserve lacks (given back by a
    // delete or a compaction, which the reserve takes back at the transaction's end). A body
    // rewritten whole beside a shorter one is growth too, and needs its whole length until the
    // rename frees the old one.
    const bool grows = temporary ? length > before + kBodyTreeRewriteSlack : length > before;
    // A temporary body asks for room for its whole length, one written in place only for what it
    // adds: from 8192 to 12288 bytes it asks for 4096. The slack is 65536, so a ".tmp" of 1060000
    // bytes beside a ".dat" of 1000000 is no growth, while one of 1070000 is.
    if (error == nullptr && !preallocate_ && grows &&
        !dun_disk_reserve_leaves_room(target.text(), temporary ? length : length - before)) {
        error = es_create(DUN_ERROR_NO_SPACE,
                          "Cluster body \"%s\" cannot grow by %lu bytes: what the disk has free is held for the "
                          "pool's reserve. %s.",
                          target.text(), static_cast<unsigned long>(temporary ? length : length - before),
                          strerror(ENOSPC));
    }
    if (error == nullptr) {
        // `written` is captured by reference and reset by each write_step, so after a retry it
        // holds the last attempt's count and not a sum.
        auto write = [&](bool lent) {
            return write_step(log, cluster, target.text(), dun_cluster_body_get_data(body), length, temporary, &written,
                              lent);
        };
        error = write(reuse);
        if (error == nullptr && reuse && left > length) {
            error = dun_wrapper_file_truncate(statistics_, log, 1, target.text(), length);
        }
        // A body rewritten whole beside the one it replaces, and no longer (but for its padding
        // to whole sectors), gives back at least what it takes once it is renamed over it: on a
        // full disk its copy is written into blocks the pool's reserve lends it, which no other
        // writer can take meanwhile (or, from a reserve too short for it, into what the reserve
        // gives back). Growth is new data, which never draws on the reserve.
        if (temporary && length <= before + kBodyTreeRewriteSlack && dun_error_is_no_space(error)) {
            if (dun_disk_reserve_lend(log, target.text(), length)) {
                es_destroy(error);
                error = write(true);
            } else {
                es_destroy(error);
                error = dun_disk_reserve_write_body(log, target.text(), [&] { return write(false); }, length);
            }
        }
    }
    // Applies to a ".dat" that ran out of space while growing. With 4096 bytes before, 16384
    // wanted and 8192 written, the file is cut to 4096 and `written` becomes 0, so no growth is
    // counted. If the cut fails, the count stands, because the blocks are still in use, and the
    // caller gets the original no-space error.
    if (error != nullptr && !temporary && !cut_first && !preallocate_ && dun_error_is_no_space(error) &&
        static_cast<uint64_t>(std::max<int64_t>(written, 0)) > before) {
        if (errstack_t *cut = dun_wrapper_file_truncate(statistics_, log, 1, target.text(), before)) {
            es_destroy(cut);
        } else {
            written = 0;
        }
    }
    if (written < 0) written = 0;
    // A body that shrank may leave old bytes behind the new ones when the file was not cut
    // beforehand, as with preallocation. It must run before `*size_delta` is overwritten below.
    if (error == nullptr && *size_delta < 0 && !cut_first) {
        error = dun_wrapper_file_truncate(statistics_, log, 1, target.text(), static_cast<uint64_t>(written));
    }
    // A complete write gives the incoming `*size_delta` as the disk change and leaves 0 in
    // `*size_delta`. If 4096 of 8192 new bytes were written before an error, the disk change is
    // 4096 + 8192 - 8192 = 4096 and `*size_delta` becomes 4096, the part still missing. A failure
    // that would make the disk change negative counts as 0 and leaves `*size_delta` as it came.
    int64_t delta = written + *size_delta - static_cast<int64_t>(length);
    if (error != nullptr && delta < 0) {
        delta = 0;
    } else {
        *size_delta = static_cast<int64_t>(length) - written;
    }
    *disk_delta = delta;
    // Returned only after the deltas are set, because dun_cluster_body_tree_write counts the disk
    // change whether or not the write succeeded.
    if (error != nullptr) return error;
    // A temporary body stays beside the ".dat" until replace_body: the header that describes
    // it is not durable yet, and until it is, the ".dat" is the body the durable one describes.
    return note_changed_directory(log, cluster);
}

// Makes the ".tmp" the cluster's body. The new name is durable only after a later sync, as the
// rename just marks the directory as changed.
errstack_t *FilesystemClusterBodyTreeStrategy::replace_body(log_t *log, uint32_t cluster) {
    check();
    const BodyTreeFiles files(path_, cluster);
    // One rename over the ".dat": a cut leaves the old ".dat" and the ".tmp", or the new ".dat".
    if (errstack_t *error = dun_wrapper_file_rename(statistics_, log, 1, files.temporary.text(), files.body.text())) {
        // The rename may have been done by an earlier call. If the ".tmp" is gone and the ".dat"
        // is not reported missing, the failure counts as success and the directory is noted again;
        // otherwise the error stands.
        if (!file_missing(log, files.temporary.text()) || file_missing(log, files.body.text())) return error;
        es_destroy(error);
    }
    return note_changed_directory(log, cluster);
}

// Reads exactly the file asked for, without read_body's fallback from ".dat" to ".tmp", so that a
// caller can compare the two. A missing file is no error: it returns null with `*missing` set and
// a length of 0.
errstack_t *FilesystemClusterBodyTreeStrategy::load_body(log_t *log, uint32_t cluster, bool temporary,
                                                         dun_cluster_body_t *body, uint64_t *length, bool *missing) {
    check();
    BodyTreePathText file;
    path_->body_path(cluster, temporary, file.get());
    *length = 0;
    *missing = false;
    errstack_t *error = load_file(log, file.text(), body, length, missing);
    if (error == nullptr || !*missing) return error;
    es_destroy(error);
    *length = 0;
    return nullptr;
}

// Asks for up to body_size_ bytes, so the body's buffer must already be at least that large.
// `*length` tells how many were read. When the file is absent it returns an error and sets
// `*missing`; the callers turn that into their own result.
errstack_t *FilesystemClusterBodyTreeStrategy::load_file(log_t *log, const char *path, dun_cluster_body_t *body,
                                                         uint64_t *length, bool *missing) {
    return dun_wrapper_file_read(statistics_, log, 0, 1, path, body_size_, direct_ ? kBodyTreeDirect : 0u, missing,
                                 dun_cluster_body_get_data(body), length);
}

// Reads the ".dat" and, when it is missing, renames the ".tmp" into its place and reads again. If
// neither exists the result is null with length 0, so a caller that must tell a missing body from
// an empty one has to check for it separately.
errstack_t *FilesystemClusterBodyTreeStrategy::read_body(log_t *log, uint32_t cluster, dun_cluster_body_t *body,
                                                         uint64_t *length) {
    check();
    *length = 0;
    BodyTreePathText body_file;
    path_->body_path(cluster, false, body_file.get());
    bool missing = false;
    errstack_t *error = load_file(log, body_file.text(), body, length, &missing);
    if (error == nullptr || !missing) return error;
    es_destroy(error);
    DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster body \"%s\" is missing. Checking temporary cluster.", body_file.text());
    BodyTreePathText temporary;
    path_->body_path(cluster, true, temporary.get());
    // A failed rename is dropped here, because the second load decides: it either finds a ".dat"
    // after all or reports it missing. A rename that worked changed the directory and must be
    // noted for the next sync.
    if (errstack_t *renamed = dun_wrapper_file_rename(statistics_, log, 1, temporary.text(), body_file.text())) {
        es_destroy(renamed);
    } else if (errstack_t *noted = note_changed_directory(log, cluster)) {
        return noted;
    }
    error = load_file(log, body_file.text(), body, length, &missing);
    if (error == nullptr || !missing) return error;
    es_destroy(error);
    DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster file \"%s\" is missing.", body_file.text());
    *length = 0;
    return nullptr;
}

// Reads a range of the ".dat" without looking at the ".tmp". `*bytes` may come back smaller than
// the length when the file ends early; filling the rest is left to
// dun_cluster_body_tree_read_random.
errstack_t *FilesystemClusterBodyTreeStrategy::read_random(log_t *log, uint32_t cluster, uint64_t offset,
                                                           uint64_t length, void *buffer, uint64_t *bytes) {
    check();
    // The length alone chooses direct I/O, and then offset and buffer must fit it. 4096 bytes at
    // offset 1000 trip the assertion, while 100 bytes at offset 1000 go through a buffered read.
    const bool direct = direct_ && length % kBodyTreeSector == 0;
    if (direct) {
        TRM_ASSERT(offset % kBodyTreeSector == 0, "Offset is not aligned for a direct I/O random cluster body read.");
        TRM_ASSERT(body_tree_aligned(buffer), "Buffer is not aligned for a direct I/O.");
    }
    BodyTreePathText body_file;
    path_->body_path(cluster, false, body_file.get());
    return dun_wrapper_file_read_exact(statistics_, log, 1, body_file.text(), offset, length,
                                       direct ? kBodyTreeDirect : 0u, buffer, bytes);
}

errstack_t *FilesystemClusterBodyTreeStrategy::truncate_body(log_t *log, uint32_t cluster, uint64_t length) {
    check();
    BodyTreePathText body_file;
    path_->body_path(cluster, false, body_file.get());
    errstack_t *error = dun_wrapper_file_truncate(statistics_, log, 1, body_file.text(), length);
    // The code marks a missing file for dun_cluster_body_tree_truncate, which ignores that case
    // and returns other errors to its caller.
    if (error != nullptr && file_missing(log, body_file.text())) es_set_code(error, DUN_ERROR_BLOB_NOT_FOUND);
    return error;
}

// Removes the ".tmp" only when a ".dat" exists. Without one, the ".tmp" is the cluster's sole copy
// and is renamed to ".dat" instead. Repeating the call does no harm, as an absent ".tmp" counts as
// done.
errstack_t *FilesystemClusterBodyTreeStrategy::delete_temporary(log_t *log, uint32_t cluster) {
    check();
    const BodyTreeFiles files(path_, cluster);
    const BodyTreePathText &temporary = files.temporary;
    bool exists = false;
    errstack_t *error = dun_wrapper_file_exists(statistics_, log, 1, files.body.text(), &exists);
    // Without a sure answer about the ".dat", neither branch is taken: deleting the ".tmp" could
    // destroy the last copy.
    if (error != nullptr) return error;
    error = exists ? dun_wrapper_file_delete(statistics_, log, 1, temporary.text(), temporary.length(), FT_FILE)
                   : dun_wrapper_file_rename(statistics_, log, 1, temporary.text(), files.body.text());
    if (error == nullptr) return note_changed_directory(log, cluster);
    if (file_missing(log, temporary.text())) {
        es_destroy(error);
        error = nullptr;
    }
    return error;
}

// Syncs the one directory that may still be pending; earlier ones were synced when the directory
// changed. The path is cleared after success only, so a failed sync is tried again by the next
// call. The lock is held throughout, so a change noted meanwhile waits and cannot be cleared
// unsynced.
errstack_t *FilesystemClusterBodyTreeStrategy::sync(log_t *log) {
    check();
    dun::MutexLock lock(&io_mutex_);
    if (trm_file_path_get_length(&pending_sync_) == 0) return nullptr;
    if (errstack_t *error = path_->sync_directory(log, trm_file_path_get(&pending_sync_))) return error;
    trm_file_path_clear(&pending_sync_);
    return nullptr;
}

// Copies the body to the ".tmp", hands the ".dat" to the quarantine event, then renames the copy
// to ".dat". The copy comes first so that the cluster keeps a readable body even when the event
// takes the file away: if a later step fails, read_body finds the ".tmp" and moves it into place.
errstack_t *FilesystemClusterBodyTreeStrategy::preserve_body(trm_quarantine_event_t *event, log_t *log,
                                                             uint32_t cluster) {
    check();
    const BodyTreeFiles files(path_, cluster);
    const BodyTreePathText &body_file = files.body;
    const BodyTreePathText &temporary = files.temporary;
    errstack_t *error = nullptr;
    {
        // Held for the copying alone, so no more than one body-sized buffer per strategy is in use
        // here at a time. The quarantine call and the rename run after it is released.
        dun::MutexLock lock(&preserve_mutex_);
        dun_cluster_body_t *copy = nullptr;
        error = dun_cluster_body_create(log, "AC226B15", body_size_, &copy);
        if (error == nullptr) {
            uint64_t length = 0;
            error = read_body(log, cluster, copy, &length);
            int64_t written = 0;
            if (error == nullptr) {
                error =
                    write_step(log, cluster, temporary.text(), dun_cluster_body_get_data(copy), length, true, &written);
            }
            dun_cluster_body_destroy(copy);
        }
    }
    // Counts one body write whether or not the copy succeeded, as dun_cluster_body_tree_write
    // does.
    body_tree_count(statistics_, log, DUN_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
    if (error == nullptr) {
        char label[64];
        snprintf(label, sizeof label, "original cluster body %u", cluster);
        error = dun_wrapper_map_error(trm_quarantine_event_preserve_file(event, log, label, body_file.text()), 1);
    }
    if (error == nullptr) error = dun_wrapper_file_rename(statistics_, log, 1, temporary.text(), body_file.text());
    if (error == nullptr) error = note_changed_directory(log, cluster);
    if (error != nullptr) es_push(error, "Error preserving cluster body %u.", cluster);
    return error;
}

void FilesystemClusterBodyTreeStrategy::describe(uint32_t cluster, rope_t *text) const {
    check();
    BodyTreePathText body_file;
    path_->body_path(cluster, false, body_file.get());
    rope_append_printf(text, "  Strategy     : File system\n  Body location: %s\n", body_file.text());
}

// ---------------------------------------------------------------------------------------
// Analysis

AnalysisClusterBodyTreeStrategy::AnalysisClusterBodyTreeStrategy(uint64_t body_size)
    : guard_head_(DUN_CLUSTER_BODY_TREE_ANALYSIS_GUARD_HEAD),
      body_size_(body_size),
      guard_tail_(DUN_CLUSTER_BODY_TREE_ANALYSIS_GUARD_TAIL) {}

AnalysisClusterBodyTreeStrategy::~AnalysisClusterBodyTreeStrategy() = default;

bool AnalysisClusterBodyTreeStrategy::supports_truncation() const { return true; }

uint64_t AnalysisClusterBodyTreeStrategy::body_size() const { return body_size_; }

// Writes nothing and leaves both deltas alone. dun_cluster_body_tree_write starts its disk delta
// at the size delta, so the statistics still grow as if the body had been stored.
errstack_t *AnalysisClusterBodyTreeStrategy::write_body(log_t *, uint32_t, bool, const dun_cluster_body_t *, int64_t *,
                                                        int64_t *) {
    return nullptr;
}

// Claims a full body without touching the buffer, so the caller ends up with a body of body_size_
// bytes whose contents come from the resize, not from a read.
errstack_t *AnalysisClusterBodyTreeStrategy::read_body(log_t *, uint32_t, dun_cluster_body_t *, uint64_t *length) {
    *length = body_size_;
    return nullptr;
}

// Reports no bytes, which makes dun_cluster_body_tree_read_random fill the whole buffer with its
// fill byte.
errstack_t *AnalysisClusterBodyTreeStrategy::read_random(log_t *, uint32_t, uint64_t, uint64_t, void *,
                                                         uint64_t *bytes) {
    *bytes = 0;
    return nullptr;
}

errstack_t *AnalysisClusterBodyTreeStrategy::truncate_body(log_t *, uint32_t, uint64_t) { return nullptr; }

errstack_t *AnalysisClusterBodyTreeStrategy::delete_temporary(log_t *, uint32_t) { return nullptr; }

errstack_t *AnalysisClusterBodyTreeStrategy::replace_body(log_t *, uint32_t) { return nullptr; }

// Reports both files as missing, so dun_cluster_body_tree_settle_temporaries finds nothing to
// settle with this strategy.
errstack_t *AnalysisClusterBodyTreeStrategy::load_body(log_t *, uint32_t, bool, dun_cluster_body_t *, uint64_t *length,
                                                       bool *missing) {
    *length = 0;
    *missing = true;
    return nullptr;
}

errstack_t *AnalysisClusterBodyTreeStrategy::sync(log_t *) { return nullptr; }

errstack_t *AnalysisClusterBodyTreeStrategy::preserve_body(trm_quarantine_event_t *, log_t *, uint32_t) {
    return nullptr;
}

void AnalysisClusterBodyTreeStrategy::describe(uint32_t, rope_t *text) const {
    rope_append_printf(text, "  Strategy: Analysis\n");
}

}  // namespace dun

// ---------------------------------------------------------------------------------------
// The tree

namespace {

// Frees a complete tree as well as one that dun_cluster_body_tree_create gave up halfway, whose
// unset members are null. The strategy goes before the path it points to. Borrowed objects such as
// the statistics and settings stay with their owner.
void body_tree_release(dun_cluster_body_tree_t *tree) {
    tree->head_guard = DUN_CLUSTER_BODY_TREE_DEAD_HEAD;
    tree->tail_guard = DUN_CLUSTER_BODY_TREE_DEAD_TAIL;
    delete tree->strategy;
    delete tree->path;
    if (tree->preallocated != nullptr) hash_table_destroy(tree->preallocated);
    if (tree->mutex != nullptr) trm_mutex_destroy(tree->mutex);
    trm_mem_free(tree);
}

}  // namespace

void dun_cluster_body_tree_check(const dun_cluster_body_tree_t *tree) {
    TRM_ASSERT(tree != nullptr, "Cluster body tree is NULL.");
    TRM_ASSERT(tree->head_guard == DUN_CLUSTER_BODY_TREE_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(tree->tail_guard == DUN_CLUSTER_BODY_TREE_GUARD_TAIL, "Mag2.");
}

// Asks for more than the plain check: most operations accept a tree without statistics, this one
// does not.
void dun_cluster_body_tree_check_deep(const dun_cluster_body_tree_t *tree) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(tree->statistics != nullptr, "Stats is NULL.");
    TRM_ASSERT(tree->path != nullptr && tree->path->bodies_directory()[0] != '\0', "Cluster bodies directory.");
}

// Builds the tree in an order the steps depend on: the path comes first, its root directories
// next, then the search for the highest cluster number, and last the strategy, which needs the
// path. A failure releases what was built and leaves `*out` null. The quarantine, settings, states
// and statistics must outlive the tree.
errstack_t *dun_cluster_body_tree_create(dun_cluster_body_tree_t **out, trm_quarantine_t *quarantine, log_t *log,
                                         dun_settings_t *settings, dun_states_t *states, dun_statistics_t *statistics,
                                         const char *root_directory) {
    TRM_ASSERT(root_directory != nullptr && root_directory[0] != '\0', "Directory is empty.");
    *out = nullptr;
    auto *tree = static_cast<dun_cluster_body_tree_t *>(trm_mem_alloc(sizeof(dun_cluster_body_tree_t)));
    // The error path needs this: body_tree_release tells by null which members were not created
    // yet.
    memset(tree, 0, sizeof *tree);
    tree->head_guard = DUN_CLUSTER_BODY_TREE_GUARD_HEAD;
    tree->tail_guard = DUN_CLUSTER_BODY_TREE_GUARD_TAIL;
    tree->statistics = statistics;
    tree->settings = settings;
    tree->states = states;
    tree->quarantine = quarantine;
    tree->path = new dun::ClusterBodyTreePath(root_directory, statistics, settings);
    tree->preallocated = hash_table_create(HASH_TABLE_LINEAR, kBodyTreePreallocatedEntries, sizeof(uint32_t), 0);
    errstack_t *error = dun_wrapper_mutex_create(log, &tree->mutex, TRM_MUTEX_LEVEL_ANY, "cluster body tree mutex");
    if (error == nullptr) error = tree->path->ensure_root_directories(log);
    if (error == nullptr) error = tree->path->find_highest_cluster_number(log, &tree->prepared_limit);
    if (error == nullptr) {
        const uint64_t body_size = dun_cluster_body_size(settings);
        // 0 selects real files and 1 the imitation. The root directories and the highest number
        // were handled before this, so an analysis tree has them on disk too.
        switch (dun_settings_get_integer(settings, DUN_SETTING_PoolType_)) {
        case 0:
            tree->strategy = new dun::FilesystemClusterBodyTreeStrategy(tree->path, statistics, settings, body_size);
            break;
        case 1: tree->strategy = new dun::AnalysisClusterBodyTreeStrategy(body_size); break;
        default: error = es_create(DUN_ERROR_BAD_VALUE, "Pool type must be one of \"Normal\" or \"Analysis\"."); break;
        }
    }
    if (error != nullptr) {
        body_tree_release(tree);
        return error;
    }
    *out = tree;
    return nullptr;
}

// Frees the tree even when the sync fails, so the pointer is dead whatever is returned. Without
// `sync_first`, a directory change that is still pending is not synced here.
errstack_t *dun_cluster_body_tree_destroy(dun_cluster_body_tree_t *tree, log_t *log, bool sync_first) {
    dun_cluster_body_tree_check(tree);
    errstack_t *error = sync_first ? dun_cluster_body_tree_sync(tree, log) : nullptr;
    body_tree_release(tree);
    return error;
}

// Prepares the directories for the numbers above the limit, up to and including `cluster`, in
// ascending order. With a limit of 10, asking for 13 prepares 11, 12 and 13; if 12 fails, the
// limit stays at 11 and the next call resumes there. A number at or below the limit returns at
// once. The mutex is held throughout, so two callers cannot prepare the same number.
errstack_t *dun_cluster_body_tree_prepare(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    dun::MutexLock lock(tree->mutex);
    while (tree->prepared_limit < cluster) {
        const uint32_t next = tree->prepared_limit + 1;
        if (errstack_t *error = tree->path->prepare_directory(log, next)) return error;
        if (errstack_t *error = tree->strategy->directory_prepared(log, next)) return error;
        tree->prepared_limit = next;
    }
    return nullptr;
}

// Fills an empty body: grows it to the strategy's body size, reads, then cuts it to the bytes that
// were read. A cluster without a body file gives no error but leaves the body at size 0.
errstack_t *dun_cluster_body_tree_read(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                       dun_cluster_body_t *body) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    TRM_ASSERT(dun_cluster_body_get_size(body) == 0, "Cluster body should be empty.");
    const uint64_t body_size = tree->strategy->body_size();
    if (errstack_t *error = dun_cluster_body_resize(body, log, "AC226B15", body_size)) return error;
    body_tree_count(tree->statistics, log, DUN_STAT_CLUSTER_BODY_READ_COUNT, 1);
    uint64_t length = 0;
    errstack_t *error = tree->strategy->read_body(log, cluster, body, &length);
    // The resize below runs after a failure too, so the caller gets an empty body back and not a
    // large one with bytes from a broken read.
    if (error != nullptr) length = 0;
    return es_keep_first(error, dun_cluster_body_resize(body, log, "CED36E57", length));
}

errstack_t *dun_cluster_body_tree_read_random(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                              uint64_t offset, uint64_t length, void *buffer, uint64_t *bytes) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    const uint64_t started = trm_metrics_now();
    body_tree_count(tree->statistics, log, DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
    *bytes = 0;
    errstack_t *error = tree->strategy->read_random(log, cluster, offset, length, buffer, bytes);
    // If 4096 bytes were asked for and the file gave 1000, the last 3096 are set to the fill byte,
    // while `*bytes` still says 1000. After an error the buffer is left as the read left it.
    if (error == nullptr && *bytes < length) {
        memset(static_cast<uint8_t *>(buffer) + *bytes, DUN_CLUSTER_BODY_TREE_FILL, length - *bytes);
    }
    trm_metrics_add(kBodyTreeRandomReadMetric, started);
    return error;
}

bool dun_cluster_body_tree_supports_truncation(const dun_cluster_body_tree_t *tree) {
    dun_cluster_body_tree_check(tree);
    return tree->strategy->supports_truncation();
}

uint64_t dun_cluster_body_tree_get_body_size(const dun_cluster_body_tree_t *tree) {
    dun_cluster_body_tree_check(tree);
    return tree->strategy->body_size();
}

// Cuts the ".dat" to `length`. `disk_delta` is the change the caller expects, counted before the
// cut and taken back if it fails. A cluster without a body file is logged and treated as success,
// with the count taken back as well.
errstack_t *dun_cluster_body_tree_truncate(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster, uint64_t length,
                                           int64_t disk_delta) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    if (!tree->strategy->supports_truncation()) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Truncation is not supported.");
    }
    body_tree_count(tree->statistics, log, DUN_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1);
    body_tree_count(tree->statistics, log, DUN_STAT_DISK, disk_delta);
    errstack_t *error = tree->strategy->truncate_body(log, cluster, length);
    if (error == nullptr) return nullptr;
    body_tree_count(tree->statistics, log, DUN_STAT_DISK, -disk_delta);
    if (es_get_code(error) != DUN_ERROR_BLOB_NOT_FOUND) return error;
    es_destroy(error);
    DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster body %u not found for truncation. Ignored.", cluster);
    return nullptr;
}

errstack_t *dun_cluster_body_tree_delete_temporary(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    return tree->strategy->delete_temporary(log, cluster);
}

// Takes the cluster off the preallocated list and then writes. `*size_delta` is both input and
// output, with the meaning the strategy's write_body gives it. The cluster must not be 0, and its
// directory is expected to be prepared, though the file strategy recreates one that is missing.
errstack_t *dun_cluster_body_tree_write(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                        const dun_cluster_body_t *body, bool temporary, int64_t *size_delta) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    {
        // Done before the write and not undone if it fails: once a write was tried, the file no
        // longer counts as an untouched preallocation. The lock ends here, so that the body I/O
        // does not hold up other clusters.
        dun::MutexLock lock(tree->mutex);
        hash_table_remove(tree->preallocated, &cluster);
    }
    // A strategy may leave this untouched, as the analysis one does; the expected change is then
    // what gets counted.
    int64_t disk_delta = *size_delta;
    errstack_t *error = tree->strategy->write_body(log, cluster, temporary, body, size_delta, &disk_delta);
    body_tree_count(tree->statistics, log, DUN_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
    body_tree_count(tree->statistics, log, DUN_STAT_DISK, disk_delta);
    return error;
}

errstack_t *dun_cluster_body_tree_replace(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    return tree->strategy->replace_body(log, cluster);
}

namespace {

// One of a cluster's body files as it stands: a new body, or none when the file is missing.
errstack_t *body_tree_load(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster, bool temporary,
                           dun_cluster_body_t **out) {
    *out = nullptr;
    dun_cluster_body_t *body = nullptr;
    // load_body reads up to the strategy's body size, so the buffer starts that large and is cut
    // to the file's length afterwards.
    errstack_t *error = dun_cluster_body_create(log, "AC226B15", tree->strategy->body_size(), &body);
    uint64_t length = 0;
    bool missing = false;
    if (error == nullptr) error = tree->strategy->load_body(log, cluster, temporary, body, &length, &missing);
    if (error == nullptr && !missing) error = dun_cluster_body_resize(body, log, "CED36E57", length);
    if (error == nullptr && !missing) {
        *out = body;
        return nullptr;
    }
    // Reached on an error, or with a null error when the file is missing. In both cases `*out` is
    // null and the caller has nothing to destroy.
    if (body != nullptr) dun_cluster_body_destroy(body);
    return error;
}

}  // namespace

// Decides for each cluster that has a ".tmp" which of its two files remains. `judge` gets both
// bodies and returns true to keep the temporary one; the bodies are destroyed after the call, so
// it must not hold on to them. The first error ends the loop and names the cluster, with earlier
// clusters already settled. `*settled` counts decisions, including one whose rename or delete then
// failed.
errstack_t *dun_cluster_body_tree_settle_temporaries(dun_cluster_body_tree_t *tree, log_t *log,
                                                     dun_cluster_body_tree_judge_fn judge, void *context,
                                                     uint32_t *settled) {
    dun_cluster_body_tree_check(tree);
    *settled = 0;
    std::vector<uint32_t> clusters;
    if (errstack_t *error = tree->path->find_temporaries(log, &clusters)) return error;
    for (uint32_t cluster : clusters) {
        dun_cluster_body_t *body = nullptr;
        dun_cluster_body_t *temporary = nullptr;
        errstack_t *error = body_tree_load(tree, log, cluster, false, &body);
        if (error == nullptr) error = body_tree_load(tree, log, cluster, true, &temporary);
        // Gone meanwhile: nothing to settle.
        if (error == nullptr && temporary != nullptr) {
            // Without a ".dat" there is nothing to compare, so the ".tmp" is kept and `judge` is
            // not asked. It can therefore rely on getting two bodies.
            const bool keep = body == nullptr || judge(context, log, cluster, body, temporary);
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    keep ? "Cluster %u: its header describes the temporary body file, which replaces the body."
                         : "Cluster %u: its header describes the body file; the temporary one is removed.",
                    cluster);
            error = keep ? tree->strategy->replace_body(log, cluster) : tree->strategy->delete_temporary(log, cluster);
            ++*settled;
        }
        if (body != nullptr) dun_cluster_body_destroy(body);
        if (temporary != nullptr) dun_cluster_body_destroy(temporary);
        if (error != nullptr) {
            es_push(error, "Error settling the temporary body of cluster %u.", cluster);
            return error;
        }
    }
    // One sync at the end is enough: the file strategy syncs a directory itself whenever the
    // changes move on to another one, so at most the last is still pending.
    return *settled == 0 ? nullptr : dun_cluster_body_tree_sync(tree, log);
}

errstack_t *dun_cluster_body_tree_preserve(dun_cluster_body_tree_t *tree, trm_quarantine_event_t *event, log_t *log,
                                           uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    return tree->strategy->preserve_body(event, log, cluster);
}

// Goes straight to the ".dat" file through the path and not through the strategy. The amount
// released is not reported, and a missing file is logged and counts as success.
errstack_t *dun_cluster_body_tree_shrink_allocation(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    BodyTreePathText body_file;
    tree->path->body_path(cluster, false, body_file.get());
    uint64_t released = 0;
    bool exists = true;
    errstack_t *error = dun_wrapper_file_unallocate(tree->statistics, log, 1, body_file.text(), &released, &exists);
    if (error != nullptr && !exists) {
        es_destroy(error);
        DUN_LOG(log, LOG_LEVEL_WARNING, "Attempt to shrink missing cluster at \"%s\".", body_file.text());
        return nullptr;
    }
    return error;
}

// Says whether the cluster has a ".dat" or, failing that, a ".tmp". With `count_preallocated`
// false, a file of length 0 whose allocation equals the body size counts as absent; with a body
// size of 1048576, an empty file allocated to 1048576 does not exist for the caller, while one
// with a single byte does.
errstack_t *dun_cluster_body_tree_body_exists(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                              bool count_preallocated, bool *exists) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    *exists = false;
    uint64_t allocated = 0;
    uint64_t length = 0;
    for (bool temporary : {false, true}) {
        BodyTreePathText file;
        tree->path->body_path(cluster, temporary, file.get());
        bool found = false;
        if (errstack_t *error = dun_wrapper_file_get_size(log, 1, file.text(), &allocated, &length, &found)) {
            // An error on a file that was found is real and goes to the caller. An error without a
            // find just means this name is absent, and the next one is tried.
            if (found) return error;
            es_destroy(error);
        }
        if (found) {
            *exists = true;
            // `length` and `allocated` now describe this file, and the test after the loop uses
            // them. A preallocated ".dat" thus ends the search before the ".tmp" is looked at.
            break;
        }
    }
    // An empty file allocated to a whole body was preallocated and never written.
    if (*exists && !count_preallocated && length == 0 && allocated == tree->strategy->body_size()) *exists = false;
    return nullptr;
}

uint32_t dun_cluster_body_tree_get_prepared_limit(dun_cluster_body_tree_t *tree) {
    dun_cluster_body_tree_check(tree);
    dun::MutexLock lock(tree->mutex);
    return tree->prepared_limit;
}

// Takes the value as given, lower or higher. After lowering it, dun_cluster_body_tree_prepare goes
// through the numbers above the new limit again.
void dun_cluster_body_tree_set_prepared_limit(dun_cluster_body_tree_t *tree, uint32_t limit) {
    dun_cluster_body_tree_check(tree);
    dun::MutexLock lock(tree->mutex);
    tree->prepared_limit = limit;
}

// Returns a new array with a copy of the numbers, which the caller must free. The lock covers the
// whole iteration because an insert or remove would disturb it; after the return the list may
// already be out of date.
array_t *dun_cluster_body_tree_get_preallocated(dun_cluster_body_tree_t *tree) {
    dun_cluster_body_tree_check(tree);
    array_t *clusters = array_create(sizeof(uint32_t));
    dun::MutexLock lock(tree->mutex);
    uint64_t position = 0;
    hash_table_iterator_first(tree->preallocated, &position);
    while (const void *key = hash_table_iterator_next(tree->preallocated, &position, nullptr)) {
        array_append(clusters, key);
    }
    return clusters;
}

// Takes the tree mutex and then, inside the file strategy, its I/O mutex. Keep that order: a
// strategy method that took the tree mutex while holding the I/O mutex could deadlock with this
// call.
errstack_t *dun_cluster_body_tree_sync(dun_cluster_body_tree_t *tree, log_t *log) {
    dun_cluster_body_tree_check(tree);
    dun::MutexLock lock(tree->mutex);
    return tree->strategy->sync(log);
}

// Returns a new rope that the caller owns. The name is composed and not looked up, so the ".dat"
// need not exist.
rope_t *dun_cluster_body_tree_get_body_path(const dun_cluster_body_tree_t *tree, uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    BodyTreePathText file;
    tree->path->body_path(cluster, false, file.get());
    return rope_create(file.text());
}

void dun_cluster_body_tree_apply_settings(dun_cluster_body_tree_t *tree, log_t *log) {
    dun_cluster_body_tree_check(tree);
    tree->strategy->apply_settings(log, tree->settings);
}

void dun_cluster_body_tree_describe(const dun_cluster_body_tree_t *tree, uint32_t cluster, rope_t *text) {
    dun_cluster_body_tree_check(tree);
    tree->strategy->describe(cluster, text);
}

// Needs no tree: it creates the bodies directory below `root`, which must exist beforehand if the
// underlying call makes a single level. The attempt is counted as an open whether or not it
// succeeds, and `statistics` may be null.
errstack_t *dun_cluster_body_tree_create_directory(dun_statistics_t *statistics, log_t *log, const char *root) {
    BodyTreePathText directory;
    trm_file_path_set(directory.get(), root);
    trm_file_path_append_directory(directory.get(), DUN_CLUSTER_BODY_TREE_DIRECTORY);
    rope_t text;
    rope_init_string(&text, directory.text());
    errstack_t *error = sysop_dir_create(log, 0, &text);
    rope_fini(&text);
    body_tree_count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    if (error == nullptr) return nullptr;
    es_push(error, "Internal reference #34BF8409.");
    es_push(error, "Error creating directory \"%s\".", directory.text());
    return dun_wrapper_map_error(error, 1);
}

// ---------------------------------------------------------------------------------------
// Preallocated bodies that were never written

namespace {

// The ".dat" file's length and allocated size; *missing when it does not exist.
errstack_t *body_tree_lookup_file(log_t *log, const char *path, uint64_t *length, uint64_t *allocated,
                                  bool *missing) {
    bool found = false;
    *missing = false;
    errstack_t *error = dun_wrapper_file_get_size(log, 1, path, allocated, length, &found);
    if (error != nullptr && !found) {
        es_destroy(error);
        *missing = true;
        return nullptr;
    }
    return error;
}

}  // namespace

// Deletes a cluster's preallocated ".dat" if it is still empty. A missing file and one that has
// data both return success, so the caller learns only of real failures; a file with data holds a
// body by now and must stay.
errstack_t *dun_cluster_body_tree_remove_preallocated(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    {
        // The number leaves the list before the file is looked at, so it is no longer listed even
        // if the delete below fails.
        dun::MutexLock lock(tree->mutex);
        hash_table_remove(tree->preallocated, &cluster);
    }
    BodyTreePathText body_file;
    tree->path->body_path(cluster, false, body_file.get());
    uint64_t length = 0;
    uint64_t allocated = 0;
    bool missing = false;
    if (errstack_t *error = body_tree_lookup_file(log, body_file.text(), &length, &allocated, &missing)) return error;
    if (missing) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is missing.", body_file.text());
        return nullptr;
    }
    if (length != 0) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.",
                body_file.text());
        return nullptr;
    }
    errstack_t *error =
        dun_wrapper_file_delete(tree->statistics, log, 1, body_file.text(), body_file.length(), FT_FILE);
    if (error != nullptr) {
        uint64_t ignored_length = 0;
        uint64_t ignored_allocated = 0;
        bool gone = false;
        // The delete may have failed because the file vanished after the first look. Only a second
        // look that finds it missing turns the failure into success; if that look fails itself,
        // `gone` stays false and the delete's error is returned.
        errstack_t *again = body_tree_lookup_file(log, body_file.text(), &ignored_length, &ignored_allocated, &gone);
        if (again != nullptr) es_destroy(again);
        if (!gone) return error;
        es_destroy(error);
        DUN_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is missing. It was here a moment ago!",
                body_file.text());
    }
    return nullptr;
}

// Walks down from the prepared limit and removes body files that were allocated but not written,
// stopping at the first cluster that does not fit. With a limit of 12, where 12 and 11 are empty
// and 10 has data, it removes two files and sets the limit to 10.
errstack_t *dun_cluster_body_tree_repair_preallocated(dun_cluster_body_tree_t *tree, log_t *log) {
    dun_cluster_body_tree_check(tree);
    uint32_t cluster = dun_cluster_body_tree_get_prepared_limit(tree);
    uint32_t fixed = 0;
    while (cluster != 0) {
        BodyTreePathText body_file;
        tree->path->body_path(cluster, false, body_file.get());
        uint64_t length = 0;
        uint64_t allocated = 0;
        bool missing = false;
        if (errstack_t *error = body_tree_lookup_file(log, body_file.text(), &length, &allocated, &missing)) {
            return error;
        }
        // Any of the three ends the run: no file, a file with data, or an empty file without
        // blocks. Preallocations below such a cluster are not searched for.
        if (missing || length != 0 || allocated == 0) break;
        // Allocated and empty: preallocated and never written.
        if (errstack_t *error = dun_cluster_body_tree_remove_preallocated(tree, log, cluster)) return error;
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster body %u pre-allocated but unused. Fixed.", cluster);
        ++fixed;
        --cluster;
    }
    if (fixed != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Unused pre-allocated cluster bodies found. %u were fixed.", fixed);
        // Lowered after the loop, to the cluster where it stopped, so the removed numbers are
        // prepared anew when they are next used. An error inside the loop returns before this and
        // leaves the limit as it was.
        dun_cluster_body_tree_set_prepared_limit(tree, cluster);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Bulk preallocation

namespace {

// One leaf directory's worth of body files to allocate.
class BodyTreeBatch {
public:
    // The batch owns the path ropes in its entries. Pass it by reference: a copy would hold the
    // same ropes, and both destructors would destroy them.
    ~BodyTreeBatch() { clear(); }
    void clear() {
        for (file_allocation_t &entry : entries_) rope_destroy(entry.path);
        entries_.clear();
        clusters_.clear();
    }
    // The two vectors grow together, so index i names the same file in both.
    void add(const char *path, uint64_t size, uint32_t cluster) {
        entries_.push_back(file_allocation_t{rope_create(path), size, FT_FILE});
        clusters_.push_back(cluster);
    }
    // The pointer is good until the next add or clear, since either may move or drop the vector's
    // elements.
    const file_allocation_t *entries() const { return entries_.data(); }
    uint64_t count() const { return entries_.size(); }
    uint32_t cluster(uint64_t i) const { return clusters_[i]; }
    const char *path(uint64_t i) const { return rope_get_data(entries_[i].path); }

private:
    std::vector<file_allocation_t> entries_;
    std::vector<uint32_t> clusters_;
};

// Records why a file could not be allocated in a quarantine event, then moves the file there;
// without an event the file is deleted. Only a file that cannot be deleted fails the call.
errstack_t *body_tree_file_forensics(dun_cluster_body_tree_t *tree, log_t *log, const char *path) {
    trm_quarantine_event_t *event = nullptr;
    errstack_t *error = tree->quarantine == nullptr
                            ? es_create(DUN_ERROR_INTERNAL, "No quarantine manager.")
                            : trm_quarantine_event_create(tree->quarantine, log, "Bulk file allocation failed", &event);
    // Each step from here runs only if those before it succeeded, and the file itself comes last,
    // after the description, settings, states and statistics were recorded.
    if (error == nullptr) {
        rope_t *description = rope_create_printf("Bulk file allocation failed on file \"%s\".", path);
        error = trm_quarantine_event_attach_data(event, log, "description", rope_get_data(description),
                                                 rope_get_length(description));
        rope_destroy(description);
    }
    if (error == nullptr) error = dun_settings_write_serialised(tree->settings, event, log);
    if (error == nullptr && tree->states != nullptr) error = dun_states_write_serialised(tree->states, event, log);
    if (error == nullptr && tree->statistics != nullptr) {
        error = dun_statistics_write_serialised(tree->statistics, event, log);
    }
    if (error == nullptr) error = trm_quarantine_event_preserve_file(event, log, "Unexpected file", path);
    // Closed even when a step above failed, so that the event is not leaked and what it did
    // capture is counted, both as quarantine and as disk use.
    if (event != nullptr) {
        uint64_t captured = 0;
        trm_quarantine_event_close(event, log, &captured);
        body_tree_count(tree->statistics, log, DUN_STAT_QUARANTINE_DISK, static_cast<int64_t>(captured));
        body_tree_count(tree->statistics, log, DUN_STAT_DISK, static_cast<int64_t>(captured));
    }
    if (error == nullptr) return nullptr;
    es_push(error, "Error collecting corruption forensics for unexpected file \"%s\".", path);
    if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
    es_destroy(error);
    // The fallback when the evidence could not be collected: the file has to leave its path either
    // way, or the next attempt to allocate there would meet it again.
    errstack_t *deleted = dun_wrapper_file_delete(tree->statistics, log, 1, path, strlen(path), FT_FILE);
    struct stat status;
    if (deleted == nullptr || stat(path, &status) != 0) {   // gone either way
        if (deleted != nullptr) es_destroy(deleted);
        return nullptr;
    }
    es_push(deleted, "Error deleting unexpected file \"%s\".", path);
    return deleted;
}

// Allocates the batch's files one at a time. A file that fails for another reason than space
// gets its forensics and one more try; a second failure ends the call, so a persistent error
// cannot keep the caller here. *allocated collects the files that were made.
errstack_t *body_tree_allocate_singly(dun_cluster_body_tree_t *tree, log_t *log, const BodyTreeBatch &batch,
                                      std::vector<uint32_t> *allocated) {
    for (uint64_t i = 0; i < batch.count(); ++i) {
        for (int attempt = 0;; ++attempt) {
            errstack_t *error = dun_wrapper_file_bulk_allocate(tree->statistics, log, 1, batch.entries() + i, 1);
            if (error == nullptr) {
                allocated->push_back(batch.cluster(i));
                break;
            }
            // Lack of space ends the call at once, as moving one file aside would not cure it. For
            // other errors, attempt 0 leads to the forensics and attempt 1 returns its error.
            if (es_get_code(error) == DUN_ERROR_NO_SPACE || attempt == 1) return error;
            es_destroy(error);
            if (errstack_t *forensics = body_tree_file_forensics(tree, log, batch.path(i))) return forensics;
        }
    }
    return nullptr;
}

}  // namespace

// Allocates `count` body files of `size` bytes from `first` on, one leaf directory at a time, and
// lists them as preallocated. It is all or nothing for the files: on failure those allocated by
// this call are removed again. The prepared limit is raised first and is not lowered by that
// removal.
errstack_t *dun_cluster_body_tree_preallocate(dun_cluster_body_tree_t *tree, log_t *log, uint32_t first,
                                              uint32_t count, uint64_t size) {
    dun_cluster_body_tree_check(tree);
    TRM_ASSERT(first != 0, "Cluster is zero.");
    if (count == 0) return nullptr;
    // A count of 0 has returned already, so the subtraction cannot wrap. The last number must
    // still fit in 32 bits.
    const uint32_t last = first + count - 1;
    if (errstack_t *error = dun_cluster_body_tree_prepare(tree, log, last)) return error;
    const uint32_t furcation = tree->path->furcation();
    std::vector<uint32_t> allocated;   // what a failure takes back, completed batches first
    BodyTreeBatch batch;
    errstack_t *error = nullptr;
    uint32_t done = 0;
    while (error == nullptr && done < count) {
        batch.clear();
        const uint32_t batch_first = first + done;
        // Stops at the count or at the directory's end. With a furcation of 100, first 95 and
        // count 10, the first batch is 95 to 100, because (101 - 1) / 100 is 1 and no longer 0,
        // and the second is 101 to 104. The counter has 64 bits so that it can step past the
        // highest 32-bit number without wrapping.
        for (uint64_t c = batch_first; done + batch.count() < count && (c - 1) / furcation == (batch_first - 1) / furcation;
             ++c) {
            BodyTreePathText file;
            tree->path->body_path(static_cast<uint32_t>(c), false, file.get());
            batch.add(file.text(), size, static_cast<uint32_t>(c));
        }
        TRM_ASSERT(batch.count() <= furcation, "Attempt to store too many cluster allocations in p_bulks.");
        error = dun_wrapper_file_bulk_allocate(tree->statistics, log, 1, batch.entries(), batch.count());
        if (error != nullptr) {
            BodyTreePathText directory;
            tree->path->directory_path(batch_first, directory.get());
            // As in write_step, the directory is recreated only if the probe reports it absent; a
            // failed probe leaves this true and the files are then tried singly.
            bool exists = true;
            errstack_t *checked = dun_wrapper_directory_exists(tree->statistics, log, directory.text(), &exists);
            if (checked != nullptr) es_destroy(checked);
            if (!exists) {
                es_destroy(error);
                DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                        directory.text(), "54E57CAC");
                {
                    // Creating the directories takes the tree mutex, which
                    // dun_cluster_body_tree_prepare holds for its directory work too. It is
                    // released before the allocation is repeated.
                    dun::MutexLock lock(tree->mutex);
                    error = tree->path->create_directories(log, batch_first);
                }
                if (error != nullptr) break;
                error = dun_wrapper_file_bulk_allocate(tree->statistics, log, 1, batch.entries(), batch.count());
            }
        }
        if (error != nullptr) {
            es_destroy(error);
            // The batch error is dropped, as the single calls show which file is at fault. They
            // add each file they make to `allocated`, so a failure in the middle of the batch can
            // still be undone below.
            error = body_tree_allocate_singly(tree, log, batch, &allocated);
            if (error != nullptr) break;
        } else {
            for (uint64_t i = 0; i < batch.count(); ++i) allocated.push_back(batch.cluster(i));
        }
        {
            // Listed only once the whole batch is there, so other threads do not see numbers from
            // a batch that failed.
            dun::MutexLock lock(tree->mutex);
            for (uint64_t i = 0; i < batch.count(); ++i) {
                const uint32_t cluster = batch.cluster(i);
                hash_table_insert(tree->preallocated, &cluster, nullptr);
            }
        }
        done += static_cast<uint32_t>(batch.count());
    }
    if (error == nullptr) return nullptr;
    // Everything this call allocated goes again, highest first.
    std::sort(allocated.begin(), allocated.end());
    for (auto it = allocated.rbegin(); it != allocated.rend(); ++it) {
        // An error while removing is dropped, so the caller gets the failure that started this. A
        // file that has received data meanwhile is kept, because the removal deletes empty files
        // only.
        if (errstack_t *removed = dun_cluster_body_tree_remove_preallocated(tree, log, *it)) es_destroy(removed);
    }
    return error;
}
