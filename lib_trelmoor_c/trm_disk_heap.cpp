// The disk heap's lifecycle: the object, creating, opening, closing and flushing the file, the
// header, the raw reads and writes every other part goes through, and the read buffers.
#include "lib_trelmoor_c/trm_disk_heap.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_endian.h"
#include "lib_trelmoor_c/trm_file_parallel.h"
#include "lib_trelmoor_c/trm_quarantine.h"

namespace {

constexpr uint32_t kOpenFlags = FILE_RDWR | FILE_BINARY | FILE_RANDOM;
constexpr int kFileTypeRegular = 2;

// Header fields.
constexpr uint64_t kMagicAt = 0;
// The offsets follow from the field widths: four 4-byte fields fill bytes 0 to 15, nine 8-byte
// fields run from 16 to 87, and the 4-byte trailer sits at 88. encode_header and decode_header
// must use the same width at each offset, and moving one makes existing files unreadable.
constexpr uint64_t kVersionAt = 4;
constexpr uint64_t kBlockSizeAt = 8;
constexpr uint64_t kGrowthAt = 12;
constexpr uint64_t kFileSizeAt = 16;
constexpr uint64_t kFirstListAt = 24;
constexpr uint64_t kFreeListAt = 32;
constexpr uint64_t kAllocatedAt = 40;
constexpr uint64_t kInitialAt = 48;
constexpr uint64_t kSubsequentAt = 56;
constexpr uint64_t kDataBytesAt = 64;
constexpr uint64_t kReservedAt = 72;
constexpr uint64_t kFreeListsAt = 80;
constexpr uint64_t kTrailerAt = 88;

bool state_known(uint32_t state) {
    return state == TRM_DISK_HEAP_UNAVAILABLE || state == TRM_DISK_HEAP_READABLE || state == TRM_DISK_HEAP_WRITABLE;
}

// Takes ownership of list and frees the previous one first, so list must not be the list the heap
// already holds.
void replace_free_list(trm_disk_heap_t *heap, trm_disk_heap_free_list_t *list) {
    trm_disk_heap_free_list_destroy(heap->free_list);
    heap->free_list = list;
}

// Close and flush read heap->free_list->blocks without a null test, so a heap with no usable list
// gets an empty one instead of a null pointer.
void install_empty_free_list(trm_disk_heap_t *heap) {
    replace_free_list(heap, trm_disk_heap_free_list_make(0, heap->block_size, 0));
}

// Copies the parts of [address, address + length) that registered buffers mirror.
void update_buffers(trm_disk_heap_t *heap, uint64_t address, const uint8_t *data, uint64_t length) {
    // Shared mode is enough here because the walk changes the buffers' contents, not the array of
    // buffers. The lock order is the array's mutex first, then the buffer's own, as in
    // serve_from_buffers.
    mutex_shared_lock(&heap->buffer_mutex, MUTEX_MODE_SHARED);
    const uint64_t end = address + length;
    for (uint64_t i = 0; i < array_get_length(heap->buffers); ++i) {
        auto *buffer = *static_cast<trm_disk_heap_buffer_t **>(array_get_element(heap->buffers, i));
        // Clips the write to the part this buffer holds. For a write of [100, 200) and a buffer at
        // 150 holding 100 bytes, from is 150 and to is 200, so 50 bytes go from data + 50 to the
        // start of the buffer. Without overlap from is not below to, and nothing is copied.
        const uint64_t from = address > buffer->address ? address : buffer->address;
        // The limit is held, the bytes really read from the file, and not the length asked for. A
        // write beyond it does not extend the buffer.
        const uint64_t buffer_end = buffer->address + buffer->held;
        const uint64_t to = end < buffer_end ? end : buffer_end;
        if (from < to) {
            mutex_shared_lock(buffer->mutex, MUTEX_MODE_EXCLUSIVE);
            memcpy(static_cast<uint8_t *>(buffer->memory) + (from - buffer->address), data + (from - address),
                   to - from);
            mutex_shared_unlock(buffer->mutex, MUTEX_MODE_EXCLUSIVE);
        }
    }
    mutex_shared_unlock(&heap->buffer_mutex, MUTEX_MODE_SHARED);
}

// The bytes a buffer holds from the start of the read on; 0 when no buffer holds the address.
uint64_t serve_from_buffers(trm_disk_heap_t *heap, uint64_t address, uint64_t length, uint8_t *out) {
    uint64_t served = 0;
    mutex_shared_lock(&heap->buffer_mutex, MUTEX_MODE_SHARED);
    for (uint64_t i = 0; i < array_get_length(heap->buffers); ++i) {
        auto *buffer = *static_cast<trm_disk_heap_buffer_t **>(array_get_element(heap->buffers, i));
        // Only a buffer that contains the first byte can serve. A read that starts before a buffer
        // and runs into it gets nothing here and goes to the file in full.
        if (address >= buffer->address && address < buffer->address + buffer->held) {
            // With a buffer at 4096 holding 8192 bytes, a read of 8192 bytes from 8192 has 4096
            // left in the buffer, so 4096 are served and the caller fetches the rest from the
            // file.
            const uint64_t left = buffer->address + buffer->held - address;
            served = length < left ? length : left;
            mutex_shared_lock(buffer->mutex, MUTEX_MODE_SHARED);
            memcpy(out, static_cast<const uint8_t *>(buffer->memory) + (address - buffer->address), served);
            mutex_shared_unlock(buffer->mutex, MUTEX_MODE_SHARED);
            // The counters are atomic because several readers can be here at once, all holding the
            // array's mutex in shared mode.
            trm_atomic_add64(&buffer->reads_served, 1);
            trm_atomic_add64(&buffer->bytes_served, static_cast<int64_t>(served));
            // The first matching buffer ends the search, even if another one could continue the
            // read.
            break;
        }
    }
    mutex_shared_unlock(&heap->buffer_mutex, MUTEX_MODE_SHARED);
    return served;
}

// Picks the error code by who supplied the address. A client's bad address is the client's
// mistake, while a bad address from the heap's own structures means damage: to the heap itself for
// the header or free list, to user data for other kinds. A valid block address gives nullptr, but
// the header kind always gives an error, so check_address filters out the valid header address
// first.
errstack_t *address_error(trm_disk_heap_t *heap, uint64_t address, bool client, int kind) {
    if (kind == DH_KIND_HEADER) {
        return es_create(client ? TRM_DISK_HEAP_BAD_ADDRESS : TRM_DISK_HEAP_CORRUPT,
                         "Invalid disk heap header address %lu.", address);
    }
    if (trm_disk_heap_is_block_address(heap, address)) {
        return nullptr;
    }
    const int32_t code = client                      ? TRM_DISK_HEAP_BAD_ADDRESS
                         : kind == DH_KIND_FREE_LIST ? TRM_DISK_HEAP_CORRUPT
                                                     : TRM_DISK_HEAP_DATA_CORRUPT;
    return es_create(code, "Invalid block span address %lu.", address);
}

errstack_t *check_address(trm_disk_heap_t *heap, uint64_t address, bool client, int kind) {
    // The header is addressed only at 0, which is not a block address because blocks start at
    // DH_HEADER. That is why its kind needs a test of its own.
    if (kind == DH_KIND_HEADER) {
        return address == 0 ? nullptr : address_error(heap, address, client, kind);
    }
    return address_error(heap, address, client, kind);
}

void encode_header(const trm_disk_heap_t *heap, uint8_t *image) {
    // Clearing the whole image first gives the bytes between the fields and the digest a fixed
    // value, so the digest does not depend on what was on the stack.
    memset(image, 0, DH_HEADER);
    en_put_be4(image + kMagicAt, TRM_DISK_HEAP_GUARD_HEAD);
    // The current version constant is written, not heap->version, so a file opened with another
    // version number is stamped with this one at its next header write.
    en_put_be4(image + kVersionAt, TRM_DISK_HEAP_VERSION);
    en_put_be4(image + kBlockSizeAt, heap->block_size);
    en_put_be4(image + kGrowthAt, heap->growth_blocks);
    en_put_be8(image + kFileSizeAt, heap->file_size);
    en_put_be8(image + kFirstListAt, heap->first_data_list);
    en_put_be8(image + kFreeListAt, heap->free_list_address);
    en_put_be8(image + kAllocatedAt, heap->allocated_blocks);
    en_put_be8(image + kInitialAt, heap->initial_data_lists);
    en_put_be8(image + kSubsequentAt, heap->subsequent_data_lists);
    en_put_be8(image + kDataBytesAt, heap->data_bytes);
    en_put_be8(image + kReservedAt, heap->reserved_counter);
    en_put_be8(image + kFreeListsAt, heap->free_list_count);
    en_put_be4(image + kTrailerAt, TRM_DISK_HEAP_GUARD_TAIL);
    // The digest covers every byte before it, so it must be computed after the last field is
    // stored.
    sf_md5_buffer(image, DH_HEADER_DIGEST_AT, image + DH_HEADER_DIGEST_AT);
}

// Checks the digest, then the magics; fills the object only from a good header. The block
// size is returned apart, for the caller's mismatch test.
errstack_t *decode_header(trm_disk_heap_t *heap, const uint8_t *image, uint32_t *block_size) {
    // All the tests come before the first assignment to the heap, so a rejected image leaves its
    // fields as they were and the caller decides what to reset.
    if (!sf_md5_matches(image, DH_HEADER_DIGEST_AT, image + DH_HEADER_DIGEST_AT)) {
        errstack_t *error = es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #ED281674.");
        es_push(error, "Corrupt disk heap header.");
        return error;
    }
    if (en_get_be4(image + kMagicAt) != TRM_DISK_HEAP_GUARD_HEAD ||
        en_get_be4(image + kTrailerAt) != TRM_DISK_HEAP_GUARD_TAIL) {
        errstack_t *error = es_create(TRM_DISK_HEAP_CORRUPT, "Internal reference #F515FB8E.");
        es_push(error, "Corrupt disk heap header.");
        return error;
    }
    // The version is not checked: a later version with the same layout opens.
    heap->version = en_get_be4(image + kVersionAt);
    *block_size = en_get_be4(image + kBlockSizeAt);
    // This value is provisional: the caller replaces it when the heap was created with a growth
    // setting of its own.
    heap->growth_blocks = en_get_be4(image + kGrowthAt);
    heap->file_size = en_get_be8(image + kFileSizeAt);
    heap->first_data_list = en_get_be8(image + kFirstListAt);
    heap->free_list_address = en_get_be8(image + kFreeListAt);
    heap->allocated_blocks = en_get_be8(image + kAllocatedAt);
    heap->initial_data_lists = en_get_be8(image + kInitialAt);
    heap->subsequent_data_lists = en_get_be8(image + kSubsequentAt);
    heap->data_bytes = en_get_be8(image + kDataBytesAt);
    heap->reserved_counter = en_get_be8(image + kReservedAt);
    heap->free_list_count = en_get_be8(image + kFreeListsAt);
    return nullptr;
}

// The open's steps from the header read on (the heap is readable with its file open).
errstack_t *read_header_and_free_list(trm_disk_heap_t *heap, log_t *log, uint64_t measured) {
    uint8_t image[DH_HEADER];
    uint64_t got = 0;
    // Passing a count makes a file shorter than the header come back as a short read instead of
    // TRM_DISK_HEAP_READ_FAILED, so that it can be reported as corruption below.
    errstack_t *error =
        trm_disk_heap_raw_read(heap, log, 0, DH_HEADER, false, DH_KIND_HEADER, image, &got, nullptr);
    if (error != nullptr) {
        return error;
    }
    if (got < DH_HEADER) {
        return es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap header is short.");
    }
    uint32_t stored_block_size = heap->block_size;
    error = decode_header(heap, image, &stored_block_size);
    if (error != nullptr) {
        // The measured size replaces the recorded one because trm_disk_heap_is_block_address uses
        // file_size as its upper limit. The state stays readable, so blocks can still be read by
        // address from a heap whose header is bad.
        trm_disk_heap_reset_header(heap, measured);
        return error;
    }
    // A growth setting given at creation wins over the one stored in the file; 0 means keep the
    // stored one.
    if (heap->configured_growth_blocks != 0) {
        heap->growth_blocks = heap->configured_growth_blocks;
    }
    // Block addresses are checked against heap->block_size, so with a different stored size none
    // of them could be judged correctly. This failure therefore also takes away the readable
    // state, unlike the others here. The file handle stays open, and a later trm_disk_heap_open
    // uses it again.
    if (stored_block_size != heap->block_size) {
        error = es_create(TRM_DISK_HEAP_BLOCK_SIZE_MISMATCH, "Disk block size mismatches. Stored size %u, expected %u.",
                          stored_block_size, heap->block_size);
        trm_disk_heap_reset_header(heap, measured);
        heap->state = TRM_DISK_HEAP_UNAVAILABLE;
        return error;
    }
    if (heap->file_size != measured) {
        error = es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap size mismatch. disk file size %lu, recorded file size %lu.",
                          measured, heap->file_size);
        trm_disk_heap_reset_header(heap, measured);
        return error;
    }
    // This has to follow the growth override above, since the step is derived from growth_blocks.
    trm_disk_heap_set_growth_step(heap);
    if (heap->free_list_address == 0) {
        // Only an interrupted repair leaves a sealed header without a free list; allocating
        // from nothing would be fatal, so the heap stays readable for the next repair.
        install_empty_free_list(heap);
        return es_create(TRM_DISK_HEAP_CORRUPT, "Disk heap has no free list.");
    }
    trm_disk_heap_free_list_t *list = nullptr;
    error = trm_disk_heap_read_free_list(heap, log, heap->free_list_address, &list);
    if (error != nullptr) {
        // With the list corrupt, its recorded count no longer describes anything usable. After
        // other failures, such as a failed read, the count from the header is kept.
        if (es_get_code(error) == TRM_DISK_HEAP_CORRUPT) {
            heap->free_list_count = 0;
        }
        // The reader can fail and still hand back a list; that list is then owned here and
        // installed, so it is neither lost nor leaked. The heap remains readable but not writable.
        if (list == nullptr) {
            install_empty_free_list(heap);
        } else {
            replace_free_list(heap, list);
        }
        return error;
    }
    replace_free_list(heap, list);
    // Opening reaches the writable state only here, after the digest, guards, block size, file
    // size and free list have all been accepted.
    heap->state = TRM_DISK_HEAP_WRITABLE;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers

uint32_t trm_disk_heap_default_growth(uint32_t block_size) { return 0xFFFFF / block_size * 10 + 10; }

// Number of blocks needed for n payload bytes. The first block holds first bytes and each further
// one holds block_size - DH_FRAME_OVERHEAD. One byte more than first gives 2 + 0 = 2 blocks, and
// one byte more than a full second block gives 2 + 1 = 3. The n <= first test also keeps the
// unsigned subtraction from wrapping, and makes 0 bytes take one block.
uint64_t trm_disk_heap_blocks_for(uint32_t block_size, bool first_span, uint64_t n) {
    const uint64_t first = trm_disk_heap_first_frame(block_size, first_span);
    return n <= first ? 1 : 2 + (n - first - 1) / (block_size - DH_FRAME_OVERHEAD);
}

// The counterpart of trm_disk_heap_blocks_for: each block loses its frame overhead, and the span
// loses one header, whose size depends on whether it is the first span of its list. blocks must be
// at least 1, or the unsigned subtraction wraps.
uint64_t trm_disk_heap_span_capacity(uint32_t block_size, bool first_span, uint64_t blocks) {
    return blocks * (block_size - DH_FRAME_OVERHEAD) - (first_span ? DH_LIST_HEADER_END : DH_SPAN_HEADER);
}

// Blocks lie end to end after the header, so a valid address is DH_HEADER plus a whole number of
// blocks. The first test keeps the subtraction from wrapping. An address equal to file_size is
// accepted, which lets a write start at the end of the file and extend it.
bool trm_disk_heap_is_block_address(const trm_disk_heap_t *heap, uint64_t address) {
    return address >= DH_HEADER && (address - DH_HEADER) % heap->block_size == 0 && address <= heap->file_size;
}

// Running out of space or memory keeps its meaning whatever code the caller proposes, and
// everything else becomes that code. The error is changed in place and the same pointer is
// returned, so a caller may ignore the result. A null error passes through.
errstack_t *trm_disk_heap_recode(errstack_t *error, int32_t code) {
    if (error != nullptr) {
        const int32_t old = es_get_code(error);
        es_set_code(error, old == TRM_ERROR_NO_SPACE    ? TRM_DISK_HEAP_NO_SPACE
                           : old == TRM_ERROR_NO_MEMORY ? TRM_DISK_HEAP_NO_MEMORY
                                                        : code);
    }
    return error;
}

// The error is only logged, not destroyed; it still belongs to the caller. Without a log the call
// does nothing.
void trm_disk_heap_log_error(log_t *log, int level, errstack_t *error, const char *format, ...) {
    if (log == nullptr) {
        return;
    }
    char text[LOG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in it, for example from a file
    // name, is not taken as a format. The file and line logged are those of this helper, not of
    // its caller.
    log_printf_errstack(log, level, error, __FILE__, nullptr, __LINE__, "%s", text);
}

const char *trm_disk_heap_name(const trm_disk_heap_t *heap) { return rope_get_data(heap->description); }

void trm_disk_heap_count(trm_disk_heap_t *heap, int index, int64_t amount) {
    trm_disk_heap_stats_add(heap->stats, index, amount);
}

// growth_blocks keeps the full setting for the header, while growth_step is capped at the default.
// With 4096-byte blocks the default is 1048575 / 4096 * 10 + 10 = 2560 blocks, or 10 MiB, so a
// setting of 5000 gives a step of 2560 and a setting of 100 stays 100.
void trm_disk_heap_set_growth_step(trm_disk_heap_t *heap) {
    const uint32_t most = trm_disk_heap_default_growth(heap->block_size);
    heap->growth_step = heap->growth_blocks < most ? heap->growth_blocks : most;
}

void trm_disk_heap_reset_header(trm_disk_heap_t *heap, uint64_t file_size) {
    // The default growth divides by block_size, so it must be set before this call. The reset
    // covers header fields only: the state, the open file and the free list in memory are left for
    // the caller to handle.
    TRM_ASSERT(heap->block_size != 0, "Disk block size is 0.");
    heap->version = TRM_DISK_HEAP_VERSION;
    heap->growth_blocks = heap->configured_growth_blocks != 0 ? heap->configured_growth_blocks
                                                              : trm_disk_heap_default_growth(heap->block_size);
    trm_disk_heap_set_growth_step(heap);
    heap->file_size = file_size;
    heap->first_data_list = 0;
    heap->free_list_address = 0;
    heap->allocated_blocks = 0;
    heap->initial_data_lists = 0;
    heap->subsequent_data_lists = 0;
    heap->data_bytes = 0;
    heap->reserved_counter = 0;
    heap->free_list_count = 0;
}


// ---------------------------------------------------------------------------------------
// Raw I/O

errstack_t *trm_disk_heap_raw_read(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length, bool client,
                                   int kind, void *buffer, uint64_t *count, trm_quarantine_event_t *event) {
    // Whether count is given decides what a short read means. With it, the read succeeds and
    // reports the bytes obtained; without it, anything less than length is an error. It is zeroed
    // first so that the error returns leave 0.
    if (count != nullptr) {
        *count = 0;
    }
    errstack_t *error = check_address(heap, address, client, kind);
    if (error != nullptr) {
        return error;
    }
    if (heap->file == nullptr) {
        return es_create(TRM_DISK_HEAP_READ_FAILED, "Disk heap file is not open.");
    }
    auto *out = static_cast<uint8_t *>(buffer);
    // The buffers supply the start of the range and the file the remainder. If 4096 of 8192 bytes
    // are served, the file read starts at address + 4096 and fills out from offset 4096.
    const uint64_t served = serve_from_buffers(heap, address, length, out);
    uint64_t got = 0;
    if (served < length) {
        const uint64_t from = address + served;
        error = sysop_pfile_read(heap->iostat, log, 0, heap->file, out + served, from, length - served, &got);
        if (error != nullptr) {
            return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
        }
        // These counters measure file reads. A read served wholly from a buffer shows up only in
        // that buffer's own counters.
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_READS, 1);
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_READ_BYTES, static_cast<int64_t>(got));
        if (from == 0) {
            trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_HEADER_READS, 1);
        }
    }
    const uint64_t total = served + got;
    if (total < length) {
        if (count == nullptr) {
            error = es_create(TRM_DISK_HEAP_READ_FAILED, "Addr %lu read %lu got %lu.", address, length, total);
            es_push(error, "Bad read size.");
            return error;
        }
    }
    if (count != nullptr) {
        *count = total;
    }
    // Captures what was really obtained, including a short read the caller accepted through count.
    // Reads that failed return earlier and are not captured.
    if (event != nullptr) {
        trm_disk_heap_capture(heap, log, event, address, length, total, out);
    }
    return nullptr;
}

errstack_t *trm_disk_heap_raw_write(trm_disk_heap_t *heap, log_t *log, uint64_t address, int kind, const void *data,
                                    uint64_t length) {
    // Write addresses are treated as the heap's own, not a client's, so a bad one is reported as
    // corruption.
    errstack_t *error = check_address(heap, address, false, kind);
    if (error != nullptr) {
        return error;
    }
    if (heap->file == nullptr) {
        return es_create(TRM_DISK_HEAP_WRITE_FAILED, "Disk heap file is not open.");
    }
    error = sysop_pfile_write(heap->iostat, log, 0, heap->file, data, address, length);
    if (error != nullptr) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
    }
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_WRITES, 1);
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_WRITE_BYTES, static_cast<int64_t>(length));
    // Buffers are updated only once the file write has succeeded, so a failed write does not put
    // bytes in them that the heap reported as not written. heap->file_size is not moved here; a
    // caller that extends the file must do that itself.
    update_buffers(heap, address, static_cast<const uint8_t *>(data), length);
    return nullptr;
}

errstack_t *trm_disk_heap_write_header(trm_disk_heap_t *heap, log_t *log) {
    uint8_t image[DH_HEADER];
    encode_header(heap, image);
    // Counted before the write, so the gap between requested and done shows the failed header
    // writes.
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_HEADER_WRITES_REQUESTED, 1);
    errstack_t *error = trm_disk_heap_raw_write(heap, log, 0, DH_KIND_HEADER, image, DH_HEADER);
    if (error == nullptr) {
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_HEADER_WRITES_DONE, 1);
    }
    return error;
}

errstack_t *trm_disk_heap_sync(trm_disk_heap_t *heap, log_t *log) {
    // The flush comes first so that data still held by the file layer is handed over before the
    // sync asks for it to be made durable. The file must be open; this is not tested here.
    errstack_t *error = sysop_pfile_flush(log, 0, heap->file);
    if (error != nullptr) {
        trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
        es_push(error, "Unable to flush disk heap to disk.");
        return error;
    }
    error = sysop_pfile_sync(log, 0, heap->file);
    if (error != nullptr) {
        trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
        es_push(error, "Unable to sync disk heap to disk.");
        return error;
    }
    // Reached only when both steps worked. After a failure freed_unsynced keeps its count, because
    // those frees are not known to be on disk.
    heap->syncs += 1;
    heap->freed_unsynced = 0;
    return nullptr;
}

errstack_t *trm_disk_heap_open_file(trm_disk_heap_t *heap, log_t *log) {
    file_parallel_t *file = nullptr;
    errstack_t *error = sysop_pfile_open(heap->iostat, log, 0, rope_get_data(heap->path), kOpenFlags, &file);
    if (error != nullptr) {
        // A missing file is reported as corruption: opening expects an existing heap, and
        // trm_disk_heap_create_file is the way to make a new one.
        es_set_code(error, es_get_code(error) == TRM_ERROR_NOT_FOUND ? TRM_DISK_HEAP_CORRUPT : TRM_DISK_HEAP_OPEN_FAILED);
        return error;
    }
    // Set only on success. Any earlier handle would be overwritten without being closed, so
    // callers make sure heap->file is null first.
    heap->file = file;
    return nullptr;
}

errstack_t *trm_disk_heap_close_file(trm_disk_heap_t *heap, log_t *log) {
    if (heap->file == nullptr) {
        return nullptr;
    }
    errstack_t *error = sysop_pfile_close(log, 0, heap->file);
    // Cleared even if the close failed, so the same handle is not closed twice. With no file open
    // the function succeeds without doing anything.
    heap->file = nullptr;
    if (error != nullptr) {
        trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
        es_push(error, "Unable to close disk heap file.");
    }
    return error;
}

// ---------------------------------------------------------------------------------------
// The object

void trm_disk_heap_check(const trm_disk_heap_t *heap) {
    TRM_ASSERT(heap != nullptr, "Disk heap NULL.");
    // Keeps the field reads below off a null pointer should the assert return.
    if (heap == nullptr) {
        return;
    }
    TRM_ASSERT(heap->head_guard == TRM_DISK_HEAP_GUARD_HEAD, "Disk heap MAG1 incorrect.");
    TRM_ASSERT(heap->tail_guard == TRM_DISK_HEAP_GUARD_TAIL, "Disk heap MAG2 incorrect.");
    TRM_ASSERT(state_known(heap->state), "Bad state value %d", static_cast<int>(heap->state));
}

trm_disk_heap_t *trm_disk_heap_create(const char *description, iostat_t *iostat, uint32_t block_size,
                                      uint32_t growth_blocks, uint32_t free_list_span_blocks, const rope_t *path) {
    auto *heap = static_cast<trm_disk_heap_t *>(trm_mem_alloc(sizeof(trm_disk_heap_t)));
    // Zeroing makes heap->file null, which trm_disk_heap_open and trm_disk_heap_destroy take to
    // mean that no file is open. Creating the object does not touch the disk.
    memset(heap, 0, sizeof *heap);
    heap->head_guard = TRM_DISK_HEAP_GUARD_HEAD;
    heap->stats = trm_disk_heap_stats_create();
    heap->state = TRM_DISK_HEAP_UNAVAILABLE;
    // The heap keeps its own copy of the path and frees it in trm_disk_heap_destroy. The iostat
    // pointer is only borrowed and must outlive the heap.
    heap->path = rope_clone(path);
    heap->description = rope_create(description);
    heap->configured_growth_blocks = growth_blocks;
    heap->free_list_span_blocks =
        free_list_span_blocks != 0 ? free_list_span_blocks : TRM_DISK_HEAP_DEFAULT_FREE_LIST_BLOCKS;
    heap->iostat = iostat;
    heap->buffers = array_create(sizeof(trm_disk_heap_buffer_t *));
    TRM_ASSERT(mutex_shared_initialise(&heap->buffer_mutex, "Disk Heap Buffer Array", TRM_MUTEX_LEVEL_ANY),
               "Disk heap buffer mutex creation");
    // Must come before the reset, which asserts a nonzero block size and derives the growth from
    // it.
    heap->block_size = block_size;
    trm_disk_heap_reset_header(heap, 0);
    heap->free_list = trm_disk_heap_free_list_make(0, block_size, 0);
    heap->tail_guard = TRM_DISK_HEAP_GUARD_TAIL;
    trm_disk_heap_check(heap);
    return heap;
}

void trm_disk_heap_destroy(trm_disk_heap_t *heap, log_t *log) {
    trm_disk_heap_check(heap);
    // A file still open goes through the full close, which for a writable heap also writes the
    // header and free list. There is no way to return an error from here, so it is logged and
    // dropped; a caller that needs it must close first.
    if (heap->file != nullptr) {
        if (errstack_t *error = trm_disk_heap_close(heap, log)) {
            trm_disk_heap_log_error(log, LOG_LEVEL_INFORMATION, error, "Error closing %s", trm_disk_heap_name(heap));
            es_destroy(error);
        }
    }
    // The guards are overwritten before the memory is released, so that a later use of a stale
    // pointer has a chance of tripping trm_disk_heap_check.
    heap->head_guard = TRM_DISK_HEAP_DEAD_HEAD;
    heap->tail_guard = TRM_DISK_HEAP_DEAD_TAIL;
    trm_disk_heap_free_list_destroy(heap->free_list);
    // Buffers not yet removed lose their record and mutex here, but not buffer->memory, which was
    // supplied by the caller of trm_disk_heap_add_buffer.
    for (uint64_t i = 0; i < array_get_length(heap->buffers); ++i) {
        auto *buffer = *static_cast<trm_disk_heap_buffer_t **>(array_get_element(heap->buffers, i));
        mutex_shared_destroy(buffer->mutex);
        trm_mem_free(buffer);
    }
    array_destroy(heap->buffers);
    mutex_shared_finalise(&heap->buffer_mutex);
    trm_disk_heap_stats_destroy(heap->stats);
    rope_destroy(heap->path);
    rope_destroy(heap->description);
    trm_mem_free(heap);
}

errstack_t *trm_disk_heap_create_file(const rope_t *path, iostat_t *iostat, uint32_t block_size,
                                      uint32_t growth_blocks, uint32_t free_list_span_blocks, log_t *log,
                                      uint64_t *size) {
    TRM_ASSERT(block_size >= TRM_DISK_HEAP_MIN_BLOCK_SIZE, "Block data size too small.");
    TRM_ASSERT(block_size % 4 == 0, "Block data size must be a multiple of %lu.", 4ul);
    TRM_ASSERT(size != nullptr, "Heap size pointer NULL.");
    *size = 0;
    trm_disk_heap_t *heap =
        trm_disk_heap_create("Disk Heap File Creation", iostat, block_size, growth_blocks, free_list_span_blocks, path);
    const char *name = rope_get_data(heap->path);
    bool exists = true;
    errstack_t *error = sysop_file_exists(iostat, log, 0, name, &exists);
    // If the existence check itself fails, the file is treated as existing, so nothing is created
    // over a file that could not be ruled out. The original error is replaced by
    // TRM_DISK_HEAP_EXISTS.
    if (error != nullptr || exists) {
        trm_disk_heap_drop(error);
        error = es_create(TRM_DISK_HEAP_EXISTS, "Disk heap create failed - file %s exists.", name);
    }
    // From here each step runs only while error is null, and the cleanup at the end runs in every
    // case. If a step after this one fails, the file stays on disk and a second create on the same
    // path reports that it exists.
    if (error == nullptr) {
        error = sysop_file_create_kind(log, 0, name, kFileTypeRegular);
        if (error != nullptr) {
            es_set_code(error, TRM_DISK_HEAP_OPEN_FAILED);
        }
    }
    if (error == nullptr) {
        error = sysop_pfile_open(iostat, log, 0, name, kOpenFlags, &heap->file);
        if (error != nullptr) {
            es_set_code(error, TRM_DISK_HEAP_OPEN_FAILED);
        }
    }
    if (error == nullptr) {
        // Zeros hold the header's place first, and file_size = DH_HEADER then makes the first
        // block position a valid address. The real header follows after the free space is set up,
        // so that it records the heap's fields as that step leaves them.
        const uint8_t zeros[DH_HEADER] = {};
        error = trm_disk_heap_raw_write(heap, log, 0, DH_KIND_HEADER, zeros, DH_HEADER);
        if (error == nullptr) {
            heap->file_size = DH_HEADER;
        }
    }
    if (error == nullptr) {
        error = trm_disk_heap_first_free_space(heap, log);
    }
    if (error == nullptr) {
        error = trm_disk_heap_write_header(heap, log);
    }
    // The new heap is whole on disk when the create returns: whoever names it durably next
    // (a directory sync, a count in the states) must never name a file a power cut leaves
    // without its header.
    if (error == nullptr) {
        error = sysop_pfile_sync(log, 0, heap->file);
        if (error != nullptr) {
            trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
            es_push(error, "Unable to sync new disk heap to disk.");
        }
    }
    *size = heap->file_size;
    // Closing here, not in trm_disk_heap_destroy, lets a close error reach the caller, and an
    // earlier error still takes precedence. The destroy then finds no open file and skips its own
    // close.
    error = es_keep_first(error, trm_disk_heap_close_file(heap, log));
    trm_disk_heap_destroy(heap, log);
    return error;
}

errstack_t *trm_disk_heap_open(trm_disk_heap_t *heap, log_t *log) {
    trm_disk_heap_check(heap);
    // Opening a writable heap again is a no-op. Opening one that is only readable repeats the
    // header and free list steps on the handle it already has, which can lift it to writable.
    if (heap->state == TRM_DISK_HEAP_WRITABLE) {
        return nullptr;
    }
    if (heap->state == TRM_DISK_HEAP_UNAVAILABLE && heap->file == nullptr) {
        if (errstack_t *error = trm_disk_heap_open_file(heap, log)) {
            return error;
        }
    }
    uint64_t measured = 0;
    if (errstack_t *error = sysop_pfile_length(log, 0, heap->file, &measured)) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
    }
    // Set before the header is read, so that a failure there leaves the heap readable; only a
    // block size mismatch takes it back to unavailable.
    heap->state = TRM_DISK_HEAP_READABLE;
    errstack_t *error = read_header_and_free_list(heap, log, measured);
    // The header and free list are read under their own kinds, for which address_error gives
    // TRM_DISK_HEAP_CORRUPT. User data corruption appearing here would mean a wrong kind was
    // passed.
    TRM_ASSERT(error == nullptr || es_get_code(error) != TRM_DISK_HEAP_DATA_CORRUPT,
               "Reading/Updating disk heap header/free_list shall not return user data corruption");
    return error;
}

errstack_t *trm_disk_heap_close(trm_disk_heap_t *heap, log_t *log) {
    trm_disk_heap_check(heap);
    errstack_t *error = nullptr;
    // Only a writable heap is written back. One that is merely readable may have reset header
    // fields in memory, and writing those would overwrite the header on disk.
    if (heap->state == TRM_DISK_HEAP_WRITABLE) {
        error = trm_disk_heap_write_header(heap, log);
        if (error == nullptr && heap->free_list->blocks != 0) {
            error = trm_disk_heap_write_free_list(heap->free_list, heap, log);
        }
    }
    // The file is closed and the object returned to its unopened state even if a write failed, and
    // the first error is the one returned. The heap can be opened again afterwards.
    error = es_keep_first(error, trm_disk_heap_close_file(heap, log));
    install_empty_free_list(heap);
    heap->state = TRM_DISK_HEAP_UNAVAILABLE;
    return error;
}

errstack_t *trm_disk_heap_flush(trm_disk_heap_t *heap, log_t *log, bool write_free_list) {
    trm_disk_heap_writable_or_fail(heap, "Not writable for flush.");
    bool rebuilt = false;
    errstack_t *error = file_parallel_reconstruct(heap->file, &rebuilt);
    if (error != nullptr) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
    }
    if (rebuilt) {
        // The name had been removed and now holds a copy; further writes must reach it.
        file_parallel_t *old = heap->file;
        heap->file = nullptr;
        error = trm_disk_heap_open_file(heap, log);
        if (error != nullptr) {
            heap->file = old;
            return trm_disk_heap_recode(error, TRM_DISK_HEAP_WRITE_FAILED);
        }
        // Nothing is written through the old handle any more, so an error from closing it does not
        // fail the flush.
        trm_disk_heap_drop(sysop_pfile_close(log, 0, old));
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_FLUSHES, 1);
        return nullptr;
    }
    // Written before the sync so that the same sync covers it.
    if (write_free_list && heap->free_list->blocks != 0) {
        error = trm_disk_heap_write_free_list(heap->free_list, heap, log);
        if (error != nullptr) {
            return error;
        }
    }
    error = trm_disk_heap_sync(heap, log);
    if (error == nullptr) {
        trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_FLUSHES, 1);
    }
    return error;
}

errstack_t *trm_disk_heap_close_and_delete(trm_disk_heap_t *heap, log_t *log) {
    trm_disk_heap_check(heap);
    // With no file open there is no name to take from the handle, so only the close is done and
    // nothing is deleted.
    if (heap->file == nullptr) {
        return trm_disk_heap_close(heap, log);
    }
    // Copied before the close, since the name is obtained from the file handle that the close
    // gives up.
    rope_t *name = rope_create(file_parallel_get_name(heap->file));
    errstack_t *error = trm_disk_heap_close(heap, log);
    // A failed delete is dropped; the result tells only whether the close worked.
    trm_disk_heap_drop(sysop_file_delete(log, 0, rope_get_data(name), rope_get_length(name), kFileTypeRegular));
    rope_destroy(name);
    return error;
}

bool trm_disk_heap_is_readable(const trm_disk_heap_t *heap) {
    trm_disk_heap_check(heap);
    return heap->state == TRM_DISK_HEAP_READABLE || heap->state == TRM_DISK_HEAP_WRITABLE;
}

bool trm_disk_heap_is_writable(const trm_disk_heap_t *heap) {
    trm_disk_heap_check(heap);
    return heap->state == TRM_DISK_HEAP_WRITABLE;
}

bool trm_disk_heap_is_absent(const rope_t *path) {
    // True is returned only when the check worked and found no file. An error counts as not
    // absent, so a caller does not mistake an unreadable location for an empty one.
    bool exists = true;
    errstack_t *error = sysop_file_exists(nullptr, nullptr, 0, rope_get_data(path), &exists);
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    return !exists;
}

uint64_t trm_disk_heap_get_file_size(const trm_disk_heap_t *heap) {
    // Returns the size the heap keeps in memory, without measuring the file.
    TRM_ASSERT(trm_disk_heap_is_readable(heap), "Not readable for get file size.");
    return heap->file_size;
}

errstack_t *trm_disk_heap_get_file_size_by_name(const rope_t *path, uint64_t *size, iostat_t *iostat, log_t *log) {
    TRM_ASSERT(size != nullptr, "NULL p_size supplied.");
    *size = 0;
    errstack_t *error = sysop_file_size_by_name(iostat, log, 0, rope_get_data(path), rope_get_length(path), true, size);
    // A missing file gives size 0 and no error, so the caller cannot tell it from an empty file.
    // Other errors are returned.
    if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) {
        es_destroy(error);
        *size = 0;
        return nullptr;
    }
    return error;
}

uint64_t trm_disk_heap_get_initial_count(const trm_disk_heap_t *heap) {
    // After a failed open the counter may be a 0 from trm_disk_heap_reset_header and not the
    // stored one, hence the demand for a writable heap.
    trm_disk_heap_writable_or_fail(heap, "Not writable for initial data list count.");
    return heap->initial_data_lists;
}

// ---------------------------------------------------------------------------------------
// Read buffers

errstack_t *trm_disk_heap_add_buffer(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length,
                                     void *memory) {
    trm_disk_heap_check(heap);
    if (heap->file == nullptr) {
        return es_create(TRM_DISK_HEAP_READ_FAILED, "Disk heap file is not open.");
    }
    uint64_t held = 0;
    // Fills the caller's memory straight from the file, without the block address check, so the
    // range need not start on a block. The memory stays the caller's and must remain valid until
    // the buffer is removed or the heap destroyed.
    errstack_t *error = sysop_pfile_read(heap->iostat, log, 0, heap->file, memory, address, length, &held);
    if (error != nullptr) {
        return trm_disk_heap_recode(error, TRM_DISK_HEAP_READ_FAILED);
    }
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_READS, 1);
    trm_disk_heap_count(heap, TRM_DISK_HEAP_STAT_READ_BYTES, static_cast<int64_t>(held));
    mutex_shared_t *mutex = nullptr;
    error = sysop_shared_mutex_create(nullptr, log, "Disk Heap Buffer", &mutex);
    if (error != nullptr) {
        return error;
    }
    auto *buffer = static_cast<trm_disk_heap_buffer_t *>(trm_mem_alloc(sizeof(trm_disk_heap_buffer_t)));
    buffer->memory = memory;
    // May be less than length when the range runs past the end of the file. That is not an error;
    // lookups use held, so the unfilled tail is never served.
    buffer->held = held;
    buffer->length = length;
    buffer->address = address;
    trm_atomic_init64(&buffer->reads_served, 0);
    trm_atomic_init64(&buffer->bytes_served, 0);
    buffer->mutex = mutex;
    // Exclusive, because the array itself changes while readers walk it in shared mode. The record
    // is complete before it is added, so no reader can see it half filled.
    mutex_shared_lock(&heap->buffer_mutex, MUTEX_MODE_EXCLUSIVE);
    array_append(heap->buffers, &buffer);
    mutex_shared_unlock(&heap->buffer_mutex, MUTEX_MODE_EXCLUSIVE);
    return nullptr;
}

errstack_t *trm_disk_heap_remove_buffer(trm_disk_heap_t *heap, void *memory, uint64_t *reads, uint64_t *bytes) {
    trm_disk_heap_check(heap);
    trm_disk_heap_buffer_t *found = nullptr;
    // Readers and writers hold this mutex in shared mode for their whole walk, so once it is held
    // exclusively none of them is inside a buffer. After the entry is deleted none can find it,
    // and the record can be read and freed below without a lock.
    mutex_shared_lock(&heap->buffer_mutex, MUTEX_MODE_EXCLUSIVE);
    for (uint64_t i = 0; i < array_get_length(heap->buffers); ++i) {
        auto *buffer = *static_cast<trm_disk_heap_buffer_t **>(array_get_element(heap->buffers, i));
        // A buffer is identified by the memory pointer given to trm_disk_heap_add_buffer. If the
        // same memory was added twice, one call removes only the first entry.
        if (buffer->memory == memory) {
            found = buffer;
            array_delete(heap->buffers, i);
            break;
        }
    }
    mutex_shared_unlock(&heap->buffer_mutex, MUTEX_MODE_EXCLUSIVE);
    if (found == nullptr) {
        return es_create(TRM_ERROR_INVALID, "No such buffer in disk heap.");
    }
    // Read after the entry has left the array, so the totals are final. Either pointer may be null
    // if the caller does not want that figure.
    if (reads != nullptr) {
        *reads = trm_atomic_get64(&found->reads_served);
    }
    if (bytes != nullptr) {
        *bytes = trm_atomic_get64(&found->bytes_served);
    }
    // Only the record and its mutex are released; the buffer memory goes back to the caller's
    // control.
    mutex_shared_destroy(found->mutex);
    trm_mem_free(found);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Quarantine capture

void trm_disk_heap_capture(trm_disk_heap_t *heap, log_t *log, trm_quarantine_event_t *event, uint64_t address,
                           uint64_t asked, uint64_t got, const void *bytes) {
    // A description too long for this array is cut short by snprintf. Addresses are padded to 16
    // hex digits, so 4096 appears as 0x0000000000001000. Only got bytes are attached, since the
    // rest of the caller's buffer was not filled by the read.
    char text[LOG_MESSAGE_SIZE];
    snprintf(text, sizeof text,
             "Disk heap:            '%s'.\nAddress:               0x%016lX\nRequested Read Length: 0x%016X\n"
             "Actual Read Length:    0x%016lX\n",
             trm_disk_heap_name(heap), address, static_cast<unsigned>(asked), got);
    // The capture reports its own failure; it never fails the read it records.
    trm_disk_heap_drop(trm_quarantine_event_attach_data(event, log, text, bytes, got));
}
