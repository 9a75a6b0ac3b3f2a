// tests/support/appliance_pool.h: a small pool for a test appliance's store. The appliance
// makes "<dir>/pool/" with the default settings unless a pool is there already, and opens it at
// every start; every open of such a pool makes each cluster object of a 128 MiB cluster header
// cache, which costs a test seconds under the sanitizers. A test that stores through the
// appliance gives it a small header cache: as the creation setting kSmallPool (a child's --set
// line, or in a Config), or, before the appliance starts (a child appliance on a directory of
// the test's own), with an empty pool made here. The store libraries must be started in this
// process (the appliance's start of them, or the store client API's). Header-only; the program
// links the pool library (the appliance's).
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/errstack.h"

namespace kestran::test {

// The appliance's creation setting for a pool with a 4 MiB cluster header cache: the setting's
// name and value, and the same as a child's --set line.
inline constexpr const char *kSmallPoolName = "ClusterHeaderCacheSize";
inline constexpr const char *kSmallPoolValue = "4194304";
inline constexpr const char *kSmallPool = "store_pool_setting=ClusterHeaderCacheSize 4194304";

// Makes "<directory>/pool/" an empty pool with the default settings but a 4 MiB cluster header
// cache, replacing a pool there that nothing has opened yet.
inline void make_small_appliance_pool(const std::string &directory) {
    const std::string root = directory + "/pool/";
    std::filesystem::remove_all(directory + "/pool");
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
    errstack_t *error = dun_pool_create(root.c_str(), settings, nullptr);
    dun_settings_destroy(settings);
    if (error != nullptr) {
        const std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
        es_destroy(error);
        throw std::runtime_error("cannot create the pool " + root + ": " + text);
    }
}

}  // namespace kestran::test
