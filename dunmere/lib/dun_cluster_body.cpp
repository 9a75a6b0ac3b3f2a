// The memory image of a cluster body.
#include "dunmere/lib/dun_cluster_body.h"

#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"

namespace {

// The size plus the alignment is what an allocation asks of the memory layer.
errstack_t *body_short_of_memory(const char *site, uint64_t size) {
    return dun_error_out_of_memory(site, false, size + DUN_CLUSTER_BODY_ALIGNMENT);
}

}  // namespace

void dun_cluster_body_check(const dun_cluster_body_t *body) {
    TRM_ASSERT(body != nullptr, "Cluster body is NULL.");
    TRM_ASSERT(body->head_guard == DUN_CLUSTER_BODY_GUARD_HEAD, "Cluster body MAG1.");
    TRM_ASSERT(body->tail_guard == DUN_CLUSTER_BODY_GUARD_TAIL, "Cluster body MAG2.");
}

void *dun_cluster_alloc_zeroed(uint64_t length) {
    void *block = trm_mem_alloc(length);
    memset(block, 0, length);
    return block;
}

dun_cluster_body_t *dun_cluster_body_create_empty(void) {
    auto *body = static_cast<dun_cluster_body_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_body_t)));
    body->head_guard = DUN_CLUSTER_BODY_GUARD_HEAD;
    body->tail_guard = DUN_CLUSTER_BODY_GUARD_TAIL;
    return body;
}

errstack_t *dun_cluster_body_create(log_t *log, const char *site, uint64_t size, dun_cluster_body_t **out) {
    *out = nullptr;
    void *data = nullptr;
    if (errstack_t *error = dun_wrapper_memory_allocate(log, site, size, true, true, &data)) return error;
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    body->data = static_cast<uint8_t *>(data);
    body->size = size;
    *out = body;
    return nullptr;
}

errstack_t *dun_cluster_body_duplicate(const dun_cluster_body_t *body, log_t *log, const char *site,
                                       dun_cluster_body_t **out) {
    dun_cluster_body_check(body);
    errstack_t *error = dun_cluster_body_create(log, site, body->size, out);
    if (error == nullptr && body->size != 0) memcpy((*out)->data, body->data, body->size);
    return error;
}

uint8_t *dun_cluster_body_get_data(const dun_cluster_body_t *body) {
    dun_cluster_body_check(body);
    return body->data;
}

uint64_t dun_cluster_body_get_size(const dun_cluster_body_t *body) {
    dun_cluster_body_check(body);
    return body->size;
}

void dun_cluster_body_set_size(dun_cluster_body_t *body, uint64_t size) {
    dun_cluster_body_check(body);
    if (body->data == nullptr) {
        body->data = static_cast<uint8_t *>(mem_aligned_alloc_mapped(size, DUN_CLUSTER_BODY_ALIGNMENT));
    } else if (size != body->size) {
        void *data = body->data;
        mem_aligned_realloc(&data, size);
        body->data = static_cast<uint8_t *>(data);
    }
    body->size = size;
}

errstack_t *dun_cluster_body_resize(dun_cluster_body_t *body, log_t *log, const char *site, uint64_t size) {
    dun_cluster_body_check(body);
    if (body->data != nullptr && size == body->size) return nullptr;
    if (body->data == nullptr) {
        void *data = mem_aligned_try_alloc_mapped(size, DUN_CLUSTER_BODY_ALIGNMENT);
        if (data == nullptr) return body_short_of_memory(site, size);
        body->data = static_cast<uint8_t *>(data);
    } else {
        void *data = body->data;
        if (!mem_aligned_try_realloc(&data, size)) return body_short_of_memory(site, size);
        body->data = static_cast<uint8_t *>(data);
    }
    body->size = size;
    return nullptr;
}

errstack_t *dun_cluster_body_copy_from(dun_cluster_body_t *body, log_t *log, const char *site, const void *bytes,
                                       uint64_t length) {
    if (errstack_t *error = dun_cluster_body_resize(body, log, site, length)) return error;
    if (length != 0) memcpy(body->data, bytes, length);
    return nullptr;
}

void dun_cluster_body_destroy(dun_cluster_body_t *body) {
    dun_cluster_body_check(body);
    body->head_guard = DUN_CLUSTER_BODY_DEAD_HEAD;
    body->tail_guard = DUN_CLUSTER_BODY_DEAD_TAIL;
    if (body->data != nullptr) mem_aligned_free(body->data);
    trm_mem_free(body);
}

uint64_t dun_cluster_body_size(const dun_settings_t *settings) {
    const uint64_t unit =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize));
    const uint64_t size = misc_round_down(
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize)), unit);
    return size != 0 ? size : unit;
}

bool dun_cluster_cache_index_enabled(const dun_settings_t *settings) {
    if (dun_settings_get_integer(settings, DUN_SETTING_ClusterCacheIndexMode) != 1) return false;
    const int64_t mode = dun_settings_get_integer(settings, DUN_SETTING_IndexCacheMode);
    if (mode == 0 || mode == 1) return true;
    return dun_settings_get_integer(settings, DUN_SETTING_BlockletIndexFrequency) > 1;
}
