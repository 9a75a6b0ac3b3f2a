// Start and stop of the worker threads.
#include "lib_trelmoor_c/worker_thread.h"

#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_thread.h"

errstack_t *worker_thread_start(iostat_t *context, const char *awake_name, const char *thread_name,
                                trm_thread_fn loop, void *record, mutex_variable_t **awake, trm_thread_t **thread) {
    errstack_t *error = sysop_mutex_variable_create(context, nullptr, WORKER_IDLE, awake_name, awake);
    if (error == nullptr) {
        error = sysop_thread_launch(context, nullptr, loop, record, thread_name, thread);
    }
    return error;
}

void worker_thread_stop(std::atomic<bool> *stop, mutex_variable_t *awake, trm_thread_t *thread) {
    // A job handed over but not yet picked up would otherwise be dropped when the worker sees
    // the stop flag first; every job ends with the worker idle, also a failed one.
    mutex_variable_wait_equal(awake, WORKER_IDLE);
    stop->store(true);
    mutex_variable_set(awake, WORKER_BUSY);
    trm_thread_join(thread);
}
