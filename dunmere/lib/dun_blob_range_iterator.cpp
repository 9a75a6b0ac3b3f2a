// dunmere/lib/dun_blob_range_iterator.cpp: the BLOB range iterator and its read buffer.
#include "dunmere/lib/dun_blob_range_iterator.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "dunmere/lib/dun_blob_order_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"

// A window of one sub-tree's data file, lent to the BLOB tree while attached.
struct dun_blob_range_buffer {
    // Owned here; the tree gets only the raw pointer, so the memory must outlive the attachment.
    std::unique_ptr<uint8_t[]> memory;
    uint64_t size = 0;
    uint64_t position = 0;
    uint32_t sub_tree = ~uint32_t{0};   // all ones: nothing loaded
    bool attached = false;
    uint64_t counter1 = 0;   // usage the tree reported at each detach, summed
    uint64_t counter2 = 0;
    std::shared_mutex lock;  // "BLOB Order Buffer"
};

// The tree and the order iterator are borrowed and must outlive this object; only the buffer is
// owned. The range, the threshold and the buffer pointer are fixed at creation, while next and the
// load figures change under the mutex.
struct dun_blob_range_iterator {
    uint32_t head_guard;
    dun_blob_tree_t *tree;
    dun_blob_order_iterator_t *order;
    uint64_t start;
    uint64_t end;   // exclusive
    uint64_t next;
    uint64_t handed_out;
    std::unique_ptr<dun_blob_range_buffer> buffer;
    std::mutex mutex;   // "BLOB Order Iterator": hand-out and buffer decisions
    uint64_t reload_threshold;
    uint64_t bytes_loaded;
    uint64_t loads;
    uint32_t tail_guard;
};

namespace {

void blob_range_check(const dun_blob_range_iterator_t *it) {
    TRM_ASSERT(it != nullptr && it->head_guard == DUN_BLOB_RANGE_ITERATOR_GUARD_HEAD &&
                   it->tail_guard == DUN_BLOB_RANGE_ITERATOR_GUARD_TAIL,
               "BLOB range iterator reference check.");
}

// Under the buffer's exclusive lock.
void blob_range_detach(dun_blob_range_iterator_t *it, log_t *log) {
    dun_blob_range_buffer &b = *it->buffer;
    TRM_ASSERT(b.attached, "Buffer must be attached.");
    uint64_t reads = 0;
    uint64_t bytes = 0;
    // A failed detach is only logged, and not even that when destroy passes no log. The buffer
    // counts as detached either way, and whatever usage was reported is still added.
    if (errstack_t *error = dun_blob_tree_detach_buffer(it->tree, b.sub_tree, b.memory.get(), &reads, &bytes)) {
        if (log != nullptr) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to detach the BLOB order buffer. %s",
                    es_text(error, ES_LAYOUT_ONE_LINE));
        }
        es_destroy(error);
    }
    b.counter1 += reads;
    b.counter2 += bytes;
    b.attached = false;
}

// Under the iterator's mutex: loads the window at record `index` when enough of the following
// records of the range fall inside it.
void blob_range_consider_load(dun_blob_range_iterator_t *it, log_t *log, uint64_t index) {
    dun_blob_range_buffer &b = *it->buffer;
    uint64_t position = 0;
    uint32_t sub_tree = 0;
    dun_blob_order_iterator_get_position(it->order, index, &position, &sub_tree);
    // The record already lies in the loaded window, so there is nothing to decide.
    if (sub_tree == b.sub_tree && position >= b.position && position < b.position + b.size) return;
    uint64_t n = 0;
    // Counts the following records up to the first one outside the would-be window. For position
    // 5000 and size 1000, followers at 5200, 5700 and 6000 give 2, as the window ends before 6000.
    // With a threshold of 3 the old window stays.
    for (uint64_t i = index + 1; i < it->end; ++i) {
        uint64_t p = 0;
        uint32_t s = 0;
        dun_blob_order_iterator_get_position(it->order, i, &p, &s);
        if (s != sub_tree || p >= position + b.size) break;
        ++n;
    }
    if (n < it->reload_threshold) return;
    // Waits until readers still opening BLOBs from the old window have released their shared
    // locks.
    std::unique_lock<std::shared_mutex> exclusive(b.lock);
    // Both windows use the same memory, so the old one must be withdrawn from the tree before the
    // new data overwrites it.
    if (b.attached) blob_range_detach(it, log);
    ++it->loads;
    it->bytes_loaded += b.size;
    if (errstack_t *error = dun_blob_tree_attach_buffer(it->tree, sub_tree, log, position, b.size, b.memory.get())) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to load the BLOB order buffer. %s", es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
        return;
    }
    b.attached = true;
    b.sub_tree = sub_tree;
    b.position = position;
}

}  // namespace

dun_blob_range_iterator_t *dun_blob_range_iterator_create(dun_blob_tree_t *tree, dun_blob_order_iterator_t *order,
                                                          uint64_t start, uint64_t end, uint64_t buffer_size) {
    TRM_ASSERT(tree != nullptr, "BLOB tree reference check.");
    TRM_ASSERT(order != nullptr, "BLOB order iterator reference check.");
    TRM_ASSERT(start < end, "Incorrect range.");
    auto *it = new dun_blob_range_iterator_t{};
    it->head_guard = DUN_BLOB_RANGE_ITERATOR_GUARD_HEAD;
    it->tree = tree;
    it->order = order;
    it->start = start;
    it->end = end;
    it->next = start;
    if (buffer_size != 0) {
        it->buffer = std::make_unique<dun_blob_range_buffer>();
        it->buffer->memory.reset(new uint8_t[buffer_size]);
        it->buffer->size = buffer_size;
        const uint64_t blocklet_buffer = dun_blob_tree_get_blocklet_buffer_size(tree);
        // A 1 MiB buffer with 4 KiB blocklet buffers gives a threshold of 128 following records. A
        // threshold of 0 loads whenever the record lies outside the window.
        it->reload_threshold = blocklet_buffer == 0 ? 0 : buffer_size / blocklet_buffer / 2;
    }
    it->tail_guard = DUN_BLOB_RANGE_ITERATOR_GUARD_TAIL;
    return it;
}

// May be called from several threads: each call claims one index under the mutex and opens its
// BLOB after releasing it, so opens can overlap. A failed open still uses up its index.
errstack_t *dun_blob_range_iterator_next(dun_blob_range_iterator_t *it, log_t *log, dun_blob_t **out) {
    blob_range_check(it);
    *out = nullptr;
    std::unique_lock<std::mutex> hold(it->mutex);
    if (it->next >= it->end) return nullptr;
    ++it->handed_out;
    const uint64_t index = it->next;
    std::shared_lock<std::shared_mutex> reading;
    if (it->buffer != nullptr) {
        // Must come before the shared lock, because a load takes the same lock exclusively and
        // this thread would block itself. Since the mutex is held across both steps, no other
        // thread can reload in between.
        blob_range_consider_load(it, log, index);
        // Held until the BLOB is open, so that no reload replaces the window under the read.
        reading = std::shared_lock<std::shared_mutex>(it->buffer->lock);
    }
    ++it->next;
    hold.unlock();
    return dun_blob_order_iterator_open(it->order, index, log, out);
}

uint64_t dun_blob_range_iterator_get_load_count(dun_blob_range_iterator_t *it) {
    blob_range_check(it);
    std::lock_guard<std::mutex> hold(it->mutex);
    return it->loads;
}

void dun_blob_range_iterator_destroy(dun_blob_range_iterator_t *it, uint64_t *counter1, uint64_t *counter2,
                                     uint64_t *bytes_loaded) {
    blob_range_check(it);
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    if (it->buffer != nullptr) {
        // The inner block releases this lock before the delete below frees the buffer that
        // contains it.
        std::unique_lock<std::shared_mutex> exclusive(it->buffer->lock);
        if (it->buffer->attached) blob_range_detach(it, nullptr);
        TRM_ASSERT(!it->buffer->attached, "Cannot destroy attached buffer.");
        c1 = it->buffer->counter1;
        c2 = it->buffer->counter2;
    }
    if (counter1 != nullptr) *counter1 = c1;
    if (counter2 != nullptr) *counter2 = c2;
    if (bytes_loaded != nullptr) *bytes_loaded = it->bytes_loaded;
    // The inverted guards no longer match the values that blob_range_check expects.
    it->head_guard = ~DUN_BLOB_RANGE_ITERATOR_GUARD_HEAD;
    it->tail_guard = ~DUN_BLOB_RANGE_ITERATOR_GUARD_TAIL;
    delete it;
}
