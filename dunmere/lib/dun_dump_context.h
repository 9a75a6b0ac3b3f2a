// dunmere/lib/dun_dump_context.h: what every dump of the store writes through: the output
// stream that receives the dump's text, the diagnostics counters the dump fills, the log, and,
// for a dump a client asked for, its network transaction, through which the client can cancel.
// A dump the engine makes for its own records uses a local context, which is never cancelled.
//
// A context belongs to the one thread that runs the dump; it owns none of what it carries.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct os os_t;
typedef struct dg_tuple dg_tuple_t;
typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;

enum : uint32_t {
    DUN_DUMP_CONTEXT_GUARD_HEAD = 0xEBC33660,
    DUN_DUMP_CONTEXT_GUARD_TAIL = 0xD6B26138,
    DUN_DUMP_CONTEXT_DEAD_HEAD = 0x143CC99F,
    DUN_DUMP_CONTEXT_DEAD_TAIL = 0x294D9EC7,
};

// The channel a client ends with exactly "Cancel" to cancel its dump.
enum : uint32_t { DUN_DUMP_CONTEXT_CANCEL_CHANNEL = 2 };

typedef struct dun_dump_context {
    uint32_t head_guard;
    uint8_t local;                  // 1: no transaction, never cancelled
    os_t *output;
    dg_tuple_t *diagnostics;
    log_t *log;                     // required
    transaction_t *transaction;     // NULL exactly when local
    uint8_t cancelled;
    uint32_t tail_guard;
} dun_dump_context_t;

// A line of a dump's warnings and its counter.
typedef struct dun_dump_warning_writer {
    os_t *output;
    uint64_t *warnings;
} dun_dump_warning_writer_t;

dun_dump_context_t *dun_dump_context_create_local(os_t *output, dg_tuple_t *diagnostics, log_t *log);
dun_dump_context_t *dun_dump_context_create(os_t *output, dg_tuple_t *diagnostics, log_t *log,
                                            transaction_t *transaction);
// Touches neither the stream, nor the counters, nor the log, nor the transaction.
void dun_dump_context_destroy(dun_dump_context_t *context);
void dun_dump_context_check(const dun_dump_context_t *context);

os_t *dun_dump_context_get_output(const dun_dump_context_t *context);
log_t *dun_dump_context_get_log(const dun_dump_context_t *context);
// The transaction's observation registry; NULL for a local context.
trm_observe_t *dun_dump_context_get_observer(const dun_dump_context_t *context);

// Called between units of a dump's work: 10017 when the process is terminating, or when the
// client cancelled (from then on every call says so again without reading the transaction).
errstack_t *dun_dump_context_check_cancel(dun_dump_context_t *context);

// "W: ", the text and a newline, and one more warning counted.
void dun_dump_warning(dun_dump_warning_writer_t *writer, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dun_dump_warning_text(dun_dump_warning_writer_t *writer, const char *text);
