// The disk heap's data lists: spans and their frames, storing (singly, incrementally, as an
// array), reading, overwriting and deleting.
//
// A data list's first span carries the header with the digest of the whole data and is always
// written last, so that a crash part-way leaves no readable list (only allocated space).
#include <string.h>

#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_endian.h"

namespace {

using span_t = trm_disk_heap_span_t;

// Span header fields.
constexpr uint64_t kNextAt = 4;
// Counts from 1 along a data list's spans. Decoding treats index 1 as the sign that a data list
// header follows, so a later span must never be written with it.
constexpr uint64_t kIndexAt = 12;
constexpr uint64_t kSpanDataBytesAt = 16;
// Written from the span's `frames` and read back into its `blocks`. The two must therefore be
// equal before a header is encoded, or the record would shrink on disk and its last blocks would
// be lost to a later delete.
constexpr uint64_t kBlocksAt = 20;
constexpr uint64_t kTrailAt = 24;
// Data list header fields (offsets in the span).
constexpr uint64_t kKindAt = 28;
constexpr uint64_t kListBlockSizeAt = 32;
constexpr uint64_t kSpanCountAt = 36;
constexpr uint64_t kTotalAt = 40;
constexpr uint64_t kLinkedAt = 44;
constexpr uint64_t kDigestAt = 52;
// The last header field, ending at byte 72. The kind is stated at both ends of the data list
// header, and decoding accepts only a matching pair, so a half-written header does not pass as
// either kind.
constexpr uint64_t kKindTrailAt = 68;

// Owns a span for one scope, so that the buffer trm_disk_heap_read_span hangs on it is freed on
// every return path. Copying is forbidden because two holders would free the same buffer.
struct SpanHolder {
    span_t span;
    SpanHolder() { trm_disk_heap_span_init(&span, 0, 0, 0); }
    ~SpanHolder() { trm_disk_heap_span_release(&span); }
    SpanHolder(const SpanHolder &) = delete;
    SpanHolder &operator=(const SpanHolder &) = delete;
};

// The first frame starts right after whatever headers the span carries, so `has_list` must be
// settled before any frame position or length is worked out.
uint64_t frame_offset(const span_t *span) { return span->has_list ? DH_LIST_HEADER_END : DH_SPAN_HEADER; }

// The data bytes of frame k of a span holding `data_bytes`.
uint64_t frame_length(uint32_t block_size, bool first_span, uint64_t data_bytes, uint32_t k) {
    // With 100-byte blocks, a first frame of 20 bytes and 150 data bytes, frame 0 gets 20, frame 1
    // gets 92 (100 less 8 for its markers), frame 2 gets the last 38 and any further frame 0.
    // Writing and reading both use this split, so a change here changes the file format.
    const uint64_t first = trm_disk_heap_first_frame(block_size, first_span);
    if (k == 0) {
        return data_bytes < first ? data_bytes : first;
    }
    // k is at least 1 here, so k - 1 cannot wrap, and it is widened first so that the product is
    // worked out in 64 bits.
    const uint64_t before = first + uint64_t{k - 1} * (block_size - DH_FRAME_OVERHEAD);
    if (data_bytes <= before) {
        return 0;
    }
    const uint64_t left = data_bytes - before;
    return left < block_size - DH_FRAME_OVERHEAD ? left : block_size - DH_FRAME_OVERHEAD;
}

// Where frame k starts in the span (its leading marker).
uint64_t frame_start(const span_t *span, uint32_t block_size, uint32_t k) {
    // Every frame but the first starts on a block boundary, since only the first block gives up
    // space to headers.
    return k == 0 ? frame_offset(span) : uint64_t{k} * block_size;
}

// The frames a span of `blocks` gets when filled from `length` bytes, and the bytes placed.
uint32_t frames_when_filled(uint32_t block_size, bool first_span, uint32_t blocks, uint64_t length,
                            uint64_t *placed) {
    // A result below `blocks` means the data runs out before the run does. An overwrite refuses
    // that case, while a store asserts that it cannot happen, because it never asks for more
    // blocks than its data needs.
    const uint64_t capacity = trm_disk_heap_span_capacity(block_size, first_span, blocks);
    *placed = length < capacity ? length : capacity;
    const uint64_t frames = trm_disk_heap_blocks_for(block_size, first_span, *placed);
    return static_cast<uint32_t>(frames < blocks ? frames : blocks);
}

// Fills in the headers only; the frames are left to the caller. For a first span the total, span
// count and digest must already be set, which is why complete_list_header runs before the span is
// written.
void encode_span_header(const span_t *span, uint8_t *image) {
    en_put_be4(image, DH_SPAN_LEAD);
    en_put_be8(image + kNextAt, span->next);
    en_put_be4(image + kIndexAt, span->index);
    en_put_be4(image + kSpanDataBytesAt, span->data_bytes);
    en_put_be4(image + kBlocksAt, span->frames);
    en_put_be4(image + kTrailAt, DH_SPAN_TRAIL);
    if (span->has_list) {
        const trm_disk_heap_list_record_t &list = span->list;
        en_put_be4(image + kKindAt, list.initial ? DH_KIND_INITIAL : DH_KIND_SUBSEQUENT);
        en_put_be4(image + kListBlockSizeAt, list.block_size);
        en_put_be4(image + kSpanCountAt, list.span_count);
        en_put_be4(image + kTotalAt, list.total_length);
        en_put_be8(image + kLinkedAt, list.linked);
        memcpy(image + kDigestAt, list.digest, SF_MD5_WIDTH);
        en_put_be4(image + kKindTrailAt, list.initial ? DH_KIND_INITIAL_TRAIL : DH_KIND_SUBSEQUENT_TRAIL);
    }
}

// The format is handed on with the address as its one argument, so it must hold exactly one %lu.
errstack_t *span_error(int32_t code, const char *format, uint64_t address) { return es_create(code, format, address); }

// The frame at `at` in `raw` holds `length` bytes between its markers.
bool frame_ok(const uint8_t *raw, uint64_t at, uint64_t length) {
    // Reads as far as at + 8 + length, so the caller must have that many bytes in `raw`. Taking
    // the length from frame_length keeps the trailing marker inside the frame's own block.
    return en_get_be4(raw + at) == DH_FRAME_LEAD && en_get_be4(raw + at + 4 + length) == DH_FRAME_TRAIL;
}

// An address handed in by the caller gives 161, the caller's mistake; one the heap took from its
// own structures gives 122, damage in the file.
errstack_t *not_a_list(bool client, const char *reference) {
    errstack_t *error = es_create(client ? TRM_DISK_HEAP_BAD_ADDRESS : TRM_DISK_HEAP_DATA_CORRUPT, "%s", reference);
    es_push(error, "No data_list information found in first block_span");
    return error;
}

errstack_t *too_much_data(const char *reference) {
    errstack_t *error = es_create(TRM_DISK_HEAP_DATA_CORRUPT, "%s", reference);
    es_push(error, "Too much data retrieved for data-list");
    return error;
}

// Reading needs only an open file, not the writable state, so records can be read while the free
// list is not loaded.
errstack_t *need_open_file(const trm_disk_heap_t *heap) {
    trm_disk_heap_check(heap);
    return heap->file == nullptr ? es_create(TRM_DISK_HEAP_READ_FAILED, "Disk heap file is not open.") : nullptr;
}

// The heap's counters are unsigned: taking 7 from 5 would wrap to a huge count, so it gives 0
// instead.
uint64_t less_or_zero(uint64_t value, uint64_t minus) { return value > minus ? value - minus : 0; }

// Blocks for a span, from the array store's stash while it has some, else from the heap.
errstack_t *take_blocks(trm_disk_heap_t *heap, log_t *log, trm_disk_heap_stash_t *stash, uint64_t needed,
                        uint64_t *address, uint32_t *count) {
    // A single run is counted in 32 bits. A larger need is cut to that maximum, and the callers
    // loop until their data is placed.
    const uint32_t wanted = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
    *address = 0;
    *count = 0;
    if (stash != nullptr) {
        trm_disk_heap_stash_take(stash, heap->block_size, wanted, address, count);
    }
    errstack_t *error = nullptr;
    // Reached with a count of 0 when there is no stash or it had nothing to give. The heap may
    // grant fewer blocks than wanted, so one call does not promise room for all the data.
    if (*count == 0) {
        error = trm_disk_heap_allocate(heap, true, log, wanted, false, address, count);
        if (error != nullptr) {
            return error;
        }
    }
    TRM_ASSERT(*count != 0 && *count <= needed, "All blocks should be pre-allocated.");
    return nullptr;
}

// The spans of the chain after a first span, as they are on disk.
struct OldSpan {
    // Also used by overwrite for newly allocated spans, with `data_bytes` 0 because they hold
    // nothing of the old record.
    uint64_t address;
    uint32_t blocks;
    uint32_t data_bytes;
};

errstack_t *read_later_spans(trm_disk_heap_t *heap, log_t *log, const span_t *first, std::vector<OldSpan> *spans) {
    // Each later span must hold at least one byte, or trm_disk_heap_read_span refuses it, so this
    // sum grows with every step. A chain that loops back on itself therefore passes the stated
    // total and ends with an error instead of running for ever.
    uint64_t collected = first->data_bytes;
    if (collected > first->list.total_length) {
        return too_much_data("Internal reference #813342A0.");
    }
    for (uint64_t next = first->next; next != 0;) {
        SpanHolder later;
        errstack_t *error = trm_disk_heap_read_span(heap, &later.span, log, next, false, DH_KIND_DATA, nullptr);
        if (error != nullptr) {
            return error;
        }
        if (later.span.has_list) {
            return es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Unexpected data list header found in subsequent block span.");
        }
        collected += later.span.data_bytes;
        if (collected > first->list.total_length) {
            return too_much_data("Internal reference #7F74B0E8.");
        }
        spans->push_back({next, later.span.blocks, later.span.data_bytes});
        next = later.span.next;
    }
    return nullptr;
}

// Writes a later span that has been filled, linked to `next`.
errstack_t *write_later(trm_disk_heap_t *heap, log_t *log, span_t *span, uint64_t next, uint32_t *span_count) {
    // The span's header names its successor, so it can be written only once the next span's
    // address is known; 0 ends the chain. The caller starts the count at 1 for the first span,
    // which does not pass through here.
    span->next = next;
    *span_count += 1;
    return trm_disk_heap_write_span(span, heap, log, DH_KIND_DATA);
}

// Must run after the later spans are written, when their count is final, and before the first span
// is. The digest covers the data across all spans but no header field, so a link can be changed
// later without working it out again.
void complete_list_header(span_t *first, uint32_t block_size, uint32_t span_count, const void *data,
                          uint64_t length) {
    first->list.total_length = static_cast<uint32_t>(length);
    first->list.block_size = block_size;
    first->list.span_count = span_count;
    sf_md5_buffer(data, length, first->list.digest);
}

// Records the store's blocks and spans in its destructor, so a store that returns early with an
// error is still counted, with what it had taken by then.
struct StoreStats {
    trm_disk_heap_t *heap;
    uint64_t blocks = 0;
    uint64_t spans = 0;
    explicit StoreStats(trm_disk_heap_t *h) : heap(h) {}
    ~StoreStats() { trm_disk_heap_stats_record_data_list(heap->stats, blocks, spans); }
};

// Works in stages: read the old chain, check that the new data fits it, allocate what is lacking,
// write the later spans, then the first span, and last free what is left over. Old spans are
// reused in chain order at their old addresses, so the record keeps its address.
errstack_t *overwrite(trm_disk_heap_t *heap, log_t *log, uint64_t address, const void *data, uint64_t length,
                      bool keep_link) {
    TRM_ASSERT(length <= TRM_DISK_HEAP_MAX_DATA, "Data block length must be %u or less.",
               static_cast<unsigned>(TRM_DISK_HEAP_MAX_DATA));
    const uint32_t bs = heap->block_size;
    const auto *bytes = static_cast<const uint8_t *>(data);
    SpanHolder old_first;
    errstack_t *error = trm_disk_heap_read_span(heap, &old_first.span, log, address, true, DH_KIND_DATA, nullptr);
    if (error != nullptr) {
        return error;
    }
    if (!old_first.span.has_list) {
        return not_a_list(true, "Internal reference #B9C54D10.");
    }
    // Everything is checked and every new span allocated before the first write: a refused
    // overwrite leaves the record as it was.
    std::vector<OldSpan> old_spans;
    error = read_later_spans(heap, log, &old_first.span, &old_spans);
    if (error != nullptr) {
        return error;
    }
    uint64_t placed = 0;
    // The block count on disk becomes the number of frames filled. If fewer were filled, the
    // blocks at the end of the run would belong to no span and no delete could free them. With
    // 100-byte blocks and a first frame of 20, a first span of 3 blocks needs at least 113 bytes
    // (20 + 92 + 1).
    if (frames_when_filled(bs, true, old_first.span.blocks, length, &placed) < old_first.span.blocks) {
        errstack_t *refusal = es_create(TRM_DISK_HEAP_BAD_ADDRESS, "Internal reference #886BABF5.");
        es_push(refusal, "Too little data during overwrite");
        return refusal;
    }
    uint64_t rest = length - placed;
    // Sums the old bytes of the reused spans only, since trm_disk_heap_delete_spans takes off
    // those of the dropped ones. Old spans of 200, 200 and 100 bytes overwritten by 350 that fit
    // the first two give + 350 - 400 here and - 100 there, a net change of - 150.
    uint64_t old_bytes = old_first.span.data_bytes;
    size_t reused = 0;
    for (; reused < old_spans.size() && rest > 0; ++reused) {
        if (frames_when_filled(bs, false, old_spans[reused].blocks, rest, &placed) < old_spans[reused].blocks) {
            errstack_t *refusal = es_create(TRM_DISK_HEAP_BAD_ADDRESS, "Internal reference #A899B982.");
            es_push(refusal, "Too little data during overwrite");
            return refusal;
        }
        rest -= placed;
        old_bytes += old_spans[reused].data_bytes;
    }
    std::vector<OldSpan> fresh;
    while (rest > 0) {
        uint64_t at = 0;
        uint32_t got = 0;
        error = take_blocks(heap, log, nullptr, trm_disk_heap_blocks_for(bs, false, rest), &at, &got);
        if (error != nullptr) {
            // The record is still untouched, so only the new spans need giving back. A failure to
            // do so does not replace the allocation error, which is the one the caller gets.
            for (const OldSpan &span : fresh) {
                trm_disk_heap_drop(trm_disk_heap_add_free_span(heap, log, span.address, span.blocks));
                heap->allocated_blocks = less_or_zero(heap->allocated_blocks, span.blocks);
            }
            return error;
        }
        // Only the number of bytes placed matters here. The run is never larger than asked for, so
        // the data is bound to use each of its blocks.
        frames_when_filled(bs, false, got, rest, &placed);
        rest -= placed;
        fresh.push_back({at, got, 0});
    }

    // The later spans in chain order, then the first span.
    std::vector<OldSpan> chain(old_spans.begin(), old_spans.begin() + static_cast<std::ptrdiff_t>(reused));
    chain.insert(chain.end(), fresh.begin(), fresh.end());
    // A new description of the same blocks is needed because the one read from disk already counts
    // its frames as used, and trm_disk_heap_fill_span refuses a full span. These spans own no
    // buffer, so no SpanHolder is needed.
    span_t first;
    trm_disk_heap_span_init(&first, address, old_first.span.blocks, 1);
    first.has_list = true;
    first.list.initial = old_first.span.list.initial;
    first.list.linked = keep_link ? old_first.span.list.linked : 0;
    uint64_t offset = trm_disk_heap_fill_span(&first, bytes, length, bs);
    uint32_t span_count = 1;
    first.next = chain.empty() ? 0 : chain[0].address;
    for (size_t i = 0; i < chain.size() && error == nullptr; ++i) {
        span_t later;
        // Index 1 is the first span's, so chain element 0 gets 2. All addresses are known by now,
        // so each span can be written straight away with its successor's address.
        trm_disk_heap_span_init(&later, chain[i].address, chain[i].blocks, static_cast<uint32_t>(i + 2));
        offset += trm_disk_heap_fill_span(&later, bytes + offset, length - offset, bs);
        // The last span kept gets a next address of 0, which cuts off the spans no longer needed.
        // Those are not written, so they still link to each other on disk and can be walked when
        // they are freed.
        error = write_later(heap, log, &later, i + 1 < chain.size() ? chain[i + 1].address : 0, &span_count);
    }
    if (error == nullptr) {
        complete_list_header(&first, bs, span_count, data, length);
        error = trm_disk_heap_write_span(&first, heap, log, DH_KIND_DATA);
    }
    if (error != nullptr) {
        return error;
    }
    heap->data_bytes = heap->data_bytes + length - old_bytes;
    // Spans the shorter data no longer needs are freed once the new chain is in place.
    if (reused < old_spans.size()) {
        error = trm_disk_heap_delete_spans(heap, log, old_spans[reused].address, false, false);
    }
    // The header is written even when freeing the spare spans failed, because the record itself
    // has already changed; the earlier of the two errors is the one returned.
    return es_keep_first(error, trm_disk_heap_write_header(heap, log));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Spans

void trm_disk_heap_span_init(trm_disk_heap_span_t *span, uint64_t address, uint32_t blocks, uint32_t index) {
    // Clears the buffer pointer without freeing it, so a span that may hold a buffer must be
    // released first, as trm_disk_heap_read_span does.
    memset(span, 0, sizeof *span);
    span->address = address;
    span->blocks = blocks;
    span->index = index;
}

// Only `raw` belongs to the span; `source` points into the caller's data and is left alone.
// Clearing the pointer makes a second release harmless.
void trm_disk_heap_span_release(trm_disk_heap_span_t *span) {
    if (span->raw != nullptr) {
        trm_mem_free(span->raw);
        span->raw = nullptr;
    }
}

// Copies nothing: it notes where the span's share of the data begins and how much of it there is,
// so the data must stay in place until trm_disk_heap_write_span has run. `has_list` must be set
// before, as it decides how much the first block holds.
uint64_t trm_disk_heap_fill_span(trm_disk_heap_span_t *span, const uint8_t *data, uint64_t length,
                                 uint32_t block_size) {
    TRM_ASSERT(span->address != 0, "Span unallocated.");
    TRM_ASSERT(span->frames < span->blocks, "Span is full at start of store.");
    uint64_t placed = 0;
    span->frames = frames_when_filled(block_size, span->has_list, span->blocks, length, &placed);
    span->source = data;
    span->data_bytes += static_cast<uint32_t>(placed);
    return placed;
}

// Builds the headers and all frames in one image and writes them with a single call. The span must
// have been filled first: with no frames, the index of the last frame would wrap.
errstack_t *trm_disk_heap_write_span(trm_disk_heap_span_t *span, trm_disk_heap_t *heap, log_t *log, int kind) {
    const uint32_t bs = heap->block_size;
    const uint32_t last = span->frames - 1;
    const uint64_t last_length = frame_length(bs, span->has_list, span->data_bytes, last);
    // The image stops at the trailing marker of the last frame. A first span of three 100-byte
    // blocks with 38 bytes in its last frame comes to 200 + 8 + 38 = 246 bytes; the other 54 stay
    // as they were on disk, and reading does not look at them.
    const uint64_t length = frame_start(span, bs, last) + DH_FRAME_OVERHEAD + last_length;
    TRM_ASSERT(length <= uint64_t{span->blocks} * bs, "Bad serialisation.");
    auto *image = static_cast<uint8_t *>(trm_mem_alloc(length));
    // Only the header area is cleared. Every frame but the last is full and so ends where the next
    // block begins, which leaves no unset bytes between them.
    memset(image, 0, DH_LIST_HEADER_END < length ? DH_LIST_HEADER_END : length);
    encode_span_header(span, image);
    const uint8_t *source = span->source;
    for (uint32_t k = 0; k <= last; ++k) {
        const uint64_t at = frame_start(span, bs, k);
        const uint64_t n = frame_length(bs, span->has_list, span->data_bytes, k);
        en_put_be4(image + at, DH_FRAME_LEAD);
        if (n > 0) memcpy(image + at + 4, source, n);   // an empty store has no source
        en_put_be4(image + at + 4 + n, DH_FRAME_TRAIL);
        source += n;
    }
    errstack_t *error = trm_disk_heap_raw_write(heap, log, span->address, kind, image, length);
    trm_mem_free(image);
    return error;
}

// Needs a span that trm_disk_heap_read_span has accepted, with the whole run in `raw`, and room
// for its data bytes at `out`.
void trm_disk_heap_span_copy_data(const trm_disk_heap_span_t *span, uint32_t block_size, uint8_t *out) {
    for (uint32_t k = 0; k < span->frames; ++k) {
        const uint64_t n = frame_length(block_size, span->has_list, span->data_bytes, k);
        memcpy(out, span->raw + frame_start(span, block_size, k) + 4, n);
        out += n;
    }
}

// Reads the first block alone, because only its header tells how long the run is, then the rest in
// a second read. `client` says the address came from the caller and turns a bad place into 161.
// Otherwise the code is 121 for a free list and 122 for user data. Once the first block is read
// its buffer belongs to the span, on failure too, so the caller must release the span either way.
errstack_t *trm_disk_heap_read_span(trm_disk_heap_t *heap, trm_disk_heap_span_t *span, log_t *log, uint64_t address,
                                    bool client, int kind, trm_quarantine_event_t *event) {
    const uint32_t bs = heap->block_size;
    const int32_t code = kind == DH_KIND_FREE_LIST ? TRM_DISK_HEAP_CORRUPT : TRM_DISK_HEAP_DATA_CORRUPT;
    const int32_t place_code = client ? TRM_DISK_HEAP_BAD_ADDRESS : code;
    trm_disk_heap_span_release(span);
    trm_disk_heap_span_init(span, address, 0, 0);
    if (client && !trm_disk_heap_is_block_address(heap, address)) {
        return es_create(TRM_DISK_HEAP_BAD_ADDRESS, "Invalid block span address %lu.", address);
    }
    // The address is compared with the file size first, so that the subtraction cannot wrap for an
    // address past the end.
    if (address > heap->file_size || heap->file_size - address < bs) {
        return es_create(place_code, "Attempt to read past end %s.", trm_disk_heap_name(heap));
    }
    auto *first = static_cast<uint8_t *>(trm_mem_alloc(bs));
    errstack_t *error = trm_disk_heap_raw_read(heap, log, address, bs, client, kind, first, nullptr, event);
    if (error != nullptr) {
        trm_mem_free(first);
        return error;
    }
    span->raw = first;
    // A free list span that reads as a data list is damage of the heap's own (121), so that a
    // sealed header pointing at a data list never passes for user data corruption.
    error = trm_disk_heap_decode_headers(first, address, code, code, span);
    if (error != nullptr) {
        return error;
    }
    // Every span written holds exactly the blocks its data needs, and a later span holds data:
    // anything else is damage, refused before it could make a read huge or a chain endless.
    const uint64_t needed = trm_disk_heap_blocks_for(bs, span->has_list, span->data_bytes);
    if (span->blocks == 0 || span->blocks > needed || (!span->has_list && span->data_bytes == 0)) {
        return span_error(code, "Invalid block_span header at %lu.", address);
    }
    // A first span needs 72 bytes of headers and 8 of frame markers in its first block; a later
    // one needs 28 and 8.
    TRM_ASSERT(!span->has_list || bs >= 80, "Block size too small for first-block header!");
    TRM_ASSERT(span->has_list || bs >= 36, "Block size too small for block header!");
    const uint64_t first_length = frame_length(bs, span->has_list, span->data_bytes, 0);
    if (!frame_ok(first, frame_offset(span), first_length)) {
        return span_error(code, "Invalid disk_block at %lu.", address);
    }
    uint64_t left = span->data_bytes - first_length;
    uint32_t frames = 1;
    if (span->blocks > 1) {
        const uint64_t span_bytes = uint64_t{span->blocks} * bs;
        if (heap->file_size - address < span_bytes) {
            return es_create(place_code, "Attempt to read past end %s.", trm_disk_heap_name(heap));
        }
        // The size comes from the file, so running out of memory is reported as an error here and
        // does not end the process.
        auto *raw = static_cast<uint8_t *>(trm_mem_try_alloc(span_bytes));
        if (raw == nullptr) {
            return es_create(TRM_DISK_HEAP_NO_MEMORY, "Out of memory reading %lu bytes of a disk heap span.",
                             span_bytes);
        }
        // The first block is already in memory, so it is copied and only the blocks after it are
        // read. The span takes the larger buffer before that read, so that a failure there still
        // leaves it to be released.
        memcpy(raw, first, bs);
        trm_mem_free(first);
        span->raw = raw;
        error = trm_disk_heap_raw_read(heap, log, address + bs, span_bytes - bs, false, kind, raw + bs, nullptr,
                                       event);
        if (error != nullptr) {
            return error;
        }
        for (; frames < span->blocks; ++frames) {
            const uint64_t n = frame_length(bs, span->has_list, span->data_bytes, frames);
            if (!frame_ok(raw, uint64_t{frames} * bs, n)) {
                return span_error(code, "Invalid disk_block at %lu.", address + uint64_t{frames} * bs);
            }
            left -= n;
        }
    }
    span->frames = frames;
    // Catches a block count that is too small for the data, which the header check lets through.
    // With 100-byte blocks and a first frame of 20, 150 bytes said to lie in 2 blocks leave 150 -
    // 20 - 92 = 38 unread.
    if (left != 0) {
        return es_create(code, "Not all block_span data read by disk_heap.");
    }
    return nullptr;
}

// Needs 72 readable bytes. Only the four marker words are compared, so a match says nothing yet
// about the addresses, lengths or digest.
bool trm_disk_heap_initial_markers(const uint8_t *bytes) {
    return en_get_be4(bytes) == DH_SPAN_LEAD && en_get_be4(bytes + kTrailAt) == DH_SPAN_TRAIL &&
           en_get_be4(bytes + kKindAt) == DH_KIND_INITIAL && en_get_be4(bytes + kKindTrailAt) == DH_KIND_INITIAL_TRAIL;
}

// The fields are filled in before they are judged, so after an error the span holds values that
// must not be used. Block count and data length are not compared here; trm_disk_heap_read_span
// does that.
errstack_t *trm_disk_heap_decode_headers(const uint8_t *bytes, uint64_t address, int32_t span_code, int32_t list_code,
                                         trm_disk_heap_span_t *span) {
    span->next = en_get_be8(bytes + kNextAt);
    span->index = en_get_be4(bytes + kIndexAt);
    span->data_bytes = en_get_be4(bytes + kSpanDataBytesAt);
    span->blocks = en_get_be4(bytes + kBlocksAt);
    span->has_list = span->index == 1;
    // A span naming itself as its successor is refused at once. Longer loops are stopped by the
    // callers, which compare the bytes collected with the list's total.
    if (en_get_be4(bytes) != DH_SPAN_LEAD || en_get_be4(bytes + kTrailAt) != DH_SPAN_TRAIL || span->next == address) {
        return span_error(span_code, "Invalid block_span header at %lu.", address);
    }
    if (!span->has_list) {
        return nullptr;
    }
    const uint32_t kind_word = en_get_be4(bytes + kKindAt);
    const uint32_t trail_word = en_get_be4(bytes + kKindTrailAt);
    const bool initial = kind_word == DH_KIND_INITIAL && trail_word == DH_KIND_INITIAL_TRAIL;
    const bool subsequent = kind_word == DH_KIND_SUBSEQUENT && trail_word == DH_KIND_SUBSEQUENT_TRAIL;
    trm_disk_heap_list_record_t &list = span->list;
    list.initial = initial;
    list.block_size = en_get_be4(bytes + kListBlockSizeAt);
    list.span_count = en_get_be4(bytes + kSpanCountAt);
    list.total_length = en_get_be4(bytes + kTotalAt);
    list.linked = en_get_be8(bytes + kLinkedAt);
    memcpy(list.digest, bytes + kDigestAt, SF_MD5_WIDTH);
    // Mixed markers, such as an initial lead with a subsequent trail, match neither kind. A list
    // linked to itself is refused too, since following the links would never end.
    if ((!initial && !subsequent) || list.linked == address) {
        return span_error(list_code, "Invalid data_list header at %lu.", address);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Data lists

errstack_t *trm_disk_heap_read_data_list(trm_disk_heap_t *heap, log_t *log, uint64_t address, bool client,
                                         void **data, uint64_t *length, uint64_t *linked, array_t *spans,
                                         trm_quarantine_event_t *event) {
    *data = nullptr;
    *length = 0;
    const uint32_t bs = heap->block_size;
    // Collects the chain into one buffer and checks it against the digest before handing anything
    // out, so on any error the caller's data pointer stays NULL and the length 0.
    SpanHolder first;
    errstack_t *error = trm_disk_heap_read_span(heap, &first.span, log, address, client, DH_KIND_DATA, event);
    if (error != nullptr) {
        return error;
    }
    if (!first.span.has_list) {
        return not_a_list(client, "Internal reference #15E80E66.");
    }
    const uint64_t total = first.span.list.total_length;
    // A data list never holds more than the file: a larger length is damage, refused before
    // it could decide an allocation.
    if (total > heap->file_size) {
        return es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Invalid data_list header at %lu.", address);
    }
    if (first.span.data_bytes > total) {
        return too_much_data("Internal reference #813342A0.");
    }
    // The extra byte lets an empty data list have a buffer too, since the data handed out is never
    // NULL on success.
    auto *out = static_cast<uint8_t *>(trm_mem_try_alloc(total + 1));
    if (out == nullptr) {
        return es_create(TRM_DISK_HEAP_NO_MEMORY, "Out of memory reading %lu bytes of a disk heap data list.", total);
    }
    trm_disk_heap_span_copy_data(&first.span, bs, out);
    uint64_t have = first.span.data_bytes;
    // `spans` is optional and is filled as the chain is walked. After an error it may hold the
    // spans read up to that point.
    auto record = [&](const span_t *span) {
        if (spans != nullptr) {
            trm_disk_heap_span_record_t r{span->address, span->blocks, span->data_bytes, span->has_list,
                                          span->list.initial};
            array_append(spans, &r);
        }
    };
    record(&first.span);
    for (uint64_t next = first.span.next; next != 0;) {
        SpanHolder later;
        error = trm_disk_heap_read_span(heap, &later.span, log, next, false, DH_KIND_DATA, event);
        if (error != nullptr) {
            break;
        }
        if (later.span.has_list) {
            error = es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Unexpected data list header found in subsequent block span.");
            break;
        }
        // Checked before the copy, because the buffer was sized from the total in the first span
        // and a chain with more data would be written past its end.
        if (have + later.span.data_bytes > total) {
            error = too_much_data("Internal reference #7F74B0E8.");
            break;
        }
        trm_disk_heap_span_copy_data(&later.span, bs, out + have);
        have += later.span.data_bytes;
        record(&later.span);
        next = later.span.next;
    }
    // Also catches a chain that ends early: the bytes collected then fall short of what the digest
    // was made from.
    if (error == nullptr && !sf_md5_matches(out, have, first.span.list.digest)) {
        error = es_create(TRM_DISK_HEAP_DATA_CORRUPT, "Disk heap discovered user data with an incorrect checksum.");
    }
    if (error != nullptr) {
        trm_mem_free(out);
        return error;
    }
    *data = out;
    *length = have;
    if (linked != nullptr) {
        *linked = first.span.list.linked;
    }
    return nullptr;
}

// Allocates and fills spans until the data is placed, writing each later span as soon as its
// successor is known and the first span at the end. With a stash, blocks come from what
// trm_disk_heap_store_array set aside; without one they come from the heap.
errstack_t *trm_disk_heap_store_data_list(trm_disk_heap_t *heap, log_t *log, trm_disk_heap_stash_t *stash,
                                          const void *data, uint64_t length, bool initial, uint64_t linked,
                                          uint64_t *address) {
    TRM_ASSERT(linked <= heap->file_size, "Bad linked address.");
    TRM_ASSERT(length <= TRM_DISK_HEAP_MAX_DATA, "Data block length must be %u or less.",
               static_cast<unsigned>(TRM_DISK_HEAP_MAX_DATA));
    const uint32_t bs = heap->block_size;
    const auto *bytes = static_cast<const uint8_t *>(data);
    StoreStats stats(heap);
    uint64_t at = 0;
    uint32_t got = 0;
    errstack_t *error = take_blocks(heap, log, stash, trm_disk_heap_blocks_for(bs, true, length), &at, &got);
    if (error != nullptr) {
        return error;
    }
    span_t first;
    trm_disk_heap_span_init(&first, at, got, 1);
    first.has_list = true;
    first.list.initial = initial;
    first.list.linked = linked;
    *address = at;
    uint64_t offset = trm_disk_heap_fill_span(&first, bytes, length, bs);
    TRM_ASSERT(first.frames == first.blocks, "First span space allocation error.");
    stats.blocks = got;
    stats.spans = 1;
    uint32_t span_count = 1;
    // The latest span is held back until the next one has an address to link to. For spans A, B
    // and C, B is written once C is allocated, C after the loop with a next address of 0, and A
    // last of all.
    span_t previous;
    bool holding = false;
    while (offset < length) {
        error = take_blocks(heap, log, stash, trm_disk_heap_blocks_for(bs, false, length - offset), &at, &got);
        if (error != nullptr) {
            return error;
        }
        span_t later;
        trm_disk_heap_span_init(&later, at, got, static_cast<uint32_t>(stats.spans + 1));
        offset += trm_disk_heap_fill_span(&later, bytes + offset, length - offset, bs);
        TRM_ASSERT(later.frames == later.blocks, "Non-first span space allocation error.");
        stats.blocks += got;
        stats.spans += 1;
        if (!holding) {
            first.next = at;
        } else if ((error = write_later(heap, log, &previous, at, &span_count)) != nullptr) {
            return error;
        }
        previous = later;
        holding = true;
    }
    if (holding && (error = write_later(heap, log, &previous, 0, &span_count)) != nullptr) {
        return error;
    }
    complete_list_header(&first, bs, span_count, data, length);
    error = trm_disk_heap_write_span(&first, heap, log, DH_KIND_DATA);
    if (error != nullptr) {
        return error;
    }
    // The counters move only after the first span is on its way to the file, so a store that
    // failed earlier is not counted as a data list.
    if (initial) {
        heap->initial_data_lists += 1;
    } else {
        heap->subsequent_data_lists += 1;
    }
    // Set by the first store into a heap that has no first list. Deleting that list resets it to
    // 0, so the next data list stored takes its place.
    if (heap->first_data_list == 0) {
        heap->first_data_list = *address;
    }
    heap->data_bytes += length;
    return trm_disk_heap_write_header(heap, log);
}

// Frees one data list, or the tail of one when `must_be_list` is false. It follows the next
// addresses only, never the linked address, so data lists linked after this one stay.
errstack_t *trm_disk_heap_delete_spans(trm_disk_heap_t *heap, log_t *log, uint64_t address, bool client,
                                       bool must_be_list) {
    const uint32_t bs = heap->block_size;
    // The first pass runs even for address 0, so that a zero address goes through the checks of
    // trm_disk_heap_read_span and does not count as a successful delete of nothing.
    for (bool first = true; first || address != 0; first = false) {
        SpanHolder holder;
        span_t &span = holder.span;
        errstack_t *error = trm_disk_heap_read_span(heap, &span, log, address, client, DH_KIND_DATA, nullptr);
        if (error != nullptr) {
            return error;
        }
        // A data list's address must name its first span: freeing from the middle of one, or a
        // free list's own span, would hand out blocks that are still in use.
        if (must_be_list && first && !span.has_list) {
            return not_a_list(client, "Internal reference #15E80E66.");
        }
        error = trm_disk_heap_add_free_span(heap, log, address, span.blocks);
        if (error != nullptr) {
            return error;
        }
        heap->freed_unsynced = 1;
        // One zeroed block wipes both headers, since they lie within the first block. Without it a
        // repair scanning the file would find the markers of a deleted list and could bring it
        // back. Later spans carry no list header and are left as they are.
        if (span.has_list) {
            auto *zeros = static_cast<uint8_t *>(trm_mem_alloc(bs));
            memset(zeros, 0, bs);
            error = trm_disk_heap_raw_write(heap, log, address, DH_KIND_DATA, zeros, bs);
            trm_mem_free(zeros);
            if (error != nullptr) {
                return error;
            }
        }
        heap->allocated_blocks = less_or_zero(heap->allocated_blocks, span.blocks);
        heap->data_bytes = less_or_zero(heap->data_bytes, span.data_bytes);
        if (span.has_list) {
            if (span.list.initial) {
                heap->initial_data_lists = less_or_zero(heap->initial_data_lists, 1);
            } else {
                heap->subsequent_data_lists = less_or_zero(heap->subsequent_data_lists, 1);
            }
            if (heap->first_data_list == address) {
                heap->first_data_list = 0;
            }
        }
        error = trm_disk_heap_write_header(heap, log);
        if (error != nullptr) {
            return error;
        }
        // The address of the next span was read before anything was freed, so the walk does not
        // depend on what the freed blocks hold now.
        address = span.next;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Operations

errstack_t *trm_disk_heap_store(trm_disk_heap_t *heap, log_t *log, const void *data, uint64_t length, uint64_t linked,
                                uint64_t *address) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for store.");
    return trm_disk_heap_store_data_list(heap, log, nullptr, data, length, true, linked, address);
}

errstack_t *trm_disk_heap_store_incremental(trm_disk_heap_t *heap, log_t *log, uint64_t *address, const void *data,
                                            uint64_t length) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for incremental store.");
    SpanHolder last;
    errstack_t *error = trm_disk_heap_read_span(heap, &last.span, log, *address, true, DH_KIND_DATA, nullptr);
    if (error != nullptr) {
        // Whatever made the read fail, the caller gets 161: the address did not name a data list
        // that could be extended.
        es_set_code(error, TRM_DISK_HEAP_BAD_ADDRESS);
        return error;
    }
    if (!last.span.has_list) {
        return not_a_list(true, "Internal reference #1EFB3080.");
    }
    // A data list has room for one link. Appending here would replace it and cut off the lists
    // after it, so the caller must pass the last address of the chain.
    if (last.span.list.linked != 0) {
        return es_create(TRM_DISK_HEAP_BAD_ADDRESS, "Datalist already has linked data_list.");
    }
    uint64_t added = 0;
    error = trm_disk_heap_store_data_list(heap, log, nullptr, data, length, false, 0, &added);
    if (error != nullptr) {
        return error;
    }
    // The new list is on the disk before the link that names it: after a power cut the chain
    // ends where it did, or runs on into the whole new list, never into whatever the blocks
    // held before.
    if ((error = trm_disk_heap_sync(heap, log)) != nullptr) {
        return error;
    }
    // Only the headers change: the link goes into them, the frames stay as they are.
    last.span.list.linked = added;
    // The encoder takes the block count from `frames`, so it must cover the whole run even though
    // no frame is being written.
    last.span.frames = last.span.blocks;
    uint8_t headers[DH_LIST_HEADER_END];
    encode_span_header(&last.span, headers);
    // Writes the 72 header bytes alone. The digest read from disk goes back unchanged and still
    // holds, because it covers the data and not the link. On failure *address still names the old
    // last list.
    error = trm_disk_heap_raw_write(heap, log, *address, DH_KIND_DATA, headers, sizeof headers);
    if (error == nullptr) {
        *address = added;
    }
    return error;
}

errstack_t *trm_disk_heap_store_array(trm_disk_heap_t *heap, log_t *log, const array_t *blocks, array_t *addresses) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for store array.");
    TRM_ASSERT(blocks != nullptr && array_get_length(blocks) != 0, "No data blocks supplied.");
    TRM_ASSERT(addresses != nullptr && array_get_length(addresses) == array_get_length(blocks),
               "Length of p_addresses must exactly match length of p_data_blocks.");
    const uint32_t bs = heap->block_size;
    const uint64_t m = array_get_length(blocks);
    // Element k is linked to element k + 1 and only element 0 is an initial list, so the array
    // reads as one chain from its first address. Storing therefore has to run backwards, as each
    // list needs the address of the one after it.
    auto block_at = [&](uint64_t k) { return static_cast<const block_t *>(array_get_element(blocks, k)); };
    for (uint64_t k = 0; k < m; ++k) {
        TRM_ASSERT(block_get_length(block_at(k)) <= TRM_DISK_HEAP_MAX_DATA, "Data block length must be %u or less.",
                   static_cast<unsigned>(TRM_DISK_HEAP_MAX_DATA));
    }

    // Plan the space from the last block to the first, the order the stores take it in.
    std::vector<uint64_t> remaining(m);
    std::vector<bool> started(m, false);
    for (uint64_t k = 0; k < m; ++k) {
        remaining[k] = block_get_length(block_at(k));
    }
    // Blocks still to be set aside for element k: until it is started it needs a first span with
    // room for the list header, afterwards only later spans for what is left, and none once
    // everything is placed.
    auto need = [&](uint64_t k) -> uint64_t {
        if (!started[k]) {
            return trm_disk_heap_blocks_for(bs, true, remaining[k]);
        }
        return remaining[k] == 0 ? 0 : trm_disk_heap_blocks_for(bs, false, remaining[k]);
    };
    trm_disk_heap_stash_t *stash = trm_disk_heap_stash_create();
    // Each round asks for all that is still needed in one run and deals out what it got; a short
    // grant means another round. Splitting data over more spans changes how much fits, so the need
    // is worked out afresh each time.
    for (;;) {
        uint64_t sum = 0;
        for (uint64_t k = 0; k < m; ++k) {
            sum += need(k);
        }
        if (sum == 0) {
            break;
        }
        uint64_t at = 0;
        uint32_t got = 0;
        errstack_t *error =
            trm_disk_heap_allocate(heap, true, log, sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum), false,
                                   &at, &got);
        if (error != nullptr) {
            return es_keep_first(error, trm_disk_heap_stash_return(stash, heap, log));
        }
        TRM_ASSERT(got != 0 && at >= DH_HEADER, "Empty disk heap allocation");
        const trm_disk_heap_run_t run{at, got};
        array_append(stash->runs, &run);
        uint64_t left = got;
        // Say 100-byte blocks, a first frame of 20, elements of 50 and 150 bytes, and a grant of 4
        // out of 5 blocks. The second element takes 3. The first gets 1 of its 2 and keeps 50 - 20
        // = 30 bytes, so the next round asks for 1 block more.
        for (uint64_t k = m; k-- > 0 && left > 0;) {
            const uint64_t wanted = need(k);
            if (wanted == 0) {
                continue;
            }
            if (wanted <= left) {
                left -= wanted;
                remaining[k] = 0;
            } else {
                // Cannot go below zero: more blocks were wanted than are left, so the remaining
                // data is larger than those blocks can hold.
                remaining[k] -= trm_disk_heap_span_capacity(bs, !started[k], left);
                left = 0;
            }
            started[k] = true;
        }
    }

    errstack_t *error = nullptr;
    uint64_t previous = 0;
    for (uint64_t k = m; k-- > 0;) {
        const block_t *block = block_at(k);
        uint64_t at = 0;
        // The last element ends the chain with a link of 0; each of the others links to the list
        // stored just before it.
        error = trm_disk_heap_store_data_list(heap, log, stash, block_get_address(block), block_get_length(block),
                                              k == 0, k == m - 1 ? 0 : previous, &at);
        if (error != nullptr) {
            const uint64_t undo = at != 0 ? at : previous;
            if (undo != 0) {
                if (errstack_t *undo_error = trm_disk_heap_delete_spans(heap, log, undo, false, true)) {
                    trm_disk_heap_log_error(log, LOG_LEVEL_ERROR, undo_error,
                                            "Unable to roll-back failed disk heap array write at address %lu.", undo);
                    es_destroy(undo_error);
                }
            }
            break;
        }
        *static_cast<uint64_t *>(array_get_element(addresses, k)) = at;
        previous = at;
    }
    if (error == nullptr && m >= 2) {
        // Signed, because the second list may lie before the first in the file and the distance is
        // then negative.
        const int64_t first = static_cast<int64_t>(*static_cast<uint64_t *>(array_get_element(addresses, 0)));
        const int64_t second = static_cast<int64_t>(*static_cast<uint64_t *>(array_get_element(addresses, 1)));
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_ARRAY_DISTANCE, second - first);
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_ARRAY_STORES, 1);
    }
    // Blocks still in the stash go back to the heap on success and on failure alike, and an error
    // from the stores takes precedence over one from giving them back.
    return es_keep_first(error, trm_disk_heap_stash_return(stash, heap, log));
}

errstack_t *trm_disk_heap_read(trm_disk_heap_t *heap, log_t *log, uint64_t address, void **data, uint64_t *length) {
    return trm_disk_heap_read_linked(heap, log, address, data, length, nullptr, nullptr);
}

errstack_t *trm_disk_heap_read_linked(trm_disk_heap_t *heap, log_t *log, uint64_t address, void **data,
                                      uint64_t *length, uint64_t *linked, trm_quarantine_event_t *event) {
    *data = nullptr;
    *length = 0;
    if (errstack_t *error = need_open_file(heap)) {
        return error;
    }
    return trm_disk_heap_read_data_list(heap, log, address, true, data, length, linked, nullptr, event);
}

errstack_t *trm_disk_heap_read_first(trm_disk_heap_t *heap, log_t *log, void **data, uint64_t *length) {
    *data = nullptr;
    *length = 0;
    if (errstack_t *error = need_open_file(heap)) {
        return error;
    }
    if (heap->first_data_list == 0) {
        return es_create(TRM_DISK_HEAP_BAD_ADDRESS, "First block not set in disk_heap.");
    }
    // The address comes from the heap itself and not from the caller, so a bad one is reported as
    // corrupt data (122), not as an invalid address (161).
    return trm_disk_heap_read_data_list(heap, log, heap->first_data_list, false, data, length, nullptr, nullptr,
                                        nullptr);
}

errstack_t *trm_disk_heap_overwrite(trm_disk_heap_t *heap, log_t *log, uint64_t address, const void *data,
                                    uint64_t length, bool keep_link) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for overwrite.");
    return overwrite(heap, log, address, data, length, keep_link);
}

errstack_t *trm_disk_heap_overwrite_first(trm_disk_heap_t *heap, log_t *log, const void *data, uint64_t length) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for overwrite first data list.");
    // The link is not kept: the first data list ends up with a linked address of 0, whatever it
    // had before.
    return overwrite(heap, log, heap->first_data_list, data, length, false);
}

errstack_t *trm_disk_heap_delete(trm_disk_heap_t *heap, log_t *log, uint64_t address) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for delete.");
    // Removes this one data list only. Lists linked after it keep their blocks, so a whole chain
    // has to go through trm_disk_heap_delete_incremental.
    return trm_disk_heap_delete_spans(heap, log, address, true, true);
}

errstack_t *trm_disk_heap_delete_incremental(trm_disk_heap_t *heap, log_t *log, uint64_t address, bool *deleted) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for incremental delete.");
    *deleted = false;
    const uint64_t initial_before = heap->initial_data_lists;
    // An address of 0 at the start deletes nothing and succeeds, with *deleted left false.
    for (bool first = true; address != 0; first = false) {
        SpanHolder holder;
        errstack_t *error = trm_disk_heap_read_span(heap, &holder.span, log, address, true, DH_KIND_DATA, nullptr);
        if (error != nullptr) {
            return error;
        }
        // The chain must be entered at its initial list, or the lists before the given address
        // would be left with a link to freed blocks. Lists after the first may be of either kind,
        // since trm_disk_heap_store can link one initial list to another.
        const char *reference = !holder.span.has_list                     ? "Internal reference #9EE948D5."
                                : first && !holder.span.list.initial ? "Internal reference #94800BC9."
                                                                          : nullptr;
        if (reference != nullptr) {
            error = es_create(TRM_DISK_HEAP_BAD_ADDRESS, "%s", reference);
            es_push(error, "Invalid incremental delete disk_address");
            return error;
        }
        // Taken before the delete, which zeroes the block that holds the link.
        const uint64_t linked = holder.span.list.linked;
        error = trm_disk_heap_delete_spans(heap, log, address, true, true);
        if (error != nullptr) {
            return error;
        }
        // The count drops when the initial list goes, on the first pass. *deleted then stays true
        // even if a later list of the chain fails, which tells the caller that the record is gone
        // although an error came back.
        if (heap->initial_data_lists < initial_before) {
            *deleted = true;
        }
        address = linked;
    }
    return nullptr;
}
