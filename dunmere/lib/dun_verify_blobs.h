// dunmere/lib/dun_verify_blobs.h: the BLOB checks, which hold a BLOB's blocklet list against the
// clusters its blocklets lie in, and the statistics one BLOB instance contributes.
//
// A check works inside an operation the caller has begun on a local transaction, through that
// transaction's cluster view. Corruption comes back as code 6 and a missing BLOB as code 5; the
// checks gather these findings and go on, and stop at the first error with another code. Every
// checked instance is left with its flag "Possibly Corrupt" set when the check found
// corruption, cleared when it found none. Records are looked up in the order of the clusters'
// headers on disk, one cluster held at a time, each (cluster, hash) pair once per batch.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_iterator dun_blob_iterator_t;
typedef struct dun_cluster_view dun_cluster_view_t;

// Checks one BLOB instance (which the caller holds with a Write lock). `fast` looks only into
// clusters whose cluster table flag "corrupt" is set; `verify_blocklets` first verifies every
// blocklet of each cluster with decompression. The two may not both be set.
errstack_t *dun_verify_blob_blocklets(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                      dun_statistics_t *statistics, dun_blob_t *blob, bool fast,
                                      bool verify_blocklets);
// Checks every instance of a tag: code 5 when there is none, code 6 only when no instance
// checked clean.
errstack_t *dun_verify_blob_tag(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, const void *tag,
                                dun_statistics_t *statistics, bool fast, bool verify_blocklets);
// Checks every tag the iterator yields (without verify_blocklets); *status becomes 1 when a tag
// had no clean instance. Code 10017 when the observer cancels; code 7 on an analysis pool
// unless fast.
errstack_t *dun_verify_blob_lists(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                  dun_blob_iterator_t *tags, dun_statistics_t *statistics, trm_observe_t *observe,
                                  uint32_t *status, bool fast);
// Adds what one BLOB instance contributes to the pool's statistics.
void dun_verify_blob_statistics(dun_blob_t *blob, log_t *log, const dun_settings_t *settings,
                                dun_statistics_t *statistics);

// The check records of one batch: how many fit VerifyBufferSize_ bytes, at least 1 and at most
// the BLOB's blocklet count.
uint64_t dun_verify_blob_batch_size(const dun_settings_t *settings, uint64_t blocklets);

// Tests: how many cluster lookups (distinct cluster and hash pairs of a batch) and cluster
// check-outs the BLOB checks of this process have made.
uint64_t dun_verify_blob_lookup_count(void);
uint64_t dun_verify_blob_checkout_count(void);

// ---------------------------------------------------------------------------------------
// The "verify BLOBs" job (work-queue type SBF): the fast BLOB check over every BLOB (or, in
// recovery, the BLOBs the master journal names), one batch of at least VerifyBLOBsBatchSize
// BLOBs per execution, every instance of a tag in the same batch. Corruption it finds is logged
// and does not fail the job; any other error ends it and is delivered to every waiter. It runs
// in a transaction of its own, made at its first execution; its started and finished times go
// to DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME and _FINISHED_TIME (the latter only when it
// ends without an error). VerifyBLOBsThreadCount and VerifyBLOBsBatchSize of 0 count as 1.

typedef struct dun_verify_blobs dun_verify_blobs_t;

enum : uint32_t {
    DUN_VERIFY_BLOBS_GUARD_HEAD = 0x14E38C21,
    DUN_VERIFY_BLOBS_GUARD_TAIL = 0x73A6CC48,
    DUN_VERIFY_BLOBS_DEAD_HEAD = 0xEB1C73DE,
    DUN_VERIFY_BLOBS_DEAD_TAIL = 0x8C5933B7,
};

// Counts the BLOBs the job will visit. The error slot (or NULL) becomes the first waiter slot.
errstack_t *dun_verify_blobs_create(dun_dunmere_t *pool, bool recovery, log_t *log, errstack_t **error_slot,
                                    dun_verify_blobs_t **out);

// The work-queue callbacks of type SBF (the constructor registers them).
uint32_t dun_verify_blobs_execute(void *item, log_t *log);
int dun_verify_blobs_compare(void *existing, void *incoming);
void dun_verify_blobs_merge(void *existing, void *incoming);
void dun_verify_blobs_progress(void *item, uint64_t *done, uint64_t *remaining);
void dun_verify_blobs_destroy(void *item, log_t *log);

// Tests: the BLOBs the job has checked.
uint64_t dun_verify_blobs_get_checked(dun_verify_blobs_t *item);
