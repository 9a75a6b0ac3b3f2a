// The store library's start and stop.
#include "dunmere/lib/dun_library.h"

#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_handle_report.h"
#include "dunmere/lib/dun_master_filter.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_tag_calculator.h"
#include "dunmere/lib/dun_trans_dump.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

dun_dunmere_registry_t g_registry;

// Every call of a lower layer into a higher one finds its function from here on.
void library_register_hooks() {
    dun_verify_scrub_register_hooks();
    dun_retrieve_queue_register_hooks();
    dun_verify_register_hooks();
    dun_blocklet_filter_register_hooks();
    dun_server_access_register_hooks();
    dun_tag_calculator_register_hooks();
    dun_handle_report_register_hooks();
}

}  // namespace

errstack_t *dun_library_initialise(void) {
    TRM_ASSERT(!dun_library_is_initialised(), "dun_library_initialise: Dunmere library is already initialised.");
    errstack_t *filters = dun_master_filter_initialise();
    // A remote BLOBs report is made by the server as a dump where the server offers it.
    dun_handle_report_set_blobs_dump(dun_trans_dump_blobs_report_handle);
    library_register_hooks();
    dun_dunmere_registry_init(&g_registry);
    errstack_t *registry = dun_dunmere_registry_start(&g_registry);
    if (registry != nullptr) dun_master_filter_finalise();
    return es_keep_first(registry, filters);
}

void dun_library_finalise(void) {
    TRM_ASSERT(dun_library_is_initialised(), "dun_library_finalise: Dunmere library is not initialised.");
    dun_dunmere_registry_stop(&g_registry);
    dun_dunmere_registry_finalise(&g_registry);
    dun_master_filter_finalise();
}

bool dun_library_is_initialised(void) { return g_registry.started.load(std::memory_order_acquire); }
