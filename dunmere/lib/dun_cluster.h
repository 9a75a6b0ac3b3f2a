// dunmere/lib/dun_cluster.h: a cluster, a numbered container of blocklets: its header lists the
// blocklets and, while the cluster is complete, its body holds their data one element after
// another from offset 0, without gaps. The cluster decides where a new blocklet's data goes and
// in which form, whether it may still take data, what it reports to the cluster table, how its
// header is written out and read back, and how it compacts, truncates, repairs, verifies and
// salvages itself.
//
// Body elements: plain is a u32 little-endian data length L and the L bytes (stored length
// L + 4); compressed is the word 0xFFFFFFFF and one compressed block of the plain element, never
// larger than L. Placeholders and compacted entries have no element. A body being written is
// padded with 0xFE up to the transfer unit.
//
// A cluster has no lock: it belongs to the thread that has it checked out. Lack of room is not
// an error (the adds return false); damaged data is code 6; misuse is an assertion.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_compress_set.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_cluster_body dun_cluster_body_t;
typedef struct dun_cluster_context dun_cluster_context_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

typedef struct dun_cluster dun_cluster_t;

enum : uint32_t {
    DUN_CLUSTER_GUARD_HEAD = 0xF51798A7,
    DUN_CLUSTER_GUARD_TAIL = 0xD1F31B43,
    DUN_CLUSTER_DEAD_HEAD = 0x0AE86758,
    DUN_CLUSTER_DEAD_TAIL = 0x2E0CE4BC,
    DUN_CLUSTER_OWN_COMPRESSION = 11,   // add_blocklet: use the cluster's own function
};

// Check strengths.
enum : uint32_t {
    DUN_CLUSTER_CHECK_NONE = 0x31EC0A15,
    DUN_CLUSTER_CHECK_BASIC = 0x31EC0A16,
    DUN_CLUSTER_CHECK_FULL = 0x31EC0A17,
};

// What a salvage found: elements taken from the body, header entries the body lacks, and found
// elements the header did not have.
typedef struct dun_cluster_salvage_counts {
    uint32_t found;
    uint32_t not_found;
    uint32_t added;
} dun_cluster_salvage_counts_t;

void dun_cluster_check(const dun_cluster_t *cluster, uint32_t strength);

// Life cycle
dun_cluster_t *dun_cluster_create(uint32_t number, bool complete, const dun_settings_t *settings,
                                  dun_states_t *states);
// As create, on an incomplete cluster.
void dun_cluster_reset(dun_cluster_t *cluster, uint32_t number, bool complete);
errstack_t *dun_cluster_assign(dun_cluster_t *cluster, log_t *log, const dun_cluster_t *source);
void dun_cluster_destroy(dun_cluster_t *cluster);
// The cluster becomes incomplete; a body change pending (bit 4) becomes a header change.
dun_cluster_body_t *dun_cluster_take_body(dun_cluster_t *cluster);
dun_cluster_body_t *dun_cluster_get_body(const dun_cluster_t *cluster);
bool dun_cluster_is_complete(const dun_cluster_t *cluster);
uint64_t dun_cluster_get_body_length(const dun_cluster_t *cluster);
uint64_t dun_cluster_get_data_end(const dun_cluster_t *cluster);
void dun_cluster_set_stored_body_size(dun_cluster_t *cluster, uint64_t size);
uint64_t dun_cluster_get_stored_body_size(const dun_cluster_t *cluster);

// Adding (complete clusters only); false when the blocklet does not fit.
bool dun_cluster_add_blocklet(dun_cluster_t *cluster, dun_statistics_t *statistics, uint32_t compression,
                              const void *data, uint32_t length, uint32_t second_length,
                              const dun_blocklet_hash_t *hash, uint32_t flags, uint32_t reference_count, log_t *log);
// `block` is a compressed block of the plain element, trusted as given.
bool dun_cluster_add_compressed_blocklet(dun_cluster_t *cluster, dun_statistics_t *statistics, const void *block,
                                         uint32_t length, uint32_t second_length, uint32_t compressed_length,
                                         const dun_blocklet_hash_t *hash, uint32_t flags, uint32_t reference_count,
                                         log_t *log);
bool dun_cluster_add_placeholder_blocklet(dun_cluster_t *cluster, log_t *log, uint32_t length, const void *hash,
                                          bool meta_data, uint32_t reference_count);
bool dun_cluster_add_placeholder(dun_cluster_t *cluster, log_t *log, const dun_cluster_blocklet_entry_t *entry);
bool dun_cluster_can_take_blocklet(const dun_cluster_t *cluster, const dun_blocklet_hash_t *hash, uint32_t length);
bool dun_cluster_is_full(const dun_cluster_t *cluster);

// Finding and reading: entry numbers, -1 when not there.
int64_t dun_cluster_find_blocklet(const dun_cluster_t *cluster, const dun_blocklet_hash_t *hash);
int64_t dun_cluster_find_hash_prefix(const dun_cluster_t *cluster, uint64_t prefix);
// One blocklet's data, decompressed and hash-checked; *length (when given) the bytes copied.
errstack_t *dun_cluster_copy_blocklet_data(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                                           uint32_t n, void *destination, uint64_t capacity, uint32_t *length);
errstack_t *dun_cluster_read_blocklets(dun_cluster_t *cluster, log_t *log, trm_compress_set_t decompress,
                                       dun_cluster_context_t *context, dun_cluster_blocklet_request_t *requests,
                                       uint64_t count);
uint32_t dun_cluster_get_number(const dun_cluster_t *cluster);
dun_cluster_header_t *dun_cluster_get_header(const dun_cluster_t *cluster);
dun_cluster_blocklets_t *dun_cluster_get_blocklets(const dun_cluster_t *cluster);
uint32_t dun_cluster_get_blocklet_count(const dun_cluster_t *cluster);
void dun_cluster_get_blocklet_entry(const dun_cluster_t *cluster, uint32_t n, dun_cluster_blocklet_entry_t *entry);
uint32_t dun_cluster_get_compacted_count(const dun_cluster_t *cluster);
void dun_cluster_get_compacted_entry(const dun_cluster_t *cluster, uint32_t n, dun_cluster_blocklet_entry_t *entry);
uint32_t dun_cluster_get_unreferenced_count(const dun_cluster_t *cluster);
uint32_t dun_cluster_get_corrupt_count(const dun_cluster_t *cluster);
uint32_t dun_cluster_count_corrupt_blocklets(const dun_cluster_t *cluster);
bool dun_cluster_has_corrupt_blocklets(const dun_cluster_t *cluster);
bool dun_cluster_take_new_corruption(dun_cluster_t *cluster);
// A new array of dun_blocklet_hash_t.
array_t *dun_cluster_list_unreferenced_hashes(const dun_cluster_t *cluster);
uint32_t dun_cluster_capacity(const dun_settings_t *settings, dun_states_t *states);

// Flags and reference counts
void dun_cluster_update_blocklet_flags(dun_cluster_t *cluster, uint32_t n, uint32_t bits, bool set);
uint32_t dun_cluster_get_reference_count(const dun_cluster_t *cluster, uint32_t n);
void dun_cluster_set_reference_count(dun_cluster_t *cluster, dun_statistics_t *statistics, log_t *log, uint32_t n,
                                     uint32_t count);
uint32_t dun_cluster_increment_references(dun_cluster_t *cluster, dun_statistics_t *statistics, log_t *log,
                                          uint32_t n, uint32_t amount);
// The new count; a count too low to lower is set to 0 and flags the cluster suspect.
uint32_t dun_cluster_decrement_references(log_t *log, dun_cluster_t *cluster, dun_statistics_t *statistics,
                                          uint32_t n, uint32_t amount, dun_statistics_operation_t *operation,
                                          bool *suspect);
// Blocklets carry the rebuild mark while the reference-count rebuild runs.
bool dun_cluster_references_suspect(const dun_cluster_t *cluster);

// Modified state, sequence number and integrity tag
void dun_cluster_set_modified(dun_cluster_t *cluster, uint8_t bits);
void dun_cluster_set_clean(dun_cluster_t *cluster);
bool dun_cluster_is_modified(const dun_cluster_t *cluster);
uint8_t dun_cluster_get_modified(const dun_cluster_t *cluster);
bool dun_cluster_is_verified(const dun_cluster_t *cluster);
uint64_t dun_cluster_get_sequence_number(const dun_cluster_t *cluster);
uint64_t dun_cluster_next_sequence_number(dun_cluster_t *cluster);
uint32_t dun_cluster_get_integrity_tag(const dun_cluster_t *cluster);
void dun_cluster_set_integrity_tag(dun_cluster_t *cluster, uint32_t tag);

// Reuse and flags
bool dun_cluster_has_reuse_room(const dun_cluster_t *cluster);
bool dun_cluster_is_reusable(const dun_cluster_t *cluster);
uint8_t dun_cluster_get_flags(const dun_cluster_t *cluster);
// On the low byte: all the bits set (set true) or none set (set false).
bool dun_cluster_flags_test(uint32_t flags, uint32_t bits, bool set);
uint32_t dun_cluster_flags_update(uint32_t flags, uint32_t bits, bool set);

// Header blocks: `block` is byte 64 of a block of dun_cluster_header_serialised_size bytes.
void dun_cluster_serialise_header(dun_cluster_t *cluster, uint8_t *block);
// The cluster number, or 0 with *failed_part naming "header summary", "blocklet reference" or
// "blocklet main".
uint32_t dun_cluster_verify_serialised_header(const dun_settings_t *settings, dun_states_t *states, log_t *log,
                                              const uint8_t *block, const char **failed_part);
// Loads an incomplete cluster from a verified block. A header whose blocklets break the rules a
// written header keeps, or whose body length is too small for them, is code 6 and leaves the
// cluster empty.
errstack_t *dun_cluster_load_header(dun_cluster_t *cluster, const uint8_t *block);
uint64_t dun_cluster_get_header_memory_size(const dun_settings_t *settings, dun_states_t *states);

// Body operations
void dun_cluster_pad_body(dun_cluster_t *cluster);
void dun_cluster_get_totals(const dun_cluster_t *cluster, uint64_t *uncompressed, uint64_t *stored);
void dun_cluster_reset_totals(dun_cluster_t *cluster);
errstack_t *dun_cluster_quarantine(dun_cluster_t *cluster, trm_quarantine_event_t *event, log_t *log,
                                   const char *label);

// Compaction, truncation and repair
errstack_t *dun_cluster_compact(dun_cluster_t *cluster, dun_statistics_t *statistics, uint64_t *freed, log_t *log);
bool dun_cluster_can_truncate(const dun_cluster_t *cluster);
errstack_t *dun_cluster_truncate(dun_cluster_t *cluster, dun_statistics_t *statistics, uint64_t *freed, log_t *log);
uint64_t dun_cluster_get_live_length(const dun_cluster_t *cluster);
uint64_t dun_cluster_get_truncated_length(const dun_cluster_t *cluster);
// 1: fits now (or blocklet n is not a placeholder, or is compressed); 2: fits after a
// compaction; 0: does not fit.
int dun_cluster_repair_space(const dun_cluster_t *cluster, uint32_t n, uint64_t size);
// Repairs blocklet *n with its plain data; *n may change (a repaired placeholder moves to the
// end). False, after logging why, when it could not.
bool dun_cluster_repair_blocklet(dun_cluster_t *cluster, log_t *log, uint32_t *n, const void *data, uint32_t length);
bool dun_cluster_repair_blocklet_compressed(dun_cluster_t *cluster, log_t *log, uint32_t *n, const void *block,
                                            uint32_t size, uint32_t length);
// *n is -1 when the cluster no longer holds the hash.
void dun_cluster_repair_blocklet_by_hash(dun_cluster_t *cluster, log_t *log, int64_t *n,
                                         const dun_blocklet_hash_t *hash, const void *data, uint32_t length,
                                         bool *repaired);

// Verification, salvage and header reconstruction
errstack_t *dun_cluster_complete(dun_cluster_t *cluster, log_t *log, dun_cluster_body_t *body, bool repair);
// The caller keeps the body when an error is returned.
errstack_t *dun_cluster_attach_body(dun_cluster_t *cluster, log_t *log, dun_statistics_t *statistics,
                                    dun_cluster_body_t *body, bool repair, dun_cluster_salvage_counts_t *counts);
errstack_t *dun_cluster_verify(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                               bool verify_content);
// How many of the blocklets the cluster's header places in a body (placeholders aside; *total)
// read back from `body` as their hashes say: which of two bodies a header describes. The
// cluster needs no body of its own; those found damaged get the corrupt flag, so each body is
// judged against a header of its own.
uint32_t dun_cluster_count_described_blocklets(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                                               const dun_cluster_body_t *body, uint32_t *total);
// Gives the cluster a header built from the body alone; the cluster takes the body.
errstack_t *dun_cluster_reconstruct_header(log_t *log, uint32_t number, dun_cluster_body_t *body,
                                           dun_cluster_t *cluster, dun_statistics_t *statistics);
