// lib_trelmoor_c/trm_quarantine.h: setting damaged data aside instead of destroying it. A
// manager owns a top directory with a byte quota and an optional limit on the number of
// events. Code that finds damage opens an event (a directory of its own, named after the
// program, the process, the time and a counter) and moves a damaged file into it ("preserve")
// or writes a memory buffer there ("attach"). Each capture leaves a data file and a text file
// saying what was captured, from where, and for which event: "00-preserve.dat" and
// "00-preserve.txt", "01-attach.dat" and "01-attach.txt", and so on.
//
// Events of one manager may capture from several threads at once (each capture holds the
// manager's mutex shared; usage and event count are atomic); one event belongs to one thread.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_file_path.h"

typedef struct log log_t;
typedef struct mutex_shared mutex_shared_t;

enum : uint32_t {
    TRM_QUARANTINE_GUARD_HEAD = 0x6BE9A46D,
    TRM_QUARANTINE_GUARD_TAIL = 0x982616FE,
    TRM_QUARANTINE_DEAD_HEAD = 0x94165B92,
    TRM_QUARANTINE_DEAD_TAIL = 0x67D9E901,
    TRM_QUARANTINE_EVENT_GUARD_HEAD = 0xE9DE13D7,
    TRM_QUARANTINE_EVENT_GUARD_TAIL = 0x3830C642,
    TRM_QUARANTINE_EVENT_DEAD_HEAD = 0x1621EC28,
    TRM_QUARANTINE_EVENT_DEAD_TAIL = 0xC7CF39BD,
};

enum : int64_t { TRM_QUARANTINE_EVENTS_UNLIMITED = -1 };

typedef struct trm_quarantine {
    uint32_t head_guard;
    trm_file_path_t top;            // the top directory, ending in '/'
    uint64_t quota;                 // bytes allowed below the top directory
    trm_atomic64_t usage;           // signed: bytes below the top directory as counted here
    mutex_shared_t *mutex;          // "Quarantine top-level quota.": held shared by each capture
    trm_atomic64_t event_count;     // signed: event directories below the top directory
    int64_t event_limit;            // or TRM_QUARANTINE_EVENTS_UNLIMITED
    uint32_t tail_guard;
} trm_quarantine_t;

typedef struct trm_quarantine_event {
    uint32_t head_guard;
    trm_quarantine_t *manager;
    rope_t directory_name;
    rope_t event_name;
    uint64_t captured;              // bytes this event added to the manager's usage
    trm_file_path_t directory;      // top + directory name + '/'; empty until it exists
    uint32_t capture_count;         // the next capture's index
    uint32_t tail_guard;
} trm_quarantine_event_t;

// Creates the top directory with its missing levels and measures what it already holds.
errstack_t *trm_quarantine_create(log_t *log, const char *top_directory, uint64_t quota, int64_t event_limit,
                                  trm_quarantine_t **out);
// Open events must be closed first.
void trm_quarantine_destroy(trm_quarantine_t *manager);
int64_t trm_quarantine_get_usage(const trm_quarantine_t *manager);
void trm_quarantine_check(const trm_quarantine_t *manager);

// Code 50010 "Exceeded limit for creating quarantine events." when the limit is reached.
errstack_t *trm_quarantine_event_create(trm_quarantine_t *manager, log_t *log, const char *event_name,
                                        trm_quarantine_event_t **out);
// Removes the directory of an event that captured nothing; *captured (when not NULL) gets the
// bytes the event added (data and text files).
void trm_quarantine_event_close(trm_quarantine_event_t *event, log_t *log, uint64_t *captured);
// Moves the file at `path` into the event. Over the quota: code 50007, the file stays.
errstack_t *trm_quarantine_event_preserve_file(trm_quarantine_event_t *event, log_t *log, const char *description,
                                               const char *path);
// Stores a copy of the bytes in the event. Over the quota: code 50007.
errstack_t *trm_quarantine_event_attach_data(trm_quarantine_event_t *event, log_t *log, const char *description,
                                             const void *data, uint64_t size);
void trm_quarantine_event_check(const trm_quarantine_event_t *event);

// Tests only: the clock that names event directories, so that a test can make two events ask
// for the same name. NULL restores the local time of day.
typedef struct dt_tv dt_tv_t;
typedef void (*trm_quarantine_clock_fn)(dt_tv_t *now);
void trm_quarantine_set_clock(trm_quarantine_clock_fn clock);
