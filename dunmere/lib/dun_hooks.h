// dunmere/lib/dun_hooks.h: the calls a lower layer of the store library makes into a higher one
// (the layers are dunmere/lib/LAYERS.md). The lower module cannot include the higher one's
// header, so the higher module registers its function here and the lower one calls through
// the hook.
//
// Each higher module registers its hooks in one call (named `..._register_hooks`). The
// library's start makes every such call, so every hook is in place once the library has
// started (dun_hooks_missing says which are not). The module also makes it as it creates the
// object its hook acts on (a scrub scheduler, a retrieve queue, a blocklet filter...), so that
// a program or a test that opens a pool without starting the library finds the hook set
// whenever there is something for it to act on. A call through a hook that is not set is a
// programming error.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_shared_memory trm_shared_memory_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_retrieve_queue dun_retrieve_queue_t;
typedef struct dun_server_access dun_server_access_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_tag_calculator dun_tag_calculator_t;
typedef struct dun_verify_scrub dun_verify_scrub_t;

// Stops the process, naming the hook: it was called before anything registered it.
[[noreturn]] void dun_hook_not_set(const char *name);

// One hook: the function a higher module registered, or none yet.
template <typename Function>
class dun_hook {
public:
    explicit constexpr dun_hook(const char *name) : name_(name) {}
    dun_hook(const dun_hook &) = delete;
    dun_hook &operator=(const dun_hook &) = delete;

    void set(Function function) { function_.store(function, std::memory_order_release); }
    bool is_set() const { return function_.load(std::memory_order_acquire) != nullptr; }
    const char *name() const { return name_; }
    // The registered function.
    Function operator*() const {
        const Function function = function_.load(std::memory_order_acquire);
        if (function == nullptr) dun_hook_not_set(name_);
        return function;
    }

private:
    const char *name_;
    std::atomic<Function> function_{nullptr};
};

// The engine's pool (dun_dunmere.h, dun_dunmere_close.h) into the parts above it that a pool
// holds: its settings changed, so the scrub scheduler takes them; the pool closes, so the scrub
// scheduler and the retrieve queue end (dun_verify_scrub.h, dun_retrieve_queue.h).
extern dun_hook<void (*)(dun_verify_scrub_t *scrub, log_t *log)> dun_hook_scrub_update_settings;
extern dun_hook<void (*)(dun_verify_scrub_t *scrub)> dun_hook_scrub_destroy;
extern dun_hook<void (*)(dun_retrieve_queue_t *queue)> dun_hook_retrieve_queue_destroy;

// A transaction's end made room: the check after an unclean shutdown that waited for room runs
// again (dun_verify.h: dun_verify_recovery_when_room).
extern dun_hook<void (*)(dun_dunmere_t *pool)> dun_hook_recovery_when_room;

// The cluster cache's liberation of a cluster applies the liberation's blocklet filter to it
// (dun_blocklet_filter.h: dun_blocklet_filter_apply).
extern dun_hook<errstack_t *(*)(dun_blocklet_filter_t *filter, dun_cluster_t *cluster, log_t *log,
                                dun_statistics_t *statistics)>
    dun_hook_blocklet_filter_apply;

// A stream buffer in shared memory maps its segment through the store server's table of
// segments (dun_server_access.h: dun_server_access_attach_segment and _release_segment).
extern dun_hook<errstack_t *(*)(dun_server_access_t *access, const char *name, uint32_t type,
                                trm_shared_memory_t **out)>
    dun_hook_segment_attach;
extern dun_hook<void (*)(dun_server_access_t *access, const char *name, trm_shared_memory_t *segment)>
    dun_hook_segment_release;

// The "BLOBSReport" dumper makes its report through the session's report face
// (dun_handle_report.h: dun_handle_report_blobs).
extern dun_hook<errstack_t *(*)(dun_session_handle_t *session, rope_t *output, const char *tag_text, log_t *log)>
    dun_hook_blobs_report;

// A stitch's source hands the blocklets it writes to the store's tag calculator
// (dun_tag_calculator.h: dun_tag_calculator_add_blocklet).
extern dun_hook<void (*)(dun_tag_calculator_t *calculator, const dun_blocklet_hash_t *hash, uint64_t length,
                         uint64_t position)>
    dun_hook_tag_calculator_add_blocklet;

// The names of the hooks nothing has registered yet, in the order above.
std::vector<std::string> dun_hooks_missing(void);
