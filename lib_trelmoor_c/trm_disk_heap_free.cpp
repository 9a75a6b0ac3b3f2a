// The disk heap's free lists: the sorted runs of free blocks kept in memory and in free list
// spans of the file, the chain of full lists, allocation, growth, and the preallocation stash
// of array stores.
#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_endian.h"

namespace {

using free_entry_t = trm_disk_heap_free_entry_t;
using list_t = trm_disk_heap_free_list_t;

constexpr uint64_t kEntriesAt = DH_FREE_LIST_FIXED;

uint64_t entry_end(const free_entry_t *entry, uint32_t block_size) {
    const uint64_t length = uint64_t{entry->blocks} * block_size;
    TRM_ASSERT(entry->address <= UINT64_MAX - length, "Retrieved span end too big.");
    return entry->address + length;
}

bool room_for_one_more(const list_t *list) {
    return trm_disk_heap_free_list_length(list) + 1 < list->capacity;
}

void insert_entry(list_t *list, uint64_t index, uint64_t address, uint32_t blocks) {
    const free_entry_t entry{address, blocks};
    array_insert(list->entries, index, &entry);
}

errstack_t *overlap_error() {
    return es_create(TRM_DISK_HEAP_CORRUPT, "Overlapping spans in disk heap free list.");
}

// Whether one entry of the list covers the whole span.
bool holds_span(const list_t *list, uint32_t block_size, uint64_t address, uint32_t blocks) {
    const uint64_t end = address + uint64_t{blocks} * block_size;
    for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
        const free_entry_t *entry = trm_disk_heap_free_list_entry(list, i);
        if (entry->address <= address && end <= entry_end(entry, block_size)) {
            return true;
        }
    }
    return false;
}

// The entry to allocate from: the first exact fit, else the largest (the first of equals) or
// the first.
uint64_t select_entry(const list_t *list, uint32_t wanted, bool largest) {
    const uint64_t length = trm_disk_heap_free_list_length(list);
    TRM_ASSERT(length != 0, "Free list length %s.", "zero");
    TRM_ASSERT(length < list->capacity || list->capacity == 0, "Free list length %s.", "too big");
    uint64_t best = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const free_entry_t *entry = trm_disk_heap_free_list_entry(list, i);
        if (entry->blocks == wanted) {
            return i;
        }
        if (largest && entry->blocks > trm_disk_heap_free_list_entry(list, best)->blocks) {
            best = i;
        }
    }
    return best;
}

// Where data byte `offset` of a free list span lies in the span's image.
uint64_t image_offset(uint32_t block_size, uint64_t offset) {
    const uint64_t first = trm_disk_heap_first_frame(block_size, false);
    if (offset < first) {
        return DH_SPAN_HEADER + 4 + offset;
    }
    const uint64_t rest = offset - first;
    const uint64_t per = block_size - DH_FRAME_OVERHEAD;
    return (1 + rest / per) * block_size + 4 + rest % per;
}

void encode_free_span_header(uint8_t *image, uint32_t data_bytes, uint32_t blocks) {
    en_put_be4(image, DH_SPAN_LEAD);
    en_put_be8(image + 4, 0);
    en_put_be4(image + 12, DH_FREE_LIST_INDEX);
    en_put_be4(image + 16, data_bytes);
    en_put_be4(image + 20, blocks);
    en_put_be4(image + 24, DH_SPAN_TRAIL);
}

// An image of a list span holding no data: headers and frame markers, zeros elsewhere.
uint8_t *empty_image(uint32_t block_size, uint32_t blocks, uint64_t data_bytes) {
    const uint64_t length = uint64_t{blocks} * block_size;
    auto *image = static_cast<uint8_t *>(trm_mem_alloc(length));
    memset(image, 0, length);
    encode_free_span_header(image, static_cast<uint32_t>(data_bytes), blocks);
    for (uint32_t k = 0; k < blocks; ++k) {
        uint8_t *block = image + uint64_t{k} * block_size;
        en_put_be4(k == 0 ? block + DH_SPAN_HEADER : block, DH_FRAME_LEAD);
        en_put_be4(block + block_size - 4, DH_FRAME_TRAIL);
    }
    return image;
}

// The list's data bytes from offset 0 up to and including the digest.
void serialise(const list_t *list, uint8_t *out) {
    const uint64_t count = trm_disk_heap_free_list_length(list);
    en_put_be4(out, static_cast<uint32_t>(count));
    en_put_be4(out + 4, list->blocks);
    en_put_be8(out + 8, list->next);
    uint8_t *p = out + kEntriesAt;
    for (uint64_t i = 0; i < count; ++i, p += DH_FREE_ENTRY) {
        const free_entry_t *entry = trm_disk_heap_free_list_entry(list, i);
        en_put_be8(p, entry->address);
        en_put_be4(p + 8, entry->blocks);
    }
    sf_md5_buffer(out, static_cast<uint64_t>(p - out), p);
}

// Lays data bytes [from, to) of `data` (NULL: zeros) into the image; returns whether anything
// changed, widening [*low, *high] to the blocks that did.
bool lay_data(uint8_t *image, uint32_t block_size, const uint8_t *data, uint64_t from, uint64_t to, uint64_t *low,
              uint64_t *high) {
    static const uint8_t zeros[4096] = {};
    bool changed = false;
    uint64_t offset = from;
    while (offset < to) {
        const uint64_t at = image_offset(block_size, offset);
        const uint64_t block = at / block_size;
        const uint64_t frame_end = (block + 1) * block_size - 4;
        uint64_t n = frame_end - at;
        if (n > to - offset) {
            n = to - offset;
        }
        if (data == nullptr && n > sizeof zeros) {
            n = sizeof zeros;
        }
        const uint8_t *source = data != nullptr ? data + offset : zeros;
        if (memcmp(image + at, source, n) != 0) {
            memcpy(image + at, source, n);
            changed = true;
            if (block < *low) *low = block;
            if (block > *high) *high = block;
        }
        offset += n;
    }
    return changed;
}

// Decodes the list from a span's data; the entries go through the insert so that neighbours
// merge and overlaps fail.
errstack_t *decode(trm_disk_heap_t *heap, uint64_t address, const uint8_t *data, uint64_t length, list_t **out) {
    const uint32_t bs = heap->block_size;
    if (length < kEntriesAt + SF_MD5_WIDTH) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #56476524.");
    }
    const uint64_t count = en_get_be4(data);
    const uint64_t used = kEntriesAt + DH_FREE_ENTRY * count;
    if (used + SF_MD5_WIDTH > length || !sf_md5_matches(data, used, data + used)) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #56476524.");
    }
    const uint32_t blocks = en_get_be4(data + 4);
    list_t *list = trm_disk_heap_free_list_make(address, bs, blocks);
    list->next = en_get_be8(data + 8);
    if (list->capacity < count) {
        trm_disk_heap_free_list_destroy(list);
        return es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #E6C020E9.");
    }
    const uint8_t *p = data + kEntriesAt;
    for (uint64_t i = 0; i < count; ++i, p += DH_FREE_ENTRY) {
        const uint64_t start = en_get_be8(p);
        const uint32_t run = en_get_be4(p + 8);
        errstack_t *error = nullptr;
        if (!trm_disk_heap_is_block_address(heap, start)) {
            error = es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #1D2BF407.");
        } else if (run == 0 || run > heap->file_size) {
            error = es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #2A7B9C73.");
        } else {
            bool inserted = false;
            error = trm_disk_heap_insert_span(list, bs, start, run, &inserted);
            // A list sealed with more entries than its span may hold is damage, not misuse.
            if (error == nullptr && !inserted) {
                error = es_create(TRM_DISK_HEAP_CORRUPT, "Free list holds more entries than its span allows.");
            }
        }
        if (error != nullptr) {
            trm_disk_heap_free_list_destroy(list);
            return error;
        }
    }
    *out = list;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Lists in memory

uint32_t trm_disk_heap_free_list_capacity(uint32_t block_size, uint32_t blocks) {
    if (blocks == 0) {
        return 0;
    }
    const uint64_t room = uint64_t{blocks} * (block_size - DH_FRAME_OVERHEAD);
    const uint64_t capacity = room < 60 ? 0 : (room - 60) / DH_FREE_ENTRY;
    return capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
}

trm_disk_heap_free_list_t *trm_disk_heap_free_list_make(uint64_t address, uint32_t block_size, uint32_t blocks) {
    auto *list = static_cast<list_t *>(trm_mem_alloc(sizeof(list_t)));
    memset(list, 0, sizeof *list);
    list->address = address;
    list->blocks = blocks;
    list->capacity = trm_disk_heap_free_list_capacity(block_size, blocks);
    list->entries = array_create(sizeof(free_entry_t));
    return list;
}

void trm_disk_heap_free_list_destroy(trm_disk_heap_free_list_t *list) {
    if (list == nullptr) {
        return;
    }
    array_destroy(list->entries);
    if (list->image != nullptr) {
        trm_mem_free(list->image);
    }
    trm_mem_free(list);
}

uint64_t trm_disk_heap_free_list_length(const trm_disk_heap_free_list_t *list) {
    return array_get_length(list->entries);
}

trm_disk_heap_free_entry_t *trm_disk_heap_free_list_entry(const trm_disk_heap_free_list_t *list, uint64_t index) {
    return static_cast<free_entry_t *>(array_get_element(list->entries, index));
}

uint32_t trm_disk_heap_min_free_list_blocks(uint32_t block_size) {
    TRM_ASSERT(block_size > 0, "Block size should be greater than 0.");
    if (block_size <= DH_FRAME_OVERHEAD) {
        return 0;
    }
    uint32_t blocks = 1;
    while (trm_disk_heap_free_list_capacity(block_size, blocks) < 2) {
        ++blocks;
    }
    return blocks;
}

errstack_t *trm_disk_heap_insert_span(trm_disk_heap_free_list_t *list, uint32_t block_size, uint64_t address,
                                      uint32_t blocks, bool *inserted) {
    *inserted = false;
    const uint64_t end = address + uint64_t{blocks} * block_size;
    const uint64_t length = trm_disk_heap_free_list_length(list);
    if (length == 0) {
        if (list->capacity > 1) {
            insert_entry(list, 0, address, blocks);
            *inserted = true;
        }
        return nullptr;
    }
    if (address > entry_end(trm_disk_heap_free_list_entry(list, length - 1), block_size)) {
        if (room_for_one_more(list)) {
            insert_entry(list, length, address, blocks);
            *inserted = true;
        }
        return nullptr;
    }
    for (uint64_t i = 0; i < length; ++i) {
        free_entry_t *entry = trm_disk_heap_free_list_entry(list, i);
        const uint64_t start = entry->address;
        const uint64_t stop = entry_end(entry, block_size);
        const bool fits = uint64_t{entry->blocks} + blocks <= UINT32_MAX;
        if (end == start) {
            if (fits) {
                entry->address = address;
                entry->blocks += blocks;
                *inserted = true;
            } else if (room_for_one_more(list)) {
                insert_entry(list, i, address, blocks);
                *inserted = true;
            }
            return nullptr;
        }
        if (address == stop) {
            free_entry_t *next = i + 1 < length ? trm_disk_heap_free_list_entry(list, i + 1) : nullptr;
            if (next != nullptr && next->address < end) {
                return overlap_error();
            }
            if (!fits) {
                if (room_for_one_more(list)) {
                    insert_entry(list, i + 1, address, blocks);
                    *inserted = true;
                }
                return nullptr;
            }
            entry->blocks += blocks;
            if (next != nullptr && next->address == end && uint64_t{entry->blocks} + next->blocks <= UINT32_MAX) {
                entry->blocks += next->blocks;
                array_delete(list->entries, i + 1);
            }
            *inserted = true;
            return nullptr;
        }
        if (address < stop && start < end) {
            return overlap_error();
        }
        if (end < start) {
            if (room_for_one_more(list)) {
                insert_entry(list, i, address, blocks);
                *inserted = true;
            }
            return nullptr;
        }
    }
    TRM_FAIL("Unexpected fall through on loop");
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Writing and reading lists

errstack_t *trm_disk_heap_write_free_list(trm_disk_heap_free_list_t *list, trm_disk_heap_t *heap, log_t *log) {
    const uint32_t bs = heap->block_size;
    TRM_ASSERT(list->blocks != 0, "Free list without a span.");
    const uint64_t data_bytes = uint64_t{bs - DH_FRAME_OVERHEAD} * list->blocks - DH_SPAN_HEADER;
    const uint64_t used = kEntriesAt + DH_FREE_ENTRY * trm_disk_heap_free_list_length(list) + SF_MD5_WIDTH;
    TRM_ASSERT(used <= data_bytes, "Bad serialisation.");
    auto *bytes = static_cast<uint8_t *>(trm_mem_alloc(used));
    serialise(list, bytes);

    // Only the blocks whose bytes change are written: the file ends up as a whole-span write
    // would leave it, for a fraction of the bytes (a span is typically 400 KB).
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    if (list->image == nullptr) {
        list->image = empty_image(bs, list->blocks, data_bytes);
        list->image_used = 0;
        lay_data(list->image, bs, bytes, 0, used, &low, &high);
        low = 0;
        high = list->blocks - 1;
    } else {
        lay_data(list->image, bs, bytes, 0, used, &low, &high);
        if (list->image_used > used) {
            lay_data(list->image, bs, nullptr, used, list->image_used, &low, &high);
        }
    }
    trm_mem_free(bytes);
    errstack_t *error = nullptr;
    if (low <= high) {
        error = trm_disk_heap_raw_write(heap, log, list->address + low * bs, DH_KIND_FREE_LIST,
                                        list->image + low * bs, (high - low + 1) * bs);
    }
    if (error != nullptr) {
        // What the span holds is unknown now: the next write sends it whole.
        trm_mem_free(list->image);
        list->image = nullptr;
        return error;
    }
    list->image_used = used;
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_FREE_LIST_WRITES, 1);
    return nullptr;
}

errstack_t *trm_disk_heap_read_free_list(trm_disk_heap_t *heap, log_t *log, uint64_t address,
                                         trm_disk_heap_free_list_t **out) {
    *out = nullptr;
    trm_disk_heap_span_t span;
    trm_disk_heap_span_init(&span, address, 0, 0);
    errstack_t *error = trm_disk_heap_read_span(heap, &span, log, address, false, DH_KIND_FREE_LIST, nullptr);
    if (error != nullptr) {
        trm_disk_heap_span_release(&span);
        return error;
    }
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_FREE_LIST_READS, 1);
    if (span.index != DH_FREE_LIST_INDEX) {
        trm_disk_heap_span_release(&span);
        return es_create(TRM_DISK_HEAP_CORRUPT, "Attempted to read non-free_list block_span as free_list.");
    }
    auto *data = static_cast<uint8_t *>(trm_mem_alloc(span.data_bytes + 1));
    trm_disk_heap_span_copy_data(&span, heap->block_size, data);
    list_t *list = nullptr;
    error = decode(heap, address, data, span.data_bytes, &list);
    trm_mem_free(data);
    if (error != nullptr) {
        trm_disk_heap_span_release(&span);
        es_push(error, "Bad free_list deserialisation");
        return error;
    }
    // The blocks as read become the image the next write compares with, when they are what a
    // write of this list would have laid down around the data.
    uint8_t header[DH_SPAN_HEADER];
    encode_free_span_header(header, span.data_bytes, list->blocks);
    if (span.blocks == list->blocks && span.raw != nullptr && memcmp(span.raw, header, DH_SPAN_HEADER) == 0) {
        list->image = span.raw;
        list->image_used = span.data_bytes;   // compared whole once: stray bytes get cleared
        span.raw = nullptr;
    }
    trm_disk_heap_span_release(&span);
    *out = list;
    if (!trm_disk_heap_is_block_address(heap, list->address)) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Invalid free_list address.");
    }
    if (list->address == list->next) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Freelist circular reference");
    }
    for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
        if (!trm_disk_heap_is_block_address(heap, trm_disk_heap_free_list_entry(list, i)->address)) {
            return es_create(TRM_DISK_HEAP_CORRUPT, "Invalid free_list next block.");
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Allocation and growth

errstack_t *trm_disk_heap_grow(trm_disk_heap_t *heap, bool insert, log_t *log) {
    list_t *list = heap->free_list;
    if (insert && list->capacity != 0) {
        TRM_ASSERT(room_for_one_more(list), "Attempt to extend disk heap with full free list.");
    }
    const uint64_t before = heap->file_size;
    const uint64_t added = uint64_t{heap->block_size} * heap->growth_step;
    if (before > UINT64_MAX - added) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap %s is too small.", rope_get_data(heap->path));
    }
    uint64_t length = 0;
    errstack_t *error = sysop_pfile_zero_range(heap->iostat, log, 0, heap->file, before, added, true, &length);
    if (error != nullptr) {
        trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
        es_push(error, "Internal reference #60DF7E4A.");
        return error;
    }
    TRM_ASSERT(length == before + added, "Incorrect file size after zeroing data.");
    heap->file_size = length;
    if (insert) {
        bool inserted = false;
        error = trm_disk_heap_insert_span(list, heap->block_size, before, heap->growth_step, &inserted);
        if (error != nullptr) {
            return error;
        }
        TRM_ASSERT(inserted, "Unable to insert span in free list.");
    }
    return trm_disk_heap_write_header(heap, log);
}

errstack_t *trm_disk_heap_take_next_list(trm_disk_heap_t *heap, log_t *log, bool write, uint32_t wanted) {
    const uint32_t bs = heap->block_size;
    list_t *old = heap->free_list;
    TRM_ASSERT(trm_disk_heap_free_list_length(old) == 0 && old->next != 0, "No next free list to take.");
    TRM_ASSERT(old->address == heap->free_list_address, "Inconsistent free list address.");
    const uint64_t old_address = heap->free_list_address;
    list_t *next = nullptr;
    errstack_t *error = trm_disk_heap_read_free_list(heap, log, old->next, &next);
    if (error != nullptr) {
        // The old, empty list stays current: a later allocation tries again.
        trm_disk_heap_free_list_destroy(next);
        return error;
    }
    heap->free_list = next;
    heap->free_list_address = next->address;
    bool inserted = false;
    if (holds_span(next, bs, old->address, old->blocks)) {
        // The next list already holds the old list's span: a cut kept the next list's last
        // write but not the header that named it current (as a heap of an earlier version
        // could be left). The span is free already.
        log_note(log, LOG_LEVEL_WARNING,
                 "The free list span at %lu of %s is already free in the next free list at %lu; "
                 "the lists were being handed over when the heap last stopped.",
                 old->address, trm_disk_heap_name(heap), next->address);
        inserted = true;
    } else {
        error = trm_disk_heap_insert_span(next, bs, old->address, old->blocks, &inserted);
    }
    if (error != nullptr) {
        trm_disk_heap_free_list_destroy(next);
        heap->free_list = old;
        heap->free_list_address = old_address;
        return error;
    }
    if (inserted) {
        heap->free_list_count -= 1;
        trm_disk_heap_free_list_destroy(old);
        // The header names the new current list, durably, before any block of the old list's
        // span can be handed out again: a header left naming the old list would give those
        // blocks out a second time, or name a list whose span now holds data.
        if (write) {
            error = trm_disk_heap_write_header(heap, log);
            if (error == nullptr) error = trm_disk_heap_sync(heap, log);
            if (error != nullptr) return error;
        }
    } else {
        // The next list is full: one of its entries moves into the old, empty one. The next
        // list without it is on disk before the old one is written with it, so that no cut
        // leaves the entry free in both.
        const uint64_t index = select_entry(next, wanted, true);
        const free_entry_t moved = *trm_disk_heap_free_list_entry(next, index);
        array_delete(next->entries, index);
        error = trm_disk_heap_write_free_list(next, heap, log);
        if (error == nullptr && write) error = trm_disk_heap_sync(heap, log);
        trm_disk_heap_free_list_destroy(next);
        heap->free_list = old;
        heap->free_list_address = old_address;
        if (error != nullptr) {
            return error;
        }
        error = trm_disk_heap_insert_span(old, bs, moved.address, moved.blocks, &inserted);
        if (error != nullptr) {
            return error;
        }
        TRM_ASSERT(inserted, "Unable to insert span in free list.");
    }
    return nullptr;
}

errstack_t *trm_disk_heap_allocate(trm_disk_heap_t *heap, bool write, log_t *log, uint32_t wanted, bool largest,
                                   uint64_t *address, uint32_t *count) {
    *address = 0;
    *count = 0;
    const uint32_t bs = heap->block_size;
    // Blocks freed since the last sync may still carry, on the disk, the data list header
    // their delete zeroed. Written over first, a power cut could keep the new writes and lose
    // the zero block: a repair would then find the deleted list again, its chain running on
    // into lists that belong to someone else now, each with a good checksum. So the delete is
    // durable before any block goes out again.
    if (write && heap->freed_unsynced) {
        if (errstack_t *error = trm_disk_heap_sync(heap, log)) {
            return error;
        }
    }
    if (trm_disk_heap_free_list_length(heap->free_list) == 0) {
        errstack_t *error = heap->free_list->next == 0 ? trm_disk_heap_grow(heap, true, log)
                                                       : trm_disk_heap_take_next_list(heap, log, write, wanted);
        if (error != nullptr) {
            return error;
        }
    }
    list_t *list = heap->free_list;
    const uint64_t index = select_entry(list, wanted, largest);
    free_entry_t *entry = trm_disk_heap_free_list_entry(list, index);
    const uint32_t given = entry->blocks < wanted ? entry->blocks : wanted;
    *address = entry->address;
    *count = given;
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_ALLOCATIONS, 1);
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_BLOCKS_REQUESTED, wanted);
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_BLOCKS_GRANTED, given);
    if (entry->blocks >= wanted) {
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_ALLOCATIONS_IN_FULL, 1);
    }
    if (entry->blocks > wanted) {
        entry->address += uint64_t{wanted} * bs;
        entry->blocks -= wanted;
    } else {
        array_delete(list->entries, index);
    }
    errstack_t *error = write ? trm_disk_heap_write_free_list(list, heap, log) : nullptr;
    heap->allocated_blocks += given;
    return error;
}

errstack_t *trm_disk_heap_add_free_span(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint32_t blocks) {
    const uint32_t bs = heap->block_size;
    TRM_ASSERT(address <= UINT64_MAX - uint64_t{blocks} * bs, "Adding span with end too big.");
    TRM_ASSERT(blocks != 0, "Attempt to add a zero length entry.");
    bool inserted = false;
    errstack_t *error = trm_disk_heap_insert_span(heap->free_list, bs, address, blocks, &inserted);
    if (error != nullptr || inserted) {
        return error;
    }
    // The current list is full: a new list takes its place at the head of the chain.
    list_t *full = heap->free_list;
    uint64_t span_address = 0;
    uint32_t span_blocks = 0;
    error = trm_disk_heap_allocate(heap, true, log, heap->free_list_span_blocks, true, &span_address, &span_blocks);
    if (error != nullptr) {
        return error;
    }
    TRM_ASSERT(span_blocks <= heap->free_list_span_blocks, "Blocks allocated mismatch.");
    list_t *fresh = trm_disk_heap_free_list_make(span_address, bs, span_blocks);
    fresh->next = full->address;
    error = trm_disk_heap_insert_span(fresh, bs, address, blocks, &inserted);
    if (error == nullptr) {
        TRM_ASSERT(inserted, "Unexpected failure to add span to free list.");
    }
    // Both lists are on disk before the header names the new one: a header naming it over
    // what its span held before (an old list's image, say) would hand out blocks in use, and
    // one naming it while the full list still holds its span would offer that span twice.
    error = es_keep_first(error, trm_disk_heap_write_free_list(full, heap, log));
    error = es_keep_first(error, trm_disk_heap_write_free_list(fresh, heap, log));
    if (error == nullptr) error = trm_disk_heap_sync(heap, log);
    trm_disk_heap_free_list_destroy(full);
    heap->free_list = fresh;
    heap->free_list_address = span_address;
    heap->free_list_count += 1;
    return error != nullptr ? error : trm_disk_heap_write_header(heap, log);
}

errstack_t *trm_disk_heap_first_free_space(trm_disk_heap_t *heap, log_t *log) {
    const uint32_t bs = heap->block_size;
    const uint64_t before = heap->file_size;
    errstack_t *error = trm_disk_heap_grow(heap, false, log);
    if (error != nullptr) {
        return error;
    }
    TRM_ASSERT(heap->file_size > before, "Attempt to add no space.");
    TRM_ASSERT(heap->file_size - before >= bs, "Attempt to add fractional blocks.");
    const uint64_t added = (heap->file_size - before) / bs;
    if (added > UINT32_MAX) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "New free space too big.");
    }
    const uint32_t blocks = static_cast<uint32_t>(added);
    const uint32_t own = blocks < heap->free_list_span_blocks ? blocks : heap->free_list_span_blocks;
    trm_disk_heap_free_list_destroy(heap->free_list);
    heap->free_list = trm_disk_heap_free_list_make(before, bs, own);
    if (blocks != own) {
        error = trm_disk_heap_add_free_span(heap, log, before + uint64_t{own} * bs, blocks - own);
        if (error != nullptr) {
            return error;
        }
    }
    heap->free_list_count += 1;
    heap->free_list_address = heap->free_list->address;
    error = trm_disk_heap_write_free_list(heap->free_list, heap, log);
    heap->allocated_blocks += heap->free_list->blocks;
    return error;
}

// ---------------------------------------------------------------------------------------
// Preallocation stash

trm_disk_heap_stash_t *trm_disk_heap_stash_create(void) {
    auto *stash = static_cast<trm_disk_heap_stash_t *>(trm_mem_alloc(sizeof(trm_disk_heap_stash_t)));
    stash->runs = array_create(sizeof(trm_disk_heap_run_t));
    stash->current = 0;
    return stash;
}

void trm_disk_heap_stash_take(trm_disk_heap_stash_t *stash, uint32_t block_size, uint32_t wanted, uint64_t *address,
                              uint32_t *count) {
    TRM_ASSERT(stash != nullptr, "Preallocation stash: NULL check");
    TRM_ASSERT(stash->runs != nullptr, "Preallocation stash: Array check");
    TRM_ASSERT(stash->current <= array_get_length(stash->runs), "Preallocation stash: First block check");
    *address = 0;
    *count = 0;
    for (uint64_t i = stash->current; i < array_get_length(stash->runs); ++i) {
        auto *run = static_cast<trm_disk_heap_run_t *>(array_get_element(stash->runs, i));
        if (run->blocks == 0) {
            continue;
        }
        stash->current = i;
        *address = run->address;
        if (wanted < run->blocks) {
            *count = wanted;
            run->address += uint64_t{wanted} * block_size;
            run->blocks -= wanted;
        } else {
            *count = run->blocks;
            run->blocks = 0;
        }
        return;
    }
}

errstack_t *trm_disk_heap_stash_return(trm_disk_heap_stash_t *stash, trm_disk_heap_t *heap, log_t *log) {
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < array_get_length(stash->runs) && error == nullptr; ++i) {
        auto *run = static_cast<trm_disk_heap_run_t *>(array_get_element(stash->runs, i));
        if (run->blocks != 0) {
            error = trm_disk_heap_add_free_span(heap, log, run->address, run->blocks);
        }
    }
    array_destroy(stash->runs);
    trm_mem_free(stash);
    return error;
}
