// lib_trelmoor_c/trm_disk_heap_internal.h: what the disk heap's sources share and nothing else
// includes: the file layout, raw I/O, the header, free lists and spans.
//
// Spans in memory describe one run of blocks: a span being stored points at the caller's data
// it will carry; a span that was read owns the raw blocks and its frames are found in them.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_disk_heap.h"

// ---------------------------------------------------------------------------------------
// Layout

enum : uint64_t {
    DH_HEADER = TRM_DISK_HEAP_HEADER_SIZE,
    DH_HEADER_DIGEST_AT = 108,
    DH_SPAN_HEADER = 28,               // span header bytes
    DH_LIST_HEADER_END = 72,           // span header and data list header
    DH_FRAME_OVERHEAD = 8,             // the two frame markers
    DH_FREE_LIST_FIXED = 16,           // count, own blocks, next address
    DH_FREE_ENTRY = 12,
};

// Kinds of raw I/O.
enum { DH_KIND_HEADER = 0, DH_KIND_DATA = 1, DH_KIND_FREE_LIST = 2 };

enum : uint32_t { DH_FREE_LIST_INDEX = 0xFFFFFFFF };

// Markers, as big-endian words.
enum : uint32_t {
    DH_SPAN_LEAD = 0x6C5009A2,
    DH_SPAN_TRAIL = 0x701CAE0F,
    DH_FRAME_LEAD = 0x3F918E56,
    DH_FRAME_TRAIL = 0x701CAE0F,
    DH_KIND_INITIAL = 0x09AB81FE,
    DH_KIND_INITIAL_TRAIL = 0x1F234AB9,
    DH_KIND_SUBSEQUENT = 0xEA77C90B,
    DH_KIND_SUBSEQUENT_TRAIL = 0x60B281F5,
};

uint32_t trm_disk_heap_default_growth(uint32_t block_size);
// Data bytes of the first frame: of a first span (with the data list header) or a later one.
static inline uint64_t trm_disk_heap_first_frame(uint32_t block_size, bool first_span) {
    return block_size - (first_span ? DH_LIST_HEADER_END : DH_SPAN_HEADER) - DH_FRAME_OVERHEAD;
}
// Blocks a span needs for n data bytes.
uint64_t trm_disk_heap_blocks_for(uint32_t block_size, bool first_span, uint64_t n);
// Data bytes a span of b blocks holds.
uint64_t trm_disk_heap_span_capacity(uint32_t block_size, bool first_span, uint64_t blocks);
bool trm_disk_heap_is_block_address(const trm_disk_heap_t *heap, uint64_t address);

// ---------------------------------------------------------------------------------------
// Errors and logging

// A file operation's failure takes the heap code of its step; 50007 and 50010 become 181, 182.
errstack_t *trm_disk_heap_recode(errstack_t *error, int32_t code);
void trm_disk_heap_log_error(log_t *log, int level, errstack_t *error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
const char *trm_disk_heap_name(const trm_disk_heap_t *heap);
// Destroys an outcome that is not wanted, success or not.
static inline void trm_disk_heap_drop(errstack_t *error) {
    if (error != nullptr) {
        es_destroy(error);
    }
}
void trm_disk_heap_count(trm_disk_heap_t *heap, int index, int64_t amount);
// Asserts that the heap is open for writing: a call that changes a heap opened otherwise is
// the caller's fault.
static inline void trm_disk_heap_writable_or_fail(const trm_disk_heap_t *heap, const char *message) {
    trm_disk_heap_check(heap);
    TRM_ASSERT(heap->state == TRM_DISK_HEAP_WRITABLE, "%s", message);
}

// ---------------------------------------------------------------------------------------
// Raw I/O and the header

// Reads into `buffer`; without `count` a short read is 132, with it *count tells what arrived.
errstack_t *trm_disk_heap_raw_read(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length, bool client,
                                   int kind, void *buffer, uint64_t *count, trm_quarantine_event_t *event);
errstack_t *trm_disk_heap_raw_write(trm_disk_heap_t *heap, log_t *log, uint64_t address, int kind, const void *data,
                                    uint64_t length);
errstack_t *trm_disk_heap_write_header(trm_disk_heap_t *heap, log_t *log);
// Header fields back to a new heap's, with the given file size.
void trm_disk_heap_reset_header(trm_disk_heap_t *heap, uint64_t file_size);
void trm_disk_heap_set_growth_step(trm_disk_heap_t *heap);
// Makes every write so far durable. The free lists' writes use it where a power cut must not
// keep a later write without an earlier one (a header naming a list before the list itself).
errstack_t *trm_disk_heap_sync(trm_disk_heap_t *heap, log_t *log);
// The file: open by path, and closed (the handle is dropped either way).
errstack_t *trm_disk_heap_open_file(trm_disk_heap_t *heap, log_t *log);
errstack_t *trm_disk_heap_close_file(trm_disk_heap_t *heap, log_t *log);
// Attaches bytes read to a quarantine event, with the read's description.
void trm_disk_heap_capture(trm_disk_heap_t *heap, log_t *log, trm_quarantine_event_t *event, uint64_t address,
                           uint64_t asked, uint64_t got, const void *bytes);

// ---------------------------------------------------------------------------------------
// Free lists

typedef struct trm_disk_heap_free_entry {
    uint64_t address;
    uint32_t blocks;
} trm_disk_heap_free_entry_t;

struct trm_disk_heap_free_list {
    uint64_t address;          // of its own span; 0 for a list without one
    uint32_t blocks;           // of its own span
    uint32_t capacity;         // entries the span could hold; one fewer are used
    uint64_t next;             // the next (older) list of the chain, 0 for none
    array_t *entries;          // trm_disk_heap_free_entry_t, ascending and apart
    // What the span holds on disk as of the last write (blocks x block size), so that a
    // write sends only the blocks that changed; NULL when unknown.
    uint8_t *image;
    uint64_t image_used;       // data bytes of the image that are not padding zeros
};

trm_disk_heap_free_list_t *trm_disk_heap_free_list_make(uint64_t address, uint32_t block_size, uint32_t blocks);
void trm_disk_heap_free_list_destroy(trm_disk_heap_free_list_t *list);
uint64_t trm_disk_heap_free_list_length(const trm_disk_heap_free_list_t *list);
trm_disk_heap_free_entry_t *trm_disk_heap_free_list_entry(const trm_disk_heap_free_list_t *list, uint64_t index);
uint32_t trm_disk_heap_free_list_capacity(uint32_t block_size, uint32_t blocks);
errstack_t *trm_disk_heap_insert_span(trm_disk_heap_free_list_t *list, uint32_t block_size, uint64_t address,
                                      uint32_t blocks, bool *inserted);
errstack_t *trm_disk_heap_allocate(trm_disk_heap_t *heap, bool write, log_t *log, uint32_t wanted, bool largest,
                                   uint64_t *address, uint32_t *count);
// The current list is empty and names a next one: the next becomes current (its span given
// back to it), or, when the next is full, one of its entries moves into the current one.
errstack_t *trm_disk_heap_take_next_list(trm_disk_heap_t *heap, log_t *log, bool write, uint32_t wanted);
errstack_t *trm_disk_heap_add_free_span(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint32_t blocks);
errstack_t *trm_disk_heap_grow(trm_disk_heap_t *heap, bool insert, log_t *log);
errstack_t *trm_disk_heap_first_free_space(trm_disk_heap_t *heap, log_t *log);
errstack_t *trm_disk_heap_write_free_list(trm_disk_heap_free_list_t *list, trm_disk_heap_t *heap, log_t *log);
// On a failure of the whole-list checks the list comes back with the error.
errstack_t *trm_disk_heap_read_free_list(trm_disk_heap_t *heap, log_t *log, uint64_t address,
                                         trm_disk_heap_free_list_t **list);
uint32_t trm_disk_heap_min_free_list_blocks(uint32_t block_size);

typedef struct trm_disk_heap_stash {
    array_t *runs;             // trm_disk_heap_run_t
    uint64_t current;
} trm_disk_heap_stash_t;

trm_disk_heap_stash_t *trm_disk_heap_stash_create(void);
void trm_disk_heap_stash_take(trm_disk_heap_stash_t *stash, uint32_t block_size, uint32_t wanted, uint64_t *address,
                              uint32_t *count);
// Frees what is left, then the stash; the first error.
errstack_t *trm_disk_heap_stash_return(trm_disk_heap_stash_t *stash, trm_disk_heap_t *heap, log_t *log);

// ---------------------------------------------------------------------------------------
// Spans and data lists

typedef struct trm_disk_heap_list_record {
    uint32_t block_size;
    uint32_t span_count;
    uint32_t total_length;
    uint64_t linked;
    uint8_t digest[SF_MD5_WIDTH];
    bool initial;
} trm_disk_heap_list_record_t;

typedef struct trm_disk_heap_span {
    uint64_t address;
    uint64_t next;
    uint32_t data_bytes;
    uint32_t index;            // 1 for a first span, then 2, 3 ...; 0xFFFFFFFF for a free list
    uint32_t blocks;
    uint32_t frames;
    bool has_list;             // carries a data list header (index 1)
    trm_disk_heap_list_record_t list;
    const uint8_t *source;     // a span being stored: its data
    uint8_t *raw;              // a span that was read: its blocks (owned)
} trm_disk_heap_span_t;

// What repair learns of each span of a chain it reads.
typedef struct trm_disk_heap_span_record {
    uint64_t address;
    uint64_t blocks;
    uint64_t data_bytes;
    uint8_t has_list;
    uint8_t initial;
} trm_disk_heap_span_record_t;

// The span header, and for a first span the data list header, from a span's first 72 bytes;
// failures carry `span_code` or `list_code`.
errstack_t *trm_disk_heap_decode_headers(const uint8_t *bytes, uint64_t address, int32_t span_code, int32_t list_code,
                                         trm_disk_heap_span_t *span);
// The four markers of an initial data list's first span (72 bytes).
bool trm_disk_heap_initial_markers(const uint8_t *bytes);
void trm_disk_heap_span_init(trm_disk_heap_span_t *span, uint64_t address, uint32_t blocks, uint32_t index);
void trm_disk_heap_span_release(trm_disk_heap_span_t *span);
// Places up to `length` bytes of `data` in the span's frames; the count placed.
uint64_t trm_disk_heap_fill_span(trm_disk_heap_span_t *span, const uint8_t *data, uint64_t length,
                                 uint32_t block_size);
errstack_t *trm_disk_heap_write_span(trm_disk_heap_span_t *span, trm_disk_heap_t *heap, log_t *log, int kind);
// The span's frame data laid end to end into `out` (data_bytes bytes).
void trm_disk_heap_span_copy_data(const trm_disk_heap_span_t *span, uint32_t block_size, uint8_t *out);
errstack_t *trm_disk_heap_read_span(trm_disk_heap_t *heap, trm_disk_heap_span_t *span, log_t *log, uint64_t address,
                                    bool client, int kind, trm_quarantine_event_t *event);
// The whole chain of spans at the address. `spans` (trm_disk_heap_span_record_t, or NULL)
// receives a record per span.
errstack_t *trm_disk_heap_read_data_list(trm_disk_heap_t *heap, log_t *log, uint64_t address, bool client,
                                         void **data, uint64_t *length, uint64_t *linked, array_t *spans,
                                         trm_quarantine_event_t *event);
errstack_t *trm_disk_heap_store_data_list(trm_disk_heap_t *heap, log_t *log, trm_disk_heap_stash_t *stash,
                                          const void *data, uint64_t length, bool initial, uint64_t linked,
                                          uint64_t *address);
// Frees the spans of the chain from the address; with `must_be_list` the first one must carry
// a data list header.
errstack_t *trm_disk_heap_delete_spans(trm_disk_heap_t *heap, log_t *log, uint64_t address, bool client,
                                       bool must_be_list);
