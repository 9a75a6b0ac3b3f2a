// dunmere/pool/dun_pool_private.h: what the pool's create and open share.
#pragma once
#include <memory>
#include <string>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"

struct dun_pool_settings_free {
    void operator()(dun_settings_t *settings) const { dun_settings_destroy(settings); }
};
struct dun_pool_statistics_free {
    void operator()(dun_statistics_t *statistics) const { dun_statistics_destroy(statistics); }
};
struct dun_pool_states_free {
    void operator()(dun_states_t *states) const { dun_states_destroy(states); }
};
using dun_pool_settings_ptr = std::unique_ptr<dun_settings_t, dun_pool_settings_free>;
using dun_pool_statistics_ptr = std::unique_ptr<dun_statistics_t, dun_pool_statistics_free>;
using dun_pool_states_ptr = std::unique_ptr<dun_states_t, dun_pool_states_free>;

// Removes the directory tree at `path` (no trailing "/"); a missing one is no error.
errstack_t *dun_pool_remove_tree(const std::string &path);
