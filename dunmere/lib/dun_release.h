// dunmere/lib/dun_release.h: giving back the references a BLOB record's blocklets hold in
// their clusters. The release walks the blocklet list in chunks of sort records (DeleteBufferSize_
// bytes of them), visits each cluster of a chunk once, in the order of its entry in the cluster
// header log, lowers the counts, drops the duplicate copies of blocklets whose count fell to the
// deduplication threshold, and compacts clusters that now hold unreferenced blocklets. A
// cancellation by hard termination keeps what was not released in a new, cancelled BLOB record
// (the remainder), so that no reference is lost and none is held twice.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_blocklet_list dun_blob_blocklet_list_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_session_journal dun_session_journal_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;

// Cluster blocklet flags the release reads besides the table's own (dun_cluster_blocklets.h).
enum : uint32_t {
    DUN_RELEASE_HAS_DUPLICATES = 0x08,   // copies of this blocklet exist in other clusters
    DUN_RELEASE_COPY = 0x10,             // this blocklet is such a copy
    DUN_RELEASE_FILTERED = 0x80,         // the blocklet counts as filtered
};

// One blocklet of a chunk (32 bytes).
typedef struct dun_sort_record {
    uint64_t prefix;                 // the first 8 bytes of the blocklet hash
    uint32_t cluster;
    uint32_t header_log_position;    // the cluster's entry in the cluster header log
    uint64_t group_position;         // reverse walks: where the cluster was first met
    uint64_t blocklet_index;         // the blocklet's position in the BLOB
} dun_sort_record_t;

enum : uint64_t {
    DUN_SORT_RECORD_NO_GROUP = ~uint64_t{0},
    DUN_RELEASE_RECORD_BYTES = 32,
};

void dun_sort_record_fill(dun_sort_record_t *record, uint32_t cluster, uint64_t prefix, uint32_t header_log_position,
                          uint64_t blocklet_index);
// Sorts of arrays of sort records ("Invalid array size." for any other element size).
typedef struct array array_t;
void dun_sort_by_cluster_and_hash(array_t *records);
void dun_sort_by_cluster_and_position(array_t *records);
void dun_sort_by_position(array_t *records);
void dun_sort_by_group(array_t *records);

// The blocklets per chunk: DeleteBufferSize_ / 32, at least 1, at most the count.
uint64_t dun_release_chunk_size(uint64_t buffer_bytes, uint64_t count);

// Releases `decrement` references of every blocklet of the record. `blob_references` multiplies
// the statistics and goes into a remainder. `deletion` (may be NULL) receives the clusters'
// deletion figures.
errstack_t *dun_release_blocklets(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_session_journal_t *journal,
                                  dun_blob_t *blob, uint64_t count, uint32_t blob_references, uint32_t decrement,
                                  bool no_compact, bool reverse, bool update_statistics,
                                  dun_statistics_operation_t *deletion, log_t *log);
// Whether a release's error says it was cut short (a hard termination, or a disk found full):
// what it had not released is then kept in a remainder record (when that could be written), and
// the record released is not to be released again.
bool dun_release_cut_short(const errstack_t *error);
// The cancelled parsed store's form: the whole blocklet list, statistics updated.
errstack_t *dun_release_stored_blob(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_session_journal_t *journal,
                                    dun_blob_t *blob, uint32_t blob_references, uint32_t decrement, bool no_compact,
                                    bool reverse, log_t *log);

// Compacts a cluster held through the view, returns it to the view (modified when `modified`)
// and, when its blocklet set changed, removes the index entries of the blocklets it dropped.
// `reclaimed` (may be NULL) gets the bytes the compaction took out of the body.
errstack_t *dun_compact_cluster(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_cluster_t *cluster,
                                bool *compacted, log_t *log, bool modified, uint64_t *reclaimed = nullptr);
// Takes the cluster through the view and compacts it; a cluster that is missing or busy is left
// and reclaims nothing.
errstack_t *dun_compact_cluster_number(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t cluster,
                                       bool *compacted, log_t *log, uint64_t *reclaimed = nullptr);

// A new cancelled BLOB record beside `blob` holding `list` (may be NULL) followed by the
// blocklets of `blob` from `start` to its end, with the two reference counts; saved.
errstack_t *dun_blob_create_remainder(dun_dunmere_t *pool, dun_blob_t *blob, uint64_t start,
                                      const dun_blob_blocklet_list_t *list, uint32_t blob_references,
                                      uint32_t blocklet_references, log_t *log);

// Tests: consulted with the hard-termination flag before each sort record of a chunk (BLOB
// positions first .. first + count - 1), `handled` records of it being done; its answer is the
// code the release fails with there: DUN_ERROR_TERMINATING cancels as a hard termination does,
// DUN_ERROR_NO_SPACE fails as a write on a full disk does, 0 goes on. NULL restores the flag
// alone.
typedef int32_t (*dun_release_cancel_probe_fn)(void *context, uint64_t first, uint64_t count, uint64_t handled);
void dun_release_set_cancel_probe(dun_release_cancel_probe_fn probe, void *context);
