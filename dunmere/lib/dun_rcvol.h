// dunmere/lib/dun_rcvol.h: the online reference-count verify, which rebuilds every blocklet's
// reference count from the BLOBs while the pool stays open. The phase lives in the pool state
// DUN_STATES_RCVOL_PHASE so that the verify resumes after a restart; the rest of the engine asks
// here whether reference counts may be trusted.
//
// A run prepares the pool under an exclusive operation (every blocklet of the selected clusters
// gets the rebuild mark and count 0, every BLOB the flag "References required"), then queues the
// rebuild job on the pool's work queue. Its slices add each flagged BLOB's references back and
// clear the flag; its finish moves to "Verifying cluster table" and runs the cluster table
// verify, which returns the phase to "Idle". Each phase is stored before the next step's work
// starts, and each BLOB's flag records what the rebuild still has to do. The phase words, and
// the question whether counts may be trusted, are dun_rcvol_phase.h.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_rcvol_phase.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_transaction dun_transaction_t;

enum : uint32_t {
    DUN_RCVOL_GUARD_HEAD = 0x69DA7205,
    DUN_RCVOL_GUARD_TAIL = 0x2E8B22F7,
    DUN_RCVOL_DEAD_HEAD = 0x96258DFA,
    DUN_RCVOL_DEAD_TAIL = 0xD174DD08,
};

// One step of the verify on a transaction that is not in an operation: prepares the pool when
// the phase asks for it, then queues the rebuild job (or, in the "Verifying cluster table"
// phase, the job that only finishes). `clusters` (u32 elements, or NULL for all) limits the
// rebuild to those clusters and to clusters an earlier run prepared. Code 8 for a cluster
// number that is 0 or past the cluster limit, for a list while resuming, and for a list while
// the pool's counts are in doubt; 10019 when the pool cannot be held exclusively. With `resume`
// clear, a pool already prepared is left as it is. `statistics` (may be NULL) are the live
// statistics the rebuild keeps up to date. The job number is written to *job when given (0:
// nothing was queued).
errstack_t *dun_rcvol_run(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics,
                          const array_t *clusters, bool resume, uint64_t *job);

// The job's work-queue callbacks (type RCVOL); dun_rcvol_run registers them.
uint32_t dun_rcvol_execute(void *job, log_t *log);
int dun_rcvol_compare(void *existing, void *incoming);
void dun_rcvol_merge(void *existing, void *incoming);
void dun_rcvol_progress(void *job, uint64_t *done, uint64_t *remaining);
void dun_rcvol_finish(void *job, log_t *log);
