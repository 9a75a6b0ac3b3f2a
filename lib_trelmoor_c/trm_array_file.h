// lib_trelmoor_c/trm_array_file.h: array files, one ordinary file used as an array of
// fixed-size blocks (block i at byte i x block size; no header, no trailer). It is the storage
// unit under the disk stash, the disk array and the disk bitmap.
//
// Two lengths: the data end (how far the file really holds bytes, its length on disk) and the
// size (how far the array extends, reserved space included). Blocks between the two read back
// as zeros. Every I/O is bounds-checked against the size, and an I/O beyond it is a fatal
// misuse; a short read inside the data end is an error unless the caller asked for zero-fill.
// An array file has no lock of its own: the parallel file under it serialises positioned I/O,
// and the owner (the disk array, the stash) owns the lengths.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct file_parallel file_parallel_t;

enum : uint32_t {
    TRM_ARRAY_FILE_GUARD_HEAD = 0xC7957EAC,
    TRM_ARRAY_FILE_GUARD_TAIL = 0xAB8A7BEB,
    TRM_ARRAY_FILE_DEAD_HEAD = 0x386A8153,
    TRM_ARRAY_FILE_DEAD_TAIL = 0x54758414,
};

typedef struct trm_array_file {
    uint32_t head_guard;
    uint32_t block_size;
    rope_t *path;
    file_parallel_t *file;      // set while open
    uint64_t data_end;          // bytes the file holds
    uint64_t size;              // bytes of the array, data end included
    uint8_t direct;
    uint32_t tail_guard;
} trm_array_file_t;

// One run of a vector I/O: whole blocks into or out of one buffer.
typedef struct trm_array_file_run {
    void *buffer;
    uint64_t block_count;
} trm_array_file_run_t;

void trm_array_file_check(const trm_array_file_t *file);

// The object (closed, lengths 0), opened when `open` is set; *out NULL when opening fails.
errstack_t *trm_array_file_create(const char *path, uint32_t block_size, bool direct, bool open, iostat_t *stats,
                                  trm_array_file_t **out);
// Creates the file on disk with block_count x block_size bytes. With an affinity tag (8
// characters) the tag is set first; a file system that supports neither the tag nor the
// allocation is told so at Notice, and the file still gets its length.
errstack_t *trm_array_file_create_file(iostat_t *stats, const char *path, uint32_t block_size, uint64_t block_count,
                                       const char *affinity_tag, log_t *log);
errstack_t *trm_array_file_open(trm_array_file_t *file, iostat_t *stats, bool direct);
// Flushes and syncs (errors ignored), recreates the file if it was removed while open, closes.
errstack_t *trm_array_file_close(trm_array_file_t *file, iostat_t *stats, log_t *log);
errstack_t *trm_array_file_destroy(trm_array_file_t *file, iostat_t *stats, log_t *log);
bool trm_array_file_is_open(const trm_array_file_t *file);
errstack_t *trm_array_file_exists(trm_array_file_t *file, iostat_t *stats, bool *exists);
errstack_t *trm_array_file_delete_file(trm_array_file_t *file);
// On success the object keeps the new path.
errstack_t *trm_array_file_rename(trm_array_file_t *file, const char *new_path);
rope_t *trm_array_file_get_path(const trm_array_file_t *file);   // a copy

uint32_t trm_array_file_get_block_size(const trm_array_file_t *file);
void trm_array_file_set_block_size(trm_array_file_t *file, uint32_t block_size);
bool trm_array_file_is_direct_size(uint32_t size);
uint64_t trm_array_file_get_size(const trm_array_file_t *file);
uint64_t trm_array_file_get_block_count(const trm_array_file_t *file);
uint64_t trm_array_file_get_data_end(const trm_array_file_t *file);
uint64_t trm_array_file_get_data_blocks(const trm_array_file_t *file);
errstack_t *trm_array_file_refresh_length(trm_array_file_t *file, uint64_t *block_count, bool *complete);
errstack_t *trm_array_file_count_disk_blocks(trm_array_file_t *file, uint64_t *count);

// Reads. The zero-fill flag (may be NULL: clear) asks on entry that a short read be filled
// with zeros rather than fail; on return it tells whether data was missing inside the data end.
errstack_t *trm_array_file_read_blocks(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       uint64_t block_count, bool *zero_fill, void *buffer);
errstack_t *trm_array_file_read_bytes(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                      uint64_t byte_offset, bool *zero_fill, void *buffer, uint64_t length);
errstack_t *trm_array_file_read_vector(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       const trm_array_file_run_t *runs, uint64_t run_count, bool *zero_fill);

// Writes raise the data end (and the size with it).
errstack_t *trm_array_file_write_blocks(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                        uint64_t block_count, const void *buffer);
errstack_t *trm_array_file_write_bytes(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       uint64_t byte_offset, const void *buffer, uint64_t length);
errstack_t *trm_array_file_write_vector(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                        const trm_array_file_run_t *runs, uint64_t run_count);
// Zeros over the blocks; without `extend` only below the file's current length.
errstack_t *trm_array_file_zero_blocks(trm_array_file_t *file, iostat_t *stats, uint64_t block_start,
                                       uint64_t block_count, bool extend);
errstack_t *trm_array_file_flush(trm_array_file_t *file);
errstack_t *trm_array_file_sync(trm_array_file_t *file);

// Lengths. resize_by and reserve change the size; the file on disk is cut only when the size
// falls below the data end. "No space" (50007) from a reservation is returned, other
// allocation failures are ignored.
errstack_t *trm_array_file_resize_by(trm_array_file_t *file, iostat_t *stats, int64_t block_delta, bool reserve);
errstack_t *trm_array_file_reserve(trm_array_file_t *file, iostat_t *stats, uint64_t block_count);
errstack_t *trm_array_file_truncate(trm_array_file_t *file, iostat_t *stats, uint64_t block_count);
errstack_t *trm_array_file_trim_partial_block(trm_array_file_t *file, iostat_t *stats, bool *trimmed,
                                              uint64_t *bytes);
// The highest block at or below `start_block` that is not all zeros; -1 when none or on error.
errstack_t *trm_array_file_find_last_nonzero(trm_array_file_t *file, iostat_t *stats, uint64_t start_block,
                                             int64_t *block);
// When the file layer recreated a file removed while open, closes and reopens it.
errstack_t *trm_array_file_reopen_if_reconstructed(trm_array_file_t *file, iostat_t *stats, bool *reopened);
