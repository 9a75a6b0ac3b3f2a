// dunmere/lib/dun_blob_order_iterator.cpp: the BLOB order iterator.
#include "dunmere/lib/dun_blob_order_iterator.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/low/low_log.h"

#pragma pack(push, 1)
// Takes a snapshot of the BLOBs in one sub-tree or in the whole tree and opens them later in the
// order of their records on disk. Creation walks the BLOBs, copies tag, position and sub-tree into
// records, notes the highest sequence number and sorts. After that the records stay fixed, and
// only two atomic counters move, so concurrent callers of next get different records. Opening goes
// back to the tree by tag and position, so a BLOB may be gone or replaced by then; a replacement
// newer than the snapshot is turned away.
struct dun_blob_order_record {
    uint8_t tag[32];
    uint64_t position;   // the BLOB record's position in its sub-tree's data file; all ones: none
    uint32_t sub_tree;
};
#pragma pack(pop)
// 32 + 8 + 4 bytes. Without the packing, alignment of the 64-bit position would normally pad the
// record to 48.
static_assert(sizeof(dun_blob_order_record) == DUN_BLOB_ORDER_RECORD_SIZE, "An order record is 44 bytes.");

namespace {

typedef dun_blob_order_record BlobOrderRecord;

// Sub-tree comes first because positions in different data files cannot be compared. Sub-tree and
// position pairs (1, 500), (0, 900), (0, 100) sort to (0, 100), (0, 900), (1, 500). A position of
// all ones lands at the end of its sub-tree.
bool blob_order_less(const BlobOrderRecord &a, const BlobOrderRecord &b) {
    if (a.sub_tree != b.sub_tree) return a.sub_tree < b.sub_tree;
    return a.position < b.position;
}

}  // namespace

// The tree is borrowed: opening uses it and destroying the iterator leaves it alone, so it must
// outlive the iterator. The records are not changed after creation, which lets them be read
// without a lock.
struct dun_blob_order_iterator {
    uint32_t head_guard;
    dun_blob_tree_t *tree;
    std::vector<BlobOrderRecord> records;
    std::atomic<uint64_t> next;     // claims handed out
    std::atomic<uint64_t> read;     // BLOBs opened
    uint64_t highest_sequence;      // the newest BLOB the snapshot saw
    // Set only by the single sub-tree creator and held until destruction; NULL for a snapshot of
    // all sub-trees.
    dun_blob_bplus_iterator_t *sub_tree_iterator;
    uint32_t tail_guard;
};

namespace {

void blob_order_check(const dun_blob_order_iterator_t *it) {
    TRM_ASSERT(it != nullptr && it->head_guard == DUN_BLOB_ORDER_ITERATOR_GUARD_HEAD &&
                   it->tail_guard == DUN_BLOB_ORDER_ITERATOR_GUARD_TAIL,
               "BLOB order iterator reference check.");
}

// Takes over the records and the sub-tree iterator, if there is one. The braces zero both
// counters, so claiming starts with the first sorted record.
dun_blob_order_iterator_t *blob_order_make(dun_blob_tree_t *tree, std::vector<BlobOrderRecord> records,
                                           uint64_t highest, dun_blob_bplus_iterator_t *sub_tree_iterator) {
    auto *it = new dun_blob_order_iterator_t{};
    it->head_guard = DUN_BLOB_ORDER_ITERATOR_GUARD_HEAD;
    it->tree = tree;
    it->records = std::move(records);
    std::sort(it->records.begin(), it->records.end(), blob_order_less);
    it->highest_sequence = highest;
    it->sub_tree_iterator = sub_tree_iterator;
    it->tail_guard = DUN_BLOB_ORDER_ITERATOR_GUARD_TAIL;
    return it;
}

}  // namespace

// On success the finished B+ tree iterator passes to the new object instead of being destroyed
// here. On failure it is destroyed, the partial records are dropped and *out stays NULL.
errstack_t *dun_blob_order_iterator_create_subtree(dun_blob_tree_t *tree, log_t *log, uint32_t sub_tree,
                                                   dun_blob_order_iterator_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
    const uint64_t width = dun_blob_tree_get_tag_width(tree);
    dun_blob_bplus_tree_t *bplus = dun_blob_tree_get_sub_tree(tree, sub_tree);
    if (bplus == nullptr) return es_create(DUN_ERROR_BLOB_NOT_FOUND,
                                           "BLOB sub-tree %u is not in the dunmere.", sub_tree);
    std::vector<BlobOrderRecord> records;
    // The count only sizes the allocation; the walk decides how many records there are.
    records.reserve(dun_blob_bplus_tree_get_blob_count(bplus, log));
    dun_blob_bplus_iterator_t *it = nullptr;
    errstack_t *error = nullptr;
    // A sub-tree briefly out of reach (a flush or repair holds it) answers 17: try again.
    while ((error = dun_blob_bplus_iterator_create(bplus, DUN_BLOB_BPLUS_ITERATE_ALL, DUN_BLOB_BPLUS_FORWARD, nullptr,
                                                   log, &it)) != nullptr &&
           es_get_code(error) == DUN_ERROR_AGAIN) {
        // Each refused attempt has its own error object, which must be freed before the next call
        // overwrites the pointer. There is no limit on attempts; any other error code leaves the
        // loop.
        es_destroy(error);
    }
    uint64_t highest = 0;
    while (error == nullptr && !dun_blob_bplus_iterator_is_end(it)) {
        dun_blob_store_t *store = nullptr;
        if ((error = dun_blob_bplus_iterator_open_store(it, log, &store)) != nullptr) break;
        // Zeroed first, because a tag narrower than 32 bytes fills only the front of the field.
        // The copy relies on the tree's tag width not exceeding 32.
        BlobOrderRecord record{};
        memcpy(record.tag, dun_blob_bplus_iterator_get_key(it), width);
        record.position = dun_blob_store_get_first_address(store);
        record.sub_tree = sub_tree;
        dun_blob_header_t *header = dun_blob_store_get_header(store);   // a copy: ours to destroy
        // This maximum is the mark that dun_blob_order_iterator_open uses to tell snapshot BLOBs
        // from later ones. It stays 0 for an empty sub-tree.
        highest = std::max(highest, dun_blob_header_get_sequence_number(header));
        dun_blob_header_destroy(header);
        dun_blob_store_close(store);
        records.push_back(record);
        // A failure here ends the loop through its condition and reaches the shared cleanup below.
        error = dun_blob_bplus_iterator_advance(it, log);
    }
    if (error != nullptr) {
        if (it != nullptr) dun_blob_bplus_iterator_destroy(it);
        return error;
    }
    *out = blob_order_make(tree, std::move(records), highest, it);
    return nullptr;
}

// Builds the same kind of snapshot through the merging tree iterator, which yields tag order; the
// sort in blob_order_make turns that into disk order. Nothing of the walk is kept afterwards, so
// the new object gets no sub-tree iterator.
errstack_t *dun_blob_order_iterator_create_all(dun_blob_tree_t *tree, log_t *log, dun_blob_order_iterator_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
    const uint64_t width = dun_blob_tree_get_tag_width(tree);
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree, nullptr, DUN_BLOB_LOCK_UNLOCKED);
    std::vector<BlobOrderRecord> records;
    records.reserve(dun_blob_iterator_get_count(it, log));
    uint64_t highest = 0;
    errstack_t *error = nullptr;
    for (;;) {
        uint32_t sub_tree = 0;
        dun_blob_header_t *header = nullptr;
        dun_blob_store_t *store = nullptr;
        if ((error = dun_blob_iterator_step(it, false, log, &sub_tree, &header, &store)) != nullptr) break;
        // No error and no header together mark the end of the walk.
        if (header == nullptr) break;
        BlobOrderRecord record{};
        memcpy(record.tag, dun_blob_header_get_tag(header), width);
        // An instance can come without a store, and then has no position to read. It is still
        // recorded, with the all-ones mark.
        record.position = store != nullptr ? dun_blob_store_get_first_address(store) : ~uint64_t{0};
        record.sub_tree = sub_tree;
        highest = std::max(highest, dun_blob_header_get_sequence_number(header));
        // The tag, position and sequence number have been copied by now, so the record does not
        // depend on the header or store.
        dun_blob_tree_drop_instance(&header, &store);
        records.push_back(record);
    }
    // Runs before the error is looked at, so success and failure both release the walk.
    dun_blob_iterator_destroy(it);
    if (error != nullptr) return error;
    *out = blob_order_make(tree, std::move(records), highest, nullptr);
    return nullptr;
}

uint64_t dun_blob_order_iterator_get_count(dun_blob_order_iterator_t *it) {
    blob_order_check(it);
    return it->records.size();
}

uint64_t dun_blob_order_iterator_get_read_count(dun_blob_order_iterator_t *it) {
    blob_order_check(it);
    return it->read.load();
}

uint64_t dun_blob_order_iterator_get_claimed(dun_blob_order_iterator_t *it) {
    blob_order_check(it);
    return it->next.load();
}

// The index counts in sorted order. Looking up a position claims nothing and opens nothing, so it
// can be used ahead of the opens.
void dun_blob_order_iterator_get_position(dun_blob_order_iterator_t *it, uint64_t index, uint64_t *position,
                                          uint32_t *sub_tree) {
    blob_order_check(it);
    TRM_ASSERT(index < it->records.size(), "Index out of range.");
    *position = it->records[index].position;
    *sub_tree = it->records[index].sub_tree;
}

// Opens a record by index without touching the claim counter, so the same index can be opened
// again. On success the caller receives the BLOB with a read lock and has to release it.
errstack_t *dun_blob_order_iterator_open(dun_blob_order_iterator_t *it, uint64_t index, log_t *log,
                                         dun_blob_t **out) {
    blob_order_check(it);
    TRM_ASSERT(out != nullptr && *out == nullptr, "NULL pointer required.");
    TRM_ASSERT(index < it->records.size(), "Index out of range.");
    const BlobOrderRecord &record = it->records[index];
    errstack_t *error = dun_blob_tree_open_blob(it->tree, record.tag, record.position, record.sub_tree,
                                                DUN_BLOB_LOCK_READ, log, out);
    // Counted before the error is checked, so failed opens are included and the count can reach
    // the total even when some BLOBs have vanished.
    it->read.fetch_add(1);
    if (error != nullptr) return error;
    // A newer BLOB in the snapshot's slot is not the snapshot's BLOB.
    if (dun_blob_get_sequence_number(*out) > it->highest_sequence) {
        // If the highest sequence seen was 40 and this BLOB has 41, it was written after the
        // snapshot. The caller gets only an error, so the object just opened must be given up
        // here.
        dun_blob_destroy(*out);
        *out = nullptr;
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        dun_bytes_to_ascii(record.tag, dun_blob_tree_get_tag_width(it->tree), text);
        error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the dunmere.", text);
        es_push(error, "Internal reference #%s.", "8C3B2856");
        return error;
    }
    return nullptr;
}

// Claims a record and opens it. An end is NULL in *out without an error. A failed open still uses
// up its claim, so the next call moves on to the following record instead of repeating the
// failure.
errstack_t *dun_blob_order_iterator_next(dun_blob_order_iterator_t *it, log_t *log, dun_blob_t **out) {
    blob_order_check(it);
    *out = nullptr;
    // The atomic add gives each caller its own number, counted from 1; the index is one less.
    const uint64_t claimed = it->next.fetch_add(1) + 1;
    if (claimed > it->records.size()) {
        // With 3 records a fourth call gets 4, puts it back and reports the end. Callers past the
        // end take back just their own step, so the counter cannot fall below 3 and no record is
        // handed out twice.
        it->next.fetch_sub(1);
        return nullptr;
    }
    return dun_blob_order_iterator_open(it, claimed - 1, log, out);
}

uint64_t dun_blob_order_iterator_get_record_size(void) { return DUN_BLOB_ORDER_RECORD_SIZE; }

// Accepts NULL, so cleanup code can call it without a test. BLOBs already handed out are not
// tracked here and remain the caller's to release.
void dun_blob_order_iterator_destroy(dun_blob_order_iterator_t *it) {
    if (it == nullptr) return;
    blob_order_check(it);
    if (it->sub_tree_iterator != nullptr) dun_blob_bplus_iterator_destroy(it->sub_tree_iterator);
    it->head_guard = ~DUN_BLOB_ORDER_ITERATOR_GUARD_HEAD;
    it->tail_guard = ~DUN_BLOB_ORDER_ITERATOR_GUARD_TAIL;
    delete it;
}
