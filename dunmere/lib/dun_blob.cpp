// The BLOB object: creation, appends, saves and header writes, delete, reload, reference counts,
// tag locks and header fields. Reading by number or offset is in dun_blob_position.cpp.
#include "dunmere/lib/dun_blob.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_map.h"
#include "dunmere/lib/dun_blob_private.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_strand.h"

// ---------------------------------------------------------------------------------------
// Shared steps

void dun_blob_check(const dun_blob_t *blob) {
    // The guards at the two ends of the struct catch a pointer that is not a live BLOB.
    // dun_blob_destroy overwrites both with other values, so a late call on a destroyed object
    // asserts here as long as its memory has not been reused.
    TRM_ASSERT(blob != nullptr, "BLOB is NULL.");
    TRM_ASSERT(blob->head_guard == DUN_BLOB_GUARD_HEAD, "BLOB mag1.");
    TRM_ASSERT(blob->tail_guard == DUN_BLOB_GUARD_TAIL, "BLOB mag2.");
}

void dun_blob_assert_not_deleted(const dun_blob_t *blob) { TRM_ASSERT(!blob->deleted, "BLOB is deleted."); }

// Holds the object's mutex for a scope. The guards are checked before the mutex is touched, so a
// bad pointer asserts instead of locking garbage. The public functions take a hold on entry; the
// helpers they share, such as dun_blob_write_header and dun_blob_reload, take none and rely on the
// caller's.
DunBlobHold::DunBlobHold(dun_blob_t *blob) : blob_(blob) {
    dun_blob_check(blob);
    trm_mutex_lock(&blob->mutex);
}

// Unlocks unconditionally, so a function that drops the mutex while a hold is alive, as
// dun_blob_lock does around its wait, must have taken it again before it returns.
DunBlobHold::~DunBlobHold() { trm_mutex_unlock(&blob_->mutex); }

// Tells the other copies of this BLOB that the stored one changed: they compare the counter in the
// shared space record with their own snapshot and reload on a difference. Keeping the new value as
// this copy's snapshot stops it from reloading its own write. Before the first write there is no
// space record, hence the on_disk test.
void dun_blob_bump_snapshot(dun_blob_t *blob) {
    if (blob->on_disk) {
        blob->snapshot = dun_blob_space_bump_change_counter(blob->space_record);
    }
}

namespace {

// The window after its records went to disk: it starts after them, empty.
void dun_blob_advance_window(dun_blob_t *blob) {
    // The start must move before the count is cleared, since it is computed from that count: a
    // window starting at record 1000 with 24 records becomes an empty one starting at 1024, the
    // index of the next record to append.
    blob->window_start += dun_blob_blocklet_list_get_count(blob->window);
    dun_blob_blocklet_list_set_count(blob->window, 0);
    blob->blocklets_modified = false;
}

// The two flags serve different ends: header_modified makes the next dun_blob_write_header write,
// while unsaved makes dun_blob_unlock assert if the change has not been saved by then.
void dun_blob_mark_changed(dun_blob_t *blob) {
    blob->header_modified = true;
    blob->unsaved = true;
}

uint32_t dun_blob_instance_serial(const dun_blob_store_t *store) { return trm_strand_get_serial(store->strand); }

// Writes the header: creates the BLOB when it is not on disk, replaces the stored header when
// the tag changed since, else updates it.
errstack_t *dun_blob_write_header(dun_blob_t *blob, bool deferred, bool force, log_t *log) {
    // An unchanged header that is already stored costs no write; force overrides this. A BLOB not
    // on disk yet always goes on, even with nothing modified, because it has to be created.
    if (blob->on_disk && !blob->header_modified && !force) {
        return nullptr;
    }
    const uint8_t *tag = dun_blob_header_get_tag(blob->header);
    if (!blob->on_disk) {
        // Until the first write both store and space_record are null, and a successful create sets
        // both. Either one being set here means on_disk no longer agrees with them.
        TRM_ASSERT(blob->store == nullptr, "Attempt to recreate BLOB store.");
        TRM_ASSERT(blob->space_record == nullptr, "BLOB tag has a record, but not written to disk yet.");
        blob->unsaved = false;
        // The reference on the tag's space record is taken before the store is created and given
        // back if that fails. blob->space_record is assigned only after success, so a failed
        // create leaves it null and the asserts above still hold on a second try.
        dun_blob_record_t *record = dun_blob_space_reference(blob->space, tag);
        const bool with_records = dun_blob_blocklet_list_get_count(blob->window) > 0;
        dun_blob_store_t *store = nullptr;
        // Records waiting in the window are written together with the new header; the window then
        // counts as written and is advanced. With an empty window null is passed and the header is
        // created alone.
        errstack_t *error = dun_blob_store_create(blob->sub_tree, blob->header, with_records ? blob->window : nullptr,
                                                  log, &store);
        if (error != nullptr) {
            dun_blob_space_release(blob->space, record, tag);
            return error;
        }
        blob->store = store;
        if (with_records) {
            dun_blob_advance_window(blob);
        }
        if (dun_blob_header_test_flag(blob->header, DUN_BLOB_FLAG_FULL_HASH)) {
            dun_statistics_add2(blob->statistics, log, DUN_STAT_DATA_BLOBS, 1, DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES,
                                1);
        } else {
            dun_statistics_add(blob->statistics, log, DUN_STAT_DATA_BLOBS, 1);
        }
        blob->space_record = record;
        // registered_tag is the tag under which the BLOB is stored and referenced in the space,
        // whereas the header's tag may already be a newer one. Comparing the two is how a later
        // call tells a plain update from a change of tag.
        memcpy(blob->registered_tag, tag, blob->tag_width);
    } else if (memcmp(tag, blob->registered_tag, blob->tag_width) == 0) {
        errstack_t *error = dun_blob_store_update_header(blob->store, blob->header, deferred, log);
        if (error != nullptr) {
            return error;
        }
        // A deferred update leaves unsaved set, so dun_blob_unlock still refuses to let go of the
        // lock.
        blob->unsaved = deferred;
    } else {
        blob->unsaved = false;
        // The new tag's record is referenced while the old one is still held, and the old one is
        // released only after the stored header was replaced and the lock moved. If the
        // replacement fails, giving back the new reference leaves the BLOB registered under its
        // old tag as before.
        dun_blob_record_t *record = dun_blob_space_reference(blob->space, tag);
        errstack_t *error = dun_blob_store_replace_header(blob->store, blob->header, log);
        if (error != nullptr) {
            dun_blob_space_release(blob->space, record, tag);
            return error;
        }
        // A lock held on the old tag moves with the BLOB to its new tag.
        if (blob->lock_type != DUN_BLOB_LOCK_UNLOCKED) {
            dun_blob_space_move_lock(blob->space, blob->space_record, blob->registered_tag, record, tag,
                                     blob->lock_type);
        }
        dun_blob_space_release(blob->space, blob->space_record, blob->registered_tag);
        blob->space_record = record;
        memcpy(blob->registered_tag, tag, blob->tag_width);
        // The snapshot belonged to the old tag's record. Change counters of different records
        // cannot be compared, so it starts again from the new record's counter.
        blob->snapshot = dun_blob_space_get_change_counter(record);
    }
    blob->on_disk = true;
    blob->header_modified = false;
    // The stored instance's serial number, which a create or a replacement under a new key
    // gives afresh: a reload finds this instance by it among others of the same tag.
    dun_blob_header_set_serial_number(blob->header, dun_blob_instance_serial(blob->store));
    return nullptr;
}

// Reloads header and store from the stored instance with the header's serial number.
errstack_t *dun_blob_reload(dun_blob_t *blob, log_t *log) {
    TRM_ASSERT(blob->header != nullptr && blob->on_disk, "Attempt to reload a BLOB that doesn't exist on disk.");
    dun_blob_bplus_iterator_t *iterator = nullptr;
    // The search goes by registered_tag, not by the header's tag, which dun_blob_set_tag may have
    // changed without the stored instance having moved yet. Several instances can share a tag, so
    // the loop walks them until the serial number fits.
    errstack_t *error = dun_blob_bplus_iterator_create(blob->sub_tree, DUN_BLOB_BPLUS_ITERATE_KEY,
                                                       DUN_BLOB_BPLUS_FORWARD, blob->registered_tag, log, &iterator);
    const uint32_t serial = dun_blob_header_get_serial_number(blob->header);
    dun_blob_store_t *store = nullptr;
    while (error == nullptr && !dun_blob_bplus_iterator_is_end(iterator)) {
        if (dun_blob_bplus_iterator_get_serial_number(iterator) == serial) {
            error = dun_blob_bplus_iterator_open_store(iterator, log, &store);
            break;
        }
        error = dun_blob_bplus_iterator_advance(iterator, log);
    }
    // Destroyed before the error is looked at, so that the iterator is freed on the failing paths
    // as well.
    if (iterator != nullptr) {
        dun_blob_bplus_iterator_destroy(iterator);
    }
    if (error != nullptr) {
        return error;
    }
    if (store == nullptr) {
        return es_create(DUN_ERROR_BLOB_NOT_FOUND, "BLOB has been deleted.");
    }
    // The old store and header are given up only now that the new store is open; each earlier
    // return leaves the object as it was. Header changes not yet written are lost here, which is
    // why header_modified is cleared.
    if (blob->store != nullptr) {
        dun_blob_store_close(blob->store);
    }
    dun_blob_header_destroy(blob->header);
    blob->store = store;
    blob->header = dun_blob_store_get_header(store);
    blob->header_modified = false;
    blob->snapshot = dun_blob_space_get_change_counter(blob->space_record);
    return nullptr;
}

// Reloads when another copy wrote the BLOB since this one last looked.
errstack_t *dun_blob_reload_if_changed(dun_blob_t *blob, log_t *log) {
    // The counter is read before the reload, and this earlier value is what ends up in the
    // snapshot. If another copy writes while the reload runs, the counter has moved past the
    // snapshot and the next check reloads again; storing a later value could hide that write.
    const uint32_t counter = dun_blob_space_get_change_counter(blob->space_record);
    if (counter == blob->snapshot) {
        return nullptr;
    }
    errstack_t *error = dun_blob_reload(blob, log);
    if (error == nullptr) {
        blob->snapshot = counter;
    }
    return error;
}

dun_blob_t *dun_blob_construct(dun_settings_t *settings, dun_statistics_t *statistics, dun_blob_space_t *space,
                               dun_blob_bplus_tree_t *sub_tree, dun_blob_header_t *header, dun_blob_store_t *store) {
    // Value initialisation leaves the remaining members zero: not on disk, not deleted, nothing
    // modified, no space record, and a window starting at record 0. dun_blob_open then fills in
    // what a stored BLOB needs.
    auto *blob = new dun_blob{};
    blob->head_guard = DUN_BLOB_GUARD_HEAD;
    blob->settings = settings;
    blob->statistics = statistics;
    blob->header = header;
    blob->space = space;
    blob->sub_tree = sub_tree;
    blob->store = store;
    // The hash width and the unfiltered lengths of the window are read from the header once, here.
    // Flags that decide them must be set in the header before this function is called, as
    // dun_blob_create does.
    const uint64_t width = dun_blob_header_get_hash_width(header, settings);
    const bool unfiltered = dun_blob_header_test_flag(header, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR);
    // Capacity counts records, not bytes: it is how many records of this hash width the
    // BlockletBufferSize setting allows. It has to be at least 1, as the append loops rely on a
    // flushed window having room.
    blob->window_capacity = dun_blob_blocklet_records_per_buffer(
        width, UINT64_MAX, static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BlockletBufferSize)));
    blob->window = dun_blob_blocklet_list_create(width, unfiltered);
    dun_blob_blocklet_list_reserve(blob->window, blob->window_capacity);
    blob->tag_width = dun_blob_header_get_tag_width(header);
    blob->registered_tag = new uint8_t[blob->tag_width];
    memcpy(blob->registered_tag, dun_blob_header_get_tag(header), blob->tag_width);
    blob->lock_type = DUN_BLOB_LOCK_UNLOCKED;
    blob->map = dun_blob_map_create();
    trm_mutex_initialise(&blob->mutex, "BLOB struct mutex", TRM_MUTEX_LEVEL_ANY);
    blob->tail_guard = DUN_BLOB_GUARD_TAIL;
    return blob;
}

// One object holds at most one tag lock at a time; a second request asserts instead of nesting,
// and a change of type goes through dun_blob_change_lock. Called with the object's mutex held.
void dun_blob_check_lock_request(const dun_blob_t *blob, dun_blob_lock_type_t type) {
    TRM_ASSERT(blob->lock_type == DUN_BLOB_LOCK_UNLOCKED, "BLOB is already locked for %s.",
               dun_blob_lock_type_name(blob->lock_type));
    TRM_ASSERT(type != DUN_BLOB_LOCK_UNLOCKED, "lock_type indicate to unlock the BLOB, use unlock function.");
    dun_blob_assert_not_deleted(blob);
}

// Appends go after the last record. A window holding records read back from disk is given up
// first: writing it back with appended records would rewrite a stored list at another length.
void dun_blob_window_to_end(dun_blob_t *blob) {
    // A modified window already ends at the last record, since its records were appended there, so
    // it is left alone. An unmodified one may stand anywhere after a read and is moved: with 500
    // records in the header it becomes empty and starts at 500.
    if (!blob->blocklets_modified) {
        blob->window_start = dun_blob_header_get_blocklet_count(blob->header);
        dun_blob_blocklet_list_set_count(blob->window, 0);
    }
}

// Appends `count` records of `list` from `first` to the window, which has room for them, and
// accounts them in the header.
void dun_blob_take_records(dun_blob_t *blob, const dun_blob_blocklet_list_t *list, uint64_t first, uint64_t count) {
    // The records are read back from the window, behind those it already held, so the header
    // accounts them as the window stores them. With 10 records present and 5 appended, the loop
    // reads positions 10 to 14.
    const uint64_t at = dun_blob_blocklet_list_get_count(blob->window);
    dun_blob_blocklet_list_append_range(blob->window, list, first, count);
    dun_blob_blocklet_t *record = dun_blob_blocklet_list_new_blocklet(blob->window);
    for (uint64_t i = 0; i < count; ++i) {
        dun_blob_blocklet_list_get(blob->window, at + i, record);
        dun_blob_header_add_blocklet(blob->header, dun_blob_blocklet_get_position(record),
                                     dun_blob_blocklet_get_flags(record), dun_blob_blocklet_get_length(record),
                                     dun_blob_blocklet_get_unfiltered_length(record));
    }
    dun_blob_blocklet_destroy(record);
    dun_blob_mark_changed(blob);
    blob->blocklets_modified = true;
}

// The result is unsigned, so the window must never hold more than window_capacity records; the
// appending functions keep to this by asking for room first and taking no more than there is.
uint64_t dun_blob_window_room(const dun_blob_t *blob) {
    return blob->window_capacity - dun_blob_blocklet_list_get_count(blob->window);
}

}  // namespace

// Writes the window's new records. A BLOB not on disk yet is created first, and that create
// already takes the window along. The caller holds the mutex and bumps the snapshot afterwards,
// since this function does not.
errstack_t *dun_blob_flush_blocklets(dun_blob_t *blob, log_t *log) {
    if (!blob->blocklets_modified) {
        return nullptr;
    }
    if (!blob->on_disk) {
        // A partial BLOB goes to disk under the zero tag; its tag stays in the header for later.
        const bool partial = dun_blob_header_test_flag(blob->header, DUN_BLOB_FLAG_PARTIAL);
        std::vector<uint8_t> kept;
        if (partial) {
            const uint8_t *tag = dun_blob_header_get_tag(blob->header);
            kept.assign(tag, tag + blob->tag_width);
            const std::vector<uint8_t> zero(blob->tag_width, 0);
            dun_blob_header_set_tag(blob->header, zero.data());
        }
        errstack_t *error = dun_blob_write_header(blob, false, false, log);
        // The real tag is put back before the error is checked, so a failed write does not leave
        // the zero tag in the header. header_modified is set again because the successful write
        // cleared it; the next header write then finds the header's tag different from
        // registered_tag and moves the stored BLOB to it.
        if (partial) {
            dun_blob_header_set_tag(blob->header, kept.data());
            blob->header_modified = true;
        }
        if (error != nullptr) {
            return error;
        }
    }
    // Tested again because the create above wrote the records and cleared the flag. Only a BLOB
    // that was already on disk still has them pending here.
    if (blob->blocklets_modified) {
        if (errstack_t *error = dun_blob_store_write_blocklets(blob->store, blob->window_start, blob->window, log)) {
            return error;
        }
        dun_blob_advance_window(blob);
    }
    return nullptr;
}

// Returns with at least one free place in the window or with an error. The window is written out
// only when it is completely full, so short appends gather in memory until a save or until the
// capacity is reached. A flush changes the stored BLOB, so other copies are told at once.
errstack_t *dun_blob_make_window_room(dun_blob_t *blob, log_t *log) {
    if (dun_blob_window_room(blob) > 0) {
        return nullptr;
    }
    errstack_t *error = dun_blob_flush_blocklets(blob, log);
    if (error == nullptr) {
        dun_blob_bump_snapshot(blob);
    }
    return error;
}

// ---------------------------------------------------------------------------------------
// Creation and destruction

dun_blob_t *dun_blob_create(dun_settings_t *settings, dun_statistics_t *statistics, log_t *log,
                            dun_blob_space_t *space, dun_blob_bplus_tree_t *sub_tree, uint64_t hash_width,
                            bool support_non_linear) {
    TRM_ASSERT(sub_tree != nullptr, "NULL BLOB B+ tree object.");
    TRM_ASSERT(space != nullptr, "NULL BLOB space object.");
    dun_blob_header_t *header = dun_blob_header_create(settings);
    // A given width decides by itself: 32 asks for full hashes and 8 does not, whatever the
    // settings say. Only width 0 leaves the choice to BLOBStoresFullHash.
    const bool full = hash_width > 8 ||
                      (hash_width == 0 && dun_settings_get_integer(settings, DUN_SETTING_BLOBStoresFullHash) == 1);
    if (full) {
        dun_blob_header_set_flag(header, log, DUN_BLOB_FLAG_FULL_HASH, true);
    }
    if (support_non_linear) {
        dun_blob_header_set_flag(header, log, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
    }
    // Both flags above must be in the header by now, because the window is laid out from them. The
    // object has no store yet, so nothing is written until the first flush, save or full window.
    dun_blob_t *blob = dun_blob_construct(settings, statistics, space, sub_tree, header, nullptr);
    dun_blob_header_set_flag(header, log, DUN_BLOB_FLAG_PARTIAL, true);
    // Nothing is registered in the space yet, so the header's tag that the constructor copied is
    // cleared again.
    memset(blob->registered_tag, 0, blob->tag_width);
    return blob;
}

// Wraps a BLOB found in the tree. The object takes over header, store, the reference on the record
// and the lock named by lock_type: dun_blob_destroy closes, frees, releases and unlocks them. The
// caller must therefore already hold that lock, or pass the unlocked type.
dun_blob_t *dun_blob_open(dun_settings_t *settings, dun_statistics_t *statistics, dun_blob_space_t *space,
                          dun_blob_record_t *record, dun_blob_lock_type_t lock_type, dun_blob_bplus_tree_t *sub_tree,
                          dun_blob_header_t *header, dun_blob_store_t *store) {
    TRM_ASSERT(sub_tree != nullptr, "NULL BLOB B+ tree object.");
    TRM_ASSERT(space != nullptr, "NULL BLOB space object.");
    TRM_ASSERT(record != nullptr, "NULL BLOB record.");
    TRM_ASSERT(header != nullptr, "NULL BLOB BLOB header.");
    TRM_ASSERT(store != nullptr, "NULL BLOB store object.");
    dun_blob_t *blob = dun_blob_construct(settings, statistics, space, sub_tree, header, store);
    blob->on_disk = true;
    blob->space_record = record;
    blob->lock_type = lock_type;
    blob->snapshot = dun_blob_space_get_change_counter(record);
    return blob;
}

void dun_blob_destroy(dun_blob_t *blob) {
    dun_blob_check(blob);
    TRM_ASSERT(blob->header != nullptr, "NULL BLOB header object.");
    // Taking the mutex waits for a call still running in another thread to leave. The head guard
    // is overwritten right after, so calls that start later fail their check.
    trm_mutex_lock(&blob->mutex);
    blob->head_guard = DUN_BLOB_DEAD_HEAD;
    dun_blob_map_destroy(blob->map);
    // The unlock comes before the release, because the lock is reached through the record, and
    // both need registered_tag, which is freed only afterwards. Changes still in the window or the
    // header are not written here; they are lost unless dun_blob_save ran before.
    if (blob->space_record != nullptr) {
        if (blob->lock_type != DUN_BLOB_LOCK_UNLOCKED) {
            dun_blob_space_unlock(blob->space, blob->space_record, blob->registered_tag, blob->lock_type);
        }
        dun_blob_space_release(blob->space, blob->space_record, blob->registered_tag);
    }
    delete[] blob->registered_tag;
    dun_blob_header_destroy(blob->header);
    if (blob->store != nullptr) {
        dun_blob_store_close(blob->store);
    }
    dun_blob_blocklet_list_destroy(blob->window);
    trm_mutex_unlock(&blob->mutex);
    trm_mutex_finalise(&blob->mutex);
    blob->tail_guard = DUN_BLOB_DEAD_TAIL;
    delete blob;
}

// ---------------------------------------------------------------------------------------
// Writing

errstack_t *dun_blob_append_blocklet(dun_blob_t *blob, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                     const void *hash, uint64_t hash_width, uint32_t length,
                                     uint32_t unfiltered_length, uint32_t blocklet_flags, log_t *log) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    const uint64_t width = dun_blob_blocklet_list_get_hash_width(blob->window);
    // A hash wider than the window stores is accepted, and only the stored width is passed on: a
    // 32 byte hash given to a BLOB with 8 byte hashes counts with its first 8 bytes. A narrower
    // one would be read past its end, hence the assert.
    TRM_ASSERT(hash_width >= width, "Blocklet hash width is incompatible.");
    // The order matters: the window is first placed at the end, then room is made. A failed flush
    // returns before the new record is counted in the header or entered in the map.
    dun_blob_window_to_end(blob);
    if (errstack_t *error = dun_blob_make_window_room(blob, log)) {
        return error;
    }
    // Read before the header counts the record, so the old count is the index the new record gets:
    // the first record of an empty BLOB has index 0.
    const uint64_t index = dun_blob_header_get_blocklet_count(blob->header);
    dun_blob_blocklet_list_append(blob->window, offset, hash, width, cluster, pattern, length, unfiltered_length,
                                  blocklet_flags);
    dun_blob_map_add(blob->map, index, offset, unfiltered_length);
    dun_blob_header_add_blocklet(blob->header, offset, blocklet_flags, length, unfiltered_length);
    dun_blob_mark_changed(blob);
    blob->blocklets_modified = true;
    return nullptr;
}

errstack_t *dun_blob_append_blocklet_list(dun_blob_t *blob, const dun_blob_blocklet_list_t *list, log_t *log) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    const uint64_t total = dun_blob_blocklet_list_get_count(list);
    uint64_t done = 0;
    // Each round fills what room is left and the next one writes the full window. With an empty
    // window of capacity 100, a list of 250 is taken as 100, 100 and 50; the last 50 stay in the
    // window until a later flush. An error returns at once and keeps the rounds already appended.
    // An empty list does nothing.
    while (done < total) {
        dun_blob_window_to_end(blob);
        if (errstack_t *error = dun_blob_make_window_room(blob, log)) {
            return error;
        }
        const uint64_t take = std::min(total - done, dun_blob_window_room(blob));
        dun_blob_take_records(blob, list, done, take);
        done += take;
    }
    return nullptr;
}

// Copies in rounds of three steps: find room in the destination, lift a chunk out of the source,
// append the chunk. The two mutexes are never held together, so copies running in opposite
// directions cannot block each other. An error leaves the chunks appended so far in the
// destination.
errstack_t *dun_blob_copy_range(dun_blob_t *destination, dun_blob_t *source, uint64_t first, uint64_t count,
                                log_t *log) {
    dun_blob_check(destination);
    dun_blob_check(source);
    uint64_t done = 0;
    while (done < count) {
        uint64_t room = 0;
        bool unfiltered = false;
        {
            DunBlobHold hold(destination);
            TRM_ASSERT(!destination->deleted, "Destination BLOB is deleted.");
            dun_blob_window_to_end(destination);
            if (errstack_t *error = dun_blob_make_window_room(destination, log)) {
                return error;
            }
            // The room found here is used two steps later, after the mutex has been given up in
            // between. It holds only if no one else appends to the destination meanwhile.
            room = dun_blob_window_room(destination);
            unfiltered = dun_blob_blocklet_list_has_unfiltered_length(destination->window);
        }
        dun_blob_blocklet_list_t *chunk = nullptr;
        {
            DunBlobHold hold(source);
            TRM_ASSERT(!source->deleted, "Source BLOB is deleted.");
            uint64_t index = 0;
            // The caller counts in record numbers while the window is addressed by index, so each
            // round translates its start anew before loading the window that contains it.
            errstack_t *error = dun_blob_number_to_index(source, first + done, log, &index);
            if (error == nullptr) {
                error = dun_blob_load_window(source, index, log);
            }
            if (error != nullptr) {
                return error;
            }
            // The records from index to the end of the loaded window: a window starting at 200
            // with 100 records offers 50 for index 250. The chunk is the smallest of this, the
            // destination's room and what is left to copy, so it fits on both sides.
            const uint64_t in_window =
                source->window_start + dun_blob_blocklet_list_get_count(source->window) - index;
            const uint64_t take = std::min({count - done, room, in_window});
            // The chunk has the source's hash width, but carries unfiltered lengths according to
            // the destination, into whose window it is appended next.
            chunk = dun_blob_blocklet_list_create(dun_blob_blocklet_list_get_hash_width(source->window), unfiltered);
            dun_blob_blocklet_list_append_range(chunk, source->window, index - source->window_start, take);
        }
        {
            DunBlobHold hold(destination);
            TRM_ASSERT(!destination->deleted, "Destination BLOB is deleted.");
            const uint64_t take = dun_blob_blocklet_list_get_count(chunk);
            dun_blob_take_records(destination, chunk, 0, take);
            done += take;
        }
        dun_blob_blocklet_list_destroy(chunk);
    }
    return nullptr;
}

errstack_t *dun_blob_save(dun_blob_t *blob, log_t *log) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    blob->unsaved = false;
    if (blob->on_disk && !blob->header_modified && !blob->blocklets_modified) {
        return nullptr;
    }
    // A finished BLOB must cover its range without gaps. Partial and cancelled ones may have holes
    // and are saved as they are.
    if (!dun_blob_header_test_flag(blob->header, DUN_BLOB_FLAG_PARTIAL) &&
        !dun_blob_header_test_flag(blob->header, DUN_BLOB_FLAG_CANCELLED)) {
        uint64_t start = 0;
        uint64_t length = 0;
        TRM_ASSERT(!dun_blob_map_find_hole(blob->map, 0, &start, &length), "BLOB has holes.");
    }
    // Records go first, then the header that counts them, then the tree. A BLOB without any
    // records passes the flush untouched and is created by the header write. If the flush itself
    // created it, the header write does nothing unless the tag still has to be changed from the
    // zero tag.
    errstack_t *error = dun_blob_flush_blocklets(blob, log);
    if (error == nullptr) {
        error = dun_blob_write_header(blob, false, false, log);
    }
    if (error == nullptr) {
        error = dun_blob_bplus_tree_flush(blob->sub_tree, log, false);
    }
    // Done after an error as well: records or the header may have reached the disk before the
    // failing step, and other copies must then reload.
    dun_blob_bump_snapshot(blob);
    return error;
}

// Writes the header alone, so the window must hold no new records: the stored header would
// otherwise count records that are not on disk. A deferred update also leaves out the tree flush.
errstack_t *dun_blob_update_header(dun_blob_t *blob, bool deferred, bool force, log_t *log) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    TRM_ASSERT(blob->on_disk, "Attempt to update header for BLOB which was never written.");
    TRM_ASSERT(!blob->blocklets_modified, "Attempt to update header for BLOB with modified blocklet list.");
    errstack_t *error = dun_blob_write_header(blob, deferred, force, log);
    if (error == nullptr && !deferred) {
        error = dun_blob_bplus_tree_flush(blob->sub_tree, log, false);
    }
    dun_blob_bump_snapshot(blob);
    return error;
}

errstack_t *dun_blob_delete(dun_blob_t *blob, log_t *log) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    // Takes out what dun_blob_set_cluster_statistics added; the flag says that this BLOB was
    // counted there. It uses the length and the unique cluster count in the header, so they must
    // be read while the header is still there.
    if (dun_blob_header_test_flag(blob->header, DUN_BLOB_FLAG_NEW_STATS)) {
        dun_statistics_subtract_fragmentation(blob->statistics, log, dun_blob_header_get_length(blob->header),
                                              dun_blob_header_get_unique_cluster_count(blob->header));
    }
    errstack_t *error = nullptr;
    if (blob->store != nullptr) {
        bool deleted = false;
        error = dun_blob_store_delete(blob->store, log, &deleted);
        // Cleared on success and failure alike, so that dun_blob_destroy does not close the store
        // again. The space record and any tag lock stay with the object until it is unlocked or
        // destroyed.
        blob->store = nullptr;
        if (error == nullptr) {
            // The record has left the tree: it is counted off now, as it was counted in when it
            // entered the tree, whether or not the flush after finds room to write. A flush that
            // fails leaves the removal for the next one (or, after a crash, for the recount);
            // counted only on success, the BLOB stayed counted for good.
            if (dun_blob_header_test_flag(blob->header, DUN_BLOB_FLAG_FULL_HASH)) {
                dun_statistics_add2(blob->statistics, log, DUN_STAT_DATA_BLOBS, -1,
                                    DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, -1);
            } else {
                dun_statistics_add(blob->statistics, log, DUN_STAT_DATA_BLOBS, -1);
            }
            error = dun_blob_bplus_tree_flush(blob->sub_tree, log, false);
            dun_blob_bump_snapshot(blob);
        } else {
            dun_blob_bump_snapshot(blob);
        }
    }
    // Also set for a BLOB that was never written, where nothing else is to be done. From here on
    // the functions that change the BLOB assert, while the plain header getters go on working.
    blob->deleted = true;
    return error;
}

// Reloads even when the change counter has not moved, and drops header changes that were not
// written.
errstack_t *dun_blob_refresh(dun_blob_t *blob, log_t *log) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    return dun_blob_reload(blob, log);
}

// ---------------------------------------------------------------------------------------
// Reference counts

namespace {

// A count that has reached this threshold is frozen: dun_blob_add_references and
// dun_blob_remove_references leave it as it is. Only dun_blob_replace_reference_counts can bring
// it below again.
uint32_t dun_blob_tenure_threshold(const dun_blob_t *blob) {
    return static_cast<uint32_t>(dun_settings_get_integer(blob->settings, DUN_SETTING_BLOBTenureThreshold_));
}

void dun_blob_set_counts(dun_blob_t *blob, uint32_t blob_references, uint32_t blocklet_references) {
    dun_blob_header_set_reference_counts(blob->header, blob_references, blocklet_references);
    dun_blob_mark_changed(blob);
}

}  // namespace

uint32_t dun_blob_get_blob_reference_count(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    return dun_blob_header_get_blob_reference_count(blob->header);
}

uint32_t dun_blob_get_blocklet_reference_count(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    return dun_blob_header_get_blocklet_reference_count(blob->header);
}

void dun_blob_replace_reference_counts(dun_blob_t *blob, log_t *log, uint32_t blob_references,
                                       uint32_t blocklet_references) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    const uint32_t threshold = dun_blob_tenure_threshold(blob);
    const uint32_t old_blob = dun_blob_header_get_blob_reference_count(blob->header);
    const uint32_t old_blocklet = dun_blob_header_get_blocklet_reference_count(blob->header);
    // The tenure statistic follows the BLOB count alone and changes only when the threshold is
    // crossed. With a threshold of 1000, going from 5 to 1000 adds one, from 1000 to 1200 adds
    // nothing, and from 1200 to 4 takes one off.
    if (old_blob < threshold && blob_references >= threshold) {
        dun_statistics_add(blob->statistics, log, DUN_STAT_TENURE_BLOBS, 1);
    } else if (old_blob >= threshold && blob_references < threshold) {
        dun_statistics_add(blob->statistics, log, DUN_STAT_TENURE_BLOBS, -1);
    }
    // Setting equal counts leaves the header unmarked, which spares a write and keeps
    // dun_blob_unlock from asking for a save.
    if (old_blob != blob_references || old_blocklet != blocklet_references) {
        dun_blob_set_counts(blob, blob_references, blocklet_references);
    }
}

void dun_blob_add_references(dun_blob_t *blob, log_t *log, uint32_t blob_delta, uint32_t blocklet_delta) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    const uint32_t threshold = dun_blob_tenure_threshold(blob);
    const uint32_t old_blob = dun_blob_header_get_blob_reference_count(blob->header);
    const uint32_t old_blocklet = dun_blob_header_get_blocklet_reference_count(blob->header);
    // The two counts are frozen separately, so one can stand at the threshold while the other
    // still grows. A frozen count is passed through unchanged, even if it was set above the
    // threshold.
    const uint32_t new_blob = old_blob >= threshold ? old_blob : dun_add_saturated(old_blob, blob_delta, threshold);
    const uint32_t new_blocklet =
        old_blocklet >= threshold ? old_blocklet : dun_add_saturated(old_blocklet, blocklet_delta, threshold);
    if (old_blob < threshold && new_blob >= threshold) {
        dun_statistics_add(blob->statistics, log, DUN_STAT_TENURE_BLOBS, 1);
    }
    if (new_blob != old_blob || new_blocklet != old_blocklet) {
        dun_blob_set_counts(blob, new_blob, new_blocklet);
    }
}

// No tenure statistic is touched, because a removal never crosses the threshold: a count below it
// only falls further, and one at or above it stays. With a threshold of 1000, removing 1 turns 3
// into 2 but leaves 1000 at 1000. The asserts apply to frozen counts too.
void dun_blob_remove_references(dun_blob_t *blob, uint32_t blob_delta, uint32_t blocklet_delta) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    const uint32_t threshold = dun_blob_tenure_threshold(blob);
    const uint32_t old_blob = dun_blob_header_get_blob_reference_count(blob->header);
    const uint32_t old_blocklet = dun_blob_header_get_blocklet_reference_count(blob->header);
    TRM_ASSERT(blob_delta <= old_blob, "Attempting to set BLOB reference count to less than zero [1].");
    TRM_ASSERT(blocklet_delta <= old_blocklet, "Attempting to set BLOB reference count to less than zero [2].");
    const uint32_t new_blob = old_blob < threshold ? old_blob - blob_delta : old_blob;
    const uint32_t new_blocklet = old_blocklet < threshold ? old_blocklet - blocklet_delta : old_blocklet;
    if (new_blob != old_blob || new_blocklet != old_blocklet) {
        dun_blob_set_counts(blob, new_blob, new_blocklet);
    }
}

// ---------------------------------------------------------------------------------------
// Tag locks

errstack_t *dun_blob_lock(dun_blob_t *blob, log_t *log, dun_blob_lock_type_t type) {
    DunBlobHold hold(blob);
    dun_blob_check_lock_request(blob, type);
    TRM_ASSERT(blob->space_record != nullptr, "Locking a BLOB that is not written to disk yet.");
    // The tag and the record pointer are copied while the mutex is held, because another thread
    // may change the object's own fields during the wait.
    std::vector<uint8_t> tag(blob->registered_tag, blob->registered_tag + blob->tag_width);
    dun_blob_record_t *record = blob->space_record;
    // The wait for the tag happens without the object's mutex, so that others can use it.
    trm_mutex_unlock(&blob->mutex);
    dun_blob_space_lock(blob->space, record, tag.data(), type);
    trm_mutex_lock(&blob->mutex);
    blob->lock_type = type;
    // Another holder may have written the BLOB before the lock was granted, so header and store
    // are brought up to date under the lock. If that fails the lock is given back, and an error
    // means the BLOB is not locked.
    errstack_t *error = dun_blob_reload_if_changed(blob, log);
    if (error != nullptr) {
        dun_blob_space_unlock(blob->space, record, tag.data(), type);
        blob->lock_type = DUN_BLOB_LOCK_UNLOCKED;
    }
    return error;
}

errstack_t *dun_blob_try_lock(dun_blob_t *blob, log_t *log, dun_blob_lock_type_t type, bool *locked) {
    DunBlobHold hold(blob);
    dun_blob_check_lock_request(blob, type);
    TRM_ASSERT(locked != nullptr, "NULL p_is_locked.");
    TRM_ASSERT(blob->on_disk && blob->space_record != nullptr, "Locking a BLOB that is not written to disk yet.");
    *locked = dun_blob_space_try_lock(blob->space, blob->space_record, blob->registered_tag, type);
    // A lock held elsewhere is no error: the function returns null with *locked false, so callers
    // must look at both. Since nothing waits here, the object's mutex is kept throughout.
    if (!*locked) {
        return nullptr;
    }
    blob->lock_type = type;
    errstack_t *error = dun_blob_reload_if_changed(blob, log);
    if (error != nullptr) {
        dun_blob_space_unlock(blob->space, blob->space_record, blob->registered_tag, type);
        blob->lock_type = DUN_BLOB_LOCK_UNLOCKED;
        *locked = false;
    }
    return error;
}

errstack_t *dun_blob_change_lock(dun_blob_t *blob, log_t *log, dun_blob_lock_type_t old_type,
                                 dun_blob_lock_type_t new_type) {
    DunBlobHold hold(blob);
    TRM_ASSERT(blob->lock_type == old_type, "Lock type mismatch, expected \"%s\", got \"%s\".",
               dun_blob_lock_type_name(old_type), dun_blob_lock_type_name(blob->lock_type));
    TRM_ASSERT(old_type != DUN_BLOB_LOCK_UNLOCKED, "old_lock_type indicates BLOB is not locked.");
    TRM_ASSERT(new_type != DUN_BLOB_LOCK_UNLOCKED, "new_lock_type indicates to unlock the BLOB.");
    dun_blob_assert_not_deleted(blob);
    std::vector<uint8_t> tag(blob->registered_tag, blob->registered_tag + blob->tag_width);
    dun_blob_record_t *record = blob->space_record;
    trm_mutex_unlock(&blob->mutex);
    // The old lock is given up before the new one is asked for, so others may lock and write the
    // BLOB in between; the reload check at the end picks up their changes. If that reload fails
    // the new lock stays held, unlike in dun_blob_lock, and the caller still has to unlock.
    dun_blob_space_unlock(blob->space, record, tag.data(), old_type);
    dun_blob_space_lock(blob->space, record, tag.data(), new_type);
    trm_mutex_lock(&blob->mutex);
    blob->lock_type = new_type;
    return dun_blob_reload_if_changed(blob, log);
}

void dun_blob_unlock(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    TRM_ASSERT(!blob->unsaved, "Unlocking a BLOB with modification not being saved.");
    TRM_ASSERT(blob->lock_type != DUN_BLOB_LOCK_UNLOCKED && blob->space_record != nullptr, "BLOB is not locked.");
    // Read while the lock is still held. Taken after the unlock, the counter could already include
    // the next holder's write, and this copy would miss it at its next lock.
    blob->snapshot = dun_blob_space_get_change_counter(blob->space_record);
    dun_blob_space_unlock(blob->space, blob->space_record, blob->registered_tag, blob->lock_type);
    blob->lock_type = DUN_BLOB_LOCK_UNLOCKED;
}

// ---------------------------------------------------------------------------------------
// Header fields

bool dun_blob_get_flag(dun_blob_t *blob, uint32_t flag) {
    DunBlobHold hold(blob);
    return dun_blob_header_test_flag(blob->header, flag);
}

void dun_blob_set_flag(dun_blob_t *blob, log_t *log, uint32_t flag, bool on) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    // Setting a flag to the value it already has does not mark the header changed, so it causes no
    // write.
    if (dun_blob_header_test_flag(blob->header, flag) != on) {
        dun_blob_header_set_flag(blob->header, log, flag, on);
        dun_blob_mark_changed(blob);
    }
}

uint32_t dun_blob_get_flags(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    return dun_blob_header_get_flags(blob->header);
}

void dun_blob_get_tag(dun_blob_t *blob, void *tag) {
    DunBlobHold hold(blob);
    // Copies the header's tag, which can be newer than the one the BLOB is stored under. The
    // caller's buffer must hold dun_blob_get_tag_width bytes.
    memcpy(tag, dun_blob_header_get_tag(blob->header), blob->tag_width);
}

uint64_t dun_blob_get_tag_width(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    return blob->tag_width;
}

void dun_blob_set_tag(dun_blob_t *blob, const void *tag) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    // Only the header in memory changes. registered_tag keeps the old tag, by which the BLOB is
    // still found, locked and reloaded, until the next header write moves the stored BLOB.
    dun_blob_header_set_tag(blob->header, tag);
    dun_blob_mark_changed(blob);
}

uint64_t dun_blob_get_tag_prefix(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    const uint8_t *tag = dun_blob_header_get_tag(blob->header);
    uint64_t prefix = 0;
    // The first tag byte becomes the most significant, so prefixes of tags of one width sort like
    // the tags themselves. A tag beginning 01 02 03 04 05 06 07 08 gives 0x0102030405060708; a tag
    // of only three bytes, 01 02 03, gives 0x010203.
    for (uint64_t i = 0; i < 8 && i < blob->tag_width; ++i) {
        prefix = prefix << 8 | tag[i];
    }
    return prefix;
}

// Each getter forwards to the header accessor of the same name under the object's mutex. They do
// not assert on a deleted BLOB: the header lives until dun_blob_destroy, so its figures can still
// be read after a delete.
#define DUN_BLOB_HEADER_GETTER(type, name)                 \
    type dun_blob_get_##name(dun_blob_t *blob) {          \
        DunBlobHold hold(blob);                           \
        return dun_blob_header_get_##name(blob->header);  \
    }
DUN_BLOB_HEADER_GETTER(uint64_t, length)
DUN_BLOB_HEADER_GETTER(uint64_t, blocklet_count)
DUN_BLOB_HEADER_GETTER(uint64_t, metadata_blocklet_count)
DUN_BLOB_HEADER_GETTER(uint64_t, non_linear_segment_count)
DUN_BLOB_HEADER_GETTER(uint32_t, serial_number)
DUN_BLOB_HEADER_GETTER(uint64_t, sequence_number)
DUN_BLOB_HEADER_GETTER(uint32_t, unique_cluster_count)
DUN_BLOB_HEADER_GETTER(uint32_t, lowest_cluster)
DUN_BLOB_HEADER_GETTER(uint32_t, highest_cluster)
#undef DUN_BLOB_HEADER_GETTER

uint64_t dun_blob_get_metadata_bytes(dun_blob_t *blob) {
    // Written out because the header's accessor is called metadata_length, and the macro needs the
    // same name on both sides.
    DunBlobHold hold(blob);
    return dun_blob_header_get_metadata_length(blob->header);
}

void dun_blob_set_sequence_number(dun_blob_t *blob, dun_states_t *states) {
    DunBlobHold hold(blob);
    const uint64_t sequence = dun_states_next_blob_sequence_number(states);
    // Sequence numbers have to be positive as signed 64-bit values, so 0 and everything from 2^63
    // up are refused before they reach the header.
    TRM_ASSERT(static_cast<int64_t>(sequence) > 0, "Invalid BLOB sequence number detected.");
    dun_blob_header_set_sequence_number(blob->header, sequence);
}

errstack_t *dun_blob_get_sequence_tag(dun_blob_t *blob, log_t *log, uint8_t tag[16]) {
    DunBlobHold hold(blob);
    // Only fetches the tag from the sub-tree; the BLOB keeps its own until the caller passes the
    // new one to dun_blob_set_tag.
    return dun_blob_bplus_tree_next_sequence_tag(blob->sub_tree, log, tag);
}

void dun_blob_set_cluster_statistics(dun_blob_t *blob, log_t *log, uint32_t unique, uint32_t lowest,
                                     uint32_t highest) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    dun_blob_header_t *header = blob->header;
    // The header is updated before the fragmentation figures, so that the unique count added below
    // is the one the header holds and dun_blob_delete later subtracts.
    if (dun_blob_header_get_unique_cluster_count(header) != unique ||
        dun_blob_header_get_lowest_cluster(header) != lowest || dun_blob_header_get_highest_cluster(header) != highest) {
        dun_blob_header_set_cluster_statistics(header, unique, lowest, highest);
        dun_blob_mark_changed(blob);
    }
    dun_statistics_add_fragmentation(blob->statistics, log, dun_blob_header_get_length(header), unique);
    // The stored header must carry the flag too, so that whichever copy deletes the BLOB takes it
    // out of the fragmentation figures again.
    if (!dun_blob_header_test_flag(header, DUN_BLOB_FLAG_NEW_STATS)) {
        dun_blob_header_set_flag(header, log, DUN_BLOB_FLAG_NEW_STATS, true);
        dun_blob_mark_changed(blob);
    }
}

uint64_t dun_blob_get_hash_width(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    return dun_blob_blocklet_list_get_hash_width(blob->window);
}

dun_blob_blocklet_t *dun_blob_new_blocklet(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    // The record is sized for this BLOB's hash width and belongs to the caller, who frees it with
    // dun_blob_blocklet_destroy.
    return dun_blob_blocklet_create(dun_blob_blocklet_list_get_hash_width(blob->window));
}

dun_blob_blocklet_list_t *dun_blob_new_blocklet_list(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    return dun_blob_blocklet_list_create(dun_blob_blocklet_list_get_hash_width(blob->window),
                                         dun_blob_blocklet_list_has_unfiltered_length(blob->window));
}

uint64_t dun_blob_get_data_address(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    // UINT64_MAX stands for no address: the BLOB has not been written yet, or its store is gone
    // after a delete.
    return blob->store != nullptr ? dun_blob_store_get_first_address(blob->store) : UINT64_MAX;
}

uint32_t dun_blob_get_sub_tree_id(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    return dun_blob_bplus_tree_get_id(blob->sub_tree);
}

bool dun_blob_sub_tree_is_corrupt(dun_blob_t *blob) {
    DunBlobHold hold(blob);
    return dun_blob_bplus_tree_is_corrupt(blob->sub_tree);
}

// ---------------------------------------------------------------------------------------
// Other

errstack_t *dun_blob_compare(dun_blob_t *a, dun_blob_t *b, log_t *log, bool *same) {
    TRM_ASSERT(same != nullptr, "Parameter is NULL.");
    dun_blob_header_t *copy = nullptr;
    {
        DunBlobHold hold(a);
        // The header of a is copied so that it can be compared under the mutex of b alone. As the
        // two mutexes are never held together, there is no lock order to keep, and a BLOB can even
        // be compared with itself.
        copy = dun_blob_header_duplicate(a->header);
    }
    uint64_t count = 0;
    {
        DunBlobHold hold(b);
        *same = dun_blob_header_matches(copy, b->header);
        count = dun_blob_header_get_blocklet_count(b->header);
    }
    TRM_ASSERT(!*same || dun_blob_header_get_blocklet_count(copy) == count,
               "BLOBs should have same blocklet count here.");
    dun_blob_header_destroy(copy);
    // Differing headers settle the answer without reading a single record.
    if (!*same) {
        return nullptr;
    }
    dun_blob_blocklet_t *left = dun_blob_new_blocklet(a);
    dun_blob_blocklet_t *right = dun_blob_new_blocklet(b);
    errstack_t *error = nullptr;
    // Each read takes its BLOB's mutex afresh, so other threads can use both between records. The
    // loop ends at the first difference or error; after a read error *same is still true, so the
    // error must be checked first.
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        {
            DunBlobHold hold(a);
            error = dun_blob_read_record(a, i, log, left);
        }
        if (error == nullptr) {
            DunBlobHold hold(b);
            error = dun_blob_read_record(b, i, log, right);
        }
        if (error == nullptr && !dun_blob_blocklet_same_content(left, right)) {
            *same = false;
            break;
        }
    }
    dun_blob_blocklet_destroy(left);
    dun_blob_blocklet_destroy(right);
    return error;
}

void dun_blob_dump_header(dun_blob_t *blob, os_t *stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                          uint32_t unique, bool extended) {
    DunBlobHold hold(blob);
    dun_blob_header_dump(blob->header, stream, newly_added, lowest, highest, unique,
                         dun_blob_bplus_tree_get_id(blob->sub_tree), extended);
}

errstack_t *dun_blob_attach_to_event(trm_quarantine_event_t *event, dun_blob_t *blob, log_t *log) {
    DunBlobHold hold(blob);
    errstack_t *error = dun_blob_header_attach_to_event(event, blob->header, log, "working copy");
    if (blob->store != nullptr) {
        // The store is attached even if the header failed, to gather as much as possible for the
        // event; the first error is the one returned.
        error = es_keep_first(error, dun_blob_store_attach_to_event(event, blob->store, log));
    } else {
        // Two hex digits for each tag byte and the terminator: 33 characters for a 16 byte tag.
        // The note adds 128 more, enough for its fixed text of under 90 characters.
        std::vector<char> hex(2 * blob->tag_width + 1);
        dun_bytes_to_ascii(dun_blob_header_get_tag(blob->header), blob->tag_width, hex.data());
        std::vector<char> note(hex.size() + 128);
        snprintf(note.data(), note.size(),
                 "No BLOB store for %s -> BLOB has never been written to disk -> No disk blocks to attach.",
                 hex.data());
        // The note is passed as the name of an attachment with no content, so the event itself
        // shows why there are no disk blocks.
        error = es_keep_first(error, trm_quarantine_event_attach_data(event, log, note.data(), "", 0));
    }
    return error;
}
