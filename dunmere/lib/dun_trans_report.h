// dunmere/lib/dun_trans_report.h: the report transactions, both halves.
//
// "Report" and "ReportSet" carry a report record of one kind; "BLOBReport" pages through the
// BLOBs of the store in tag order, at most 1000 records a reply; "ConnectionsReport" carries the
// server's connection counts. Every reply starts with the error record on channels 0 and 1.
//
// A BLOBReport record is 73 bytes plus the tag, big-endian: tag length (u32), position (u64),
// BLOB references (u32), blocklet references (u32), length (u64), two zero u64, blocklet count
// (u64), unique clusters, first and last cluster (u32 each), sequence (u64), the flag byte and
// the tag. A request names a start tag (channel 1, empty for the first BLOB) and a skip count
// (channel 2): the server passes over at most that many leading records that carry the start
// tag, and the first record with another tag is the first of the reply.
#pragma once
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_types.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_server dun_server_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_report dun_report_t;

enum : uint32_t {
    DUN_TRANS_BLOB_REPORT_BATCH = 1000,   // records in one reply at most
    DUN_TRANS_BLOB_RECORD_FIXED = 73,     // a record's bytes before its tag
    DUN_TRANS_BLOB_REPORT_TAG_LIMIT = 32, // the longest tag a request or record carries
};

// The four times a report carries: pool created, last structure upgrade, pool opened, server
// start; 0 is not known.
typedef struct dun_report_times {
    dt_t created;
    dt_t last_upgrade;
    dt_t opened;
    dt_t server_start;
} dun_report_times_t;

// Client half of "Report" for the kind (DUN_REPORT_TYPE_*, not BLOBs).
errstack_t *dun_trans_report_client(transaction_t *transaction, uint32_t kind, dun_report_t *report);
// Server half of "Report" (set 0) and "ReportSet" (set 1); returns 0, or 2 when the
// connection failed.
int dun_trans_report_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                            dun_server_t *server, int set);

// Client half of "BLOBReport". `records` (an array of dun_report_blob_record_t) is created only
// when the count is not 0 (the caller destroys it); a reply error leaves the count and the times
// 0 and the other outputs as they were. A reply that breaks the record layout is 10021.
errstack_t *dun_trans_blob_report_client(transaction_t *transaction, log_t *log, const std::string &start_tag,
                                         uint32_t skip, array_t **records, uint64_t *tag_length, uint32_t *count,
                                         dun_report_times_t *times, rope_t *pool_name);
// Server half of "BLOBReport" on the session's local transaction; returns 0, or 2 when the
// connection failed.
int dun_trans_blob_report_server(transaction_t *transaction, log_t *log, dun_transaction_t *local,
                                 dun_server_t *server);
// The text of the observation "Report Current BLOB": the iterator's current tag in hexadecimal.
errstack_t *dun_trans_report_current_blob(void *iterator, char *buffer);

// Client half of "ConnectionsReport": *entries is a new array of dun_config_count_entry_t
// (free each with dun_config_count_entry_free, then the array).
errstack_t *dun_trans_connections_report_client(transaction_t *transaction, dt_t *server_time, array_t **entries);
int dun_trans_connections_report_server(transaction_t *transaction, log_t *log, dun_server_t *server);
