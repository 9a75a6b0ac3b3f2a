// dunmere/lib/dun_master_filter.h: the master filter, the small wrapper through which the
// BLOB parser filters one stream: it reads the filter settings once, creates the filter object
// on the first buffer and hands each buffer on. Also the store library's start and finish
// hooks of the filter framework.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_filter dun_filter_t;

enum : uint32_t {
    DUN_MASTER_FILTER_GUARD_HEAD = 0xDE0AF6F7,
    DUN_MASTER_FILTER_GUARD_TAIL = 0x93B40F4D,
    DUN_MASTER_FILTER_DEAD_HEAD = 0x21F50908,
    DUN_MASTER_FILTER_DEAD_TAIL = 0x6C4BF0B2,
};

typedef struct dun_master_filter {
    uint32_t head_guard;
    uint32_t scan_window;     // FilterScanWindow, low 32 bits (a negative value: 0xFFFFFFFF)
    uint32_t skip_length;     // FilterSkipLength, low 32 bits
    log_t *log;
    uint8_t filter_type;
    dun_filter_t *filter;     // created on the first buffer
    rope_t *context;          // own copy of the context text, or NULL
    uint64_t enabled_mask;    // DisabledFilters
    uint32_t tail_guard;
} dun_master_filter_t;

// The store library's start and finish: start-up and shut-down of the filter framework
// (registration of every filter of the filter library, and the magic scanners). Start-up
// reports every fault as an assertion, so the error stack is always NULL; the library start
// combines it with its own like its other steps. A second start without a finish between is
// fatal; finish may be repeated.
errstack_t *dun_master_filter_initialise(void);
void dun_master_filter_finalise(void);

// Cannot fail. The context text is copied.
dun_master_filter_t *dun_master_filter_create(const dun_settings_t *settings, uint8_t filter_type,
                                              const rope_t *context, log_t *log);
// Processes the next buffer of the stream and appends its location records.
void dun_master_filter_find_next(dun_master_filter_t *master, const void *data, uint64_t length, array_t *locations);
// The stream jumps to another BLOB offset.
void dun_master_filter_reset(dun_master_filter_t *master);
void dun_master_filter_destroy(dun_master_filter_t *master);
void dun_master_filter_check(const dun_master_filter_t *master);
