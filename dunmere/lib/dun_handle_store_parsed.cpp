// The parsed store face of a session handle: every operation goes to the installed local
// pool's parsed store.
#include "dunmere/lib/dun_handle_store_parsed.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// The pool the store was opened in; it must stay installed while a store is open.
const dun_local_pool_ops_t *parsed_pool_ops() {
    const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
    TRM_ASSERT(ops != nullptr, "The local pool went away while a parsed store was open.");
    return ops;
}

void require_local(const dun_session_handle_t *session) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL, "Remote handle is not supported.");
}

void *parsed_pool_of(const dun_session_handle_t *session) {
    return dun_handle_get_dunmere(dun_session_handle_get_handle(session))->pool;
}

}  // namespace

void dun_handle_store_parsed_check(const dun_store_parsed_handle_t *handle) {
    TRM_ASSERT(handle != nullptr, "Store parsed handle Is NULL.");
    TRM_ASSERT(handle->head_guard == DUN_STORE_PARSED_HANDLE_GUARD_HEAD, "Store parsed handle mag1.");
    TRM_ASSERT(handle->tail_guard == DUN_STORE_PARSED_HANDLE_GUARD_TAIL, "Store parsed handle mag2.");
    TRM_ASSERT(handle->local_parsed_store != nullptr, "Store parsed handle is NULL.");
}

errstack_t *dun_handle_store_parsed_create(dun_session_handle_t *session, const dun_store_stream_options_t *options,
                                           log_t *log, dun_store_parsed_handle_t **out) {
    dun_session_handle_check(session);
    *out = nullptr;
    require_local(session);
    const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
    if (ops == nullptr || ops->parsed_open == nullptr) return dun_feature_stub();
    dun_store_stream_options_t defaults;
    dun_store_stream_options_init(&defaults);
    if (options == nullptr) options = &defaults;
    void *store = nullptr;
    errstack_t *error = ops->parsed_open(ops->context, parsed_pool_of(session), dun_session_handle_get_transaction(session),
                                         log, &options->store, &store);
    if (error != nullptr) return error;
    TRM_ASSERT(store != nullptr, "The local pool opened no parsed store.");
    auto *handle = static_cast<dun_store_parsed_handle_t *>(trm_mem_alloc(sizeof(dun_store_parsed_handle_t)));
    memset(handle, 0, sizeof *handle);
    handle->head_guard = DUN_STORE_PARSED_HANDLE_GUARD_HEAD;
    handle->tail_guard = DUN_STORE_PARSED_HANDLE_GUARD_TAIL;
    handle->session = session;
    handle->local_parsed_store = store;
    *out = handle;
    return nullptr;
}

errstack_t *dun_handle_store_parsed_add(dun_store_parsed_handle_t *handle, log_t *log,
                                        const dun_parsed_blocklet_t *blocklet, bool lookup) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_add == nullptr) return dun_feature_stub();
    return ops->parsed_add(ops->context, handle->local_parsed_store, log, blocklet, lookup);
}

errstack_t *dun_handle_store_parsed_add_hashed(dun_store_parsed_handle_t *handle, log_t *log,
                                               const dun_parsed_blocklet_t *blocklet, bool lookup) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_add_hashed == nullptr) return dun_handle_store_parsed_add(handle, log, blocklet, lookup);
    return ops->parsed_add_hashed(ops->context, handle->local_parsed_store, log, blocklet, lookup);
}

errstack_t *dun_handle_store_parsed_add_reference(dun_store_parsed_handle_t *handle, log_t *log,
                                                  const dun_parsed_blocklet_t *blocklet, uint32_t cluster,
                                                  bool *found) {
    dun_handle_store_parsed_check(handle);
    *found = false;
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_add_reference == nullptr) return dun_feature_stub();
    return ops->parsed_add_reference(ops->context, handle->local_parsed_store, log, blocklet, cluster, found);
}

uint64_t dun_handle_store_parsed_get_length(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    return ops->parsed_length != nullptr ? ops->parsed_length(ops->context, handle->local_parsed_store) : 0;
}

uint64_t dun_handle_store_parsed_get_maximum(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    return ops->parsed_maximum != nullptr ? ops->parsed_maximum(ops->context, handle->local_parsed_store) : 0;
}

errstack_t *dun_handle_store_parsed_blocklet_at(dun_store_parsed_handle_t *handle, uint64_t position, uint32_t k,
                                                bool *found, bool *more, dun_parsed_blocklet_t *blocklet) {
    dun_handle_store_parsed_check(handle);
    *found = false;
    *more = false;
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_blocklet_at == nullptr) return dun_feature_stub();
    return ops->parsed_blocklet_at(ops->context, handle->local_parsed_store, position, k, found, more, blocklet);
}

errstack_t *dun_handle_store_parsed_flush(dun_store_parsed_handle_t *handle, log_t *log) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    // A pool without batches has nothing to write.
    if (ops->parsed_flush == nullptr) return nullptr;
    return ops->parsed_flush(ops->context, handle->local_parsed_store, log);
}

errstack_t *dun_handle_store_parsed_sequence_tag(dun_store_parsed_handle_t *handle, dun_blob_tag_t *tag) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_sequence_tag == nullptr) return dun_feature_stub();
    const uint64_t width = dun_session_handle_get_tag_length(handle->session);
    uint8_t bytes[DUN_BLOB_TAG_MAX_WIDTH] = {};
    errstack_t *error = ops->parsed_sequence_tag(ops->context, handle->local_parsed_store, bytes, width);
    if (error == nullptr) dun_blob_tag_set(tag, bytes, width);
    return error;
}

errstack_t *dun_handle_store_parsed_finish_tag(dun_store_parsed_handle_t *handle, log_t *log,
                                               const dun_blob_tag_t *tag) {
    dun_handle_store_parsed_check(handle);
    dun_blob_tag_check(tag);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_finish == nullptr) return dun_feature_stub();
    return ops->parsed_finish(ops->context, handle->local_parsed_store, log, dun_blob_tag_get_data(tag),
                              dun_blob_tag_get_length(tag));
}

errstack_t *dun_handle_store_parsed_cancel(dun_store_parsed_handle_t *handle, log_t *log) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_cancel == nullptr) return dun_feature_stub();
    return ops->parsed_cancel(ops->context, handle->local_parsed_store, log);
}

bool dun_handle_store_parsed_is_ended(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    return ops->parsed_is_ended != nullptr && ops->parsed_is_ended(ops->context, handle->local_parsed_store);
}

void dun_handle_store_parsed_get_counts(const dun_store_parsed_handle_t *handle, uint64_t counts[8]) {
    dun_handle_store_parsed_check(handle);
    memset(counts, 0, 8 * sizeof counts[0]);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_counts != nullptr) ops->parsed_counts(ops->context, handle->local_parsed_store, counts);
}

void dun_handle_store_parsed_get_statistics(const dun_store_parsed_handle_t *handle,
                                            dun_statistics_operation_t *record) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_statistics != nullptr) ops->parsed_statistics(ops->context, handle->local_parsed_store, record);
}

errstack_t *dun_handle_store_parsed_match(dun_session_handle_t *session, log_t *log, const void *hash,
                                          uint64_t hash_width, uint64_t length, uint32_t hint,
                                          dun_local_match_t *result) {
    dun_session_handle_check(session);
    *result = dun_local_match_t{};
    require_local(session);
    const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
    if (ops == nullptr || ops->match == nullptr) return dun_feature_stub();
    return ops->match(ops->context, parsed_pool_of(session), dun_session_handle_get_transaction(session), log, hash,
                      hash_width, length, hint, result);
}

dun_session_handle_t *dun_handle_store_parsed_get_session(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    return handle->session;
}

errstack_t *dun_handle_store_parsed_destroy(dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    const dun_local_pool_ops_t *ops = parsed_pool_ops();
    if (ops->parsed_destroy != nullptr) ops->parsed_destroy(ops->context, handle->local_parsed_store);
    handle->local_parsed_store = nullptr;
    handle->head_guard = DUN_STORE_PARSED_HANDLE_DEAD_HEAD;
    handle->tail_guard = DUN_STORE_PARSED_HANDLE_DEAD_TAIL;
    trm_mem_free(handle);
    return nullptr;
}

errstack_t *dun_handle_store_parsed_tag(dun_session_handle_t *session, log_t *, const void *, uint64_t, uint32_t,
                                        const dun_store_stream_options_t *, bool, dun_statistics_operation_t *) {
    dun_session_handle_check(session);
    // Local references and StoreParsedTag come with the engine and the file transactions.
    return dun_feature_stub();
}
