// dunmere/lib/dun_progress.h: progress of the store's long operations (verification, scrubbing,
// compaction, liberation, index loading...), over the foundation's progress objects. The
// store's own addition is the cancellation check: the process terminating, the connection
// that runs the operation told to terminate, or its client's "Cancel Transaction" request.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_progress.h"

typedef struct log log_t;
typedef struct trm_observe trm_observe_t;

// The observation a client sets to cancel the operation of its transaction; exactly "TRUE"
// cancels.
#define DUN_PROGRESS_CANCEL_OBSERVATION "Cancel Transaction"

void dun_progress_check(const trm_progress_t *progress);
trm_progress_t *dun_progress_create(log_t *log, const char *description, uint64_t total, trm_observe_t *observe);
trm_progress_t *dun_progress_createf(log_t *log, uint64_t total, trm_observe_t *observe, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void dun_progress_set_total(trm_progress_t *progress, uint64_t total);
void dun_progress_start(trm_progress_t *progress);
void dun_progress_update(trm_progress_t *progress, uint64_t done);
// Sets the count, then 10017 when the operation is to stop; on a paced thread it first rests
// for its pace.
errstack_t *dun_progress_check_cancel(trm_progress_t *progress, uint64_t done);
// Paces the long operations the calling thread runs from now on, for maintenance that runs
// beside the pool's clients: at each cancellation check they rest so that they work at most
// `percent` % of the time (100, the default: they never rest). A cancellation of the thread
// or of the process ends a rest at once.
void dun_progress_pace_thread(uint32_t percent);
// The calling thread's cancel flag, NULL when it has none: a byte another thread may set to
// stop the long operations this thread runs at their next cancellation check. A store
// server's connection thread holds its connection's (dun_connection.h), and a worker acting
// for that connection takes the same one.
std::atomic<uint8_t> *dun_progress_thread_cancel_flag(void);
void dun_progress_set_thread_cancel_flag(std::atomic<uint8_t> *flag);
bool dun_progress_thread_cancelled(void);
void dun_progress_finish(trm_progress_t *progress, errstack_t *error);
void dun_progress_destroy(trm_progress_t *progress);
