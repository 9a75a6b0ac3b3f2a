// dunmere/lib/dun_flush.h: writing a chosen set of an open pool's in-memory parts to disk (and
// optionally emptying their caches afterwards), and the Flush transaction that lets an
// administrator ask a server's pool for it.
//
// A set is a u32 of the type bits below; only the eleven low bits are valid. The flush runs
// its steps in a fixed order (BLOB tree, index, states, statistics, reference count journal,
// cluster cache, secondary cluster cache, cluster table, cluster header index, cluster queue),
// each only when its bit is set, and keeps going after a failure: every step's error is merged
// into the result. It takes no lock of its own; each part locks itself.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_session_handle dun_session_handle_t;

enum : uint32_t {
    DUN_FLUSH_BLOB_TREE = 0x001,
    DUN_FLUSH_INDEX = 0x002,
    DUN_FLUSH_STATES = 0x004,
    DUN_FLUSH_STATISTICS = 0x008,
    DUN_FLUSH_CLUSTER_TABLE = 0x010,
    DUN_FLUSH_SECONDARY_CLUSTER_CACHE = 0x020,   // refused: code 7
    DUN_FLUSH_CLUSTER_HEADER_INDEX = 0x040,
    DUN_FLUSH_REFERENCE_COUNT_JOURNAL = 0x080,   // refused: code 7
    DUN_FLUSH_CLUSTER_CACHE = 0x100,
    DUN_FLUSH_CLUSTER_QUEUE = 0x200,
    DUN_FLUSH_BLOB_TREE_ALL = 0x400,
    DUN_FLUSH_ALL = 0x75E,                       // every bit but the BLOB tree and the refused two
    DUN_FLUSH_TYPE_LIMIT = 0x800,                // the first invalid set
};

// Flushes (or, with `empty`, flushes and empties) the parts of the open pool named in `types`;
// a set of 0 does nothing. With `verbose`, each step logs "Flushing \"<name>\" ..." (or
// "Emptying ...") before and "Flushed." or "Flush failed." after it. A set of
// DUN_FLUSH_TYPE_LIMIT or more is a programming error.
errstack_t *dun_flush(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *log, bool verbose);

// The flush of a local transaction's operation: holds the pool's access in shared-read mode
// (exclusive operations wait for it) around a verbose dun_flush; a failure gets "Error
// flushing the Dunmere." pushed. The pool must be open.
errstack_t *dun_flush_transaction(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *log);

// Asserts "Unknown flush type: %u." for a set of DUN_FLUSH_TYPE_LIMIT or more.
void dun_flush_check_types(uint32_t types);
// The name of one type bit; any other value asserts "Invalid flush type  %u.".
const char *dun_flush_type_name(uint32_t type);
// The name of a set into an empty rope: "All" for DUN_FLUSH_ALL, else the names of its bits in
// increasing order joined by ", " (empty for the empty set). Bits at or above the limit are
// not named.
void dun_flush_types_name(uint32_t types, rope_t *name);

// Writes the statistics file when one of the tracked statistics moved by more than
// DUN_STATISTICS_SAVE_DISTANCE since the last write.
errstack_t *dun_dunmere_save_statistics_if_changed(dun_dunmere_t *pool, log_t *log);

// ---------------------------------------------------------------------------------------
// The Flush transaction

// Client half: checks the set (dun_flush_check_types), sends "Flush", the set as a u32
// big-endian and "Yes" or "No", and returns the server's error reply.
errstack_t *dun_trans_flush(transaction_t *transaction, uint32_t types, bool empty);
// Server half, inside a session: a channel 1 of anything but 4 bytes is the empty set, only
// "Yes" exactly on channel 2 empties. A set of DUN_FLUSH_TYPE_LIMIT or more flushes nothing
// and is answered with code 8; the server goes on. The flush is dun_flush_transaction on the
// session's pool. Returns 0 when the reply went out, 2 when the connection failed.
int dun_trans_flush_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
// The pool flush the server half calls: dun_flush_transaction unless a test puts another in its
// place to see the requests; NULL restores dun_flush_transaction.
typedef errstack_t *(*dun_trans_flush_pool_fn)(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *log);
void dun_trans_flush_set_pool_flush(dun_trans_flush_pool_fn flush);
