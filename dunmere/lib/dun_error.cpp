// The store's error helpers.
#include "dunmere/lib/dun_error.h"

#include <math.h>
#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/usebanks.h"

// A missing log is accepted and the stack is then dropped from the report without a word. The
// stack stays the caller's in either case.
void dun_error_log_stack(log_t *log, errstack_t *stack) {
    TRM_ASSERT(stack != nullptr, "dun_error_log_stack: NULL error stack passed.");
    if (log == nullptr || stack == nullptr) return;
    log_errstack(log, dun_error_is_severe(es_get_code(stack)) ? LOG_LEVEL_SEVERE : LOG_LEVEL_ERROR, __FILE__, __func__,
                 __LINE__, stack);
}

// The code alone decides both the prefix and the counter: 10014 gives "S: " and counts as severe,
// 8 gives "E: " and counts as an error. The counts may be NULL; the stack is not destroyed.
void dun_error_write_stack(os_t *stream, dun_error_counts_t *counts, errstack_t *stack) {
    TRM_ASSERT(stack != nullptr, "dun_error_write_stack: NULL error stack passed.");
    if (stack == nullptr) return;
    const bool severe = dun_error_is_severe(es_get_code(stack));
    if (counts != nullptr) ++(severe ? counts->severe : counts->errors);
    os_printf(stream, severe ? "S: %s" : "E: %s", es_text(stack, ES_LAYOUT_PEOPLE));
}

// Takes the address of the caller's pointer so that it can be cleared after the stack is
// destroyed, which keeps the caller from using or destroying the stack a second time.
void dun_error_write_stack_destroy(os_t *stream, dun_error_counts_t *counts, errstack_t **stack) {
    TRM_ASSERT(stack != nullptr && *stack != nullptr, "dun_error_write_stack_destroy: NULL error stack passed.");
    if (stack == nullptr || *stack == nullptr) return;
    dun_error_write_stack(stream, counts, *stack);
    es_destroy(*stack);
    *stack = nullptr;
}

// Rollback and severity are separate questions: code 6 needs a rollback but is not severe, while
// 10021 is severe and needs none. The range test relies on the codes from 10013 to 10017 staying
// together, so a new code placed among them would join the class.
bool dun_error_needs_rollback(int32_t code) {
    return code == DUN_ERROR_CORRUPT || code == DUN_ERROR_FILE || code == DUN_ERROR_MODIFIED ||
           (code >= DUN_ERROR_DISK_LIMIT && code <= DUN_ERROR_TERMINATING);
}

bool dun_error_is_connection_lost(int32_t code) { return code == DUN_ERROR_CONNECTION_LOST; }

// A plain threshold: 10000 itself, the tag argument code, is already severe, and the uncoded -1 is
// not.
bool dun_error_is_severe(int32_t code) { return code >= DUN_ERROR_SEVERE; }

// Adds a line to a stack the caller already has; the stack's code is not set here.
void dun_error_add_blob_not_found(errstack_t *stack, const dun_blob_tag_t *tag) {
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(tag, text);
    es_push(stack, "BLOB %s is not in the dunmere.", text);
}

// The stack is built from the particular to the general, with the plain sentence pushed last. The
// text goes through "%s", so a percent sign in it is not read as a format.
errstack_t *dun_error_not_supported(const char *reference, const char *text) {
    errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #%s.", reference);
    es_push(error, "%s", text);
    es_push(error, "This operation is not supported.");
    return error;
}

errstack_t *dun_error_out_of_memory(const char *reference, bool failure_point, uint64_t requested) {
    errstack_t *error =
        es_create(DUN_ERROR_OUT_OF_MEMORY, "Internal reference #%s.", reference != nullptr ? reference : "NULL");
    // The figures are read while the error is being built, so they show the state after the failed
    // request, not before it.
    es_push(error, "Requested %lu Allocated %lu Available %lu (bytes).", requested, usebanks_bytes_in_use(),
            ms_available_memory());
    es_push(error, "%s", failure_point ? "Failure point triggered." : usebanks_limit_message());
    es_push(error, "Out of memory.");
    return error;
}

// A NULL from the check passes through unchanged. Otherwise the code is replaced by 10017, which
// puts the stack in both the severe and the rollback class.
errstack_t *dun_error_set_code_10017(void) {
    errstack_t *error = ms_check_terminate();
    if (error != nullptr) es_set_code(error, DUN_ERROR_TERMINATING);
    return error;
}

errstack_t *dun_check_block_size(int64_t value) {
    // The bounds come before the remainder, so zero and negative values fail there: 0 is a
    // multiple of 512 but lies below the minimum. 768 is within the bounds and fails on its
    // remainder of 256.
    if (value >= 512 && value <= 262144 && value % 512 == 0) return nullptr;
    char limit[MISC_TEXT_SIZE];
    return es_create(DUN_ERROR_BAD_VALUE, "The value %ld is not a multiple of %d between %lu and %s.",
                     static_cast<long>(value), 512, 512ul, misc_size_exact_text(262144, limit));
}

// Lengths are in bytes, but the message speaks of hexadecimal characters, two to a byte: a width
// of 20 and a length of 16 read as expecting 40, got 32.
errstack_t *dun_parse_tag_argument(uint64_t length, const dun_settings_t *settings) {
    const uint64_t width = dun_settings_get_tag_width(settings);
    if (length == width) return nullptr;
    errstack_t *error = es_create(DUN_ERROR_TAG_ARGUMENT,
                                  "The tag argument is not the correct length.\nExpecting %lu characters, got %lu.",
                                  2 * width, 2 * length);
    es_push(error, "The tag argument contained an error.");
    return error;
}

void dun_add_to_words(void *buffer, uint64_t length, uint16_t amount) {
    if (amount == 0) return;
    auto *bytes = static_cast<uint8_t *>(buffer);
    // Testing i + 1 keeps a length of 0 from wrapping and leaves an odd last byte alone: for
    // length 5 the words at 0 and 2 change and byte 4 stays.
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        uint16_t word;
        // Copied in and out because the buffer need not be aligned for 16-bit access. The sum is
        // cut back to 16 bits, so 65535 plus 2 stores 1.
        memcpy(&word, bytes + i, 2);
        word = static_cast<uint16_t>(word + amount);
        memcpy(bytes + i, &word, 2);
    }
}

// Reads both clocks together, since the report later compares how far each has moved.
void dun_timer_start(dun_timer_t *timer) {
    dt_tv_now(&timer->wall);
    timer->monotonic = dt_monotonic_us();
}

void dun_timer_report(os_t *stream, uint64_t *warnings, const dun_timer_t *timer) {
    dt_tv_t end;
    dt_tv_now(&end);
    const uint64_t now = dt_monotonic_us();
    // The difference is unsigned and would wrap to a huge value if the clock had gone back, so
    // that case reports 0 seconds and counts as skew.
    const bool backwards = now < timer->monotonic;
    const double elapsed = backwards ? 0.0 : static_cast<double>(now - timer->monotonic) / 1e6;
    char start_text[DT_TEXT_SIZE];
    char end_text[DT_TEXT_SIZE];
    os_printf(stream, "\nStarted at %s.%03u\nEnded   at %s.%03u\nRunning time was %.2f seconds.\n",
              dt_format(timer->wall.dt, start_text), timer->wall.microseconds / 1000, dt_format(end.dt, end_text),
              end.microseconds / 1000, elapsed);
    // The time of day may be set during a run and the monotonic clock is the measure: 10.0 seconds
    // against 12.5 on the wall clock warns, 10.0 against 10.8 does not. The warning is printed
    // even when there is no counter to raise.
    if (backwards || fabs(dt_tv_diff(&end, &timer->wall) - elapsed) > 1.0) {
        os_write_string(stream, "W: Clock skew detected.\n");
        if (warnings != nullptr) ++*warnings;
    }
}

void dun_report_memory(os_t *stream) {
    // The division drops the remainder, so 2047 bytes print as 1K.
    os_printf(stream, "Total memory malloced was %luK.\n", trm_mem_bank_in_use(trm_mem_current_bank()) / 1024);
}
