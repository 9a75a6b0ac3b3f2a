// The hooks through which a lower layer of the store library calls a higher one.
#include "dunmere/lib/dun_hooks.h"

#include <stdlib.h>

#include "lib_trelmoor_c/low/low_log.h"

// Constant-initialised: a hook is empty, never unformed, whenever anything reads it.
constinit dun_hook<void (*)(dun_verify_scrub_t *, log_t *)> dun_hook_scrub_update_settings{"scrub_update_settings"};
// The string is the name that dun_hook_not_set prints and dun_hooks_missing returns, so keep it in
// step with the variable.
constinit dun_hook<void (*)(dun_verify_scrub_t *)> dun_hook_scrub_destroy{"scrub_destroy"};
constinit dun_hook<void (*)(dun_retrieve_queue_t *)> dun_hook_retrieve_queue_destroy{"retrieve_queue_destroy"};
constinit dun_hook<void (*)(dun_dunmere_t *)> dun_hook_recovery_when_room{"recovery_when_room"};
constinit dun_hook<errstack_t *(*)(dun_blocklet_filter_t *, dun_cluster_t *, log_t *, dun_statistics_t *)>
    dun_hook_blocklet_filter_apply{"blocklet_filter_apply"};
constinit dun_hook<errstack_t *(*)(dun_server_access_t *, const char *, uint32_t, trm_shared_memory_t **)>
    dun_hook_segment_attach{"segment_attach"};
constinit dun_hook<void (*)(dun_server_access_t *, const char *, trm_shared_memory_t *)> dun_hook_segment_release{
    "segment_release"};
constinit dun_hook<errstack_t *(*)(dun_session_handle_t *, rope_t *, const char *, log_t *)> dun_hook_blobs_report{
    "blobs_report"};
constinit dun_hook<void (*)(dun_tag_calculator_t *, const dun_blocklet_hash_t *, uint64_t, uint64_t)>
    dun_hook_tag_calculator_add_blocklet{"tag_calculator_add_blocklet"};

// Reached from the hook's dereference operator when the stored pointer is still null, so the
// caller never receives a null function to call.
void dun_hook_not_set(const char *name) {
    TRM_FAIL("The store library's hook \"%s\" is not registered.", name);
    abort();   // an assertion handler that returns has nowhere to return to
}

// An empty result means that every hook listed here is set. With only the two segment hooks unset
// it holds "segment_attach", then "segment_release".
std::vector<std::string> dun_hooks_missing(void) {
    std::vector<std::string> missing;
    // The parameter is `auto` because hooks with different function signatures are different
    // types. It asks is_set, since dereferencing an empty hook would end the process.
    auto look = [&missing](const auto &hook) {
        if (!hook.is_set()) missing.emplace_back(hook.name());
    };
    // The order of these calls is the order of the result, which the header promises to match its
    // declarations. A new hook needs its own line here, or its absence goes unreported.
    look(dun_hook_scrub_update_settings);
    look(dun_hook_scrub_destroy);
    look(dun_hook_retrieve_queue_destroy);
    look(dun_hook_recovery_when_room);
    look(dun_hook_blocklet_filter_apply);
    look(dun_hook_segment_attach);
    look(dun_hook_segment_release);
    look(dun_hook_blobs_report);
    look(dun_hook_tag_calculator_add_blocklet);
    return missing;
}
