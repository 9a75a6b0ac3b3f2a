// The dump context and the dump warning writer.
#include "dunmere/lib/dun_dump_context.h"

#include <stdarg.h>
#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Carries a dump's output stream, counters, log and optional client transaction in one guarded
// record, and decides when a dump has to stop. Both constructors fill the record and validate it,
// and the accessors validate it again before they hand out a field. A dump calls the cancel check
// between units of work; that check asks about process termination first and then, for a client's
// dump, looks at the cancel channel and remembers a positive answer in the record. The warning
// writer stands apart and works on a stream and a counter of its own.
constexpr char kDumpCancelText[] = "Cancel";
// The array is 7 bytes with its terminating zero; subtracting one leaves the 6 bytes the client
// has to send.
constexpr uint64_t kDumpCancelLength = sizeof kDumpCancelText - 1;

errstack_t *dun_dump_cancelled(void) {
    return es_create(DUN_ERROR_TERMINATING, "Dump cancelled by remote client.");
}

// Receives what the client sent so far (one parcel at most, never waiting) and tells whether
// channel 2 has ended holding exactly "Cancel". A broken connection cancels nothing here: the
// dump's own writes report it.
bool dun_dump_cancel_requested(transaction_t *transaction) {
    // An earlier transaction error counts as "not cancelled", and nothing more is received after
    // it.
    if (tr_has_error(transaction)) return false;
    // Once the end of the transaction has arrived nothing more is polled, but the channel is still
    // examined below, because the text may already have been received.
    if (!tr_eot_received(transaction) && tr_poll(transaction) == 1) {
        if (errstack_t *error = tr_receive_e(transaction)) {
            // The receive error is owned here and dropped, so it has to be destroyed.
            es_destroy(error);
            return false;
        }
    }
    // The exact length is required before reading, so "Can" (3 bytes) or "Cancel" with a trailing
    // newline (7 bytes) does not cancel, and the read always fits the 6-byte buffer.
    if (!tr_channel_ended(transaction, DUN_DUMP_CONTEXT_CANCEL_CHANNEL) ||
        tr_available(transaction, DUN_DUMP_CONTEXT_CANCEL_CHANNEL) != kDumpCancelLength) {
        return false;
    }
    // The buffer has no room for a terminating zero, hence memcmp with an explicit length.
    char text[kDumpCancelLength];
    return tr_read(transaction, DUN_DUMP_CONTEXT_CANCEL_CHANNEL, text, kDumpCancelLength) == kDumpCancelLength &&
           memcmp(text, kDumpCancelText, kDumpCancelLength) == 0;
}

}  // namespace

void dun_dump_context_check(const dun_dump_context_t *context) {
    TRM_ASSERT(context != nullptr, "Dump context is NULL.");
    // Both sides must agree: a local context has no transaction and any other context has one.
    // Code that changes one field must change the other before the next check.
    TRM_ASSERT((context->local != 0) == (context->transaction == nullptr), "Dump context local/p_tr conflict.");
    TRM_ASSERT(context->log != nullptr, "Dump context does not have log object.");
    TRM_ASSERT(context->head_guard == DUN_DUMP_CONTEXT_GUARD_HEAD, "Dump context MAG1.");
    TRM_ASSERT(context->tail_guard == DUN_DUMP_CONTEXT_GUARD_TAIL, "Dump context MAG2.");
}

dun_dump_context_t *dun_dump_context_create_local(os_t *output, dg_tuple_t *diagnostics, log_t *log) {
    auto *context = static_cast<dun_dump_context_t *>(trm_mem_alloc(sizeof(dun_dump_context_t)));
    // Zeroing also sets `transaction` to NULL and `cancelled` to 0, which a local context relies
    // on.
    memset(context, 0, sizeof *context);
    context->head_guard = DUN_DUMP_CONTEXT_GUARD_HEAD;
    context->local = 1;
    context->output = output;
    context->diagnostics = diagnostics;
    context->log = log;
    context->tail_guard = DUN_DUMP_CONTEXT_GUARD_TAIL;
    dun_dump_context_check(context);
    return context;
}

dun_dump_context_t *dun_dump_context_create(os_t *output, dg_tuple_t *diagnostics, log_t *log,
                                            transaction_t *transaction) {
    TRM_ASSERT(transaction != nullptr, "Dump context local/p_tr conflict.");
    dun_dump_context_t *context = dun_dump_context_create_local(output, diagnostics, log);
    // The local constructor has already marked the record as local, so the flag and the
    // transaction are switched together before the record is checked again.
    context->local = 0;
    context->transaction = transaction;
    dun_dump_context_check(context);
    return context;
}

void dun_dump_context_destroy(dun_dump_context_t *context) {
    dun_dump_context_check(context);
    // The dead values are the bitwise complements of the live guards, so a destroyed record that
    // is used again is likely to fail the guard checks.
    context->head_guard = DUN_DUMP_CONTEXT_DEAD_HEAD;
    context->tail_guard = DUN_DUMP_CONTEXT_DEAD_TAIL;
    trm_mem_free(context);
}

os_t *dun_dump_context_get_output(const dun_dump_context_t *context) {
    dun_dump_context_check(context);
    return context->output;
}

log_t *dun_dump_context_get_log(const dun_dump_context_t *context) {
    dun_dump_context_check(context);
    return context->log;
}

trm_observe_t *dun_dump_context_get_observer(const dun_dump_context_t *context) {
    dun_dump_context_check(context);
    return context->local ? nullptr : tr_get_observer(context->transaction);
}

errstack_t *dun_dump_context_check_cancel(dun_dump_context_t *context) {
    dun_dump_context_check(context);
    // Asked before the local test, so process termination stops local dumps too, even though no
    // client can cancel them.
    if (errstack_t *terminating = dun_error_set_code_10017()) return terminating;
    if (context->local) return nullptr;
    if (!context->cancelled) {
        if (!dun_dump_cancel_requested(context->transaction)) return nullptr;
        context->cancelled = 1;
    }
    return dun_dump_cancelled();
}

// The format must not end in a newline, since one is added after it. The counter is required, as
// it is incremented without a null test.
void dun_dump_warning(dun_dump_warning_writer_t *writer, const char *format, ...) {
    os_write_string(writer->output, "W: ");
    va_list args;
    va_start(args, format);
    os_vprintf(writer->output, format, args);
    va_end(args);
    os_write_string(writer->output, "\n");
    ++*writer->warnings;
}

// Passing the text as an argument to "%s" keeps percent signs literal, so "50% full" is printed as
// it stands.
void dun_dump_warning_text(dun_dump_warning_writer_t *writer, const char *text) { dun_dump_warning(writer, "%s", text); }
