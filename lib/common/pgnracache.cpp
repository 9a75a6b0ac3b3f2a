// lib/common/pgnracache.cpp: write-behind and read-ahead caches. The buffers are allocated
// once at creation; reads, writes and flushes only copy with memcpy and hand whole buffers
// to the callbacks.
#include "inc/common/pgnracache.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inc/common/log.h"

namespace {

constexpr const char kReadName[] = "read_ahead_cache_read_gp";
// Blocks of at least this size are aligned to it and advised for huge pages.
constexpr uint64_t kHugePage = 2 * 1024 * 1024;

// Bytes of a cache's block in front of its buffer.
uint64_t headroom_of(const write_behind_cache_t *cache) { return cache->headroom; }
uint64_t headroom_of(const read_ahead_cache_t *) { return 0; }

// Builds either kind of cache: a zeroed control structure and one block of headroom + capacity
// bytes, with the buffer pointing just past the headroom. On success the cache owns user, which
// cache_free releases with std::free; on failure user stays with the caller.
template <typename Cache, typename Callback>
int cache_create(uint64_t capacity, Callback callback, void *user, Cache **out, uint64_t headroom = 0) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    // The last test keeps headroom + capacity from wrapping round to a small allocation.
    if (capacity == 0 || callback == nullptr || headroom > UINT64_MAX - capacity) return EINVAL;
    // Zeroed memory makes the new cache empty and positioned at offset 0; the fields not set below
    // rely on it.
    auto *cache = static_cast<Cache *>(std::calloc(1, sizeof(Cache)));
    if (cache == nullptr) return ENOMEM;
    // Untouched pages of the buffer cost no memory until bytes arrive.
    auto *block = static_cast<uint8_t *>(pgn_cache_block_alloc(headroom + capacity));
    if (block == nullptr) {
        std::free(cache);
        return ENOMEM;
    }
    cache->buffer = block + headroom;
    cache->callback = callback;
    cache->user = user;
    cache->capacity = capacity;
    *out = cache;
    return 0;
}

// Buffered bytes are not flushed here, so the owner of a write-behind cache flushes first if it
// wants them written. Stepping back over the headroom gives std::free the pointer the block was
// allocated with.
template <typename Cache>
int cache_free(Cache *cache) {
    if (cache == nullptr) return EINVAL;
    std::free(cache->buffer - headroom_of(cache));
    // Taken out before the structure is cleared, or the pointer to release would be lost.
    void *user = cache->user;
    std::memset(cache, 0, sizeof *cache);
    std::free(user);
    std::free(cache);
    return 0;
}

// realloc leaves the old block valid when it fails, so *buffer changes only on success and the
// cache goes on at its former capacity. The buffer must be the very start of its block.
int reallocate(uint8_t **buffer, uint64_t capacity) {
    void *grown = std::realloc(*buffer, capacity);
    if (grown == nullptr) return ENOMEM;
    *buffer = static_cast<uint8_t *>(grown);
    return 0;
}

}  // namespace

// Memory from either branch is released with std::free, so callers need not know which one served
// them. The huge page advice covers whole huge pages only: a block of 5 MiB gets it for its first
// 4 MiB.
void *pgn_cache_block_alloc(uint64_t size) {
    if (size < kHugePage) return std::malloc(size);
    void *block = nullptr;
    if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
    // Only a hint: without huge pages the block is an ordinary one.
    madvise(block, size / kHugePage * kHugePage, MADV_HUGEPAGE);
    return block;
}

// ---- write-behind ----------------------------------------------------------------------

int write_behind_cache_create_gp(uint64_t capacity, write_behind_callback_t callback, void *user,
                                 write_behind_cache_t **out) {
    return cache_create(capacity, callback, user, out);
}

int write_behind_cache_create_hand_over_gp(uint64_t capacity, uint64_t headroom, write_behind_callback_t callback,
                                           write_behind_hand_over_t hand_over, void *user,
                                           write_behind_cache_t **out) {
    if (hand_over == nullptr) return EINVAL;
    // The plain callback is required here too: write_behind_cache_write_gp uses it for a write
    // larger than the buffer, which goes out straight from the caller's memory and has no block to
    // hand over.
    int rc = cache_create(capacity, callback, user, out, headroom);
    if (rc == 0) {
        (*out)->hand_over = hand_over;
        (*out)->headroom = headroom;
    }
    return rc;
}

int write_behind_cache_free_gp(write_behind_cache_t *cache) { return cache_free(cache); }

int write_behind_cache_resize_gp(write_behind_cache_t *cache, uint64_t capacity) {
    // A capacity below fill would cut off buffered bytes. A cache that hands its buffer over is
    // refused because its buffer may lie behind a headroom, where realloc cannot take the pointer.
    if (cache == nullptr || capacity == 0 || capacity < cache->fill || cache->hand_over != nullptr) return EINVAL;
    int rc = reallocate(&cache->buffer, capacity);
    if (rc == 0) cache->capacity = capacity;
    return rc;
}

// Copies bytes in behind the buffered ones, without flushing even when that fills the buffer. It
// keeps next equal to start + fill. Since fill does not exceed capacity, the subtraction in the
// check cannot wrap; a length of zero is refused.
int write_behind_cache_append_gp(write_behind_cache_t *cache, const void *source, uint64_t length) {
    if (cache == nullptr || cache->buffer == nullptr || length == 0 || source == nullptr ||
        length > cache->capacity - cache->fill) {
        return EINVAL;
    }
    std::memcpy(cache->buffer + cache->fill, source, length);
    cache->fill += length;
    cache->next += length;
    return 0;
}

namespace {

// Hands the buffer over with its bytes; the block the callee gives back becomes the buffer.
int hand_over_buffer(write_behind_cache_t *cache) {
    void *block = cache->buffer - cache->headroom;
    // A callee that leaves the replacement alone thereby gives the same block back.
    void *replacement = block;
    int rc = cache->hand_over(block, cache->headroom + cache->capacity, cache->headroom, cache->start, cache->fill,
                              cache->user, &replacement);
    // Taken over on failure as well, because the callee may have exchanged the block before it
    // failed. As fill is then unchanged, the replacement has to hold the same bytes behind the
    // same headroom.
    cache->buffer = static_cast<uint8_t *>(replacement) + cache->headroom;
    return rc;
}

}  // namespace

int write_behind_cache_flush_gp(write_behind_cache_t *cache) {
    if (cache == nullptr) return EINVAL;
    if (cache->fill == 0) return 0;
    int rc = cache->hand_over != nullptr ? hand_over_buffer(cache)
                                         : cache->callback(cache->buffer, cache->start, cache->fill, cache->user);
    if (rc != 0) return rc;   // the bytes stay buffered for another try
    // The position moves only after the callback succeeded, so a failed flush can be repeated with
    // the same start and fill.
    cache->start += cache->fill;
    cache->next = cache->start;
    cache->fill = 0;
    return 0;
}

// Buffers consecutive writes and passes them on when the buffer is full, the offset jumps or a
// write exceeds the capacity. An error from an earlier flush can therefore surface in a later
// write.
int write_behind_cache_write_gp(write_behind_cache_t *cache, const void *source, uint64_t offset,
                                uint64_t length) {
    if (cache == nullptr) return EINVAL;
    if (offset != cache->next) {
        // The buffer describes one contiguous range, so bytes for another offset cannot join it.
        // If the flush fails, the old bytes stay and nothing of this write is taken.
        if (cache->fill != 0) {
            int rc = write_behind_cache_flush_gp(cache);
            if (rc != 0) return rc;
        }
        cache->start = cache->next = offset;
    }
    if (length > cache->capacity) {
        // The buffered bytes precede this write in the stream and must reach the callback before
        // it.
        if (cache->fill != 0) {
            int rc = write_behind_cache_flush_gp(cache);
            if (rc != 0) return rc;
        }
        int rc = cache->callback(source, offset, length, cache->user);
        if (rc == 0) cache->start = cache->next = offset + length;
        return rc;
    }
    if (cache->fill + length <= cache->capacity) {
        int rc = write_behind_cache_append_gp(cache, source, length);
        if (rc != 0) return rc;
        return cache->fill == cache->capacity ? write_behind_cache_flush_gp(cache) : 0;
    }
    // Top the buffer up, hand it on, and keep the rest of this write.
    const uint64_t head = cache->capacity - cache->fill;
    int rc = write_behind_cache_append_gp(cache, source, head);
    if (rc == 0) rc = write_behind_cache_flush_gp(cache);
    if (rc != 0) return rc;
    // The rest is not empty and fits. With a capacity of 100 and 70 bytes buffered, a write of 60
    // puts 30 in, flushes 100 and keeps 30.
    return write_behind_cache_append_gp(cache, static_cast<const uint8_t *>(source) + head,
                                        length - head);
}

// ---- read-ahead ------------------------------------------------------------------------

int read_ahead_cache_create_gp(uint64_t capacity, read_ahead_callback_t callback, void *user,
                               read_ahead_cache_t **out) {
    return cache_create(capacity, callback, user, out);
}

int read_ahead_cache_free_gp(read_ahead_cache_t *cache) { return cache_free(cache); }

int read_ahead_cache_resize_gp(read_ahead_cache_t *cache, uint64_t capacity) {
    if (cache == nullptr || capacity == 0) return EINVAL;
    // The buffer's first byte belongs to offset start, and realloc keeps the leading bytes, so the
    // cached range remains valid from start up to the new capacity.
    int rc = reallocate(&cache->buffer, capacity);
    if (rc != 0) return rc;
    cache->capacity = capacity;
    if (cache->end - cache->start > capacity) {
        // Only the head of the range survived; what lies past it is unknown again.
        cache->end = cache->start + capacity;
        cache->eof = 0;
    }
    return 0;
}

// Serves a read from the cached range [start, end) and refills the buffer as needed. Fewer bytes
// than asked for with a return of 0 means the end was reached.
int read_ahead_cache_read_gp(read_ahead_cache_t *cache, void *buffer, uint64_t offset,
                             uint64_t length, uint64_t *bytes_read) {
    if (cache == nullptr || bytes_read == nullptr) return EINVAL;
    *bytes_read = 0;
    if (cache->eof && offset >= cache->end) {
        PGN_LOG(LOG_LEVEL_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n",
                kReadName, static_cast<long long>(cache->start), static_cast<long long>(cache->end),
                0LL, static_cast<unsigned>(cache->eof));
        return 0;
    }
    // A request larger than the buffer goes directly into the caller's memory; the cached range
    // and eof stay as they were.
    if (length > cache->capacity) {
        int rc = cache->callback(buffer, offset, length, cache->user, bytes_read);
        if (rc == 0 && *bytes_read > length) rc = EIO;   // a reader never fills past the request
        if (rc != 0) {
            *bytes_read = 0;
            PGN_LOG(LOG_LEVEL_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n",
                    kReadName, static_cast<long long>(offset), static_cast<long long>(length), rc);
            PGN_LOG(LOG_LEVEL_ERROR, "%s: retval=%d\n", kReadName, rc);
            return rc;
        }
        PGN_LOG(LOG_LEVEL_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n",
                kReadName, static_cast<long long>(cache->start), static_cast<long long>(cache->end),
                static_cast<long long>(*bytes_read), static_cast<unsigned>(cache->eof));
        return 0;
    }
    if (offset < cache->start) {
        PGN_LOG(LOG_LEVEL_TRACE,
                "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                kReadName, static_cast<long long>(offset), static_cast<long long>(cache->start),
                static_cast<long long>(cache->end), static_cast<long long>(length),
                static_cast<unsigned>(cache->eof));
        // An empty range matches no offset, so the loop below starts with a refill at the
        // requested offset.
        cache->start = cache->end = 0;
        cache->eof = 0;
    }
    if (length == 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "%s: retval=%d\n", kReadName, EINVAL);
        return EINVAL;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    // Alternates copying and refilling. With [0, 100) cached and a capacity of 100, a read of 50
    // at offset 80 copies 20, refills at 100 and copies the other 30.
    for (;;) {
        PGN_LOG(LOG_LEVEL_TRACE, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
                kReadName, static_cast<long long>(offset), static_cast<long long>(cache->start),
                static_cast<long long>(cache->end), static_cast<long long>(length),
                static_cast<unsigned>(cache->eof));
        if (cache->start <= offset && offset < cache->end) {
            const uint64_t available = cache->end - offset;
            const uint64_t n = length < available ? length : available;
            std::memcpy(out, cache->buffer + (offset - cache->start), n);
            out += n;
            *bytes_read += n;
            length -= n;
            if (length == 0 || cache->eof) break;
            offset = cache->end;
            continue;
        }
        uint64_t count = 0;
        int rc = cache->callback(cache->buffer, offset, cache->capacity, cache->user, &count);
        if (rc == 0 && count > cache->capacity) rc = EIO;
        if (rc != 0) {
            // The reader may have written into the buffer before it failed, so the range
            // the buffer held is gone: the cache is empty until the next good refill.
            cache->start = cache->end = 0;
            cache->eof = 0;
            PGN_LOG(LOG_LEVEL_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n",
                    kReadName, static_cast<long long>(offset),
                    static_cast<long long>(cache->capacity), rc);
            PGN_LOG(LOG_LEVEL_ERROR, "%s: retval=%d\n", kReadName, rc);
            return rc;
        }
        // A refill replaces the whole range. A count below the capacity is not taken as the end;
        // only a count of zero sets eof.
        cache->start = offset;
        cache->end = offset + count;
        if (count == 0) {
            cache->eof = 1;
            break;
        }
    }
    PGN_LOG(LOG_LEVEL_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n",
            kReadName, static_cast<long long>(cache->start), static_cast<long long>(cache->end),
            static_cast<long long>(*bytes_read), static_cast<unsigned>(cache->eof));
    return 0;
}

// Forgets cached bytes that a change of [offset, offset + length) has made stale. With [100, 200)
// cached, a change of [150, 250) leaves [100, 150), while a change of [50, 100) touches nothing.
void read_ahead_cache_invalidate_gp(read_ahead_cache_t *cache, uint64_t offset, uint64_t length) {
    if (cache == nullptr) return;
    const uint64_t w = offset + length;
    if (w <= (cache->start > offset ? cache->start : offset)) return;
    // A change that ends inside the range would leave a hole, which one start and end cannot
    // describe, so everything goes. A range ending at or before the change is dropped too.
    if (cache->end > w || cache->end <= offset) {
        cache->start = cache->end = 0;
    } else {
        cache->end = offset;
        // The range [start, offset) stays; an offset at or before start leaves it empty.
        if (cache->end < cache->start) cache->end = cache->start;
    }
    // The change may have put bytes where the reader found the end before.
    cache->eof = 0;
}
