// The memory image of a cluster body.
#include "dunmere/lib/dun_cluster_body.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"

namespace {

// The size plus the alignment is what an allocation asks of the memory layer.
errstack_t *body_short_of_memory(const char *site, uint64_t size) {
    return dun_error_out_of_memory(site, false, size + DUN_CLUSTER_BODY_ALIGNMENT);
}

// A new body that is filled at speed has its pages made present ahead, in one call on another
// thread, rather than taken one fault at a time by the copies into it. This is advice: where the
// system refuses it the pages come on first touch as before, with the same zeros.
struct PageRange {
    uintptr_t start;
    uintptr_t end;
};

PageRange page_range(void *data, uint64_t size) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
    return {start, end > start ? end : start};
}

void populate(PageRange range) {
    if (range.end > range.start) {
        (void)madvise(reinterpret_cast<void *>(range.start), range.end - range.start, MADV_POPULATE_WRITE);
    }
}

// Makes new bodies' pages present on a thread of their own, for whoever fills clusters at
// speed, while the filler copies into the first pages. Making a page present changes none of
// its bytes, so a body already freed and its addresses mapped again lose nothing by it.
struct PagePreparer {
    std::mutex lifecycle;           // orders starts and stops
    std::mutex mutex;               // guards what follows but the owner and the thread
    std::condition_variable wake;
    std::vector<PageRange> queue;
    uint32_t users = 0;
    bool stop = false;
    std::atomic<pid_t> owner{0};    // the process whose thread serves it: a forked child asks none
    std::thread thread;
};

// Never destroyed: a process may end with it in use.
PagePreparer *preparer() {
    static PagePreparer *p = new PagePreparer;
    return p;
}

void preparer_run(PagePreparer *p) {
    pthread_setname_np(pthread_self(), "cluster_pages");
    std::unique_lock<std::mutex> lock(p->mutex);
    while (!p->stop) {
        if (p->queue.empty()) {
            p->wake.wait(lock);
            continue;
        }
        const PageRange range = p->queue.front();
        p->queue.erase(p->queue.begin());
        lock.unlock();
        populate(range);
        lock.lock();
    }
}

// Hands a body's pages to the thread; false when none runs here.
bool preparer_take(PageRange range) {
    PagePreparer *p = preparer();
    if (p->owner.load(std::memory_order_acquire) != getpid()) return false;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (p->users == 0) return false;
        p->queue.push_back(range);
    }
    p->wake.notify_one();
    return true;
}

void prepare_pages(void *data, uint64_t size) {
    const PageRange range = page_range(data, size);
    if (range.end == range.start) return;
    (void)preparer_take(range);
}

// Buffers of destroyed bodies kept for the next bodies. A body filled at speed into fresh
// memory pays the system a fault and a page of zeros for each of its pages, many times the cost
// of the copies into it; a buffer that held a body before has its pages present. A few are kept,
// each with room for a whole body; one taken for a smaller body keeps its room, so that it
// shrinks and grows again without going back to the system. Whatever a kept buffer held is
// written over before it is read: a body's bytes past its length are never read or written out.
struct BufferShelf {
    std::mutex mutex;
    std::vector<void *> buffers;
    const pid_t owner = getpid();
};

constexpr size_t kShelfBuffers = 8;
// Buffers below this room (test pools with small bodies, the tails of truncated ones) are
// cheap to map again and go back to the system.
constexpr uint64_t kShelfSmallest = 1 << 20;
constexpr uint64_t kShelfAlignment = 4096;

// Never destroyed: bodies may be freed as a process ends. NULL in a forked child, which keeps
// off the shelf: another thread may have held its lock at the fork.
BufferShelf *shelf() {
    static BufferShelf *s = new BufferShelf;
    return s->owner == getpid() ? s : nullptr;
}

uint64_t buffer_room(const void *data) { return mem_aligned_length(data); }

// A kept buffer with room for `size` bytes, and not more than twice that; NULL when none is kept.
void *shelf_take(uint64_t size) {
    if (size == 0) return nullptr;
    BufferShelf *s = shelf();
    if (s == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    for (size_t i = s->buffers.size(); i-- > 0;) {
        const uint64_t room = buffer_room(s->buffers[i]);
        if (room >= size && room / 2 <= size) {
            void *data = s->buffers[i];
            s->buffers.erase(s->buffers.begin() + static_cast<std::ptrdiff_t>(i));
            return data;
        }
    }
    return nullptr;
}

void shelf_give(void *data) {
    BufferShelf *s = shelf();
    if (s != nullptr && buffer_room(data) >= kShelfSmallest &&
        reinterpret_cast<uintptr_t>(data) % kShelfAlignment == 0) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->buffers.size() < kShelfBuffers) {
            s->buffers.push_back(data);
            return;
        }
    }
    mem_aligned_free(data);
}

// The buffer of a new body: a kept one, else a new mapping (whose pages the preparer makes
// present when `prepare`); NULL when the system has no memory left and `may_fail`.
void *body_buffer(uint64_t size, bool may_fail, bool prepare) {
    if (void *kept = shelf_take(size)) return kept;
    void *data = may_fail ? mem_aligned_try_alloc_mapped(size, kShelfAlignment)
                          : mem_aligned_alloc_mapped(size, kShelfAlignment);
    // In huge pages a body is a few faults, not one for each of its 4 KiB pages.
    if (data != nullptr) trm_mem_advise_huge(data, size);
    if (data != nullptr && prepare) prepare_pages(data, size);
    return data;
}

// A body's buffer to `size` bytes. A buffer shrinks in place, keeping its room; it grows in
// place within its room, else moves. False when it had to move and `may_fail` found no memory.
bool body_fit(dun_cluster_body_t *body, uint64_t size, bool may_fail) {
    if (size <= buffer_room(body->data)) return true;
    void *data = body->data;
    if (may_fail) {
        if (!mem_aligned_try_realloc(&data, size)) return false;
    } else {
        mem_aligned_realloc(&data, size);
    }
    body->data = static_cast<uint8_t *>(data);
    return true;
}

}  // namespace

void dun_cluster_body_prepare_start(void) {
    PagePreparer *p = preparer();
    std::lock_guard<std::mutex> order(p->lifecycle);
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->users++ != 0) return;
    p->stop = false;
    p->thread = std::thread(preparer_run, p);
    p->owner.store(getpid(), std::memory_order_release);
}

void dun_cluster_body_prepare_stop(void) {
    PagePreparer *p = preparer();
    std::lock_guard<std::mutex> order(p->lifecycle);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        TRM_ASSERT(p->users != 0, "Cluster page preparer not started.");
        if (--p->users != 0) return;
        p->stop = true;
        p->owner.store(0, std::memory_order_release);
        p->queue.clear();
    }
    p->wake.notify_all();
    p->thread.join();
}

void dun_cluster_body_check(const dun_cluster_body_t *body) {
    TRM_ASSERT(body != nullptr, "Cluster body is NULL.");
    TRM_ASSERT(body->head_guard == DUN_CLUSTER_BODY_GUARD_HEAD, "Cluster body MAG1.");
    TRM_ASSERT(body->tail_guard == DUN_CLUSTER_BODY_GUARD_TAIL, "Cluster body MAG2.");
}

void *dun_cluster_alloc_zeroed(uint64_t length) { return trm_mem_alloc_zeroed(length); }

dun_cluster_body_t *dun_cluster_body_create_empty(void) {
    auto *body = static_cast<dun_cluster_body_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_body_t)));
    body->head_guard = DUN_CLUSTER_BODY_GUARD_HEAD;
    body->tail_guard = DUN_CLUSTER_BODY_GUARD_TAIL;
    return body;
}

errstack_t *dun_cluster_body_create(log_t *log, const char *site, uint64_t size, dun_cluster_body_t **out) {
    *out = nullptr;
    void *data = shelf_take(size);
    if (data == nullptr) {
        if (errstack_t *error = dun_wrapper_memory_allocate(log, site, size, true, true, &data)) return error;
    }
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    body->data = static_cast<uint8_t *>(data);
    body->size = size;
    *out = body;
    return nullptr;
}

errstack_t *dun_cluster_body_duplicate(const dun_cluster_body_t *body, log_t *log, const char *site,
                                       dun_cluster_body_t **out) {
    dun_cluster_body_check(body);
    errstack_t *error = dun_cluster_body_create(log, site, body->size, out);
    if (error == nullptr && body->size != 0) memcpy((*out)->data, body->data, body->size);
    return error;
}

uint8_t *dun_cluster_body_get_data(const dun_cluster_body_t *body) {
    dun_cluster_body_check(body);
    return body->data;
}

uint64_t dun_cluster_body_get_size(const dun_cluster_body_t *body) {
    dun_cluster_body_check(body);
    return body->size;
}

void dun_cluster_body_set_size(dun_cluster_body_t *body, uint64_t size) {
    dun_cluster_body_check(body);
    if (body->data == nullptr) {
        body->data = static_cast<uint8_t *>(body_buffer(size, false, true));
    } else if (size != body->size) {
        (void)body_fit(body, size, false);
    }
    body->size = size;
}

errstack_t *dun_cluster_body_resize(dun_cluster_body_t *body, log_t *log, const char *site, uint64_t size) {
    dun_cluster_body_check(body);
    if (body->data != nullptr && size == body->size) return nullptr;
    if (body->data == nullptr) {
        void *data = body_buffer(size, true, false);
        if (data == nullptr) return body_short_of_memory(site, size);
        body->data = static_cast<uint8_t *>(data);
    } else if (!body_fit(body, size, true)) {
        return body_short_of_memory(site, size);
    }
    body->size = size;
    return nullptr;
}

errstack_t *dun_cluster_body_copy_from(dun_cluster_body_t *body, log_t *log, const char *site, const void *bytes,
                                       uint64_t length) {
    if (errstack_t *error = dun_cluster_body_resize(body, log, site, length)) return error;
    if (length != 0) memcpy(body->data, bytes, length);
    return nullptr;
}

void dun_cluster_body_destroy(dun_cluster_body_t *body) {
    dun_cluster_body_check(body);
    body->head_guard = DUN_CLUSTER_BODY_DEAD_HEAD;
    body->tail_guard = DUN_CLUSTER_BODY_DEAD_TAIL;
    if (body->data != nullptr) shelf_give(body->data);
    trm_mem_free(body);
}

uint64_t dun_cluster_body_size(const dun_settings_t *settings) {
    const uint64_t unit =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize));
    const uint64_t size = misc_round_down(
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize)), unit);
    return size != 0 ? size : unit;
}

bool dun_cluster_cache_index_enabled(const dun_settings_t *settings) {
    if (dun_settings_get_integer(settings, DUN_SETTING_ClusterCacheIndexMode) != 1) return false;
    const int64_t mode = dun_settings_get_integer(settings, DUN_SETTING_IndexCacheMode);
    if (mode == 0 || mode == 1) return true;
    return dun_settings_get_integer(settings, DUN_SETTING_BlockletIndexFrequency) > 1;
}
