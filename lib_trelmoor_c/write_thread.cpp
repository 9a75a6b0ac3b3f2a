// The write worker.
#include "lib_trelmoor_c/write_thread.h"

#include <new>

#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

constexpr uint64_t kIdle = 1;
constexpr uint64_t kBusy = 0;

void worker_loop(void *argument) {
    auto *worker = static_cast<write_thread_t *>(argument);
    while (!worker->stop.load() && !worker->error.load()) {
        mutex_variable_wait_equal(worker->awake, kBusy);
        if (worker->stop.load()) {
            break;
        }
        if (worker->buffer == nullptr) {
            TRM_FAIL("write_thread: Buffer is NULL!");
        }
        errstack_t *error = sysop_file_write(worker->context, nullptr, 0, worker->file, worker->buffer, worker->length);
        worker->error_stack = error;
        if (error != nullptr) {
            worker->error.store(true);
        }
        mutex_variable_set(worker->awake, kIdle);
    }
    trm_thread_exit();
}

void release(write_thread_t *worker) {
    if (worker->awake != nullptr) {
        mutex_variable_destroy(worker->awake);
    }
    if (worker->error_stack != nullptr) {
        es_destroy(worker->error_stack);
    }
    worker->head_guard = WRITE_THREAD_DEAD_HEAD;
    worker->tail_guard = WRITE_THREAD_DEAD_TAIL;
    worker->~write_thread_t();
    trm_mem_free(worker);
}

}  // namespace

void write_thread_check(const write_thread_t *worker) {
    if (worker == nullptr) {
        TRM_FAIL("write_thread_check: Thread is NULL.");
        return;
    }
    if (worker->head_guard != WRITE_THREAD_GUARD_HEAD) {
        TRM_FAIL("write_thread_check: Mag1.");
    }
    if (worker->tail_guard != WRITE_THREAD_GUARD_TAIL) {
        TRM_FAIL("write_thread_check: Mag2.");
    }
}

errstack_t *write_thread_create(write_thread_t **out, iostat_t *context, file_object_t *file) {
    *out = nullptr;
    auto *worker = new (trm_mem_alloc(sizeof(write_thread_t))) write_thread_t();
    worker->head_guard = WRITE_THREAD_GUARD_HEAD;
    worker->tail_guard = WRITE_THREAD_GUARD_TAIL;
    worker->context = context;
    worker->file = file;
    errstack_t *error = sysop_mutex_variable_create(context, nullptr, kIdle, "write thread awake variable",
                                                    &worker->awake);
    if (error == nullptr) {
        error = sysop_thread_launch(context, nullptr, worker_loop, worker, "write_thread", &worker->thread);
    }
    if (error != nullptr) {
        release(worker);
        return error;
    }
    *out = worker;
    return nullptr;
}

void write_thread_write(write_thread_t *worker, const void *buffer, uint64_t length) {
    write_thread_check(worker);
    if (mutex_variable_get(worker->awake) != kIdle) {
        TRM_FAIL("write_thread_write: Attempt to write when thread is busy.");
        return;
    }
    if (worker->error.load()) {
        TRM_FAIL("write_thread_write: Attempt to write when thread is in error.");
        return;
    }
    worker->buffer = buffer;
    worker->length = length;
    mutex_variable_set(worker->awake, kBusy);
}

errstack_t *write_thread_wait(write_thread_t *worker) {
    write_thread_check(worker);
    if (!worker->error.load()) {
        mutex_variable_wait_equal(worker->awake, kIdle);
    }
    errstack_t *error = worker->error_stack;
    worker->error_stack = nullptr;
    return error;
}

uint64_t write_thread_length(write_thread_t *worker) {
    write_thread_check(worker);
    return worker->length;
}

void write_thread_destroy(write_thread_t *worker) {
    write_thread_check(worker);
    worker->stop.store(true);
    mutex_variable_set(worker->awake, kBusy);
    trm_thread_join(worker->thread);
    release(worker);
}
