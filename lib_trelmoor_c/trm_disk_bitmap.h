// lib_trelmoor_c/trm_disk_bitmap.h: a large bitmap kept on disk in fixed-size runs, each sealed
// with an MD5 digest, beside a file of the set-bit count of every run, so that runs with free or
// used bits are found without reading them. Callers work run by run: read a run into an
// in-memory bitmap, change it, write it back.
//
// Files, named from the bitmap's name N: N".dat", an array file of blocks of (run bytes + 16):
// block n is run n in the bitmap byte form, then the MD5 of those bytes; N"_counts.dat": each
// run's count as a little-endian u64, then the MD5 of all those bytes. The counts file is the
// only derived state: an open rebuilds it whenever it is missing, unreadable or fails its
// digest, and only that rebuild resets a damaged run (to the default content). A read of a
// damaged run fails with 50014.
//
// No lock: the users serialise access.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct file_object file_object_t;
typedef struct trm_array_file trm_array_file_t;
typedef struct trm_bitmap trm_bitmap_t;

enum : uint32_t {
    TRM_DISK_BITMAP_GUARD_HEAD = 0xD699C778,
    TRM_DISK_BITMAP_GUARD_TAIL = 0x829895D7,
    TRM_DISK_BITMAP_DEAD_HEAD = 0x29663887,
    TRM_DISK_BITMAP_DEAD_TAIL = 0x7D676A28,
};

enum : uint64_t { TRM_DISK_BITMAP_MAX_RUN_BITS = 0x7FFFFFFFF };

typedef struct trm_disk_bitmap {
    uint32_t head_guard;
    uint32_t run_bytes;
    uint8_t default_set;         // new runs have every bit set (else every bit clear)
    trm_array_file_t *data;      // N".dat"
    file_object_t *counts_file;  // N"_counts.dat"
    array_t *counts;             // uint64_t per run
    uint32_t tail_guard;
} trm_disk_bitmap_t;

void trm_disk_bitmap_check(const trm_disk_bitmap_t *bitmap);

// Opens the bitmap, creating its files when the data file is missing (*created). A data file
// that ends inside a block loses the partial block (*tail_cut). Direct I/O is used only when
// asked for and the block size is a multiple of 512.
errstack_t *trm_disk_bitmap_open(const char *name, uint64_t run_bits, bool default_set, bool direct, iostat_t *stats,
                                 log_t *log, trm_disk_bitmap_t **out, bool *created, bool *tail_cut,
                                 uint64_t *bytes_created);
// An empty data file and a counts file of no runs (16 bytes).
errstack_t *trm_disk_bitmap_create(const char *name, iostat_t *stats, log_t *log, uint64_t *bytes_created);
errstack_t *trm_disk_bitmap_exists(const char *name, iostat_t *stats, log_t *log, bool *exists);
// Deletes both files; the first error is kept.
errstack_t *trm_disk_bitmap_delete(const char *name);
// Resumable: the data file goes first, so a rename cut short completes when run again.
errstack_t *trm_disk_bitmap_rename(const char *old_name, const char *new_name, iostat_t *stats, log_t *log,
                                   bool must_exist, bool *renamed);

// Runs beyond the end are created first (with every run before them) in the default content;
// *bytes_created counts what that added. The in-memory bitmap holds exactly one run.
errstack_t *trm_disk_bitmap_read_run(trm_disk_bitmap_t *bitmap, trm_bitmap_t *run, uint64_t n, iostat_t *stats,
                                     log_t *log, uint64_t *bytes_created);
errstack_t *trm_disk_bitmap_write_run(trm_disk_bitmap_t *bitmap, const trm_bitmap_t *run, uint64_t n,
                                      iostat_t *stats, uint64_t *bytes_created);
// Cuts the data file to `runs` blocks when it is longer; the counts of the cut runs are kept.
errstack_t *trm_disk_bitmap_truncate(trm_disk_bitmap_t *bitmap, uint64_t runs, iostat_t *stats);
errstack_t *trm_disk_bitmap_flush(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log);
errstack_t *trm_disk_bitmap_sync(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log);
// Syncs, closes both files and frees the bitmap; the first error is kept.
errstack_t *trm_disk_bitmap_close(trm_disk_bitmap_t *bitmap, iostat_t *stats, log_t *log);

uint64_t trm_disk_bitmap_get_run_count(const trm_disk_bitmap_t *bitmap, uint64_t n);   // 0 beyond the list
uint64_t trm_disk_bitmap_get_run_bits(const trm_disk_bitmap_t *bitmap);
uint64_t trm_disk_bitmap_get_block_count(const trm_disk_bitmap_t *bitmap);
uint64_t trm_disk_bitmap_get_disk_size(const trm_disk_bitmap_t *bitmap);
uint64_t trm_disk_bitmap_bits_per_block(uint32_t block_size);
