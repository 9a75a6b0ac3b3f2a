// The disk heap's repair: the file is scanned in segments (several threads at once) for the
// first spans of initial data lists; every chain read whole is offered to the caller, and the
// blocks of the chains kept are marked in a disk bitmap. Finalise frees every other block and
// writes a new header from what was kept.
//
// The repair mutex guards the segment table, the position, the pending spans, the bitmaps,
// the counters and the recorded error; reads and chain walks run outside it.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_disk_bitmap.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_progress.h"

namespace {

// Bits in one run of the disk bitmap, one bit per disk block: 81920 bits are 10240 bytes held in
// memory at a time, whatever the size of the heap.
constexpr uint64_t kRunBits = 81920;
// Spans gathered before they are marked in the bitmap in one go. A larger batch sorts more
// addresses together and so swaps runs less often, at the price of memory and a longer hold of the
// mutex.
constexpr uint64_t kPendingCapacity = 10240;
// Slots of the statistics array: 0 counts spans, 1 to 10 are the chain length histogram, 11 and 12
// the distance sums, 13 to 22 the histogram's bounds, 23 to 25 the bitmap counters. A new slot
// must leave these ranges apart, since the code adds fixed offsets to them.
constexpr int kStatistics = 26;
constexpr int kSpansRecovered = 0;
constexpr int kDistanceSum = 11;
constexpr int kDistanceSquares = 12;
constexpr int kBounds = 13;
constexpr int kBitmapUpdates = 23;
constexpr int kRunChanges = 24;
constexpr int kRunLoads = 25;
constexpr uint64_t kHistogramBounds[10] = {2, 3, 4, 8, 16, 32, 64, 128, 256, 512};

// A repair moves through these states in this order and does not go back: start asserts the first,
// step and finalise assert the second, and finalise sets the third whether it succeeded or not.
enum : uint32_t { kRepairCreated = 0, kRepairStarted = 1, kRepairFinished = 2 };

}  // namespace

// A segment of the scan. Outside the anonymous namespace: the repair record, which has
// linkage, holds these.
struct dh_repair_segment_t {
    uint64_t start;
    uint64_t end;
    // First address not scanned yet, from start up to end. It moves on only after a piece was
    // scanned without an error, so a failed piece does not count as done.
    uint64_t next;
    // Nonzero while a thread scans a piece of this segment. It gives the segment to one thread at
    // a time, which is why that thread may use its place in the segment without holding the mutex.
    uint32_t busy;
};

// State of one repair, from create to destroy. The heap, the iostat and the callback's user
// pointer are borrowed and destroy leaves them alone; the two names, the mutex and the progress
// object belong to the record, and the bitmaps, the pending spans and the segments live only from
// start to finalise.
struct trm_disk_heap_repair {
    uint32_t head_guard;
    rope_t *name;                           // "<heap> repair"
    uint64_t callers;                       // of the step operation, now
    uint32_t state;
    uint8_t tolerate;
    trm_disk_heap_t *heap;
    uint32_t block_size;
    uint64_t scan_start;
    // End of the last whole block of the file. Bytes of a cut block behind it are not scanned, and
    // finalise sets the file's length to this address.
    uint64_t last_address;
    iostat_t *iostat;
    errstack_t *error;                      // the first error any step met
    trm_disk_heap_recovered_fn recovered;
    void *user;
    trm_progress_t *progress;
    trm_mutex_t *mutex;
    // A sum and not a place in the file: segments advance side by side, so the position says how
    // much is done but not which blocks. The scan is complete exactly when it equals last_address.
    uint64_t position;                      // scan start plus the bytes scanned
    dh_repair_segment_t *segments;
    uint64_t segment_size;
    uint32_t segment_count;
    rope_t *bitmap_name;                    // "<heap path>_bitmap"
    trm_disk_bitmap_t *disk_bitmap;
    trm_bitmap_t *run;                      // the run held in memory
    uint64_t run_bits;
    // Index of the run that `run` stands for. The two must change together, because a write-back
    // goes to this index.
    uint64_t run_held;
    uint64_t pending_capacity;
    array_t *pending;                       // trm_disk_heap_span_record_t
    // Starts as last_address, which no span can have, so that value at the end means that nothing
    // was recovered. Lists of both kinds lower it, not just initial ones.
    uint64_t lowest;                        // lowest first span recovered
    uint32_t initial_recovered;
    uint32_t subsequent_recovered;
    uint64_t data_bytes_recovered;
    uint64_t blocks_for_lists;
    uint64_t blocks_recovered;
    uint64_t blocks_freed;
    uint64_t statistics[kStatistics];
    uint32_t tail_guard;
};

namespace {

using heap_repair_t = trm_disk_heap_repair_t;

const char *repair_name_of(const heap_repair_t *repair) { return rope_get_data(repair->name); }

// Compares instead of subtracting, since the difference of two 64-bit addresses does not fit the
// int that is returned.
int compare_address(const void *a, const void *b) {
    const uint64_t x = static_cast<const trm_disk_heap_span_record_t *>(a)->address;
    const uint64_t y = static_cast<const trm_disk_heap_span_record_t *>(b)->address;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Keeps the first error of the repair; the caller holds the mutex.
void repair_record(heap_repair_t *repair, errstack_t *error) {
    if (error == nullptr) {
        return;
    }
    // Chains with a bad address or damaged data are dropped in scan_piece and do not end a repair,
    // so these two codes arriving here mean a mistake in the code. The recovered callback must not
    // return them either, as its errors come through here too.
    TRM_ASSERT(es_get_code(error) != TRM_DISK_HEAP_BAD_ADDRESS, "Address error means repair miscalculated an address.");
    TRM_ASSERT(es_get_code(error) != TRM_DISK_HEAP_DATA_CORRUPT, "Corruption not handled internally.");
    repair->error = es_keep_first(repair->error, error);
}

// Makes run `r` the run held in memory, writing back the one held.
errstack_t *hold_run(heap_repair_t *repair, uint64_t r, log_t *log) {
    // Successive spans mostly fall in the same run once sorted, so this is the common way out and
    // costs no I/O.
    if (r == repair->run_held) {
        return nullptr;
    }
    repair->statistics[kRunChanges] += 1;
    uint64_t created = 0;
    errstack_t *error = trm_disk_bitmap_write_run(repair->disk_bitmap, repair->run, repair->run_held, repair->iostat,
                                                  &created);
    if (error != nullptr) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
    }
    // Changed only after the old run was written: had the index moved first, a failed write would
    // leave the old run's bits in memory under the new run's number.
    repair->run_held = r;
    // A run beyond what the disk bitmap holds has no bits on disk yet. It starts out all clear in
    // memory and reaches the disk when it is written back.
    if (r > trm_disk_bitmap_get_block_count(repair->disk_bitmap)) {
        trm_bitmap_clear_all(repair->run);
        return nullptr;
    }
    repair->statistics[kRunLoads] += 1;
    error = trm_disk_bitmap_read_run(repair->disk_bitmap, repair->run, r, repair->iostat, log, &created);
    return error != nullptr ? trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED) : nullptr;
}

// Marks the blocks of the pending spans in the bitmap; the caller holds the mutex.
errstack_t *mark_pending(heap_repair_t *repair, log_t *log) {
    const uint64_t count = array_get_length(repair->pending);
    log_note(log, LOG_LEVEL_DEBUG, "Handle recovered disk blocks in %lu spans in bitmap.", count);
    repair->statistics[kSpansRecovered] += count;
    // In ascending order the spans go through the runs from low to high, so one batch loads a run
    // at most once. Unsorted, chains scattered over the file would write and read runs back and
    // forth. The distances below also need this order, or the unsigned subtraction would wrap.
    array_sort(repair->pending, compare_address);
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        const auto *span = static_cast<const trm_disk_heap_span_record_t *>(array_get_element(repair->pending, i));
        log_note(log, LOG_LEVEL_DEBUG_1, "Disk heap repair recovered %lu disk blocks from address %lu.",
                          span->blocks, span->address);
        if (i > 0) {
            const uint64_t distance =
                span->address - static_cast<const trm_disk_heap_span_record_t *>(array_get_element(repair->pending, i - 1))
                                    ->address;
            repair->statistics[kDistanceSum] += distance;
            repair->statistics[kDistanceSquares] += distance * distance;
        }
        // Turns the byte address into a block index counted from the end of the file header, which
        // is also the bit's number in the whole bitmap.
        uint64_t block = (span->address - DH_HEADER) / repair->block_size;
        // A span may cross from one run into the next, so it is marked piece by piece. With runs
        // of 81920 bits, 50 blocks from block 81900 set 20 bits at 81900 in run 0, then 30 bits at
        // 0 in run 1.
        for (uint64_t left = span->blocks; left > 0 && error == nullptr;) {
            error = hold_run(repair, block / repair->run_bits, log);
            if (error != nullptr) {
                break;
            }
            const uint64_t in_run = block % repair->run_bits;
            const uint64_t n = left < repair->run_bits - in_run ? left : repair->run_bits - in_run;
            trm_bitmap_set_range(repair->run, in_run, n);
            repair->statistics[kBitmapUpdates] += n;
            block += n;
            left -= n;
        }
        if (error != nullptr) {
            break;
        }
        // Only a list's first span carries the list header, so lists are counted once each however
        // many spans they have, while the bytes and blocks below are added for every span.
        if (span->has_list) {
            if (span->address < repair->lowest) {
                repair->lowest = span->address;
            }
            if (span->initial) {
                repair->initial_recovered += 1;
            } else {
                repair->subsequent_recovered += 1;
            }
        }
        repair->data_bytes_recovered += span->data_bytes;
        repair->blocks_recovered += span->blocks;
    }
    // The batch is emptied after a failure as well. The spans left unmarked do no harm to the file
    // then, because the caller records the error and finalise frees blocks only when there is
    // none.
    array_clear(repair->pending);
    return error;
}

// Slot of the histogram for a chain of so many spans: 1 and 2 share slot 1, 3 has slot 2, and from
// 4 on each slot covers a power of two. So 4 to 7 give slot 3, 8 to 15 slot 4, 256 to 511 slot 9,
// and 512 or more slot 10. The result indexes the statistics array directly.
uint64_t histogram_bucket(uint64_t spans) {
    if (spans <= 2) return 1;
    if (spans == 3) return 2;
    for (uint64_t j = 3; j <= 9; ++j) {
        if (spans < (uint64_t{1} << j)) return j;
    }
    return 10;
}

// Follows the chain of data lists from a first span; on success the first list's data and
// linked address, and every span of the chain.
errstack_t *read_chain(heap_repair_t *repair, log_t *log, uint64_t address, array_t *spans, void **first_data,
                       uint64_t *first_length, uint64_t *first_linked) {
    *first_data = nullptr;
    for (uint64_t at = address; at != 0;) {
        // `spans` grows over all lists of the chain, so a link back to any span read so far is
        // caught here, not just one to the head. Without this a circular link would keep the loop
        // going for ever. The search is linear, which makes long chains cost the square of their
        // span count.
        for (uint64_t i = 0; i < array_get_length(spans); ++i) {
            if (static_cast<trm_disk_heap_span_record_t *>(array_get_element(spans, i))->address == at) {
                return es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Linked data list address %lu is already in use.", at);
            }
        }
        void *data = nullptr;
        uint64_t length = 0;
        uint64_t linked = 0;
        errstack_t *error =
            trm_disk_heap_read_data_list(repair->heap, log, at, false, &data, &length, &linked, spans, nullptr);
        if (error != nullptr) {
            return error;
        }
        // Only the head's data goes to the caller, which frees it even when a later list fails and
        // an error is returned. The data of the later lists is read to prove the chain whole and
        // dropped at once.
        if (at == address) {
            *first_data = data;
            *first_length = length;
            *first_linked = linked;
        } else {
            trm_mem_free(data);
        }
        at = linked;
    }
    return nullptr;
}

// Scans one piece of a segment already read into `bytes`.
void scan_piece(heap_repair_t *repair, log_t *log, uint64_t address, const uint8_t *bytes, uint64_t length) {
    const uint32_t bs = repair->block_size;
    // A span starts on a block boundary, so just the first 72 bytes of each block are looked at.
    // The piece must itself begin on a boundary; step ensures that by cutting segments in whole
    // blocks.
    for (uint64_t offset = 0; offset + DH_LIST_HEADER_END <= length; offset += bs) {
        if (!trm_disk_heap_initial_markers(bytes + offset)) {
            continue;
        }
        const uint64_t at = address + offset;
        TRM_ASSERT(trm_disk_heap_is_block_address(repair->heap, at), "Address in header, or not block aligned.");
        array_t *spans = array_create(sizeof(trm_disk_heap_span_record_t));
        void *data = nullptr;
        uint64_t data_length = 0;
        uint64_t linked = 0;
        // The chain is read from the file again and not from `bytes`, as its spans may lie
        // anywhere in the heap, outside this piece and this segment.
        errstack_t *error = read_chain(repair, log, at, spans, &data, &data_length, &linked);
        bool keep = error == nullptr;
        if (error != nullptr) {
            const int32_t code = es_get_code(error);
            // A chain that cannot be read whole is given up and the scan goes on. Its spans are
            // not marked, not even those of lists that read well, so finalise frees them unless
            // another kept chain holds them. A read error counts as such a loss only with
            // `tolerate`; otherwise it ends the repair.
            if (code == TRM_DISK_HEAP_CORRUPT || code == TRM_DISK_HEAP_DATA_CORRUPT ||
                code == TRM_DISK_HEAP_BAD_ADDRESS || (code == TRM_DISK_HEAP_READ_FAILED && repair->tolerate)) {
                trm_disk_heap_log_error(log, LOG_LEVEL_INFORMATION, error,
                                        "Disk heap encountered a stream at address %lu that it could not recover.", at);
                es_destroy(error);
                error = nullptr;
            }
        } else if (repair->recovered != nullptr) {
            block_t block;
            block_set(&block, data_length != 0 ? data : nullptr, data_length);
            // Runs without the mutex, so several scanning threads can be in the callback at the
            // same time. It may clear `keep` to refuse the chain, whose blocks then become free
            // space. The data is lent for the call only and is freed right after it; an empty list
            // is passed as a null pointer with length 0.
            error = repair->recovered(repair->user, &keep, &block, at, linked, repair->heap, log);
            if (error != nullptr) {
                keep = false;
            }
        }
        if (data != nullptr) {
            trm_mem_free(data);
        }
        {
            trm::MutexHold hold(repair->mutex);
            if (error != nullptr) {
                repair_record(repair, error);
            } else if (keep) {
                repair->statistics[histogram_bucket(array_get_length(spans))] += 1;
                for (uint64_t i = 0; i < array_get_length(spans); ++i) {
                    array_append(repair->pending, array_get_element(spans, i));
                    // A full batch is marked at once, even in the middle of a chain; the chain's
                    // remaining spans go into the emptied array. An error from the marking is only
                    // recorded here, and the step notices it after the piece.
                    if (array_get_length(repair->pending) >= repair->pending_capacity) {
                        repair_record(repair, mark_pending(repair, log));
                    }
                }
            }
        }
        array_destroy(spans);
        if (error != nullptr) {
            return;
        }
    }
}

// Reads [address, address + length) into `bytes`; with tolerance a failing read is retried
// block by block and what cannot be read counts as zeros.
errstack_t *read_piece(heap_repair_t *repair, log_t *log, uint64_t address, uint64_t length, uint8_t *bytes) {
    errstack_t *error =
        trm_disk_heap_raw_read(repair->heap, log, address, length, false, DH_KIND_DATA, bytes, nullptr, nullptr);
    // Only a failed read, and only with tolerance, is worth another try; any other error goes back
    // as it is.
    if (error == nullptr || es_get_code(error) != TRM_DISK_HEAP_READ_FAILED || !repair->tolerate) {
        return error;
    }
    es_destroy(error);
    log_note(log, LOG_LEVEL_WARNING, "Disk heap encountered errors reading %lu bytes from disk address %lu.",
                      length, address);
    const uint32_t bs = repair->block_size;
    for (uint64_t offset = 0; offset < length; offset += bs) {
        error = trm_disk_heap_raw_read(repair->heap, log, address + offset, bs, false, DH_KIND_DATA, bytes + offset,
                                       nullptr, nullptr);
        if (error != nullptr) {
            TRM_ASSERT(es_get_code(error) == TRM_DISK_HEAP_READ_FAILED, "Can only have IO error here, not address error.");
            log_note(log, LOG_LEVEL_WARNING,
                              "Disk heap repair encountered an error reading the block at disk address %lu (%u bytes).",
                              address + offset, bs);
            es_destroy(error);
            // Clears what a partial read may have left in the block. Zeros do not match the list
            // markers, so no chain is started from it, and a chain that needs the block fails by
            // its own read.
            memset(bytes + offset, 0, bs);
        }
    }
    return nullptr;
}

// Frees `n` blocks from block index `first`; the first list span comes out of the first
// space freed.
errstack_t *free_blocks(heap_repair_t *repair, log_t *log, uint64_t first, uint64_t n) {
    trm_disk_heap_t *heap = repair->heap;
    const uint64_t address = DH_HEADER + first * repair->block_size;
    for (uint64_t done = 0; done < n;) {
        uint64_t piece = n - done;
        // The free list counts blocks in 32 bits, so a longer stretch goes in as several spans. A
        // stretch of 0xFFFFFFFF blocks, for example, becomes one of 0xFFFFFFFE and one of 1.
        if (piece > 0xFFFFFFFE) {
            piece = 0xFFFFFFFE;
        }
        TRM_ASSERT(piece <= 0xFFFFFFFE, "Too many blocks to free.");
        const uint64_t at = address + done * repair->block_size;
        log_note(log, LOG_LEVEL_INFORMATION, "Freeing %u disk blocks from address %lu.",
                          static_cast<uint32_t>(piece), at);
        repair->blocks_freed += piece;
        errstack_t *error = trm_disk_heap_add_free_span(heap, log, at, static_cast<uint32_t>(piece));
        if (error != nullptr) {
            return error;
        }
        done += piece;
        // Fetched again for each piece, since adding a span may have put another list in the
        // current one's place.
        trm_disk_heap_free_list_t *list = heap->free_list;
        uint64_t held = 0;
        for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
            held += trm_disk_heap_free_list_entry(list, i)->blocks;
        }
        // A list with address 0 exists in memory only and cannot be written. As soon as it holds
        // as many free blocks as its own span needs, the span is taken out of that space, which
        // keeps the file from growing during the repair.
        if (list->address == 0 && held >= list->blocks) {
            uint64_t span = 0;
            uint32_t blocks = 0;
            error = trm_disk_heap_allocate(heap, false, log, heap->free_list_span_blocks, true, &span, &blocks);
            if (error != nullptr) {
                return error;
            }
            log_note(log, LOG_LEVEL_INFORMATION,
                              "Disk heap repair allocated %u disk blocks from address %lu to store free list.", blocks,
                              span);
            list->address = span;
            list->blocks = blocks;
            // The allocation may return a different number of blocks than asked for, so the
            // capacity follows the blocks obtained, not those wanted.
            list->capacity = trm_disk_heap_free_list_capacity(repair->block_size, blocks);
            list->next = 0;
            heap->free_list_address = span;
            heap->free_list_count += 1;
        }
    }
    return nullptr;
}

// Frees every block of the scanned area whose bit is clear, run by run.
errstack_t *free_unmarked(heap_repair_t *repair, log_t *log) {
    // Whole blocks of the scanned area, then the runs they need, rounded up. For 100000 blocks
    // that is 2 runs, and the second has 100000 - 81920 = 18080 blocks; bits past that count stand
    // for no block and must not be freed.
    const uint64_t blocks = (repair->last_address - DH_HEADER) / repair->block_size;
    const uint64_t runs = (blocks + repair->run_bits - 1) / repair->run_bits;
    for (uint64_t r = 0; r < runs; ++r) {
        const uint64_t first = r * repair->run_bits;
        const uint64_t count = blocks - first < repair->run_bits ? blocks - first : repair->run_bits;
        // The run counts come from the disk bitmap, so finalise has to write back the run held in
        // memory before it calls this. A run without a set bit is freed whole and a full one
        // skipped, both without reading it.
        const uint64_t set = trm_disk_bitmap_get_run_count(repair->disk_bitmap, r);
        if (set == 0) {
            if (errstack_t *error = free_blocks(repair, log, first, count)) {
                return error;
            }
            continue;
        }
        if (set == repair->run_bits) {
            continue;
        }
        uint64_t created = 0;
        errstack_t *error = trm_disk_bitmap_read_run(repair->disk_bitmap, repair->run, r, repair->iostat, log, &created);
        if (error != nullptr) {
            return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
        }
        // The run in memory was just replaced, so the index follows it. Nothing is lost, as its
        // old content had been written back.
        repair->run_held = r;
        // Alternates between the next clear bit and the next set bit after it, and frees the
        // stretch between. With 10 blocks of which 0 to 2 and 6 are set, it frees 3 to 5 and then
        // 7 to 9, where no set bit follows and the end stays at the count.
        for (uint64_t bit = 0; bit < count;) {
            uint64_t clear = 0;
            if (!trm_bitmap_find_in_range(repair->run, 0, bit, count - bit, &clear)) {
                break;
            }
            uint64_t end = count;
            uint64_t set_bit = 0;
            if (trm_bitmap_find_in_range(repair->run, 1, clear, count - clear, &set_bit)) {
                end = set_bit;
            }
            if (errstack_t *freed = free_blocks(repair, log, first + clear, end - clear)) {
                return freed;
            }
            bit = end;
        }
    }
    return nullptr;
}

void log_statistics(heap_repair_t *repair, log_t *log) {
    if (log == nullptr) {
        return;
    }
    const uint64_t *s = repair->statistics;
    // The empty string fills the %6s at the front of every format, which indents the line by six
    // spaces.
    auto line = [&](const char *format, auto... values) {
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, nullptr, __LINE__, format, "", values...);
    };
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, nullptr, __LINE__, "%s statistics (thread %lu):",
               repair_name_of(repair), static_cast<unsigned long>(log_thread_id()));
    line("%6s Total scan size (Bytes)                : %lu", repair->last_address - DH_HEADER);
    line("%6s Total scanned size (Bytes)             : %lu", repair->position - DH_HEADER);
    line("%6s Bitmap run length (Bits)               : %lu", repair->run_bits);
    line("%6s Maximum segment size (Bytes)           : %lu", repair->segment_size);
    line("%6s Number of segments                     : %u", repair->segment_count);
    line("%6s Total BLOBs recovered                  : %u", repair->initial_recovered);
    line("%6s Total subsequent data lists            : %u", repair->subsequent_recovered);
    line("%6s Total recovered block spans            : %lu", s[kSpansRecovered]);
    const uint64_t linked = s[kSpansRecovered] - repair->initial_recovered;
    line("%6s Mean distance of linked address        : %lu", linked == 0 ? 0 : s[kDistanceSum] / linked);
    // The sum of squares is divided before the root is taken, so this is a root mean square; a
    // value well above the mean shows that a few links jump far.
    line("%6s Square root distance of linked address : %lu",
         linked == 0 ? 0 : static_cast<uint64_t>(sqrt(static_cast<double>(s[kDistanceSquares] / linked))));
    line("%6s Bucket %2lu : %16lu: %lu", 0ul, 2ul, s[1]);
    line("%6s Bucket %2lu : %16lu: %lu", 1ul, 3ul, s[2]);
    for (uint64_t i = 2; i <= 8; ++i) {
        // Row i shows slot i + 1: row 2 prints the range 4 to 7 from slot 3, and row 8 prints 256
        // to 511 from slot 9. The rows must match the ranges of histogram_bucket.
        line("%6s Bucket %2lu : %8lu -> %4lu: %lu", i, uint64_t{1} << i, (uint64_t{2} << i) - 1, s[i + 1]);
    }
    line("%6s Bucket %2lu : %8lu -> %4s: %lu", 9ul, 512ul, "MAX", s[10]);
    line("%6s Total bitmap update count   : %lu", s[kBitmapUpdates]);
    line("%6s Total bitmap churns         : %lu", s[kRunChanges]);
    line("%6s Total bitmap load count     : %lu", s[kRunLoads]);
}

// Removes the disk bitmap and the in-memory state of a started repair.
void release_bitmaps(heap_repair_t *repair, log_t *log) {
    if (repair->run != nullptr) {
        trm_bitmap_destroy(repair->run);
        repair->run = nullptr;
    }
    if (repair->pending != nullptr) {
        array_destroy(repair->pending);
        repair->pending = nullptr;
    }
    if (repair->disk_bitmap != nullptr) {
        // Errors are dropped here and below, since the bitmap is only a working file and its loss
        // must not hide the result of the repair. The file is closed before it is deleted.
        trm_disk_heap_drop(trm_disk_bitmap_close(repair->disk_bitmap, repair->iostat, log));
        repair->disk_bitmap = nullptr;
    }
    trm_disk_heap_drop(trm_disk_bitmap_delete(rope_get_data(repair->bitmap_name)));
}

errstack_t *start_bitmap(heap_repair_t *repair, log_t *log) {
    const char *name = rope_get_data(repair->bitmap_name);
    // A bitmap left by an earlier repair would mark blocks that this one has not recovered, so it
    // goes first. That there is none is the normal case and no error.
    errstack_t *error = trm_disk_bitmap_delete(name);
    if (error != nullptr && es_get_code(error) != TRM_ERROR_NOT_FOUND) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
    }
    trm_disk_heap_drop(error);
    uint64_t bytes = 0;
    error = trm_disk_bitmap_create(name, repair->iostat, log, &bytes);
    if (error != nullptr) {
        trm_disk_heap_drop(trm_disk_bitmap_delete(name));
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
    }
    bool created = false;
    bool cut = false;
    error = trm_disk_bitmap_open(name, repair->run_bits, false, false, repair->iostat, log, &repair->disk_bitmap,
                                 &created, &cut, &bytes);
    // The file was created a moment ago, so an open that had to create it or cut it means that it
    // did not stay as written. Blocks must not be freed on the word of such a bitmap, and the
    // start fails instead.
    if (error == nullptr && (created || cut)) {
        trm_disk_heap_drop(trm_disk_bitmap_close(repair->disk_bitmap, repair->iostat, log));
        repair->disk_bitmap = nullptr;
        error = es_create(TRM_DISK_HEAP_READ_FAILED, "Disk bitmap file missing or corrupt.");
    }
    if (error != nullptr) {
        trm_disk_heap_drop(trm_disk_bitmap_delete(name));
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Operations

void trm_disk_heap_repair_check(trm_disk_heap_repair_t *repair, uint32_t strength) {
    TRM_ASSERT(repair != nullptr, "NULL heap repair object.");
    if (repair == nullptr) {
        return;
    }
    TRM_ASSERT(repair->head_guard == TRM_DISK_HEAP_REPAIR_GUARD_HEAD &&
                   repair->tail_guard == TRM_DISK_HEAP_REPAIR_GUARD_TAIL,
               "Disk heap repair magic numbers.");
    // The guards are checked without the mutex. The deep check takes the mutex itself, so callers
    // run it before their own hold.
    if (strength == TRM_CHECK_GUARDS) {
        return;
    }
    trm::MutexHold hold(repair->mutex);
    TRM_ASSERT((repair->state == kRepairStarted) == (repair->run != nullptr) || repair->state == kRepairFinished,
               "NULL bitmap object when disk heap is corrupt and need rebuild.");
    if (repair->state == kRepairStarted) {
        TRM_ASSERT(trm_disk_heap_is_readable(repair->heap), "Repair started but heap is not repairable.");
        TRM_ASSERT(repair->run_bits <= TRM_DISK_BITMAP_MAX_RUN_BITS, "Disk bitmap run length is too large.");
        TRM_ASSERT(repair->disk_bitmap != nullptr, "Must have a disk bitmap object.");
        TRM_ASSERT(repair->run != nullptr, "Bitmap object is NULL.");
        if (repair->run != nullptr && repair->disk_bitmap != nullptr) {
            TRM_ASSERT(trm_bitmap_get_size(repair->run) == repair->run_bits, "Bitmap bit count inconsistent.");
            TRM_ASSERT(trm_bitmap_get_size(repair->run) == trm_disk_bitmap_get_run_bits(repair->disk_bitmap),
                       "Bitmap bit count inconsistent from disk bitmap run length.");
        }
    }
}

trm_disk_heap_repair_t *trm_disk_heap_repair_create(trm_disk_heap_t *heap, trm_disk_heap_recovered_fn recovered,
                                                    void *user, iostat_t *iostat, log_t *log) {
    trm_disk_heap_check(heap);
    auto *repair = static_cast<heap_repair_t *>(trm_mem_alloc(sizeof(heap_repair_t)));
    memset(repair, 0, sizeof *repair);
    repair->head_guard = TRM_DISK_HEAP_REPAIR_GUARD_HEAD;
    repair->state = kRepairCreated;
    repair->heap = heap;
    repair->iostat = iostat;
    repair->recovered = recovered;
    repair->user = user;
    repair->scan_start = DH_HEADER;
    repair->name = rope_create_printf("%s repair", trm_disk_heap_name(heap));
    repair->bitmap_name = rope_create_printf("%s_bitmap", rope_get_data(heap->path));
    repair->mutex = trm_mutex_create_formatted(TRM_MUTEX_LEVEL_ANY, "%s mutex", repair_name_of(repair));
    TRM_ASSERT(repair->mutex != nullptr, "Disk heap repair mutex creation");
    repair->run_bits = kRunBits;
    repair->pending_capacity = kPendingCapacity;
    // The bounds are put in once; start clears the other statistics and steps around these ten
    // slots.
    for (int i = 0; i < 10; ++i) {
        repair->statistics[kBounds + i] = kHistogramBounds[i];
    }
    repair->progress = trm_progress_createf(log, 0, nullptr, "Repairing %s", trm_disk_heap_name(heap));
    repair->tail_guard = TRM_DISK_HEAP_REPAIR_GUARD_TAIL;
    trm_disk_heap_repair_check(repair, TRM_CHECK_DEEP);
    return repair;
}

errstack_t *trm_disk_heap_repair_start(trm_disk_heap_repair_t *repair, bool tolerate, log_t *log) {
    trm_disk_heap_repair_check(repair, TRM_CHECK_DEEP);
    trm_disk_heap_t *heap = repair->heap;
    {
        trm::MutexHold hold(repair->mutex);
        TRM_ASSERT(repair->state == kRepairCreated, "Disk heap repair already started.");
        TRM_ASSERT(repair->callers == 0, "Disk heap repair shall start with 0 callers.");
    }
    errstack_t *error = trm_disk_heap_open(heap, log);
    if (error != nullptr) {
        // What counts is whether the heap can be read at all, not whether opening succeeded. On
        // this return nothing has been changed in the file, and the repair is still in its created
        // state.
        if (!trm_disk_heap_is_readable(heap)) {
            return error;
        }
        // A damaged header or free list is what a repair is for.
        es_destroy(error);
    }
    repair->tolerate = tolerate ? 1 : 0;
    repair->block_size = heap->block_size;
    for (int i = 0; i < kStatistics; ++i) {
        if (i < kBounds || i >= kBounds + 10) {
            repair->statistics[i] = 0;
        }
    }
    const uint64_t size = heap->file_size;
    // Rounds down to whole blocks. With blocks of 4096 bytes and 10000 bytes after the header
    // there are 2 blocks, and the last 1808 bytes are left out. A file shorter than the header
    // gives 0 instead of wrapping round.
    const uint64_t blocks = size < DH_HEADER ? 0 : (size - DH_HEADER) / heap->block_size;
    log_note(log, LOG_LEVEL_DEBUG, "Rebuilding disk heap with %lu disk blocks.", blocks);
    if (size < DH_HEADER) {
        log_note(log, LOG_LEVEL_WARNING, "%s is too small to contain a file header. No data can be recovered.",
                          trm_disk_heap_name(heap));
    }
    repair->last_address = DH_HEADER + blocks * heap->block_size;

    // From here until a successful finalise the file has no valid header.
    trm_disk_heap_reset_header(heap, size);
    const uint8_t zeros[DH_HEADER] = {};
    error = trm_disk_heap_raw_write(heap, log, 0, DH_KIND_HEADER, zeros, DH_HEADER);
    if (error != nullptr) {
        return error;
    }
    // Writing the full header has lengthened a shorter file to that size, and the heap's record of
    // its size follows.
    if (heap->file_size < DH_HEADER) {
        heap->file_size = DH_HEADER;
    }
    error = start_bitmap(repair, log);
    if (error != nullptr) {
        return error;
    }
    // No step from here on returns an error, so a failed start leaves no run, pending array or
    // segment table, which destroy would not free.
    repair->run = trm_bitmap_create(repair->run_bits);
    repair->run_held = 0;
    repair->pending = array_create(sizeof(trm_disk_heap_span_record_t));
    // Any recovered address is lower, so the first one found replaces it.
    repair->lowest = repair->last_address;

    // The scan needs the heap readable, and it stays merely readable until finalise has written a
    // new header.
    heap->state = TRM_DISK_HEAP_READABLE;
    heap->free_list_count = 0;
    heap->free_list_address = 0;
    // The old free list is thrown away, as free space is worked out anew from the bitmap. The
    // empty list has address 0, meaning no span of its own yet; free_blocks or finalise gives it
    // one.
    trm_disk_heap_free_list_destroy(heap->free_list);
    heap->free_list =
        trm_disk_heap_free_list_make(0, heap->block_size, trm_disk_heap_min_free_list_blocks(heap->block_size));

    TRM_ASSERT(repair->last_address >= DH_HEADER, "Last address %lu is too small.", repair->last_address);
    TRM_ASSERT(heap->growth_blocks != 0, "Growth blocks is 0.");
    repair->segment_size = uint64_t{heap->growth_blocks} * heap->block_size;
    const uint64_t area = repair->last_address - DH_HEADER;
    // Rounded up, so the last segment may be short: 2500 blocks with a growth step of 1000 make
    // segments of 1000, 1000 and 500 blocks.
    repair->segment_count = static_cast<uint32_t>((area + repair->segment_size - 1) / repair->segment_size);
    // The extra record keeps the table from being empty when there is no block to scan; the
    // assertion below names element 0 in that case.
    repair->segments =
        static_cast<dh_repair_segment_t *>(trm_mem_alloc(sizeof(dh_repair_segment_t) * (repair->segment_count + 1)));
    for (uint32_t i = 0; i < repair->segment_count; ++i) {
        dh_repair_segment_t &segment = repair->segments[i];
        segment.start = DH_HEADER + i * repair->segment_size;
        segment.end = segment.start + repair->segment_size < repair->last_address ? segment.start + repair->segment_size
                                                                                  : repair->last_address;
        segment.next = segment.start;
        segment.busy = 0;
    }
    TRM_ASSERT(repair->segment_count == 0 || repair->segments[repair->segment_count - 1].end == repair->last_address,
               "Miscalculated segment count. End of last segment %lu last address %lu.",
               repair->segments[repair->segment_count == 0 ? 0 : repair->segment_count - 1].end, repair->last_address);
    repair->position = DH_HEADER;
    trm_progress_set_total(repair->progress, repair->last_address);
    trm_progress_start(repair->progress);
    trm::MutexHold hold(repair->mutex);
    // Set last, when all that a step relies on is in place.
    repair->state = kRepairStarted;
    return nullptr;
}

// Scans one piece of at most `blocks` blocks; several threads may call it at once. True means
// there is nothing more to do, because the scan is complete or an error was recorded, which
// finalise returns. False means call again; with *no_segment set, other threads have all the
// remaining segments and this call did no work.
bool trm_disk_heap_repair_step(trm_disk_heap_repair_t *repair, uint32_t blocks, log_t *log, bool *no_segment) {
    trm_disk_heap_repair_check(repair, TRM_CHECK_GUARDS);
    TRM_ASSERT(blocks != 0, "Can't repair no blocks.");
    TRM_ASSERT(no_segment != nullptr, "NULL p_too_many.");
    dh_repair_segment_t *segment = nullptr;
    uint64_t address = 0;
    uint64_t length = 0;
    {
        trm::MutexHold hold(repair->mutex);
        TRM_ASSERT(repair->state == kRepairStarted, "Repair is not started. Current state %d", static_cast<int>(repair->state));
        *no_segment = false;
        // One thread's error stops all the others at their next step. An empty heap ends here on
        // the first call, as its position equals the last address from the start.
        if (repair->error != nullptr || repair->position == repair->last_address) {
            return true;
        }
        for (uint32_t i = 0; i < repair->segment_count && segment == nullptr; ++i) {
            dh_repair_segment_t &candidate = repair->segments[i];
            // Takes the first segment that is free and unfinished, so a single thread works
            // through the file from front to back and further threads take the segments behind it.
            if (candidate.busy == 0 && candidate.next < candidate.end) {
                segment = &candidate;
            }
        }
        if (segment == nullptr) {
            *no_segment = true;
            return false;
        }
        errstack_t *cancelled = trm_progress_set_check(repair->progress, repair->position);
        if (cancelled != nullptr) {
            es_set_code(cancelled, TRM_DISK_HEAP_CANCELLED);
            repair_record(repair, cancelled);
            return true;
        }
        // Claims the segment before the mutex is let go; another thread would otherwise scan the
        // same piece and count it twice. The caller count lets finalise assert that nobody still
        // uses the segment table.
        segment->busy = 1;
        repair->callers += 1;
        address = segment->next;
        const uint64_t wanted = uint64_t{blocks} * repair->block_size;
        // Cut at the segment's end, so a piece does not run into one that another thread may have.
        // With 300 blocks left and 1000 asked for, the length is 300 blocks; it is not 0, as the
        // segment was chosen for having something left.
        length = segment->end - address < wanted ? segment->end - address : wanted;
    }
    auto *bytes = static_cast<uint8_t *>(trm_mem_try_alloc(length));
    errstack_t *error = bytes == nullptr ? es_create(TRM_DISK_HEAP_NO_MEMORY, "Out of memory for a repair read.")
                                         : read_piece(repair, log, address, length, bytes);
    if (error == nullptr) {
        scan_piece(repair, log, address, bytes, length);
    }
    if (bytes != nullptr) {
        trm_mem_free(bytes);
    }
    trm::MutexHold hold(repair->mutex);
    // Given back on failure too, together with the caller count, as finalise asserts that no
    // callers are left.
    segment->busy = 0;
    repair->callers -= 1;
    if (error != nullptr) {
        repair_record(repair, error);
        return true;
    }
    // Errors met in scan_piece, or by another thread meanwhile, show up only here. The piece is
    // then not counted, so a failed repair does not pass for a complete one.
    if (repair->error != nullptr) {
        return true;
    }
    repair->position += length;
    segment->next += length;
    TRM_ASSERT(repair->position <= repair->last_address, "Repair scanned more data %lu than file size %lu.",
               repair->position, repair->last_address);
    return repair->position == repair->last_address;
}

void trm_disk_heap_repair_get_progress(trm_disk_heap_repair_t *repair, uint64_t *position, uint64_t *remaining) {
    trm_disk_heap_repair_check(repair, TRM_CHECK_GUARDS);
    trm::MutexHold hold(repair->mutex);
    // Before the start the answer is 0 done and 1 remaining, so that a caller who waits for 0
    // remaining does not take an unstarted repair for a finished one.
    if (repair->state == kRepairStarted || repair->state == kRepairFinished) {
        *position = repair->position;
        *remaining = repair->last_address - repair->position;
    } else {
        *position = 0;
        *remaining = 1;
    }
}

// Ends the repair in either outcome and returns the first error, which the caller then owns. The
// order matters: all marks reach the disk bitmap, unmarked blocks are freed, the file is cut, the
// free list is written, and the header that names it comes last. The mutex is held throughout.
errstack_t *trm_disk_heap_repair_finalise(trm_disk_heap_repair_t *repair, log_t *log) {
    trm_disk_heap_repair_check(repair, TRM_CHECK_DEEP);
    trm_disk_heap_t *heap = repair->heap;
    trm::MutexHold hold(repair->mutex);
    TRM_ASSERT(repair->state == kRepairStarted, "Repair not started.");
    TRM_ASSERT(repair->callers == 0, "Finalising disk heap repair with %lu outstanding callers.", repair->callers);
    errstack_t *result = repair->error;
    const bool had_error = result != nullptr;
    // The error passes to the result; destroy asserts that none remains in the record.
    repair->error = nullptr;
    // A scan that stopped early has not seen every chain. Freeing the unmarked blocks now would
    // give away data not yet found, so this counts as cancelled and all the steps below are passed
    // over.
    if (result == nullptr && repair->position != repair->last_address) {
        result = es_create(TRM_DISK_HEAP_CANCELLED, "Repair has been cancelled.");
    }
    const uint64_t size_before = heap->file_size;
    const uint64_t allocated_before = heap->allocated_blocks;
    if (result == nullptr) {
        log_note(log, LOG_LEVEL_DEBUG, "%s is finalising recovered disk blocks.", repair_name_of(repair));
        // Marks the last, partly filled batch. Without it the blocks of those spans would look
        // unused and be freed.
        result = mark_pending(repair, log);
        if (result == nullptr) {
            uint64_t created = 0;
            result = trm_disk_bitmap_write_run(repair->disk_bitmap, repair->run, repair->run_held, repair->iostat,
                                               &created);
            trm_disk_heap_recode(result, TRM_DISK_HEAP_WRITE_FAILED);
        }
        if (result == nullptr) {
            result = free_unmarked(repair, log);
        }
        TRM_ASSERT(heap->file_size == size_before, "Disk heap shall not grow during repair.");
        TRM_ASSERT(heap->allocated_blocks >= allocated_before, "Disk heap allocated blocks shall not shrink.");
        // Marking touched only the bitmap and the repair's own counters, so the heap's allocated
        // count does not include the recovered blocks yet; they are added for the header below.
        repair->blocks_for_lists = heap->allocated_blocks;
    }
    if (result == nullptr) {
        if (heap->file_size != repair->last_address) {
            result = sysop_pfile_set_length(heap->iostat, log, 0, heap->file, repair->last_address, 0);
            trm_disk_heap_recode(result, TRM_DISK_HEAP_WRITE_FAILED);
            if (result == nullptr) {
                heap->file_size = repair->last_address;
            }
        }
    }
    if (result == nullptr) {
        // When too little was freed to hold a free list, the list still has no address and the
        // heap must first make space for one. That may take further blocks, so the difference is
        // added: a count going from 0 to 4 adds 4.
        if (heap->free_list->address != 0) {
            result = trm_disk_heap_write_free_list(heap->free_list, heap, log);
        } else {
            const uint64_t before = heap->allocated_blocks;
            result = trm_disk_heap_first_free_space(heap, log);
            repair->blocks_for_lists += heap->allocated_blocks - before;
        }
    }
    if (result == nullptr) {
        heap->data_bytes = repair->data_bytes_recovered;
        heap->initial_data_lists = repair->initial_recovered;
        heap->subsequent_data_lists = repair->subsequent_recovered;
        // A lowest address still at its starting value means that no list was kept, and the header
        // then says 0.
        heap->first_data_list = repair->lowest < repair->last_address ? repair->lowest : 0;
        // Every allocated block belongs either to a free list's own span or to a recovered chain:
        // 4 blocks for lists and 500 recovered give 504.
        heap->allocated_blocks = repair->blocks_for_lists + repair->blocks_recovered;
        result = trm_disk_heap_write_header(heap, log);
    }
    release_bitmaps(repair, log);
    if (result == nullptr) {
        TRM_ASSERT(!had_error, "Must return error stack if has seen error before.");
        // Only a repair that wrote its new header makes the heap writable; after a failure it
        // stays as start left it, with the header on disk not replaced by a good one.
        heap->state = TRM_DISK_HEAP_WRITABLE;
    }
    repair->state = kRepairFinished;
    trm_progress_finish(repair->progress, result);
    TRM_ASSERT(repair->statistics[kSpansRecovered] >= repair->initial_recovered,
               "There are less block spans %lu than initial data lists %u.", repair->statistics[kSpansRecovered],
               repair->initial_recovered);
    log_statistics(repair, log);
    if (repair->segments != nullptr) {
        // Steps keep a pointer into this table while they scan, so it may go only because no
        // callers are left.
        trm_mem_free(repair->segments);
        repair->segments = nullptr;
    }
    return result;
}

// Allowed after finalise, or for a repair that was not started or failed to start; one in progress
// would leave its bitmaps and segment table behind. The heap itself stays with its owner.
void trm_disk_heap_repair_destroy(trm_disk_heap_repair_t *repair) {
    trm_disk_heap_repair_check(repair, TRM_CHECK_GUARDS);
    TRM_ASSERT(repair->state != kRepairStarted, "Attempt to destroy in-progress disk heap repair.");
    TRM_ASSERT(repair->error == nullptr, "Error stack remains in disk heap repair.");
    // The guards get other values before the memory is freed, so that a check through a stale
    // pointer can notice the dead record.
    repair->tail_guard = TRM_DISK_HEAP_REPAIR_DEAD_TAIL;
    trm_progress_destroy(repair->progress);
    rope_destroy(repair->name);
    rope_destroy(repair->bitmap_name);
    trm_mutex_destroy(repair->mutex);
    repair->head_guard = TRM_DISK_HEAP_REPAIR_DEAD_HEAD;
    trm_mem_free(repair);
}
