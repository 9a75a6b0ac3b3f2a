// dunmere/lib/dun_compact.h: compaction of a pool's clusters, which gives back the space of
// blocklets that lost their last reference. It walks the clusters the cluster table flags
// "Skipped compaction" in batches; each batch is opened in the transaction's session journal,
// compacted on the calling thread or on "compact_cluster" workers, closed in the journal and
// written by a flush of the cluster view, so that a crash leaves every batch either undone or
// on disk.
//
// A context holds an operation of kind compaction on its transaction from creation to
// destruction: a second compaction of the pool is refused (10019) meanwhile. Only the thread
// that made the context uses it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_transaction dun_transaction_t;

typedef struct dun_compact dun_compact_t;

enum : uint32_t {
    DUN_COMPACT_GUARD_HEAD = 0xA1D1516E,
    DUN_COMPACT_GUARD_TAIL = 0xD0622351,
    DUN_COMPACT_DEAD_HEAD = 0x5E2EAE91,
    DUN_COMPACT_DEAD_TAIL = 0x2F9DDCAE,
    // The client's "K" option: accepted, and it changes nothing.
    DUN_COMPACT_FLAG_K = 0x01,
};

// Totals of a compaction, also sent by the Compact transaction.
typedef struct dun_compact_stat {
    uint64_t bytes_reclaimed;
    uint32_t compactions_performed;
    uint32_t clusters_remaining;
} dun_compact_stat_t;

// Refuses an analysis pool (7), a transaction already in an operation (10010) and a second
// compaction of the pool (10019). With CompactThreadCount 2 or more the workers are started.
errstack_t *dun_compact_create(dun_transaction_t *transaction, uint32_t flags, dun_compact_t **out, log_t *log);
// Compacts up to `batch` flagged clusters. *done once the walk has ended: the flagged clusters
// are exhausted, the client cancelled (10017), or an error is returned. A spent context is
// destroyed, never run again.
errstack_t *dun_compact_run_batch(dun_compact_t *context, uint32_t batch, bool *done);
// Stops the workers and ends the operation; returns an error a worker kept.
errstack_t *dun_compact_destroy(dun_compact_t *context);
// The whole pool in batches of CompactClustersBatchCount_. A process termination while
// batches remain sets *cancelled and is no error; a client's cancel ends it without either.
errstack_t *dun_compact_run(dun_transaction_t *transaction, bool *cancelled, log_t *log);
// The same, adding the clusters compacted and the bytes reclaimed to *clusters and *bytes.
errstack_t *dun_compact_run_counted(dun_transaction_t *transaction, bool *cancelled, uint64_t *clusters,
                                    uint64_t *bytes, log_t *log);

uint32_t dun_compact_get_compaction_count(const dun_compact_t *context);
uint64_t dun_compact_get_reclaimed(const dun_compact_t *context);
// The flagged clusters not attempted yet (failed ones count as attempted); 0 on an error.
errstack_t *dun_compact_get_remaining(dun_compact_t *context, uint32_t *count);
errstack_t *dun_compact_get_stat(dun_compact_t *context, dun_compact_stat_t *stat);
void dun_compact_context_check(const dun_compact_t *context);
