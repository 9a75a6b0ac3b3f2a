// Single strands: create, open, the offset map and seeking along the chain, read, write and
// append, the user-data and first-data updates, delete; and the strand iterator over the
// index, which falls back to the previous index while a repair runs.
#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_strand_internal.h"

namespace trm_strand_internal {
namespace {

using entry_t = trm_strand_map_entry_t;

constexpr int32_t kFirstListDefault = TRM_STRAND_UNFINISHED_REPAIR;

entry_t *entry(const trm_strand_t *strand, uint64_t i) { return static_cast<entry_t *>(array_get_element(strand->map, i)); }
uint64_t entries(const trm_strand_t *strand) { return array_get_length(strand->map); }

bool stale(const trm_strand_t *strand) { return strand->change_counter != change_counter(strand->system); }
errstack_t *stale_error(const char *tag) { return es_create(TRM_STRAND_STALE, "Strand is stale. %s", tag); }
errstack_t *inconsistent() { return es_create(TRM_STRAND_INCONSISTENT, "Inconsistent strand."); }

void copy_block(block_t *to, const void *bytes, uint64_t length) {
    if (length == 0) {
        block_set(to, nullptr, 0);
        return;
    }
    block_set(to, trm_mem_alloc(length), length);
    memcpy(block_get_address(to), bytes, length);
}

void replace_block(block_t *to, const block_t *from) {
    block_free_data(to);
    copy_block(to, block_get_address(from), block_get_length(from));
}

// A new open strand whose map holds (0, first).
trm_strand_t *strand_new(trm_strand_system_t *system, bplustree_t *index, uint32_t counter, const block_t *key,
                         uint32_t serial, const block_t *user_data, uint64_t first) {
    auto *strand = static_cast<trm_strand_t *>(trm_mem_alloc(sizeof(trm_strand_t)));
    memset(strand, 0, sizeof *strand);
    strand->head_guard = TRM_STRAND_GUARD_HEAD;
    strand->system = system;
    strand->index = index;
    strand->change_counter = counter;
    strand->map = array_create(sizeof(entry_t));
    const entry_t start{0, first};
    array_append(strand->map, &start);
    copy_block(&strand->key, block_get_address(key), block_get_length(key));
    strand->serial = serial;
    if (user_data != nullptr) {
        copy_block(&strand->user_data, block_get_address(user_data), block_get_length(user_data));
    }
    strand->tail_guard = TRM_STRAND_GUARD_TAIL;
    const uint32_t open = trm_atomic_add32_fetch(&system->open_strands, 1);
    TRM_ASSERT(static_cast<int32_t>(open) > 0, "Open strand count was negative.");
    return strand;
}

void free_data(void *data) {
    if (data != nullptr) {
        trm_mem_free(data);
    }
}

// More data lists than the heap has blocks: the chain's links run in a circle.
errstack_t *check_chain_length(const trm_strand_t *strand) {
    const trm_disk_heap_t *heap = strand->system->heap;
    const uint64_t most = trm_disk_heap_get_file_size(heap) / heap->block_size + 1;
    return entries(strand) > most ? es_create(TRM_STRAND_READ_FAILED, "Strand data lists do not come to an end.")
                                  : nullptr;
}

// Reads one data list of the chain; heap failures get the strand codes.
errstack_t *read_list(trm_strand_t *strand, log_t *log, uint64_t address, int32_t default_code,
                      trm_quarantine_event_t *event, void **data, uint64_t *length, uint64_t *linked) {
    errstack_t *error =
        trm_disk_heap_read_linked(strand->system->heap, log, address, data, length, linked, event);
    if (error == nullptr && *length == 0) {
        free_data(*data);
        *data = nullptr;
    }
    return trm_strand_recode_heap(error, default_code);
}

// Finds the map entry for body offset `x`, reading forward along the chain as far as needed
// (every list read adds its end to the map). With `want` the entry's data list is handed out.
errstack_t *seek(trm_strand_t *strand, uint64_t x, bool want, log_t *log, trm_quarantine_event_t *event,
                 uint64_t *found, void **data, uint64_t *length) {
    *found = 0;
    if (data != nullptr) {
        *data = nullptr;
        *length = 0;
    }
    if (entries(strand) == 0) {
        return es_create(TRM_STRAND_EMPTY, "Attempt to read empty strand.");
    }
    const uint64_t last = entries(strand) - 1;
    const entry_t tail = *entry(strand, last);
    if (x < tail.offset || (x == tail.offset && !want)) {
        TRM_ASSERT(entry(strand, 0)->offset <= x, "First segment not at offset 0.");
        uint64_t low = 0;
        uint64_t high = last;
        while (low < high) {
            const uint64_t middle = low + (high - low + 1) / 2;
            if (entry(strand, middle)->offset <= x) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        *found = low;
        if (!want) {
            return nullptr;
        }
        uint64_t linked = 0;
        return read_list(strand, log, entry(strand, low)->address, low == 0 ? kFirstListDefault : TRM_STRAND_READ_FAILED,
                         event, data, length, &linked);
    }
    for (;;) {
        const uint64_t at = entries(strand) - 1;
        const entry_t current = *entry(strand, at);
        if (current.address == 0) {
            return es_create(at == 0 ? kFirstListDefault : TRM_STRAND_READ_FAILED, "Attempt to read past end of strand.");
        }
        if (errstack_t *error = check_chain_length(strand)) {
            return error;
        }
        void *bytes = nullptr;
        uint64_t count = 0;
        uint64_t linked = 0;
        if (errstack_t *error = read_list(strand, log, current.address,
                                          at == 0 ? kFirstListDefault : TRM_STRAND_READ_FAILED, event, &bytes, &count,
                                          &linked)) {
            return error;
        }
        const entry_t next{current.offset + count, linked};
        array_append(strand->map, &next);
        if (x < next.offset) {
            *found = at;
            if (want) {
                *data = bytes;
                *length = count;
            } else {
                free_data(bytes);
            }
            return nullptr;
        }
        free_data(bytes);
        if (x == next.offset && !want) {
            *found = at + 1;
            return nullptr;
        }
        if (linked == 0) {
            return es_create(TRM_STRAND_READ_FAILED, "Attempt to read past end of strand.");
        }
    }
}

// The first-data operations need the first list's length: the map must reach a second entry.
errstack_t *ensure_two(trm_strand_t *strand, log_t *log) {
    if (entries(strand) == 0 || entry(strand, 0)->address == 0) {
        return es_create(TRM_STRAND_EMPTY, "Existing data is not long enough.");
    }
    if (entries(strand) >= 2) {
        return nullptr;
    }
    uint64_t found = 0;
    errstack_t *error = seek(strand, 1, false, log, nullptr, &found, nullptr, nullptr);
    if (entries(strand) >= 2) {
        drop(error);   // the first list was read; only what lies beyond it failed
        return nullptr;
    }
    return error != nullptr ? error : es_create(TRM_STRAND_EMPTY, "Existing data is not long enough.");
}

// Whether the index element (key, serial) exists and what it points at.
errstack_t *element_value(bplustree_t *index, const block_t *key, uint32_t serial, log_t *log, bool *found,
                          uint64_t *value) {
    *found = false;
    *value = 0;
    uint32_t first = 0;
    uint64_t first_value = 0;
    bool any = false;
    if (errstack_t *error = bplustree_lookup(index, key, log, &first, &first_value, nullptr, &any)) {
        return error;
    }
    if (!any || first == serial) {
        *found = any;
        *value = first_value;
        return nullptr;
    }
    bplustree_iterator_t *it = nullptr;
    errstack_t *error = bplustree_iterator_create(index, BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, key, log, &it);
    while (error == nullptr && !bplustree_iterator_at_end(it) && bplustree_iterator_get_serial(it) <= serial) {
        if (bplustree_iterator_get_serial(it) == serial) {
            *found = true;
            *value = bplustree_iterator_get_value(it);
            break;
        }
        error = bplustree_iterator_next(it, log);
    }
    if (it != nullptr) {
        bplustree_iterator_destroy(it);
    }
    return error;
}

// Frees one data list the call stored and no longer needs; a failure only costs space.
void discard_list(trm_strand_system_t *system, log_t *log, uint64_t address) {
    if (errstack_t *error = trm_disk_heap_delete(system->heap, log, address)) {
        trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, error, "Unable to free strand data list at %lu.", address);
        es_destroy(error);
    }
}

// Two in-place changes of different lists of one strand (an overwrite, or the link an append
// writes into the list before its new one) reach the disk in the order they were made: a power
// cut that kept the later and lost the earlier would leave a body the strand never had, every
// list with a good checksum. So the system remembers, per strand (its first list), the list its
// last change in place touched until the heap's next sync, and a change to another list of that
// strand syncs the heap first. Changes of one list need no order: a mix of two of them fails
// its checksum. Nor do different strands: each has its own states.
void forget_synced(trm_strand_system_t *system) {
    const uint64_t syncs = system->heap->syncs;
    if (system->in_place_syncs != syncs) {
        if (hash_table_get_count(system->in_place) != 0) {
            hash_table_clear(system->in_place);
        }
        system->in_place_syncs = syncs;
    }
}

errstack_t *order_in_place(trm_strand_system_t *system, uint64_t first, uint64_t list, log_t *log) {
    forget_synced(system);
    const auto *pending = static_cast<const uint64_t *>(hash_table_find(system->in_place, &first));
    if (pending == nullptr || *pending == list) {
        return nullptr;
    }
    errstack_t *error = trm_disk_heap_flush(system->heap, log, false);
    forget_synced(system);
    return trm_strand_recode_heap(error, TRM_STRAND_READ_FAILED);
}

// Called whether the change worked or not: a failed one may have written part of itself.
void note_in_place(trm_strand_system_t *system, uint64_t first, uint64_t list) {
    forget_synced(system);
    hash_table_insert(system->in_place, &first, &list);
}

// Whether a list of the strand (by its first list) was changed in place since the heap's last
// sync.
bool in_place_pending(trm_strand_system_t *system, uint64_t first) {
    forget_synced(system);
    return hash_table_find(system->in_place, &first) != nullptr;
}

// After a failed index change: whether it certainly did not happen. A tree that kept its stash
// put itself back to its last commit; one that let go of it after its journal reached the disk
// replays that journal at its next open, the change included, so the data the change names must
// stay (a leak at worst).
bool index_change_undone(bplustree_t *index) { return bplustree_is_attached(index); }

errstack_t *create(trm_strand_system_t *system, const block_t *key, const block_t *user_data,
                   const array_t *data_blocks, log_t *log, trm_strand_t **out) {
    trm_strand_system_check(system);
    TRM_ASSERT(out != nullptr, "Handle pp_strand is NULL.");
    *out = nullptr;
    TRM_ASSERT(data_blocks != nullptr && array_get_length(data_blocks) > 0, "No data blocks supplied.");
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    if (errstack_t *error = need_both(system, true, "Internal reference #2F6A9C04.")) {
        return error;
    }
    const uint64_t count = array_get_length(data_blocks);
    array_t *addresses = array_create_count(sizeof(uint64_t), count);
    errstack_t *error = trm_disk_heap_store_array(system->heap, log, data_blocks, addresses);
    const uint64_t first = error == nullptr ? *static_cast<uint64_t *>(array_get_element(addresses, 0)) : 0;
    // The chain and its allocation are on the disk before the index commits an element that
    // names them: otherwise a power cut could leave the element naming blocks that the heap
    // hands out again. So every creation flushes the heap: the flushing form is the same call.
    if (error == nullptr) {
        error = trm_disk_heap_flush(system->heap, log, false);
        if (error != nullptr) {
            bool deleted = false;
            drop(trm_disk_heap_delete_incremental(system->heap, log, first, &deleted));
        }
    }
    if (error != nullptr) {
        array_destroy(addresses);
        return trm_strand_recode_heap(error, TRM_STRAND_STORE_FAILED);
    }
    uint32_t serial = 0;
    error = bplustree_insert(system->index, key, user_data, first, log, &serial);
    if (error != nullptr && !index_change_undone(system->index)) {
        trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, error,
                                "The strand data at %lu stays for an index change that may still come.", first);
        array_destroy(addresses);
        return error;
    }
    if (error != nullptr) {
        // Nothing names the chain: give its space back.
        bool deleted = false;
        if (errstack_t *undo = trm_disk_heap_delete_incremental(system->heap, log, first, &deleted)) {
            trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, undo, "Unable to free the data of a strand not indexed at %lu.", first);
            es_destroy(undo);
        }
        array_destroy(addresses);
        return error;
    }
    trm_strand_t *strand = strand_new(system, system->index, change_counter(system), key, serial, user_data, first);
    lock.unlock();
    uint64_t offset = 0;
    for (uint64_t k = 0; k < count; ++k) {
        offset += block_get_length(static_cast<const block_t *>(array_get_element(data_blocks, k)));
        const entry_t next{offset, k + 1 < count ? *static_cast<uint64_t *>(array_get_element(addresses, k + 1)) : 0};
        array_append(strand->map, &next);
    }
    array_destroy(addresses);
    *out = strand;
    return nullptr;
}

}  // namespace
}  // namespace trm_strand_internal

void trm_strand_check(const trm_strand_t *strand) {
    TRM_ASSERT(strand != nullptr, "NULL strand pointer.");
    if (strand == nullptr) {
        return;
    }
    TRM_ASSERT(strand->head_guard == TRM_STRAND_GUARD_HEAD, "Strand Mag1.");
    TRM_ASSERT(strand->tail_guard == TRM_STRAND_GUARD_TAIL, "Strand Mag2.");
    TRM_ASSERT(strand->system != nullptr, "NULL strand system pointer.");
}

errstack_t *trm_strand_create(trm_strand_system_t *system, const block_t *key, const block_t *user_data,
                              const array_t *data_blocks, log_t *log, trm_strand_t **out) {
    using namespace trm_strand_internal;
    return create(system, key, user_data, data_blocks, log, out);
}

errstack_t *trm_strand_create_and_flush(trm_strand_system_t *system, const block_t *key, const block_t *user_data,
                                        const array_t *data_blocks, log_t *log, trm_strand_t **out) {
    using namespace trm_strand_internal;
    return create(system, key, user_data, data_blocks, log, out);
}

errstack_t *trm_strand_open(trm_strand_system_t *system, const block_t *key, log_t *log, trm_strand_t **out) {
    using namespace trm_strand_internal;
    trm_strand_system_check(system);
    TRM_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    SystemLock lock(system, MUTEX_MODE_SHARED);
    if (errstack_t *error = need_both(system, false, "Internal reference #7C3D10B5.")) {
        return error;
    }
    block_t user_data;
    block_set(&user_data, nullptr, 0);
    const uint32_t length = bplustree_get_user_data_length(system->index);
    if (length > 0) {
        block_set(&user_data, trm_mem_alloc(length), length);
    }
    uint32_t serial = 0;
    uint64_t address = 0;
    bool found = false;
    errstack_t *error = bplustree_lookup(system->index, key, log, &serial, &address, &user_data, &found);
    if (error == nullptr && !found) {
        error = es_create(TRM_STRAND_NO_KEY, "Strand system does not contain key.");
    }
    if (error == nullptr) {
        *out = strand_new(system, system->index, change_counter(system), key, serial, &user_data, address);
    }
    block_free_data(&user_data);
    return error;
}

errstack_t *trm_strand_read(trm_strand_t *strand, log_t *log, uint64_t *offset, block_t *data,
                            trm_quarantine_event_t *event) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(offset != nullptr, "Pointer p_offset is NULL.");
    TRM_ASSERT(data != nullptr, "NULL data block.");
    block_free_data(data);
    SystemLock lock(strand->system, MUTEX_MODE_SHARED);
    if (stale(strand)) {
        return stale_error("Internal reference #3A91F0C6.");
    }
    uint64_t found = 0;
    void *bytes = nullptr;
    uint64_t length = 0;
    if (errstack_t *error = seek(strand, *offset, true, log, event, &found, &bytes, &length)) {
        return error;
    }
    block_set(data, bytes, length);
    *offset = entry(strand, found)->offset;
    return nullptr;
}

errstack_t *trm_strand_read_all(trm_strand_t *strand, log_t *log, array_t *data, trm_quarantine_event_t *event) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(data != nullptr, "NULL data array object.");
    TRM_ASSERT(array_get_length(data) == 0, "None empty data array.");
    SystemLock lock(strand->system, MUTEX_MODE_SHARED);
    if (entries(strand) > 1) {
        array_delete_range(strand->map, 1, entries(strand) - 1);
    }
    if (stale(strand)) {
        return stale_error("Internal reference #3A91F0C7.");
    }
    uint64_t address = entry(strand, 0)->address;
    uint64_t total = 0;
    errstack_t *error = nullptr;
    while (address != 0 && error == nullptr) {
        if ((error = check_chain_length(strand)) != nullptr) {
            break;
        }
        void *bytes = nullptr;
        uint64_t length = 0;
        uint64_t linked = 0;
        error = read_list(strand, log, address, TRM_STRAND_READ_FAILED, event, &bytes, &length, &linked);
        if (error == nullptr) {
            block_t piece;
            block_set(&piece, bytes, length);
            array_append(data, &piece);
            total += length;
            const entry_t next{total, linked};
            array_append(strand->map, &next);
            address = linked;
        }
    }
    if (error != nullptr) {
        for (uint64_t i = 0; i < array_get_length(data); ++i) {
            block_free_data(static_cast<block_t *>(array_get_element(data, i)));
        }
        array_clear(data);
    }
    return error;
}

errstack_t *trm_strand_write(trm_strand_t *strand, log_t *log, uint64_t offset, const block_t *data) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(data != nullptr, "NULL data block.");
    trm_strand_system_t *system = strand->system;
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    TRM_ASSERT(entries(strand) > 0, "No strand mapping data.");
    if (stale(strand)) {
        return stale_error("Internal reference #568622BB.");
    }
    if (errstack_t *error = need_data(system, true, "Internal reference #568622BC.")) {
        return error;
    }
    uint64_t at = 0;
    if (errstack_t *error = seek(strand, offset, false, log, nullptr, &at, nullptr, nullptr)) {
        return error;
    }
    if (entry(strand, at)->offset != offset) {
        return es_create(TRM_STRAND_INCONSISTENT, "Attempt to write strand data unaligned.");
    }
    if (at == entries(strand) - 1 && entry(strand, at)->address != 0) {
        // The list's length is not known yet: read it, then find the entry again.
        if (errstack_t *error = seek(strand, offset + 1, false, log, nullptr, &at, nullptr, nullptr)) {
            return error;
        }
        if (errstack_t *error = seek(strand, offset, false, log, nullptr, &at, nullptr, nullptr)) {
            return error;
        }
        if (entry(strand, at)->offset != offset) {
            return es_create(TRM_STRAND_INCONSISTENT, "Attempt to write strand data oddly unaligned.");
        }
    }
    const uint64_t length = block_get_length(data);
    const entry_t here = *entry(strand, at);
    if (here.address != 0) {
        if (entry(strand, at + 1)->offset - here.offset != length) {
            return es_create(TRM_STRAND_INCONSISTENT, "Attempt to write strand data with different alignment.");
        }
        const uint64_t first = entry(strand, 0)->address;
        if (errstack_t *error = order_in_place(system, first, here.address, log)) {
            return error;
        }
        errstack_t *error =
            trm_disk_heap_overwrite(system->heap, log, here.address, block_get_address(data), length, true);
        note_in_place(system, first, here.address);
        return trm_strand_recode_heap(error, TRM_STRAND_READ_FAILED);
    }
    TRM_ASSERT(length > 0 && block_get_address(data) != nullptr, "Attempt to store NULL data in heap.");
    uint64_t stored = 0;
    errstack_t *error = nullptr;
    if (at == 0) {
        error = trm_disk_heap_store(system->heap, log, block_get_address(data), length, 0, &stored);
    } else {
        const uint64_t before = entry(strand, at - 1)->address;
        stored = before;
        error = trm_disk_heap_store_incremental(system->heap, log, &stored, block_get_address(data), length);
        note_in_place(system, entry(strand, 0)->address, before);
    }
    if (error != nullptr) {
        return trm_strand_recode_heap(error, TRM_STRAND_READ_FAILED);
    }
    entry(strand, at)->address = stored;
    const entry_t end{here.offset + length, 0};
    array_append(strand->map, &end);
    return nullptr;
}

errstack_t *trm_strand_update_user_data(trm_strand_t *strand, const block_t *user_data, const block_t *first_data,
                                        bool deferrable, log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    trm_strand_system_t *system = strand->system;
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    if (stale(strand)) {
        return stale_error("Internal reference #0B7E55D1.");
    }
    if (errstack_t *error = need_both(system, first_data != nullptr, "Internal reference #0B7E55D2.")) {
        return error;
    }
    if (user_data != nullptr) {
        TRM_ASSERT(block_get_length(user_data) == block_get_length(&strand->user_data), "User data length mismatch.");
    }
    // Both parts are checked before either changes: a refused update leaves the strand as it was.
    if (first_data != nullptr) {
        if (errstack_t *error = ensure_two(strand, log)) {
            return error;
        }
        TRM_ASSERT(entries(strand) >= 2, "Strand is too short to determine old data length.");
        if (entry(strand, 1)->offset - entry(strand, 0)->offset != block_get_length(first_data)) {
            return es_create(TRM_STRAND_INCONSISTENT, "Attempt to update user data with incorrect size.");
        }
    }
    // Before the index changes, so that a failed sync leaves the strand as it was.
    if (first_data != nullptr) {
        if (errstack_t *error = order_in_place(system, entry(strand, 0)->address, entry(strand, 0)->address, log)) {
            return error;
        }
    }
    if (user_data != nullptr) {
        // An index change must not reach the disk ahead of the heap writes before it (an
        // earlier list overwritten in place): a cut would pair the new user data with the old
        // lists, a state the strand never had. So those writes are synced first (a heap open
        // only for reading has none). A deferred change commits later, with whatever commits
        // the index next (a flush, another strand's change), which syncs nothing of the heap:
        // it needs the sync as well when a list of this strand changed in place since the last.
        if (trm_disk_heap_is_writable(system->heap) &&
            (!deferrable || in_place_pending(system, entry(strand, 0)->address))) {
            if (errstack_t *error = trm_disk_heap_flush(system->heap, log, false)) {
                return trm_strand_recode_heap(error, TRM_STRAND_STORE_FAILED);
            }
        }
        if (errstack_t *error =
                bplustree_update(strand->index, &strand->key, strand->serial, user_data, deferrable, log)) {
            return error;
        }
        replace_block(&strand->user_data, user_data);
    }
    if (first_data != nullptr) {
        const uint64_t first = entry(strand, 0)->address;
        errstack_t *error = trm_disk_heap_overwrite(system->heap, log, first, block_get_address(first_data),
                                                    block_get_length(first_data), true);
        note_in_place(system, first, first);
        return trm_strand_recode_heap(error, TRM_STRAND_READ_FAILED);
    }
    return nullptr;
}

errstack_t *trm_strand_update_first_data(trm_strand_t *strand, const block_t *key, const block_t *user_data,
                                         const block_t *first_data, log_t *log, bool allow_size_change) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(key != nullptr && first_data != nullptr, "NULL key or first data.");
    trm_strand_system_t *system = strand->system;
    bplustree_t *index = strand->index;
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    if (stale(strand)) {
        return stale_error("Internal reference #61E0A7F3.");
    }
    if (errstack_t *error = need_both(system, true, "Internal reference #61E0A7F4.")) {
        return error;
    }
    if (errstack_t *error = ensure_two(strand, log)) {
        return error;
    }
    const uint64_t old_first = entry(strand, 0)->address;
    const uint64_t second = entry(strand, 1)->address;
    const uint64_t old_length = entry(strand, 1)->offset - entry(strand, 0)->offset;
    const uint64_t new_length = block_get_length(first_data);
    if (!allow_size_change && new_length != old_length) {
        return es_create(TRM_STRAND_FIRST_SIZE, "Old first data is a different size.");
    }
    if (strand->serial != 0) {
        bool found = false;
        uint64_t value = 0;
        if (errstack_t *error = element_value(index, &strand->key, strand->serial, log, &found, &value)) {
            return error;
        }
        if (!found || value != old_first) {
            return inconsistent();
        }
    }

    // The new first list goes in, durable and indexed, before anything old goes: until the
    // last step a failure can take back what was added and leave the old strand whole.
    uint64_t stored = 0;
    errstack_t *error =
        trm_disk_heap_store(system->heap, log, block_get_address(first_data), new_length, second, &stored);
    if (error == nullptr) {
        error = trm_disk_heap_flush(system->heap, log, false);
        if (error != nullptr) {
            discard_list(system, log, stored);
        }
    }
    if (error != nullptr) {
        return trm_strand_recode_heap(error, TRM_STRAND_STORE_FAILED);
    }
    uint32_t serial = 0;
    error = bplustree_insert(index, key, user_data, stored, log, &serial);
    if (error != nullptr) {
        if (index_change_undone(index)) {
            discard_list(system, log, stored);
        }
        return error;
    }
    if (strand->serial != 0) {
        uint64_t value = 0;
        error = bplustree_delete(index, &strand->key, strand->serial, log, &value);
        if (error != nullptr) {
            // The new list goes only with the element that names it: while that element may be
            // durable, its list stays allocated (a leak at worst, never blocks handed out again).
            uint64_t ignored = 0;
            // A detached tree refuses the removal as well.
            if (errstack_t *undo = bplustree_delete(index, key, serial, log, &ignored)) {
                trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, undo,
                                        "Unable to remove the replacement strand element; its data list at %lu stays.",
                                        stored);
                es_destroy(undo);
            } else {
                discard_list(system, log, stored);
            }
            return error;
        }
        TRM_ASSERT(value == old_first, "Strand element changed under the system lock.");
    }
    // From here the replacement stands; the old list is only space now.
    discard_list(system, log, old_first);

    strand->serial = serial;
    replace_block(&strand->key, key);
    if (user_data != nullptr) {
        replace_block(&strand->user_data, user_data);
    }
    entry(strand, 0)->address = stored;
    for (uint64_t i = 1; i < entries(strand); ++i) {
        entry(strand, i)->offset = entry(strand, i)->offset - old_length + new_length;
    }
    return nullptr;
}

namespace trm_strand_internal {
namespace {

// The address the first data list at `address` links to (0 when it is the whole body).
errstack_t *strand_first_list_link(trm_strand_system_t *system, log_t *log, uint64_t address, uint64_t *linked) {
    void *bytes = nullptr;
    uint64_t length = 0;
    errstack_t *error = trm_disk_heap_read_linked(system->heap, log, address, &bytes, &length, linked, nullptr);
    free_data(bytes);
    return trm_strand_recode_heap(error, kFirstListDefault);
}

}  // namespace
}  // namespace trm_strand_internal

errstack_t *trm_strand_system_drop_replaced(trm_strand_system_t *system, const block_t *key, uint32_t serial,
                                            uint64_t address, log_t *log, bool *dropped) {
    using namespace trm_strand_internal;
    trm_strand_system_check(system);
    TRM_ASSERT(key != nullptr && dropped != nullptr, "NULL key or dropped flag.");
    *dropped = false;
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    if (errstack_t *error = need_both(system, true, "Internal reference #3C8E51D7.")) {
        return error;
    }
    bool found = false;
    uint64_t value = 0;
    if (errstack_t *error = element_value(system->index, key, serial, log, &found, &value)) {
        return error;
    }
    if (!found || value != address) {
        return nullptr;
    }
    uint64_t old_link = 0;
    if (errstack_t *error = strand_first_list_link(system, log, address, &old_link)) {
        return error;
    }
    bool shared = false;
    bplustree_iterator_t *it = nullptr;
    errstack_t *error =
        bplustree_iterator_create(system->index, BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, key, log, &it);
    while (error == nullptr && !shared && !bplustree_iterator_at_end(it)) {
        if (bplustree_iterator_get_serial(it) > serial) {
            uint64_t link = 0;
            error = strand_first_list_link(system, log, bplustree_iterator_get_value(it), &link);
            shared = error == nullptr && link == old_link;
        }
        if (error == nullptr && !shared) {
            error = bplustree_iterator_next(it, log);
        }
    }
    if (it != nullptr) {
        bplustree_iterator_destroy(it);
    }
    if (error != nullptr || !shared) {
        return error;
    }
    // The element goes first: until its removal is durable its first list must stay.
    if ((error = bplustree_delete(system->index, key, serial, log, &value)) != nullptr) {
        return error;
    }
    discard_list(system, log, address);
    *dropped = true;
    return nullptr;
}

errstack_t *trm_strand_delete(trm_strand_t *strand, log_t *log, bool *deleted) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(deleted != nullptr, "NULL deleted flag.");
    *deleted = false;
    trm_strand_system_t *system = strand->system;
    errstack_t *error = nullptr;
    {
        SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
        TRM_ASSERT(entries(strand) > 0, "Strand does not contain any offset mappings.");
        if (stale(strand)) {
            return stale_error("Internal reference #7F02C6A8.");
        }
        if (errstack_t *check = need_both(system, true, "Internal reference #7F02C6A9.")) {
            return check;
        }
        const uint64_t first = entry(strand, 0)->address;
        uint64_t value = 0;
        if (strand->serial != 0) {
            // An element that no longer names this strand's data belongs to someone else now:
            // it stays, and this strand counts as gone.
            bool found = false;
            if ((error = element_value(strand->index, &strand->key, strand->serial, log, &found, &value)) != nullptr) {
                return error;
            }
            if (found && value == first) {
                error = bplustree_delete(strand->index, &strand->key, strand->serial, log, &value);
                if (error != nullptr) {
                    return error;
                }
            } else {
                value = found ? value : 0;
            }
        }
        if (value != first) {
            *deleted = true;
            error = inconsistent();
        } else if (value == 0) {
            *deleted = true;
        } else if ((error = trm_disk_heap_delete_incremental(system->heap, log, first, deleted)) != nullptr) {
            es_push(error, "Error deleting disk heap data.");
            trm_strand_recode_heap(error, TRM_STRAND_UNFINISHED_REPAIR);
            // Its element has left the index: the strand is gone whatever the heap kept, and the
            // blocks it kept are given back by the reclaim after an unclean shutdown.
            *deleted = strand->serial != 0;
        }
    }
    if (*deleted) {
        trm_strand_close(strand);
    }
    return error;
}

void trm_strand_close(trm_strand_t *strand) {
    trm_strand_check(strand);
    const uint32_t open = trm_atomic_dec32_fetch(&strand->system->open_strands);
    TRM_ASSERT(static_cast<int32_t>(open) >= 0, "Open strand count became negative.");
    block_free_data(&strand->key);
    block_free_data(&strand->user_data);
    array_destroy(strand->map);
    strand->head_guard = TRM_STRAND_DEAD_HEAD;
    strand->tail_guard = TRM_STRAND_DEAD_TAIL;
    trm_mem_free(strand);
}

errstack_t *trm_strand_attach_to_event(trm_quarantine_event_t *event, trm_strand_t *strand, block_t **user_data,
                                       log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(user_data != nullptr, "NULL output pointer supplied");
    TRM_ASSERT(*user_data == nullptr, "Allocated block object supplied.");
    SystemLock lock(strand->system, MUTEX_MODE_SHARED);
    if (stale(strand)) {
        return stale_error("Internal reference #1D44B9E0.");
    }
    return bplustree_quarantine_node(event, strand->index, &strand->key, strand->serial, user_data, log);
}

const block_t *trm_strand_get_key(const trm_strand_t *strand) {
    trm_strand_check(strand);
    return &strand->key;
}

uint32_t trm_strand_get_serial(const trm_strand_t *strand) {
    trm_strand_check(strand);
    return strand->serial;
}

const block_t *trm_strand_get_user_data(const trm_strand_t *strand) {
    trm_strand_check(strand);
    return &strand->user_data;
}

void trm_strand_get_size(const trm_strand_t *strand, uint64_t *bytes, bool *is_all) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    TRM_ASSERT(bytes != nullptr && is_all != nullptr, "NULL size pointers.");
    *bytes = 0;
    *is_all = false;
    if (entries(strand) > 0) {
        const entry_t *last = entry(strand, entries(strand) - 1);
        *bytes = last->offset;
        *is_all = last->address == 0;
    }
}

uint64_t trm_strand_get_first_address(const trm_strand_t *strand) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    return entries(strand) > 0 && entry(strand, 0)->offset == 0 ? entry(strand, 0)->address : ~uint64_t{0};
}

bool trm_strand_is_stale(const trm_strand_t *strand) {
    using namespace trm_strand_internal;
    trm_strand_check(strand);
    return stale(strand);
}

// ---------------------------------------------------------------------------------------
// Strand iterators

namespace trm_strand_internal {
namespace {

bool stale(const trm_strand_iterator_t *it) { return it->change_counter != change_counter(it->system); }

errstack_t *iterator_stale(const char *tag) { return es_create(TRM_STRAND_STALE, "Strand iterator is stale. %s", tag); }

// After each step: when the current walk has ended or failed (other than stale) and the walk
// over the previous index can go on, the failure is put off and the walk continues there.
// Otherwise the caller gets the failure, or at the end whatever was put off before.
errstack_t *settle(trm_strand_iterator_t *it, errstack_t *error, log_t *log, bool *switched) {
    const bool ended = bplustree_iterator_at_end(it->current);
    if (!ended && (error == nullptr || es_get_code(error) == TRM_STRAND_STALE)) {
        return error;
    }
    bplustree_iterator_t *other = it->over_previous;
    if (other != nullptr && other != it->current && !bplustree_iterator_at_end(other)) {
        bool moved = false;
        errstack_t *refreshed = bplustree_iterator_refresh(other, log, &moved);
        if (refreshed == nullptr && !bplustree_iterator_at_end(other)) {
            if (it->deferred == nullptr) {
                it->deferred = error;
            } else {
                drop(error);
            }
            it->current = other;
            if (switched != nullptr) {
                *switched = true;
            }
            return nullptr;
        }
        drop(refreshed);
    }
    if (error != nullptr) {
        drop(it->deferred);
        it->deferred = nullptr;
        return error;
    }
    error = it->deferred;
    it->deferred = nullptr;
    return error;
}

}  // namespace
}  // namespace trm_strand_internal

void trm_strand_iterator_check(const trm_strand_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "Iterator is NULL.");
    if (iterator == nullptr) {
        return;
    }
    TRM_ASSERT(iterator->head_guard == TRM_STRAND_ITERATOR_GUARD_HEAD, "Iterator MAG1.");
    TRM_ASSERT(iterator->tail_guard == TRM_STRAND_ITERATOR_GUARD_TAIL, "Iterator MAG2.");
}

errstack_t *trm_strand_iterator_create(trm_strand_iterator_t **out, trm_strand_system_t *system, uint32_t style,
                                       uint32_t direction, const block_t *start_key, log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_system_check(system);
    TRM_ASSERT(out != nullptr, "Passed null handle.");
    *out = nullptr;
    SystemLock lock(system, MUTEX_MODE_SHARED);
    if (errstack_t *error = need_both(system, false, "Internal reference #5E2B7A90.")) {
        return error;
    }
    bplustree_iterator_t *over_index = nullptr;
    bplustree_iterator_t *over_previous = nullptr;
    errstack_t *index_error = bplustree_iterator_create(system->index, style, direction, start_key, log, &over_index);
    errstack_t *previous_error = nullptr;
    if (system->previous_index != nullptr) {
        previous_error = bplustree_iterator_create(system->previous_index, style, direction, start_key, log,
                                                   &over_previous);
    }
    if (over_index == nullptr && over_previous == nullptr) {
        return merge(index_error, previous_error);
    }
    drop(previous_error);
    auto *it = static_cast<trm_strand_iterator_t *>(trm_mem_alloc(sizeof(trm_strand_iterator_t)));
    memset(it, 0, sizeof *it);
    it->head_guard = TRM_STRAND_ITERATOR_GUARD_HEAD;
    it->system = system;
    it->over_index = over_index;
    it->over_previous = over_previous;
    // With only the previous index to walk, its failure waits for the end of the walk.
    it->current = over_index != nullptr ? over_index : over_previous;
    it->deferred = index_error;
    it->change_counter = change_counter(system);
    it->tail_guard = TRM_STRAND_ITERATOR_GUARD_TAIL;
    if (errstack_t *error = settle(it, nullptr, log, nullptr)) {
        trm_strand_iterator_destroy(it);
        return error;
    }
    *out = it;
    return nullptr;
}

errstack_t *trm_strand_iterator_next(trm_strand_iterator_t *iterator, log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_iterator_check(iterator);
    SystemLock lock(iterator->system, MUTEX_MODE_SHARED);
    if (stale(iterator)) {
        return iterator_stale("Internal reference #5E2B7A91.");
    }
    errstack_t *error =
        bplustree_iterator_at_end(iterator->current) ? nullptr : bplustree_iterator_next(iterator->current, log);
    return settle(iterator, error, log, nullptr);
}

errstack_t *trm_strand_iterator_refresh(trm_strand_iterator_t *iterator, log_t *log, bool *moved) {
    using namespace trm_strand_internal;
    trm_strand_iterator_check(iterator);
    TRM_ASSERT(moved != nullptr, "Passed null pointer for was updated.");
    *moved = false;
    SystemLock lock(iterator->system, MUTEX_MODE_SHARED);
    if (stale(iterator)) {
        return iterator_stale("Internal reference #5E2B7A92.");
    }
    errstack_t *error = bplustree_iterator_refresh(iterator->current, log, moved);
    return settle(iterator, error, log, moved);
}

bool trm_strand_iterator_at_end(trm_strand_iterator_t *iterator) {
    using namespace trm_strand_internal;
    trm_strand_iterator_check(iterator);
    SystemLock lock(iterator->system, MUTEX_MODE_SHARED);
    return stale(iterator) || bplustree_iterator_at_end(iterator->current);
}

errstack_t *trm_strand_iterator_open_strand(trm_strand_iterator_t *iterator, trm_strand_t **out) {
    using namespace trm_strand_internal;
    trm_strand_iterator_check(iterator);
    TRM_ASSERT(out != nullptr, "NULL pp_strand object.");
    *out = nullptr;
    SystemLock lock(iterator->system, MUTEX_MODE_SHARED);
    if (stale(iterator)) {
        return iterator_stale("Internal reference #5E2B7A93.");
    }
    const bplustree_iterator_t *at = iterator->current;
    TRM_ASSERT(!bplustree_iterator_at_end(at), "Iterator is at its end.");
    *out = strand_new(iterator->system, bplustree_iterator_get_tree(at), iterator->change_counter,
                      bplustree_iterator_get_key(at), bplustree_iterator_get_serial(at),
                      bplustree_iterator_get_user_data(at), bplustree_iterator_get_value(at));
    return nullptr;
}

const block_t *trm_strand_iterator_get_key(const trm_strand_iterator_t *iterator) {
    trm_strand_iterator_check(iterator);
    return bplustree_iterator_get_key(iterator->current);
}

uint64_t trm_strand_iterator_get_address(const trm_strand_iterator_t *iterator) {
    trm_strand_iterator_check(iterator);
    return bplustree_iterator_get_value(iterator->current);
}

uint32_t trm_strand_iterator_get_serial(const trm_strand_iterator_t *iterator) {
    trm_strand_iterator_check(iterator);
    return bplustree_iterator_get_serial(iterator->current);
}

const block_t *trm_strand_iterator_get_user_data(const trm_strand_iterator_t *iterator) {
    trm_strand_iterator_check(iterator);
    return bplustree_iterator_get_user_data(iterator->current);
}

bool trm_strand_iterator_is_stale(const trm_strand_iterator_t *iterator) {
    using namespace trm_strand_internal;
    trm_strand_iterator_check(iterator);
    return stale(iterator);
}

void trm_strand_iterator_destroy(trm_strand_iterator_t *iterator) {
    using namespace trm_strand_internal;
    trm_strand_iterator_check(iterator);
    drop(iterator->deferred);
    if (iterator->over_index != nullptr) {
        bplustree_iterator_destroy(iterator->over_index);
    }
    if (iterator->over_previous != nullptr) {
        bplustree_iterator_destroy(iterator->over_previous);
    }
    iterator->head_guard = TRM_STRAND_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = TRM_STRAND_ITERATOR_DEAD_TAIL;
    trm_mem_free(iterator);
}
