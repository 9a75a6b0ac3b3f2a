// The dumpers.
#include "dunmere/lib/dun_dump.h"

#include "dunmere/lib/dun_dump_context.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_metrics.h"

namespace {

// A dumper that writes nothing: its arguments were checked by its caller.
errstack_t *dump_nothing_to(dun_dump_context_t *context) {
    // The context is still validated although nothing is written, so a NULL context, or one whose
    // guards are overwritten, is caught here just as it is in the dumpers that do write.
    dun_dump_context_check(context);
    // A null error stack means success throughout these functions, so the caller sees a finished
    // dump with no text.
    return nullptr;
}

}  // namespace

// The unnamed parameters are ignored; they remain in the signature because callers pass them. The
// same holds for the other dumpers that end in dump_nothing_to.
errstack_t *dun_dump_tag(dun_dump_context_t *context, dun_transaction_t *, const void *, uint64_t, bool, bool) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_blob(dun_dump_context_t *context, const dun_blob_t *) { return dump_nothing_to(context); }

// No context is passed, so there is nothing to validate. The header is not dereferenced, and each
// BLOB passes the check.
errstack_t *dun_dump_blob_check(const dun_blob_header_t *) { return nullptr; }

// The report is collected in a rope and reaches the output in a single write at the end. A hook
// that fails halfway, or a cancelled dump, therefore leaves the output stream without a partial
// report.
errstack_t *dun_dump_blobs_report(dun_dump_context_t *context, dun_session_handle_t *session, const char *tag_text) {
    dun_dump_context_check(context);
    log_t *log = dun_dump_context_get_log(context);
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Generating BLOBs report.");
    rope_t *report = rope_create(nullptr);
    // The pointer is called without a null test, so the hook must be set before this dump runs. A
    // NULL tag_text is passed on unchanged and selects all BLOBs.
    errstack_t *error = (*dun_hook_blobs_report)(session, report, tag_text, log);
    // Cancellation is looked at once, after the hook has returned, and only if it succeeded, so a
    // hook error is never replaced by the cancel error.
    if (error == nullptr) error = dun_dump_context_check_cancel(context);
    if (error == nullptr) os_write_bytes(dun_dump_context_get_output(context), rope_get_data(report), rope_get_length(report));
    // Reached on success, on a hook error and on cancellation alike, which is why the steps above
    // chain on `error` instead of returning early.
    rope_destroy(report);
    return error;
}

// Writes straight to the context's stream, without an intermediate rope and without a cancel
// check, and reports success whatever the stream did.
errstack_t *dun_dump_metrics(dun_dump_context_t *context, bool reset) {
    dun_dump_context_check(context);
    trm_metrics_dump(dun_dump_context_get_output(context), reset);
    return nullptr;
}

errstack_t *dun_dump_all_blocklets(dun_dump_context_t *context, dun_transaction_t *, bool, bool, uint32_t) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_blob_list(dun_dump_context_t *context, dun_transaction_t *, const array_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_blob_tree_stats(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_blob_tree_free_list(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_blob_tree(dun_dump_context_t *context, dun_transaction_t *, bool) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_blocklet(dun_dump_context_t *context, dun_transaction_t *, const void *, uint64_t, uint32_t, bool,
                              bool) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster(dun_dump_context_t *context, dun_transaction_t *, uint32_t, bool, bool) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_stats(dun_dump_context_t *context, dun_transaction_t *, bool) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_cache(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_cache_index(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_queue(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_table(dun_dump_context_t *context, dun_transaction_t *, bool, const array_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_header_log(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cluster_header_index(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_cycle(dun_dump_context_t *context, dun_transaction_t *, uint32_t, bool, bool) {
    return dump_nothing_to(context);
}

// The hash text is not parsed here, so a malformed one causes no error at this point.
errstack_t *dun_dump_find_blocklet(dun_dump_context_t *context, dun_transaction_t *, const char *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_index_tree(dun_dump_context_t *context, dun_transaction_t *, bool, bool, uint32_t) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_retrieve_queue(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}

errstack_t *dun_dump_work_queue(dun_dump_context_t *context, dun_transaction_t *) {
    return dump_nothing_to(context);
}
