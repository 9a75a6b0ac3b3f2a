// dunmere/lib/dun_cluster_view.h: a local transaction's window on the pool's cluster cache.
// Every operation of a transaction that reads or changes clusters goes through its view. On
// top of the cache the view hands out clusters with room for new blocklets (from batches of
// numbers that the cluster allocator gives it and the session journal records), remembers the
// clusters the transaction modified so that its flush writes exactly those, and corrects
// cluster table flags that disagree with a cluster's header.
//
// The modified set and its flag change only under the view mutex; the candidates and the fill
// cluster belong to the transaction's thread.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_states dun_states_t;
typedef struct dun_blob_budget dun_blob_budget_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_cache dun_cluster_cache_t;
typedef struct dun_cluster_context dun_cluster_context_t;
typedef struct dun_session_journal dun_session_journal_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

typedef struct dun_cluster_view dun_cluster_view_t;

enum : uint32_t {
    DUN_CLUSTER_VIEW_GUARD_HEAD = 0x822D442B,
    DUN_CLUSTER_VIEW_GUARD_TAIL = 0xC503E396,
    DUN_CLUSTER_VIEW_DEAD_HEAD = 0x7DD2BBD4,
    DUN_CLUSTER_VIEW_DEAD_TAIL = 0x3AFC1C69,
    DUN_CLUSTER_VIEW_MINIMUM_MODIFIED_LIMIT = 1000,
};

// Fails only when the mutex cannot be made.
errstack_t *dun_cluster_view_create(dun_cluster_view_t **out, log_t *log, dun_cluster_cache_t *cache,
                                    const dun_settings_t *settings, dun_statistics_t *statistics,
                                    dun_states_t *states, dun_session_journal_t *journal);
// The transaction must have returned its clusters first.
void dun_cluster_view_destroy(dun_cluster_view_t *view);
void dun_cluster_view_check(const dun_cluster_view_t *view);

// A checked-out cluster with room for the blocklet, or (with `match`) one that already holds it
// (*matched true). A failure leaves no cluster checked out.
errstack_t *dun_cluster_view_allocate_cluster(dun_cluster_view_t *view, log_t *log, const dun_blocklet_hash_t *hash,
                                              bool match, dun_cluster_t **out, bool *matched);
// Gives the candidates back to the allocator and records them closed in the session journal.
errstack_t *dun_cluster_view_return_clusters(dun_cluster_view_t *view, log_t *log);
// Checks the cluster in (check-in flags of the cache); a cluster whose header was modified goes
// into the modified set.
errstack_t *dun_cluster_view_release_cluster(dun_cluster_view_t *view, dun_cluster_t *cluster, uint32_t flags);
// Takes a candidate out of the candidates, marks it not reusable, frees its number and checks it
// in written; the session journal records it closed.
errstack_t *dun_cluster_view_drop_cluster(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster);
// Applies the blocklet filter to one cluster through the cache; a cluster it modified goes into
// the modified set (*modified, when given). With `keep` a cluster left with reclaimable
// blocklets stays in the cache for compaction. A cluster someone holds is left as it is
// (*busy, when given, says so).
errstack_t *dun_cluster_view_update_cluster(dun_cluster_view_t *view, dun_blocklet_filter_t *filter, log_t *log,
                                            uint32_t cluster, dun_statistics_t *statistics, bool keep,
                                            bool *modified, bool *busy = nullptr);
// Writes the clusters the transaction modified. Numbers whose write failed go back into the
// modified set, so a later flush retries them.
errstack_t *dun_cluster_view_flush(dun_cluster_view_t *view, log_t *log);
// Makes the allocator and the cluster table agree with the cluster's header.
errstack_t *dun_cluster_view_correct_flags(dun_cluster_view_t *view, dun_cluster_t *cluster, log_t *log);
errstack_t *dun_cluster_view_get_cluster_state(dun_cluster_view_t *view, uint32_t cluster, uint8_t flags, int all,
                                               bool *state);
errstack_t *dun_cluster_view_get_disk_size(dun_cluster_view_t *view, uint64_t *size);
bool dun_cluster_view_get_rcvol_flag(const dun_cluster_view_t *view);

// Forwarded to the cluster cache.
errstack_t *dun_cluster_view_get_cluster(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint32_t flags,
                                         dun_cluster_t **out);
errstack_t *dun_cluster_view_get_cluster_budget(dun_cluster_view_t *view, log_t *log, dun_blob_budget_t *budget,
                                                uint32_t cluster, uint32_t flags, dun_cluster_t **out);
errstack_t *dun_cluster_view_complete_cluster(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster);
// Fills the blocklet extractor's requests with the named blocklets' data.
errstack_t *dun_cluster_view_get_blocklets(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster,
                                           uint64_t algorithms, dun_cluster_context_t *context, array_t *requests);
// Verifies the cluster's blocklet data; a corrupt body sets *corrupt instead of failing.
errstack_t *dun_cluster_view_read_blocklet(dun_cluster_view_t *view, log_t *log, dun_cluster_context_t *context,
                                           dun_cluster_t *cluster, bool verify_content, bool *corrupt);
// Settles the cluster's temporary body file.
errstack_t *dun_cluster_view_settle_body(dun_cluster_view_t *view, log_t *log, uint32_t cluster);
// Adds the cache's figures to the pool memory table.
void dun_cluster_view_get_memory_usage(dun_cluster_view_t *view, uint64_t *table);
errstack_t *dun_cluster_view_compact_cluster(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster,
                                             uint64_t *freed, bool *compacted);
// The clusters whose cached blocklets start with the hash prefix (u32 elements); how many.
uint32_t dun_cluster_view_lookup_prefix(dun_cluster_view_t *view, const dun_blocklet_hash_t *hash, array_t *clusters);
uint64_t dun_cluster_view_get_index_count(dun_cluster_view_t *view);
// The cached headers; the outs get the pool's object count and the cache index's full flag.
uint64_t dun_cluster_view_get_cache_counts(dun_cluster_view_t *view, uint64_t *pool_count, bool *index_full);
errstack_t *dun_cluster_view_quarantine_header(dun_cluster_view_t *view, trm_quarantine_event_t *event,
                                               uint32_t cluster, log_t *log);
// The cluster's entry in the cluster header log (its log offset): DUN_CLUSTER_HEADER_LOG_NO_OFFSET
// when it has none, or when the cache cannot be opened.
uint32_t dun_cluster_view_get_header_log_entry(dun_cluster_view_t *view, uint32_t cluster);
uint64_t dun_cluster_view_get_cluster_count(dun_cluster_view_t *view);
uint32_t dun_cluster_view_get_cluster_limit(dun_cluster_view_t *view);
errstack_t *dun_cluster_view_open_cache(dun_cluster_view_t *view, log_t *log);
dun_cluster_cache_t *dun_cluster_view_get_cache(const dun_cluster_view_t *view);
// The log the view was made with, for the calls that bring none.
log_t *dun_cluster_view_get_log(const dun_cluster_view_t *view);

// Tests: the candidates, the fill cluster and the modified set.
uint64_t dun_cluster_view_get_candidate_count(const dun_cluster_view_t *view);
uint32_t dun_cluster_view_get_fill_cluster(const dun_cluster_view_t *view);
uint64_t dun_cluster_view_get_modified_count(dun_cluster_view_t *view);
uint64_t dun_cluster_view_get_modified_limit(dun_cluster_view_t *view);
