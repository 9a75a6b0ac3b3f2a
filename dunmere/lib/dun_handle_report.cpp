// Reports through a session handle.
#include "dunmere/lib/dun_handle_report.h"

#include <string.h>

#include <atomic>
#include <string>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_space.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_report.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_error.h"

namespace {

// Null until dun_handle_report_set_blobs_dump stores a function, and paging is used meanwhile. It
// is atomic because one thread may install or clear it while another makes a report; a reader must
// load it once and then work on that copy.
std::atomic<dun_handle_report_blobs_dump_fn> handle_report_blobs_dump{nullptr};

// Each of the three report entry points calls this before anything else, so their later tests
// compare with DUN_SESSION_HANDLE_LOCAL alone and take whatever remains as remote. A new handle
// type would have to be handled in all of them.
uint32_t handle_report_type(const dun_session_handle_t *session) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    return type;
}

// The local BLOBs report: the tag's instances, or every BLOB.
errstack_t *handle_report_blobs_local(dun_session_handle_t *session, rope_t *output, const std::string &tag,
                                      log_t *log) {
    // The transaction and its pool belong to the session, so they are used here and not released.
    dun_transaction_t *transaction = dun_session_handle_get_transaction(session);
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    if (!tag.empty() && tag.size() != dun_dunmere_get_tag_width(pool)) {
        return es_create(DUN_ERROR_UNCODED, "BLOB tag sizes do not match.");
    }
    // The operation must be open for as long as the iterator lives. When it cannot begin there is
    // no iterator yet and no operation to end, so the error goes straight back.
    if (errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK)) {
        return error;
    }
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    // dun_blob_tree_iterate_tag is given the tag's bytes without their length, which is why a tag
    // of another width has to be refused beforehand.
    dun_blob_iterator_t *iterator =
        tag.empty() ? dun_blob_tree_iterate_all(tree, nullptr, DUN_BLOB_LOCK_UNLOCKED)
                    : dun_blob_tree_iterate_tag(tree, tag.data(), DUN_BLOB_LOCK_UNLOCKED, DUN_BLOB_ITERATOR_FORWARD);
    // The error is held back rather than returned at once, so that the iterator is destroyed and
    // the operation ended after a failed report too, in that order.
    errstack_t *error = dun_report_blobs_local(transaction, iterator, output, log);
    dun_blob_iterator_destroy(iterator);
    dun_transaction_end_operation(transaction);
    return error;
}

// The remote BLOBs report paged through BLOBReport. Each next page starts at the last tag
// received and passes over every record of that tag already received, so no line repeats and
// none is lost when the store changes between pages.
errstack_t *handle_report_blobs_paged(dun_session_handle_t *session, rope_t *output, const std::string &tag,
                                      log_t *log) {
    transaction_t *transaction = dun_client_get_connection(dun_session_handle_get_client(session));
    const uint64_t width = dun_session_handle_get_tag_length(session);
    rope_t *name = rope_create(nullptr);
    std::string start = tag;
    // How many records of the tag `start` the server is to pass over; zero for the first page,
    // where nothing has been received yet.
    uint32_t skip = 0;
    std::string last;        // the tag of the last record received
    uint32_t last_run = 0;   // records received in a row with that tag
    uint64_t position = 1;
    bool first = true;
    errstack_t *error = nullptr;
    std::string lines;   // appended to the rope at once: a rope grows by exact reallocation
    for (;;) {
        array_t *records = nullptr;
        uint64_t tag_length = 0;
        uint32_t count = 0;
        dun_report_times_t times{};
        error = dun_trans_blob_report_client(transaction, log, start, skip, &records, &tag_length, &count, &times, name);
        // A failure on a later page still leaves the lines gathered so far to be appended and
        // closed with the footer below, so the caller can get partial text together with an error.
        if (error != nullptr) break;
        // The header needs the name and times that come with the first reply, so it cannot be
        // written earlier. It is written even when that reply holds no records.
        if (first) {
            dun_report_blobs_header(rope_get_data(name), width, times.created, times.last_upgrade, times.opened,
                                    times.server_start, output);
            first = false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const auto *record = static_cast<const dun_report_blob_record_t *>(array_get_element(records, i));
            const std::string record_tag(reinterpret_cast<const char *>(record->tag), record->tag_length);
            // The run is carried across pages. If a full page ends with three records of one tag,
            // the next request skips 3; if that page is full of the same tag too, the count goes
            // on from 3 instead of restarting, and the request after it skips them all.
            last_run = record_tag == last ? last_run + 1 : 1;
            last = record_tag;
            // The filter comes after the counting, because `skip` must reflect what the server
            // sent and not what was printed.
            if (!tag.empty() && record_tag != tag) continue;
            dun_report_blobs_line_append(record, &position, lines, width);
        }
        if (records != nullptr) array_destroy(records);
        // A page short of the batch size is the last one. For a single tag, a page ending in
        // another tag also ends the loop, since the wanted records are then behind it.
        if (count != DUN_TRANS_BLOB_REPORT_BATCH || (!tag.empty() && last != tag)) break;
        start = last;
        skip = last_run;
    }
    // The header went directly into `output`, so the lines may follow only now. If the first
    // request failed there are no lines and no header, and the footer is left out as well.
    rope_append_bytes(output, lines.data(), lines.size());
    if (!first) dun_report_blobs_footer(width, output);
    rope_destroy(name);
    return error;
}

}  // namespace

void dun_handle_report_set_blobs_dump(dun_handle_report_blobs_dump_fn dump) { handle_report_blobs_dump = dump; }

// The hook receives the public entry point itself, so a report made through it goes through the
// same choice between local, dump and paged forms.
void dun_handle_report_register_hooks(void) { dun_hook_blobs_report.set(&dun_handle_report_blobs); }

errstack_t *dun_handle_report(dun_session_handle_t *session, log_t *log, uint32_t kind, dun_report_t *report) {
    if (handle_report_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        return dun_report_generate_local(report, log, dun_session_handle_get_transaction(session), kind);
    }
    return dun_trans_report_client(dun_client_get_connection(dun_session_handle_get_client(session)), kind, report);
}

// A NULL text, or one that decodes to no bytes, leaves `tag` empty, which the local and paged
// forms take as a request for all BLOBs.
errstack_t *dun_handle_report_blobs(dun_session_handle_t *session, rope_t *output, const char *tag_text, log_t *log) {
    const uint32_t type = handle_report_type(session);
    std::string tag;
    if (tag_text != nullptr) {
        rope_t *bytes = rope_create(nullptr);
        // Decoding happens before the form is chosen, so bad hexadecimal is refused alike for all
        // of them. Four digits such as "a0ff" become a tag of two bytes.
        const char *failure = misc_hextobin(tag_text, strlen(tag_text), bytes);
        if (failure != nullptr) {
            rope_destroy(bytes);
            return es_create(DUN_ERROR_UNCODED, "Invalid BLOB tag: [%s] -> %s", tag_text, failure);
        }
        tag.assign(rope_get_data(bytes), rope_get_length(bytes));
        rope_destroy(bytes);
    }
    if (type == DUN_SESSION_HANDLE_LOCAL) return handle_report_blobs_local(session, output, tag, log);
    // Loaded once: a second load after the null test could return a NULL stored by another thread
    // in between.
    const dun_handle_report_blobs_dump_fn dump = handle_report_blobs_dump.load();
    if (dump != nullptr && dun_session_handle_has_feature(session, DUN_SERVER_FEATURES_DUMP_BLOBS_REPORT)) {
        return dump(session, output, tag_text, log);
    }
    return handle_report_blobs_paged(session, output, tag, log);
}

errstack_t *dun_handle_report_connections(dun_session_handle_t *session, rope_t *output) {
    if (handle_report_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        return es_create(TRM_ERROR_WRONG_KIND,
                         "Connections report should be run for ZEDA server. There is no server in local mode.");
    }
    dt_t server_time = 0;
    array_t *entries = nullptr;
    transaction_t *transaction = dun_client_get_connection(dun_session_handle_get_client(session));
    // Nothing has been written to `output` at this point, so a failed request leaves the caller's
    // rope as it was.
    if (errstack_t *error = dun_trans_connections_report_client(transaction, &server_time, &entries)) return error;
    dun_report_connections_begin(server_time, output);
    // Each entry is freed as soon as it is written, while the array has to last until the loop is
    // done, because its length and elements are read on every turn.
    for (uint64_t i = 0; i < array_get_length(entries); ++i) {
        auto *entry = static_cast<dun_config_count_entry_t *>(array_get_element(entries, i));
        dun_report_connection_entry(entry, output);
        dun_config_count_entry_free(entry);
    }
    array_destroy(entries);
    dun_report_connections_end(output);
    return nullptr;
}
