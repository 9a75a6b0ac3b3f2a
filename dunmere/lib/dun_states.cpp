// A pool's persistent states and their file.
#include "dunmere/lib/dun_states.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_quarantine.h"

// Keeps a pool's numbered states in memory behind one mutex and moves them to and from a file that
// carries its own digest, with a second copy beside it. Opening reads the file, falls back to the
// copy unless the caller asked for the primary alone, and parses the bytes into the value array.
// Changes are made in memory under the mutex and set the modified flag; a later write serialises
// the whole array once and replaces the copy, then the file. Helpers described as under the mutex
// rely on their caller to hold it. Writes that take no path depend on an earlier open having
// remembered one.
struct dun_states {
    uint32_t head_guard;
    int64_t *values;     // `count` values, indexed by state id
    uint32_t count;      // 42, or more when a newer program's file was read
    uint8_t modified;    // set by every change, cleared by a successful write
    trm_mutex_t mutex;   // "dun_states_mutex"
    // The file the states were opened from, for the writes that must be durable at once;
    // empty for states that have no file (or were read primary-only).
    char *path;
    // Borrowed, not owned: set together with `path` by dun_states_remember_file and not freed by
    // dun_states_destroy, so it must outlive the later writes that use the remembered path. NULL
    // until then.
    dun_statistics_t *statistics;
    uint32_t tail_guard;
};

namespace {

// One row gives a state's default value and its name. The id repeats the row's index so that
// dun_states_reset_from can assert that the table has no gap or swapped row.
struct StatesRow {
    uint32_t id;
    int64_t value;
    // NULL in the closing row, so code that compares or prints names has to stop before
    // DUN_STATES_COUNT.
    const char *name;
};

// In id order, closed by a row whose id is the count.
constexpr StatesRow kStatesTable[] = {
    {0, 0, "DUN_STATES_HAS_SIFTED_INDEX"},
    {1, 0, "DUN_STATES_UNCLEAN_SHUTDOWN"},
    {2, 0, "DUN_STATES_REPOPULATE_INDEX_CLUSTER"},
    {3, 0, "DUN_STATES_INTEGRITY_TAG"},
    {4, 0, "DUN_STATES_UPGRADE_CLUSTER_HEADER_STATE"},
    {5, 0, "DUN_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT"},
    {6, 0, "DUN_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT"},
    {7, 0, "DUN_STATES_CLUSTER_TABLE_UPGRADING_VERSION"},
    {8, 0, "DUN_STATES_MAX_CLUSTER_RUN_SIZE"},
    {9, 0, "DUN_STATES_MIN_INDEX_FREQUENCY"},
    {10, 0, "DUN_STATES_MAX_INDEX_FREQUENCY"},
    {11, 1, "DUN_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC"},
    {12, DUN_STATES_UNDECIDED, "DUN_STATES_INITIAL_COMPRESSION_FUNCTION"},
    {13, 0, "DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER"},
    {14, 0, "DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET"},
    {15, 0, "DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET"},
    {16, 0, "DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP"},
    {17, 0, "DUN_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE"},
    {18, 0, "DUN_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS"},
    {19, 0, "DUN_STATES_REFERENCE_JOURNAL_TAIL_OFFSET"},
    {20, 0, "DUN_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET"},
    {21, 0, "DUN_STATES_REFERENCE_COUNTS_SUSPECT"},
    {22, 0, "DUN_STATES_CLUSTER_CACHE2_INDEX_AGE"},
    {23, 0, "DUN_STATES_MASTER_JOURNAL_COUNT"},
    {24, 1, "DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED"},
    {25, 0, "DUN_STATES_BLOB_REFERENCE_COUNTS_INVALID"},
    {26, DUN_STATES_UNDECIDED, "DUN_STATES_STORE_COMPACT_CLUSTERS"},
    {27, 0, "DUN_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG"},
    {28, 0, "DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES"},
    {29, 0, "DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS"},
    {30, 0x0D80313E, "DUN_STATES_CLUSTER_TABLE_VERIFY"},
    {31, 0, "DUN_STATES_BLOB_TREE_SUB_TREE_COUNT"},
    {32, 0xFFFFFFFF, "DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME"},
    {33, 0xFFFFFFFF, "DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME"},
    {34, 0xFFFFFFFF, "DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME"},
    {35, 0xFFFFFFFF, "DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME"},
    {36, 0, "DUN_STATES_COMPACT_DISABLED"},
    {37, 0x56A6D861, "DUN_STATES_RCVOL_PHASE"},
    {38, 0, "DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT"},
    {39, 0, "DUN_STATES_CLUSTER_BODY_EPOCH"},
    {40, 0, "DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS"},
    {41, 0, "DUN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY"},
    {DUN_STATES_COUNT, 0, nullptr},
};

constexpr int kStatesStoreFile = 1;   // the code map of the store's own files
// Bytes of MD5 digest at the end of the file; the digest covers all that stands before it.
constexpr uint64_t kStatesDigest = SF_MD5_WIDTH;

bool dun_states_is_boolean(uint64_t id) {
    return id == DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED || id == DUN_STATES_BLOB_REFERENCE_COUNTS_INVALID ||
           id == DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES || id == DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS ||
           id == DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS;
}

// A 4-byte count, 8 bytes for each value, then the digest. With 42 states and the 16 bytes of an
// MD5 digest that is 336 + 4 + 16 = 356. The sum is made in 64 bits, so even the largest 32-bit
// count read from a file cannot wrap it.
uint64_t dun_states_file_size(uint64_t count) { return 8 * count + 4 + kStatesDigest; }

// Under the mutex: states `first` and up to 41 back to their defaults.
void dun_states_reset_from(dun_states_t *states, uint32_t first) {
    // The bound is the size of the table, not states->count: values kept from a newer program's
    // file have no default here and are left alone. A `first` of 42 or more changes nothing. The
    // modified flag is not touched either.
    for (uint32_t id = first; id < DUN_STATES_COUNT; ++id) {
        TRM_ASSERT(kStatesTable[id].id == id, "Missing/out of order states in STATES.");
        states->values[id] = kStatesTable[id].value;
    }
    // The loop stops before the closing row, so this catches a row added to the table without
    // raising DUN_STATES_COUNT.
    TRM_ASSERT(kStatesTable[DUN_STATES_COUNT].id == DUN_STATES_COUNT, "STATES has bonus state.");
}

// Under the mutex: the file form of the states.
std::vector<uint8_t> dun_states_serialise_locked(const dun_states_t *states) {
    // Sized from states->count, not from the table, so that states of a newer program are written
    // back along with the known ones.
    std::vector<uint8_t> bytes(dun_states_file_size(states->count));
    uint8_t *position = bytes.data();
    const uint32_t count = states->count;
    // Written byte by byte, lowest first, so the file is the same whatever the machine's byte
    // order. A count of 42 becomes 2A 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) *position++ = static_cast<uint8_t>(count >> shift);
    for (uint32_t id = 0; id < count; ++id) {
        // Made unsigned before the shifts, so that a negative value is stored as its plain two's
        // complement bit pattern; dun_states_parse casts it back.
        const uint64_t value = static_cast<uint64_t>(states->values[id]);
        for (int shift = 0; shift < 64; shift += 8) *position++ = static_cast<uint8_t>(value >> shift);
    }
    // At this point `position` is both the end of the digested bytes and the place where the
    // digest goes. With 42 states the digest covers bytes 0 to 339 and is written from 340.
    sf_md5_buffer(bytes.data(), static_cast<uint64_t>(position - bytes.data()), position);
    position += kStatesDigest;
    TRM_ASSERT(static_cast<uint64_t>(position - bytes.data()) == bytes.size(), "Serialised states size is incorrect.");
    return bytes;
}

// Reads a little-endian number by starting at the highest byte and shifting up. For the bytes 2A
// 01 and width 2 the value goes 0, 1, then 1 * 256 + 42 = 298. A width above 8 would push the top
// bytes out.
uint64_t dun_states_le(const uint8_t *bytes, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// One copy of the states file as read: whole, with a good digest, or why not.
enum class StatesCopy { good, missing, unreadable, damaged };

// `bytes` must already hold DUN_STATES_FILE_LIMIT bytes, since that limit is passed to the read
// whatever the vector's size. Errors end here and become a StatesCopy value, so the caller has
// nothing to destroy. `suffix` is appended to the warnings, which lets an open say that it will go
// on to the backup.
StatesCopy dun_states_read_copy(log_t *log, dun_statistics_t *statistics, const char *path, const char *suffix,
                                std::vector<uint8_t> &bytes, uint64_t *length) {
    bool missing = false;
    errstack_t *error = dun_wrapper_file_read(statistics, log, 0, kStatesStoreFile, path, DUN_STATES_FILE_LIMIT, 0,
                                              &missing, bytes.data(), length);
    if (error != nullptr) {
        es_destroy(error);
        // `missing` is what tells an absent file from one that failed to read; the error itself is
        // already gone by now.
        if (!missing) return StatesCopy::unreadable;
        DUN_LOG(log, LOG_LEVEL_WARNING, "The states file %s is missing.%s", path, suffix);
        return StatesCopy::missing;
    }
    // The length is tested first because the subtractions after it are unsigned: a file shorter
    // than the digest would otherwise give a huge length to check.
    if (*length <= kStatesDigest ||
        !dun_wrapper_digest_matches(log, bytes.data(), *length - kStatesDigest, bytes.data() + *length - kStatesDigest)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "States file %s checksum mismatch.%s", path, suffix);
        return StatesCopy::damaged;
    }
    return StatesCopy::good;
}

// Takes the states from a copy whose digest is good.
errstack_t *dun_states_parse(dun_states_t *states, log_t *log, dun_statistics_t *statistics, const char *path,
                             const uint8_t *bytes, uint64_t length, bool primary_only) {
    trm_mutex_lock(&states->mutex);
    const uint32_t count = static_cast<uint32_t>(dun_states_le(bytes, 4));
    const uint64_t expected = dun_states_file_size(count);
    // An exact match is needed: it is what bounds the loop below, which reads `count` values from
    // the buffer without further checks.
    if (length != expected) {
        dun_states_reset_from(states, 0);
        trm_mutex_unlock(&states->mutex);
        errstack_t *error = es_create(DUN_ERROR_CORRUPT, "States file length is %lu. Expected %lu.",
                                      static_cast<unsigned long>(length), static_cast<unsigned long>(expected));
        es_push(error, "The states file \"%s\" is invalid.", path);
        return error;
    }
    // States written by a newer program are kept, so that a rewrite does not lose them.
    if (count > states->count) {
        // The added slots are uninitialised until the loop below fills them, which happens before
        // the mutex is released.
        trm_mem_realloc(&states->values, sizeof(int64_t) * count);
        states->count = count;
    }
    for (uint32_t id = 0; id < count; ++id) {
        const int64_t value = static_cast<int64_t>(dun_states_le(bytes + 4 + 8 * uint64_t{id}, 8));
        // A complaint leads to a warning and nothing more; the value is stored as read. Ids from
        // 42 up, which come from a newer program, draw a complaint too and are kept in the same
        // way.
        if (errstack_t *complaint = dun_states_check_value(id, value)) {
            if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, complaint);
            es_destroy(complaint);
        }
        states->values[id] = value;
    }
    // A file from an older program ends early, so the states it lacks take their defaults. With 40
    // stored states, ids 40 and 41 are reset.
    if (count < DUN_STATES_COUNT) dun_states_reset_from(states, count);
    // A file from an older program gets the full table at the next write.
    const uint64_t full = dun_states_file_size(states->count);
    // The growth is counted now, ahead of the write that brings it. A file of 40 states has 340
    // bytes against 356 for the full table, so 16 are added. A primary-only open leaves both the
    // counter and the modified flag alone.
    if (!primary_only && length < full) {
        if (statistics != nullptr) {
            dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(full - length));
        }
        states->modified = 1;
    }
    trm_mutex_unlock(&states->mutex);
    return nullptr;
}

// The backup path of a states file path, or empty when it names no states file.
std::string dun_states_backup_path(const char *path) {
    std::string backup(path);
    const size_t at = backup.find(DUN_DUNMERE_STATES_FILE);
    if (at == std::string::npos) return std::string();
    // The macro has to be a string literal or array, as sizeof is used for its length; the 1 taken
    // off is the closing NUL.
    backup.replace(at, sizeof DUN_DUNMERE_STATES_FILE - 1, DUN_DUNMERE_STATES_BACKUP_FILE);
    return backup;
}

// Takes its own copy of the path, so the caller's string need not outlive the call. From here on
// dun_states_write_now and dun_states_reserve_sequence_tags can write without being given a path.
void dun_states_remember_file(dun_states_t *states, dun_statistics_t *statistics, const char *path) {
    trm_mutex_lock(&states->mutex);
    if (states->path != nullptr) trm_mem_free(states->path);
    const size_t length = strlen(path);
    states->path = static_cast<char *>(trm_mem_alloc(length + 1));
    memcpy(states->path, path, length + 1);
    states->statistics = statistics;
    trm_mutex_unlock(&states->mutex);
}

// The size of the copy at `backup`; false (and 0) when it cannot be sized.
bool dun_states_copy_size(log_t *log, const std::string &backup, uint64_t *size) {
    uint64_t on_disk = 0;
    bool exists = false;
    errstack_t *error = dun_wrapper_file_get_size(log, kStatesStoreFile, backup.c_str(), &on_disk, size, &exists);
    if (error == nullptr) return true;
    es_destroy(error);
    *size = 0;
    return false;
}

// Makes the directories of the copy at `backup` that are missing, each synced into its parent.
errstack_t *dun_states_make_copy_directories(dun_statistics_t *statistics, log_t *log, const std::string &backup) {
    // Cutting the path at the backup file's name gives the pool's directory with its slash. The
    // name is known to be there because dun_states_backup_path put it in.
    const size_t at = backup.rfind(DUN_DUNMERE_STATES_BACKUP_FILE);
    // The list is in creation order, and a failure on the first directory ends the work before the
    // second is tried.
    for (const char *below : {DUN_DUNMERE_BACKUP, DUN_DUNMERE_BACKUP_ADMIN}) {
        const std::string directory = backup.substr(0, at) + below + "/";
        errstack_t *error =
            dun_wrapper_file_open(statistics, log, kStatesStoreFile, directory.c_str(), directory.size(), FT_DIRECTORY);
        // A directory that already exists is no failure: its error is destroyed and the loop goes
        // on without a sync.
        if (error != nullptr && es_get_code(error) != DUN_ERROR_EXISTS) return error;
        if (error != nullptr) {
            es_destroy(error);
            continue;
        }
        // The closing slash is taken off so that the last part of the path is the new directory's
        // own name and the sync goes to the directory that holds it.
        std::string parent = directory;
        parent.pop_back();
        if ((error = dun_wrapper_sync_directory_of(statistics, log, kStatesStoreFile, parent.c_str())) != nullptr) {
            return error;
        }
    }
    return nullptr;
}

// Replaces the copy at `backup` through `replace` and adds the change in its size to
// DUN_STAT_DISK. A copy whose directories are missing (a pool laid out without them) gets them.
template <typename Replace>
errstack_t *dun_states_replace_copy(log_t *log, dun_statistics_t *statistics, const std::string &backup,
                                    Replace replace) {
    uint64_t before = 0;
    // The result is ignored on purpose: a copy that cannot be sized counts as 0, so its whole new
    // size is added afterwards.
    dun_states_copy_size(log, backup, &before);
    // `replace` runs a second time if the directories had to be made, so it must be repeatable.
    errstack_t *error = replace();
    if (error != nullptr) {
        const std::string directory = backup.substr(0, backup.rfind('/'));
        // Starts as true so that a probe that fails without an answer makes no directories and the
        // first error is returned.
        bool exists = true;
        if (errstack_t *probe = dun_wrapper_directory_exists(statistics, log, directory.c_str(), &exists)) {
            es_destroy(probe);
        }
        if (!exists) {
            es_destroy(error);
            error = dun_states_make_copy_directories(statistics, log, backup);
            if (error == nullptr) error = replace();
        }
    }
    uint64_t after = 0;
    // Counted only after a successful replacement that can be sized. A copy that grows from 340 to
    // 356 bytes adds 16; one that shrinks adds a negative number.
    if (error == nullptr && statistics != nullptr && dun_states_copy_size(log, backup, &after)) {
        dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(after) - static_cast<int64_t>(before));
    }
    return error;
}

// Under the mutex: the copy first, then the file, each replaced whole through a synced
// temporary file, so that a crash part-way leaves whole states in both. In that order the copy
// never holds older states than the file: an open that has to fall back to it (the file
// damaged) never goes back to a sequence number, tail or epoch that the file had passed. A
// failed copy leaves the file as it was and the changes pending.
errstack_t *dun_states_write_locked(dun_states_t *states, log_t *log, dun_statistics_t *statistics,
                                    const char *path) {
    // Serialised once, so the copy and the file get identical bytes.
    const std::vector<uint8_t> bytes = dun_states_serialise_locked(states);
    int64_t written = 0;
    errstack_t *error = nullptr;
    const std::string backup = dun_states_backup_path(path);
    // A path that does not contain the states file's name has no copy, and the file alone is
    // written.
    if (!backup.empty()) {
        error = dun_states_replace_copy(log, statistics, backup, [&] {
            return dun_wrapper_file_replace(statistics, log, kStatesStoreFile, backup.c_str(), FILE_BINARY,
                                            bytes.data(), bytes.size(), &written);
        });
        if (error != nullptr) es_push(error, "Error writing states to the states backup file %s.", backup.c_str());
    }
    if (error == nullptr) {
        error = dun_wrapper_file_replace(statistics, log, kStatesStoreFile, path, FILE_BINARY, bytes.data(),
                                         bytes.size(), &written);
    }
    if (error != nullptr) {
        es_push(error, "Error writing states to states file.");
    } else {
        // Cleared only when both replacements went through. As the mutex is held from serialising
        // to here, no change can slip in between and be marked as written.
        states->modified = 0;
    }
    return error;
}

// After an open read the file whole and good: a copy that is missing, damaged or other than
// the file (a pool from before the copy was kept, or a write cut between the two) is made
// the same. A failure is logged; the next write of the states tries again.
void dun_states_match_copy(log_t *log, dun_statistics_t *statistics, const char *path, const uint8_t *bytes,
                           uint64_t length) {
    const std::string backup = dun_states_backup_path(path);
    if (backup.empty()) return;
    std::vector<uint8_t> copy(DUN_STATES_FILE_LIMIT);
    uint64_t copy_length = 0;
    // The copy has to have a good digest and the same length and bytes as the file just read; any
    // other outcome leads to a new copy.
    if (dun_states_read_copy(log, statistics, backup.c_str(), "", copy, &copy_length) == StatesCopy::good &&
        copy_length == length && memcmp(copy.data(), bytes, length) == 0) {
        return;
    }
    // Copies the file as it is on disk, not the states in memory, so a file from an older program
    // is copied in its short form.
    if (errstack_t *error = dun_states_backup(log, statistics, path)) {
        if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
        es_destroy(error);
    }
}

// Returns with the mutex held; the caller must unlock it on all its paths. The id is checked
// against the table, so values kept from a newer program cannot be reached through the functions
// that use this.
void dun_states_lock_checked(dun_states_t *states, uint64_t id) {
    dun_states_check(states);
    TRM_ASSERT(id < DUN_STATES_COUNT, "State out of range.");
    trm_mutex_lock(&states->mutex);
}

}  // namespace

void dun_states_check(const dun_states_t *states) {
    TRM_ASSERT(states != nullptr, "States is NULL.");
    TRM_ASSERT(states->head_guard == DUN_STATES_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(states->tail_guard == DUN_STATES_GUARD_TAIL, "Mag2.");
}

dun_states_t *dun_states_create(void) {
    auto *states = static_cast<dun_states_t *>(trm_mem_alloc(sizeof(dun_states_t)));
    // Zeroing leaves the path and the statistics NULL and the modified flag clear, which is the
    // form of states without a file.
    memset(states, 0, sizeof *states);
    states->head_guard = DUN_STATES_GUARD_HEAD;
    states->count = DUN_STATES_COUNT;
    states->values = static_cast<int64_t *>(trm_mem_alloc(sizeof(int64_t) * DUN_STATES_COUNT));
    // Done without the mutex, which is not initialised yet; no other thread can know the object at
    // this point.
    dun_states_reset_from(states, 0);
    trm_mutex_initialise(&states->mutex, "dun_states_mutex", TRM_MUTEX_LEVEL_ANY);
    states->tail_guard = DUN_STATES_GUARD_TAIL;
    return states;
}

// Nothing is written here: changes still pending are lost unless the caller wrote them first. No
// other thread may be using the states.
void dun_states_destroy(dun_states_t *states) {
    dun_states_check(states);
    trm_mem_free(states->values);
    if (states->path != nullptr) trm_mem_free(states->path);
    trm_mutex_finalise(&states->mutex);
    // The dead marks differ from the live guards, so a check that still sees this memory fails its
    // assertion.
    states->head_guard = DUN_STATES_DEAD_HEAD;
    states->tail_guard = DUN_STATES_DEAD_TAIL;
    trm_mem_free(states);
}

// The copy is tried when the file is missing, unreadable or fails its digest. A file with a good
// digest whose length does not fit its count is returned as an error without that step. When
// neither can be used, the states hold their defaults and an error is returned.
errstack_t *dun_states_open(dun_states_t *states, log_t *log, dun_statistics_t *statistics, const char *path,
                            bool primary_only) {
    dun_states_check(states);
    std::vector<uint8_t> bytes(DUN_STATES_FILE_LIMIT);
    uint64_t length = 0;
    if (dun_states_read_copy(log, statistics, path, " Trying to read backup file...", bytes, &length) ==
        StatesCopy::good) {
        errstack_t *error = dun_states_parse(states, log, statistics, path, bytes.data(), length, primary_only);
        // The path is remembered after a good parse of a normal open, so primary-only states never
        // write by themselves.
        if (error == nullptr && !primary_only) {
            dun_states_match_copy(log, statistics, path, bytes.data(), length);
            dun_states_remember_file(states, statistics, path);
        }
        return error;
    }
    // An empty path stands for no fallback, both for a primary-only open and for a path that names
    // no states file.
    const std::string backup = primary_only ? std::string() : dun_states_backup_path(path);
    if (!backup.empty() &&
        dun_states_read_copy(log, statistics, backup.c_str(), "", bytes, &length) == StatesCopy::good) {
        // The good backup replaces the primary, whole; a failure here leaves the primary as
        // it was and the next write of the states replaces it anyway.
        int64_t written = 0;
        if (errstack_t *error = dun_wrapper_file_replace(statistics, log, kStatesStoreFile, path, FILE_BINARY,
                                                         bytes.data(), length, &written)) {
            es_destroy(error);
        }
        errstack_t *error = dun_states_parse(states, log, statistics, path, bytes.data(), length, primary_only);
        if (error == nullptr && !primary_only) dun_states_remember_file(states, statistics, path);
        return error;
    }
    trm_mutex_lock(&states->mutex);
    dun_states_reset_from(states, 0);
    trm_mutex_unlock(&states->mutex);
    return es_create(DUN_ERROR_STORE_FILE, "Unable to read the states files.");
}

// Writes to the path given, not to the remembered one. Without `force`, unmodified states cost no
// write; with it they are written regardless, for instance to a new place.
errstack_t *dun_states_write_file(dun_states_t *states, log_t *log, dun_statistics_t *statistics, const char *path,
                                  bool force) {
    dun_states_check(states);
    trm_mutex_lock(&states->mutex);
    errstack_t *error = nullptr;
    if (force || states->modified) error = dun_states_write_locked(states, log, statistics, path);
    trm_mutex_unlock(&states->mutex);
    return error;
}

// States without a remembered file return success with nothing written, and their changes stay
// pending.
errstack_t *dun_states_write_now(dun_states_t *states, log_t *log) {
    dun_states_check(states);
    trm_mutex_lock(&states->mutex);
    errstack_t *error = nullptr;
    if (states->path != nullptr && states->modified) {
        error = dun_states_write_locked(states, log, states->statistics, states->path);
    }
    trm_mutex_unlock(&states->mutex);
    return error;
}

// Raises the stored sequence number to at least `wanted` and has it on disk before returning, when
// there is a file. From 100, a wish for 150 writes and gives a ceiling of 150; a wish for 80
// writes nothing and gives 100.
errstack_t *dun_states_reserve_sequence_tags(dun_states_t *states, log_t *log, uint64_t wanted, uint64_t *ceiling) {
    dun_states_lock_checked(states, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER);
    // A reference into the array, valid only while the mutex is held, since a parse may reallocate
    // the values.
    int64_t &value = states->values[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER];
    const int64_t before = value;
    errstack_t *error = nullptr;
    // Tested before the cast below, as a larger number would turn negative there and compare as
    // already reserved.
    if (wanted > static_cast<uint64_t>(INT64_MAX)) {
        error = es_create(DUN_ERROR_INTERNAL, "BLOB sequence tags are exhausted.");
    } else if (static_cast<int64_t>(wanted) > before) {
        value = static_cast<int64_t>(wanted);
        states->modified = 1;
        if (states->path != nullptr) {
            error = dun_states_write_locked(states, log, states->statistics, states->path);
            // Numbers not durably reserved are not handed out: the ceiling stays where it was.
            if (error != nullptr) value = before;
        }
    }
    *ceiling = static_cast<uint64_t>(value);
    trm_mutex_unlock(&states->mutex);
    return error;
}

// Works from the file on disk and takes no states object, so changes pending in memory are not in
// the copy it makes. A path without a backup name counts as success.
errstack_t *dun_states_backup(log_t *log, dun_statistics_t *statistics, const char *path) {
    const std::string backup = dun_states_backup_path(path);
    if (backup.empty()) return nullptr;
    uint64_t size = 0;
    // The size itself is not used; the call serves to warn that there was no copy before this one.
    if (!dun_states_copy_size(log, backup, &size)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "The states backup file %s is missing.", backup.c_str());
    }
    // Replaced whole, as the primary is: a torn backup would be no backup.
    return dun_states_replace_copy(log, statistics, backup, [&] {
        return dun_wrapper_file_copy_replace(statistics, log, kStatesStoreFile, path, backup.c_str());
    });
}

errstack_t *dun_states_write_serialised(dun_states_t *states, trm_quarantine_event_t *event, log_t *log) {
    dun_states_check(states);
    trm_mutex_lock(&states->mutex);
    // The mutex is held just long enough to make a private snapshot; attaching it to the event
    // happens without blocking other users of the states.
    const std::vector<uint8_t> bytes = dun_states_serialise_locked(states);
    trm_mutex_unlock(&states->mutex);
    return trm_quarantine_event_attach_data(event, log, "serialized states", bytes.data(), bytes.size());
}

// The size follows states->count, so it grows when a newer program's file has been read.
uint64_t dun_states_get_serialised_size(dun_states_t *states) {
    dun_states_check(states);
    trm_mutex_lock(&states->mutex);
    const uint64_t size = dun_states_file_size(states->count);
    trm_mutex_unlock(&states->mutex);
    return size;
}

int64_t dun_states_get(dun_states_t *states, uint32_t id) {
    dun_states_lock_checked(states, id);
    const int64_t value = states->values[id];
    trm_mutex_unlock(&states->mutex);
    return value;
}

// An equal value leaves the modified flag alone, so repeated settings cause no needless write.
// Nothing reaches the disk here; that takes one of the write functions.
void dun_states_set(dun_states_t *states, uint32_t id, int64_t value) {
    dun_states_lock_checked(states, id);
    if (states->values[id] != value) {
        states->values[id] = value;
        states->modified = 1;
    }
    trm_mutex_unlock(&states->mutex);
}

// Returns NULL for an acceptable value, otherwise an error that the caller must destroy. It
// changes no state and takes no mutex, which lets dun_states_parse call it with the mutex held.
errstack_t *dun_states_check_value(uint64_t id, int64_t value) {
    if (id >= DUN_STATES_COUNT) {
        return es_create(DUN_ERROR_BAD_VALUE, "State field %d is invalid.", static_cast<int>(id));
    }
    if (dun_states_is_boolean(id) && value > 1) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "State \"%s\" contains invalid value (%ld). Should contain a boolean (0/1) value.",
                         kStatesTable[id].name, static_cast<long>(value));
    }
    return nullptr;
}

// The first call on an undecided state fixes the choice from the settings; later calls return the
// stored value even if the setting has changed since. The choice is durable only after the next
// write.
int64_t dun_states_get_initial_compression_function(dun_states_t *states, const dun_settings_t *settings) {
    dun_states_lock_checked(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION);
    int64_t &value = states->values[DUN_STATES_INITIAL_COMPRESSION_FUNCTION];
    if (value == DUN_STATES_UNDECIDED) {
        value = dun_settings_get_integer(settings, DUN_SETTING_CompressionFunction);
        states->modified = 1;
    }
    const int64_t result = value;
    trm_mutex_unlock(&states->mutex);
    return result;
}

bool dun_states_get_store_compact_clusters(dun_states_t *states, const dun_settings_t *settings) {
    dun_states_lock_checked(states, DUN_STATES_STORE_COMPACT_CLUSTERS);
    int64_t &value = states->values[DUN_STATES_STORE_COMPACT_CLUSTERS];
    if (value == DUN_STATES_UNDECIDED) {
        // Any non-zero setting is stored as 1, which the comparison below depends on.
        value = dun_settings_get_integer(settings, DUN_SETTING_StoreCompactClusters) != 0 ? 1 : 0;
        states->modified = 1;
    }
    const bool result = value == 1;
    trm_mutex_unlock(&states->mutex);
    return result;
}

// Returns the number after the increment, so a fresh pool starts at 1.
uint64_t dun_states_next_cluster_body_epoch(dun_states_t *states) {
    dun_states_lock_checked(states, DUN_STATES_CLUSTER_BODY_EPOCH);
    const uint64_t next = static_cast<uint64_t>(states->values[DUN_STATES_CLUSTER_BODY_EPOCH]) + 1;
    states->values[DUN_STATES_CLUSTER_BODY_EPOCH] = static_cast<int64_t>(next);
    states->modified = 1;
    trm_mutex_unlock(&states->mutex);
    // Adding 1 to all bits set wraps to 0, which this catches. It stands after the unlock, so a
    // failure does not leave the mutex held.
    TRM_ASSERT(next != 0, "Invalid cluster body epoch number found (possible overflow).");
    return next;
}

uint64_t dun_states_next_blob_sequence_number(dun_states_t *states) {
    dun_states_lock_checked(states, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER);
    const int64_t next =
        static_cast<int64_t>(static_cast<uint64_t>(states->values[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER]) + 1);
    states->values[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = next;
    states->modified = 1;
    trm_mutex_unlock(&states->mutex);
    TRM_ASSERT(next > 0, "Invalid BLOB sequenece number found (possible overflow).");
    return static_cast<uint64_t>(next);
}

// Returns the count before the increment, unlike the epoch and the sequence number, so the first
// id is 0.
uint32_t dun_states_next_subtree_id(dun_states_t *states) {
    dun_states_lock_checked(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT);
    const uint64_t id = static_cast<uint64_t>(states->values[DUN_STATES_BLOB_TREE_SUB_TREE_COUNT]);
    states->values[DUN_STATES_BLOB_TREE_SUB_TREE_COUNT] = static_cast<int64_t>(id + 1);
    states->modified = 1;
    trm_mutex_unlock(&states->mutex);
    // The state has 64 bits but an id only 32, so the assertion has to come before the narrowing
    // cast.
    TRM_ASSERT(id <= 0xFFFFFFFF, "Next sub-tree ID is out of range.");
    return static_cast<uint32_t>(id);
}

// Ignores case and returns the id, or -1 for an unknown name. The loop ends before the closing
// row, whose NULL name must not reach strcasecmp.
int64_t dun_states_find(const char *name) {
    for (uint32_t id = 0; id < DUN_STATES_COUNT; ++id) {
        if (strcasecmp(kStatesTable[id].name, name) == 0) return id;
    }
    return -1;
}

// The string belongs to the static table and must not be freed. The id must be below
// DUN_STATES_COUNT, so this gives no name for states kept from a newer program.
const char *dun_states_get_name(uint64_t id) {
    TRM_ASSERT(id < DUN_STATES_COUNT, "State value is unknown.");
    return kStatesTable[id].name;
}
