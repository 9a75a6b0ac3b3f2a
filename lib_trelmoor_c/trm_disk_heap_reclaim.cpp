// The disk heap after a crash: the blocks that writes cut short left allocated, given back to
// the free lists. A heap writes its free list before its owner records what it stored (so that
// a crash never leaves a record in free space), and an allocation that fills a free list writes
// the list at once; so a crash can leave blocks that the free lists count as taken and that no
// record of the owner reaches. Only the owner knows which data lists are live: it walks them
// (trm_disk_heap_chain_runs) and hands the runs over.
//
// A crash can also leave the header of a deleted initial data list in free space: the delete
// zeroes it, and the crash kept the free list (or the owner's forgetting of the record) but
// not the zeros. Once a later session reuses blocks that the old list's links name, a repair
// scanning the file would take the old chain up again over lists that are someone else's now,
// every checksum good. So the reclaim zeroes every such header in free space, synced before
// any free block goes out again.
#include <algorithm>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_endian.h"

namespace {

// Per block of the file: whether the free lists hold it (as a free run or as a list's own
// span), and whether a live data list does.
struct BlockMarks {
    explicit BlockMarks(uint64_t blocks) : free(blocks), live(blocks) {}
    std::vector<bool> free;
    std::vector<bool> live;
};

uint64_t block_count(const trm_disk_heap_t *heap) {
    return (heap->file_size - TRM_DISK_HEAP_HEADER_SIZE) / heap->block_size;
}

// The first block and count of a run, or an error when the run is not inside the file.
errstack_t *run_blocks(const trm_disk_heap_t *heap, uint64_t address, uint64_t blocks, uint64_t *first) {
    if (blocks == 0 || !trm_disk_heap_is_block_address(heap, address) || address == heap->file_size) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap run at %lu of %lu blocks is not in the file.", address,
                         blocks);
    }
    *first = (address - TRM_DISK_HEAP_HEADER_SIZE) / heap->block_size;
    if (blocks > block_count(heap) - *first) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap run at %lu of %lu blocks is not in the file.", address,
                         blocks);
    }
    return nullptr;
}

errstack_t *mark_free(const trm_disk_heap_t *heap, BlockMarks &marks, uint64_t address, uint64_t blocks) {
    uint64_t first = 0;
    if (errstack_t *error = run_blocks(heap, address, blocks, &first)) return error;
    for (uint64_t b = first; b < first + blocks; ++b) {
        if (marks.free[b]) return es_create(TRM_DISK_HEAP_CORRUPT, "Overlapping spans in disk heap free list.");
        marks.free[b] = true;
    }
    return nullptr;
}

// Walks the chain of free lists from the current one: `visit` gets each list (the current one
// in memory, the older ones as read).
template <typename Visit>
errstack_t *walk_free_lists(trm_disk_heap_t *heap, log_t *log, Visit visit) {
    if (errstack_t *error = visit(heap->free_list)) return error;
    uint64_t next = heap->free_list->next;
    // A chain longer than the file has blocks is a cycle.
    for (uint64_t left = block_count(heap); next != 0; --left) {
        if (left == 0) return es_create(TRM_DISK_HEAP_CORRUPT, "Freelist circular reference");
        trm_disk_heap_free_list_t *list = nullptr;
        errstack_t *error = trm_disk_heap_read_free_list(heap, log, next, &list);
        if (error == nullptr) error = visit(list);
        if (list != nullptr) {
            next = list->next;
            trm_disk_heap_free_list_destroy(list);
        }
        if (error != nullptr) return error;
    }
    return nullptr;
}

// Zeroes the first block of every initial data list found in the free run; *zeroed counts them.
errstack_t *zero_stray_lists(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t blocks, uint64_t *zeroed) {
    const uint64_t bs = heap->block_size;
    constexpr uint64_t kChunk = 1 << 20;
    const uint64_t per_read = kChunk / bs > 0 ? kChunk / bs : 1;
    std::vector<uint8_t> bytes(per_read * bs);
    const std::vector<uint8_t> zeros(bs, 0);
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t n = std::min(per_read, blocks - done);
        const uint64_t at = address + done * bs;
        if (errstack_t *error =
                trm_disk_heap_raw_read(heap, log, at, n * bs, false, DH_KIND_DATA, bytes.data(), nullptr, nullptr)) {
            return error;
        }
        for (uint64_t b = 0; b < n; ++b) {
            if (!trm_disk_heap_initial_markers(bytes.data() + b * bs)) continue;
            if (errstack_t *error = trm_disk_heap_raw_write(heap, log, at + b * bs, DH_KIND_DATA, zeros.data(), bs)) {
                return error;
            }
            *zeroed += 1;
        }
        done += n;
    }
    return nullptr;
}

}  // namespace

errstack_t *trm_disk_heap_chain_runs(trm_disk_heap_t *heap, log_t *log, uint64_t address, array_t *runs) {
    trm_disk_heap_check(heap);
    const uint32_t bs = heap->block_size;
    uint8_t bytes[DH_LIST_HEADER_END];
    // Every span read is one more block of the file: more spans than blocks is a cycle.
    uint64_t left = block_count(heap);
    for (uint64_t list = address; list != 0;) {
        uint64_t linked = 0;
        for (uint64_t at = list; at != 0; --left) {
            if (left == 0) return es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Disk heap data list chain at %lu loops.", address);
            if (!trm_disk_heap_is_block_address(heap, at) || heap->file_size - at < bs) {
                return es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Invalid block span address %lu.", at);
            }
            if (errstack_t *error = trm_disk_heap_raw_read(heap, log, at, sizeof bytes, false, DH_KIND_DATA, bytes,
                                                           nullptr, nullptr)) {
                return error;
            }
            trm_disk_heap_span_t span;
            trm_disk_heap_span_init(&span, at, 0, 0);
            errstack_t *error =
                trm_disk_heap_decode_headers(bytes, at, TRM_DISK_HEAP_DATA_CORRUPT, TRM_DISK_HEAP_DATA_CORRUPT, &span);
            if (error == nullptr && (span.blocks == 0 || span.index == DH_FREE_LIST_INDEX || (at == list) != span.has_list)) {
                error = es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Invalid block_span header at %lu.", at);
            }
            if (error != nullptr) return error;
            const trm_disk_heap_run_t run{at, span.blocks};
            array_append(runs, &run);
            if (span.has_list) linked = span.list.linked;
            at = span.next;
        }
        list = linked;
    }
    return nullptr;
}

errstack_t *trm_disk_heap_count_free(trm_disk_heap_t *heap, log_t *log, uint64_t *free_blocks) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for counting free blocks.");
    *free_blocks = 0;
    return walk_free_lists(heap, log, [&](const trm_disk_heap_free_list_t *list) -> errstack_t * {
        for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
            *free_blocks += trm_disk_heap_free_list_entry(list, i)->blocks;
        }
        return nullptr;
    });
}

errstack_t *trm_disk_heap_reclaim(trm_disk_heap_t *heap, log_t *log, const array_t *live, uint64_t *reclaimed) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for reclaim.");
    *reclaimed = 0;
    // An empty current list hands over to the next one first, as an allocation would: a cut
    // can leave the next list already holding the current one's span.
    if (trm_disk_heap_free_list_length(heap->free_list) == 0 && heap->free_list->next != 0) {
        if (errstack_t *error = trm_disk_heap_take_next_list(heap, log, true, 1)) return error;
    }
    const uint64_t blocks = block_count(heap);
    BlockMarks marks(blocks);
    std::vector<trm_disk_heap_run_t> free_runs;   // the free entries, not the lists' own spans
    errstack_t *error = walk_free_lists(heap, log, [&](const trm_disk_heap_free_list_t *list) -> errstack_t * {
        if (list->blocks != 0) {
            if (errstack_t *e = mark_free(heap, marks, list->address, list->blocks)) return e;
        }
        for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
            const trm_disk_heap_free_entry_t *entry = trm_disk_heap_free_list_entry(list, i);
            if (errstack_t *e = mark_free(heap, marks, entry->address, entry->blocks)) return e;
            free_runs.push_back({entry->address, entry->blocks});
        }
        return nullptr;
    });
    if (error != nullptr) return error;
    for (uint64_t i = 0; i < array_get_length(live); ++i) {
        const auto *run = static_cast<const trm_disk_heap_run_t *>(array_get_element(live, i));
        uint64_t first = 0;
        if ((error = run_blocks(heap, run->address, run->blocks, &first)) != nullptr) return error;
        for (uint64_t b = first; b < first + run->blocks; ++b) {
            // A record in free space: the heap is damaged, and nothing is given back.
            if (marks.free[b]) {
                return es_create(TRM_DISK_HEAP_CORRUPT, "A live data list at %lu lies in disk heap free space.",
                                 run->address);
            }
            marks.live[b] = true;
        }
    }
    // Every run of blocks that nothing holds goes back, with no data list header left in it
    // or in the free space there was.
    uint64_t zeroed = 0;
    for (const trm_disk_heap_run_t &run : free_runs) {
        if ((error = zero_stray_lists(heap, log, run.address, run.blocks, &zeroed)) != nullptr) return error;
    }
    for (uint64_t b = 0; b < blocks && error == nullptr;) {
        if (marks.free[b] || marks.live[b]) {
            ++b;
            continue;
        }
        uint64_t end = b;
        while (end < blocks && end - b < UINT32_MAX && !marks.free[end] && !marks.live[end]) ++end;
        const uint64_t address = TRM_DISK_HEAP_HEADER_SIZE + b * heap->block_size;
        error = zero_stray_lists(heap, log, address, end - b, &zeroed);
        if (error == nullptr) error = trm_disk_heap_add_free_span(heap, log, address, static_cast<uint32_t>(end - b));
        if (error == nullptr) *reclaimed += end - b;
        b = end;
    }
    if (zeroed != 0) {
        log_note(log, LOG_LEVEL_NOTICE, "Disk heap %s zeroed %lu data list headers left in free space.",
                 trm_disk_heap_name(heap), zeroed);
    }
    if (*reclaimed == 0) {
        return error != nullptr || zeroed == 0 ? error : trm_disk_heap_sync(heap, log);
    }
    // The allocated count follows the free lists as they are now (a new list span included).
    uint64_t free_now = 0;
    errstack_t *counted = trm_disk_heap_count_free(heap, log, &free_now);
    if (counted == nullptr) heap->allocated_blocks = blocks - free_now;
    error = es_keep_first(error, counted);
    error = es_keep_first(error, trm_disk_heap_write_header(heap, log));
    return es_keep_first(error, trm_disk_heap_flush(heap, log, true));
}
