// dunmere/lib/dun_trans_dump.h: Dump, both halves: a human-readable picture of one internal
// structure of a store, run on the server and streamed back as text while it runs.
//
// Request: channel 0 "Dump"; channels 3 to 9 one argument each; channel 1 the dump type, written
// last; every channel ended. Reply: channel 0 the dump text, channels 1 and 2 the error (code,
// then the error stack), channel 3 the diagnostics tuple of the dump, sent even when it failed.
// While the dump runs the client may end channel 2 with "Cancel".
//
// Of the 22 types only "Metrics" and "BLOBSReport" write text in this server; every other type
// has its arguments checked and recorded and then succeeds without text.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/errstack.h"

typedef struct dg_tuple dg_tuple_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct transaction transaction_t;
typedef struct dun_session_handle dun_session_handle_t;

enum : uint32_t {
    DUN_TRANS_DUMP_FIRST_ARGUMENT = 3,
    DUN_TRANS_DUMP_MAX_ARGUMENTS = 7,   // channels 3 to 9
};

// Client half: the dump text goes to `output`; the server's diagnostics tuple is added to
// `diagnostics` when it is given. A client whose process is told to terminate sends "Cancel"
// once and reads on until the server ends. More than 7 arguments is a programming error.
errstack_t *dun_trans_dump(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, const char *type,
                           const std::vector<std::string> *arguments);

// The same with the arguments of each type built from typed parameters.
errstack_t *dun_trans_dump_tag(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                               const std::string &tag, bool list_meta_data, bool cluster_info);
// An empty tag reports every BLOB.
errstack_t *dun_trans_dump_blobs_report(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                        const std::string &tag);
errstack_t *dun_trans_dump_all_blocklets(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         bool dump_data, bool list_meta_data, uint32_t minimum_references);
errstack_t *dun_trans_dump_blob_list(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                     const std::vector<uint32_t> &clusters);
errstack_t *dun_trans_dump_blob_tree(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, bool nodes);
errstack_t *dun_trans_dump_blocklet(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                    const std::string &hash, uint32_t cluster, bool dump_data, bool list_meta_data);
errstack_t *dun_trans_dump_cluster(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                   uint32_t cluster, bool dump_data, bool list_meta_data);
errstack_t *dun_trans_dump_cluster_stats(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         bool all);
errstack_t *dun_trans_dump_cluster_table(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         bool entire_table, const std::vector<uint32_t> &clusters);
errstack_t *dun_trans_dump_cycle(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, uint32_t cycle,
                                 bool list_cycle_data, bool dump_cycle_cache);
errstack_t *dun_trans_dump_find_blocklet(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         const std::string &hash);
errstack_t *dun_trans_dump_index_tree(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                      bool dump_array, bool dump_graph, uint32_t value);
errstack_t *dun_trans_dump_metrics(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, bool reset);
// The types without arguments: "BLOB-Tree-Stats", "BLOB-Tree-Free-List", "ClusterCache",
// "ClusterCacheIndex", "ClusterQueue", "ClusterHeaderLog", "ClusterHeaderIndex",
// "RetrieveQueue", "WorkQueue".
errstack_t *dun_trans_dump_plain(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                 const char *type);

// Server half over the connection's session; returns 0, or 2 when the connection failed.
int dun_trans_dump_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);

// The BLOBs report of a remote session made by the server as a "BLOBSReport" dump, appended to
// `output`; `tag_text` (hexadecimal, or NULL for every BLOB) names one tag. It serves the
// handle's BLOBs report (dun_handle_report.h), which the library start installs it for.
typedef struct rope rope_t;
errstack_t *dun_trans_dump_blobs_report_handle(dun_session_handle_t *session, rope_t *output, const char *tag_text,
                                               log_t *log);
