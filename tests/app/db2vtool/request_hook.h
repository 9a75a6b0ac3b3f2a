// tests/app/db2vtool/request_hook.h: what a test appliance in this process does on its serving
// thread when a management request arrives, before it handles it, set by the test while the
// appliance runs: change a local file at a moment the plug-in cannot see, or count the requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tools/appliance/config.h"

namespace db2vtool::test {

struct RequestHook {
    std::mutex mutex;
    std::function<void(uint32_t)> at_request;

    void set(std::function<void(uint32_t)> f) {
        std::lock_guard<std::mutex> guard(mutex);
        at_request = std::move(f);
    }
    void operator()(uint32_t code) {
        std::function<void(uint32_t)> f;
        {
            std::lock_guard<std::mutex> guard(mutex);
            f = at_request;
        }
        if (f) f(code);
    }
};

// Made before the fixture's appliance, which calls it.
struct WithRequestHook {
    std::shared_ptr<RequestHook> hook = std::make_shared<RequestHook>();

    // `config` calling the hook before each request it handles.
    appliance::Config hooked(appliance::Config config) const {
        config.before_handling = [hook = hook](uint32_t code) { (*hook)(code); };
        return config;
    }
};

}  // namespace db2vtool::test
