// dunmere/lib/dun_store_parsed.h: the parsed store, which writes one new BLOB into a local pool
// from blocklets parsed and hashed beforehand, one parsed blocklet record at a time, and is where
// the local pool deduplicates. For each blocklet the blocklet matcher looks in the cluster at
// hand, the cluster cache and the blocklet index; a match only references the existing record
// (whose reference count grows), anything else goes into a cluster as a new blocklet and its
// hash into the index. A blocklet whose record reached DuplicateThreshold is copied into a fresh
// cluster; pattern blocklets live in the BLOB record alone.
//
// The store holds one operation of a local transaction from create to destroy, and at most one
// of its three clusters (duplicate, new, lookup) checked out at a time. Lock order: a cycle lock
// first, then a cluster; while a cluster is held the store only try-locks a cycle, and hands the
// cluster back before it waits.
//
// A store is used by one thread at a time and has no lock of its own.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_session_journal dun_session_journal_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_blocklet dun_blob_blocklet_t;
typedef struct dun_blob_budget dun_blob_budget_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;
typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;
typedef struct sgf sgf_t;
// What the pool's blocklet matcher says of one blocklet.
typedef struct dun_local_match {
    bool found;         // the pool holds it, committed
    bool corrupt;       // the copy the pool holds is known to be damaged
    uint32_t cluster;   // where it is held; meaningful only when found
} dun_local_match_t;

enum : uint32_t {
    DUN_STORE_PARSED_GUARD_HEAD = 0xD47E0012,
    DUN_STORE_PARSED_GUARD_TAIL = 0xE47304C0,
    DUN_STORE_PARSED_DEAD_HEAD = 0x2B81FFED,
    DUN_STORE_PARSED_DEAD_TAIL = 0x1B8CFB3F,
    DUN_STORE_PARSED_CLUSTER_LIST_RESERVE = 10240,
    // The pool-wide byte count between two runs of the termination, disk and statistics checks.
    DUN_STORE_PARSED_CHECK_BYTES = 1048576,
};

// Parsed blocklet flag: the hash collided with different data, so matches compare data. The
// other parsed flags are in dun_parsed_blocklet.h.
enum : uint32_t {
    DUN_STORE_PARSED_COLLIDED = 0x01,
    DUN_STORE_PARSED_HOLE_FILL = 0x40,   // a zero blocklet that fills a hole of a non-linear BLOB
};

// BLOB blocklet flags the store sets.
enum : uint8_t {
    DUN_STORE_BLOCKLET_META_DATA = 0x01,
    DUN_STORE_BLOCKLET_NEW = 0x02,
    DUN_STORE_BLOCKLET_BUDGET_LIMITED = 0x04,
    DUN_STORE_BLOCKLET_PATTERN = 0x08,
    DUN_STORE_BLOCKLET_HOLE_FILL = 0x10,
};

// Cluster record flags of a new blocklet, and of the threshold copies.
enum : uint32_t {
    DUN_STORE_RECORD_COLLIDED = 0x01,
    DUN_STORE_RECORD_CORRUPT = 0x02,
    DUN_STORE_RECORD_HAS_COPIES = 0x08,
    DUN_STORE_RECORD_COPY = 0x10,
    DUN_STORE_RECORD_COMPRESSED = 0x20,
    DUN_STORE_RECORD_META_DATA = 0x80,
    DUN_STORE_RECORD_SKIP_COMPRESSION = 0x100,
    DUN_STORE_RECORD_NOT_INDEXED = 0x1000,
    DUN_STORE_RECORD_SKIP_DEDUPLICATION = 0x1200,
    DUN_STORE_RECORD_BUDGET_LIMITED = 0x2000,
    DUN_STORE_RECORD_FILTER_SKIPPED = 0x4000,
    DUN_STORE_RECORD_INCOMPRESSIBLE = 0x10000,
};

// How the new BLOB is stored; given at creation.
typedef struct dun_store_parsed_options {
    // A hash match counts only once the data compares equal; also turns off pattern blocklets
    // and the cluster allocation that looks for the hash.
    bool verify_by_data;
    bool delete_mode;          // passed to the delete a cancel runs
    bool skip_compression;     // new blocklets uncompressed, marked for later compression
    bool skip_deduplication;   // only the cluster at hand is searched; new blocklets are not indexed
    bool filter_skipped;       // the data did not pass the data filters
    bool use_pool_budget;      // the pool's BLOB budget instead of an unlimited one
    uint32_t reference_count;  // references the new BLOB holds; each blocklet reference counts this many
} dun_store_parsed_options_t;

typedef struct dun_store_parsed {
    uint32_t head_guard;
    dun_transaction_t *transaction;   // one operation is held open on it
    dun_dunmere_t *pool;
    dun_cluster_view_t *view;         // the transaction's
    dun_session_journal_t *journal;   // the transaction's
    dun_blob_budget_t *budget;        // owned
    array_t *cluster_list;            // u32 scratch for the matcher's cluster cache search; owned
    dun_store_parsed_options_t options;
    uint32_t reference_count;
    bool skip_compression;            // the option, only when the pool compresses
    bool full_hash;                   // BLOBStoresFullHash is 1
    uint32_t duplicate_cluster_number;
    dun_cluster_t *duplicate_cluster;   // the cluster of the last referenced blocklet
    uint32_t new_cluster_number;
    dun_cluster_t *new_cluster;         // the cluster that receives new blocklets
    uint32_t lookup_cluster_number;
    dun_cluster_t *lookup_cluster;      // the cluster of the last lookup
    uint32_t lowest_cluster;            // nonzero clusters appended so far; 0 until the first
    uint32_t highest_cluster;
    dun_blob_t *blob;                   // the new BLOB; owned until finish or cancel hands it on
    uint64_t current_offset;            // where the next blocklet goes
    uint64_t maximum;                   // highest end offset reached
    bool has_meta_data;
    bool budget_limited;                // a blocklet was stored as new because the budget stopped the search
    bool error_state;                   // a failed add; only destroy is left
    bool finished;                      // stored or cancelled
    bool compact_reuse;                 // StoreCompactClusters is 1
    // Counter 1: input bytes; 2 and 3: bytes added to clusters before and after compression.
    dun_statistics_operation_t statistics;
    uint64_t hole_fill_count;           // appended blocklets with BLOB blocklet flag 0x10
    uint64_t pattern_count;             // 0x08
    uint64_t new_count;                 // 0x02
    dun_blocklet_filter_t *filter;      // the pool's, or NULL
    sgf_t *signature;                   // checks received blocklets against their hash; owned, made on first use
    uint32_t tail_guard;
} dun_store_parsed_t;

void dun_store_parsed_check(const dun_store_parsed_t *store);

// Begins an operation on the transaction (its error comes back unchanged), checks the pool's
// disk usage (10013) and asks the BLOB tree for the new BLOB.
errstack_t *dun_store_parsed_create(dun_transaction_t *transaction, const dun_store_parsed_options_t *options,
                                    log_t *log, dun_store_parsed_t **out);

// ---------------------------------------------------------------------------------------
// Adding. A failed add gets "Error storing BLOB.", hands the decision to the rollback and puts
// the store into the error state (add_known's code-6 failures excepted).

// A blocklet that comes with its data. Its bytes (a compressed blocklet's decoded) are hashed
// before anything is added: data that contradict the hash fail the add with 10021 and never
// enter the pool.
errstack_t *dun_store_parsed_data(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet);
// As dun_store_parsed_data, for a blocklet whose caller hashed these very bytes (decoded, when
// compressed) and found them to match the hash: they are not hashed again.
errstack_t *dun_store_parsed_data_hashed(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet);
// Each element of an array of parsed blocklets, stopping at the first error.
errstack_t *dun_store_parsed_data_array(dun_store_parsed_t *store, log_t *log, const array_t *blocklets);
// A blocklet whose index lookup already happened; with `store_as_new` it is stored without
// another search, as budget limited.
errstack_t *dun_store_parsed_add_after_lookup(dun_store_parsed_t *store, log_t *log,
                                              const dun_parsed_blocklet_t *blocklet, bool store_as_new);
errstack_t *dun_store_parsed_add_array_after_lookup(dun_store_parsed_t *store, log_t *log, const array_t *blocklets);
// A blocklet without data, added only when the pool holds it (*matched); `hint` is a cluster to
// look in first (0: none). No match is no error and adds nothing.
errstack_t *dun_store_parsed_match_hash(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                        uint32_t hint, bool *matched);
// A blocklet known to lie in `cluster`. Absent or corrupt there: code 6 when strict (the store
// stays open); lenient appends it anyway and flags the BLOB "Possibly Corrupt". *corrupt: the
// record there is flagged corrupt.
errstack_t *dun_store_parsed_add_known(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                       uint32_t cluster, bool lenient, bool *corrupt);
// Whether the pool holds the blocklet, and in which cluster (may be NULL); adds nothing.
errstack_t *dun_store_parsed_lookup(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                    bool *matched, uint32_t *cluster);

// ---------------------------------------------------------------------------------------
// Position and the BLOB

// Moves the current offset: the next blocklet may go anywhere still free.
void dun_store_parsed_set_length(dun_store_parsed_t *store, uint64_t offset);
uint64_t dun_store_parsed_get_length(const dun_store_parsed_t *store);
uint64_t dun_store_parsed_get_maximum(const dun_store_parsed_t *store);
uint32_t dun_store_parsed_get_flags(const dun_store_parsed_t *store);
uint64_t dun_store_parsed_get_blocklet_count(const dun_store_parsed_t *store);
dun_blob_t *dun_store_parsed_get_blob(const dun_store_parsed_t *store);
void dun_store_parsed_set_blob_flag(dun_store_parsed_t *store, log_t *log, uint32_t flag, bool on);
// The k-th blocklet (k from 1) that starts at `offset`; *found false, without an error, when
// nothing covers the offset. *more: another follows at the same offset.
errstack_t *dun_store_parsed_find_blocklet_at(dun_store_parsed_t *store, log_t *log, uint64_t offset, uint64_t k,
                                              bool *found, bool *more, dun_blob_blocklet_t *blocklet);
// True when the BLOB has a hole at or after the offset.
bool dun_store_parsed_find_hole(dun_store_parsed_t *store, uint64_t offset, uint64_t *start, uint64_t *length);
// The BLOB's next sequence tag (16 bytes), for the tag calculator's "Sequence" tag.
errstack_t *dun_store_parsed_get_sequence_tag(dun_store_parsed_t *store, log_t *log, uint8_t tag[16]);
// Hands every held cluster back.
errstack_t *dun_store_parsed_release(dun_store_parsed_t *store, log_t *log);

// ---------------------------------------------------------------------------------------
// Steps shared with finish and cancel

// Hands back the duplicate, new and lookup clusters, stopping at the first error.
errstack_t *dun_store_parsed_release_clusters(dun_store_parsed_t *store, log_t *log);
// Releases the clusters, gives the view's unused allocated clusters back and flushes the view;
// the first error is kept.
errstack_t *dun_store_parsed_flush(dun_store_parsed_t *store, log_t *log);
// After a failed add: cancels the store at once for the codes of lost or unusable data.
void dun_store_parsed_rollback(dun_store_parsed_t *store, log_t *log, const errstack_t *error);

// ---------------------------------------------------------------------------------------
// The pool's matcher for one blocklet by hash and length, outside any store: whether it is
// held, where, and whether the copy there is flagged corrupt. `hint` is looked in first.
errstack_t *dun_store_parsed_match_pool(dun_transaction_t *transaction, log_t *log, const void *hash,
                                        uint64_t hash_width, uint64_t length, uint32_t hint,
                                        dun_local_match_t *result);
