// The stitch master: writing ranges of source BLOBs now or deferred, grouped by source, with a
// cache of open sources and the sources of deferred stitches protected in the BLOB tree.
#include "dunmere/lib/dun_stitch_master.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_defer_blob_stitches.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_source_blob.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_cache.h"

// Puts ranges of source BLOBs into the store's BLOB, either at once or through a list of deferred
// stitches. A stitch of known length is offered to the list first. When the list refuses it, it is
// copied at once, followed by the deferred stitches of the same source and then those of the other
// sources. While a source has stitches on the list, its tag sits in protected_blobs with one
// reference from the BLOB tree. Stitch calls come first, then a flush or a cancel, then destroy;
// after an error, destroy accepts the master only once it is cancelled.
struct dun_stitch_master {
    uint32_t head_guard;
    dun_session_handle_t *session;
    uint64_t stitches_written;
    uint64_t time_spent;                   // microseconds
    dun_defer_blob_stitches_t *deferred;
    // Only ever raised: writing or dropping the deferred stitches leaves it as it is.
    uint64_t deferred_end;
    hash_table_t *protected_blobs;         // tag bytes -> dun_blob_record_t * (the tag's reference)
    uint64_t protected_limit;
    int64_t tag_algorithm;
    dun_blob_tree_t *blob_tree;
    dun_statistics_t *statistics;
    // Keys of the deferred list, the protected table and the source cache are raw tags of this
    // many bytes, so a tag pointer handed to them must have that many behind it.
    uint64_t tag_width;
    bool cancelled;
    bool error;
    bool flushed;
    trm_cache_t *source_cache;             // tag bytes -> dun_source_blob_t *, or NULL
    uint64_t cache_capacity;
    uint64_t cached_sources;
    uint64_t totals[2];                    // reads for cut blocklets, blocklets processed
    uint32_t tail_guard;
};

namespace {

// Names the source in the error. The buffer takes two characters for each tag byte and a
// terminator, so a 20-byte tag fills 41 characters.
void stitch_push_error(errstack_t *error, const uint8_t *tag, uint64_t width) {
    char text[2 * DUN_BLOB_TAG_MAX_WIDTH + 1];
    dun_bytes_to_ascii(tag, width, text);
    es_push(error, "Error writing BLOB %s data to new BLOB.", text);
}

// Used by stitch, flush and the deferred end. Cancel, destroy and the remaining getters leave it
// out, so that a failed master can still be questioned and taken down.
void stitch_require_running(const dun_stitch_master_t *master) {
    TRM_ASSERT(!master->error, "Cannot continue after error.");
    TRM_ASSERT(!master->cancelled, "Cannot continue after cancel.");
}

// Sources are closed through here so that their counts reach the master: the counts live in the
// source and have to be added up before it is destroyed.
void stitch_close_source(dun_stitch_master_t *master, dun_source_blob_t *source) {
    dun_source_blob_add_totals(source, master->totals);
    dun_source_blob_destroy(source);
}

// The open source for the tag: from the cache, or opened (and cached when there is a cache).
errstack_t *stitch_get_source(dun_stitch_master_t *master, log_t *log, const uint8_t *tag,
                              dun_source_blob_t **source) {
    TRM_ASSERT(*source == nullptr, "Must be NULL source BLOB.");
    dun_blob_tag_t key;
    dun_blob_tag_initialise(&key, tag, master->tag_width);
    // Without a cache every call opens the source anew, and the caller hands it back through
    // stitch_put_source to be closed.
    if (master->source_cache == nullptr) {
        errstack_t *error = dun_source_blob_create(master->session, log, &key, source);
        dun_blob_tag_finalise(&key);
        return error;
    }
    // A cached source stays owned by the cache, so the caller must not close it; stitch_put_source
    // leaves it alone.
    if (auto **cached = static_cast<dun_source_blob_t **>(trm_cache_get(master->source_cache, tag))) {
        *source = *cached;
        dun_statistics_add(master->statistics, log, DUN_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT, 1);
        dun_blob_tag_finalise(&key);
        return nullptr;
    }
    errstack_t *error = dun_source_blob_create(master->session, log, &key, source);
    dun_blob_tag_finalise(&key);
    // A failed open returns before the eviction below, so it costs no cached source its place.
    if (error != nullptr) return error;
    TRM_ASSERT(master->cached_sources <= master->cache_capacity, "Invalid cached source count.");
    // Makes room by closing the source at the end of the cache. With a capacity of 4 and 4 sources
    // cached, the count goes to 3 here and back to 4 below; for a moment five sources are open.
    if (master->cached_sources == master->cache_capacity) {
        auto **last = static_cast<dun_source_blob_t **>(trm_cache_get_last(master->source_cache, false));
        TRM_ASSERT(last != nullptr, "No old source to remove.");
        dun_source_blob_t *old = *last;
        TRM_ASSERT(trm_cache_peek(master->source_cache, dun_blob_tag_get_data(dun_source_blob_get_tag(old))) != nullptr,
                   "Source BLOB is not in the cache.");
        // The key is the tag inside the old source, so the entry is removed while that source
        // still exists and the source is closed afterwards.
        trm_cache_remove(master->source_cache, dun_blob_tag_get_data(dun_source_blob_get_tag(old)));
        TRM_ASSERT(master->cached_sources > 0, "Cached source BLOB count is zero.");
        master->cached_sources--;
        stitch_close_source(master, old);
    }
    TRM_ASSERT(trm_cache_put(master->source_cache, tag, source) == 1, "The source BLOB cache should not be full.");
    master->cached_sources++;
    return nullptr;
}

// Without a cache the source is closed once the caller is done with it.
void stitch_put_source(dun_stitch_master_t *master, dun_source_blob_t *source) {
    // NULL arrives here when the source could not be opened.
    if (source != nullptr && master->source_cache == nullptr) stitch_close_source(master, source);
}

// Closes the sources while their entries are still in place and clears the cache last. Between the
// two the entries point to destroyed sources, so no lookup may come in between.
void stitch_empty_cache(dun_stitch_master_t *master) {
    TRM_ASSERT(master->source_cache != nullptr, "The source BLOB cache is disabled.");
    trm_cache_iterator_t iterator;
    trm_cache_iterator_initialise(master->source_cache, TRM_CACHE_FROM_FRONT, &iterator);
    while (auto **cached = static_cast<dun_source_blob_t **>(trm_cache_iterator_next(&iterator))) {
        TRM_ASSERT(master->cached_sources > 0, "Cached count must not be zero.");
        master->cached_sources--;
        stitch_close_source(master, *cached);
    }
    trm_cache_iterator_finalise(&iterator);
    TRM_ASSERT(master->cached_sources == 0, "Cached count must be zero.");
    trm_cache_clear(master->source_cache);
}

// Runs one copy and adds its duration to time_spent, also when it fails. Opening the source is not
// part of that time.
errstack_t *stitch_copy(dun_stitch_master_t *master, dun_source_blob_t *source, log_t *log, dun_store_parsed_t *store,
                        dun_tag_calculator_t *calculator, uint64_t offset, uint64_t length, bool allow_corrupt,
                        uint64_t *bytes, bool *corrupt) {
    const uint64_t started = dt_monotonic_us();
    errstack_t *error =
        dun_source_blob_write(source, log, store, calculator, offset, length, allow_corrupt, bytes, corrupt);
    master->time_spent += dt_monotonic_us() - started;
    return error;
}

void stitch_release_protection(dun_stitch_master_t *master, const uint8_t *tag) {
    auto **record = static_cast<dun_blob_record_t **>(hash_table_find(master->protected_blobs, tag));
    TRM_ASSERT(record != nullptr, "Source BLOB not protected.");
    // The record pointer is stored in the table entry, so it is used before the entry is removed.
    dun_blob_tree_release_tag(master->blob_tree, *record, tag);
    TRM_ASSERT(hash_table_remove(master->protected_blobs, tag), "Source BLOB not protected.");
}

// Writes the stitches deferred for the source, oldest first, each at its own target position.
errstack_t *stitch_write_deferred(dun_stitch_master_t *master, dun_source_blob_t *source, log_t *log,
                                  dun_store_parsed_t *store, dun_tag_calculator_t *calculator, bool *corrupt) {
    // The tag points into the source, which therefore has to stay open until the end of this
    // method. The source must be a protected one, since its protection is released below.
    const uint8_t *tag = dun_blob_tag_get_data(dun_source_blob_get_tag(source));
    uint64_t offset = 0, destination = 0, length = 0;
    uint8_t allow_corrupt = 0;
    errstack_t *error = nullptr;
    while (error == nullptr &&
           dun_defer_blob_stitches_take(master->deferred, tag, &offset, &destination, &length, &allow_corrupt)) {
        // Moves the store to the place noted when the stitch was deferred. A stitch noted at 4096
        // is written at 4096, wherever the store has got to since.
        dun_store_parsed_set_length(store, destination);
        uint64_t written = 0;
        bool was_corrupt = false;
        // The bytes written are not passed on, because the caller was given the stitch's length
        // when it was deferred.
        error = stitch_copy(master, source, log, store, calculator, offset, length, allow_corrupt != 0, &written,
                            &was_corrupt);
        if (error == nullptr) {
            master->stitches_written++;
            dun_statistics_add(master->statistics, log, DUN_STAT_BLOB_STITCH_DEFERRED_COUNT, 1);
        }
        // Only ever raised, so a later intact stitch does not hide an earlier corrupt one.
        if (was_corrupt) *corrupt = true;
    }
    // After an error stitches may be left on the list. The protection then stays, and a cancel
    // releases it.
    if (!dun_defer_blob_stitches_has(master->deferred, tag)) stitch_release_protection(master, tag);
    return error;
}

// Takes one source per round and writes all its stitches, which removes it from the list, so that
// the next round finds another. The first failure ends the loop and leaves the remaining sources
// listed and protected.
errstack_t *stitch_flush_deferred(dun_stitch_master_t *master, log_t *log, dun_store_parsed_t *store,
                                  dun_tag_calculator_t *calculator) {
    // A copy of its own, because the error text still needs the tag after the source may have been
    // closed.
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    bool corrupt = false;
    while (dun_defer_blob_stitches_first_source(master->deferred, tag)) {
        errstack_t *error = dun_store_parsed_release(store, log);
        dun_source_blob_t *source = nullptr;
        if (error == nullptr) error = stitch_get_source(master, log, tag, &source);
        if (error == nullptr) error = stitch_write_deferred(master, source, log, store, calculator, &corrupt);
        // The store gives its clusters back after a failure too; if both steps fail, the earlier
        // error is the one returned.
        error = es_keep_first(error, dun_store_parsed_release(store, log));
        stitch_put_source(master, source);
        if (error != nullptr) {
            stitch_push_error(error, tag, master->tag_width);
            return error;
        }
    }
    return nullptr;
}

// Releases the references without writing anything. Entries stay in the table during the walk and
// are cleared together afterwards, so the iterator does not run over a changing table.
void stitch_drop_deferred(dun_stitch_master_t *master) {
    dun_defer_blob_stitches_clear(master->deferred);
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    uint64_t position = 0;
    hash_table_iterator_first(master->protected_blobs, &position);
    void *data = nullptr;
    while (const void *key = hash_table_iterator_next(master->protected_blobs, &position, &data)) {
        memcpy(tag, key, master->tag_width);
        dun_blob_tree_release_tag(master->blob_tree, *static_cast<dun_blob_record_t **>(data), tag);
    }
    hash_table_clear(master->protected_blobs);
}

}  // namespace

// Each public method calls this on entry, and create calls it last, which is where a pool with the
// refused tag type is stopped.
void dun_stitch_master_check(const dun_stitch_master_t *master) {
    TRM_ASSERT(master != nullptr, "Stitch master is NULL");
    TRM_ASSERT(master->head_guard == DUN_STITCH_MASTER_GUARD_HEAD, "Stitch master Mag1.");
    TRM_ASSERT(master->deferred != nullptr, "Defer stitches object is NULL.");
    TRM_ASSERT(master->protected_blobs != nullptr, "Protected BLOBs hash table is NULL.");
    TRM_ASSERT(master->tail_guard == DUN_STITCH_MASTER_GUARD_TAIL, "Stitch master Mag2.");
    TRM_ASSERT(master->tag_algorithm != DUN_SETTINGS_TAG_HASH,
               "Writing another BLOB's data is not supported with the current BLOB tag type.");
}

dun_stitch_master_t *dun_stitch_master_create(dun_session_handle_t *session, uint64_t stitch_count,
                                              uint64_t source_count) {
    auto *transaction = static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    auto *master = static_cast<dun_stitch_master_t *>(trm_mem_alloc(sizeof(dun_stitch_master_t)));
    // The zeroes are the starting state: no cache, nothing counted, and neither cancelled, failed
    // nor flushed.
    memset(static_cast<void *>(master), 0, sizeof *master);
    master->head_guard = DUN_STITCH_MASTER_GUARD_HEAD;
    master->session = session;
    master->tag_width = dun_dunmere_get_tag_width(pool);
    master->deferred = dun_defer_blob_stitches_create(source_count, stitch_count, master->tag_width);
    master->protected_limit = source_count;
    // The table is created for at least one entry even when source_count is 0; protected_limit
    // keeps the real limit.
    master->protected_blobs = hash_table_create(HASH_TABLE_LINEAR, source_count > 0 ? source_count : 1,
                                                master->tag_width, sizeof(dun_blob_record_t *));
    master->tag_algorithm = dun_settings_get_integer(settings, DUN_SETTING_BLOBTag);
    master->blob_tree = dun_dunmere_get_blob_tree(pool);
    master->statistics = dun_dunmere_get_statistics(pool);
    const int64_t cached = dun_settings_get_integer(settings, DUN_SETTING_CachedBLOBStitchSources);
    // Zero or a negative setting leaves source_cache NULL, which the other methods read as no
    // caching.
    if (cached > 0) {
        master->cache_capacity = static_cast<uint64_t>(cached);
        master->source_cache =
            trm_cache_create(master->cache_capacity, master->tag_width, sizeof(dun_source_blob_t *), TRM_CACHE_LRU);
    }
    master->tail_guard = DUN_STITCH_MASTER_GUARD_TAIL;
    dun_stitch_master_check(master);
    return master;
}

errstack_t *dun_stitch_master_stitch(dun_stitch_master_t *master, dun_store_parsed_t *store,
                                     dun_tag_calculator_t *calculator, log_t *log, const dun_blob_tag_t *tag,
                                     bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t *bytes,
                                     bool *corrupt) {
    dun_stitch_master_check(master);
    stitch_require_running(master);
    TRM_ASSERT(dun_blob_tag_get_length(tag) == master->tag_width, "Invalid BLOB tag width.");
    const uint8_t *key = dun_blob_tag_get_data(tag);
    *bytes = 0;
    *corrupt = false;
    // Taken before any write, because the deferred writes further down move the store's position.
    const uint64_t position = dun_store_parsed_get_length(store);
    bool flush_after = false;
    // A length of 0 stands for the rest of the source, which is not known before the source is
    // opened. Such a stitch cannot report its bytes at once, so it is written now.
    if (length != 0) {
        dun_blob_record_t *reference = nullptr;
        // The reference is taken before the stitch goes on the list, so that no listed stitch is
        // without protection. A source that is already protected keeps its single reference,
        // however many stitches it has.
        if (hash_table_find(master->protected_blobs, key) == nullptr) {
            reference = dun_blob_tree_reference_tag(master->blob_tree, key);
        }
        if (dun_defer_blob_stitches_add(master->deferred, key, master->tag_width, offset, position, length,
                                        allow_corrupt ? 1 : 0)) {
            if (reference != nullptr) {
                TRM_ASSERT(hash_table_get_count(master->protected_blobs) < master->protected_limit,
                           "Too many BLOBs are protected.");
                TRM_ASSERT(hash_table_insert_new(master->protected_blobs, key, &reference),
                           "Too many BLOBs are protected.");
            }
            *bytes = length;
            // A stitch of 500 bytes at 1000 gives 1500; a later one of 300 bytes at 200 ends at
            // 500 and changes nothing. The store's position is not moved, so the caller learns
            // from *bytes how far the stitch reaches.
            if (position + length > master->deferred_end) master->deferred_end = position + length;
            master->error = false;
            return nullptr;
        }
        // Gives back only the reference taken above. One held for earlier stitches of the same
        // source belongs to the table.
        if (reference != nullptr) dun_blob_tree_release_tag(master->blob_tree, reference, key);
        // The list would take no more, so it is emptied after this stitch and later ones can be
        // deferred again.
        flush_after = true;
    }

    errstack_t *error = dun_store_parsed_release(store, log);
    dun_source_blob_t *source = nullptr;
    if (error == nullptr) error = stitch_get_source(master, log, key, &source);
    if (error == nullptr) {
        error = stitch_copy(master, source, log, store, calculator, offset, length, allow_corrupt, bytes, corrupt);
        if (error == nullptr) {
            master->stitches_written++;
            // The source is open now, so its waiting stitches are written along with this one.
            // They reposition the store, so its length on return need not be the end of this
            // stitch.
            if (dun_defer_blob_stitches_has(master->deferred, key)) {
                error = stitch_write_deferred(master, source, log, store, calculator, corrupt);
            }
        }
    }
    error = es_keep_first(error, dun_store_parsed_release(store, log));
    stitch_put_source(master, source);
    if (error == nullptr && flush_after) {
        error = stitch_flush_deferred(master, log, store, calculator);
        // The flush has already named the source that failed. Returning here keeps this stitch's
        // tag, which was written, out of the error.
        if (error != nullptr) {
            master->error = true;
            return error;
        }
    }
    if (error != nullptr) {
        stitch_push_error(error, key, master->tag_width);
        master->error = true;
    }
    return error;
}

// The cached sources are closed whether or not the writes succeed, but only success marks the
// master flushed. After a failure the remaining stitches and protections wait for a cancel.
errstack_t *dun_stitch_master_flush(dun_stitch_master_t *master, dun_store_parsed_t *store,
                                    dun_tag_calculator_t *calculator, log_t *log) {
    dun_stitch_master_check(master);
    stitch_require_running(master);
    errstack_t *error = stitch_flush_deferred(master, log, store, calculator);
    if (error != nullptr) master->error = true;
    if (master->source_cache != nullptr) stitch_empty_cache(master);
    if (error == nullptr) master->flushed = true;
    return error;
}

// Allowed after an error, being the way out of one. The error flag stays set; destroy accepts it
// together with the cancelled flag.
void dun_stitch_master_cancel(dun_stitch_master_t *master) {
    dun_stitch_master_check(master);
    stitch_drop_deferred(master);
    master->cancelled = true;
    if (master->source_cache != nullptr) stitch_empty_cache(master);
}

uint64_t dun_stitch_master_get_deferred_end(const dun_stitch_master_t *master) {
    dun_stitch_master_check(master);
    stitch_require_running(master);
    return master->deferred_end;
}

// Sources still open in the cache are missing from these numbers until a flush, a cancel or an
// eviction closes them.
void dun_stitch_master_get_totals(const dun_stitch_master_t *master, uint64_t totals[2]) {
    dun_stitch_master_check(master);
    totals[0] = master->totals[0];
    totals[1] = master->totals[1];
}

// Counts immediate and deferred stitches alike, the deferred ones only once they are written.
uint64_t dun_stitch_master_get_stitches_written(const dun_stitch_master_t *master) {
    dun_stitch_master_check(master);
    return master->stitches_written;
}

bool dun_stitch_master_is_flushed(const dun_stitch_master_t *master) {
    dun_stitch_master_check(master);
    return master->flushed;
}

bool dun_stitch_master_is_cancelled(const dun_stitch_master_t *master) {
    dun_stitch_master_check(master);
    return master->cancelled;
}

bool dun_stitch_master_has_error(const dun_stitch_master_t *master) {
    dun_stitch_master_check(master);
    return master->error;
}

void dun_stitch_master_destroy(dun_stitch_master_t *master, log_t *log) {
    if (master == nullptr) return;
    dun_stitch_master_check(master);
    TRM_ASSERT(!master->error || master->cancelled, "Stitches must be cancelled on error.");
    // Trips when stitches were deferred and neither flushed nor cancelled, since their sources
    // would stay referenced in the tree.
    TRM_ASSERT(hash_table_get_count(master->protected_blobs) == 0, "All stitches must be cancelled or flushed.");
    TRM_ASSERT(master->cached_sources == 0, "All cached source BLOBs must be removed.");
    hash_table_destroy(master->protected_blobs);
    dun_defer_blob_stitches_destroy(master->deferred);
    if (master->source_cache != nullptr) trm_cache_destroy(master->source_cache);
    // A cancelled master, or one that wrote nothing, leaves no trace in the statistics.
    if (!master->cancelled && master->stitches_written > 0) {
        dun_statistics_add_bucketed(master->statistics, log, DUN_STAT_BLOB_STITCH_COUNT_ARRAY,
                                    master->stitches_written, 1);
        dun_statistics_add_bucketed(master->statistics, log, DUN_STAT_BLOB_STITCH_TIME, master->time_spent, 1);
    }
    // Overwritten so that a stale pointer fails the check for as long as the freed memory keeps
    // these values.
    master->head_guard = DUN_STITCH_MASTER_DEAD_HEAD;
    master->tail_guard = DUN_STITCH_MASTER_DEAD_TAIL;
    trm_mem_free(master);
}
