// The sub-tree iterator and the BLOB store: one BLOB instance of a sub-tree opened for reading
// and writing. A store finds its serialised blocklet lists by the list sizes it has seen: list i
// whose first record is s starts at H + 20 i + R s (H the header record's length, R the record
// size); lists beyond the frontier are found by reading forward.
#include <stdio.h>
#include <string.h>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tree_defrag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_strand.h"

namespace {

// Reads, writes, replaces and deletes BLOBs of a sub-tree, each held as a strand whose data is a
// header record followed by serialised blocklet lists. A store learns the lists' sizes as it reads
// or appends them, and finds a record from those sizes alone. Reads take the sub-tree's mutex
// shared and take it again exclusively to handle an error; changes take it exclusively, check that
// the sub-tree is available, do their work and leave through dun_blob_bplus_tree_end_operation,
// which releases it. Successful changes are then passed to the defragmentation functions.
// Iterators walk the sub-tree's elements, give their headers and open stores on them.
void bst_lock(dun_blob_bplus_tree_t *tree) { mutex_shared_lock(tree->mutex, MUTEX_MODE_EXCLUSIVE); }
void bst_lock_shared(dun_blob_bplus_tree_t *tree) { mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED); }
void bst_unlock_shared(dun_blob_bplus_tree_t *tree) { mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED); }

// An error met under the shared mutex: handled with the mutex held exclusively, then released.
errstack_t *bst_handle_shared_error(dun_blob_bplus_tree_t *tree, const char *site, errstack_t *error, log_t *log) {
    // The caller must have given up its shared hold already, or this would wait for itself. Other
    // threads may run between the two holds.
    bst_lock(tree);
    error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, site, error, log);
    return es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
}

// The tag in hexadecimal, for error texts.
rope_t *bst_tag_text(const dun_blob_header_t *header) {
    // The caller destroys the rope. Each byte gives two digits, so a tag starting with the bytes
    // 0A FF begins as 0AFF.
    rope_t *text = rope_create(nullptr);
    const uint8_t *tag = dun_blob_header_get_tag(header);
    for (uint64_t i = 0; i < dun_blob_header_get_tag_width(header); ++i) {
        rope_append_printf(text, "%02X", tag[i]);
    }
    return text;
}

// The size of one record inside a serialised list; it depends on the hash width and on whether
// records carry an unfiltered length.
uint64_t bst_record_size(const dun_blob_store_t *store) {
    return dun_blob_blocklet_get_serialised_size(store->hash_width, store->non_linear);
}

uint64_t bst_header_length(const dun_blob_store_t *store) {
    return dun_blob_header_get_serialised_size(store->header);
}

// Frontier, records known and list sizes must change together: bst_locate works out offsets from
// the sizes and relies on their sum being records_known. A list of 50 records after one of 100
// brings records_known to 150, and its serialised length moves the frontier to where the next list
// would start.
void bst_known(dun_blob_store_t *store, uint64_t length, uint64_t count) {
    store->frontier += length;
    store->records_known += count;
    array_append(store->list_sizes, &count);
}

// The serialised list at data `offset` into the empty list.
errstack_t *bst_read_list(dun_blob_store_t *store, uint64_t offset, dun_blob_blocklet_list_t *list, log_t *log) {
    TRM_ASSERT(dun_blob_blocklet_list_get_count(list) == 0, "Blocklet list not empty.");
    dun_blob_bplus_tree_t *tree = store->tree;
    // Only a list at the frontier is new to the store. One read again from an earlier offset must
    // not be counted twice, and for it the end of the data is no valid answer.
    const bool at_frontier = offset == store->frontier;
    if (at_frontier) {
        uint64_t mapped = 0;
        bool is_all = false;
        trm_strand_get_size(store->strand, &mapped, &is_all);
        // When the strand's whole extent is known and the frontier has reached it, there is no
        // further list: the caller gets no error and its list stays empty, which it takes as the
        // end. A strand without any data is damage, since even a BLOB without lists has its header
        // record.
        if (is_all && offset >= mapped) {
            return mapped == 0 ? es_create(DUN_ERROR_CORRUPT, "BLOB blocklet list missing.") : nullptr;
        }
    }
    block_t data;
    block_set(&data, nullptr, 0);
    uint64_t position = offset;
    bst_lock_shared(tree);
    // The strand may change `position` to the start of the piece it really read; the test further
    // down depends on this.
    errstack_t *error = trm_strand_read(store->strand, log, &position, &data, nullptr);
    bst_unlock_shared(tree);
    // Must come before the error is handled, because an error that only marks the end should not
    // count against the sub-tree.
    if (error != nullptr && at_frontier) {
        // A strand opened from the index learns where its data ends only by reading there: a
        // read that found the end just after the last list is the end of the lists, not damage.
        uint64_t mapped = 0;
        bool is_all = false;
        trm_strand_get_size(store->strand, &mapped, &is_all);
        if (is_all && offset == mapped && mapped != 0) {
            es_destroy(error);
            block_free_data(&data);
            return nullptr;
        }
    }
    if (error != nullptr) {
        block_free_data(&data);
        return bst_handle_shared_error(tree, "Internal reference #D901B457.", error, log);
    }
    // The data begins elsewhere than asked, so the offset was no list boundary: the sizes known
    // and the stored data disagree, and the bytes must not be read as a list.
    if (position != offset) {
        error = es_create(DUN_ERROR_CORRUPT, "Blocklet records not aligned.");
    } else {
        error = dun_blob_blocklet_list_deserialise(list, block_get_address(&data), block_get_length(&data));
    }
    // Counted only after the list has been read and deserialised in full, so a failed read leaves
    // the frontier in place and can be repeated.
    if (error == nullptr && at_frontier) {
        bst_known(store, block_get_length(&data), dun_blob_blocklet_list_get_count(list));
    }
    block_free_data(&data);
    return error;
}

// The data offset of the list holding record `record`, and its first record index.
void bst_locate(const dun_blob_store_t *store, uint64_t record, uint64_t *offset, uint64_t *first) {
    TRM_ASSERT(record <= store->records_known, "Offset not known.");
    // placeholder
    if (record == store->records_known) {
        *offset = store->frontier;
        *first = record;
        return;
    }
    // Walks the sizes from the first list. With lists of 100 and 50 records, record 120 is not
    // below 100, so the sum becomes 100; it is below 150, so the result is list 1 with first
    // record 100, at H + 20 + 100 R. The cost grows with the number of lists.
    uint64_t sum = 0;
    const uint64_t lists = array_get_length(store->list_sizes);
    for (uint64_t i = 0; i < lists; ++i) {
        const uint64_t count = *static_cast<const uint64_t *>(array_get_element(store->list_sizes, i));
        if (sum + count > record) {
            *first = sum;
            *offset = bst_header_length(store) + 20 * i + bst_record_size(store) * sum;
            return;
        }
        sum += count;
    }
    // Not reached as long as the sizes add up to records_known, since a record below that sum
    // falls into some list.
    TRM_FAIL("Offset not known.");
}

// Reads lists at the frontier until the records known reach `record`, a read fails or a list
// comes back empty; *offset and *first name the last list read.
errstack_t *bst_read_forward(dun_blob_store_t *store, uint64_t record, dun_blob_blocklet_list_t *list,
                             uint64_t *offset, uint64_t *first, log_t *log) {
    TRM_ASSERT(record >= store->records_known, "Attempt to find offset in accessed portion of BLOB.");
    // A caller that only wants the position passes no list; a scratch one then takes the contents
    // and is destroyed before the return.
    dun_blob_blocklet_list_t *scratch =
        list != nullptr ? list : dun_blob_blocklet_list_create(store->hash_width, store->non_linear);
    errstack_t *error = nullptr;
    do {
        // bst_read_list insists on an empty list, so the last pass's records go first. An empty
        // list after the loop then means that the BLOB ended before `record`.
        dun_blob_blocklet_list_set_count(scratch, 0);
        *offset = store->frontier;
        *first = store->records_known;
        // With nothing known and lists of 100 and 50 records, a search for record 120 reads the
        // first list, sees 100 known, reads on and stops at 150 with *first at 100. Exactly as
        // many known as the index asked for is not enough, because the indexes start at 0: record
        // 150 needs another list.
        error = bst_read_list(store, *offset, scratch, log);
    } while (error == nullptr && store->records_known <= record && dun_blob_blocklet_list_get_count(scratch) != 0);
    if (list == nullptr) {
        dun_blob_blocklet_list_destroy(scratch);
    }
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Stores

void dun_blob_store_check(const dun_blob_store_t *store) {
    TRM_ASSERT(store != nullptr, "BLOB store is NULL.");
    TRM_ASSERT(store->head_guard == DUN_BLOB_STORE_GUARD_HEAD, "BLOB store MAG1.");
    TRM_ASSERT(store->tail_guard == DUN_BLOB_STORE_GUARD_TAIL, "BLOB store MAG2.");
}

// Takes over the strand and the header, which dun_blob_store_close later closes and destroys. No
// list is known yet, whatever the BLOB holds, so the frontier starts right behind the header
// record.
dun_blob_store_t *dun_blob_store_make(dun_blob_bplus_tree_t *tree, trm_strand_t *strand, dun_blob_header_t *header) {
    auto *store = static_cast<dun_blob_store_t *>(trm_mem_alloc(sizeof(dun_blob_store_t)));
    memset(store, 0, sizeof *store);
    store->head_guard = DUN_BLOB_STORE_GUARD_HEAD;
    store->strand = strand;
    store->header = header;
    store->frontier = dun_blob_header_get_serialised_size(header);
    // Worked out here once and kept for the store's life; lists read or written through the store
    // must have this width.
    store->hash_width = dun_blob_header_get_hash_width(header, tree->settings);
    store->non_linear = dun_blob_header_test_flag(header, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR);
    store->tree = tree;
    store->list_sizes = array_create(sizeof(uint64_t));
    store->tail_guard = DUN_BLOB_STORE_GUARD_TAIL;
    return store;
}

// The caller keeps its header and list, and the store gets a duplicate of the header. *out is set
// only on success.
errstack_t *dun_blob_store_create(dun_blob_bplus_tree_t *tree, dun_blob_header_t *header,
                                  const dun_blob_blocklet_list_t *first_list, log_t *log, dun_blob_store_t **out) {
    TRM_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    dun_blob_header_check(header);
    if (errstack_t *error = dun_blob_bplus_tree_check_files_open(tree, "Internal reference #D02B6891.")) {
        return error;
    }
    block_t *record = nullptr;
    block_t *fixed = nullptr;
    // Gives two forms of the header: `record` goes to the start of the strand's data, `fixed`
    // becomes the user data kept with the index element. Serialising comes before the mutex is
    // taken, so the sub-tree is not held up by it.
    dun_blob_header_serialise(header, false, &record, &fixed);
    block_t key;
    // The key points at the header's own tag bytes, so the header must stay unchanged until the
    // strand is created.
    block_set(&key, const_cast<uint8_t *>(dun_blob_header_get_tag(header)), tree->tag_width);
    array_t *blocks = array_create(sizeof(block_t));
    // The order matters: the header record comes first and the list directly behind it, which is
    // where bst_locate expects list 0.
    array_append(blocks, record);
    block_t *list_block = nullptr;
    if (first_list != nullptr) {
        TRM_ASSERT(dun_blob_blocklet_list_get_hash_width(first_list) == dun_blob_header_get_hash_width(header, tree->settings),
                   "Incompatible hash width in blocklet list.");
        list_block = dun_blob_blocklet_list_serialise(first_list);
        array_append(blocks, list_block);
    }
    bst_lock(tree);
    dun_blob_bplus_tree_clear_verified(tree);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #B59EC415");
    trm_strand_t *strand = nullptr;
    if (error == nullptr) {
        // Data written earlier goes down first, so that the flush of the new strand does not
        // overtake it.
        error = dun_blob_bplus_tree_sync_appended(tree, log);
        if (error == nullptr) {
            error = trm_strand_create_and_flush(tree->strand_system, &key, fixed, blocks, log, &strand);
        }
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #44430232.",
                                                 error, log);
    }
    if (error == nullptr) {
        dun_blob_header_clear_modified(header);
        // The first flag asks for a flush, and the strand is passed along so that a failed flush
        // can take it back.
        error = dun_blob_bplus_tree_end_operation(tree, true, false, strand, log);
        if (error != nullptr) strand = nullptr;   // the failed flush deleted it
    } else {
        error = es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
    }
    if (error == nullptr) {
        dun_blob_bplus_tree_defrag_created(tree);
        dun_blob_store_t *store = dun_blob_store_make(tree, strand, dun_blob_header_duplicate(header));
        if (first_list != nullptr) {
            // The list just written is known from the start, so reading it needs no search and the
            // next append goes behind it. The length comes from the serialised block, which is
            // destroyed only further down.
            bst_known(store, block_get_length(list_block), dun_blob_blocklet_list_get_count(first_list));
        }
        *out = store;
    } else if (strand != nullptr) {
        // Reached when the creation reported an error but still left a strand; a strand lost to a
        // failed flush has been set to null above.
        trm_strand_close(strand);
    }
    array_destroy(blocks);
    block_destroy(record);
    block_destroy(fixed);
    if (list_block != nullptr) block_destroy(list_block);
    return error;
}

// Fills `list` with the whole list that holds `record` and sets *first to the index of its first
// record, so the wanted entry is at `record` minus *first: for record 120 in a list starting at
// 100 it is entry 20. An empty list without an error means that `record` lies past the end of the
// BLOB.
errstack_t *dun_blob_store_read_blocklets(dun_blob_store_t *store, uint64_t record, uint64_t *first, log_t *log,
                                          dun_blob_blocklet_list_t *list) {
    const uint64_t started = trm_metrics_now();
    dun_blob_store_check(store);
    dun_blob_bplus_tree_assert_files_open(store->tree, "Internal reference #F69636BD.");
    TRM_ASSERT(first != nullptr, "NULL first record index.");
    TRM_ASSERT(dun_blob_blocklet_list_get_hash_width(list) == store->hash_width,
               "Incompatible hash width in blocklet list.");
    TRM_ASSERT(dun_blob_blocklet_list_has_unfiltered_length(list) == store->non_linear,
               "Incompatible record form in blocklet list.");
    dun_blob_blocklet_list_set_count(list, 0);
    // With no records known the first list starts behind the header record, whose length is taken
    // from the header as it is now.
    if (store->records_known == 0) {
        store->frontier = bst_header_length(store);
    }
    uint64_t offset = 0;
    errstack_t *error = nullptr;
    // Unknown records are found by reading on from the frontier, which also teaches the store the
    // lists it passes. Known ones cost a single read, and that read changes nothing in the store.
    if (record >= store->records_known) {
        error = bst_read_forward(store, record, list, &offset, first, log);
    } else {
        bst_locate(store, record, &offset, first);
        error = bst_read_list(store, offset, list, log);
    }
    if (error != nullptr) {
        // The error gets two layers of context, the BLOB and then its sub-tree. The rope has to
        // live until the text has been used.
        rope_t *tag = bst_tag_text(store->header);
        es_push(error, "Error reading blocklets from BLOB %s.%08X.", rope_get_data(tag),
                dun_blob_header_get_serial_number(store->header));
        es_push(error, "Error reading BLOB from BLOB sub-tree 0x%08X.", store->tree->id);
        rope_destroy(tag);
    }
    trm_metrics_add("blob tree read blocklets", started);
    return error;
}

// Writes a whole list, either over an existing one or behind the last. `record` must be the first
// record of a list or the index just past the end. Overwriting does not change the sizes known, so
// the new list must hold as many records as the old one, or later offsets would be wrong.
errstack_t *dun_blob_store_write_blocklets(dun_blob_store_t *store, uint64_t record,
                                           const dun_blob_blocklet_list_t *list, log_t *log) {
    dun_blob_store_check(store);
    dun_blob_bplus_tree_t *tree = store->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #221A2C60.");
    TRM_ASSERT(dun_blob_blocklet_list_get_hash_width(list) == store->hash_width,
               "Incompatible hash width in blocklet list.");
    TRM_ASSERT(dun_blob_blocklet_list_has_unfiltered_length(list) == store->non_linear,
               "Incompatible record form in blocklet list.");
    uint64_t offset = 0;
    uint64_t first = 0;
    errstack_t *error = nullptr;
    // The place is not known yet, so the lists up to it are read for their sizes. With 150 records
    // in all and `record` 150 the reading ends on an empty list, and the place is the frontier, an
    // append. If a third list starts at 150 it becomes known on the way, and the write goes over
    // it.
    if (record > store->records_known) {
        error = bst_read_forward(store, record, nullptr, &offset, &first, log);
        if (error == nullptr) {
            // The index is held at records_known because bst_locate refuses anything larger. For
            // 160 in a BLOB of 150 records it gives first record 150, and the comparison below
            // turns the gap into an error.
            bst_locate(store, record < store->records_known ? record : store->records_known, &offset, &first);
        }
    } else {
        bst_locate(store, record, &offset, &first);
    }
    // A record in the middle of a list lands here too: 120 in a list that starts at 100 would need
    // the list to be split.
    if (error == nullptr && first != record) {
        error = es_create(DUN_ERROR_STORE_FILE, "Unsupported partial blocklet list write.");
    }
    if (error != nullptr) {
        es_push(error, "Error writing BLOB data to BLOB sub-tree 0x%08X.", tree->id);
        return error;
    }
    block_t *serialised = dun_blob_blocklet_list_serialise(list);
    bst_lock(tree);
    dun_blob_bplus_tree_clear_verified(tree);
    error = dun_blob_bplus_tree_check_available(tree, "Internal reference #35090E03");
    if (error == nullptr) {
        error = trm_strand_write(store->strand, log, offset, serialised);
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #5A87F73F.",
                                                 error, log);
        if (error == nullptr) {
            // The write is not flushed here. This flag records that the heap has data still to be
            // synced, which has to go down before any header that names the list.
            tree->heap_unsynced = true;
        }
    }
    error = es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
    // Runs after the mutex has been released and only for a write that succeeded, so that a
    // defragmentation under way gets the same bytes at the same offset.
    if (error == nullptr) {
        error = dun_blob_bplus_tree_defrag_written(tree, store->strand, offset, serialised, log);
    }
    // An append makes the list known and moves the frontier behind it. For an overwritten list
    // `record` is below records_known, and counting it again would shift every later offset.
    if (error == nullptr && record == store->records_known) {
        bst_known(store, block_get_length(serialised), dun_blob_blocklet_list_get_count(list));
    }
    block_destroy(serialised);
    if (error != nullptr) {
        es_push(error, "Error writing BLOB data to BLOB sub-tree 0x%08X.", tree->id);
    }
    return error;
}

// Puts a new header record in place of the old one, possibly under another key and with another
// length. On success `header` gets the strand's serial number and the store forgets its list
// sizes; on failure the store keeps its old header and sizes.
errstack_t *dun_blob_store_replace_header(dun_blob_store_t *store, dun_blob_header_t *header, log_t *log) {
    dun_blob_store_check(store);
    dun_blob_bplus_tree_t *tree = store->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #EC0F47F5.");
    // The lists stay as they were written and the store does not work out its hash width again, so
    // the new header must agree with the old one on this flag.
    TRM_ASSERT(dun_blob_header_test_flag(header, DUN_BLOB_FLAG_FULL_HASH) ==
                   dun_blob_header_test_flag(store->header, DUN_BLOB_FLAG_FULL_HASH),
               "New header incompatible.");
    block_t *record = nullptr;
    block_t *fixed = nullptr;
    dun_blob_header_serialise(header, false, &record, &fixed);
    // Where the strand was, for its copy while the sub-tree is being defragmented.
    block_t *old_key = block_clone(trm_strand_get_key(store->strand));
    const uint64_t old_address = trm_strand_get_first_address(store->strand);
    bst_lock(tree);
    dun_blob_bplus_tree_clear_verified(tree);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #5D26155E");
    if (error == nullptr) {
        // Lists appended since the last sync go down first, then the marker that lets the next
        // open finish the replacement should it be cut short, and only then the replacement.
        error = dun_blob_bplus_tree_sync_appended(tree, log);
        // Each step runs only if the one before it succeeded: without the marker on disk, a
        // replacement cut short could not be finished at the next open.
        if (error == nullptr) {
            error = dun_blob_bplus_tree_mark_replacement(tree, store->strand, log);
        }
        if (error == nullptr) {
            // The header's tag is the key: a BLOB first stored under the zero tag moves to its tag.
            block_t *key = block_create_copy(dun_blob_header_get_tag(header), tree->tag_width);
            error = trm_strand_update_first_data(store->strand, key, fixed, record, log, true);
            block_destroy(key);
            // The replacement is whole or undone: the marker goes either way (it names the old
            // element, which a newer one no longer shares lists with).
            error = es_keep_first(error, dun_blob_bplus_tree_settle_replacement(tree, log));
        }
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #8A2B2826.",
                                                 error, log);
    }
    if (error == nullptr) {
        // The replacement may have given the element a new serial number, so the caller's header
        // takes it over before the store duplicates it.
        dun_blob_header_set_serial_number(header, trm_strand_get_serial(store->strand));
        dun_blob_header_clear_modified(header);
        dun_blob_header_destroy(store->header);
        // Duplicated after the modified state is cleared, so the store's own copy starts out
        // unmodified as well.
        store->header = dun_blob_header_duplicate(header);
        // The header record's length changed: later lists are found afresh.
        store->frontier = dun_blob_header_get_serialised_size(header);
        store->records_known = 0;
        // All three fields go back together. If the header record grew from 120 to 128 bytes,
        // every list would now start 8 bytes later, and a frontier kept from before would point
        // into the middle of a list.
        array_set_length(store->list_sizes, 0);
    }
    // The flush is asked for only when the replacement succeeded; after an error this call just
    // ends the operation and gives back the mutex.
    error = es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, error == nullptr, false, nullptr, log));
    if (error == nullptr) {
        error = dun_blob_bplus_tree_defrag_replaced(tree, old_key, old_address, store->strand, fixed, record, log);
    }
    block_destroy(old_key);
    block_destroy(record);
    block_destroy(fixed);
    if (error != nullptr) {
        es_push(error, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", tree->id);
    }
    return error;
}

// Writes a changed header to the index's user data, to the data heap or to both. List positions
// already known are kept, which relies on the header record keeping its length; a change of form
// goes through dun_blob_store_replace_header, which resets them.
errstack_t *dun_blob_store_update_header(dun_blob_store_t *store, dun_blob_header_t *header, bool deferred_flush,
                                         log_t *log) {
    dun_blob_store_check(store);
    dun_blob_bplus_tree_t *tree = store->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #BC0D2506.");
    TRM_ASSERT(dun_blob_header_test_flag(header, DUN_BLOB_FLAG_FULL_HASH) ==
                   dun_blob_header_test_flag(store->header, DUN_BLOB_FLAG_FULL_HASH),
               "Incompatible BLOB header.");
    // A header stored in another version is not updated in place but replaced whole, with its own
    // flush, whatever deferred_flush says.
    if (dun_blob_header_get_version(store->header) != DUN_BLOB_HEADER_CURRENT_VERSION) {
        return dun_blob_store_replace_header(store, header, log);
    }
    // Unless reference counts are kept in the heap, an unchanged header writes nothing and a
    // change of the BLOB reference count alone only the index's user data.
    const bool modified = dun_blob_header_is_modified(header);
    const bool counts_in_heap =
        dun_settings_get_integer(tree->settings, DUN_SETTING_StoreBlobReferenceCountsInHeap) == 1;
    // With reference counts kept in the heap even an unmodified header goes on, and its record is
    // written again.
    if (!counts_in_heap && !modified) {
        return nullptr;
    }
    // Three cases result: a change of the BLOB reference count alone writes only `fixed`, any
    // other change writes both forms, and an unmodified header with counts in the heap writes only
    // `record`. A null block tells the update to leave that side alone.
    const bool index_only = !counts_in_heap && dun_blob_header_only_blob_references_modified(header);
    block_t *record = nullptr;
    block_t *fixed = nullptr;
    dun_blob_header_serialise(header, false, &record, &fixed);
    bst_lock(tree);
    dun_blob_bplus_tree_clear_verified(tree);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #56C66CBB");
    if (error == nullptr) {
        // A header naming lists must not reach the disk before them.
        error = dun_blob_bplus_tree_sync_appended(tree, log);
        if (error == nullptr) {
            error = trm_strand_update_user_data(store->strand, modified ? fixed : nullptr,
                                                index_only ? nullptr : record, deferred_flush, log);
        }
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #39C5B7C3.",
                                                 error, log);
    }
    if (error == nullptr) {
        // Cleared before the copy, so that both headers count as unmodified and the next call
        // without a change can return early.
        dun_blob_header_clear_modified(header);
        dun_blob_header_assign(store->header, header);
    }
    // With deferred_flush the update is left unflushed here, and making it durable is up to a
    // later flush.
    error = es_keep_first(
        error, dun_blob_bplus_tree_end_operation(tree, !deferred_flush && error == nullptr, false, nullptr, log));
    if (error == nullptr) {
        // Passes on the same choice of blocks as the update itself, so that a copy being
        // defragmented changes in the same places.
        error = dun_blob_bplus_tree_defrag_updated(tree, store->strand, modified ? fixed : nullptr,
                                                   index_only ? nullptr : record, log);
    }
    block_destroy(record);
    block_destroy(fixed);
    if (error != nullptr) {
        es_push(error, "Error updating BLOB header in BLOB sub-tree 0x%08X.", tree->id);
    }
    return error;
}

// Uses up the store in every case: it is closed even when the deletion fails, and the caller must
// not use it after the return.
errstack_t *dun_blob_store_delete(dun_blob_store_t *store, log_t *log, bool *deleted) {
    dun_blob_store_check(store);
    TRM_ASSERT(deleted != nullptr, "NULL deleted flag.");
    dun_blob_bplus_tree_t *tree = store->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #DBA67F0C.");
    *deleted = false;
    // Key and address are taken while the strand still exists; the defragmentation needs them to
    // find the BLOB after it has gone.
    block_t *key = block_clone(trm_strand_get_key(store->strand));
    const uint64_t address = trm_strand_get_first_address(store->strand);
    bst_lock(tree);
    dun_blob_bplus_tree_clear_verified(tree);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #86C009E0");
    if (error == nullptr) {
        // `deleted` is set by the strand system apart from the error, so a deletion can have taken
        // place and an error still come back.
        error = trm_strand_delete(store->strand, log, deleted);
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #CFE9FDAF.",
                                                 error, log);
    }
    const bool failed = error != nullptr;
    error = es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, !failed, false, nullptr, log));
    if (*deleted) {
        // The strand went with the deletion, so dun_blob_store_close must not close it a second
        // time.
        store->strand = nullptr;
        error = es_keep_first(error, dun_blob_bplus_tree_defrag_deleted(tree, key, address, log));
    }
    block_destroy(key);
    // From here on the store is gone, which is why the messages below use the local `tree`.
    dun_blob_store_close(store);
    // Once the BLOB is deleted, a later error must not make the caller try again. It is logged as
    // a warning and destroyed, and the call reports success.
    if (error != nullptr && *deleted) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: %s",
                tree->id, dun_blob_bplus_error_text(error));
        es_destroy(error);
        return nullptr;
    }
    if (error != nullptr) {
        es_push(error, "Error deleting BLOB from BLOB sub-tree 0x%08X.", tree->id);
    }
    return error;
}

void dun_blob_store_close(dun_blob_store_t *store) {
    dun_blob_store_check(store);
    // The strand is null after a deletion. Only a strand still open needs the sub-tree's files, so
    // only then are they required to be open.
    if (store->strand != nullptr) {
        dun_blob_bplus_tree_assert_files_open(store->tree, "Internal reference #957A0736.");
        trm_strand_close(store->strand);
    }
    array_destroy(store->list_sizes);
    dun_blob_header_destroy(store->header);
    store->head_guard = DUN_BLOB_STORE_DEAD_HEAD;
    store->tail_guard = DUN_BLOB_STORE_DEAD_TAIL;
    trm_mem_free(store);
}

uint64_t dun_blob_store_get_first_address(const dun_blob_store_t *store) {
    dun_blob_store_check(store);
    return trm_strand_get_first_address(store->strand);
}

// Returns a duplicate that the caller owns and must destroy; changing it leaves the store's header
// as it is until it is passed to an update or replacement.
dun_blob_header_t *dun_blob_store_get_header(const dun_blob_store_t *store) {
    dun_blob_store_check(store);
    return dun_blob_header_duplicate(store->header);
}

uint64_t dun_blob_store_get_hash_width(const dun_blob_store_t *store) {
    dun_blob_store_check(store);
    return store->hash_width;
}

// Collects what is stored about the BLOB for a quarantine event: the index element, the header in
// it, the data blocks and the header at their start. A failed part does not stop the later ones,
// so that as much as possible is attached. The mutex is held exclusively throughout, so the parts
// belong to one state of the BLOB.
errstack_t *dun_blob_store_attach_to_event(trm_quarantine_event_t *event, dun_blob_store_t *store, log_t *log) {
    dun_blob_store_check(store);
    dun_blob_bplus_tree_t *tree = store->tree;
    errstack_t *result = nullptr;
    // Logs the error, maps its code for the caller and hands it over to `result`, where the first
    // error is the one kept. The error passed in must not be used afterwards.
    auto failed = [&](const char *what, errstack_t *error) {
        DUN_LOG(log, LOG_LEVEL_ERROR, "BLOB store failed to attach %s. %s", what, dun_blob_bplus_error_text(error));
        if (es_get_code(error) == 371) {
            es_set_code(error, DUN_ERROR_AGAIN);
        } else {
            dun_blob_bplus_tree_map_error(error, true);
        }
        result = es_keep_first(result, error);
    };
    bst_lock(tree);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #35CCA73E");
    if (error != nullptr) {
        result = error;
    } else {
        block_t *user_data = nullptr;
        error = trm_strand_attach_to_event(event, store->strand, &user_data, log);
        if (error != nullptr) {
            // An element that is not there is logged but gives no error, and the data below is
            // still attached.
            failed("index node", error);
        } else if (user_data == nullptr) {
            DUN_LOG(log, LOG_LEVEL_ERROR, "BLOB store failed to attach index node: Not found");
        } else {
            block_t tag;
            block_set(&tag, const_cast<uint8_t *>(dun_blob_header_get_tag(store->header)), tree->tag_width);
            dun_blob_header_t *indexed = nullptr;
            // The index's copy of the header is read against the tag and serial number the store
            // believes in, so a mismatch shows up here as an error.
            error = dun_blob_header_read(tree->settings, user_data, &tag,
                                         dun_blob_header_get_serial_number(store->header), log, &indexed);
            if (error == nullptr) {
                error = dun_blob_header_attach_to_event(event, indexed, log, "index");
                dun_blob_header_destroy(indexed);
            }
            if (error != nullptr) failed("index header", error);
            block_destroy(user_data);
        }
        block_t first;
        block_set(&first, nullptr, 0);
        uint64_t offset = 0;
        error = nullptr;
        // Reads the strand's data piece by piece from offset 0. Passing the event to the read is
        // what attaches the blocks; the data returned serves only to advance the offset and, for
        // the first piece, to check the header.
        for (bool head = true;; head = false) {
            uint64_t mapped = 0;
            bool is_all = false;
            // Asked anew on each pass, because reading can teach the strand where its data ends.
            trm_strand_get_size(store->strand, &mapped, &is_all);
            if (is_all && offset >= mapped) break;
            block_t data;
            block_set(&data, nullptr, 0);
            uint64_t position = offset;
            error = trm_strand_read(store->strand, log, &position, &data, event);
            if (error != nullptr) {
                block_free_data(&data);
                break;
            }
            // The next offset is the sum of the lengths read so far. A read that started elsewhere
            // would leave a gap or an overlap in what is attached.
            TRM_ASSERT(position == offset,
                       "Offset %lu was selected to be efficient. Strand system used %lu. Strand system should not "
                       "be adjusting offsets.",
                       static_cast<unsigned long>(offset), static_cast<unsigned long>(position));
            const uint64_t length = block_get_length(&data);
            offset += length;
            if (head) {
                // The first piece starts with the header record, so its data is kept and freed
                // only after the header has been read from it.
                first = data;
            } else {
                block_free_data(&data);
            }
            // A piece of length 0 would leave the offset where it is and the loop would never end.
            if (length == 0) break;
        }
        if (error != nullptr) failed("disk heap data blocks", error);
        // Done even if a later piece failed, since the first one is already here. When the first
        // read itself failed there is nothing to check.
        if (block_get_length(&first) != 0) {
            const uint8_t *cursor = static_cast<const uint8_t *>(block_get_address(&first));
            dun_blob_header_t *stored = nullptr;
            error = dun_blob_header_read_verified(tree->settings, log, &cursor, block_get_length(&first),
                                                  dun_blob_header_get_serial_number(store->header), &stored);
            if (error == nullptr) {
                error = dun_blob_header_attach_to_event(event, stored, log, "data");
                dun_blob_header_destroy(stored);
            }
            if (error != nullptr) failed("data header", error);
        }
        block_free_data(&first);
    }
    return es_keep_first(result, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
}

// ---------------------------------------------------------------------------------------
// Iterators

namespace {

void bst_iterator_check(const dun_blob_bplus_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "BLOB B+ tree iterator is NULL.");
    TRM_ASSERT(iterator->head_guard == DUN_BLOB_BPLUS_ITERATOR_GUARD_HEAD, "BLOB B+ tree iterator MAG1.");
    TRM_ASSERT(iterator->tail_guard == DUN_BLOB_BPLUS_ITERATOR_GUARD_TAIL, "BLOB B+ tree iterator MAG2.");
}

// Makes "files not available" stick to the iterator: nothing here sets the latch back, so
// dun_blob_bplus_iterator_is_unavailable still tells the caller after the error itself has been
// dealt with.
void bst_iterator_latch(dun_blob_bplus_iterator_t *iterator, errstack_t *error) {
    if (error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN) {
        trm_latch_set(&iterator->unavailable, true);
    }
}

// A header from an element's user data and key.
errstack_t *bst_header_of(dun_blob_bplus_tree_t *tree, const block_t *key, const block_t *user_data, uint32_t serial,
                          log_t *log, dun_blob_header_t **out) {
    return dun_blob_header_read(tree->settings, user_data, key, serial, log, out);
}

}  // namespace

// `start_key` may be null for no starting point; otherwise it must point to as many bytes as the
// sub-tree's tags have. *out is set only on success.
errstack_t *dun_blob_bplus_iterator_create(dun_blob_bplus_tree_t *tree, uint32_t style, uint32_t direction,
                                           const void *start_key, log_t *log, dun_blob_bplus_iterator_t **out) {
    TRM_ASSERT(out != nullptr, "Passed null handle for iterator.");
    *out = nullptr;
    dun_blob_bplus_tree_check(tree);
    TRM_ASSERT(style == DUN_BLOB_BPLUS_ITERATE_ALL || style == DUN_BLOB_BPLUS_ITERATE_KEY ||
                   style == DUN_BLOB_BPLUS_ITERATE_SCAN,
               "Unknown BLOB sub-tree iterator style.");
    // Closed files are an ordinary state for a caller to meet here, so it gets DUN_ERROR_AGAIN.
    // The later calls on the iterator assert that the files are open instead.
    bst_lock_shared(tree);
    const bool open = tree->strand_system != nullptr && trm_strand_system_is_open(tree->strand_system);
    bst_unlock_shared(tree);
    if (!open) {
        return es_create(DUN_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s", tree->id,
                         "Internal reference #E02F2909");
    }
    auto *iterator = static_cast<dun_blob_bplus_iterator_t *>(trm_mem_alloc(sizeof(dun_blob_bplus_iterator_t)));
    // The zeroed strand_iterator lets dun_blob_bplus_iterator_destroy clean up an iterator whose
    // strand iterator was never made.
    memset(iterator, 0, sizeof *iterator);
    iterator->head_guard = DUN_BLOB_BPLUS_ITERATOR_GUARD_HEAD;
    iterator->tree = tree;
    iterator->scan = style == DUN_BLOB_BPLUS_ITERATE_SCAN;
    trm_latch_initialise(&iterator->unavailable, false);
    iterator->tail_guard = DUN_BLOB_BPLUS_ITERATOR_GUARD_TAIL;
    if (iterator->scan) {
        bst_lock(tree);
        // Counted before the strand iterator is made. If that fails, the destroy call below takes
        // the count back, so the two must stay paired through the `scan` field.
        ++tree->scan_iterators;
        mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    }
    block_t key;
    block_set(&key, const_cast<void *>(start_key), start_key != nullptr ? tree->tag_width : 0);
    bst_lock_shared(tree);
    errstack_t *error = trm_strand_iterator_create(&iterator->strand_iterator, tree->strand_system,
                                                   iterator->scan ? DUN_BLOB_BPLUS_ITERATE_ALL : style, direction,
                                                   start_key != nullptr ? &key : nullptr, log);
    bst_unlock_shared(tree);
    if (error != nullptr) {
        // Handled before the iterator is destroyed, because a scan's destruction takes the mutex
        // itself and this call has released it by then.
        error = bst_handle_shared_error(tree, "Internal reference #1441AD3A.", error, log);
        dun_blob_bplus_iterator_destroy(iterator);
        es_push(error, "Error creating BLOB sub-tree 0x%08X iterator.", tree->id);
        return error;
    }
    *out = iterator;
    return nullptr;
}

// `moved` may be null when the caller does not care; a local flag then takes the answer.
errstack_t *dun_blob_bplus_iterator_refresh(dun_blob_bplus_iterator_t *iterator, log_t *log, bool *moved) {
    bst_iterator_check(iterator);
    dun_blob_bplus_tree_t *tree = iterator->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #491FA64A.");
    bool local = false;
    bst_lock_shared(tree);
    errstack_t *error = trm_strand_iterator_refresh(iterator->strand_iterator, log, moved != nullptr ? moved : &local);
    bst_unlock_shared(tree);
    if (error != nullptr) {
        error = bst_handle_shared_error(tree, "Internal reference #D73B5904.", error, log);
        // The code is looked at after the handling, which may have mapped the strand system's
        // error to DUN_ERROR_AGAIN.
        bst_iterator_latch(iterator, error);
        es_push(error, "Error refreshing BLOB sub-tree 0x%08X iterator.", tree->id);
    }
    return error;
}

errstack_t *dun_blob_bplus_iterator_advance(dun_blob_bplus_iterator_t *iterator, log_t *log) {
    bst_iterator_check(iterator);
    dun_blob_bplus_tree_t *tree = iterator->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #47EA54CD.");
    bst_lock_shared(tree);
    errstack_t *error = trm_strand_iterator_next(iterator->strand_iterator, log);
    bst_unlock_shared(tree);
    if (error != nullptr) {
        error = bst_handle_shared_error(tree, "Internal reference #3E774F38.", error, log);
        bst_iterator_latch(iterator, error);
        es_push(error, "Error advancing BLOB sub-tree 0x%08X iterator.", tree->id);
    }
    return error;
}

bool dun_blob_bplus_iterator_is_end(dun_blob_bplus_iterator_t *iterator) {
    bst_iterator_check(iterator);
    dun_blob_bplus_tree_assert_files_open(iterator->tree, "Internal reference #493411B0.");
    return trm_strand_iterator_at_end(iterator->strand_iterator);
}

// The bytes belong to the strand iterator; a caller that needs the tag after moving or destroying
// the iterator has to copy it.
const uint8_t *dun_blob_bplus_iterator_get_key(dun_blob_bplus_iterator_t *iterator) {
    bst_iterator_check(iterator);
    dun_blob_bplus_tree_assert_files_open(iterator->tree, "Internal reference #D829B850");
    return static_cast<const uint8_t *>(block_get_address(trm_strand_iterator_get_key(iterator->strand_iterator)));
}

uint32_t dun_blob_bplus_iterator_get_serial_number(dun_blob_bplus_iterator_t *iterator) {
    bst_iterator_check(iterator);
    dun_blob_bplus_tree_assert_files_open(iterator->tree, "Internal reference #D829B851");
    return trm_strand_iterator_get_serial(iterator->strand_iterator);
}

// Reads the header from the element's index data alone, without opening its strand, so walking
// over headers costs no read of the BLOB's data. The caller owns the header it gets.
errstack_t *dun_blob_bplus_iterator_read_header(dun_blob_bplus_iterator_t *iterator, log_t *log,
                                                dun_blob_header_t **out) {
    bst_iterator_check(iterator);
    TRM_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    dun_blob_bplus_tree_t *tree = iterator->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #D829B852.");
    bst_lock(tree);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #D829B852.");
    if (error == nullptr) {
        const trm_strand_iterator_t *it = iterator->strand_iterator;
        error = bst_header_of(tree, trm_strand_iterator_get_key(it), trm_strand_iterator_get_user_data(it),
                              trm_strand_iterator_get_serial(it), log, out);
    }
    error = es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
    // The header can have been read and the end of the operation still fail. It is destroyed then,
    // so the caller gets either a header or an error and never both.
    if (error != nullptr && *out != nullptr) {
        dun_blob_header_destroy(*out);
        *out = nullptr;
    }
    bst_iterator_latch(iterator, error);
    return error;
}

// Opens the element the iterator stands on. The store has its own strand and header, and knows no
// lists yet, so its first read starts behind the header record.
errstack_t *dun_blob_bplus_iterator_open_store(dun_blob_bplus_iterator_t *iterator, log_t *log,
                                               dun_blob_store_t **out) {
    bst_iterator_check(iterator);
    TRM_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    dun_blob_bplus_tree_t *tree = iterator->tree;
    dun_blob_bplus_tree_assert_files_open(tree, "Internal reference #73D79A25.");
    trm_strand_t *strand = nullptr;
    bst_lock_shared(tree);
    errstack_t *error = trm_strand_iterator_open_strand(iterator->strand_iterator, &strand);
    bst_unlock_shared(tree);
    if (error != nullptr) {
        error = bst_handle_shared_error(tree, "Internal reference #73D79A25.", error, log);
    } else {
        dun_blob_header_t *header = nullptr;
        // Read without the mutex, from the key and user data that the opened strand carries. An
        // error here concerns this one header and is returned as it is, without the sub-tree's
        // error handling.
        error = bst_header_of(tree, trm_strand_get_key(strand), trm_strand_get_user_data(strand),
                              trm_strand_get_serial(strand), log, &header);
        if (error != nullptr) {
            // No store has taken over the strand at this point, so it has to be closed here.
            trm_strand_close(strand);
        } else {
            *out = dun_blob_store_make(tree, strand, header);
        }
    }
    TRM_ASSERT((error == nullptr) != (*out == nullptr), "Must return exactly one of error stack or BLOB store.");
    bst_iterator_latch(iterator, error);
    return error;
}

bool dun_blob_bplus_iterator_is_unavailable(const dun_blob_bplus_iterator_t *iterator) {
    bst_iterator_check(iterator);
    return trm_latch_get(&iterator->unavailable);
}

bool dun_blob_bplus_iterator_tree_is_corrupt(dun_blob_bplus_iterator_t *iterator) {
    bst_iterator_check(iterator);
    return dun_blob_bplus_tree_is_corrupt(iterator->tree);
}

// Also used for an iterator whose creation failed halfway. The sub-tree must still exist, since a
// scan lowers its count there.
void dun_blob_bplus_iterator_destroy(dun_blob_bplus_iterator_t *iterator) {
    bst_iterator_check(iterator);
    dun_blob_bplus_tree_t *tree = iterator->tree;
    if (iterator->strand_iterator != nullptr) {
        // The strand iterator goes before the count falls, so while a scan's strand iterator
        // exists the sub-tree still counts it.
        trm_strand_iterator_destroy(iterator->strand_iterator);
    }
    if (iterator->scan) {
        bst_lock(tree);
        if (tree->scan_iterators > 0) --tree->scan_iterators;
        mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    }
    trm_latch_finalise(&iterator->unavailable);
    iterator->head_guard = DUN_BLOB_BPLUS_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = DUN_BLOB_BPLUS_ITERATOR_DEAD_TAIL;
    trm_mem_free(iterator);
}
