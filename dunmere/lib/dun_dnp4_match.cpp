// dunmere/lib/dun_dnp4_match.cpp: what the matching of one DNP4 transfer keeps between menus:
// the cluster view of the session's transaction, the matcher's work array, the cluster of the
// last match (offered to the matcher first, since consecutive blocklets of a BLOB tend to sit
// in the same cluster) and, for replications, a BLOB budget. The cluster stays checked out
// while one menu is matched and goes back to the view at its end; its number is kept.
#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

enum : uint64_t { DNP4_MATCH_WORK_MINIMUM = 10240 };

struct dun_dnp4_match {
    uint32_t head_guard;
    dun_cluster_view_t *view;          // the session transaction's; not owned
    dun_dunmere_t *pool;               // not owned
    array_t *work;                     // u32 scratch of the matcher; owned
    uint32_t cluster_number;           // of the last match; 0 for none
    dun_cluster_t *cluster;            // that cluster while checked out of the view
    dun_blob_budget_t *budget;         // replications' budget, or NULL; owned
    uint32_t tail_guard;
};

dun_dnp4_match_t *dun_dnp4_match_create(dun_session_handle_t *session) {
    dun_session_handle_check(session);
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Not a local session handle!");
    auto *transaction = static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
    TRM_ASSERT(transaction != nullptr, "Not a local session handle!");
    auto *match = static_cast<dun_dnp4_match_t *>(trm_mem_alloc(sizeof(dun_dnp4_match_t)));
    match->head_guard = DUN_DNP4_MATCH_GUARD_HEAD;
    match->view = dun_transaction_get_cluster_view(transaction);
    match->pool = dun_transaction_get_dunmere(transaction);
    match->work = array_create_min_length(sizeof(uint32_t), DNP4_MATCH_WORK_MINIMUM);
    match->cluster_number = 0;
    match->cluster = nullptr;
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    match->budget = dun_settings_get_integer(settings, DUN_SETTING_BLOBBudgetReplication) == 1
                        ? dun_blob_budget_create_from_settings(settings)
                        : nullptr;
    match->tail_guard = DUN_DNP4_MATCH_GUARD_TAIL;
    return match;
}

namespace {

// Hands the held cluster back to the view; the number stays for the next menu.
errstack_t *dnp4_match_put_back(dun_dnp4_match_t *match) {
    if (match->cluster == nullptr) return nullptr;
    dun_cluster_t *cluster = match->cluster;
    match->cluster = nullptr;
    return dun_cluster_view_release_cluster(match->view, cluster, 0);
}

// The answer to one blocklet that is not a pattern.
errstack_t *dnp4_match_one(dun_dnp4_match_t *match, log_t *log, const dun_parsed_blocklet_t &blocklet,
                           dun_dnp4_menu_entry_t *entry) {
    if (match->cluster == nullptr && match->cluster_number != 0) {
        if (errstack_t *error =
                dun_cluster_view_get_cluster(match->view, log, match->cluster_number, 0, &match->cluster)) {
            return error;
        }
    }
    dun_cluster_t *held = match->cluster;
    dun_cluster_t *current = held;
    int32_t n = -1;
    bool matched = false;
    bool not_examined = false;
    errstack_t *error = dun_blocklet_matcher_match(
        match->pool, match->view, log, match->budget, match->work, &blocklet.hash, blocklet.length,
        DUN_BLOCKLET_MATCHER_CURRENT | DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_CACHE |
            DUN_BLOCKLET_MATCHER_DISK,
        true, &current, &n, &matched, nullptr, &not_examined);
    if (error == nullptr && matched) {
        match->cluster = current;
        match->cluster_number = dun_cluster_get_number(current);
        dun_cluster_blocklet_entry_t stored;
        dun_cluster_get_blocklet_entry(current, static_cast<uint32_t>(n), &stored);
        // Only a sound copy spares the data; a damaged one is replaced by what the peer sends.
        const bool corrupt = (stored.flags & DUN_STORE_RECORD_CORRUPT) != 0;
        *entry = {corrupt ? uint32_t{DUN_DNP4_ENTRY_CORRUPT_COPY} : uint32_t{DUN_DNP4_ENTRY_MATCHED},
                  match->cluster_number};
        return nullptr;
    }
    *entry = {not_examined ? uint32_t{DUN_DNP4_ENTRY_BUDGET_LIMITED} : uint32_t{DUN_DNP4_ENTRY_NEW}, 0};
    // The matcher may have handed the held cluster back; the number is kept either way.
    if (current != held) match->cluster = current;
    return error;
}

}  // namespace

errstack_t *dun_dnp4_match_blocklets(dun_dnp4_match_t *match, log_t *log, const dun_parsed_blocklet_t *blocklets,
                                     uint64_t count, uint64_t first, dun_dnp4_menu_entry_t *entries) {
    errstack_t *error = nullptr;
    for (uint64_t i = first; i < count && error == nullptr; ++i) {
        dun_dnp4_menu_entry_t &entry = entries[i];
        if (entry.code == DUN_DNP4_ENTRY_MATCHED) continue;
        const dun_parsed_blocklet_t &blocklet = blocklets[i];
        if ((blocklet.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0) {
            // A repeated byte needs no stored copy.
            entry = {DUN_DNP4_ENTRY_MATCHED, 0};
            continue;
        }
        error = dnp4_match_one(match, log, blocklet, &entry);
        if (error != nullptr) {
            es_push(error, "Error storing BLOB.");
        } else if (match->budget != nullptr) {
            dun_blob_budget_add_bytes(match->budget, blocklet.unfiltered_length);
            if (entry.value != 0) dun_blob_budget_charge_cluster_header_write(match->budget, entry.value);
        }
    }
    return es_keep_first(error, dnp4_match_put_back(match));
}

uint32_t dun_dnp4_match_get_cached_cluster(const dun_dnp4_match_t *match) { return match->cluster_number; }

bool dun_dnp4_match_has_budget(const dun_dnp4_match_t *match) { return match->budget != nullptr; }

const array_t *dun_dnp4_match_get_work_array(const dun_dnp4_match_t *match) { return match->work; }

void dun_dnp4_match_destroy(dun_dnp4_match_t *match) {
    if (match == nullptr) return;
    if (errstack_t *error = dnp4_match_put_back(match)) es_destroy(error);
    array_destroy(match->work);
    if (match->budget != nullptr) dun_blob_budget_destroy(match->budget);
    trm_mem_free(match);
}

errstack_t *dun_dnp4_add_by_reference(dun_store_parsed_handle_t *store, const dun_parsed_blocklet_t *blocklet,
                                      uint32_t cluster, bool *found, log_t *log) {
    return dun_handle_store_parsed_add_reference(store, log, blocklet, cluster, found);
}
