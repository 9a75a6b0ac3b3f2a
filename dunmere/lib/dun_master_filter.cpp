// The master filter and the filter framework's start and finish.
#include "dunmere/lib/dun_master_filter.h"

#include <stdint.h>

#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"

// Runs a stream's buffers through a filter object that is built late. Create only captures the
// settings, the log and a copy of the context; the first find-next call builds the filter from
// them, and later buffers go to that same object until the destroy. The framework's own start must
// come before that first buffer.
errstack_t *dun_master_filter_initialise(void) {
    dun_filter_framework_initialise();
    return nullptr;
}

void dun_master_filter_finalise(void) { dun_filter_framework_finalise(); }

void dun_master_filter_check(const dun_master_filter_t *master) {
    if (master == nullptr) {
        // The return keeps the guard reads below from touching a NULL pointer should the failure
        // macro come back.
        TRM_FAIL("dun_master_filter_check: Master filter is NULL.");
        return;
    }
    if (master->head_guard != DUN_MASTER_FILTER_GUARD_HEAD) TRM_FAIL("dun_master_filter_check: Master filter MAG1.");
    if (master->tail_guard != DUN_MASTER_FILTER_GUARD_TAIL) TRM_FAIL("dun_master_filter_check: Master filter MAG2.");
}

dun_master_filter_t *dun_master_filter_create(const dun_settings_t *settings, uint8_t filter_type,
                                              const rope_t *context, log_t *log) {
    auto *master = static_cast<dun_master_filter_t *>(trm_mem_alloc(sizeof(dun_master_filter_t)));
    master->head_guard = DUN_MASTER_FILTER_GUARD_HEAD;
    const int64_t window = dun_settings_get_integer(settings, DUN_SETTING_FilterScanWindow);
    // A negative setting selects the widest window: -1 becomes 4294967295, while 4096 stays 4096.
    // A larger value keeps its low 32 bits, so 4294967297 becomes 1.
    master->scan_window = window < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(window);
    master->skip_length = static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_FilterSkipLength));
    master->log = log;
    master->filter_type = filter_type;
    master->filter = nullptr;
    // The filter is built later than this call, so the text is cloned; the caller's rope need not
    // live until the first buffer.
    master->context = context != nullptr ? rope_clone(context) : nullptr;
    master->enabled_mask = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_DisabledFilters));
    master->tail_guard = DUN_MASTER_FILTER_GUARD_TAIL;
    return master;
}

void dun_master_filter_find_next(dun_master_filter_t *master, const void *data, uint64_t length, array_t *locations) {
    TRM_ASSERT(length <= static_cast<uint64_t>(INT64_MAX), "dun_master_filter_find_next: length too large.");
    TRM_ASSERT(locations != nullptr, "NULL locations array.");
    // Runs once per master filter, so the values captured at create hold for the whole stream.
    if (master->filter == nullptr) {
        master->filter = dun_filter_create(master->context, master->filter_type, master->scan_window,
                                           master->skip_length, master->log);
        dun_filter_set_enabled_mask(master->filter, master->enabled_mask);
    }
    dun_filter_find_next(master->filter, data, length, locations);
}

void dun_master_filter_reset(dun_master_filter_t *master) {
    dun_master_filter_check(master);
    // Before the first buffer there is no filter and so no position to forget.
    if (master->filter != nullptr) dun_filter_reset(master->filter);
}

void dun_master_filter_destroy(dun_master_filter_t *master) {
    dun_master_filter_check(master);
    // The filter was built from this context rope, so it goes first and the rope after it.
    if (master->filter != nullptr) dun_filter_destroy(master->filter);
    if (master->context != nullptr) rope_destroy(master->context);
    // The dead values are the bitwise complements of the live guards, so neither can pass for a
    // live one.
    master->head_guard = DUN_MASTER_FILTER_DEAD_HEAD;
    master->tail_guard = DUN_MASTER_FILTER_DEAD_TAIL;
    trm_mem_free(master);
}
