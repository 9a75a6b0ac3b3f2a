// tests/support/failure_point_double/failure_point_double.h: what the test fault-injection
// library records. A test reaches it by loading the same library (dlopen gives back the
// loaded copy) and calling failure_point_double_state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "inc/common/pgn_failure_point.h"

struct failure_point_double_state_t {
    // What the next initialise does: hand out no object, and what registration answers.
    bool initialize_returns_null = false;
    int register_result = 0;

    int initialize_calls = 0;
    failure_point_log_fn log = nullptr;
    void *log_context = reinterpret_cast<void *>(1);
    // Each registration's names, in order, up to the NULL that ends the list.
    std::vector<std::vector<std::string>> registrations;
    // (point, label) of each check.
    std::vector<std::pair<std::string, std::string>> checks;
};

extern "C" typedef failure_point_double_state_t *(*failure_point_double_state_fn)();
