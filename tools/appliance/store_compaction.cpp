// tools/appliance/store_compaction.cpp: the appliance compacts its pool by itself. A delete
// gives back a blocklet's space at once; what waits for a compaction is what a crash left (a
// delete cut after it lowered the counts, the blocklets the recount after an unclean stop found
// no BLOB holding) and clusters a delete could not compact. Nothing else would ever send the
// pool a compaction.
#include <chrono>

#include "dunmere/lib/dun_compact.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/errstack.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/store_service.h"

namespace appliance {

void StoreService::compaction_start() {
    if (config_.store_compact_interval == 0) return;
    compaction_.start([this](PoolTask &task) { compaction_run(task); });
}

void StoreService::compaction_run(PoolTask &task) {
    do {
        const auto began = std::chrono::steady_clock::now();
        uint64_t clusters = 0;
        uint64_t bytes = 0;
        bool cancelled = false;
        // After the recovery of an unclean stop, which may find more to give back; beside a
        // compaction a client runs, it waits its turn.
        errstack_t *error = task.until_admitted([&] {
            return with_pool_session([&](dun_session_handle_t *session) -> errstack_t * {
                if (dun_dunmere_background_running(dun_session_handle_get_dunmere(session))) {
                    return es_create(DUN_ERROR_ACCESS, "The pool is recovering.");
                }
                return dun_compact_run_counted(dun_session_handle_get_transaction(session), &cancelled, &clusters,
                                               &bytes, nullptr);
            });
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (task.stopped()) {
            // A stop ended it (or refused its session); the next start compacts again.
            if (error != nullptr) es_destroy(error);
            return;
        }
        if (error != nullptr) {
            appliance_.log("the compaction of the pool stopped: %s\n", es_text(error, ES_LAYOUT_ONE_LINE));
            es_destroy(error);
        } else if (!cancelled) {
            appliance_.log("the pool is compacted: %llu clusters, %llu bytes given back (%.1f s)\n",
                           static_cast<unsigned long long>(clusters), static_cast<unsigned long long>(bytes), seconds);
        }
    } while (task.rest(std::chrono::seconds(config_.store_compact_interval)));
}

}  // namespace appliance
