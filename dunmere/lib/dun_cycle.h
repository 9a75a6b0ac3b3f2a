// dunmere/lib/dun_cycle.h: one index cycle, the block of the index file that holds an
// open-addressing table of (key, cluster) entries in 512-byte buckets, and the operations on
// it: entries, whole-cycle and bucket I/O through the counted disk-array wrappers, buffers of
// many cycles, and sifting and merging (making a cycle smaller instead of splitting it).
//
// A cycle in memory is laid out exactly as on disk: a 512-byte header (u32 number, u32 hash
// mask bit count, u64 hash mask, u32 bucket count, zeros), then `nb` buckets of a count byte,
// 7 zero bytes and 42 slots of {u64 key, u32 cluster}, all little-endian. Entries 0 to
// count - 1 of a bucket are used and the slots behind them are zero; cluster 0 marks an empty
// slot. The home bucket of a key is (low 32 bits) mod nb; probing steps to the next bucket
// only past full buckets, and a removal pulls overflowed entries back (back-shift), so that a
// bucket that is not full ends every search.
//
// A cycle has no lock: its user holds the index's cycle lock.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_settings.h"   // the sift methods and index cache modes, values of settings
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct trm_disk_array trm_disk_array_t;
typedef struct trm_buffered_disk_array trm_buffered_disk_array_t;
typedef struct trm_random trm_random_t;
typedef struct dun_blob_budget dun_blob_budget_t;

// One cycle buffer; its bytes are the on-disk form.
typedef struct dun_cycle dun_cycle_t;
typedef struct dun_cycle_buffer dun_cycle_buffer_t;

enum : uint32_t {
    DUN_CYCLE_HEADER_SIZE = 512,
    DUN_CYCLE_BUCKET_SIZE = 512,
    DUN_CYCLE_BUCKET_ENTRIES = 42,
    DUN_CYCLE_ENTRY_SIZE = 12,
    DUN_CYCLE_SLOTS_OFFSET = 8,           // the first slot's offset in a bucket
    DUN_CYCLE_NOT_FOUND = 0xFFFFFFFF,     // dun_cycle_find's answer for an absent entry
};

enum : uint32_t {
    DUN_CYCLE_BUFFER_GUARD_HEAD = 0xB1AC08D3,
    DUN_CYCLE_BUFFER_GUARD_TAIL = 0xDD454E73,
    DUN_CYCLE_BUFFER_DEAD_HEAD = 0x4E53F72C,
    DUN_CYCLE_BUFFER_DEAD_TAIL = 0x22BAB18C,
};

// The 12-byte entry record of entry arrays (write caches, disk cache records).
typedef struct __attribute__((packed)) dun_cycle_entry {
    uint64_t key;
    uint32_t cluster;
} dun_cycle_entry_t;
static_assert(sizeof(dun_cycle_entry_t) == DUN_CYCLE_ENTRY_SIZE, "entry record size");

// A lookup's question to its caller: does `cluster` really hold the blocklet `hash`? Sets
// *match when it does; an error ends the lookup.
typedef errstack_t *(*dun_cycle_match_fn)(void *data, log_t *log, const void *hash, uint32_t cluster, bool *match);

// Whether x lies in the cyclic range a..b, both ends included (a > b wraps around).
static inline bool dun_cycle_in_range(uint32_t a, uint32_t b, uint32_t x) {
    return a <= b ? a <= x && x <= b : x >= a || x <= b;
}

// ---------------------------------------------------------------------------------------
// Geometry, from IndexCycleSize_.

uint32_t dun_index_cycle_bucket_count(const dun_settings_t *settings);   // (size - 512) / 512
uint64_t dun_index_cycle_byte_size(const dun_settings_t *settings);      // (nb + 1) x 512
uint64_t dun_index_cycle_capacity(const dun_settings_t *settings);       // nb x 42
uint32_t dun_index_cycle_home_bucket(const dun_settings_t *settings, uint64_t key);
uint32_t dun_index_cycle_next_bucket(const dun_settings_t *settings, uint32_t bucket);

// ---------------------------------------------------------------------------------------
// Creation and fields. Every operation asserts a cycle ("Cycle is NULL.").

// Allocates *cycle when it is NULL; zero-fills it and writes the header.
void dun_cycle_initialise(const dun_settings_t *settings, uint32_t number, uint32_t mask_bits, uint64_t mask,
                          dun_cycle_t **cycle);
dun_cycle_t *dun_cycle_create(const dun_settings_t *settings);
void dun_cycle_reset(dun_cycle_t *cycle, const dun_settings_t *settings, uint32_t number, uint32_t mask_bits,
                     uint64_t mask);
void dun_cycle_destroy(dun_cycle_t *cycle);
// The source's bytes into a cycle of the same geometry.
void dun_cycle_copy(dun_cycle_t *destination, const dun_cycle_t *source);
// A new copy of the cycle (the image to write over, before a change that may move entries).
dun_cycle_t *dun_cycle_snapshot(const dun_cycle_t *cycle);

uint32_t dun_cycle_get_number(const dun_cycle_t *cycle);
void dun_cycle_set_number(dun_cycle_t *cycle, uint32_t number);
uint32_t dun_cycle_get_mask_bits(const dun_cycle_t *cycle);
void dun_cycle_set_mask_bits(dun_cycle_t *cycle, uint32_t bits);
uint64_t dun_cycle_get_mask(const dun_cycle_t *cycle);
void dun_cycle_set_mask(dun_cycle_t *cycle, uint64_t mask);
uint32_t dun_cycle_get_bucket_count(const dun_cycle_t *cycle);
uint64_t dun_cycle_get_capacity(const dun_cycle_t *cycle);
uint64_t dun_cycle_get_byte_size(const dun_cycle_t *cycle);
uint8_t *dun_cycle_get_bucket(dun_cycle_t *cycle, uint32_t bucket);

// ---------------------------------------------------------------------------------------
// One 512-byte bucket. A count byte above 42 reads as 42 and is written back as 42.

uint32_t dun_cycle_bucket_get_count(uint8_t *bucket);
static inline bool dun_cycle_bucket_is_full(uint8_t *bucket) { return dun_cycle_bucket_get_count(bucket) > 41; }
uint64_t dun_cycle_bucket_get_key(const uint8_t *bucket, uint32_t slot);
uint32_t dun_cycle_bucket_get_cluster(const uint8_t *bucket, uint32_t slot);
// Appends; a full bucket loses its slot-0 entry to the new one (Debug line when logged).
void dun_cycle_bucket_add(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t key);
// Removes the slot matching both; later slots move down. `report`: a Debug line when missing.
bool dun_cycle_bucket_remove(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t key, bool report);
// Moves the entry of `slot` to the end of the used slots.
void dun_cycle_bucket_promote(uint8_t *bucket, uint32_t slot);

// ---------------------------------------------------------------------------------------
// Entries of a whole cycle.

// Into the first bucket from the home bucket that is not full; a full cycle loses the home
// bucket's slot 0. Cluster 0 asserts ("Cluster none.").
void dun_cycle_insert(dun_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t key);
void dun_cycle_insert_array(dun_cycle_t *cycle, log_t *log, const dun_cycle_entry_t *records, uint64_t count);
// The bucket holding the pair, or DUN_CYCLE_NOT_FOUND.
uint32_t dun_cycle_find(dun_cycle_t *cycle, uint32_t cluster, uint64_t key);
// With back-shift of entries that overflowed past the emptied bucket.
bool dun_cycle_remove(dun_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t key, bool report);
uint64_t dun_cycle_remove_array(dun_cycle_t *cycle, log_t *log, const dun_cycle_entry_t *records, uint64_t count,
                                bool report);
uint64_t dun_cycle_get_entry_count(dun_cycle_t *cycle);
// The removal over `count` consecutive buckets (a cycle's, or a compact array), with the
// back-shift: the bucket the pair left, or DUN_CYCLE_NOT_FOUND.
uint32_t dun_cycle_buckets_remove(uint8_t *buckets, uint32_t count, log_t *log, uint32_t cluster, uint64_t key);
// The lookup of cycles kept in memory, over `count` consecutive buckets (a cycle's, or a
// compact array): from the key's home bucket while the buckets are full, asking `match` (may
// be NULL) for each slot with the key. A hit sets *cluster and, with `promote`, moves the slot
// to the end of its bucket. *bucket: the last bucket looked at, or the home bucket after
// `count` full ones: where an insert of the key belongs.
errstack_t *dun_cycle_buckets_lookup(uint8_t *buckets, uint32_t count, log_t *log, const void *hash, uint64_t key,
                                     dun_cycle_match_fn match, void *match_data, bool promote, bool *found,
                                     uint32_t *cluster, uint32_t *bucket);
// Re-places every entry in a fresh copy of the cycle; the number placed.
uint64_t dun_cycle_rehash(dun_cycle_t *cycle, log_t *log, const dun_settings_t *settings);

// ---------------------------------------------------------------------------------------
// I/O on the index disk array (block n is cycle n). A read past the end of the files reads
// zeros (an empty cycle or bucket) with a Warning. After a failed read the cycle in memory is
// undefined.

// Reads cycle `number` and repairs its header (number, bit count at most 32, bucket count
// from the settings, mask cut to its bits).
errstack_t *dun_cycle_read(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                           const dun_settings_t *settings, dun_cycle_t *cycle, uint32_t number);
errstack_t *dun_cycle_write(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics, dun_cycle_t *cycle);
// Writes `cycle` over `before`, the image of the same cycle as it stands on disk, so that a
// power cut never loses an entry that both hold: when entries moved between buckets (a
// removal's back-shift), the buckets that received them are written and synced before the
// buckets they left. Without `before` this is dun_cycle_write.
errstack_t *dun_cycle_write_over(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                 const dun_cycle_t *before, dun_cycle_t *cycle);
// One 512-byte bucket; a given BLOB budget is charged one bucket read.
errstack_t *dun_cycle_read_bucket(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                  dun_blob_budget_t *budget, uint8_t *bucket, uint32_t number, uint32_t bucket_number);
errstack_t *dun_cycle_write_bucket(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                   uint8_t *bucket, uint32_t number, uint32_t bucket_number);

// How a bucket read charges a BLOB budget (operation 2, "IndexBucketReads"). The budget
// module installs its charge here; until then a given budget is not charged.
typedef void (*dun_cycle_budget_charge_fn)(dun_blob_budget_t *budget, int operation);
void dun_cycle_set_budget_charge(dun_cycle_budget_charge_fn charge);

// ---------------------------------------------------------------------------------------
// Buffers of whole cycles, read and written in one buffered call.

// Code 10008 with "Internal reference #<site>." when memory is short.
errstack_t *dun_cycle_buffer_create(log_t *log, const char *site, const dun_settings_t *settings, uint64_t capacity,
                                    dun_cycle_buffer_t **out);
void dun_cycle_buffer_destroy(dun_cycle_buffer_t *buffer);
dun_cycle_t *dun_cycle_buffer_get(dun_cycle_buffer_t *buffer, uint64_t index);
errstack_t *dun_cycle_buffer_read(trm_buffered_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                  const dun_settings_t *settings, dun_cycle_buffer_t *buffer, uint32_t first,
                                  uint32_t count);
errstack_t *dun_cycle_buffer_write(trm_buffered_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                   dun_cycle_buffer_t *buffer, uint32_t first, uint32_t count);
// The first `count` cycles, one at a time in ascending order of their own numbers.
errstack_t *dun_cycle_buffer_write_sorted(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                          dun_cycle_buffer_t *buffer, uint32_t count);

// ---------------------------------------------------------------------------------------
// Sifting and merging. Neither does I/O or fails. The random generator is the index's,
// shared by all its sifts: draws from it are serialised here.

// Drops a share of the entries by IndexSiftMethod_ and IndexSiftStrength_; returns how many
// went. *sifted: entries the index would have kept were lost.
uint64_t dun_cycle_sift(dun_cycle_t *cycle, log_t *log, const dun_settings_t *settings, trm_random_t *random,
                        bool *sifted);
// Joins `sibling` into `target`, sifting both first as far as the joined cycle must fit
// `threshold` (below the capacity).
void dun_cycle_merge(dun_cycle_t *target, dun_cycle_t *sibling, log_t *log, const dun_settings_t *settings,
                     trm_random_t *random, uint64_t threshold, bool *sifted);
