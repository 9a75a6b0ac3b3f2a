// The waiter slots of the verify jobs and the delivery of their errors.
#include "dunmere/lib/dun_work_entry_common.h"

#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Passes a verify job's error to the callers waiting for it, or to the log when there are none.
// Each waiter array holds addresses of callers' error variables, so those variables must stay
// valid while the array can still be used. Merging takes the job's mutex itself, while delivery
// takes no lock.
void work_entry_log(log_t *log, errstack_t *error) {
    DUN_LOG(log, LOG_LEVEL_WARNING, "%s", es_text(error, ES_LAYOUT_ONE_LINE));
}

}  // namespace

array_t *dun_work_entry_waiters_create(errstack_t **slot) {
    if (slot == nullptr) return nullptr;
    *slot = nullptr;
    array_t *waiters = array_create(sizeof(errstack_t **));
    // The element is the slot's address itself, hence the extra pointer level when elements are
    // read back.
    array_append(waiters, &slot);
    return waiters;
}

void dun_work_entry_waiters_destroy(array_t *waiters) {
    if (waiters != nullptr) array_destroy(waiters);
}

void dun_work_entry_deliver_error(errstack_t *error, array_t *waiters, log_t *log) {
    if (waiters == nullptr) {
        work_entry_log(log, error);
        return;
    }
    const uint64_t count = array_get_length(waiters);
    TRM_ASSERT(count != 0, "Empty array.");
    for (uint64_t i = 0; i < count; ++i) {
        errstack_t **slot = *static_cast<errstack_t ***>(array_get_element(waiters, i));
        TRM_ASSERT(*slot == nullptr, "!NULL error stack.");
        *slot = es_copy(error);
    }
}

void dun_work_entry_log_error(errstack_t *error, log_t *log) {
    work_entry_log(log, error);
    es_destroy(error);
}

void dun_work_entry_merge_waiters(array_t *incoming, trm_mutex_t *mutex, const errstack_t *recorded,
                                  array_t **waiters) {
    if (incoming == nullptr) return;
    const uint64_t count = array_get_length(incoming);
    TRM_ASSERT(count != 0, "Empty array.");
    trm_mutex_lock(mutex);
    if (*waiters == nullptr) *waiters = array_create(sizeof(errstack_t **));
    for (uint64_t i = 0; i < count; ++i) {
        errstack_t **slot = *static_cast<errstack_t ***>(array_get_element(incoming, i));
        if (recorded != nullptr) {
            TRM_ASSERT(*slot == nullptr, "!NULL error stack.");
            *slot = es_copy(recorded);
        }
        // A slot filled just above is appended too, so delivering to this array again would trip
        // the assertion; a later error goes to dun_work_entry_log_error.
        array_append(*waiters, &slot);
    }
    // Emptied but not destroyed: the slots now belong to one array only, and the caller still has
    // to free this one.
    array_clear(incoming);
    trm_mutex_unlock(mutex);
}
