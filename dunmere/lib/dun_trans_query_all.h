// dunmere/lib/dun_trans_query_all.h: QueryAllBLOBs, both halves: a batch of a store's BLOBs with
// their attributes, in tag order from a start tag (inclusive).
//
// Request: channel 0 "QueryAllBLOBs", channel 1 the start tag (absent: from the first tag),
// channel 2 the number of records wanted (u32). Reply: the error on channels 0 and 1; channel 2
// the tag width (u32); channel 3 the record count (u32, only without an error); then one field
// per channel, record i at index i of each: 4 the tags back to back, 5 reference counts (u32),
// 6 lengths (u64), 7 flags (u32), 8 unique clusters, 9 lowest and 10 highest cluster (u32),
// 11 data positions (u64). All integers big-endian. A listing that reaches the store's end
// writes one further, uncounted record: an empty tag, zeros and a position of all ones.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_blob_attr.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_session_handle dun_session_handle_t;

// Client half: pushes one attributes object per counted record onto `queue`. A reply whose
// width or count channel is not exactly 4 bytes, or whose channels 4 to 6 hold fewer than the
// counted records, is 10021; channels 7 to 11 may be short (older servers): their fields are
// then 0, the position all ones.
errstack_t *dun_trans_query_all_blobs(transaction_t *transaction, const void *start_tag, uint64_t start_length,
                                      uint32_t count, dun_blob_attr_queue_t *queue);

// Server half over the connection's session handle; returns the loop's result (0, or 2 when
// the connection failed).
int dun_trans_query_all_blobs_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
