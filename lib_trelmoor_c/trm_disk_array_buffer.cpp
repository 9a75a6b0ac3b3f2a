// Disk array buffers.
#include "lib_trelmoor_c/trm_disk_array_buffer.h"

#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_disk_array.h"

namespace {

using buffer_segment_t = trm_disk_array_segment_t;

buffer_segment_t *segment_at(const trm_disk_array_buffer_t *buffer, uint64_t i) {
    return static_cast<buffer_segment_t *>(array_get_element(buffer->segments, i));
}

// The segment index equals the file index, so the bound is the buffer's own file count, taken from
// the array at creation. A bad index reports a failure and yields nullptr, which the callers test
// before touching the segment.
buffer_segment_t *checked_segment(const trm_disk_array_buffer_t *buffer, uint32_t file_index) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    if (file_index >= buffer->file_count) {
        TRM_FAIL("File number is out of bounds.");
        return nullptr;
    }
    return segment_at(buffer, file_index);
}

}  // namespace

// The depth is ignored: whichever level is passed, the null test and the two guard comparisons are
// what runs.
void trm_disk_array_buffer_check(const trm_disk_array_buffer_t *buffer, uint32_t depth) {
    (void)depth;
    if (buffer == nullptr) {
        TRM_FAIL("Disk array buffer is NULL.");
        return;
    }
    TRM_ASSERT(buffer->head_guard == TRM_DISK_ARRAY_BUFFER_GUARD_HEAD, "Disk array buffer MAG1.");
    TRM_ASSERT(buffer->tail_guard == TRM_DISK_ARRAY_BUFFER_GUARD_TAIL, "Disk array buffer MAG2.");
}

// Works in two passes: the first sums the requested blocks into a data span per file, the second
// widens the spans to fixup_alignment and allocates their memory at memory_alignment. A
// fixup_alignment of 0 means no padding. The array is borrowed, and get_block still asks it to
// locate blocks, so it must outlive such calls.
trm_disk_array_buffer_t *trm_disk_array_buffer_create(trm_disk_array_t *array, uint64_t first_block,
                                                      uint32_t block_count, uint32_t memory_alignment,
                                                      uint32_t fixup_alignment) {
    auto *buffer = static_cast<trm_disk_array_buffer_t *>(trm_mem_alloc(sizeof(trm_disk_array_buffer_t)));
    buffer->head_guard = TRM_DISK_ARRAY_BUFFER_GUARD_HEAD;
    buffer->block_size = trm_disk_array_get_block_size(array);
    buffer->array = array;
    buffer->first_block = first_block;
    buffer->file_count = trm_disk_array_get_file_count(array);
    buffer->segments = array_create_count(sizeof(buffer_segment_t), buffer->file_count);
    buffer->block_count = block_count;
    bitmap_initialise(&buffer->io_bitmap, buffer->file_count);
    buffer->tail_guard = TRM_DISK_ARRAY_BUFFER_GUARD_TAIL;
    TRM_ASSERT(bitmap_get_size(&buffer->io_bitmap) == buffer->file_count, "I/O bit count must equal file count.");

    // A file's share of consecutive blocks is one contiguous span there.
    for (uint64_t b = first_block; b < first_block + block_count; ++b) {
        uint64_t offset = 0;
        buffer_segment_t *segment = segment_at(buffer, trm_disk_array_locate_block_index(array, b, &offset));
        // A zero length marks a file not met yet. Blocks are visited in ascending order, so the
        // offset kept here is the lowest one in the span.
        if (segment->length == 0) {
            segment->file_offset = offset;
        }
        segment->length += buffer->block_size;
    }
    for (uint32_t i = 0; i < buffer->file_count; ++i) {
        buffer_segment_t *segment = segment_at(buffer, i);
        if (fixup_alignment != 0 && segment->length != 0) {
            // Rounds the start down and the end up. With alignment 4096, data at 5120 of length
            // 2048 ends at 7168; start becomes 4096 and end 8192, giving a head and a tail of 1024
            // each and a length of 4096. The head and tail must be computed before file_offset and
            // length are overwritten.
            const uint64_t start = segment->file_offset / fixup_alignment * fixup_alignment;
            const uint64_t data_end = segment->file_offset + segment->length;
            const uint64_t end = (data_end + fixup_alignment - 1) / fixup_alignment * fixup_alignment;
            segment->head_length = static_cast<uint32_t>(segment->file_offset - start);
            segment->tail_length = static_cast<uint32_t>(end - data_end);
            segment->file_offset = start;
            segment->length = end - start;
            TRM_ASSERT(segment->length % fixup_alignment == 0,
                       "Buffer length should be a multiple of fixup alignment size.");
        }
        // Files holding none of the requested blocks keep a clear bit and a zero length.
        if (segment->length != 0) {
            bitmap_set_bit(&buffer->io_bitmap, i);
        }
        segment->memory = mem_aligned_alloc(segment->length, memory_alignment);
        // io_length may shrink later when the tail is trimmed, while length keeps recording the
        // allocated size.
        segment->io_length = segment->length;
    }
    trm_disk_array_buffer_check(buffer, TRM_CHECK_SHALLOW);
    return buffer;
}

trm_disk_array_buffer_t *trm_disk_array_buffer_create_for_read(trm_disk_array_t *array, uint64_t first_block,
                                                               uint32_t block_count, uint32_t memory_alignment,
                                                               uint32_t fixup_alignment) {
    trm_disk_array_buffer_t *buffer =
        trm_disk_array_buffer_create(array, first_block, block_count, memory_alignment, fixup_alignment);
    for (uint32_t i = 0; i < buffer->file_count; ++i) {
        // Marking the head as filled makes get_segment start at the aligned offset, so a read
        // brings in the bytes before the data too. The tail stays unmarked and is left out of the
        // range.
        segment_at(buffer, i)->head_filled = 1;
    }
    return buffer;
}

void trm_disk_array_buffer_destroy(trm_disk_array_buffer_t *buffer) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    for (uint32_t i = 0; i < buffer->file_count; ++i) {
        // The memory pointers live inside the segments array, so they are released before it is
        // destroyed.
        mem_aligned_free(segment_at(buffer, i)->memory);
    }
    array_destroy(buffer->segments);
    bitmap_finalise(&buffer->io_bitmap);
    // Overwriting the guards makes a later check on a stale pointer fail for as long as the freed
    // memory keeps these values.
    buffer->head_guard = TRM_DISK_ARRAY_BUFFER_DEAD_HEAD;
    buffer->tail_guard = TRM_DISK_ARRAY_BUFFER_DEAD_TAIL;
    trm_mem_free(buffer);
}

void *trm_disk_array_buffer_get_block(trm_disk_array_buffer_t *buffer, uint64_t block) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    if (!trm_disk_array_buffer_contains(buffer, block)) {
        TRM_FAIL("Block number must be within the buffer.");
        return nullptr;
    }
    uint64_t offset = 0;
    const buffer_segment_t *segment = segment_at(buffer, trm_disk_array_locate_block_index(buffer->array, block, &offset));
    // The segment's file_offset is the aligned start, so the difference already counts the head
    // padding: a block at 6144 in a segment starting at 4096 lies 2048 bytes into the memory.
    return static_cast<char *>(segment->memory) + (offset - segment->file_offset);
}

void trm_disk_array_buffer_get_range(const trm_disk_array_buffer_t *buffer, uint64_t *first_block,
                                     uint32_t *block_count) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    *first_block = buffer->first_block;
    *block_count = buffer->block_count;
}

bool trm_disk_array_buffer_contains(const trm_disk_array_buffer_t *buffer, uint64_t block) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    // Subtracting after the lower bound is known to hold avoids computing first_block +
    // block_count, which could wrap.
    return block >= buffer->first_block && block - buffer->first_block < buffer->block_count;
}

// Gives the part of a segment to transfer, leaving out padding that is not marked filled. For a
// segment at 4096 of length 4096 with head and tail of 1024, a filled tail alone gives offset 5120
// and length 3072. On a bad index the outputs are left untouched.
void *trm_disk_array_buffer_get_segment(trm_disk_array_buffer_t *buffer, uint32_t file_index, uint64_t *file_offset,
                                        uint64_t *length) {
    const buffer_segment_t *segment = checked_segment(buffer, file_index);
    if (segment == nullptr) {
        return nullptr;
    }
    const uint64_t skip = segment->head_filled ? 0 : segment->head_length;
    const uint64_t tail = segment->tail_filled ? 0 : segment->tail_length;
    *file_offset = segment->file_offset + skip;
    *length = segment->io_length - skip - tail;
    return static_cast<char *>(segment->memory) + skip;
}

bitmap_t *trm_disk_array_buffer_get_io_bitmap(trm_disk_array_buffer_t *buffer) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    return &buffer->io_bitmap;
}

// Supplies the padding around the data so that get_segment includes it. Head and tail are
// independent: the head comes from source, the tail from the repeated pattern, and a null pattern
// leaves the tail as it was.
void trm_disk_array_buffer_fill_fixups(trm_disk_array_buffer_t *buffer, uint32_t file_index, uint64_t file_offset,
                                       const void *source, uint64_t source_length, const void *pattern,
                                       uint32_t pattern_length) {
    buffer_segment_t *segment = checked_segment(buffer, file_index);
    if (segment == nullptr) {
        return;
    }
    if (pattern != nullptr && pattern_length == 0) {
        TRM_FAIL("Sequence length must be non-zero if using padding.");
        return;
    }
    // The source must begin exactly at the aligned start and cover the whole head; otherwise the
    // head keeps its earlier state.
    if (file_offset == segment->file_offset && source_length >= segment->head_length) {
        memcpy(segment->memory, source, segment->head_length);
        segment->head_filled = 1;
    }
    if (pattern != nullptr) {
        // The tail is found by counting back from io_length, which trimming reduces together with
        // tail_length, so this position stays right after the last data byte.
        block_fill_pattern(static_cast<char *>(segment->memory) + segment->io_length - segment->tail_length,
                           segment->tail_length, pattern, pattern_length);
        segment->tail_filled = 1;
    }
}

// Cuts a filled tail back to file_length, a byte count from the start of the file. Data bytes are
// never cut, and an unfilled tail needs no work because get_segment already omits it.
void trm_disk_array_buffer_trim_tail(trm_disk_array_buffer_t *buffer, uint32_t file_index, uint64_t file_length) {
    buffer_segment_t *segment = checked_segment(buffer, file_index);
    if (segment == nullptr || !segment->tail_filled) {
        return;
    }
    const uint64_t end = segment->file_offset + segment->io_length;
    if (file_length >= end) {
        return;
    }
    const uint64_t excess = end - file_length;
    // Nothing of the tail lies within file_length, so clearing the flag drops it whole, while
    // tail_length and io_length stay as they are for get_segment to subtract.
    if (excess >= segment->tail_length) {
        segment->tail_filled = 0;
        return;
    }
    // For a segment ending at 8192 with a tail of 1024, a file_length of 7680 gives an excess of
    // 512, leaving a tail of 512. The cast loses nothing since excess is below tail_length here.
    segment->tail_length -= static_cast<uint32_t>(excess);
    segment->io_length -= excess;
}

uint64_t trm_disk_array_buffer_get_memory_size(const trm_disk_array_buffer_t *buffer) {
    trm_disk_array_buffer_check(buffer, TRM_CHECK_GUARDS);
    uint64_t size = sizeof(trm_disk_array_buffer_t) + array_get_memory_size(buffer->segments) +
                    bitmap_get_memory_size(&buffer->io_bitmap);
    for (uint32_t i = 0; i < buffer->file_count; ++i) {
        // Counts length rather than io_length, because trimming does not give memory back.
        size += segment_at(buffer, i)->length;
    }
    return size;
}
