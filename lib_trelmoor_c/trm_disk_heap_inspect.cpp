// The disk heap's inspection tools: verification of the file size and the free-list chain,
// the check of a data list address, the scan for data lists by their markers, the text dumps,
// and the statistics object the other parts count in.
#include <stdio.h>
#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_progress.h"

namespace {

// The order must follow the counter indexes, because the dump pairs kCounterNames[i] with counter
// i. A new counter needs a name at the same position: a missing initialiser would leave a null
// pointer that strlen in the dump would then read.
const char *const kCounterNames[TRM_DISK_HEAP_STATS_COUNT] = {
    "Number of times a header write has been requested",
    "Number of times a header write has been successfully completed",
    "Number of times a header read has occurred",
    "Number of times the backing file has been flushed",
    "Total bytes between first and second block stored during a block array store",
    "Total number of array stores successfully completed",
    "Number of reads, including header block and free lists",
    "Total actual size of all successful disk heap reads",
    "Number of writes, including the header block and free lists",
    "Total actual size of all successful disk heap writes",
    "Number of times a free list has been successfully read",
    "Number of times a free list has been successfully written",
    "Number of times a free list request has been issued",
    "Total number of blocks requested at each free list request",
    "Total number of blocks granted at each free list request",
    "Number of free list requests that could be satisified in full",
    "Number of data lists considered for block span usage",
    "Total number of disk blocks needed to store the data lists",
    "Total number of block spans used to store the data lists",
    "Minimum number block spans used to store data list",
    "Maximum number of block spans used to store data list",
};
const char kAverageBlocks[] = "Average number of disk blocks needed per data list";
const char kAverageSpans[] = "Average number of block spans used per data list";

// Fewer remaining bytes than this cannot be tested, so scan_region skips a block cut off earlier
// than that.
constexpr uint64_t kScanNeed = 69;   // bytes of a block start that show the four markers

// Integer division rounded up, for counts that are not negative: 7 blocks over 2 lists gives (7 +
// 2 - 1) / 2 = 4. A divisor below 1 yields 0, so the averages can be printed before any list has
// been counted.
int64_t rounded_up_ratio(int64_t a, int64_t b) { return b < 1 ? 0 : (a + b - 1) / b; }

// Appends the addresses of initial data lists whose first span starts in the region.
errstack_t *scan_region(file_parallel_t *file, log_t *log, uint64_t address, uint64_t length, uint32_t block_size,
                        bool tolerate, iostat_t *iostat, array_t *found) {
    // The whole region is held in memory by one read, so the caller bounds the length. The extra
    // byte in the allocation keeps the request above zero for an empty region.
    TRM_ASSERT(length <= 0xFFFFFFFE, "Read more than UINT32_MAX.");
    auto *bytes = static_cast<uint8_t *>(trm_mem_alloc(length + 1));
    memset(bytes, 0, length);
    uint64_t got = 0;
    errstack_t *error = sysop_pfile_read(iostat, log, 0, file, bytes, address, length, &got);
    if (error != nullptr) {
        trm_mem_free(bytes);
        TRM_ASSERT(es_get_code(error) != TRM_DISK_HEAP_CORRUPT, "Corruption error is not expected.");
        // The scan looks for TRM_DISK_HEAP_READ_FAILED to decide whether it may retry or skip, so
        // a failed read has to leave here under that code.
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
    }
    if (got < length) {
        // A short read is an error only for a strict caller. A tolerant one goes on with the bytes
        // that did arrive, and the loop below is bounded by got rather than length.
        if (!tolerate) {
            trm_mem_free(bytes);
            return es_create(TRM_DISK_HEAP_READ_FAILED, "Disk heap read didn't return enough data.");
        }
        log_note(log, LOG_LEVEL_INFORMATION, "Continue processing partially read data.");
    }
    if (got > 68) {
        // Steps from block start to block start and stops when too little is left to show the
        // markers. With 4096-byte blocks and got = 4164, offset 0 is tested, but offset 4096 has
        // only 68 bytes left and is not. Testing at < got first keeps the unsigned subtraction
        // from wrapping.
        for (uint64_t at = 0; at < got && got - at >= kScanNeed; at += block_size) {
            if (trm_disk_heap_initial_markers(bytes + at)) {
                // Offsets in the buffer become file addresses here, so results from separate
                // regions can share one array.
                const uint64_t hit = address + at;
                array_append(found, &hit);
            }
        }
    }
    trm_mem_free(bytes);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Statistics

trm_disk_heap_stats_t *trm_disk_heap_stats_create(void) {
    // The caller owns the object and releases it with trm_disk_heap_stats_destroy, which finalises
    // the atomics initialised here.
    auto *stats = static_cast<trm_disk_heap_stats_t *>(trm_mem_alloc(sizeof(trm_disk_heap_stats_t)));
    stats->head_guard = TRM_DISK_HEAP_STATS_GUARD_HEAD;
    for (trm_atomic64_t &counter : stats->counters) {
        // Zero is also the "nothing recorded yet" value that the minimum span counter depends on.
        trm_atomic_init64(&counter, 0);
    }
    // Data lists with fewer blocks than this are left out of the span statistics altogether.
    stats->span_threshold = TRM_DISK_HEAP_SPAN_THRESHOLD;
    for (trm_atomic32_t &bucket : stats->buckets) {
        trm_atomic_init32(&bucket, 0);
    }
    stats->tail_guard = TRM_DISK_HEAP_STATS_GUARD_TAIL;
    return stats;
}

void trm_disk_heap_stats_check(const trm_disk_heap_stats_t *stats) {
    TRM_ASSERT(stats != nullptr, "Disk heap statistics NULL.");
    // Keeps a null pointer from being read below should the assertion let control continue.
    if (stats == nullptr) {
        return;
    }
    TRM_ASSERT(stats->head_guard == TRM_DISK_HEAP_STATS_GUARD_HEAD, "Disk heap statistics MAG1 incorrect.");
    TRM_ASSERT(stats->tail_guard == TRM_DISK_HEAP_STATS_GUARD_TAIL, "Disk heap statistics MAG2 incorrect.");
}

void trm_disk_heap_stats_destroy(trm_disk_heap_stats_t *stats) {
    if (stats == nullptr) {
        return;
    }
    // The guards are tested before any counter is touched, so a wrong or overwritten pointer is
    // noticed before the memory is released.
    trm_disk_heap_stats_check(stats);
    for (trm_atomic64_t &counter : stats->counters) {
        trm_atomic_finalise64(&counter);
    }
    for (trm_atomic32_t &bucket : stats->buckets) {
        trm_atomic_finalise32(&bucket);
    }
    trm_mem_free(stats);
}

// Each counter is read atomically on its own. Several calls in a row do not form one consistent
// snapshot while other threads are still counting.
int64_t trm_disk_heap_stats_get(const trm_disk_heap_stats_t *stats, int index) {
    TRM_ASSERT(index >= 0 && index < TRM_DISK_HEAP_STATS_COUNT, "Bad disk heap statistic %d.", index);
    return static_cast<int64_t>(trm_atomic_get64(&stats->counters[index]));
}

uint32_t trm_disk_heap_stats_get_bucket(const trm_disk_heap_stats_t *stats, int bucket) {
    TRM_ASSERT(bucket >= 0 && bucket < TRM_DISK_HEAP_STATS_BUCKETS, "Bad disk heap bucket %d.", bucket);
    return trm_atomic_get32(&stats->buckets[bucket]);
}

void trm_disk_heap_stats_add(trm_disk_heap_stats_t *stats, int index, int64_t amount) {
    TRM_ASSERT(index >= 0 && index < TRM_DISK_HEAP_STATS_COUNT, "Bad disk heap statistic %d.", index);
    trm_atomic_add64(&stats->counters[index], amount);
}

// Records one data list: its distribution bucket, the running totals, and the smallest and largest
// span counts. Each update is atomic by itself but the group is not, so a concurrent dump can see
// a list counted before its blocks or spans are added.
void trm_disk_heap_stats_record_data_list(trm_disk_heap_stats_t *stats, uint64_t blocks, uint64_t spans) {
    if (blocks < stats->span_threshold) {
        return;
    }
    int bucket = 0;
    if (spans >= 128) {
        bucket = 7;
    } else {
        for (int j = 1; j <= 6; ++j) {
            // Bucket j takes span counts from 2^j to 2^(j+1) - 1. For 5 spans, j = 2 matches
            // because 4 <= 5 <= 7; bucket 6 ends at 127, where the open-ended bucket 7 takes over.
            // Counts of 0 and 1 match no j and stay in bucket 0.
            if (spans >= (uint64_t{1} << j) && spans <= (uint64_t{2} << j) - 1) {
                bucket = j;
            }
        }
    }
    trm_atomic_add32(&stats->buckets[bucket], 1);
    trm_atomic_add64(&stats->counters[TRM_DISK_HEAP_STAT_LISTS_CONSIDERED], 1);
    trm_atomic_add64(&stats->counters[TRM_DISK_HEAP_STAT_LIST_BLOCKS], static_cast<int64_t>(blocks));
    trm_atomic_add64(&stats->counters[TRM_DISK_HEAP_STAT_LIST_SPANS], static_cast<int64_t>(spans));
    trm_atomic64_t *low = &stats->counters[TRM_DISK_HEAP_STAT_MIN_SPANS];
    // Lowers the minimum without a lock, with 0 standing for "not set". If the counter holds 9 and
    // spans is 4, but another thread stores 3 first, the swap returns 3 instead of 9; the loop
    // retries with 3, finds it is not above 4, and leaves the smaller value in place.
    for (uint64_t seen = trm_atomic_get64(low); seen == 0 || seen > spans;) {
        const uint64_t was = trm_atomic_cas64(low, seen, spans);
        if (was == seen) {
            break;
        }
        seen = was;
    }
    trm_atomic64_t *high = &stats->counters[TRM_DISK_HEAP_STAT_MAX_SPANS];
    // The same retry scheme, raising the value. The initial 0 needs no special case here, since
    // any positive span count exceeds it.
    for (uint64_t seen = trm_atomic_get64(high); seen < spans;) {
        const uint64_t was = trm_atomic_cas64(high, seen, spans);
        if (was == seen) {
            break;
        }
        seen = was;
    }
}

void trm_disk_heap_stats_dump(const trm_disk_heap_stats_t *stats, os_t *stream) {
    trm_disk_heap_stats_check(stats);
    os_printf(stream, "DISK HEAP STATISTICS\n--------------------\n");
    // The column is as wide as the longest label, including the two averages that have no counter
    // of their own, so that all the equals signs line up.
    int width = static_cast<int>(strlen(kAverageBlocks));
    if (static_cast<int>(strlen(kAverageSpans)) > width) {
        width = static_cast<int>(strlen(kAverageSpans));
    }
    for (const char *name : kCounterNames) {
        if (static_cast<int>(strlen(name)) > width) {
            width = static_cast<int>(strlen(name));
        }
    }
    // The values are kept so that the averages below are worked out from the same figures that
    // were just printed, even if counting goes on meanwhile.
    int64_t values[TRM_DISK_HEAP_STATS_COUNT];
    for (int i = 0; i < TRM_DISK_HEAP_STATS_COUNT; ++i) {
        values[i] = trm_disk_heap_stats_get(stats, i);
        os_printf(stream, "%-*s = %ld\n", width, kCounterNames[i], static_cast<long>(values[i]));
    }
    const int64_t lists = values[TRM_DISK_HEAP_STAT_LISTS_CONSIDERED];
    os_printf(stream, "%-*s = %ld\n", width, kAverageBlocks,
              static_cast<long>(rounded_up_ratio(values[TRM_DISK_HEAP_STAT_LIST_BLOCKS], lists)));
    os_printf(stream, "%-*s = %ld\n", width, kAverageSpans,
              static_cast<long>(rounded_up_ratio(values[TRM_DISK_HEAP_STAT_LIST_SPANS], lists)));
    os_printf(stream, "\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n-------------------------------------------\n\n");
    os_printf(stream, "%12s %18s\n", "Block Spans", "Data list count");
    os_printf(stream, "-------------------------------\n");
    char label[32];
    for (int j = 0; j < 7; ++j) {
        // The labels repeat the bucket limits used when a list is recorded, so both places must
        // change together. For j = 3 this gives 8 to 15.
        const unsigned low = j == 0 ? 1u : 1u << j;
        const unsigned high = j == 0 ? 1u : (2u << j) - 1;
        snprintf(label, sizeof label, "%4u to %3u", low, high);
        os_printf(stream, "%12s %18u\n", label, trm_disk_heap_stats_get_bucket(stats, j));
    }
    // The last bucket has no upper limit, so a dash stands in for it.
    snprintf(label, sizeof label, "%4u to %3s", 128u, "-");
    os_printf(stream, "%12s %18u\n", label, trm_disk_heap_stats_get_bucket(stats, 7));
    os_printf(stream, "\n");
}

// ---------------------------------------------------------------------------------------
// Verification and scanning

errstack_t *trm_disk_heap_verify(trm_disk_heap_t *heap, bool io_as_corrupt, log_t *log) {
    // Checks the recorded file size first and then walks the free-list chain, comparing its length
    // with the heap's counter. It can change heap->file_size, so it is not a purely passive check.
    trm_disk_heap_writable_or_fail(heap, "Not writable for verify.");
    uint64_t size = 0;
    errstack_t *error = sysop_file_size_by_name(heap->iostat, log, 0, rope_get_data(heap->path),
                                                rope_get_length(heap->path), true, &size);
    if (error != nullptr) {
        // The error is recoded in place, and the free-list walk is then skipped because error
        // stays set.
        trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
    } else if (size != heap->file_size) {
        // A size mismatch is repaired in memory and logged as a warning, not returned as an error.
        // It is done before the walk because the loop limit there is derived from this size.
        heap->file_size = size;
        log_note(log, LOG_LEVEL_WARNING, "Corrected %s length error.", trm_disk_heap_name(heap));
    }
    if (error == nullptr) {
        trm_progress_t *progress = trm_progress_createf(log, heap->free_list_count, nullptr, "Verifying %s free lists",
                                                        trm_disk_heap_name(heap));
        trm_progress_start(progress);
        uint64_t found = 0;
        for (uint64_t address = heap->free_list_address; address != 0;) {
            trm_disk_heap_free_list_t *list = nullptr;
            error = trm_disk_heap_read_free_list(heap, log, address, &list);
            if (list != nullptr) {
                // The next address must be taken before the list is destroyed. Releasing the list
                // ahead of the error test means no exit from the loop leaks it.
                address = list->next;
                trm_disk_heap_free_list_destroy(list);
            }
            if (error != nullptr) {
                break;
            }
            found += 1;
            error = trm_progress_set_check(progress, found);
            if (error != nullptr) {
                // An error from the progress object is reported as a cancellation, whatever code
                // it carried.
                es_set_code(error, TRM_DISK_HEAP_CANCELLED);
                break;
            }
            // A chain that loops would never end: it cannot hold more lists than the file
            // holds blocks.
            if (found > heap->file_size / heap->block_size) {
                // For a 40960-byte file with 4096-byte blocks the limit is 10, so reading an 11th
                // list ends the walk.
                error = es_create(TRM_DISK_HEAP_CORRUPT, "Free list found does not equal free_list counter");
                break;
            }
        }
        // Catches a chain that ended normally but is shorter or longer than the heap believes.
        if (error == nullptr && found != heap->free_list_count) {
            error = es_create(TRM_DISK_HEAP_CORRUPT, "Free list found does not equal free_list counter");
        }
        // The loop leaves by break rather than return so that the progress object is finished and
        // destroyed on failure too.
        trm_progress_finish(progress, error);
        trm_progress_destroy(progress);
    }
    // Applied last so that it covers a failed size query as well as a failed free-list read.
    // Cancellation and other codes pass through unchanged.
    if (error != nullptr && io_as_corrupt && es_get_code(error) == TRM_DISK_HEAP_READ_FAILED) {
        es_set_code(error, TRM_DISK_HEAP_CORRUPT);
    }
    return error;
}

// Reads only the header bytes at the address and decodes them, without touching the list's data. A
// null return means the address is the start of a data list.
errstack_t *trm_disk_heap_verify_address(trm_disk_heap_t *heap, log_t *log, uint64_t address) {
    TRM_ASSERT(trm_disk_heap_is_readable(heap), "Not readable for verify is start.");
    uint8_t bytes[DH_LIST_HEADER_END];
    uint64_t got = 0;
    errstack_t *error =
        trm_disk_heap_raw_read(heap, log, address, sizeof bytes, true, DH_KIND_DATA, bytes, &got, nullptr);
    if (error != nullptr) {
        return error;
    }
    // Decoding needs the full header, so a read that ends early is reported as corruption before
    // the buffer is examined.
    if (got < sizeof bytes) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap unexpected short read.");
    }
    trm_disk_heap_span_t span;
    trm_disk_heap_span_init(&span, address, 0, 0);
    error = trm_disk_heap_decode_headers(bytes, address, TRM_DISK_HEAP_BAD_ADDRESS, TRM_DISK_HEAP_DATA_CORRUPT, &span);
    // The headers may be well formed and still belong to a later span of a list. Only the first
    // span carries the list header, and only its address identifies the list.
    if (error == nullptr && !span.has_list) {
        error = es_create(TRM_DISK_HEAP_BAD_ADDRESS, "Not first block span.");
    }
    return error;
}

// Looks at the start of each block in a range for data list markers. On success the caller owns
// the returned array, which is empty if nothing was found; on failure *addresses stays null.
errstack_t *trm_disk_heap_scan(file_parallel_t *file, log_t *log, uint64_t file_size, uint64_t start,
                               uint64_t block_count, uint32_t block_size, bool tolerate, iostat_t *iostat,
                               array_t **addresses) {
    *addresses = nullptr;
    // A start inside the heap header is exempt from the alignment test, as the unsigned
    // subtraction would wrap; the next test turns it away with an error.
    TRM_ASSERT(start < DH_HEADER || (start - DH_HEADER) % block_size == 0, "Start disk address is not block aligned.");
    if (start <= DH_HEADER - 1 || start >= file_size) {
        return es_create(TRM_DISK_HEAP_BAD_ADDRESS, "Bad scan start position during disk heap scan");
    }
    array_t *found = array_create(sizeof(uint64_t));
    const uint64_t left = file_size - start;
    // Comparing by division avoids overflow in block_count * block_size. With 10000 bytes left and
    // 4096-byte blocks, asking for 3 blocks reads all 10000, partial last block included, while
    // asking for 2 reads 8192.
    const uint64_t wanted = block_count > left / block_size ? left : block_count * block_size;
    errstack_t *error = scan_region(file, log, start, wanted, block_size, tolerate, iostat, found);
    // One large read is tried first. If it fails and the caller is tolerant, the range is read
    // again block by block, so one unreadable spot costs only its own block.
    if (error != nullptr && tolerate && es_get_code(error) == TRM_DISK_HEAP_READ_FAILED) {
        trm_disk_heap_log_error(log, LOG_LEVEL_NOTICE, error, "Rescanning %lu region in smaller ranges.", start);
        es_destroy(error);
        error = nullptr;
        array_clear(found);
        for (uint64_t i = 0; i < block_count && error == nullptr; ++i) {
            const uint64_t at = start + i * block_size;
            if (at >= file_size) {
                break;
            }
            // The last block may be cut short by the end of the file, so the request is trimmed to
            // what remains.
            const uint64_t piece = file_size - at < block_size ? file_size - at : block_size;
            error = scan_region(file, log, at, piece, block_size, tolerate, iostat, found);
            // An unreadable block is dropped and the scan moves on. Any other error stays set and
            // ends the loop.
            if (error != nullptr && es_get_code(error) == TRM_DISK_HEAP_READ_FAILED) {
                es_destroy(error);
                error = nullptr;
            }
        }
    }
    if (error != nullptr) {
        array_destroy(found);
        return error;
    }
    *addresses = found;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Dumps

errstack_t *trm_disk_heap_dump(trm_disk_heap_t *heap, log_t *log, os_t *stream) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for dump.");
    uint64_t length = 0;
    // The length comes from the open file and is printed beside the recorded size. Unlike
    // verification, the dump leaves heap->file_size as it is when the two differ.
    errstack_t *error = sysop_pfile_length(log, 0, heap->file, &length);
    if (error != nullptr) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
    }
    os_printf(stream,
              "Version:                        %u\nPath:                           %s\n"
              "Description:                    %s\nBlock Size:                     %u\n"
              "Growth Blocks:                  %u\nExpected File Size:             %lu\n"
              "Actual File Size:               %lu\nFirst Data List Address:        %lu\n"
              "Initial Data Lists:             %lu\nSubsequent Data Lists:          %lu\n"
              "Allocated Blocks:               %lu\nCurrent Free List Disk Address: %lu\n"
              "Number of Free Lists:           %lu\n\n",
              heap->version, rope_get_data(heap->path), trm_disk_heap_name(heap), heap->block_size,
              heap->growth_blocks, heap->file_size, length, heap->first_data_list, heap->initial_data_lists,
              heap->subsequent_data_lists, heap->allocated_blocks, heap->free_list_address, heap->free_list_count);
    // A broken chain stops the dump before the statistics, but the text already written stays in
    // the stream.
    error = trm_disk_heap_dump_free_lists(heap, log, stream);
    if (error == nullptr) {
        trm_disk_heap_dump_statistics(heap, stream);
        os_printf(stream, "\n");
    }
    return error;
}

// Prints lists as it reads them, holding one in memory at a time. A count mismatch is therefore
// reported only after the lists found have been written out.
errstack_t *trm_disk_heap_dump_free_lists(trm_disk_heap_t *heap, log_t *log, os_t *stream) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for dump free list.");
    uint64_t found = 0;
    for (uint64_t address = heap->free_list_address; address != 0;) {
        trm_disk_heap_free_list_t *list = nullptr;
        errstack_t *error = trm_disk_heap_read_free_list(heap, log, address, &list);
        if (error != nullptr) {
            trm_disk_heap_free_list_destroy(list);
            return error;
        }
        os_printf(stream, "FREE_LIST at address %lu: {\n", list->address);
        for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
            const trm_disk_heap_free_entry_t *entry = trm_disk_heap_free_list_entry(list, i);
            os_printf(stream, "[da %lu ", entry->address);
            os_printf(stream, "ln %u]\n", entry->blocks);
        }
        os_printf(stream, "}\n\n");
        address = list->next;
        trm_disk_heap_free_list_destroy(list);
        // Ends a chain that loops back on itself once more lists have been read than the file has
        // whole blocks. The comparison with the heap's counter below then decides the result.
        if (++found > heap->file_size / heap->block_size) {
            break;
        }
    }
    if (found != heap->free_list_count) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Freelists found does not equal free_list counter");
    }
    return nullptr;
}

// Uses only counters held in memory, so it reads nothing from disk and has no error to return.
void trm_disk_heap_dump_statistics(trm_disk_heap_t *heap, os_t *stream) {
    trm_disk_heap_check(heap);
    trm_disk_heap_stats_dump(heap->stats, stream);
}
