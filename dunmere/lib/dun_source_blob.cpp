// The source BLOB of a stitch: opening, identity, totals and its working storage.
#include "dunmere/lib/dun_source_blob.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_parsed.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

struct dun_source_blob {
    uint32_t head_guard;
    dun_retrieve_parsed_t *retrieve;
    uint8_t *modify_buffer;        // MaximumBlockletLength bytes, on first use
    uint64_t modify_size;
    sgf_t *signature;              // the pool's hash function
    dun_session_handle_t *session;
    uint64_t stored;               // by the current stitch
    // Where the last stitch that met a run of meta-data blocklets on its way found it.
    uint64_t cached_offset;
    uint64_t cached_position;
    uint64_t cached_blocklet;
    uint64_t reads;                // made for cut blocklets
    uint64_t blocklets;            // processed
    uint32_t tail_guard;
};

void dun_source_blob_check(const dun_source_blob_t *source) {
    TRM_ASSERT(source != nullptr, "Source BLOB is NULL.");
    TRM_ASSERT(source->head_guard == DUN_SOURCE_BLOB_GUARD_HEAD, "Source BLOB MAG1.");
    TRM_ASSERT(source->tail_guard == DUN_SOURCE_BLOB_GUARD_TAIL, "Source BLOB MAG2.");
    TRM_ASSERT(source->retrieve != nullptr, "No retrieve parsed object.");
}

errstack_t *dun_source_blob_create(dun_session_handle_t *session, log_t *log, const dun_blob_tag_t *tag,
                                   dun_source_blob_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
    dun_retrieve_parsed_t *retrieve = nullptr;
    if (errstack_t *error =
            dun_retrieve_parsed_create(session, true, tag, DUN_RETRIEVE_READ_PLAIN, false, &retrieve, log)) {
        return error;
    }
    dun_retrieve_parsed_set_continue_on_error(retrieve, true);
    dun_dunmere_t *pool =
        dun_transaction_get_dunmere(static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session)));
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    auto *source = static_cast<dun_source_blob_t *>(trm_mem_alloc(sizeof(dun_source_blob_t)));
    memset(static_cast<void *>(source), 0, sizeof *source);
    source->head_guard = DUN_SOURCE_BLOB_GUARD_HEAD;
    source->retrieve = retrieve;
    source->modify_size = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
    source->signature =
        sg_create(dun_settings_hash_function_to_algorithm(dun_settings_get_integer(settings, DUN_SETTING_HashFunction)));
    source->session = session;
    source->tail_guard = DUN_SOURCE_BLOB_GUARD_TAIL;
    *out = source;
    return nullptr;
}

void dun_source_blob_destroy(dun_source_blob_t *source) {
    if (source == nullptr) return;
    dun_source_blob_check(source);
    dun_retrieve_parsed_destroy(source->retrieve, nullptr);
    if (source->modify_buffer != nullptr) trm_mem_free(source->modify_buffer);
    sg_destroy(source->signature);
    source->head_guard = DUN_SOURCE_BLOB_DEAD_HEAD;
    source->tail_guard = DUN_SOURCE_BLOB_DEAD_TAIL;
    trm_mem_free(source);
}

const dun_blob_tag_t *dun_source_blob_get_tag(const dun_source_blob_t *source) {
    dun_source_blob_check(source);
    return dun_retrieve_parsed_get_tag(source->retrieve);
}

bool dun_source_blob_is(const dun_source_blob_t *source, const dun_blob_tag_t *tag) {
    return dun_blob_tag_equal(dun_source_blob_get_tag(source), tag);
}

void dun_source_blob_add_totals(const dun_source_blob_t *source, uint64_t counters[2]) {
    dun_source_blob_check(source);
    counters[0] += source->reads;
    counters[1] += source->blocklets;
}

dun_retrieve_parsed_t *dun_source_blob_get_retrieve_parsed(const dun_source_blob_t *source) {
    dun_source_blob_check(source);
    return source->retrieve;
}

uint8_t *dun_source_blob_get_modify_buffer(dun_source_blob_t *source) {
    dun_source_blob_check(source);
    if (source->modify_buffer == nullptr) {
        source->modify_buffer = static_cast<uint8_t *>(trm_mem_alloc(source->modify_size));
    }
    return source->modify_buffer;
}

sgf_t *dun_source_blob_get_signature(const dun_source_blob_t *source) {
    dun_source_blob_check(source);
    return source->signature;
}

void dun_source_blob_count_reads(dun_source_blob_t *source, uint64_t reads) {
    dun_source_blob_check(source);
    source->reads += reads;
}
