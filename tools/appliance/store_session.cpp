// tools/appliance/store_session.cpp: local sessions on the pool the store service serves, for
// the appliance's own changes to the store (giving back the references of removed files), and
// its open of the pool at start.
#include "tools/appliance/store_service.h"
#include "tools/appliance/pool_room.h"
#include "tools/appliance/state_names.h"

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_open.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/server.h"

namespace appliance {

errstack_t *StoreService::with_pool_session(const std::function<errstack_t *(dun_session_handle_t *)> &work) {
    trm_server_t *master = nullptr;
    dun_config_t *config = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (listening_ && !done_ && !stop_asked_ && !closing_) {
            master = master_;
            config = server_config_;
        }
        if (master == nullptr || config == nullptr) return es_create(DUN_ERROR_NOT_SUPPORTED, "The store is not served.");
        ++sessions_;
    }
    // Counted until it ends: the server's close of the pool waits for it (end_pool_sessions).
    struct Counted {
        StoreService &service;
        ~Counted() {
            std::lock_guard<std::mutex> guard(service.mutex_);
            if (--service.sessions_ == 0) service.changed_.notify_all();
        }
    } counted{*this};
    // Every virtual server of the service stores into the one pool.
    dun_config_vserver_t *vserver = dun_config_find_vserver(config, "hybrid-dedupe");
    if (vserver == nullptr) return es_create(DUN_ERROR_NOT_SUPPORTED, "The store has no virtual server.");
    auto *server = static_cast<dun_server_t *>(master->user_data);
    dun_handle_t *handle = nullptr;
    // The appliance's own open of the pool recovers in the foreground: what it counts and
    // gives back at start is the pool as the recovery verify leaves it.
    if (errstack_t *error =
            dun_server_access_open_store(server->access, nullptr, vserver, DUN_OPEN_RECOVER_FOREGROUND, &handle)) {
        return error;
    }
    dun_server_access_store_t *entry = nullptr;
    if (errstack_t *error = dun_server_access_open_reference(server->access, nullptr, vserver, &handle, &entry)) {
        return error;
    }
    dun_session_handle_t *session = nullptr;
    errstack_t *error = dun_session_handle_create(handle, nullptr, &session);
    if (error == nullptr) {
        error = work(session);
        error = es_keep_first(error, dun_session_handle_destroy(session, nullptr));
    }
    dun_server_access_release_entry(server->access, entry);
    return error;
}

uint64_t StoreService::stored_blobs() {
    int64_t blobs = -1;
    errstack_t *error = with_pool_session([&](dun_session_handle_t *session) -> errstack_t * {
        blobs = dun_statistics_get(dun_dunmere_get_statistics(dun_session_handle_get_dunmere(session)),
                                   DUN_STAT_DATA_BLOBS);
        return nullptr;
    });
    if (error != nullptr) es_destroy(error);
    return blobs < 0 ? UINT64_MAX : static_cast<uint64_t>(blobs);
}

StoreService::Holding StoreService::holding() {
    if (stored_blobs() != 0) return Holding::backups;
    return cluster_bodies_hold_room(directory_) ? Holding::compactable : Holding::nothing;
}

std::string StoreService::open_pool(std::string *limited) {
    bool waits = false;
    errstack_t *error = with_pool_session([&](dun_session_handle_t *session) -> errstack_t * {
        waits = dun_dunmere_recovery_waits_for_room(dun_session_handle_get_dunmere(session));
        return nullptr;
    });
    if (limited != nullptr) {
        *limited = waits ? "the pool " + directory_ + "/" + kPoolDirectoryName +
                               "/ serves reads and deletes only until room is made: its check after an unclean "
                               "stop could not write for want of space, and runs again once there is room"
                         : "";
    }
    if (error == nullptr) return {};
    const std::string text =
        "the pool " + directory_ + "/" + kPoolDirectoryName + "/ cannot open: " + es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

}  // namespace appliance
