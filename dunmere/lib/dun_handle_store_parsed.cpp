// The parsed store face of a session handle: a local session's operations go to the store
// engine's parsed store.
#include "dunmere/lib/dun_handle_store_parsed.h"

#include "dunmere/lib/dun_trans_local.h"

#include <string.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_trans_local.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// The two assertions run in this order so that an unknown handle type is reported as invalid,
// while a known but remote one is reported as unsupported.
void require_local(const dun_session_handle_t *session) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL, "Remote handle is not supported.");
}

// The guard words are checked before `session` is read through the handle, so a bad pointer is
// caught at the first step. The entry points that work on the engine's store fetch it here and so
// share both checks.
dun_store_parsed_t *parsed_store_of(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    require_local(handle->session);
    return handle->local_parsed_store;
}

// Meta-data blocklets that end the BLOB cover no byte, so no offset finds them: they are the
// run of zero-span records at the end of the list.
errstack_t *parsed_trailing_at(dun_blob_t *blob, uint32_t k, bool *found, bool *more, dun_blob_blocklet_t *record) {
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    uint64_t first = count;
    // The walk goes backwards from the end and stops at the first record that covers bytes,
    // leaving `first` as the index where the trailing run begins. With 5 records of which the last
    // two have zero span, `first` ends at 3.
    while (first > 0) {
        if (errstack_t *error = dun_blob_get_blocklet(blob, first - 1, nullptr, record)) return error;
        if (dun_blob_blocklet_get_unfiltered_length(record) != 0) break;
        first--;
    }
    // Asking beyond the run is no error: `found` keeps the false the caller set. In the run of two
    // above, k = 3 gives 3 + 3 > 5 and ends here.
    if (first + k > count) return nullptr;
    // The walk has left another record's contents in `record`, so the wanted one is read again.
    // `k` counts from 1: with `first` = 3 and 5 records, k = 1 reads index 3 and reports more, k =
    // 2 reads index 4 and reports none.
    if (errstack_t *error = dun_blob_get_blocklet(blob, first + k - 1, nullptr, record)) return error;
    *found = true;
    *more = first + k < count;
    return nullptr;
}

// Translates a stored record into the form in which callers hand blocklets in, so that what
// blocklet_at returns has the same layout as what add takes.
void parsed_record_of(const dun_blob_blocklet_t *record, dun_parsed_blocklet_t *out) {
    memset(out, 0, sizeof *out);
    const bool meta = (dun_blob_blocklet_get_flags(record) & DUN_STORE_BLOCKLET_META_DATA) != 0;
    out->length = dun_blob_blocklet_get_length(record);
    out->unfiltered_length = dun_blob_blocklet_get_unfiltered_length(record);
    // A meta-data blocklet covers no byte of the BLOB, so its input length is zero although its
    // stored length is not lost: that stays in `length`.
    out->input_length = meta ? 0 : out->length;
    out->flags = meta ? uint32_t{DUN_PARSED_BLOCKLET_META_DATA} : 0u;
    out->cluster = dun_blob_blocklet_get_cluster(record);
    out->pattern = dun_blob_blocklet_get_pattern(record);
    // The buffer has room for the widest hash; only the record's own width is filled and passed
    // on, so the width must not exceed DUN_BLOCKLET_HASH_MAX_WIDTH.
    uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH] = {};
    const uint64_t width = dun_blob_blocklet_get_hash_width(record);
    dun_blob_blocklet_get_hash(record, digest, width);
    dun_blocklet_hash_initialise(&out->hash, digest, width);
}

}  // namespace

// The live guard values are set by create and replaced by destroy. The NULL test comes first
// because the later ones read through the pointer.
void dun_handle_store_parsed_check(const dun_store_parsed_handle_t *handle) {
    TRM_ASSERT(handle != nullptr, "Store parsed handle Is NULL.");
    TRM_ASSERT(handle->head_guard == DUN_STORE_PARSED_HANDLE_GUARD_HEAD, "Store parsed handle mag1.");
    TRM_ASSERT(handle->tail_guard == DUN_STORE_PARSED_HANDLE_GUARD_TAIL, "Store parsed handle mag2.");
    TRM_ASSERT(handle->local_parsed_store != nullptr, "Store parsed handle is NULL.");
}

// On failure `*out` is NULL and nothing is left to free. On success the caller owns the handle and
// ends it with dun_handle_store_parsed_destroy, whether or not the store was finished.
errstack_t *dun_handle_store_parsed_create(dun_session_handle_t *session, const dun_store_stream_options_t *options,
                                           log_t *log, dun_store_parsed_handle_t **out) {
    dun_session_handle_check(session);
    *out = nullptr;
    require_local(session);
    dun_store_stream_options_t defaults;
    dun_store_stream_options_init(&defaults);
    // `defaults` lives in this function's frame, which is enough because the flags are copied into
    // `engine` before it returns.
    if (options == nullptr) options = &defaults;
    dun_store_parsed_options_t engine{};
    engine.verify_by_data = options->store.check_data;
    engine.skip_compression = options->store.skip_compression;
    engine.skip_deduplication = options->store.skip_deduplication;
    // The count is fixed here and not taken from the caller's options.
    engine.reference_count = 1;
    dun_store_parsed_t *store = nullptr;
    // The engine's store is created before the handle is allocated, so the error path has no
    // handle to release. It works in the session's own transaction.
    if (errstack_t *error = dun_store_parsed_create(dun_session_handle_get_transaction(session), &engine, log, &store)) {
        return error;
    }
    auto *handle = static_cast<dun_store_parsed_handle_t *>(trm_mem_alloc(sizeof(dun_store_parsed_handle_t)));
    memset(handle, 0, sizeof *handle);
    handle->head_guard = DUN_STORE_PARSED_HANDLE_GUARD_HEAD;
    handle->tail_guard = DUN_STORE_PARSED_HANDLE_GUARD_TAIL;
    // The session is borrowed: destroy does not free it. It must outlive the handle, because the
    // handle's calls read its type again.
    handle->session = session;
    handle->local_parsed_store = store;
    *out = handle;
    return nullptr;
}

// The engine's add looks the hash up itself, so `lookup` changes nothing; the engine hashes
// a blocklet's bytes unless the caller already did (add_hashed).
errstack_t *dun_handle_store_parsed_add(dun_store_parsed_handle_t *handle, log_t *log,
                                        const dun_parsed_blocklet_t *blocklet, bool) {
    return dun_store_parsed_data(parsed_store_of(handle), log, blocklet);
}

errstack_t *dun_handle_store_parsed_add_hashed(dun_store_parsed_handle_t *handle, log_t *log,
                                               const dun_parsed_blocklet_t *blocklet, bool) {
    return dun_store_parsed_data_hashed(parsed_store_of(handle), log, blocklet);
}

// A blocklet that is no longer where the matcher saw it is no error: nothing is added.
errstack_t *dun_handle_store_parsed_add_reference(dun_store_parsed_handle_t *handle, log_t *log,
                                                  const dun_parsed_blocklet_t *blocklet, uint32_t cluster,
                                                  bool *found) {
    dun_store_parsed_t *store = parsed_store_of(handle);
    *found = false;
    // A blocklet without a cluster (a pattern needs no stored copy) is matched by its hash.
    if (cluster == 0) return dun_store_parsed_match_hash(store, log, blocklet, 0, found);
    // The engine's call wants this output, but the outcome is judged by the returned error code
    // alone.
    bool corrupt = false;
    errstack_t *error = dun_store_parsed_add_known(store, log, blocklet, cluster, false, &corrupt);
    *found = error == nullptr;
    // A corrupt error means "not there" only while the store is still open, since the caller can
    // then add the blocklet's data instead. If the store has ended, the error is passed on,
    // because no later add could make up for it.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT && !dun_store_parsed_is_done(store)) {
        // The error is owned here once it is not returned, so it has to be destroyed before
        // success is reported.
        es_destroy(error);
        return nullptr;
    }
    return error;
}

uint64_t dun_handle_store_parsed_get_length(const dun_store_parsed_handle_t *handle) {
    return dun_store_parsed_get_length(parsed_store_of(handle));
}

uint64_t dun_handle_store_parsed_get_maximum(const dun_store_parsed_handle_t *handle) {
    return dun_store_parsed_get_maximum(parsed_store_of(handle));
}

errstack_t *dun_handle_store_parsed_blocklet_at(dun_store_parsed_handle_t *handle, uint64_t position, uint32_t k,
                                                bool *found, bool *more, dun_parsed_blocklet_t *blocklet) {
    dun_store_parsed_t *store = parsed_store_of(handle);
    *found = false;
    *more = false;
    dun_blob_t *blob = dun_store_parsed_get_blob(store);
    // The scratch record belongs to this call and is freed at the single exit below. An early
    // return in between would leak it, which is why errors are carried in `error`.
    dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
    // The BLOB answers the blocklets at one offset in turn, from the first.
    errstack_t *error = nullptr;
    // Each pass overwrites `record`, so only the last answer survives: k = 3 asks for the first,
    // the second and then the third blocklet at `position`.
    for (uint32_t j = 1; j <= k && error == nullptr; j++) {
        error = dun_store_parsed_find_blocklet_at(store, nullptr, position, j, found, more, record);
        if (error != nullptr || !*found) break;
        // When the run at this offset ends before `k`, the blocklet just read is not the one
        // wanted. With two blocklets at the offset and k = 3, pass 2 finds one with no more after
        // it, so `found` is cleared.
        if (j < k && !*more) *found = false;
        if (!*found) break;
    }
    // Only the BLOB's end can have trailing meta-data, and only when the lookup by offset gave
    // nothing. `k` then counts from the start of the trailing run.
    if (error == nullptr && !*found && position == dun_blob_get_length(blob)) {
        error = parsed_trailing_at(blob, k, found, more, record);
    }
    // `blocklet` is written only when one was found, so the caller must look at `found` before
    // reading it.
    if (error == nullptr && *found) parsed_record_of(record, blocklet);
    dun_blob_blocklet_destroy(record);
    return error;
}

// Hands the store's clusters back, so that nothing stays checked out between two batches.
errstack_t *dun_handle_store_parsed_flush(dun_store_parsed_handle_t *handle, log_t *log) {
    dun_store_parsed_t *store = parsed_store_of(handle);
    // Flushing an ended store succeeds and does nothing, so a caller need not track whether the
    // last batch finished it.
    if (dun_store_parsed_is_done(store)) return nullptr;
    return dun_store_parsed_release(store, log);
}

// The sequence tag comes from the BLOB's sub-tree; a pool tagged otherwise has none.
errstack_t *dun_handle_store_parsed_sequence_tag(dun_store_parsed_handle_t *handle, log_t *log, dun_blob_tag_t *tag) {
    dun_store_parsed_t *store = parsed_store_of(handle);
    // Both conditions are needed: the pool must use sequence tags, and their width must match the
    // 16-byte buffer below. Otherwise `tag` is left as it was.
    if (dun_dunmere_get_setting(store->pool, DUN_SETTING_BLOBTag) != DUN_SETTINGS_TAG_SEQUENCE ||
        dun_dunmere_get_tag_width(store->pool) != 16) {
        return dun_feature_stub();
    }
    uint8_t bytes[16];
    if (errstack_t *error = dun_store_parsed_get_sequence_tag(store, log, bytes)) return error;
    dun_blob_tag_set(tag, bytes, sizeof bytes);
    return nullptr;
}

// Finishing does not free the handle. The caller still destroys it, and destroy then finds the
// store done and skips the cancel.
errstack_t *dun_handle_store_parsed_finish_tag(dun_store_parsed_handle_t *handle, log_t *log,
                                               const dun_blob_tag_t *tag) {
    dun_store_parsed_t *store = parsed_store_of(handle);
    dun_blob_tag_check(tag);
    return dun_store_parsed_finish(store, log, tag);
}

// Like finishing, this leaves the handle allocated, so it can still be queried and must still be
// destroyed.
errstack_t *dun_handle_store_parsed_cancel(dun_store_parsed_handle_t *handle, log_t *log) {
    return dun_store_parsed_cancel(parsed_store_of(handle), log);
}

bool dun_handle_store_parsed_is_ended(const dun_store_parsed_handle_t *handle) {
    return dun_store_parsed_is_done(parsed_store_of(handle));
}

void dun_handle_store_parsed_get_counts(const dun_store_parsed_handle_t *handle, uint64_t counts[8]) {
    dun_store_parsed_summary_t summary;
    dun_store_parsed_get_summary(parsed_store_of(handle), &summary);
    // The array has eight slots but only the first five are filled; the rest read as zero.
    memset(counts, 0, 8 * sizeof counts[0]);
    counts[0] = summary.blocklet_count;
    counts[1] = summary.new_count;
    // What is neither new nor a pattern was already in the store. With 10 blocklets, 4 of them new
    // and 1 a pattern, this gives 5.
    counts[2] = summary.blocklet_count - summary.new_count - summary.pattern_count;
    counts[3] = summary.meta_data_count;
    counts[4] = summary.unique_clusters;
}

void dun_handle_store_parsed_get_statistics(const dun_store_parsed_handle_t *handle,
                                            dun_statistics_operation_t *record) {
    dun_store_parsed_get_statistics(parsed_store_of(handle), record);
}

// The session is returned without a transfer of ownership.
dun_session_handle_t *dun_handle_store_parsed_get_session(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    return handle->session;
}

errstack_t *dun_handle_store_parsed_destroy(dun_store_parsed_handle_t *handle) {
    dun_store_parsed_t *store = parsed_store_of(handle);
    // An unfinished store is abandoned: cancelled first.
    errstack_t *error = nullptr;
    // A failed cancel does not stop the teardown: the error is kept, the store and the handle are
    // freed, and the error is returned last. The handle is gone whatever the result.
    if (!dun_store_parsed_is_done(store)) error = dun_store_parsed_cancel(store, nullptr);
    dun_store_parsed_destroy(store, nullptr);
    handle->local_parsed_store = nullptr;
    handle->head_guard = DUN_STORE_PARSED_HANDLE_DEAD_HEAD;
    handle->tail_guard = DUN_STORE_PARSED_HANDLE_DEAD_TAIL;
    trm_mem_free(handle);
    return error;
}

// This works from the session alone and needs no parsed store handle, which is why a remote
// session can use it too. The stream options are not read.
errstack_t *dun_handle_store_parsed_tag(dun_session_handle_t *session, log_t *log, const void *tag,
                                        uint64_t tag_width, uint32_t flags, const dun_store_stream_options_t *,
                                        uint32_t count, dun_statistics_operation_t *statistics) {
    dun_session_handle_check(session);
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_LOCAL) {
        return dun_trans_store_parsed_tag(dun_session_handle_get_client(session), tag, tag_width, count,
                                          (flags & DUN_STORE_PARSED_TAG_IMMUNITY) != 0, statistics);
    }
    // The width is tested against the pool's settings before a tag is built from the caller's
    // bytes.
    if (errstack_t *error =
            dun_parse_tag_argument(tag_width, dun_dunmere_get_settings(dun_session_handle_get_dunmere(session)))) {
        return error;
    }
    dun_blob_tag_t name;
    dun_blob_tag_initialise(&name, tag, tag_width);
    errstack_t *error = dun_store_parsed_reference_blob(dun_session_handle_get_transaction(session), log, &name, count,
                                                        (flags & DUN_STORE_PARSED_TAG_IMMUNITY) != 0, true, false,
                                                        statistics);
    // The name is finalised on success and failure alike, so the error is held until after it.
    dun_blob_tag_finalise(&name);
    return error;
}
