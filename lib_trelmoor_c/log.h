// lib_trelmoor_c/log.h: log objects. A log sends each message to up to four destinations: an
// output stream, syslog, a log file and a callback; the first three each have a threshold
// level and a choice of prefix fields. Identical consecutive lines are folded into a repeat
// notice. Child logs share their root's destinations and mutex and add a prefix of their own;
// a log can count what it receives in a diagnostics record.
//
// Levels are those of low_log.h (0 "Debug_3" .. 10 "Assert", 11 "Silence"). Nothing on the
// logging path allocates, but for the rare move of a full file aside; a message is cut at 511
// characters.
#pragma once
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/link.h"

typedef struct rope rope_t;
typedef struct os os_t;
typedef struct file_object file_object_t;
typedef struct dg_tuple dg_tuple_t;
typedef struct errstack errstack_t;
typedef struct trm_mutex trm_mutex_t;

enum : uint32_t {
    LOG_GUARD_HEAD = 0xFFD0C5F3,
    LOG_GUARD_TAIL = 0xC4F8B10E,
    LOG_DEAD_HEAD = 0x002F3A0C,
    LOG_DEAD_TAIL = 0x3B074EF1,
};

// Destinations (bits of a facility mask).
enum {
    LOG_FACILITY_STREAM = 2,
    LOG_FACILITY_SYSLOG = 4,
    LOG_FACILITY_FILE = 8,
};

// Prefix fields.
enum {
    LOG_FIELD_PREFIX = 0x01,
    LOG_FIELD_FUNCTION = 0x02,
    LOG_FIELD_FILE = 0x04,
    LOG_FIELD_LINE = 0x08,
    LOG_FIELD_THREAD = 0x10,
    LOG_FIELD_LEVEL = 0x20,
    LOG_FIELD_TIME = 0x40,
};

enum {
    LOG_MESSAGE_SIZE = 512,
    LOG_DEFAULT_REPEAT_LIMIT = 1000000,
};

// Called for every message below Silence, whatever the thresholds, under the log's mutex.
typedef void (*log_callback_t)(void *user, int level, const char *identifier, const char *prefix, const char *file,
                               const char *function, int line, const char *message);

typedef struct log {
    uint32_t head_guard;
    uint32_t stream_level;
    uint16_t stream_fields;
    uint32_t syslog_level;
    uint16_t syslog_fields;
    uint32_t file_level;
    uint16_t file_fields;
    trm_mutex_t *mutex;          // "log mutex", shared by a root and its children
    // Destinations: kept by the root; children reach them through it.
    rope_t *identifier;          // NULL: syslog off
    dg_tuple_t *diagnostics;
    os_t *stream;
    bool owns_stream;
    file_object_t *file;
    log_callback_t callback;
    void *callback_user;
    struct log *parent;
    uint64_t child_count;
    link_t children;
    link_t sibling;              // in the parent's children
    rope_t *prefix;              // NULL for a root
    char last_stream[LOG_MESSAGE_SIZE];
    char last_file[LOG_MESSAGE_SIZE];
    uint32_t last_stream_level;
    uint32_t last_file_level;
    uint32_t stream_repeats;
    uint32_t file_repeats;
    uint32_t repeat_limit;
    // Kept by the root: the bound on the attached file (0: none) and what the file holds.
    uint64_t file_limit;
    uint64_t file_bytes;
    uint32_t tail_guard;
} log_t;

log_t *log_create(dg_tuple_t *diagnostics, const char *identifier, os_t *stream);
log_t *log_create_console(const char *identifier);
log_t *log_create_child(log_t *parent, const char *format, ...) __attribute__((format(printf, 2, 3)));
log_t *log_root(log_t *log);
void log_destroy(log_t *log);
void log_destroy_child(log_t *log);
void log_check(const log_t *log);

void log_printf(log_t *log, int level, const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void log_vprintf(log_t *log, int level, const char *file, const char *function, int line, const char *format,
                 va_list args) __attribute__((format(printf, 6, 0)));
// log_printf for a log that may be NULL (then nothing is written); the site is this function's.
void log_note(log_t *log, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_printf_errstack(log_t *log, int level, errstack_t *stack, const char *file, const char *function, int line,
                         const char *format, ...) __attribute__((format(printf, 7, 8)));
void log_errstack(log_t *log, int level, const char *file, const char *function, int line, errstack_t *stack);

void log_set_identifier(log_t *log, const char *text);
void log_clear_identifier(log_t *log);
errstack_t *log_attach_file(log_t *log, const char *name);
// Bounds the attached file (and those attached later): once it holds `bytes` or more it is
// renamed to its name with ".1" added, replacing an older one, and the log goes on in a new
// file of its name, so that the log never takes more than twice the bound. 0: no bound.
void log_set_file_limit(log_t *log, uint64_t bytes);
void log_detach_file(log_t *log);
errstack_t *log_sync_file(log_t *log);
os_t *log_set_stream(log_t *log, os_t *stream, bool owns);
os_t *log_take_stream(log_t *log);
void log_set_callback(log_t *log, log_callback_t callback, void *user);
void log_clear_callback(log_t *log);
void log_set_level(log_t *log, int facility, int level);
void log_set_levels(log_t *log, int facilities, int level);
int log_get_level(log_t *log, int facility);
void log_set_fields(log_t *log, int facilities, int fields);
int log_get_fields(log_t *log, int facility);
void log_set_repeat_limit(log_t *log, uint32_t count);
void log_flush(log_t *log);
void log_stacktrace(log_t *log, int level);
int log_level_from_name(const char *text);
const char *log_level_name(int level);

// The calling thread's kernel thread id (one system call per thread).
long log_thread_id(void);
