// dunmere/lib/dun_error.h: the store's error codes and its small helpers around error stacks:
// logging and reporting a stack, the classes of codes, ready-made stacks for common failures,
// the termination check, and the run-time and memory lines of tool reports.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct os os_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_blob_tag dun_blob_tag_t;

// Store error codes: the numbers are those peers and callers see (the store client API maps
// them to its statuses in zeda2_status_from_code), so a number here never changes.
enum : int32_t {
    DUN_ERROR_UNCODED = -1,           // no code of its own: the text says what failed
    DUN_ERROR_INTERNAL = 1,
    DUN_ERROR_EXISTS = 2,
    DUN_ERROR_UNUSABLE = 4,           // an argument or object the call cannot use (a malformed directory)
    DUN_ERROR_BLOB_NOT_FOUND = 5,
    DUN_ERROR_CORRUPT = 6,            // "BLOB or blocklet data is missing or corrupt."
    DUN_ERROR_NOT_SUPPORTED = 7,
    DUN_ERROR_BAD_VALUE = 8,          // a bad value, or bad data in a file or on the wire
    DUN_ERROR_SETTING = 9,            // a setting outside its rules
    DUN_ERROR_FILE = 11,
    DUN_ERROR_HASH_COLLISION = 12,    // a BLOB's tag stored with other data
    DUN_ERROR_NOT_AN_ERROR = 13,      // a stack that reports success: its text is a message only
    DUN_ERROR_FILE_CHANGED = 14,      // a file changed while it was read
    DUN_ERROR_BEYOND_END = 15,        // a replication past a file's end
    DUN_ERROR_MODIFIED = 16,
    DUN_ERROR_AGAIN = 17,             // temporarily unavailable
    DUN_ERROR_TAG_ARGUMENT = 10000,
    DUN_ERROR_LOCKED = 10002,         // the store is open in another process
    DUN_ERROR_NO_STORE = 10003,       // no store's directory where one was named
    DUN_ERROR_NEWER_PROGRAM = 10004,  // a newer program is needed
    DUN_ERROR_OLDER_PROGRAM = 10005,  // an older program is needed
    DUN_ERROR_STORE_FILE = 10007,
    DUN_ERROR_SESSION = 10010,        // a transaction or session out of order
    DUN_ERROR_OUT_OF_MEMORY = 10008,  // with the sizes
    DUN_ERROR_RESOURCES = 10009,      // out of memory or other system resources
    DUN_ERROR_DISK_LIMIT = 10013,
    DUN_ERROR_NO_SPACE = 10014,
    DUN_ERROR_NO_SPACE_OTHER = 10015,
    DUN_ERROR_POOL_FULL = 10016,      // no cluster number is left
    DUN_ERROR_TERMINATING = 10017,    // cancelled, or the process is told to end
    DUN_ERROR_TAG_LENGTH = 10018,     // a tag of the wrong length
    DUN_ERROR_ACCESS = 10019,
    DUN_ERROR_SEVERE = 10000,         // codes from here on are severe
    DUN_ERROR_CONNECTION_LOST = 10021,
    DUN_ERROR_PROTOCOL = 10022,       // the peer is no store server or client, or speaks another protocol
    DUN_ERROR_REJECTED = 10024,       // an address a filter refuses, or a transaction not allowed
    DUN_ERROR_DISABLED = 10025,       // the virtual server is disabled
    DUN_ERROR_NETWORK_ARGUMENT = 10026,  // a bad argument on the wire: malformed settings, an unknown virtual server
    DUN_ERROR_CREDENTIAL = 10027,     // authentication refused
    DUN_ERROR_SECURITY_METHOD = 10028,  // a security method unknown, malformed or not in common
    DUN_ERROR_TARGET_LOST = 10029,    // a replication's connection to its target lost
    DUN_ERROR_PEER_DATA = 10031,      // a peer's command or data inconsistent
    DUN_ERROR_TIMED_OUT = 10032,
    DUN_ERROR_UNKNOWN_SETTINGS = 10033,
};

// How many stacks a report wrote, by class.
typedef struct dun_error_counts {
    uint64_t errors;
    uint64_t severe;
} dun_error_counts_t;

// The start of a timed run.
typedef struct dun_timer {
    dt_tv_t wall;          // the time of day
    uint64_t monotonic;    // the monotonic clock, in microseconds
} dun_timer_t;

// Level Severe for severe codes, else Error.
void dun_error_log_stack(log_t *log, errstack_t *stack);
// One line, "E: " or "S: " and the stack's text, counting it.
void dun_error_write_stack(os_t *stream, dun_error_counts_t *counts, errstack_t *stack);
void dun_error_write_stack_destroy(os_t *stream, dun_error_counts_t *counts, errstack_t **stack);

// After these a partly done store is rolled back: 6, 11, 16 and 10013 to 10017.
bool dun_error_needs_rollback(int32_t code);
bool dun_error_is_connection_lost(int32_t code);
bool dun_error_is_severe(int32_t code);

// Pushes "BLOB <tag in hexadecimal> is not in the dunmere.".
void dun_error_add_blob_not_found(errstack_t *stack, const dun_blob_tag_t *tag);
errstack_t *dun_error_not_supported(const char *reference, const char *text);
errstack_t *dun_error_out_of_memory(const char *reference, bool failure_point, uint64_t requested);
// The termination check with code 10017, or NULL.
errstack_t *dun_error_set_code_10017(void);
// Code 8 unless the value is a multiple of 512 from 512 to 262144.
errstack_t *dun_check_block_size(int64_t value);
// Code 10000 unless `length` is the settings' tag width.
errstack_t *dun_parse_tag_argument(uint64_t length, const dun_settings_t *settings);
// Adds `amount` modulo 65536 to each whole 16-bit word of the buffer, in the machine's order.
void dun_add_to_words(void *buffer, uint64_t length, uint16_t amount);

void dun_timer_start(dun_timer_t *timer);
// The start, end and running time; a clock skew is warned about and counted.
void dun_timer_report(os_t *stream, uint64_t *warnings, const dun_timer_t *timer);
void dun_report_memory(os_t *stream);
