// tests/dunmere/lib/store_parsed_hook.h: the local-pool hook record of a real pool (open, close,
// sessions and flush from dunmere/pool) whose matcher and parsed-store entries go to the
// engine's parsed store, so that code written against the session handle's parsed-store face
// can be tested over the engine. A session is a local transaction.
#pragma once
#include <string.h>

#include <map>
#include <mutex>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"

namespace store_parsed_hook {

inline dun_store_parsed_t *parsed_of(void *store) { return static_cast<dun_store_parsed_t *>(store); }

// The parsed store open in each session. A store keeps a cluster checked out between its adds,
// and the pool's matcher would wait for that cluster on the same thread: a session's matcher
// has its store hand its clusters back first.
struct OpenStores {
    std::mutex mutex;
    std::map<void *, dun_store_parsed_t *> by_session;
};
inline OpenStores &open_stores() {
    static OpenStores stores;
    return stores;
}

inline errstack_t *hook_open(void *, void *, void *session, log_t *log, const dun_store_options_t *options,
                             void **store) {
    dun_store_parsed_options_t o{};
    o.verify_by_data = options->check_data;
    o.skip_compression = options->skip_compression;
    o.skip_deduplication = options->skip_deduplication;
    o.reference_count = 1;
    dun_store_parsed_t *made = nullptr;
    errstack_t *error = dun_store_parsed_create(static_cast<dun_transaction_t *>(session), &o, log, &made);
    *store = made;
    if (error == nullptr) {
        std::lock_guard<std::mutex> hold(open_stores().mutex);
        open_stores().by_session[session] = made;
    }
    return error;
}

inline errstack_t *hook_add(void *, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet, bool) {
    return dun_store_parsed_data(parsed_of(store), log, blocklet);
}
inline errstack_t *hook_add_hashed(void *, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet, bool) {
    return dun_store_parsed_data_hashed(parsed_of(store), log, blocklet);
}

// A blocklet that is no longer where the matcher saw it is no error: nothing is added.
inline errstack_t *hook_add_reference(void *, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                      uint32_t cluster, bool *found) {
    bool corrupt = false;
    errstack_t *error = dun_store_parsed_add_known(parsed_of(store), log, blocklet, cluster, false, &corrupt);
    *found = error == nullptr;
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
        es_destroy(error);
        return nullptr;
    }
    return error;
}

inline uint64_t hook_length(void *, void *store) { return dun_store_parsed_get_length(parsed_of(store)); }
inline uint64_t hook_maximum(void *, void *store) { return dun_store_parsed_get_maximum(parsed_of(store)); }

// Meta-data blocklets that end the BLOB cover no byte, so no offset finds them: they are the
// run of zero-span records at the end of the list.
inline errstack_t *hook_trailing_at(dun_blob_t *blob, uint32_t k, bool *found, bool *more,
                                    dun_blob_blocklet_t *record) {
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    uint64_t first = count;
    while (first > 0) {
        if (errstack_t *error = dun_blob_get_blocklet(blob, first - 1, nullptr, record)) return error;
        if (dun_blob_blocklet_get_unfiltered_length(record) != 0) break;
        first--;
    }
    if (first + k > count) return nullptr;
    if (errstack_t *error = dun_blob_get_blocklet(blob, first + k - 1, nullptr, record)) return error;
    *found = true;
    *more = first + k < count;
    return nullptr;
}

inline errstack_t *hook_blocklet_at(void *, void *store, uint64_t position, uint32_t k, bool *found, bool *more,
                                    dun_parsed_blocklet_t *out) {
    dun_store_parsed_t *s = parsed_of(store);
    dun_blob_t *blob = dun_store_parsed_get_blob(s);
    dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
    // The BLOB answers the blocklets at one offset in turn, from the first.
    errstack_t *error = nullptr;
    for (uint32_t j = 1; j <= k && error == nullptr; j++) {
        error = dun_store_parsed_find_blocklet_at(s, nullptr, position, j, found, more, record);
        if (error != nullptr || !*found) break;
        if (j < k && !*more) *found = false;
        if (!*found) break;
    }
    if (error == nullptr && !*found && position == dun_blob_get_length(blob)) {
        error = hook_trailing_at(blob, k, found, more, record);
    }
    if (error == nullptr && *found) {
        memset(out, 0, sizeof *out);
        const bool meta = (dun_blob_blocklet_get_flags(record) & DUN_STORE_BLOCKLET_META_DATA) != 0;
        out->length = dun_blob_blocklet_get_length(record);
        out->unfiltered_length = dun_blob_blocklet_get_unfiltered_length(record);
        out->input_length = meta ? 0 : out->length;
        out->flags = meta ? uint32_t{DUN_PARSED_BLOCKLET_META_DATA} : 0u;
        out->cluster = dun_blob_blocklet_get_cluster(record);
        out->pattern = dun_blob_blocklet_get_pattern(record);
        uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH] = {};
        const uint64_t width = dun_blob_blocklet_get_hash_width(record);
        dun_blob_blocklet_get_hash(record, digest, width);
        dun_blocklet_hash_initialise(&out->hash, digest, width);
    }
    dun_blob_blocklet_destroy(record);
    return error;
}

// The sequence tag comes from the BLOB's sub-tree; a pool tagged otherwise has none.
inline errstack_t *hook_sequence_tag(void *, void *store, void *tag, uint64_t width) {
    dun_store_parsed_t *s = parsed_of(store);
    if (dun_dunmere_get_setting(s->pool, DUN_SETTING_BLOBTag) != DUN_SETTINGS_TAG_SEQUENCE || width != 16) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Dunmere feature is not supported.");
    }
    dun_store_parsed_get_sequence_tag(s, static_cast<uint8_t *>(tag));
    return nullptr;
}

inline errstack_t *hook_finish(void *, void *store, log_t *log, const void *tag, uint64_t width) {
    dun_blob_tag_t t;
    dun_blob_tag_initialise(&t, tag, width);
    return dun_store_parsed_finish(parsed_of(store), log, &t);
}

inline errstack_t *hook_cancel(void *, void *store, log_t *log) { return dun_store_parsed_cancel(parsed_of(store), log); }
inline bool hook_is_ended(void *, void *store) { return dun_store_parsed_is_done(parsed_of(store)); }

inline void hook_counts(void *, void *store, uint64_t counts[8]) {
    dun_store_parsed_summary_t summary;
    dun_store_parsed_get_summary(parsed_of(store), &summary);
    memset(counts, 0, 8 * sizeof counts[0]);
    counts[0] = summary.blocklet_count;
    counts[1] = summary.new_count;
    counts[2] = summary.blocklet_count - summary.new_count - summary.pattern_count;
    counts[3] = summary.meta_data_count;
    counts[4] = summary.unique_clusters;
}

inline void hook_statistics(void *, void *store, dun_statistics_operation_t *record) {
    dun_store_parsed_get_statistics(parsed_of(store), record);
}

// An unfinished store is abandoned: cancelled first.
inline void hook_destroy(void *, void *store) {
    dun_store_parsed_t *s = parsed_of(store);
    {
        std::lock_guard<std::mutex> hold(open_stores().mutex);
        for (auto it = open_stores().by_session.begin(); it != open_stores().by_session.end(); ++it) {
            if (it->second == s) {
                open_stores().by_session.erase(it);
                break;
            }
        }
    }
    if (!dun_store_parsed_is_done(s)) {
        if (errstack_t *error = dun_store_parsed_cancel(s, nullptr)) es_destroy(error);
    }
    dun_store_parsed_destroy(s, nullptr);
}

inline errstack_t *hook_match(void *, void *, void *session, log_t *log, const void *hash, uint64_t width,
                              uint64_t length, uint32_t hint, dun_local_match_t *result) {
    dun_store_parsed_t *open = nullptr;
    {
        std::lock_guard<std::mutex> hold(open_stores().mutex);
        auto it = open_stores().by_session.find(session);
        if (it != open_stores().by_session.end()) open = it->second;
    }
    if (open != nullptr && !dun_store_parsed_is_done(open)) {
        if (errstack_t *error = dun_store_parsed_release(open, log)) return error;
    }
    return dun_store_parsed_match_pool(static_cast<dun_transaction_t *>(session), log, hash, width, length, hint,
                                       result);
}

inline void fill(dun_local_pool_ops_t *ops) {
    dun_pool_local_ops(ops);
    ops->match = hook_match;
    ops->parsed_open = hook_open;
    ops->parsed_add = hook_add;
    ops->parsed_add_hashed = hook_add_hashed;
    ops->parsed_add_reference = hook_add_reference;
    ops->parsed_length = hook_length;
    ops->parsed_maximum = hook_maximum;
    ops->parsed_blocklet_at = hook_blocklet_at;
    ops->parsed_sequence_tag = hook_sequence_tag;
    ops->parsed_finish = hook_finish;
    ops->parsed_cancel = hook_cancel;
    ops->parsed_is_ended = hook_is_ended;
    ops->parsed_counts = hook_counts;
    ops->parsed_statistics = hook_statistics;
    ops->parsed_destroy = hook_destroy;
}

}  // namespace store_parsed_hook
