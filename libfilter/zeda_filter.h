// libfilter/zeda_filter.h: the filter library's entry point. Each filter of the library has a
// descriptor that fills its registration record; the descriptor table lists them in the
// registration order (which is also the order of the DisabledFilters option text). The store
// library does not know this library: a program that links both hands zeda_filter_register_all
// to dun_filter_set_library before the store library starts.
#pragma once
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"

// Fills one registration record (zeroed by the caller) with a filter's values and operations.
typedef void (*zeda_filter_descriptor_fn)(dun_filter_registration_t *registration);

// Walks the descriptor table in order, hands a freshly filled record for each descriptor to
// the callback, and returns the last callback's result (0 when the table is empty). A
// dun_filter_library_fn.
int zeda_filter_register_all(dun_filter_register_fn callback);

// The descriptor table itself, in registration order and ended by NULL.
const zeda_filter_descriptor_fn *zeda_filter_descriptor_table(void);
