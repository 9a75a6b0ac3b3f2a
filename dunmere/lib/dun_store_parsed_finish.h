// dunmere/lib/dun_store_parsed_finish.h: how a parsed store ends, and storing a BLOB by
// reference. Finishing writes the new BLOB into the BLOB tree under its tag, between the
// session journal's open and close of that tag; cancelling gives back every reference the
// partial BLOB holds and deletes it; destroy releases the store and ends its transaction
// operation. Also the store's statistics and summary counts.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_misc.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_store_parsed dun_store_parsed_t;
// The summary counts (dun_store_parsed_summary_t) are defined in dun_misc.h, beside their text.


// Writes the BLOB under `tag` (the pool's tag width). A BLOB with a hole, a store in the error
// state or one already finished are programming errors. The store is finished afterwards,
// whatever happened; a failed flush also rolls back and enters the error state.
errstack_t *dun_store_parsed_finish(dun_store_parsed_t *store, log_t *log, const dun_blob_tag_t *tag);
// Gives back the references of the partial BLOB and deletes it. A disk-full flush (10014) does
// not stop it: the release then walks backwards.
errstack_t *dun_store_parsed_cancel(dun_store_parsed_t *store, log_t *log);
// Finished, or in the error state.
bool dun_store_parsed_is_done(const dun_store_parsed_t *store);
// A copy of the operation statistics; a fresh record while the reference-count rebuild runs.
void dun_store_parsed_get_statistics(const dun_store_parsed_t *store, dun_statistics_operation_t *record);
// Read it before the finish: the BLOB's own counts are gone once the BLOB is handed on.
void dun_store_parsed_get_summary(const dun_store_parsed_t *store, dun_store_parsed_summary_t *summary);
// Requires a finished store or the error state. Ends the transaction operation.
void dun_store_parsed_destroy(dun_store_parsed_t *store, log_t *log);

// Stores the BLOB named by `tag` again by adding `count` references to it. Without `trust` a
// BLOB flagged "Possibly Corrupt" is refused (6), and every blocklet in a cluster flagged
// "Corrupt" must still be there and sound (6). A missing, cancelled or partial BLOB is 5; a pool
// with sequence tags is 7. `header_flag` forces the header write. `record` (may be NULL) gains
// the input bytes.
errstack_t *dun_store_parsed_reference_blob(dun_transaction_t *transaction, log_t *log, const dun_blob_tag_t *tag,
                                            uint32_t count, bool trust, bool verbose, bool header_flag,
                                            dun_statistics_operation_t *record);
