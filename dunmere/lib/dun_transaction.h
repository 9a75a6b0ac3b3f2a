// dunmere/lib/dun_transaction.h: a local transaction on an open pool. Every piece of work on
// a local pool runs inside one: it owns a session journal (an entry in the master journal
// from its first change on) and a cluster view (its window on the cluster cache). Each operation inside it is bracketed
// by begin and end, which take and give back an access lock of the pool's access object; at
// most one operation at a time. Finishing flushes what the transaction wrote and frees the
// record, also when the flush fails (finishing is also how a transaction is cancelled).
//
// A transaction is used by one thread at a time and has no lock of its own.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_access_lock dun_access_lock_t;
typedef struct dun_session_journal dun_session_journal_t;
typedef struct dun_cluster_view dun_cluster_view_t;

enum : uint32_t {
    DUN_TRANSACTION_GUARD_HEAD = 0xB8D0C1F5,
    DUN_TRANSACTION_GUARD_TAIL = 0x99A7F5B0,
    DUN_TRANSACTION_DEAD_HEAD = 0x472F3E0A,
    DUN_TRANSACTION_DEAD_TAIL = 0x66580A4F,
};

typedef struct dun_transaction {
    uint32_t head_guard;
    dun_dunmere_t *pool;
    dun_session_journal_t *journal;
    dun_cluster_view_t *view;
    trm_observe_t *observe;       // the session's progress observer; NULL at creation
    dun_access_lock_t *lock;      // NULL while not in an operation
    bool read_only;               // cleared once an operation begins in a mode other than shared read
    uint32_t tail_guard;
} dun_transaction_t;

void dun_transaction_check(const dun_transaction_t *transaction);

// Opens a session journal and a cluster view over the pool's cluster cache; neither writes
// to disk, so a transaction that only reads starts on a full disk. A failure gets "Error starting new transaction." and leaves nothing behind.
errstack_t *dun_transaction_create(dun_dunmere_t *pool, log_t *log, dun_transaction_t **out);
// Ends an operation still running (logged at level Assert), flushes, gives the view's clusters
// back and destroys the view and the session journal; the record is freed in every case. The
// first error gets "Error finishing transaction.".
errstack_t *dun_transaction_finish(dun_transaction_t *transaction, log_t *log);

// Takes an access lock (dun_access.h modes, kinds and waits): 10010 "Already in operation."
// when one is held, the termination error with code 10017 when the process is stopping. A
// mode other than shared read makes the transaction a writer.
errstack_t *dun_transaction_begin_operation(dun_transaction_t *transaction, log_t *log, void *unused,
                                            uint32_t mode, uint32_t kind, uint32_t wait);
// Not in an operation is a programming error.
void dun_transaction_end_operation(dun_transaction_t *transaction);
bool dun_transaction_in_operation(const dun_transaction_t *transaction);
// Waits until every operation admitted before the call has ended; call it outside an
// operation (the caller's own would count).
errstack_t *dun_transaction_wait_operations(dun_transaction_t *transaction, log_t *log);

dun_dunmere_t *dun_transaction_get_dunmere(const dun_transaction_t *transaction);
dun_session_journal_t *dun_transaction_get_session_journal(const dun_transaction_t *transaction);
dun_cluster_view_t *dun_transaction_get_cluster_view(const dun_transaction_t *transaction);
trm_observe_t *dun_transaction_get_observe(const dun_transaction_t *transaction);
void dun_transaction_set_observe(dun_transaction_t *transaction, trm_observe_t *observe);

// A writer flushes its cluster view and then (only when that worked) its session journal, a
// reader only the session journal; then the pool: a writer's cluster table (and the BLOB tree
// when ReplicateDeferBlobTreeFlush is 1), and always the states and the statistics. The first
// error is kept and the later steps still run.
errstack_t *dun_transaction_flush(dun_transaction_t *transaction, log_t *log);

// The pool flush a transaction calls (dun_flush.h types): dun_flush unless a test puts another
// in its place to see the sets asked for; NULL restores dun_flush.
typedef errstack_t *(*dun_transaction_pool_flush_fn)(dun_dunmere_t *pool, log_t *log, uint32_t types);
void dun_transaction_set_pool_flush(dun_transaction_pool_flush_fn flush);
