// dunmere/lib/dun_delete_blob.h: dropping references of a stored BLOB on a local pool. A tag
// stored n times carries n references, possibly over several BLOB records; a counted delete
// drops some of them, record by record, and a delete-all drops every one. A record whose count
// reaches 0 leaves the BLOB tree and the references its blocklets hold in the clusters are
// given back (dun_release.h). Both run as one shared-write operation of the transaction, under
// the tag's Delete lock, between an open and a close of the BLOB in the session journal.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;

typedef struct dun_delete_request {
    dun_blob_tag_t tag;    // the pool's tag width
    uint32_t amount;       // references to drop (at least 1); a delete-all ignores it
    uint8_t no_compact;    // leave emptied clusters uncompacted; allowed while compaction is off
    uint8_t wait;          // wait for the tag's Delete lock instead of failing with 10019
} dun_delete_request_t;

// Observed values published on the transaction's observe object while a delete runs.
#define DUN_DELETE_OBSERVE_TAG "BLOB Tag"
#define DUN_DELETE_OBSERVE_AMOUNT "Deletion Amount"
#define DUN_DELETE_OBSERVE_REFERENCES "BLOB References"

// Drops `amount` references of the tag. Code 5 when the tag is missing, 8 when the amount is
// above its reference count (nothing changed), 10019 when the tag is busy and the request does
// not wait, 17 while compaction is disabled unless the request sets no-compact. A tenured BLOB
// is left as it is and the call succeeds. `deletion` (may be NULL) gets length x references
// dropped added to its first counter.
errstack_t *dun_delete_blob(dun_transaction_t *transaction, log_t *log, const dun_delete_request_t *request,
                            dun_statistics_operation_t *deletion);
// Drops every reference of every record of the tag (code 5 when it has none).
errstack_t *dun_delete_blob_all(dun_transaction_t *transaction, log_t *log, const dun_delete_request_t *request,
                                dun_statistics_operation_t *deletion);
