// dunmere/lib/dun_dnp4_match.cpp: what the matching of one DNP4 transfer keeps between menus:
// the cluster of the last match, offered to the pool's matcher first, since consecutive
// blocklets of a BLOB tend to sit in the same cluster.
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/low/low_log.h"

struct dun_dnp4_match {
    uint32_t head_guard;
    dun_session_handle_t *session;   // not owned
    uint32_t cluster;   // of the last match; 0 for none
    uint32_t tail_guard;
};

dun_dnp4_match_t *dun_dnp4_match_create(dun_session_handle_t *session) {
    dun_session_handle_check(session);
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Not a local session handle!");
    return new dun_dnp4_match_t{DUN_DNP4_MATCH_GUARD_HEAD, session, 0, DUN_DNP4_MATCH_GUARD_TAIL};
}

errstack_t *dun_dnp4_match_blocklets(dun_dnp4_match_t *match, log_t *log, const dun_parsed_blocklet_t *blocklets,
                                     uint64_t count, uint64_t first, dun_dnp4_menu_entry_t *entries) {
    for (uint64_t i = first; i < count; ++i) {
        dun_dnp4_menu_entry_t &entry = entries[i];
        if (entry.code == DUN_DNP4_ENTRY_MATCHED) continue;
        const dun_parsed_blocklet_t &blocklet = blocklets[i];
        if ((blocklet.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0) {
            // A repeated byte needs no stored copy.
            entry = {DUN_DNP4_ENTRY_MATCHED, 0};
            continue;
        }
        dun_local_match_t result{};
        errstack_t *error = dun_handle_store_parsed_match(match->session, log, dun_blocklet_hash_get_data(&blocklet.hash),
                                                          dun_blocklet_hash_get_width(&blocklet.hash), blocklet.length,
                                                          match->cluster, &result);
        if (error != nullptr) {
            entry = {DUN_DNP4_ENTRY_NEW, 0};
            es_push(error, "Error storing BLOB.");
            return error;
        }
        if (!result.found) {
            entry = {DUN_DNP4_ENTRY_NEW, 0};
            continue;
        }
        match->cluster = result.cluster;
        // Only a sound copy spares the data; a damaged one is replaced by what the peer sends.
        entry = result.corrupt ? dun_dnp4_menu_entry_t{DUN_DNP4_ENTRY_CORRUPT_COPY, 0}
                               : dun_dnp4_menu_entry_t{DUN_DNP4_ENTRY_MATCHED, result.cluster};
    }
    return nullptr;
}

uint32_t dun_dnp4_match_get_cached_cluster(const dun_dnp4_match_t *match) { return match->cluster; }

void dun_dnp4_match_destroy(dun_dnp4_match_t *match) {
    if (match == nullptr) return;
    delete match;
}

errstack_t *dun_dnp4_add_by_reference(dun_store_parsed_handle_t *store, const dun_parsed_blocklet_t *blocklet,
                                      uint32_t cluster, bool *found, log_t *log) {
    return dun_handle_store_parsed_add_reference(store, log, blocklet, cluster, found);
}
