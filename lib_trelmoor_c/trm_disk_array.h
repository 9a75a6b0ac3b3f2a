// lib_trelmoor_c/trm_disk_array.h: one logical array of fixed-size blocks, numbered from 0 and
// striped over one or more headerless array files so that large arrays spread over several
// files and their I/O runs on all of them at once.
//
// Striping: blocks go to the files in runs of R (blocks_per_run) consecutive blocks, run r to
// file r mod F. Block b lies in file (b / R) mod F at position R x (b / (R x F)) + b mod R. One
// file is the name followed by the suffix; two or more are "%04u<suffix>" in the directory
// named by the name. Nothing else is stored: the block count, capacity and allocations are
// rebuilt from the files at every open, which also evens out a stripe a crash left ragged.
// In size-limited mode (a maximum file size M) there are 256 files and R = M: the files fill
// one after another.
//
// The growth mutex covers the capacity, the allocations during growth and truncation, and the
// block count (always the sum of the files' whole data blocks). Block I/O takes no lock of the
// array. Buffer I/O over several files runs on the array file queue, one job a file but the
// last, which the calling thread does itself.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_array_file trm_array_file_t;
typedef struct trm_array_file_queue trm_array_file_queue_t;
typedef struct trm_disk_array_buffer trm_disk_array_buffer_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

enum : uint32_t {
    TRM_DISK_ARRAY_GUARD_HEAD = 0xD931FAC6,
    TRM_DISK_ARRAY_GUARD_TAIL = 0xEAF4C214,
    TRM_DISK_ARRAY_DEAD_HEAD = 0x26CE0539,
    TRM_DISK_ARRAY_DEAD_TAIL = 0x150B3DEB,
    TRM_DISK_ARRAY_MAX_FILES = 256,
    TRM_DISK_ARRAY_BATCH = 32,   // blocks mapped, sorted and grouped at a time
};

typedef struct trm_disk_array {
    uint32_t head_guard;
    uint64_t growth_increment;        // blocks per file; not 0: growth reserves space on disk
    uint64_t capacity;                // blocks the files hold without growing
    array_t *files;                   // trm_array_file_t *, element i is file i
    trm_array_file_queue_t *queue;    // with two or more files
    rope_t *name;                     // the directory, or the single file's path without suffix
    rope_t *suffix;
    uint32_t file_count;
    uint32_t fixed_file_count;        // what sync and reconstruction walk; 0 in size-limited mode
    uint64_t max_file_size;           // blocks; 0 when striping
    uint64_t blocks_per_run;
    trm_mutex_t *growth_mutex;
    uint64_t block_count;
    uint32_t block_size;
    uint8_t direct;
    uint32_t tail_guard;
} trm_disk_array_t;

void trm_disk_array_check(const trm_disk_array_t *array, uint32_t depth);

// Makes the directory (two or more files) and every file, empty. *size is always 0.
errstack_t *trm_disk_array_create(const char *affinity_prefix, const char *name, const char *suffix, iostat_t *stats,
                                  uint32_t file_count, uint64_t blocks_per_run, uint32_t block_size,
                                  uint64_t total_blocks, uint64_t *size, log_t *log);
// Opens, creating what is missing, and brings the files into a consistent striped state.
// *changed: a directory or file was created or a file padded. No handle on failure.
errstack_t *trm_disk_array_open(trm_disk_array_t **out, const char *affinity_prefix, const char *name,
                                const char *suffix, uint32_t max_file_count, uint64_t max_file_size,
                                uint64_t blocks_per_run, uint32_t block_size, uint32_t growth_increment, bool direct,
                                iostat_t *stats, bool *changed, log_t *log);
errstack_t *trm_disk_array_close(trm_disk_array_t *array, iostat_t *stats, log_t *log);

// The short-read flag: set on entry, a read that ends early inside a file's data is zero-filled
// and the flag comes back set; clear, such a read fails. Blocks past a file's data read as
// zeros. *covered = count x block size.
errstack_t *trm_disk_array_read_blocks(trm_disk_array_t *array, iostat_t *stats, uint64_t first, uint64_t count,
                                       bool *short_read, void *buffer, uint64_t *covered);
errstack_t *trm_disk_array_read_partial(trm_disk_array_t *array, iostat_t *stats, uint64_t block, uint32_t offset,
                                        bool *short_read, void *buffer, uint64_t length);
// Writes grow the array; a gap between the current end and the first block is zero-filled.
errstack_t *trm_disk_array_write_blocks(trm_disk_array_t *array, iostat_t *stats, uint64_t first, uint64_t count,
                                        const void *buffer);
errstack_t *trm_disk_array_write_partial(trm_disk_array_t *array, iostat_t *stats, uint64_t block, uint32_t offset,
                                         const void *buffer, uint64_t length);
// Without `extend` only what lies within each file's data is written.
errstack_t *trm_disk_array_zero_blocks(trm_disk_array_t *array, iostat_t *stats, uint64_t first, uint64_t count,
                                       bool extend);
errstack_t *trm_disk_array_truncate(trm_disk_array_t *array, iostat_t *stats, uint64_t block_count,
                                    uint64_t *removed);
errstack_t *trm_disk_array_sync(trm_disk_array_t *array);
errstack_t *trm_disk_array_reconstruct(trm_disk_array_t *array, iostat_t *stats, bool *reconstructed);

errstack_t *trm_disk_array_exists(const char *name, const char *suffix, uint32_t file_count, iostat_t *stats,
                                  log_t *log, bool *exists);
errstack_t *trm_disk_array_delete(const char *name, const char *suffix, uint32_t file_count, iostat_t *stats,
                                  log_t *log);
errstack_t *trm_disk_array_rename(const char *old_name, const char *new_name, const char *suffix,
                                  uint32_t file_count);

// The file index of a block and its byte offset in that file.
uint32_t trm_disk_array_locate_block_index(const trm_disk_array_t *array, uint64_t block, uint64_t *byte_offset);
// A new rope with the path of the file holding the block.
rope_t *trm_disk_array_locate_block(const trm_disk_array_t *array, uint64_t block, uint64_t *byte_offset);
// Attaches the neighbourhood of a corrupt block to a quarantine event: its file's blocks from
// the one before the block's run through the one after it (clamped to the file's data), with a
// text giving the message, the file and the dd command that cuts the block out of the
// attachment. A block beyond its file's data has nothing to attach: code 50003.
errstack_t *trm_disk_array_describe_block(trm_disk_array_t *array, trm_quarantine_event_t *event, uint64_t block,
                                          const char *message, log_t *log);

uint64_t trm_disk_array_get_capacity(trm_disk_array_t *array);
uint64_t trm_disk_array_get_block_count(trm_disk_array_t *array);
uint64_t trm_disk_array_get_byte_size(trm_disk_array_t *array);
uint32_t trm_disk_array_get_block_size(const trm_disk_array_t *array);
rope_t *trm_disk_array_get_name(const trm_disk_array_t *array);
rope_t *trm_disk_array_get_suffix(const trm_disk_array_t *array);
uint32_t trm_disk_array_get_file_count(const trm_disk_array_t *array);

// Buffer I/O (trm_disk_array_buffer.h): one call per member file, all files at once.
errstack_t *trm_disk_array_read_buffer(trm_disk_array_t *array, iostat_t *stats, trm_disk_array_buffer_t *buffer,
                                       bool *short_read);
errstack_t *trm_disk_array_write_buffer(trm_disk_array_t *array, iostat_t *stats, trm_disk_array_buffer_t *buffer);
// Trims each padded tail so that no padding is written past that file's whole data blocks.
void trm_disk_array_trim_buffer(trm_disk_array_t *array, trm_disk_array_buffer_t *buffer);
