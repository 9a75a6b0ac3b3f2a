// Connect info.
#include "dunmere/lib/dun_connect_info.h"

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"

// Creates, checks and frees a connect info. Its three texts start as separate empty ropes, so the
// destroy can free them without testing for null.
dun_connect_info_t *dun_connect_info_create(void) {
    auto *info = static_cast<dun_connect_info_t *>(trm_mem_alloc(sizeof(dun_connect_info_t)));
    info->virtual_server = rope_create(nullptr);
    info->host = rope_create(nullptr);
    info->port = DUN_CONNECT_DEFAULT_PORT;
    info->credential = nullptr;
    info->differencing_protocol = 0;
    info->type = DUN_HANDLE_TYPE_LOCAL;
    info->local_store_path = rope_create(nullptr);
    return info;
}

void dun_connect_info_check(const dun_connect_info_t *info) { TRM_ASSERT(info != nullptr, "Connect info is NULL."); }

void dun_connect_info_destroy(dun_connect_info_t *info) {
    // Frees the ropes the fields hold now, so an owner that puts another rope in a field must
    // destroy the old one itself.
    dun_connect_info_check(info);
    rope_destroy(info->virtual_server);
    rope_destroy(info->host);
    rope_destroy(info->local_store_path);
    trm_mem_free(info);
}
