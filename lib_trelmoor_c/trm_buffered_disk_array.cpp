// The buffered disk array.
#include "lib_trelmoor_c/trm_buffered_disk_array.h"

#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array_buffer.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

using object_t = trm_buffered_disk_array_t;
using fixup_t = trm_buffered_disk_array_fixup_t;

// Puts buffered block reads and writes on top of a disk array that it borrows. A write gathers its
// pieces into one aligned buffer, completes that buffer from the saved fix-ups and optional
// padding, sends it to disk, and then refreshes the fix-ups and the read cache from the same
// buffer. A cached read takes what it can from the front of the read cache and fetches the rest
// from disk, perhaps with extra blocks that become the new cache. The mutex covers each of these
// sequences as a whole, disk I/O included, while direct reads bypass both the mutex and the cache.
constexpr uint32_t kMemoryAlignment = 4096;

// Gives a pointer into the array's own storage, so changes made through it are the stored fix-up
// of member file i.
fixup_t *fixup_at(const object_t *object, uint64_t i) {
    return static_cast<fixup_t *>(array_get_element(object->fixups, i));
}

// Takes no lock itself: callers hold the mutex, except destroy, which calls it once the mutex is
// gone. Clearing the pointer matters because readers and writers test it to decide whether a cache
// exists.
void drop_cache_locked(object_t *object) {
    if (object->read_cache != nullptr) {
        trm_disk_array_buffer_destroy(object->read_cache);
        object->read_cache = nullptr;
    }
}

// Writes a filled buffer under the mutex: fix-ups and padding in, the blocks out, then the
// saved fix-ups and the cache brought up to date.
errstack_t *write_buffer(object_t *object, iostat_t *stats, bool pad, trm_disk_array_buffer_t *buffer) {
    // The lock stays held until the fix-ups and the cache match the finished write. Released
    // earlier, a second write could start from an outdated fix-up, or a cached read could return
    // the old blocks.
    trm_mutex_lock(object->mutex);
    if (pad && object->padding == nullptr) {
        trm_mutex_unlock(object->mutex);
        TRM_FAIL("If padding, pad sequence must be non-NULL.");
        return nullptr;
    }
    for (uint32_t i = 0; i < object->file_count; ++i) {
        const fixup_t *fixup = fixup_at(object, i);
        trm_disk_array_buffer_fill_fixups(buffer, i, fixup->chunk_offset, fixup->buffer, fixup->saved,
                                          pad ? object->padding : nullptr, object->padding_length);
    }
    if (pad) {
        trm_disk_array_trim_buffer(object->array, buffer);
    }
    // Fix-ups are saved only after the write succeeds, so a failure leaves them describing the
    // earlier writes. The cache goes, since some blocks may have reached the disk and others not.
    if (errstack_t *error = trm_disk_array_write_buffer(object->array, stats, buffer)) {
        drop_cache_locked(object);
        trm_mutex_unlock(object->mutex);
        return error;
    }
    // Zero turns fix-ups off and would also be a division by zero below.
    const uint64_t a = object->fixup_alignment;
    if (a != 0) {
        bitmap_t *bits = trm_disk_array_buffer_get_io_bitmap(buffer);
        for (uint32_t i = 0; i < object->file_count; ++i) {
            if (!bitmap_test_bit(bits, i)) {
                continue;
            }
            uint64_t offset = 0;
            uint64_t length = 0;
            const char *memory = static_cast<const char *>(trm_disk_array_buffer_get_segment(buffer, i, &offset, &length));
            if (length == 0) {
                continue;
            }
            // The last chunk the write reached, when the write covered it from its start.
            const uint64_t end = offset + length;
            // Rounds the last written byte, not the end, down to a chunk start. With a = 4096, an
            // end of 10000 gives chunk 8192 and 1808 saved bytes; an end of exactly 8192 gives
            // chunk 4096 and a full 4096 saved bytes rather than an empty chunk.
            const uint64_t chunk = (end - 1) / a * a;
            // A segment from 9000 to 10000 has its chunk start at 8192, before the segment, so the
            // file's previous fix-up is left alone.
            if (chunk < offset) {
                continue;
            }
            // The rounding above keeps this at or below a; the check guards the copy into a fix-up
            // buffer of exactly that many bytes.
            if (end - chunk > a) {
                TRM_FAIL("Must not copy more data than the fixup alignment size.");
                continue;
            }
            fixup_t *fixup = fixup_at(object, i);
            fixup->chunk_offset = chunk;
            fixup->saved = end - chunk;
            // The segment memory begins at file offset "offset", so a segment from 4096 with its
            // chunk at 8192 is copied from 4096 bytes in.
            memcpy(fixup->buffer, memory + (chunk - offset), fixup->saved);
        }
    }
    if (object->read_cache != nullptr) {
        uint64_t first = 0;
        uint32_t count = 0;
        trm_disk_array_buffer_get_range(buffer, &first, &count);
        const uint32_t block_size = trm_disk_array_get_block_size(object->array);
        // Only blocks already cached are overwritten; a write never adds blocks to the cache. With
        // 100 to 163 cached, a write of 160 to 170 refreshes 160 to 163.
        for (uint64_t b = first; b < first + count; ++b) {
            if (trm_disk_array_buffer_contains(object->read_cache, b)) {
                memcpy(trm_disk_array_buffer_get_block(object->read_cache, b),
                       trm_disk_array_buffer_get_block(buffer, b), block_size);
            }
        }
    }
    trm_mutex_unlock(object->mutex);
    return nullptr;
}

// Flags are compared as whole values, not as a bit mask, so each caller accepts exactly two
// numbers: 0 or 2 for reads, 0 or 1 for writes.
bool flags_ok(uint32_t flags, uint32_t a, uint32_t b) {
    if (flags != a && flags != b) {
        TRM_FAIL("Invalid flags value (%d).", static_cast<int>(flags));
        return false;
    }
    return true;
}

}  // namespace

// Null is tested first because the guard checks read through the pointer. Only the deep level goes
// on to check the underlying disk array.
void trm_buffered_disk_array_check(const trm_buffered_disk_array_t *object, uint32_t depth) {
    if (object == nullptr) {
        TRM_FAIL("Buffered disk array is NULL.");
        return;
    }
    TRM_ASSERT(object->head_guard == TRM_BUFFERED_DISK_ARRAY_GUARD_HEAD, "Buffered disk array MAG1.");
    TRM_ASSERT(object->tail_guard == TRM_BUFFERED_DISK_ARRAY_GUARD_TAIL, "Buffered disk array MAG2.");
    if (depth == TRM_CHECK_DEEP) {
        trm_disk_array_check(object->array, depth);
    }
}

trm_buffered_disk_array_t *trm_buffered_disk_array_create(trm_disk_array_t *array, uint32_t read_ahead,
                                                          uint32_t fixup_alignment) {
    auto *object = static_cast<object_t *>(trm_mem_alloc(sizeof(object_t)));
    object->head_guard = TRM_BUFFERED_DISK_ARRAY_GUARD_HEAD;
    object->fixup_alignment = fixup_alignment;
    object->mutex = trm_mutex_create_formatted(TRM_MUTEX_LEVEL_ANY, "Buffered disk array mutex (%s).",
                                               rope_get_data(trm_disk_array_get_name(array)));
    // Only the pointer is kept and destroy does not release it, so the disk array must outlive
    // this object.
    object->array = array;
    // The file count is fixed here and sizes the fix-up array, which later loops index up to this
    // count.
    object->file_count = trm_disk_array_get_file_count(array);
    object->fixups = array_create_count(sizeof(fixup_t), object->file_count);
    for (uint32_t i = 0; i < object->file_count; ++i) {
        fixup_at(object, i)->buffer = mem_aligned_alloc(fixup_alignment, kMemoryAlignment);
    }
    object->read_cache = nullptr;
    object->padding = nullptr;
    object->padding_length = 0;
    object->read_ahead = read_ahead;
    object->tail_guard = TRM_BUFFERED_DISK_ARRAY_GUARD_TAIL;
    return object;
}

void trm_buffered_disk_array_destroy(trm_buffered_disk_array_t *object) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    trm_mutex_destroy(object->mutex);
    // Works without the mutex, so no other thread may still be using the object when destroy is
    // called.
    drop_cache_locked(object);
    for (uint32_t i = 0; i < object->file_count; ++i) {
        mem_aligned_free(fixup_at(object, i)->buffer);
    }
    array_destroy(object->fixups);
    // The dead values are written before the memory is released, so that a later guard check on a
    // stale pointer can fail.
    object->head_guard = TRM_BUFFERED_DISK_ARRAY_DEAD_HEAD;
    object->tail_guard = TRM_BUFFERED_DISK_ARRAY_DEAD_TAIL;
    trm_mem_free(object);
}

// A refused call leaves the earlier sequence in force. An accepted one must stay valid for as long
// as padded writes can happen, since they read it through this pointer.
void trm_buffered_disk_array_set_padding(trm_buffered_disk_array_t *object, const void *sequence, uint32_t length) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    if (sequence == nullptr) {
        TRM_FAIL("Padding sequence must not be NULL.");
        return;
    }
    if (length == 0) {
        TRM_FAIL("Sequence length must not be zero.");
        return;
    }
    object->padding = sequence;
    object->padding_length = length;
}

errstack_t *trm_buffered_disk_array_read_blocks(trm_buffered_disk_array_t *object, iostat_t *stats, uint32_t flags,
                                                uint64_t first, uint64_t count, bool *short_read, void *destination) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    if (!flags_ok(flags, TRM_BUFFERED_DISK_ARRAY_DIRECT, TRM_BUFFERED_DISK_ARRAY_CACHED)) {
        return nullptr;
    }
    const bool cached = flags == TRM_BUFFERED_DISK_ARRAY_CACHED;
    const uint32_t block_size = trm_disk_array_get_block_size(object->array);
    auto *out = static_cast<char *>(destination);
    uint64_t next = first;
    if (cached) {
        trm_mutex_lock(object->mutex);
        // Only an unbroken run from the first block is served from the cache. With 104 to 107
        // cached, a request for 104 to 111 copies four blocks and leaves next at 108, so one disk
        // read covers the rest.
        while (next < first + count && object->read_cache != nullptr &&
               trm_disk_array_buffer_contains(object->read_cache, next)) {
            memcpy(out + (next - first) * block_size, trm_disk_array_buffer_get_block(object->read_cache, next),
                   block_size);
            ++next;
        }
        if (next == first + count) {
            // The flag is permission on entry and a result on return, so a full cache hit has to
            // reset it.
            if (short_read != nullptr) {
                *short_read = false;
            }
            trm_mutex_unlock(object->mutex);
            return nullptr;
        }
    }
    const uint64_t remaining = first + count - next;
    // Reading ahead happens only if the remaining blocks fit in the read-ahead size. With a size
    // of 8 and 4 blocks remaining from 108, blocks 108 to 115 are read; with 20 remaining, exactly
    // 20 are read and the existing cache stays. A size of 0 never qualifies, as at least one block
    // remains on the cached path.
    const bool ahead = cached && object->read_ahead >= remaining;
    if (ahead) {
        drop_cache_locked(object);
    }
    const uint64_t span = ahead ? object->read_ahead : remaining;
    trm_disk_array_buffer_t *buffer = trm_disk_array_buffer_create_for_read(
        object->array, next, static_cast<uint32_t>(span), kMemoryAlignment, object->fixup_alignment);
    errstack_t *error = trm_disk_array_read_buffer(object->array, stats, buffer, short_read);
    // The copy runs before the error is looked at, so a caller must check the returned error
    // before using the destination.
    for (uint64_t b = next; b < first + count; ++b) {
        memcpy(out + (b - first) * block_size, trm_disk_array_buffer_get_block(buffer, b), block_size);
    }
    // Only blocks that were read whole are worth keeping: a failed or short read would hand
    // out what was never on disk to the next cached read, as if it had been.
    const bool whole = error == nullptr && (short_read == nullptr || !*short_read);
    // Ownership of the buffer passes to the object here; on the other branch it ends with this
    // call.
    if (ahead && whole) {
        object->read_cache = buffer;
    } else {
        trm_disk_array_buffer_destroy(buffer);
    }
    if (cached) {
        trm_mutex_unlock(object->mutex);
    }
    if (error != nullptr && short_read != nullptr && *short_read) {
        TRM_FAIL("trm_buffered_disk_array_read_blocks() cannot return a short read and an error at the same time.");
    }
    return error;
}

errstack_t *trm_buffered_disk_array_write_blocks(trm_buffered_disk_array_t *object, iostat_t *stats, uint32_t flags,
                                                 uint64_t first, uint64_t count, const void *source) {
    const trm_buffered_disk_array_piece_t piece{source, count};
    return trm_buffered_disk_array_write_vector(object, stats, flags, first, &piece, 1);
}

errstack_t *trm_buffered_disk_array_write_vector(trm_buffered_disk_array_t *object, iostat_t *stats, uint32_t flags,
                                                 uint64_t first, const trm_buffered_disk_array_piece_t *pieces,
                                                 uint64_t entries) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    if (!flags_ok(flags, TRM_BUFFERED_DISK_ARRAY_WRITE, TRM_BUFFERED_DISK_ARRAY_PAD)) {
        return nullptr;
    }
    // The pieces are totalled first because a single buffer has to hold the entire write.
    uint64_t total = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        total += pieces[i].block_count;
    }
    const uint32_t block_size = trm_disk_array_get_block_size(object->array);
    trm_disk_array_buffer_t *buffer = trm_disk_array_buffer_create(
        object->array, first, static_cast<uint32_t>(total), kMemoryAlignment, object->fixup_alignment);
    uint64_t block = first;
    for (uint64_t i = 0; i < entries; ++i) {
        const auto *source = static_cast<const char *>(pieces[i].source);
        // The block number runs on across pieces: from first = 10, pieces of 2 and 3 blocks fill
        // 10 to 11 and 12 to 14. Copying also frees the sources from any alignment need.
        for (uint64_t j = 0; j < pieces[i].block_count; ++j, ++block) {
            memcpy(trm_disk_array_buffer_get_block(buffer, block), source + j * block_size, block_size);
        }
    }
    TRM_ASSERT(block == first + total, "Must iterate over each block.");
    errstack_t *error = write_buffer(object, stats, flags == TRM_BUFFERED_DISK_ARRAY_PAD, buffer);
    // Released on success and failure alike; write_buffer copies what it keeps, so neither the
    // fix-ups nor the cache point into it.
    trm_disk_array_buffer_destroy(buffer);
    return error;
}

errstack_t *trm_buffered_disk_array_sync(trm_buffered_disk_array_t *object) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    return trm_disk_array_sync(object->array);
}

void trm_buffered_disk_array_drop_cache(trm_buffered_disk_array_t *object) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    trm_mutex_lock(object->mutex);
    drop_cache_locked(object);
    trm_mutex_unlock(object->mutex);
}

// The array is still borrowed. Writes made directly through it update neither the read cache nor
// the saved fix-ups here.
trm_disk_array_t *trm_buffered_disk_array_get_disk_array(const trm_buffered_disk_array_t *object) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    return object->array;
}

uint64_t trm_buffered_disk_array_get_block_count(const trm_buffered_disk_array_t *object) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    return trm_disk_array_get_block_count(object->array);
}

uint64_t trm_buffered_disk_array_get_memory_size(const trm_buffered_disk_array_t *object) {
    trm_buffered_disk_array_check(object, TRM_CHECK_GUARDS);
    // The lock is for the cache pointer, which another thread could otherwise release during the
    // size call; the file count and fix-up alignment do not change after creation.
    trm_mutex_lock(object->mutex);
    const uint64_t cache =
        object->read_cache != nullptr ? trm_disk_array_buffer_get_memory_size(object->read_cache) : 0;
    trm_mutex_unlock(object->mutex);
    // The count is widened before multiplying so the product is formed in 64 bits; 3 files with
    // 4096-byte fix-ups add 12288.
    return cache + uint64_t{object->file_count} * object->fixup_alignment + array_get_memory_size(object->fixups) +
           sizeof(object_t);
}
