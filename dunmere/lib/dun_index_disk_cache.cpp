// The index disk cache file.
#include "dunmere/lib/dun_index_disk_cache.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index_write_cache.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Stores pending changes of index cycles, the entries added and removed, in a file with one
// fixed-size record per cycle behind a header of the same size. Writing a cycle creates the file
// when needed and marks the record valid; reading one normally moves it from valid to consumed
// while its bytes stay on disk. A commit then empties consumed records and syncs, or deletes the
// file when no valid record is left. Entry points that take the cache lock its mutex, and the
// internal helpers expect it held. Range reads go through a separate buffer, which is decoded
// later without that mutex.
struct dun_index_disk_cache {
    uint32_t head_guard;
    const dun_settings_t *settings;
    dun_statistics_t *statistics;
    trm_mutex_t mutex;          // "index disk cache mutex"
    rope_t *path;
    uint64_t file_bytes;        // what the file holds and DUN_STAT_DISK counts
    file_object_t *file;        // or NULL
    uint64_t position;          // the file's offset, or kDiskCacheUnknown
    uint32_t format;
    // Zero while no file is open, which dun_index_disk_cache_read_cycles uses to leave its buffer
    // alone.
    uint32_t record_size;       // R of the open file
    // Taken from the header of an existing file, so it can differ from what the current settings
    // would give.
    uint32_t record_capacity;   // C of the open file
    // The header's slot is not included.
    uint32_t record_count;      // cycles with a record slot
    trm_bitmap_t *valid;        // record_count bits: changes not yet applied
    // The number of bits set in valid, kept so that a commit can tell at once whether the file is
    // still needed.
    uint32_t valid_count;
    // record_count bits: records consumed since the last commit. Their slots still hold the
    // changes, which the index may hold in memory only until its next save.
    trm_bitmap_t *consumed;
    bool unsynced;              // records written since the last commit
    bool created;               // the file was made since the last commit
    uint32_t tail_guard;
};

// Raw records of a run of cycles, read in one go and decoded slot by slot afterwards. It carries
// its own copy of the record layout, so decoding does not depend on whether the cache's file is
// still open.
struct dun_index_disk_cache_buffer {
    uint32_t head_guard;
    uint32_t record_capacity;
    uint32_t record_size;
    uint32_t format;
    uint32_t slot_count;
    uint32_t first;             // 0xFFFFFFFF until read
    // One bit a slot, set where the record was valid when read. Other slots may contain bytes that
    // must not be decoded.
    trm_bitmap_t *filled;
    uint8_t *data;              // slot_count x record_size, 512-aligned
    uint32_t tail_guard;
};

namespace {

constexpr int kDiskCacheStoreFile = 1;
// Matches no offset in use, so the next access seeks instead of trusting the remembered position.
constexpr uint64_t kDiskCacheUnknown = ~uint64_t{0};
// The header's MD5 covers the bytes before this offset and is stored at it.
constexpr uint32_t kDiskCacheDigestAt = 144;
// A record's MD5 covers just these leading bytes, which hold the cycle number and the two counts.
// The entries lie outside it and are checked only for a nonzero cluster.
constexpr uint32_t kDiskCacheRecordDigestAt = 28;
constexpr uint32_t kDiskCacheMaxCapacity = 0xFFFF;   // a write cache holds at most this many
constexpr uint32_t kDiskCacheFileFlags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED;

// Little-endian, put together byte by byte, so neither the alignment nor the byte order of the
// machine matters. Bytes 0C 01 00 00 give 268.
uint32_t dun_disk_cache_get32(const uint8_t *at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
uint64_t dun_disk_cache_get64(const uint8_t *at) {
    return uint64_t{dun_disk_cache_get32(at)} | uint64_t{dun_disk_cache_get32(at + 4)} << 32;
}
void dun_disk_cache_put32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void dun_disk_cache_put64(uint8_t *at, uint64_t value) {
    // Low word first, as dun_disk_cache_get64 expects.
    dun_disk_cache_put32(at, static_cast<uint32_t>(value));
    dun_disk_cache_put32(at + 4, static_cast<uint32_t>(value >> 32));
}

void dun_disk_cache_check(const dun_index_disk_cache_t *cache) {
    TRM_ASSERT(cache != nullptr, "Index disk cache is NULL.");
    TRM_ASSERT(cache->head_guard == DUN_INDEX_DISK_CACHE_GUARD_HEAD, "Index disk cache mag1.");
    TRM_ASSERT(cache->tail_guard == DUN_INDEX_DISK_CACHE_GUARD_TAIL, "Index disk cache mag2.");
}

void dun_disk_cache_buffer_check(const dun_index_disk_cache_buffer_t *buffer) {
    TRM_ASSERT(buffer != nullptr, "Index disk cache buffer is NULL.");
    TRM_ASSERT(buffer->head_guard == DUN_INDEX_DISK_CACHE_BUFFER_GUARD_HEAD, "Index disk cache buffer mag1.");
    TRM_ASSERT(buffer->tail_guard == DUN_INDEX_DISK_CACHE_BUFFER_GUARD_TAIL, "Index disk cache buffer mag2.");
    TRM_ASSERT(buffer->data != nullptr, "Index disk cache buffer has no buffer.");
}

// Applies to files yet to be created and to new buffers; an open file keeps the capacity in its
// header.
uint32_t dun_disk_cache_settings_capacity(const dun_settings_t *settings) {
    return dun_index_write_cache_max_capacity(settings);
}

// Room for a full write cache, added and removed entries together, behind the record header.
// Records are written at this full size however few entries they hold, so that a slot's offset
// follows from its number.
uint32_t dun_disk_cache_record_size(uint32_t capacity) {
    return capacity * DUN_CYCLE_ENTRY_SIZE + DUN_INDEX_DISK_CACHE_RECORD_HEADER;
}

void dun_disk_cache_log_warning(log_t *log, errstack_t *error) {
    // The error stays with the caller, who must still destroy it.
    if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
}

const char *dun_disk_cache_path(const dun_index_disk_cache_t *cache) { return rope_get_data(cache->path); }

// Moves the file offset to `offset` unless it stands there already.
errstack_t *dun_disk_cache_seek(dun_index_disk_cache_t *cache, log_t *log, uint64_t offset) {
    // Saves a seek when records are read or written one after another.
    if (cache->position == offset) return nullptr;
    errstack_t *error = dun_wrapper_file_seek(cache->statistics, log, kDiskCacheStoreFile, cache->file,
                                              static_cast<int64_t>(offset), SEEK_SET);
    // After a failed seek the real offset is uncertain, and the unknown mark forces a new one.
    cache->position = error == nullptr ? offset : kDiskCacheUnknown;
    return error;
}

errstack_t *dun_disk_cache_write_at(dun_index_disk_cache_t *cache, log_t *log, uint64_t offset, const uint8_t *bytes,
                                    uint64_t length) {
    if (errstack_t *error = dun_disk_cache_seek(cache, log, offset)) return error;
    errstack_t *error = dun_wrapper_file_write(cache->statistics, log, kDiskCacheStoreFile, cache->file, bytes, length);
    // A failed write may have moved the offset by part of the length, so it is not guessed.
    cache->position = error == nullptr ? offset + length : kDiskCacheUnknown;
    return error;
}

// Reads up to `length` bytes; what lies past the end of the file reads as zeros.
errstack_t *dun_disk_cache_read_at(dun_index_disk_cache_t *cache, log_t *log, uint64_t offset, uint8_t *bytes,
                                   uint64_t length, uint64_t *got) {
    *got = 0;
    if (errstack_t *error = dun_disk_cache_seek(cache, log, offset)) return error;
    errstack_t *error =
        dun_wrapper_file_read_bytes(cache->statistics, log, kDiskCacheStoreFile, cache->file, bytes, length, got);
    // Advanced by what was actually read, which is less than the length at the end of the file.
    cache->position = error == nullptr ? offset + *got : kDiskCacheUnknown;
    if (error == nullptr && *got < length) memset(bytes + *got, 0, length - *got);
    return error;
}

errstack_t *dun_disk_cache_close_file(dun_index_disk_cache_t *cache, log_t *log) {
    TRM_ASSERT(cache->file != nullptr, "Index disk cache file is already closed.");
    errstack_t *error = dun_wrapper_file_close(log, kDiskCacheStoreFile, cache->file);
    // Cleared even when the close failed, so the handle is not closed twice. The cache then counts
    // as having no file, and a later write can create one.
    cache->file = nullptr;
    cache->position = kDiskCacheUnknown;
    // file_bytes is deliberately not among the fields reset: dun_disk_cache_delete_file still
    // needs it to correct the disk statistic.
    cache->record_size = 0;
    cache->record_capacity = 0;
    cache->record_count = 0;
    cache->valid_count = 0;
    if (cache->valid != nullptr) trm_bitmap_destroy(cache->valid);
    cache->valid = nullptr;
    if (cache->consumed != nullptr) trm_bitmap_destroy(cache->consumed);
    cache->consumed = nullptr;
    cache->unsynced = false;
    cache->created = false;
    return error;
}

// Deletes the closed file and makes the deletion durable before anything else reaches the
// disk: a file that came back after a power cut would apply records that were already
// consumed, and their removals would undo later changes of the cycles.
errstack_t *dun_disk_cache_delete_file(dun_index_disk_cache_t *cache, log_t *log) {
    TRM_ASSERT(cache->file == nullptr, "Index disk cache file is open.");
    const char *path = dun_disk_cache_path(cache);
    // On failure the size and the statistic keep their values, since the file may still be there.
    if (errstack_t *error = dun_wrapper_file_delete(cache->statistics, log, kDiskCacheStoreFile, path, strlen(path), 2)) {
        return error;
    }
    dun_statistics_add(cache->statistics, log, DUN_STAT_DISK, -static_cast<int64_t>(cache->file_bytes));
    cache->file_bytes = 0;
    std::string directory(path);
    const size_t slash = directory.find_last_of('/');
    // The slash is kept, so "a/b/c" gives "a/b/" and "/c" gives "/" rather than an empty name. A
    // path without a slash gives ".".
    directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash + 1);
    return dun_wrapper_sync_directory(cache->statistics, log, kDiskCacheStoreFile, directory.c_str());
}

// Once nothing the file holds is needed any more.
errstack_t *dun_disk_cache_close_and_delete(dun_index_disk_cache_t *cache, log_t *log) {
    errstack_t *error = dun_disk_cache_close_file(cache, log);
    // The deletion is attempted even after a failed close, and the first of the two errors is
    // reported.
    return es_keep_first(error, dun_disk_cache_delete_file(cache, log));
}

void dun_disk_cache_set_valid(dun_index_disk_cache_t *cache, uint32_t cycle) {
    // A record written twice must not be counted twice.
    if (trm_bitmap_test_bit(cache->valid, cycle)) return;
    trm_bitmap_set_bit(cache->valid, cycle);
    ++cache->valid_count;
}

// Changes only the bitmaps. The slot on disk keeps its bytes until dun_index_disk_cache_commit
// empties it or a new write replaces it.
void dun_disk_cache_consume(dun_index_disk_cache_t *cache, uint32_t cycle) {
    if (!trm_bitmap_test_bit(cache->valid, cycle)) return;
    trm_bitmap_clear_bit(cache->valid, cycle);
    trm_bitmap_set_bit(cache->consumed, cycle);
    --cache->valid_count;
}

// Both bitmaps with one bit a record slot.
void dun_disk_cache_make_bitmaps(dun_index_disk_cache_t *cache) {
    // Sized by record_count, which must therefore be set before this is called.
    cache->valid = trm_bitmap_create(cache->record_count);
    cache->consumed = trm_bitmap_create(cache->record_count);
}

// The header's fields, or code 6 when they do not hold together.
errstack_t *dun_disk_cache_parse_header(const uint8_t *header, uint64_t got, uint32_t *format, uint32_t *size,
                                        uint32_t *capacity) {
    // The length is tested first, so the digest is not computed over bytes the file did not
    // supply.
    if (got < DUN_INDEX_DISK_CACHE_HEADER_BYTES || !sf_md5_matches(header, kDiskCacheDigestAt, header + kDiskCacheDigestAt)) {
        return es_create(DUN_ERROR_CORRUPT, "The index disk cache is corrupt. Fixed.");
    }
    *format = dun_disk_cache_get32(header);
    // Tested after the digest, so an unknown number here is not mere damage. It gets a code other
    // than the corrupt one, and dun_disk_cache_open_file then leaves the file in place.
    if (*format != 1 && *format != 2) {
        errstack_t *error = es_create(DUN_ERROR_NEWER_PROGRAM, "Unknown index disk cache file format.");
        es_push(error, "You need a newer version of this program to read this Dunmere.");
        return error;
    }
    // The checks on these fields also protect later arithmetic: a record size no smaller than the
    // record header cannot be zero when the file length is divided by it.
    const uint32_t flag = dun_disk_cache_get32(header + 4);
    *size = dun_disk_cache_get32(header + 8);
    *capacity = dun_disk_cache_get32(header + 12);
    // A header that passes its digest can still be nonsense: records that hold no entry, or
    // that claim more entries than they have room for, are a corrupt file, not a program error.
    if (flag != 1 || *size <= DUN_INDEX_DISK_CACHE_RECORD_HEADER - 1 || *capacity > kDiskCacheMaxCapacity ||
        uint64_t{*capacity} * DUN_CYCLE_ENTRY_SIZE + DUN_INDEX_DISK_CACHE_RECORD_HEADER > *size) {
        return es_create(DUN_ERROR_CORRUPT, "The index disk cache is corrupt. Fixed.");
    }
    return nullptr;
}

// Decodes one record into an initialised record; one that does not hold together yields no
// entries and a Warning.
void dun_disk_cache_decode(log_t *log, const uint8_t *bytes, uint32_t capacity, uint32_t cycle,
                           dun_disk_cache_cycle_t *record) {
    // Read before the digest is verified, but not relied on until the checks below have passed.
    const uint32_t added = dun_disk_cache_get32(bytes + 4);
    const uint32_t removed = dun_disk_cache_get32(bytes + 8);
    // The sum is formed in 64 bits: in 32 bits, counts of 0xFFFFFFFF and 2 would wrap to 1 and
    // pass. Comparing the cycle number rejects a record that belongs to another slot.
    bool sound = sf_md5_matches(bytes, kDiskCacheRecordDigestAt, bytes + kDiskCacheRecordDigestAt) &&
                 dun_disk_cache_get32(bytes) == cycle && uint64_t{added} + removed <= capacity;
    const uint8_t *entries = bytes + DUN_INDEX_DISK_CACHE_RECORD_HEADER;
    // Runs only once the counts are known to fit the record, so it stays within the buffer. A
    // cluster of 0 rejects the whole record, which also catches entries that a short read filled
    // with zeros.
    for (uint64_t i = 0; sound && i < uint64_t{added} + removed; ++i) {
        sound = dun_disk_cache_get32(entries + i * DUN_CYCLE_ENTRY_SIZE + 8) != 0;
    }
    if (!sound) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index disk cache cycle %u is corrupt.", cycle);
        // The record keeps the empty state its initialisation gave it, so the caller goes on as if
        // the cycle had no pending changes.
        return;
    }
    // An empty list is a null pointer with count 0 and allocates nothing. The record takes over
    // the lists that are allocated.
    auto unpack = [](const uint8_t *from, uint32_t n) -> dun_cycle_entry_t * {
        if (n == 0) return nullptr;
        auto *list = static_cast<dun_cycle_entry_t *>(trm_mem_alloc(uint64_t{n} * sizeof(dun_cycle_entry_t)));
        for (uint32_t i = 0; i < n; ++i) {
            list[i].key = dun_disk_cache_get64(from + i * DUN_CYCLE_ENTRY_SIZE);
            list[i].cluster = dun_disk_cache_get32(from + i * DUN_CYCLE_ENTRY_SIZE + 8);
        }
        return list;
    };
    record->added = unpack(entries, added);
    record->added_count = added;
    // The removed entries follow the added ones without a gap: with 3 added, they begin at the
    // fourth entry place.
    record->removed = unpack(entries + uint64_t{added} * DUN_CYCLE_ENTRY_SIZE, removed);
    record->removed_count = removed;
}

// Under the mutex: makes the file with its header record.
errstack_t *dun_disk_cache_create_file(dun_index_disk_cache_t *cache, log_t *log) {
    if (errstack_t *error = dun_wrapper_file_create(cache->statistics, log, kDiskCacheStoreFile,
                                                    dun_disk_cache_path(cache),
                                                    kDiskCacheFileFlags | FILE_CREATE | FILE_TRUNC, &cache->file)) {
        // Leaves the cache without a file, so the next write tries to create it again.
        cache->file = nullptr;
        return error;
    }
    cache->position = 0;
    cache->format = DUN_INDEX_DISK_CACHE_FORMAT;
    // A new file follows the current settings, whatever capacity an earlier file had.
    cache->record_capacity = dun_disk_cache_settings_capacity(cache->settings);
    cache->record_size = dun_disk_cache_record_size(cache->record_capacity);
    cache->record_count = 0;
    dun_disk_cache_make_bitmaps(cache);
    cache->valid_count = 0;
    cache->created = true;
    // The header is padded to a whole record, so every slot lies at a multiple of the record size.
    std::vector<uint8_t> header(cache->record_size, 0);
    dun_disk_cache_put32(header.data(), DUN_INDEX_DISK_CACHE_FORMAT);
    dun_disk_cache_put32(header.data() + 4, 1);
    dun_disk_cache_put32(header.data() + 8, cache->record_size);
    dun_disk_cache_put32(header.data() + 12, cache->record_capacity);
    sf_md5_buffer(header.data(), kDiskCacheDigestAt, header.data() + kDiskCacheDigestAt);
    if (errstack_t *error = dun_disk_cache_write_at(cache, log, 0, header.data(), header.size())) {
        // An error from closing is dropped in favour of the write error, which is the cause.
        // Whatever reached the disk is truncated when the file is next created.
        if (errstack_t *closed = dun_disk_cache_close_file(cache, log)) es_destroy(closed);
        return error;
    }
    cache->file_bytes += cache->record_size;
    dun_statistics_add(cache->statistics, log, DUN_STAT_DISK, cache->record_size);
    return nullptr;
}

// Under the mutex: the record of `cycle` with the given lists at its slot.
errstack_t *dun_disk_cache_write_record(dun_index_disk_cache_t *cache, log_t *log, uint32_t cycle,
                                        const dun_cycle_entry_t *added, uint32_t added_count,
                                        const dun_cycle_entry_t *removed, uint32_t removed_count,
                                        std::vector<uint8_t> &bytes) {
    TRM_ASSERT(cache->file != nullptr, "Cache file is not open.");
    TRM_ASSERT(uint64_t{added_count} + removed_count <= cache->record_capacity, "Too many entries in cycle.");
    // Zeroes the whole record, so nothing from a previous use of the vector reaches the disk
    // behind the last entry.
    bytes.assign(cache->record_size, 0);
    dun_disk_cache_put32(bytes.data(), cycle);
    dun_disk_cache_put32(bytes.data() + 4, added_count);
    dun_disk_cache_put32(bytes.data() + 8, removed_count);
    // May be computed before the entries are packed, because it covers only the bytes ahead of the
    // digest.
    sf_md5_buffer(bytes.data(), kDiskCacheRecordDigestAt, bytes.data() + kDiskCacheRecordDigestAt);
    uint8_t *at = bytes.data() + DUN_INDEX_DISK_CACHE_RECORD_HEADER;
    // The position carries over from one call to the next, which puts the removed entries right
    // behind the added ones, where dun_disk_cache_decode looks for them.
    auto pack = [&at](const dun_cycle_entry_t *list, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, at += DUN_CYCLE_ENTRY_SIZE) {
            dun_disk_cache_put64(at, list[i].key);
            dun_disk_cache_put32(at + 8, list[i].cluster);
        }
    };
    pack(added, added_count);
    pack(removed, removed_count);
    // Slot 0 is the header, so cycle 0 starts at one record size and cycle 4 at five.
    const uint64_t offset = (uint64_t{cycle} + 1) * cache->record_size;
    // Set before the write, because even a failed one may have changed the file.
    cache->unsynced = true;
    if (errstack_t *error = dun_disk_cache_write_at(cache, log, offset, bytes.data(), bytes.size())) return error;
    // The file is counted as growing by a single record, so a caller must not skip slots;
    // dun_index_disk_cache_write_cycle fills any gap first.
    if (cycle >= cache->record_count) {
        cache->file_bytes += cache->record_size;
        dun_statistics_add(cache->statistics, log, DUN_STAT_DISK, cache->record_size);
        cache->record_count = cycle + 1;
        for (trm_bitmap_t **bitmap : {&cache->valid, &cache->consumed}) {
            trm_bitmap_t *grown = trm_bitmap_resize_copy(*bitmap, cache->record_count);
            trm_bitmap_destroy(*bitmap);
            *bitmap = grown;
        }
    }
    // The slot no longer holds the consumed changes, so the next commit need not empty it. After a
    // failed write the bit stays set.
    trm_bitmap_clear_bit(cache->consumed, cycle);
    return nullptr;
}

// Holds the mutex for a scope, so that the many early returns release it. It cannot be copied, as
// a copy would unlock a second time.
class DiskCacheLock {
public:
    explicit DiskCacheLock(dun_index_disk_cache_t *cache) : cache_(cache) { trm_mutex_lock(&cache_->mutex); }
    ~DiskCacheLock() { trm_mutex_unlock(&cache_->mutex); }
    DiskCacheLock(const DiskCacheLock &) = delete;
    DiskCacheLock &operator=(const DiskCacheLock &) = delete;

private:
    dun_index_disk_cache_t *cache_;
};

}  // namespace

namespace {

// Under the mutex: opens an existing file and reads its header. A corrupt header deletes it.
errstack_t *dun_disk_cache_open_file(dun_index_disk_cache_t *cache, log_t *log) {
    const char *path = dun_disk_cache_path(cache);
    bool exists = false;
    errstack_t *error = dun_wrapper_file_exists(cache->statistics, log, kDiskCacheStoreFile, path, &exists);
    // Having no file is normal: the cache works without one until a cycle with changes is written.
    if (error != nullptr || !exists) return error;
    // Opened without the create and truncate flags, so the records it holds survive.
    error = dun_wrapper_file_create(cache->statistics, log, kDiskCacheStoreFile, path, kDiskCacheFileFlags, &cache->file);
    if (error != nullptr) {
        cache->file = nullptr;
        return error;
    }
    cache->position = 0;
    uint64_t length = 0;
    error = file_get_length(cache->file, &length);
    if (error != nullptr) error = dun_wrapper_map_error(error, kDiskCacheStoreFile);
    // Recorded before the header is judged, because deleting a corrupt file subtracts this size
    // from the statistic.
    cache->file_bytes = length;
    uint8_t header[DUN_INDEX_DISK_CACHE_HEADER_BYTES];
    uint64_t got = 0;
    if (error == nullptr) error = dun_disk_cache_read_at(cache, log, 0, header, sizeof header, &got);
    uint32_t format = 0;
    uint32_t size = 0;
    uint32_t capacity = 0;
    if (error == nullptr) error = dun_disk_cache_parse_header(header, got, &format, &size, &capacity);
    if (error == nullptr) {
        cache->format = format;
        cache->record_size = size;
        cache->record_capacity = capacity;
        // Cannot go below zero, as a header that passed has at least that many bytes. Suppose 160
        // header bytes and records of 1000: a length of 3000 gives 2840 / 1000 = 2 cycles. A file
        // cut to 2300 also gives 2, and the short record is dealt with when it is read.
        cache->record_count = static_cast<uint32_t>((length - DUN_INDEX_DISK_CACHE_HEADER_BYTES) / size);
        dun_disk_cache_make_bitmaps(cache);
        // The file does not say which records were consumed, so all count as pending. Those
        // emptied by a commit simply decode to no changes.
        trm_bitmap_set_all(cache->valid);
        cache->valid_count = cache->record_count;
        return nullptr;
    }
    if (errstack_t *closed = dun_disk_cache_close_file(cache, log)) es_destroy(closed);
    cache->format = DUN_INDEX_DISK_CACHE_FORMAT;
    // Only a corrupt header costs the file its existence. A newer format or a failed read is
    // returned, and the file stays.
    if (es_get_code(error) != DUN_ERROR_CORRUPT) return error;
    dun_disk_cache_log_warning(log, error);
    es_destroy(error);
    // With the file gone the cache opens empty, and opening fails only if the deletion does.
    return dun_disk_cache_delete_file(cache, log);
}

// The file must be closed and the mutex released beforehand.
void dun_disk_cache_free(dun_index_disk_cache_t *cache) {
    rope_destroy(cache->path);
    trm_mutex_finalise(&cache->mutex);
    cache->head_guard = DUN_INDEX_DISK_CACHE_DEAD_HEAD;
    cache->tail_guard = DUN_INDEX_DISK_CACHE_DEAD_TAIL;
    trm_mem_free(cache);
}

}  // namespace

errstack_t *dun_index_disk_cache_open(const dun_settings_t *settings, dun_statistics_t *statistics, log_t *log,
                                      const char *path, dun_index_disk_cache_t **out) {
    *out = nullptr;
    auto *cache = static_cast<dun_index_disk_cache_t *>(trm_mem_alloc(sizeof(dun_index_disk_cache_t)));
    memset(static_cast<void *>(cache), 0, sizeof *cache);
    cache->head_guard = DUN_INDEX_DISK_CACHE_GUARD_HEAD;
    cache->settings = settings;
    cache->statistics = statistics;
    trm_mutex_initialise(&cache->mutex, "index disk cache mutex", 0);
    cache->path = rope_create(path);
    cache->position = kDiskCacheUnknown;
    cache->format = DUN_INDEX_DISK_CACHE_FORMAT;
    cache->tail_guard = DUN_INDEX_DISK_CACHE_GUARD_TAIL;
    errstack_t *error = nullptr;
    {
        // The lock sits in its own block, because the failure path below finalises the mutex and
        // must not do so while it is held.
        DiskCacheLock locked(cache);
        error = dun_disk_cache_open_file(cache, log);
    }
    if (error != nullptr) {
        dun_disk_cache_free(cache);
        return error;
    }
    *out = cache;
    return nullptr;
}

errstack_t *dun_index_disk_cache_destroy(dun_index_disk_cache_t *cache, log_t *log) {
    if (cache == nullptr) return nullptr;
    dun_disk_cache_check(cache);
    errstack_t *error = nullptr;
    {
        DiskCacheLock locked(cache);
        // Closes without committing: records consumed since the last commit are still in the file
        // and count as pending at the next open.
        if (cache->file != nullptr) error = dun_disk_cache_close_file(cache, log);
    }
    dun_disk_cache_free(cache);
    return error;
}

errstack_t *dun_index_disk_cache_write_cycle(dun_index_disk_cache_t *cache, log_t *log, uint32_t cycle,
                                             const dun_index_write_cache_t *write_cache) {
    dun_disk_cache_check(cache);
    DiskCacheLock locked(cache);
    const bool has_slot = cache->file != nullptr && cycle < cache->record_count;
    // No changes and no slot means there is nothing to record, so no file is created for it. With
    // a slot, an empty record must still be written, or the older one there would be applied
    // later.
    if (!has_slot && dun_index_write_cache_get_count(write_cache) == 0) return nullptr;
    if (cache->file == nullptr) {
        if (errstack_t *error = dun_disk_cache_create_file(cache, log)) return error;
    }
    std::vector<uint8_t> bytes;
    // Fills the gap up to the cycle with empty records. With 2 slots and cycle 5 it writes slots
    // 2, 3 and 4 before the real record.
    for (uint32_t empty = cache->record_count; empty < cycle; ++empty) {
        if (errstack_t *error = dun_disk_cache_write_record(cache, log, empty, nullptr, 0, nullptr, 0, bytes)) {
            return error;
        }
    }
    // Added and removed entries together must fit the record, or the assertion in
    // dun_disk_cache_write_record fires; dun_index_disk_cache_fits answers that beforehand.
    if (errstack_t *error = dun_disk_cache_write_record(
            cache, log, cycle, dun_index_write_cache_get_added(write_cache),
            dun_index_write_cache_get_added_count(write_cache), dun_index_write_cache_get_removed(write_cache),
            dun_index_write_cache_get_removed_count(write_cache), bytes)) {
        return error;
    }
    // Marked only after the write succeeded, so a failure does not make a slot count as pending.
    dun_disk_cache_set_valid(cache, cycle);
    return nullptr;
}

bool dun_index_disk_cache_fits(dun_index_disk_cache_t *cache, uint64_t n) {
    dun_disk_cache_check(cache);
    DiskCacheLock locked(cache);
    // An open file decides by its own capacity, since its records cannot grow when the settings
    // change.
    return n <= (cache->file != nullptr ? cache->record_capacity : dun_disk_cache_settings_capacity(cache->settings));
}

errstack_t *dun_index_disk_cache_read_cycle(dun_index_disk_cache_t *cache, log_t *log, uint32_t cycle, bool keep,
                                            dun_disk_cache_cycle_t *record) {
    dun_disk_cache_check(cache);
    DiskCacheLock locked(cache);
    // Done before the early return, so a null result leaves a usable record: an empty one when the
    // cycle has no pending changes.
    dun_disk_cache_cycle_initialise(record, cache->format == 1);
    if (cache->file == nullptr || cycle >= cache->record_count || !trm_bitmap_test_bit(cache->valid, cycle)) {
        return nullptr;
    }
    std::vector<uint8_t> bytes(cache->record_size);
    uint64_t got = 0;
    errstack_t *error = dun_disk_cache_read_at(cache, log, (uint64_t{cycle} + 1) * cache->record_size, bytes.data(),
                                               bytes.size(), &got);
    if (error != nullptr) {
        // After an error the record is already finalised, and the cycle stays valid for another
        // attempt.
        dun_disk_cache_cycle_finalise(record);
        return error;
    }
    // Only a warning: the missing bytes are zeros, and decoding decides whether the record still
    // holds together.
    if (got < bytes.size()) DUN_LOG(log, LOG_LEVEL_WARNING, "Index disk cache cycle %u is shorter than expected.", cycle);
    dun_disk_cache_decode(log, bytes.data(), cache->record_capacity, cycle, record);
    // A record that failed to decode is consumed as well, so the next commit clears it away. With
    // keep, the same record can be read again.
    if (!keep) dun_disk_cache_consume(cache, cycle);
    return nullptr;
}

bool dun_index_disk_cache_is_empty(dun_index_disk_cache_t *cache) {
    dun_disk_cache_check(cache);
    DiskCacheLock locked(cache);
    // Consumed records do not count, even though their bytes are still in the file.
    return cache->file == nullptr || cache->valid_count == 0;
}

uint64_t dun_index_disk_cache_get_size(dun_index_disk_cache_t *cache) {
    dun_disk_cache_check(cache);
    DiskCacheLock locked(cache);
    return cache->file_bytes;
}

errstack_t *dun_index_disk_cache_read_cycles(dun_index_disk_cache_t *cache, log_t *log, uint32_t first,
                                             uint32_t count, dun_index_disk_cache_buffer_t *buffer) {
    dun_disk_cache_check(cache);
    dun_disk_cache_buffer_check(buffer);
    TRM_ASSERT(count <= buffer->slot_count, "Request for index disk cache cycle at index %u, but buffer only has room for %u.",
               count, buffer->slot_count);
    DiskCacheLock locked(cache);
    buffer->first = first;
    // The buffer was sized from the settings, while the file may have been made with others. The
    // slots are reallocated to the file's size, so that records land at the places
    // dun_index_disk_cache_buffer_get computes.
    if (buffer->record_size != cache->record_size && cache->record_size != 0) {
        mem_aligned_free(buffer->data);
        buffer->data = static_cast<uint8_t *>(
            mem_aligned_alloc(uint64_t{buffer->slot_count} * cache->record_size, DUN_CYCLE_BUCKET_SIZE));
        buffer->record_size = cache->record_size;
    }
    buffer->record_capacity = cache->record_capacity;
    buffer->format = cache->format;
    // Precedes the early returns, so slots from an earlier read cannot be taken for records of the
    // new range.
    trm_bitmap_clear_all(buffer->filled);
    if (cache->file == nullptr || first >= cache->record_count) return nullptr;
    // Starts at count as the mark for no valid record. With count 4 and valid records at 1 and 3,
    // low becomes 1 and high 3.
    uint32_t low = count;
    uint32_t high = 0;
    for (uint32_t i = 0; i < count && first + i < cache->record_count; ++i) {
        if (!trm_bitmap_test_bit(cache->valid, first + i)) continue;
        trm_bitmap_set_bit(buffer->filled, i);
        low = std::min(low, i);
        high = i;
    }
    if (low == count) return nullptr;
    uint64_t got = 0;
    const uint64_t records = uint64_t{high} - low + 1;
    TRM_ASSERT(records <= 0xFFFFFFFF, "Too many cycles to read.");
    // One read spans from the first to the last valid record, 3 records in that example. Slot 2 is
    // read along but stays unfilled, which costs less than a second seek.
    if (errstack_t *error = dun_disk_cache_read_at(cache, log, (uint64_t{first} + low + 1) * cache->record_size,
                                                   buffer->data + uint64_t{low} * buffer->record_size,
                                                   records * cache->record_size, &got)) {
        // A failed read leaves the buffer empty and consumes nothing, so the records can still be
        // read later.
        trm_bitmap_clear_all(buffer->filled);
        return error;
    }
    for (uint32_t i = low; i <= high; ++i) {
        if (trm_bitmap_test_bit(buffer->filled, i)) dun_disk_cache_consume(cache, first + i);
    }
    return nullptr;
}

errstack_t *dun_index_disk_cache_commit(dun_index_disk_cache_t *cache, log_t *log) {
    dun_disk_cache_check(cache);
    DiskCacheLock locked(cache);
    if (cache->file == nullptr) return nullptr;
    // Consumed changes vanish from the file here or below, so the caller must already have made
    // them durable in the cycles. With no valid record left, the whole file can go.
    if (cache->valid_count == 0) return dun_disk_cache_close_and_delete(cache, log);
    // A consumed record left in the file would be applied again at the next open, and its
    // removals could undo what the cycle gained since: it is emptied.
    std::vector<uint8_t> bytes;
    for (uint32_t n = 0; n < cache->record_count; ++n) {
        // Each successful write clears the bit, so a commit that failed part way continues with
        // the remaining records when called again.
        if (!trm_bitmap_test_bit(cache->consumed, n)) continue;
        if (errstack_t *error = dun_disk_cache_write_record(cache, log, n, nullptr, 0, nullptr, 0, bytes)) return error;
    }
    // Follows the emptying, which sets unsynced itself, so one sync covers both new and emptied
    // records. The flag stays set if the sync fails.
    if (cache->unsynced) {
        if (errstack_t *error = file_sync(cache->file)) return dun_wrapper_map_error(error, kDiskCacheStoreFile);
        cache->unsynced = false;
    }
    // Syncing a file does not by itself make its directory entry durable, so a newly created one
    // needs its directory synced too, once.
    if (cache->created) {
        if (errstack_t *error =
                dun_wrapper_sync_directory_of(cache->statistics, log, kDiskCacheStoreFile, dun_disk_cache_path(cache))) {
            return error;
        }
        cache->created = false;
    }
    return nullptr;
}

dun_index_disk_cache_buffer_t *dun_index_disk_cache_buffer_create(const dun_settings_t *settings, uint32_t slots) {
    auto *buffer = static_cast<dun_index_disk_cache_buffer_t *>(trm_mem_alloc(sizeof(dun_index_disk_cache_buffer_t)));
    // A first guess from the settings; dun_index_disk_cache_read_cycles adapts the buffer to the
    // file it meets.
    const uint32_t capacity = dun_disk_cache_settings_capacity(settings);
    const uint32_t size = dun_disk_cache_record_size(capacity);
    *buffer = dun_index_disk_cache_buffer_t{
        DUN_INDEX_DISK_CACHE_BUFFER_GUARD_HEAD,
        capacity,
        size,
        DUN_INDEX_DISK_CACHE_FORMAT,
        slots,
        0xFFFFFFFF,
        trm_bitmap_create(slots),
        static_cast<uint8_t *>(mem_aligned_alloc(uint64_t{slots} * size, DUN_CYCLE_BUCKET_SIZE)),
        DUN_INDEX_DISK_CACHE_BUFFER_GUARD_TAIL};
    return buffer;
}

// Works from the buffer alone and leaves it unchanged, so it needs no cache mutex and a slot can
// be decoded more than once.
void dun_index_disk_cache_buffer_get(dun_index_disk_cache_buffer_t *buffer, log_t *log, uint32_t slot,
                                     dun_disk_cache_cycle_t *record) {
    dun_disk_cache_buffer_check(buffer);
    TRM_ASSERT(slot < buffer->slot_count, "Request for index disk cache cycle at index %u, but buffer only has room for %u.",
               slot, buffer->slot_count);
    dun_disk_cache_cycle_initialise(record, buffer->format == 1);
    // A slot without a valid record yields an empty one, the same answer
    // dun_index_disk_cache_read_cycle gives.
    if (buffer->first == 0xFFFFFFFF || !trm_bitmap_test_bit(buffer->filled, slot)) return;
    // The expected cycle number is rebuilt from the slot: with first 40, slot 3 must hold a record
    // that names cycle 43, or it is treated as corrupt.
    dun_disk_cache_decode(log, buffer->data + uint64_t{slot} * buffer->record_size, buffer->record_capacity,
                          buffer->first + slot, record);
}

void dun_index_disk_cache_buffer_destroy(dun_index_disk_cache_buffer_t *buffer) {
    dun_disk_cache_buffer_check(buffer);
    trm_bitmap_destroy(buffer->filled);
    mem_aligned_free(buffer->data);
    buffer->head_guard = DUN_INDEX_DISK_CACHE_BUFFER_DEAD_HEAD;
    buffer->tail_guard = DUN_INDEX_DISK_CACHE_BUFFER_DEAD_TAIL;
    trm_mem_free(buffer);
}
