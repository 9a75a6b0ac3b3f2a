// dunmere/lib/dun_filter_registrar.h: the process-wide registry of data filters: the
// reference list of known filter names and types, the registrar of registered filters, the
// magic scanners built from them at start-up, and the option text of the setting
// DisabledFilters (dun_filter_options.h).
//
// Start-up and shut-down run once per process on one thread, from the store library's start
// and finish (dun_master_filter_initialise / _finalise). In between the registrar and the
// scanners never change and are read by any number of filter objects without a lock.
// Inconsistent registrations are programming errors and end the process.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_options.h"

typedef struct trm_scanner trm_scanner_t;

// The registration callback handed to the filter library: checks and registers one filter.
// Returns 0.
typedef int (*dun_filter_register_fn)(const dun_filter_registration_t *registration);
int dun_filter_register(const dun_filter_registration_t *registration);

// A filter library's entry: hands each of its filters to `register_filter`, in registration
// order.
typedef int (*dun_filter_library_fn)(dun_filter_register_fn register_filter);
// The store library names no filter library: a program that links one hands its entry in
// before the store library starts. Without one, start-up registers no filter. NULL takes it
// back.
void dun_filter_set_library(dun_filter_library_fn library);

// Start-up: checks the reference list, creates the registrar, lets the filter library handed
// in (or the test hook, when set) register, and builds the scanners. Shut-down undoes it and
// may be called again.
void dun_filter_framework_initialise(void);
void dun_filter_framework_finalise(void);
void dun_filter_initialise(void);
void dun_filter_finalise(void);

// Test programs register filters of their own (such as the reserved "null") through this
// hook, which start-up calls in place of the filter library, so that a test decides exactly
// which filters exist. The shipped library never sets it.
typedef void (*dun_filter_test_hook_fn)(dun_filter_register_fn register_filter);
void dun_filter_set_test_hook(dun_filter_test_hook_fn hook);

// The reference list: rows of (name, type), ended by a row whose name is NULL.
typedef struct dun_filter_reference {
    const char *name;
    uint8_t type;
} dun_filter_reference_t;
const dun_filter_reference_t *dun_filter_reference_list(void);

// Registrar queries (indexes are registration order).
uint64_t dun_filter_registration_count(void);
const dun_filter_registration_t *dun_filter_registration_get(uint64_t index);
const dun_filter_registration_t *dun_filter_registration_find_type(uint8_t type);   // NULL when none
bool dun_filter_registration_index_of_type(uint8_t type, uint64_t *index);
bool dun_filter_registration_name_exists(const dun_filter_registration_t *registration);
bool dun_filter_registration_type_exists(uint8_t type);
bool dun_filter_registration_magic_exists(const uint8_t *magic, uint8_t length);

// True unless the name is one of the reserved test names "playback", "random", "unknown",
// "null" and "none" (compared exactly).
bool dun_filter_is_selectable(const char *name);
// "unfiltered" for type 1, else the name of the first registration of the type, else
// "unknown".
const char *dun_filter_type_name(uint8_t type);

// The scanners built at start-up (NULL / 0 when no filter registered).
const trm_scanner_t *dun_filter_all_magic_scanner(void);
// The registration index of needle `needle` of the all-magic scanner.
uint64_t dun_filter_needle_registration(uint64_t needle);
const trm_scanner_t *dun_filter_registration_scanner(uint64_t index);
bool dun_filter_scanners_exist(void);
// The largest header_length of all registrations: the size of an engine's partial-header
// buffer.
uint32_t dun_filter_largest_header_length(void);
