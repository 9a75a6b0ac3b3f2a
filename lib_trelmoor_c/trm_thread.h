// lib_trelmoor_c/trm_thread.h: the library's named threads, each thread's own record (where
// its exception frames live), the main thread, and thread priorities.
//
// A started thread is never detached: its owner joins it, which frees the trm_thread_t.
// Thread functions end with trm_thread_exit, which gives back the thread's record. A thread
// the library did not start (a caller's thread) gets a record with trm_thread_attach and
// gives it back with trm_thread_detach around its use of the library.
#pragma once
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/except.h"

enum : uint32_t {
    TRM_THREAD_GUARD_HEAD = 0x45DFE1B3,
    TRM_THREAD_GUARD_TAIL = 0x56DF31A5,
    TRM_THREAD_DEAD_HEAD = 0xBA201E4C,
    TRM_THREAD_DEAD_TAIL = 0xA920CE5A,

    TRM_THREAD_RECORD_GUARD_HEAD = 0xBCE321AC,
    TRM_THREAD_RECORD_GUARD_TAIL = 0xDA583F0A,
    TRM_THREAD_RECORD_DEAD_HEAD = 0x431CDE53,
    TRM_THREAD_RECORD_DEAD_TAIL = 0x25A7C0F5,
};

enum : uint64_t { TRM_THREAD_STACK_SIZE = 0x80000 };   // 512 KiB
enum { TRM_THREAD_NAME_MAX = 15 };                     // letters, digits and '_'

enum : uint32_t {
    TRM_THREAD_PRIORITY_LOW = 0,
    TRM_THREAD_PRIORITY_MIDDLE = 1,
    TRM_THREAD_PRIORITY_HIGH = 2,
};

typedef void (*trm_thread_fn)(void *argument);

typedef struct trm_thread {
    uint32_t head_guard;
    pthread_t id;
    char name[TRM_THREAD_NAME_MAX + 1];   // empty when none was given
    trm_thread_fn function;
    void *argument;
    uint32_t tail_guard;
} trm_thread_t;

// A thread's own record: its exception context.
typedef struct trm_thread_record {
    uint32_t head_guard;
    ex_context_t context;
    uint32_t tail_guard;
} trm_thread_record_t;

// Starts `function(argument)` on a new thread named by the printf format (NULL: no name; a
// longer name is cut to 15 characters). NULL when the system refuses the thread.
trm_thread_t *trm_thread_create_sized(uint64_t stack_size, trm_thread_fn function, void *argument,
                                      const char *format, ...) __attribute__((format(printf, 4, 5)));
trm_thread_t *trm_thread_create(trm_thread_fn function, void *argument, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void trm_thread_join(trm_thread_t *thread);
// The processors the calling thread may run on: its affinity mask, which it inherits from the
// process (taskset, a container's cpuset); what the machine has online when the mask cannot be
// read; at least 1.
uint32_t trm_thread_usable_processors(void);
// Workers to start beside the calling thread: one for each usable processor but the caller's,
// up to `most`; none on one processor.
uint32_t trm_thread_workers_beside_caller(uint32_t most);
// Ends the calling thread after giving back its record. Does not return.
[[noreturn]] void trm_thread_exit(void);

void trm_thread_set_priority(trm_thread_t *thread, uint32_t priority);
// The scheduling priority chosen for `priority` under a policy with this range.
int trm_thread_priority_value(int minimum, int maximum, uint32_t priority);

const char *trm_thread_name(const trm_thread_t *thread);
pthread_t trm_thread_id(const trm_thread_t *thread);
pthread_t trm_thread_self(void);
bool trm_thread_equal(pthread_t a, pthread_t b);
void trm_thread_once(pthread_once_t *once, void (*function)(void));
void trm_thread_check(const trm_thread_t *thread);

// The calling thread's record.
void trm_thread_attach(void);
void trm_thread_detach(void);
bool trm_thread_is_attached(void);
// The main thread's record for the main thread; the caller's own record when it has one; else
// a record of the calling thread's own that lives as long as the thread.
trm_thread_record_t *trm_thread_context(void);
// The first call ever (or the first since the package stopped) records the caller as the
// main thread.
bool trm_thread_is_main(void);

// Blocks every signal but SIGPROF in the calling thread; threads it starts inherit the mask.
void trm_thread_block_signals(void);

void trm_thread_package_initialise(void);
void trm_thread_package_finalise(void);
