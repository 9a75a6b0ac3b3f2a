// Array files.
#include "lib_trelmoor_c/trm_array_file.h"

#include <string.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_file_parallel.h"
#include "lib_trelmoor_c/trm_file_path.h"

namespace {

// Direct I/O takes only block sizes that are whole multiples of this many bytes: 4096 passes,
// while 520 leaves a remainder of 8 and is refused. Opening and changing the block size both hold
// to it.
constexpr uint32_t kDirectUnit = 512;

// Gate for the operations that need the parallel file. Functions that work from the path or the
// stored fields alone call trm_array_file_check instead, so they also run on a closed object.
void check_open(const trm_array_file_t *file) {
    trm_array_file_check(file);
    TRM_ASSERT(file->file != nullptr, "Array file not open.");
}

uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Queue workers may write to one file at once: the lengths they raise, and read for bounds and
// short reads, are atomic.
uint64_t load(const uint64_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

// Raises the field to `value` unless it is already there; returns what it held before.
uint64_t raise_to(uint64_t *field, uint64_t value) {
    // A failed exchange reloads `seen`, so the loop ends either when this call has stored its
    // value or when another worker has already gone as far. With the field at 1000, raising to
    // 1500 stores it and returns 1000; raising to 800 changes nothing and also returns 1000.
    uint64_t seen = load(field);
    while (seen < value && !__atomic_compare_exchange_n(field, &seen, value, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    return seen;
}

// Sets both lengths and keeps the count of space reserved but not written in step.
void set_lengths(trm_array_file_t *file, iostat_t *stats, uint64_t data_end, uint64_t size) {
    // Taken before the stores below, since the statistics receive the difference between the old
    // gap and the new one.
    const uint64_t unused_before = load(&file->size) - load(&file->data_end);
    // Keeps the rule that the size is never below the data end. Everything that subtracts the two
    // relies on it.
    const uint64_t new_size = larger(size, data_end);
    // These are plain stores, not raises: they would overwrite a length that a concurrent write
    // had just raised. The owner has to keep length changes apart from writes.
    __atomic_store_n(&file->data_end, data_end, __ATOMIC_RELEASE);
    __atomic_store_n(&file->size, new_size, __ATOMIC_RELEASE);
    // The unsigned difference may wrap, which stands for a decrease. With size 4096 and the data
    // end moving from 1024 to 2048, the gap goes from 3072 to 2048 and the amount passed on is
    // -1024 modulo 2^64.
    iostat_add_unused_alloc(stats, (new_size - data_end) - unused_before);
}

// Misuse, not a data error: the caller computed an I/O past the array.
void check_bounds(const trm_array_file_t *file, uint64_t block_start, uint64_t byte_offset, uint64_t block_count,
                  uint64_t buffer_length, bool by_length) {
    // Works in bytes in both forms: by blocks the extent is block_count x block size, by length it
    // is byte_offset + buffer_length. With 512-byte blocks, block 3, offset 100 and length 200
    // give start 1536, extent 300 and end 1836, which fits a size of 2048.
    const uint64_t bs = file->block_size;
    const uint64_t size = load(&file->size);
    uint64_t start = 0;
    uint64_t extent = 0;
    uint64_t end = 0;
    // Each step is checked for overflow, because a wrapped end would be a small number and pass
    // the comparison with the size further down.
    const bool too_long = __builtin_mul_overflow(block_start, bs, &start) ||
                          (by_length ? __builtin_add_overflow(byte_offset, buffer_length, &extent)
                                     : __builtin_mul_overflow(block_count, bs, &extent)) ||
                          __builtin_add_overflow(start, extent, &end) || (by_length && end < byte_offset);
    if (too_long) {
        TRM_FAIL("IO too long.\nblock_start: %lu\nblock_offset: %lu\nblock_count: %lu\nbuffer_length: %lu\n"
                 "block_size: %u\nblocks_allowed: %lu\n",
                 block_start, byte_offset, block_count, buffer_length, file->block_size, size / bs);
        return;
    }
    // The limit is the size, not the data end, so reserved blocks that were never written are
    // legal to read and write. An end equal to the size is still inside.
    if (end > size) {
        TRM_FAIL("IO out of bounds.\nblock_start: %lu\nblock_offset: %lu\nblock_count: %lu\nbuffer_length: %lu\n"
                 "block_size: %u\nblocks allowed: %lu\n",
                 block_start, byte_offset, block_count, buffer_length, file->block_size, size / bs);
    }
}

// Reads `length` bytes at `offset`. *got is what the file held there.
errstack_t *read_at(trm_array_file_t *file, iostat_t *stats, uint64_t offset, bool *zero_fill, void *buffer,
                    uint64_t length, uint64_t *got) {
    // The flag is both request and answer. The request is saved first, as the next step clears the
    // flag and it is set again only when data turns out to be missing.
    const bool fill_asked = zero_fill != nullptr && *zero_fill;
    if (zero_fill != nullptr) {
        *zero_fill = false;
    }
    auto *bytes = static_cast<char *>(buffer);
    *got = 0;
    // One call may deliver less than was asked, so the loop goes on from where the last one
    // stopped. Only a count of 0 is taken as the end of the file.
    while (*got < length) {
        uint64_t count = 0;
        if (errstack_t *error = sysop_pfile_read(stats, nullptr, 0, file->file, bytes + *got, offset + *got,
                                                 length - *got, &count)) {
            return error;
        }
        if (count == 0) {
            break;
        }
        *got += count;
    }
    if (*got == length) {
        return nullptr;
    }
    // Short: past the data end this is how reserved blocks read; inside it data is missing.
    const bool missing = offset + *got < load(&file->data_end);
    // Set even when the read then fails, so the caller can tell missing data from other errors.
    // With a data end of 1300, a 512-byte read at 1024 that gets 276 bytes stops exactly at 1300
    // and is not missing; getting only 176 stops at 1200 and is.
    if (missing && zero_fill != nullptr) {
        *zero_fill = true;
    }
    // On this path the rest of the buffer is left as it was; it is zeroed only when the call
    // succeeds.
    if (missing && !fill_asked) {
        errstack_t *error = es_create(-1, "Internal reference #3DBF924F.");
        es_push(error, "Short read.");
        return error;
    }
    memset(bytes + *got, 0, length - *got);
    return nullptr;
}

// Writes first and raises the lengths only on success, so a failed write leaves both untouched.
// Bounds are the caller's duty.
errstack_t *write_at(trm_array_file_t *file, iostat_t *stats, uint64_t offset, const void *buffer, uint64_t length) {
    if (errstack_t *error = sysop_pfile_write(stats, nullptr, 0, file->file, buffer, offset, length)) {
        return error;
    }
    const uint64_t end = offset + length;
    // Each raise returns what it replaced, so concurrent writers share the growth without counting
    // it twice. From 1000, writes ending at 1500 and 2000 report 500 and 500, or 1000 and 0,
    // depending on which comes first.
    const uint64_t old_end = raise_to(&file->data_end, end);
    const uint64_t old_size = raise_to(&file->size, end);
    const uint64_t end_growth = end > old_end ? end - old_end : 0;
    const uint64_t size_growth = end > old_size ? end - old_size : 0;
    iostat_add_extend(stats, 1, end_growth);
    // Writing into reserved space turns unused bytes into used ones. With data end 1000 and size
    // 4096, a write ending at 1500 has end growth 500 and size growth 0, so the unused count falls
    // by 500.
    iostat_add_unused_alloc(stats, size_growth - end_growth);
    return nullptr;
}

// Grows the reservation to `size` bytes (only "no space" is a failure) or releases down to it.
errstack_t *change_reservation(trm_array_file_t *file, iostat_t *stats, uint64_t size) {
    // Touches only the allocation on disk. The lengths stay as they are, and the callers follow up
    // with set_lengths once this has succeeded.
    if (size > file->size) {
        errstack_t *error = sysop_pfile_allocate(stats, nullptr, 0, file->file, size, file->size);
        if (error != nullptr && es_get_code(error) == TRM_ERROR_NO_SPACE) {
            return error;
        }
        if (error != nullptr) {
            es_destroy(error);
        }
    } else if (size < file->size) {
        // Failing to give space back is not reported: the array is still correct and merely
        // occupies more of the disk.
        if (errstack_t *error = sysop_pfile_unallocate(stats, nullptr, 0, file->file, size, file->size)) {
            es_destroy(error);
        }
    }
    return nullptr;
}

// Cuts the file on disk to `length` bytes; the data end follows.
errstack_t *cut_to(trm_array_file_t *file, iostat_t *stats, uint64_t length, uint64_t size) {
    // The lengths change only after the disk has, so a failed cut leaves the object describing the
    // file as it was. A `size` above `length` keeps the remainder as reserved space, which reads
    // as zeros.
    if (errstack_t *error = sysop_pfile_set_length(stats, nullptr, 0, file->file, length, 0)) {
        return error;
    }
    set_lengths(file, stats, length, size);
    return nullptr;
}

// Takes ownership of the error: it is destroyed here with or without a log, and the caller must
// not use it afterwards.
void log_notice(log_t *log, errstack_t *error) {
    if (log != nullptr) {
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, nullptr, __LINE__, "%s", es_text(error, ES_LAYOUT_ONE_LINE));
    }
    es_destroy(error);
}

// Unsupported tags and allocations are normal on most file systems.
bool is_unsupported(const errstack_t *error) {
    const int32_t code = es_get_code(error);
    return code == TRM_ERROR_WRONG_KIND || code == TRM_ERROR_RESERVED;
}

}  // namespace

// The two guards enclose the fields, so an overrun from either side, or an object already
// destroyed, shows up as a wrong value.
void trm_array_file_check(const trm_array_file_t *file) {
    if (file == nullptr) {
        TRM_FAIL("NULL.");
        return;
    }
    TRM_ASSERT(file->head_guard == TRM_ARRAY_FILE_GUARD_HEAD, "MAG1");
    TRM_ASSERT(file->tail_guard == TRM_ARRAY_FILE_GUARD_TAIL, "MAG2");
}

// The object keeps its own rope for the path. If opening fails, it is destroyed again, any error
// from that is dropped in favour of the opening error, and *out stays NULL.
errstack_t *trm_array_file_create(const char *path, uint32_t block_size, bool direct, bool open, iostat_t *stats,
                                  trm_array_file_t **out) {
    TRM_ASSERT(out != nullptr, "NULL handle.");
    *out = nullptr;
    auto *file = static_cast<trm_array_file_t *>(trm_mem_alloc(sizeof(trm_array_file_t)));
    file->head_guard = TRM_ARRAY_FILE_GUARD_HEAD;
    file->block_size = block_size;
    file->path = rope_create(path);
    file->file = nullptr;
    file->data_end = 0;
    file->size = 0;
    file->direct = direct ? 1 : 0;
    file->tail_guard = TRM_ARRAY_FILE_GUARD_TAIL;
    if (open) {
        if (errstack_t *error = trm_array_file_open(file, stats, direct)) {
            errstack_t *ignored = trm_array_file_destroy(file, stats, nullptr);
            if (ignored != nullptr) {
                es_destroy(ignored);
            }
            return error;
        }
    }
    *out = file;
    return nullptr;
}

errstack_t *trm_array_file_create_file(iostat_t *stats, const char *path, uint32_t block_size, uint64_t block_count,
                                       const char *affinity_tag, log_t *log) {
    // The path is made absolute once, and the steps below that reopen the file by name all use
    // that same string. The rope must live until the last of them, hence its release on both ways
    // out.
    rope_t *absolute = pathname_make_absolute(path);
    const char *name = rope_get_data(absolute);
    const uint64_t length = block_count * block_size;
    errstack_t *error = nullptr;
    // Without a tag, a single call creates and allocates the file. With one, the work is split up:
    // create, tag, close, allocate, then set the length.
    if (affinity_tag == nullptr) {
        error = sysop_file_create_allocated(stats, log, 0, name, length, FT_FILE, true, false, false);
        rope_destroy(absolute);
        return error;
    }
    file_object_t *created = nullptr;
    error = sysop_file_open(stats, log, 0, name, FILE_CREATE | FILE_TRUNC | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED,
                            &created);
    if (error == nullptr) {
        // The tag goes on while the file is still empty, before any space is allocated to it.
        errstack_t *tagged = file_set_affinity(created, affinity_tag);
        if (tagged != nullptr && is_unsupported(tagged)) {
            log_notice(log, tagged);
            tagged = nullptr;
        }
        // The close runs whether or not tagging succeeded, so the handle is not leaked on a
        // tagging error.
        error = es_keep_first(tagged, sysop_file_close(log, 0, created));
    }
    if (error == nullptr) {
        // The allocation is unsupported on ordinary file systems; the file must still get its
        // length, or the array would open with size 0.
        errstack_t *allocated = file_extend_allocation(name);
        // Lack of space ends the creation. Other allocation errors are only logged, since the
        // truncation below can still give the file its length.
        if (allocated != nullptr && es_get_code(allocated) == TRM_ERROR_NO_SPACE) {
            error = allocated;
        } else if (allocated != nullptr) {
            log_notice(log, allocated);
        }
    }
    if (error == nullptr) {
        error = file_truncate_path(name, length);
    }
    if (error == nullptr) {
        // Counted only after every step has succeeded. The untagged path hands its statistics to
        // the creating call instead.
        iostat_add_alloc_new(stats, 1, length);
        iostat_add_extend(stats, 1, length);
    }
    rope_destroy(absolute);
    return error;
}

// Both lengths are taken afresh from the disk, so whatever the object held before does not matter.
// The object must be closed, and for direct I/O its block size must be a multiple of 512.
errstack_t *trm_array_file_open(trm_array_file_t *file, iostat_t *stats, bool direct) {
    trm_array_file_check(file);
    TRM_ASSERT(file->file == nullptr, "Already open.");
    TRM_ASSERT(!direct || file->block_size % kDirectUnit == 0, "Direct IO unsupported.");
    const char *path = rope_get_data(file->path);
    const uint32_t flags = FILE_RDWR | FILE_BINARY | (direct ? FILE_DIRECT : FILE_UNBUFFERED);
    errstack_t *error = sysop_pfile_open(stats, nullptr, 0, path, flags, &file->file);
    if (error != nullptr) {
        return error;
    }
    uint64_t length = 0;
    uint64_t charged = 0;
    uint64_t on_disk = 0;
    error = sysop_pfile_length(nullptr, 0, file->file, &length);
    if (error == nullptr) {
        error = file_get_size_on_disk(path, &charged, &on_disk);
    }
    if (error != nullptr) {
        // The handle is already open here, so it has to be closed and the pointer cleared;
        // otherwise the object would pass for open with stale lengths.
        errstack_t *ignored = sysop_pfile_close(nullptr, 0, file->file);
        if (ignored != nullptr) {
            es_destroy(ignored);
        }
        file->file = nullptr;
        return error;
    }
    file->direct = direct ? 1 : 0;
    file->data_end = length;
    // Space charged beyond the length counts as reservation: length 1300 with 4096 charged gives
    // size 4096 and 2796 unused bytes. A sparse file may be charged less than its length, and then
    // the length wins.
    file->size = larger(charged, length);
    iostat_add_unused_alloc(stats, file->size - file->data_end);
    return nullptr;
}

// Only the result of the final close is returned. Errors from syncing and from the reconstruction
// are destroyed, so a caller that must know its data reached the disk has to call
// trm_array_file_sync itself beforehand.
errstack_t *trm_array_file_close(trm_array_file_t *file, iostat_t *stats, log_t *log) {
    trm_array_file_check(file);
    TRM_ASSERT(file->file != nullptr, "Array file is not open.");
    if (errstack_t *ignored = trm_array_file_sync(file)) {
        es_destroy(ignored);
    }
    bool rebuilt = false;
    // Must come before the close, as it works on the open parallel file.
    errstack_t *ignored = file_parallel_reconstruct(file->file, &rebuilt);
    if (ignored != nullptr) {
        es_destroy(ignored);
    } else if (rebuilt && log != nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, nullptr, __LINE__, "Successfully reconstructed \"%s\".",
                   rope_get_data(file->path));
    }
    // Takes back the unused bytes this file had added to the statistics. It has to run before the
    // data end is reset, or the wrong amount would be removed.
    iostat_add_unused_alloc(stats, file->data_end - file->size);
    errstack_t *error = sysop_pfile_close(nullptr, 0, file->file);
    // Cleared even when the close failed, so the object counts as closed from here on and a second
    // close would trip the assertion above.
    file->file = nullptr;
    file->data_end = 0;
    return error;
}

// Closes the file if it is open. The object is freed in every case, so a returned error only
// reports the close and the pointer must not be used again.
errstack_t *trm_array_file_destroy(trm_array_file_t *file, iostat_t *stats, log_t *log) {
    trm_array_file_check(file);
    errstack_t *error = file->file != nullptr ? trm_array_file_close(file, stats, log) : nullptr;
    rope_destroy(file->path);
    // The dead values replace the guards before the memory is released, so a late call with a
    // stale pointer fails the check as long as the memory has not been reused.
    file->head_guard = TRM_ARRAY_FILE_DEAD_HEAD;
    file->tail_guard = TRM_ARRAY_FILE_DEAD_TAIL;
    trm_mem_free(file);
    return error;
}

bool trm_array_file_is_open(const trm_array_file_t *file) {
    trm_array_file_check(file);
    return file->file != nullptr;
}

errstack_t *trm_array_file_exists(trm_array_file_t *file, iostat_t *stats, bool *exists) {
    trm_array_file_check(file);
    return sysop_file_exists(stats, nullptr, 0, rope_get_data(file->path), exists);
}

// The file must be closed first. The object itself survives and keeps its path.
errstack_t *trm_array_file_delete_file(trm_array_file_t *file) {
    trm_array_file_check(file);
    TRM_ASSERT(file->file == nullptr, "Array file open.");
    return sysop_file_delete(nullptr, 0, rope_get_data(file->path), rope_get_length(file->path), FT_FILE);
}

errstack_t *trm_array_file_rename(trm_array_file_t *file, const char *new_path) {
    trm_array_file_check(file);
    // An open file is renamed through its parallel file, a closed one by its path.
    errstack_t *error = file->file != nullptr
                            ? sysop_pfile_rename(nullptr, 0, file->file, new_path)
                            : sysop_file_rename(nullptr, 0, rope_get_data(file->path), new_path, FT_FILE);
    // The stored path follows only a successful rename, because open, exists, delete and the disk
    // size query all look the file up by it.
    if (error == nullptr) {
        rope_set_string(file->path, new_path);
    }
    return error;
}

// The caller owns the returned rope and has to destroy it.
rope_t *trm_array_file_get_path(const trm_array_file_t *file) {
    trm_array_file_check(file);
    return rope_clone(file->path);
}

uint32_t trm_array_file_get_block_size(const trm_array_file_t *file) {
    trm_array_file_check(file);
    return file->block_size;
}

// The lengths are kept in bytes, so only the block arithmetic changes: a size of 4096 is 8 blocks
// of 512 but 4 blocks of 1024. Block numbers worked out before the call no longer point at the
// same bytes.
void trm_array_file_set_block_size(trm_array_file_t *file, uint32_t block_size) {
    trm_array_file_check(file);
    TRM_ASSERT(!file->direct || trm_array_file_is_direct_size(block_size), "Direct IO unsupported.");
    file->block_size = block_size;
}

bool trm_array_file_is_direct_size(uint32_t size) { return size % kDirectUnit == 0; }

uint64_t trm_array_file_get_size(const trm_array_file_t *file) {
    trm_array_file_check(file);
    return load(&file->size);
}

// Rounds down, so a partial block at the end is not counted: 1300 bytes in 512-byte blocks are 2.
uint64_t trm_array_file_get_block_count(const trm_array_file_t *file) {
    check_open(file);
    return load(&file->size) / file->block_size;
}

uint64_t trm_array_file_get_data_end(const trm_array_file_t *file) {
    check_open(file);
    return load(&file->data_end);
}

uint64_t trm_array_file_get_data_blocks(const trm_array_file_t *file) {
    check_open(file);
    return load(&file->data_end) / file->block_size;
}

// Replaces the data end with the file's actual length, which may also lower it. The size is kept
// unless the file has outgrown it. A length of 1300 with 512-byte blocks gives count 2 and
// complete false.
errstack_t *trm_array_file_refresh_length(trm_array_file_t *file, uint64_t *block_count, bool *complete) {
    check_open(file);
    TRM_ASSERT(block_count != nullptr, "Passed NULL count pointer.");
    TRM_ASSERT(complete != nullptr, "Passed NULL complete pointer.");
    uint64_t length = 0;
    if (errstack_t *error = sysop_pfile_length(nullptr, 0, file->file, &length)) {
        return error;
    }
    set_lengths(file, nullptr, length, file->size);
    *block_count = length / file->block_size;
    *complete = length % file->block_size == 0;
    return nullptr;
}

// Asks by path, so it also works on a closed object. It counts space charged on disk, which can
// differ from both lengths, and gives 0 on error.
errstack_t *trm_array_file_count_disk_blocks(trm_array_file_t *file, uint64_t *count) {
    trm_array_file_check(file);
    uint64_t charged = 0;
    uint64_t length = 0;
    errstack_t *error = file_get_size_on_disk(rope_get_data(file->path), &charged, &length);
    *count = error == nullptr ? charged / file->block_size : 0;
    return error;
}

errstack_t *trm_array_file_read_blocks(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       uint64_t block_count, bool *zero_fill, void *buffer) {
    check_open(file);
    uint64_t length = 0;
    // The product is formed here, ahead of the bounds check, because the read needs the length in
    // bytes.
    TRM_ASSERT(!__builtin_mul_overflow(block_count, uint64_t{file->block_size}, &length), "Read too large.");
    check_bounds(file, block_start, 0, block_count, 0, false);
    uint64_t got = 0;
    return read_at(file, stats, block_start * file->block_size, zero_fill, buffer, length, &got);
}

// The offset counts from the start of block_start and may reach past that block; only the
// resulting end is checked against the size.
errstack_t *trm_array_file_read_bytes(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                      uint64_t byte_offset, bool *zero_fill, void *buffer, uint64_t length) {
    check_open(file);
    check_bounds(file, block_start, byte_offset, 0, length, true);
    uint64_t got = 0;
    return read_at(file, stats, block_start * file->block_size + byte_offset, zero_fill, buffer, length, &got);
}

// Fills the runs one after another from consecutive blocks: with block_start 10 and runs of 2 and
// 3 blocks, the second run starts at block 12. The first error ends the loop.
errstack_t *trm_array_file_read_vector(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       const trm_array_file_run_t *runs, uint64_t run_count, bool *zero_fill) {
    check_open(file);
    const bool fill_asked = zero_fill != nullptr && *zero_fill;
    bool missing = false;
    errstack_t *error = nullptr;
    uint64_t block = block_start;
    for (uint64_t i = 0; i < run_count && error == nullptr; ++i) {
        const uint64_t length = runs[i].block_count * file->block_size;
        check_bounds(file, block, 0, runs[i].block_count, 0, false);
        // Set anew for each run, because read_at clears it. The answers are gathered in `missing`,
        // so one incomplete run is enough to report missing data.
        bool flag = fill_asked;
        uint64_t got = 0;
        error = read_at(file, stats, block * file->block_size, &flag, runs[i].buffer, length, &got);
        missing = missing || flag;
        if (fill_asked && got < length) {
            break;
        }
        block += runs[i].block_count;
    }
    if (zero_fill != nullptr) {
        *zero_fill = missing;
    }
    return error;
}

// Does not extend the array: blocks beyond the size are refused, so the owner first makes room
// with trm_array_file_resize_by or trm_array_file_reserve. Inside the size, the write moves the
// data end forward when it ends beyond it.
errstack_t *trm_array_file_write_blocks(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                        uint64_t block_count, const void *buffer) {
    check_open(file);
    check_bounds(file, block_start, 0, block_count, 0, false);
    return write_at(file, stats, block_start * file->block_size, buffer, block_count * file->block_size);
}

errstack_t *trm_array_file_write_bytes(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       uint64_t byte_offset, const void *buffer, uint64_t length) {
    check_open(file);
    check_bounds(file, block_start, byte_offset, 0, length, true);
    return write_at(file, stats, block_start * file->block_size + byte_offset, buffer, length);
}

// Bounds are checked run by run, not for the whole vector up front. When a run fails, those before
// it are already written and stay so.
errstack_t *trm_array_file_write_vector(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                        const trm_array_file_run_t *runs, uint64_t run_count) {
    check_open(file);
    uint64_t block = block_start;
    for (uint64_t i = 0; i < run_count; ++i) {
        if (errstack_t *error = trm_array_file_write_blocks(file, stats, block, runs[i].block_count, runs[i].buffer)) {
            return error;
        }
        block += runs[i].block_count;
    }
    return nullptr;
}

errstack_t *trm_array_file_zero_blocks(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       uint64_t block_count, bool extend) {
    check_open(file);
    check_bounds(file, block_start, 0, block_count, 0, false);
    uint64_t length = 0;
    // Kept from before the call, to tell how far the zeroing lengthened the file.
    const uint64_t before = file->data_end;
    if (errstack_t *error = sysop_pfile_zero_range(stats, nullptr, 0, file->file, block_start * file->block_size,
                                                   block_count * file->block_size, extend, &length)) {
        return error;
    }
    iostat_add_extend(stats, 1, length > before ? length - before : 0);
    // Takes the length reported by the zeroing as the new data end; the size moves only if that
    // length exceeds it.
    set_lengths(file, stats, length, file->size);
    return nullptr;
}

errstack_t *trm_array_file_flush(trm_array_file_t *file) {
    check_open(file);
    return sysop_pfile_flush(nullptr, 0, file->file);
}

// Flushes before syncing, so that data still held by the parallel file is part of what is synced.
// A failed flush skips the sync.
errstack_t *trm_array_file_sync(trm_array_file_t *file) {
    check_open(file);
    if (errstack_t *error = sysop_pfile_flush(nullptr, 0, file->file)) {
        return error;
    }
    return sysop_pfile_sync(nullptr, 0, file->file);
}

errstack_t *trm_array_file_resize_by(trm_array_file_t *file, iostat_t *stats, int64_t block_delta, bool reserve) {
    check_open(file);
    if (block_delta == 0) {
        return nullptr;
    }
    // Starts from whole blocks, so a partial block in the size is dropped before the delta is
    // applied: 1300 bytes of 512-byte blocks count as 2, and a delta of 1 gives 3 blocks, or 1536
    // bytes.
    const uint64_t current = file->size / file->block_size;
    uint64_t count = 0;
    if (block_delta < 0) {
        // Adding 1 before negating avoids overflow for the lowest int64_t, whose positive
        // counterpart does not exist. For -5 this is 4 + 1 = 5. A drop of the whole array or more
        // ends at 0 blocks.
        const uint64_t drop = static_cast<uint64_t>(-(block_delta + 1)) + 1;
        count = drop >= current ? 0 : current - drop;
    } else {
        TRM_ASSERT(!__builtin_add_overflow(current, static_cast<uint64_t>(block_delta), &count),
                   "Block delta too large.");
    }
    uint64_t size = 0;
    TRM_ASSERT(!__builtin_mul_overflow(count, uint64_t{file->block_size}, &size), "Block delta too large.");
    // Growing without `reserve` only raises the recorded size: nothing is allocated, and a later
    // write may still run out of space.
    if (size > file->size) {
        if (reserve) {
            if (errstack_t *error = change_reservation(file, stats, size)) {
                return error;
            }
        }
    } else if (size < file->data_end) {
        // The new end lies inside written data, so the file itself is cut and both lengths become
        // the new size.
        return cut_to(file, stats, size, size);
    } else if (reserve) {
        // The new size lies between the data end and the old size. No data is lost, and the space
        // on disk is released only when `reserve` is set.
        if (errstack_t *error = change_reservation(file, stats, size)) {
            return error;
        }
    }
    set_lengths(file, stats, file->data_end, size);
    return nullptr;
}

errstack_t *trm_array_file_reserve(trm_array_file_t *file, iostat_t *stats, uint64_t block_count) {
    check_open(file);
    uint64_t blocks_bytes = 0;
    TRM_ASSERT(!__builtin_mul_overflow(block_count, uint64_t{file->block_size}, &blocks_bytes),
               "Block delta too large.");
    // Written data is never given up here: with a data end of 1300, reserving 2 blocks of 512
    // yields 1300, not 1024. A count below the present size shrinks the reservation down to that
    // limit.
    const uint64_t size = larger(blocks_bytes, file->data_end);
    if (errstack_t *error = change_reservation(file, stats, size)) {
        return error;
    }
    set_lengths(file, stats, file->data_end, size);
    return nullptr;
}

errstack_t *trm_array_file_truncate(trm_array_file_t *file, iostat_t *stats, uint64_t block_count) {
    check_open(file);
    // Only whole blocks of data count. With a data end of 1300 and 512-byte blocks, a count of 3
    // changes nothing, while 2 cuts the file to 1024.
    if (file->data_end / file->block_size < block_count) {
        return nullptr;
    }
    const uint64_t length = block_count * file->block_size;
    // Both lengths become the same, so any reservation behind the cut is dropped from the size
    // too.
    return cut_to(file, stats, length, length);
}

errstack_t *trm_array_file_trim_partial_block(trm_array_file_t *file, iostat_t *stats, bool *trimmed,
                                              uint64_t *bytes) {
    check_open(file);
    *trimmed = false;
    *bytes = 0;
    uint64_t blocks = 0;
    bool complete = true;
    // Refreshing first makes the data end equal to the real file length, which the amount to cut
    // is computed from.
    if (errstack_t *error = trm_array_file_refresh_length(file, &blocks, &complete)) {
        return error;
    }
    if (complete) {
        return nullptr;
    }
    const uint64_t length = blocks * file->block_size;
    // Length 1300 with 512-byte blocks leaves 2 blocks, or 1024 bytes, and cuts 276.
    const uint64_t cut = file->data_end - length;
    // The size is passed unchanged, so the array keeps its extent and the removed bytes read as
    // zeros from now on.
    if (errstack_t *error = cut_to(file, stats, length, file->size)) {
        return error;
    }
    *trimmed = true;
    *bytes = cut;
    return nullptr;
}

errstack_t *trm_array_file_find_last_nonzero(trm_array_file_t *file, iostat_t *stats, uint64_t start_block,
                                             int64_t *block) {
    check_open(file);
    *block = -1;
    // Aligned, for files opened for direct I/O.
    void *buffer = mem_aligned_alloc(file->block_size, 4096);
    errstack_t *error = nullptr;
    // Counts down and still visits block 0: the test looks at b before the decrement, so a start
    // of 2 reads blocks 2, 1 and 0 and then stops. The start block must lie within the size, or
    // the first read is out of bounds.
    for (uint64_t b = start_block + 1; b-- > 0;) {
        // Asked for anew each time, as the read clears it. Data missing inside the data end then
        // reads as zeros instead of ending the search.
        bool fill = true;
        error = trm_array_file_read_blocks(file, stats, b, 1, &fill, buffer);
        if (error != nullptr) {
            break;
        }
        if (!block_is_all(buffer, file->block_size, 0)) {
            *block = static_cast<int64_t>(b);
            break;
        }
    }
    mem_aligned_free(buffer);
    return error;
}

// Without a reconstruction the open file is left alone. Otherwise it is closed and opened again,
// which takes the lengths from the recreated file; block counts the caller read earlier may then
// be out of date. *reopened is true only if the new open succeeded.
errstack_t *trm_array_file_reopen_if_reconstructed(trm_array_file_t *file, iostat_t *stats, bool *reopened) {
    check_open(file);
    *reopened = false;
    bool rebuilt = false;
    if (errstack_t *error = file_parallel_reconstruct(file->file, &rebuilt)) {
        return error;
    }
    if (!rebuilt) {
        return nullptr;
    }
    if (errstack_t *error = trm_array_file_close(file, stats, nullptr)) {
        return error;
    }
    errstack_t *error = trm_array_file_open(file, stats, false);
    *reopened = error == nullptr;
    return error;
}
