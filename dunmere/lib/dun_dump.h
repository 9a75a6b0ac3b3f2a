// dunmere/lib/dun_dump.h: the dumpers, one per dump type, each writing through a dump context
// (dun_dump_context.h). Only the metrics and the BLOBs report write text; every other dumper
// takes its checked arguments and succeeds without writing anything. The Dump transaction
// (dun_trans_dump.h) checks the arguments; a dumper that reads the store gets the session's
// local transaction (NULL where there is none). Besides the dump types: the second BLOB dumper
// of the blocklet quarantine's BLOB dump, and the check the BLOBs report makes of each BLOB it
// reads.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_header dun_blob_header_t;
typedef struct dun_dump_context dun_dump_context_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_transaction dun_transaction_t;

// "Tag": `tag_width` bytes of tag.
errstack_t *dun_dump_tag(dun_dump_context_t *context, dun_transaction_t *transaction, const void *tag,
                         uint64_t tag_width, bool list_meta_data, bool cluster_info);
// The blocklet quarantine's second BLOB dumper, after the "Tag" dumper.
errstack_t *dun_dump_blob(dun_dump_context_t *context, const dun_blob_t *blob);
// What the BLOBs report checks of each BLOB it reads, before its line is made.
errstack_t *dun_dump_blob_check(const dun_blob_header_t *header);

// "BLOBSReport": the BLOBs report of the session's pool, of one BLOB (`tag_text`, its tag in
// hexadecimal) or, with NULL, of all; code 10017 when the client cancelled meanwhile.
errstack_t *dun_dump_blobs_report(dun_dump_context_t *context, dun_session_handle_t *session, const char *tag_text);
// "Metrics": the metrics table, reset after the copy with `reset`.
errstack_t *dun_dump_metrics(dun_dump_context_t *context, bool reset);

errstack_t *dun_dump_all_blocklets(dun_dump_context_t *context, dun_transaction_t *transaction, bool dump_data,
                                   bool list_meta_data, uint32_t minimum_references);
// `clusters`: u32 cluster numbers, not empty.
errstack_t *dun_dump_blob_list(dun_dump_context_t *context, dun_transaction_t *transaction, const array_t *clusters);
errstack_t *dun_dump_blob_tree_stats(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_blob_tree_free_list(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_blob_tree(dun_dump_context_t *context, dun_transaction_t *transaction, bool nodes);
// `hash_width` bytes of blocklet hash.
errstack_t *dun_dump_blocklet(dun_dump_context_t *context, dun_transaction_t *transaction, const void *hash,
                              uint64_t hash_width, uint32_t cluster, bool dump_data, bool list_meta_data);
errstack_t *dun_dump_cluster(dun_dump_context_t *context, dun_transaction_t *transaction, uint32_t cluster,
                             bool dump_data, bool list_meta_data);
errstack_t *dun_dump_cluster_stats(dun_dump_context_t *context, dun_transaction_t *transaction, bool details);
errstack_t *dun_dump_cluster_cache(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_cluster_cache_index(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_cluster_queue(dun_dump_context_t *context, dun_transaction_t *transaction);
// `clusters`: u32 cluster numbers; empty for all.
errstack_t *dun_dump_cluster_table(dun_dump_context_t *context, dun_transaction_t *transaction, bool entire_table,
                                   const array_t *clusters);
errstack_t *dun_dump_cluster_header_log(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_cluster_header_index(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_cycle(dun_dump_context_t *context, dun_transaction_t *transaction, uint32_t cycle,
                           bool list_cycle_data, bool dump_cycle_cache);
// `hash_text`: the blocklet hash as the client wrote it.
errstack_t *dun_dump_find_blocklet(dun_dump_context_t *context, dun_transaction_t *transaction, const char *hash_text);
errstack_t *dun_dump_index_tree(dun_dump_context_t *context, dun_transaction_t *transaction, bool dump_array,
                                bool dump_graph, uint32_t value);
errstack_t *dun_dump_retrieve_queue(dun_dump_context_t *context, dun_transaction_t *transaction);
errstack_t *dun_dump_work_queue(dun_dump_context_t *context, dun_transaction_t *transaction);
