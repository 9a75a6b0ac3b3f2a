// tests/support/failure_point_double/failure_point_double.cpp: a fault-injection library that
// records its calls and injects nothing.
#include "tests/support/failure_point_double/failure_point_double.h"

namespace {

failure_point_double_state_t state;

int register_points(const char *const *names) {
    std::vector<std::string> list;
    for (; *names != nullptr; ++names) list.emplace_back(*names);
    state.registrations.push_back(list);
    return state.register_result;
}

int check(const char *point, const char *label) {
    state.checks.emplace_back(point, label);
    return 0;
}

[[maybe_unused]] failure_point_object_t object{nullptr, register_points, nullptr, nullptr, nullptr, check};

}  // namespace

extern "C" __attribute__((visibility("default"))) failure_point_double_state_t *failure_point_double_state() {
    return &state;
}

#ifndef FAILURE_POINT_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) failure_point_object_t *libfailurepoint_initialize(
    failure_point_log_fn log, void *log_context) {
    ++state.initialize_calls;
    state.log = log;
    state.log_context = log_context;
    // The library says hello at its info level, through the log it was handed.
    log(log_context, 4, __FILE__, __LINE__, "failure point double ready");
    return state.initialize_returns_null ? nullptr : &object;
}
#endif
