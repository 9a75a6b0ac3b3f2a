// dunmere/lib/dun_index_disk_cache.h: the index disk cache, "index_cache.dat" in the index
// directory: where the index saves the write caches of its Hybrid cycles instead of rewriting
// the cycles, typically when it closes. Whenever a cycle is loaded (in any mode) its record is
// applied and consumed. The changes of a consumed record may live in memory only until the
// index's next save, so the file keeps them until the save has synced the index data array
// and commits: then the file is deleted when no record is left, or its consumed records are
// emptied. A kill before that applies them again at the next open, which adds nothing twice.
//
// The file is a sequence of records of R = C x 12 + 44 bytes, C being the entries a record
// holds. Record 0 is the header: u32 format (2 written; 1 and 2 read), u32 flag 1, u32 R, u32 C,
// zeros, and at bytes 144-159 the MD5 of bytes 0-143. The record of cycle n starts at byte
// (n + 1) x R: u32 cycle number, u32 added count a, u32 removed count d, 16 zero bytes, the MD5
// of bytes 0-27 at 28-43, then a added and d removed entries {u64 key, u32 cluster}, zeros.
// All integers little-endian. The file is input: a header or record that does not hold
// together is logged and dropped, never trusted.
//
// Every public operation takes the disk cache mutex.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_index_write_cache dun_index_write_cache_t;
typedef struct dun_disk_cache_cycle dun_disk_cache_cycle_t;
typedef struct dun_index_disk_cache dun_index_disk_cache_t;
typedef struct dun_index_disk_cache_buffer dun_index_disk_cache_buffer_t;

enum : uint32_t {
    DUN_INDEX_DISK_CACHE_GUARD_HEAD = 0xE0B1B806,
    DUN_INDEX_DISK_CACHE_GUARD_TAIL = 0xDFE20584,
    DUN_INDEX_DISK_CACHE_DEAD_HEAD = 0x1F4E47F9,
    DUN_INDEX_DISK_CACHE_DEAD_TAIL = 0x201DFA7B,
    DUN_INDEX_DISK_CACHE_BUFFER_GUARD_HEAD = 0xD61F0057,
    DUN_INDEX_DISK_CACHE_BUFFER_GUARD_TAIL = 0xE29DA83F,
    DUN_INDEX_DISK_CACHE_BUFFER_DEAD_HEAD = 0x29E0FFA8,
    DUN_INDEX_DISK_CACHE_BUFFER_DEAD_TAIL = 0x1D6257C0,
    DUN_INDEX_DISK_CACHE_FORMAT = 2,          // what this program writes
    DUN_INDEX_DISK_CACHE_HEADER_BYTES = 160,  // of the header record, the rest is zero
    DUN_INDEX_DISK_CACHE_RECORD_HEADER = 44,  // of a cycle record, before its entries
};

// A missing file is no error: the cache has no file until the first save. A header that is
// short, fails its digest or does not hold together is logged at Warning and the file deleted
// (success); a format above 2 is code 10004.
errstack_t *dun_index_disk_cache_open(const dun_settings_t *settings, dun_statistics_t *statistics, log_t *log,
                                      const char *path, dun_index_disk_cache_t **out);
// Closes the file when open; returns the close error. NULL does nothing.
errstack_t *dun_index_disk_cache_destroy(dun_index_disk_cache_t *cache, log_t *log);

// Saves the write cache as cycle `cycle`'s record (creating the file first when needed) and
// marks it valid. A cycle without a record slot and with an empty write cache writes nothing.
errstack_t *dun_index_disk_cache_write_cycle(dun_index_disk_cache_t *cache, log_t *log, uint32_t cycle,
                                             const dun_index_write_cache_t *write_cache);
// Whether a record holds n entries (C of the open file, else of the settings).
bool dun_index_disk_cache_fits(dun_index_disk_cache_t *cache, uint64_t n);
// Initialises the record (new entries first for format 1) and, when the cycle has a valid
// record, fills it. Unless `keep`, the record is consumed (its slot keeps it until the next
// commit). A record that does not hold together is logged at Warning and yields no entries. On
// error the record is finalised.
errstack_t *dun_index_disk_cache_read_cycle(dun_index_disk_cache_t *cache, log_t *log, uint32_t cycle, bool keep,
                                            dun_disk_cache_cycle_t *record);
// No file, or no valid record.
bool dun_index_disk_cache_is_empty(dun_index_disk_cache_t *cache);
// The file's bytes (what DUN_STAT_DISK counts for it).
uint64_t dun_index_disk_cache_get_size(dun_index_disk_cache_t *cache);

// Records of consecutive cycles for a merge into the index: read in one read and consumed.
errstack_t *dun_index_disk_cache_read_cycles(dun_index_disk_cache_t *cache, log_t *log, uint32_t first,
                                             uint32_t count, dun_index_disk_cache_buffer_t *buffer);
// Called once the index data array holds, synced, every change of the records consumed so far:
// deletes the file when no record is valid; otherwise empties the consumed records and syncs
// what was written (the records a close saved, and the new file's name).
errstack_t *dun_index_disk_cache_commit(dun_index_disk_cache_t *cache, log_t *log);
dun_index_disk_cache_buffer_t *dun_index_disk_cache_buffer_create(const dun_settings_t *settings, uint32_t slots);
// Initialises the record and decodes slot `slot` (cycle first + slot) into it when it was read.
void dun_index_disk_cache_buffer_get(dun_index_disk_cache_buffer_t *buffer, log_t *log, uint32_t slot,
                                     dun_disk_cache_cycle_t *record);
void dun_index_disk_cache_buffer_destroy(dun_index_disk_cache_buffer_t *buffer);
