// dunmere/lib/dun_cluster_table.h: six state flags for every cluster number of a pool, kept
// on disk as one disk bitmap per flag under "<pool>cluster_table/", so that reusable,
// compactable or corrupt clusters are found without reading cluster headers.
//
// Cluster c lies in run (c - 1) / R at bit (c - 1) % R, R = (ClusterTableBlockSize - 16) * 8.
// Runs are read into a bounded cache of run entries, changed there and written back after a
// number of changes, on eviction and on flush; a set corrupt bit is on disk before the update
// returns. The per-run set-bit counts that the disk bitmaps keep answer most questions
// without reading a run.
//
// A run that reads back damaged never fails an operation: it holds the flag's fill value from
// then on, is rewritten with its true count, and a background table verify is made due (the
// verify-needed flag and state 30), which corrects the run's other clusters from their headers.
//
// One mutex, "cluster table mutex", taken after the allocator's and the reuse table's.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct trm_range_list trm_range_list_t;

enum : uint32_t {
    DUN_CLUSTER_TABLE_GUARD_HEAD = 0xD22F4DB8,
    DUN_CLUSTER_TABLE_GUARD_TAIL = 0xED779BBA,
    DUN_CLUSTER_TABLE_DEAD_HEAD = 0x2DD0B247,
    DUN_CLUSTER_TABLE_DEAD_TAIL = 0x12886445,
    DUN_CLUSTER_TABLE_ITERATOR_GUARD_HEAD = 0xDD57FE69,
    DUN_CLUSTER_TABLE_ITERATOR_GUARD_TAIL = 0xE845520A,
    DUN_CLUSTER_TABLE_ITERATOR_DEAD_HEAD = 0x22A80196,
    DUN_CLUSTER_TABLE_ITERATOR_DEAD_TAIL = 0x17BAADF5,
};

// Update modes: whether a bit that changes is reported as a stale flag.
enum : uint32_t {
    DUN_CLUSTER_TABLE_UPDATE_SILENT = 0x7C21923D,
    DUN_CLUSTER_TABLE_UPDATE_CORRECT = 0x4B4F018E,
    // As CORRECT, except that clearing a set corrupt bit is silent (an empty cluster).
    DUN_CLUSTER_TABLE_UPDATE_CORRECT_EMPTY = 0x26FE25EE,
};

enum : uint8_t { DUN_CLUSTER_TABLE_FLAGS_VALID = 0x3F };

// State 30 once a background table verify has finished; any other value leaves one due.
enum : int64_t { DUN_CLUSTER_TABLE_VERIFY_DONE = 0x0D80313E };

#define DUN_CLUSTER_TABLE_DIRECTORY "cluster_table/"

typedef struct dun_cluster_table dun_cluster_table_t;
typedef struct dun_cluster_table_iterator dun_cluster_table_iterator_t;

// Opens (creating missing files of) the six bitmaps of the pool directory, which ends in '/'.
// With `check_sizes` each data file is cut or grown to the runs that `cluster_limit` needs.
errstack_t *dun_cluster_table_open(dun_cluster_table_t **out, dun_statistics_t *statistics, log_t *log,
                                   const char *pool_directory, dun_settings_t *settings, dun_states_t *states,
                                   bool check_sizes, uint32_t cluster_limit);
// Flushes every flag and closes; the table is freed whatever fails.
errstack_t *dun_cluster_table_destroy(dun_cluster_table_t *table);
void dun_cluster_table_check(const dun_cluster_table_t *table);

errstack_t *dun_cluster_table_flush(dun_cluster_table_t *table);
errstack_t *dun_cluster_table_sync(dun_cluster_table_t *table);

// Sets (value 1) or clears (value 0) the flags of the mask for one cluster.
errstack_t *dun_cluster_table_set_state(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int value,
                                        uint32_t mode);
// Every cluster from first to last; last 0xFFFFFFFF means up to the cluster limit.
errstack_t *dun_cluster_table_set_range(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                                        int value, uint32_t mode);
// Sets the flags of mask & pattern and clears those of mask & ~pattern.
errstack_t *dun_cluster_table_set_flags(dun_cluster_table_t *table, uint32_t cluster, uint8_t pattern, uint8_t mask,
                                        uint32_t mode);
errstack_t *dun_cluster_table_get_flags(dun_cluster_table_t *table, uint32_t cluster, uint8_t *flags);
// Whether any (all = 0) or every (all = 1) flag of the mask is set, reading runs as needed.
errstack_t *dun_cluster_table_get_state(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int all,
                                        int *state);
// The same from cached runs only: 2 when the answer needs a read. Never fails, never reads.
int dun_cluster_table_get_state_cheap(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int all);
errstack_t *dun_cluster_table_correct_state(dun_cluster_table_t *table, uint32_t cluster, uint8_t flag, int value,
                                            int *changed);
// The first cluster in [first, last] for which a flag of the mask has the value; 0 when none.
errstack_t *dun_cluster_table_find(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                                   int value, uint32_t *cluster);
// The run of the flag's file with the most clusters whose bit has the value, not counting the
// excluded clusters (may be NULL); the earliest on a tie. An empty file answers (1, 0) for
// ones and (1, R) for zeros.
errstack_t *dun_cluster_table_find_best_run(dun_cluster_table_t *table, const trm_range_list_t *excluded,
                                            uint8_t flag, int value, uint32_t *first_cluster, uint32_t *count);
// Unlocked: the first cluster of the cluster's run and the cluster's offset in it.
void dun_cluster_table_get_run(const dun_cluster_table_t *table, uint32_t cluster, uint32_t *first_cluster,
                               uint32_t *offset);
errstack_t *dun_cluster_table_pin_range(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flag,
                                        int pinned);
// Corrects to 0 the flag of every cluster above `cluster` that the flag's file holds.
errstack_t *dun_cluster_table_clear_after(dun_cluster_table_t *table, uint32_t cluster, uint8_t flag, int *changed);
void dun_cluster_table_release_clean(dun_cluster_table_t *table);

uint32_t dun_cluster_table_get_cluster_limit(const dun_cluster_table_t *table);
uint32_t dun_cluster_table_get_run_length(const dun_cluster_table_t *table);
bool dun_cluster_table_get_verify_needed(const dun_cluster_table_t *table);
void dun_cluster_table_clear_verify_needed(dun_cluster_table_t *table);
uint64_t dun_cluster_table_get_disk_size(dun_cluster_table_t *table);
// The bytes the cached runs' bitmaps take.
uint64_t dun_cluster_table_get_memory_usage(dun_cluster_table_t *table);
// How many runs are cached (tests and memory reports).
uint64_t dun_cluster_table_get_cached_count(dun_cluster_table_t *table);

// Creates "<pool>cluster_table/" and the six bitmaps' files.
errstack_t *dun_cluster_table_create(dun_statistics_t *statistics, log_t *log, const char *pool_directory);
errstack_t *dun_cluster_table_delete(const char *pool_directory);
errstack_t *dun_cluster_table_exists(const char *path, bool *exists);
// The title line of a flag dump for the clusters of the array (u32 elements), or all (NULL).
rope_t *dun_cluster_table_dump_title(const array_t *clusters);

// Walks the clusters that carry any of the flags, in ascending order, up to the cluster limit.
errstack_t *dun_cluster_table_iterator_create(dun_cluster_table_t *table, uint8_t flags,
                                              dun_cluster_table_iterator_t **out);
errstack_t *dun_cluster_table_iterator_next(dun_cluster_table_iterator_t *iterator, uint32_t *cluster);
// The clusters returned so far plus those still to come.
errstack_t *dun_cluster_table_iterator_get_count(dun_cluster_table_iterator_t *iterator, uint32_t *count);
void dun_cluster_table_iterator_destroy(dun_cluster_table_iterator_t *iterator);
