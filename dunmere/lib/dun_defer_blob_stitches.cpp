// The deferred stitches of a stitch master: a table from source tag to a list of stitch
// records, the records carved from one slab allocated at creation.
#include "dunmere/lib/dun_defer_blob_stitches.h"

#include <string.h>

#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_cache.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Holds postponed stitches grouped by source tag, first in, first out within each source. A hash
// table maps a tag to the head and tail of a linked list, and the list nodes come from a record
// cache fed by one slab. Adding takes a record and links it at the tail; taking unlinks the head,
// returns the record to the cache and drops the tag with its last record. A tag in the table
// therefore has at least one stitch, which the source count, the presence test and the clearing
// loop rely on. The store must be emptied by taking or clearing before it is destroyed.
enum : uint32_t {
    DEFER_STITCH_GUARD_HEAD = 0xA41FD98A,
    DEFER_STITCH_GUARD_TAIL = 0x6C1A95FB,
    DEFER_STITCH_DEAD_HEAD = 0x5BE02675,
    DEFER_STITCH_DEAD_TAIL = 0x93E56A04,
};

struct defer_stitch_record {
    uint32_t head_guard;
    uint8_t option;
    defer_stitch_record *next;
    uint64_t source_offset;
    uint64_t destination_offset;
    uint64_t length;
    uint32_t tail_guard;
};

// The table's value for one tag. The tail pointer lets an addition link at the end without walking
// the list. Between calls neither pointer is NULL, since a list that runs empty leaves the table.
struct defer_stitch_list {
    defer_stitch_record *first;
    defer_stitch_record *last;
};

void defer_stitch_record_check(const defer_stitch_record *record) {
    TRM_ASSERT(record != nullptr, "Stitch record is NULL.");
    TRM_ASSERT(record->head_guard == DEFER_STITCH_GUARD_HEAD, "Stitch record MAG1.");
    TRM_ASSERT(record->tail_guard == DEFER_STITCH_GUARD_TAIL, "Stitch record MAG2.");
}

}  // namespace

// The record count goes up in add and down in take, and must agree with the lists: clear and
// destroy assert that it reaches 0 together with the source count.
struct dun_defer_blob_stitches {
    uint32_t head_guard;
    uint64_t maximum_sources;
    uint64_t tag_width;
    hash_table_t *sources;   // tag bytes -> defer_stitch_list
    mem_cache_t *records;
    void *slab;
    uint64_t slab_size;
    uint64_t record_count;   // records in use
    uint32_t tail_guard;
};

void dun_defer_blob_stitches_check(const dun_defer_blob_stitches_t *store) {
    TRM_ASSERT(store != nullptr, "Defer BLOB stitches object is NULL.");
    TRM_ASSERT(store->head_guard == DUN_DEFER_BLOB_STITCHES_GUARD_HEAD, "Defer BLOB stitches MAG1.");
    TRM_ASSERT(store->tail_guard == DUN_DEFER_BLOB_STITCHES_GUARD_TAIL, "Defer BLOB stitches MAG2.");
}

// Both limits are fixed here. A maximum of 0 sources is accepted: the table is still created for
// 1, but add then refuses every stitch because 0 sources already meets the limit.
dun_defer_blob_stitches_t *dun_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t records,
                                                          uint64_t tag_width) {
    TRM_ASSERT(tag_width > 0, "Invalid BLOB tag width.");
    auto *store = static_cast<dun_defer_blob_stitches_t *>(trm_mem_alloc(sizeof(dun_defer_blob_stitches_t)));
    memset(static_cast<void *>(store), 0, sizeof *store);
    store->head_guard = DUN_DEFER_BLOB_STITCHES_GUARD_HEAD;
    store->maximum_sources = maximum_sources;
    store->tag_width = tag_width;
    store->sources = hash_table_create(HASH_TABLE_LINEAR, maximum_sources > 0 ? maximum_sources : 1, tag_width,
                                       sizeof(defer_stitch_list));
    store->records = mem_cache_create(sizeof(defer_stitch_record));
    // With 0 records no slab exists and the pointer stays NULL, which destroy checks before asking
    // the cache to give a slab back.
    if (records > 0) {
        store->slab_size = mem_cache_slab_size(store->records, records);
        store->slab = trm_mem_alloc(store->slab_size);
        mem_cache_add_slab(store->records, store->slab, store->slab_size);
    }
    store->tail_guard = DUN_DEFER_BLOB_STITCHES_GUARD_TAIL;
    return store;
}

// A false return leaves the store as it was, so the caller still has to deal with the stitch
// itself. A wrong tag width or a zero length asserts instead.
bool dun_defer_blob_stitches_add(dun_defer_blob_stitches_t *store, const void *tag, uint64_t tag_width,
                                 uint64_t source_offset, uint64_t destination_offset, uint64_t length,
                                 uint8_t option) {
    dun_defer_blob_stitches_check(store);
    TRM_ASSERT(tag_width == store->tag_width, "Invalid BLOB tag width.");
    TRM_ASSERT(length != 0, "Invalid length.");
    // The record is obtained before the table is touched. In the other order, running out of
    // records could leave a new tag with an empty list, on which the next take would assert.
    auto *record = static_cast<defer_stitch_record *>(mem_cache_allocate(store->records));
    if (record == nullptr) return false;
    auto *list = static_cast<defer_stitch_list *>(hash_table_find(store->sources, tag));
    if (list == nullptr) {
        // The limit applies to new tags only. With a maximum of 2 and sources A and B present, a
        // stitch for C is refused and its record handed back, while another for A is still
        // accepted.
        if (hash_table_get_count(store->sources) >= store->maximum_sources) {
            mem_cache_free(store->records, record);
            return false;
        }
        defer_stitch_list empty{nullptr, nullptr};
        TRM_ASSERT(hash_table_insert_new(store->sources, tag, &empty), "Should be able to add a new source BLOB.");
        // Looked up again because the links must be written to the table's own entry, not to the
        // local used for the insert.
        list = static_cast<defer_stitch_list *>(hash_table_find(store->sources, tag));
    }
    record->head_guard = DEFER_STITCH_GUARD_HEAD;
    record->option = option;
    record->next = nullptr;
    record->source_offset = source_offset;
    record->destination_offset = destination_offset;
    record->length = length;
    record->tail_guard = DEFER_STITCH_GUARD_TAIL;
    if (list->last == nullptr) {
        list->first = record;
    } else {
        list->last->next = record;
    }
    list->last = record;
    store->record_count++;
    return true;
}

// Copies the tag out, so the caller's copy stays usable after take removes that source from the
// table. The output must have room for the store's tag width. Which source comes first is up to
// the table, not the order of requests.
bool dun_defer_blob_stitches_first_source(const dun_defer_blob_stitches_t *store, void *tag) {
    dun_defer_blob_stitches_check(store);
    uint64_t position = 0;
    hash_table_iterator_first(store->sources, &position);
    const void *key = hash_table_iterator_next(store->sources, &position, nullptr);
    if (key == nullptr) return false;
    memcpy(tag, key, store->tag_width);
    return true;
}

bool dun_defer_blob_stitches_has(const dun_defer_blob_stitches_t *store, const void *tag) {
    dun_defer_blob_stitches_check(store);
    return hash_table_find(store->sources, tag) != nullptr;
}

// With two stitches under a tag, the first call returns the older and moves the head to the
// second, the next call returns that one and removes the tag, and a third returns false. On false
// the outputs are left untouched.
bool dun_defer_blob_stitches_take(dun_defer_blob_stitches_t *store, const void *tag, uint64_t *source_offset,
                                  uint64_t *destination_offset, uint64_t *length, uint8_t *option) {
    dun_defer_blob_stitches_check(store);
    auto *list = static_cast<defer_stitch_list *>(hash_table_find(store->sources, tag));
    if (list == nullptr) return false;
    defer_stitch_record *record = list->first;
    defer_stitch_record_check(record);
    list->first = record->next;
    // The list lives in the table, so it must not be used once the tag is removed. The record
    // belongs to the cache and can still be read below.
    if (list->first == nullptr) {
        TRM_ASSERT(hash_table_remove(store->sources, tag),
                   "The stitch list should have been removed from the hash table.");
    }
    *source_offset = record->source_offset;
    *destination_offset = record->destination_offset;
    *length = record->length;
    *option = record->option;
    // Dead guards go in before the record is given back, so that a leftover pointer to it can be
    // caught by the record check.
    record->head_guard = DEFER_STITCH_DEAD_HEAD;
    record->tail_guard = DEFER_STITCH_DEAD_TAIL;
    mem_cache_free(store->records, record);
    store->record_count--;
    return true;
}

// Discards the stitches without performing them. Tags wider than the 256-byte local buffer assert
// before anything is copied.
void dun_defer_blob_stitches_clear(dun_defer_blob_stitches_t *store) {
    dun_defer_blob_stitches_check(store);
    uint8_t tag[256];
    TRM_ASSERT(store->tag_width <= sizeof tag, "Invalid BLOB tag width.");
    uint64_t source_offset = 0, destination_offset = 0, length = 0;
    uint8_t option = 0;
    // Each round starts a fresh iteration, so no table position is kept across the removals. The
    // inner loop drains the source and thereby drops its tag, so the outer loop moves on and ends.
    while (dun_defer_blob_stitches_first_source(store, tag)) {
        while (dun_defer_blob_stitches_take(store, tag, &source_offset, &destination_offset, &length, &option)) {
        }
    }
    TRM_ASSERT(hash_table_get_count(store->sources) == 0,
               "Clearing dun_defer_blob_stitches_t left %lu BLOB(s) that have deferred stitches.",
               static_cast<unsigned long>(hash_table_get_count(store->sources)));
    TRM_ASSERT(store->record_count == 0, "Clearing dun_defer_blob_stitches_t left %lu deferred stitches.",
               static_cast<unsigned long>(store->record_count));
}

uint64_t dun_defer_blob_stitches_source_count(const dun_defer_blob_stitches_t *store) {
    dun_defer_blob_stitches_check(store);
    return hash_table_get_count(store->sources);
}

uint64_t dun_defer_blob_stitches_record_count(const dun_defer_blob_stitches_t *store) {
    dun_defer_blob_stitches_check(store);
    return store->record_count;
}

// NULL is accepted, but a store that still holds stitches asserts, so a caller giving up on them
// runs clear first.
void dun_defer_blob_stitches_destroy(dun_defer_blob_stitches_t *store) {
    if (store == nullptr) return;
    dun_defer_blob_stitches_check(store);
    TRM_ASSERT(hash_table_get_count(store->sources) == 0,
               "Destroying dun_defer_blob_stitches_t with %lu BLOB(s) that have deferred stitches.",
               static_cast<unsigned long>(hash_table_get_count(store->sources)));
    TRM_ASSERT(store->record_count == 0, "Destroying dun_defer_blob_stitches_t with %lu deferred stitches.",
               static_cast<unsigned long>(store->record_count));
    if (store->slab != nullptr) {
        // The slab was allocated by create and is only lent to the cache, so it is taken back and
        // freed here before the cache goes.
        void *slab = mem_cache_remove_slab(store->records);
        TRM_ASSERT(slab == store->slab, "Failed to retrieve the memory slab from the cached allocator.");
        trm_mem_free(slab);
    }
    mem_cache_destroy(store->records);
    hash_table_destroy(store->sources);
    store->head_guard = DUN_DEFER_BLOB_STITCHES_DEAD_HEAD;
    store->tail_guard = DUN_DEFER_BLOB_STITCHES_DEAD_TAIL;
    trm_mem_free(store);
}
