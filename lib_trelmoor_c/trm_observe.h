// lib_trelmoor_c/trm_observe.h: observe objects: small tables of named text values that a
// running activity publishes about itself ("Percent Complete", a transaction's byte counts)
// for a monitor to read, print, log or ship over the network. Values are set directly or made
// on demand by observation functions that observers register; trm_observe_update runs them
// all. An object attached to another gathers that object's values on update.
//
// Every operation holds the object's mutex for its whole work, producers included: a producer
// runs under the observe object's mutex and may take its own object's mutex, never the other
// way round.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct mutex_variable mutex_variable_t;

enum : uint32_t {
    TRM_OBSERVE_GUARD_HEAD = 0x9ACC1095,
    TRM_OBSERVE_GUARD_TAIL = 0xD2470B16,
    TRM_OBSERVE_DEAD_HEAD = 0x6533EF6A,
    TRM_OBSERVE_DEAD_TAIL = 0x2DB8F4E9,
};

enum {
    TRM_OBSERVE_NAME_SIZE = 81,     // at most 80 characters and the terminator
    TRM_OBSERVE_VALUE_SIZE = 128,   // at most 127 characters and the terminator
    TRM_OBSERVE_CAPACITY = 16,      // value entries made room for at creation
};

// One value entry: 209 bytes, the same bytes as travel in observation data.
typedef struct trm_observe_entry {
    char name[TRM_OBSERVE_NAME_SIZE];
    char value[TRM_OBSERVE_VALUE_SIZE];
} trm_observe_entry_t;
static_assert(sizeof(trm_observe_entry_t) == 209, "a value entry is 209 bytes");

// Writes the value's text into a zeroed buffer of TRM_OBSERVE_VALUE_SIZE bytes.
typedef errstack_t *(*trm_observe_fn)(void *context, char *buffer);

typedef struct trm_observe {
    uint32_t head_guard;
    trm_mutex_t mutex;              // "observe lock mutex"
    mutex_variable_t *attached;     // "observe attached variable": the observers added
    uint32_t count;                 // value entries in use
    array_t *values;                // trm_observe_entry_t; at least TRM_OBSERVE_CAPACITY long
    array_t *observers;             // observer records
    uint32_t tail_guard;
} trm_observe_t;

// The value name that marks an attached observe object.
#define TRM_OBSERVE_ATTACHED "Observe Attached"

errstack_t *trm_observe_create(trm_observe_t **object);
void trm_observe_destroy(trm_observe_t *object);
// With TRM_CHECK_DEEP also the value count against the table.
void trm_observe_check(const trm_observe_t *object, uint32_t strength);
void trm_observe_clear(trm_observe_t *object);

// Values. A name is found by exact comparison, from the hint onwards and wrapping once round
// the table; a hint at or past the count finds nothing.
void trm_observe_set(trm_observe_t *object, const char *name, const char *value, uint32_t hint);
// A count, set as its decimal text.
void trm_observe_set_count(trm_observe_t *object, const char *name, uint64_t value);
// The entry with the value, or "Unavailable" when the name is not found.
void trm_observe_get(trm_observe_t *object, const char *name, uint32_t hint, trm_observe_entry_t *entry);
// Removes the entry at the hint when its name matches exactly, else the first whose name
// matches in any case; code -1 when there is none.
errstack_t *trm_observe_remove(trm_observe_t *object, const char *name, uint32_t hint);
uint32_t trm_observe_count(trm_observe_t *object);
// The entries in use, in table order, into an array of trm_observe_entry_t.
void trm_observe_names(trm_observe_t *object, array_t *entries);

// Observers and their observation functions (descriptions compare in any case).
void trm_observe_add_observer(trm_observe_t *object, void *context);
void trm_observe_remove_observer(trm_observe_t *object, void *context);
errstack_t *trm_observe(trm_observe_t *object, trm_observe_fn producer, void *context, const char *description,
                        uint32_t hint);
errstack_t *trm_observe_deregister(trm_observe_t *object, void *context, const char *description, bool remove_value,
                                   uint32_t hint);
// Runs every observation and stores its value; an attached object is updated and its values
// copied in.
errstack_t *trm_observe_update(trm_observe_t *object);
// `b` gathers the values of `a` on update; an object gathers from one other at most.
errstack_t *trm_observe_attach(trm_observe_t *a, trm_observe_t *b);
errstack_t *trm_observe_detach(trm_observe_t *a, trm_observe_t *b);

void trm_observe_print(trm_observe_t *object, os_t *stream);   // "name = value" lines
void trm_observe_log(trm_observe_t *object, log_t *log, int level);
