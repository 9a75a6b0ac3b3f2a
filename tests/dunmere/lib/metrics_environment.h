// tests/dunmere/lib/metrics_environment.h: the process's timing metrics, which the store's
// I/O and read paths add to, started once for the whole test program (as the foundation's
// start makes them) by a GoogleTest environment. Every test helper that needs them includes
// this header, so one program never starts them twice.
#pragma once
#include <gtest/gtest.h>

#include "lib_trelmoor_c/trm_metrics.h"

namespace dunmere_test {

class MetricsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { trm_metrics_initialise(); }
    void TearDown() override { trm_metrics_finalise(); }
};
inline ::testing::Environment *const metrics_environment =
    ::testing::AddGlobalTestEnvironment(new MetricsEnvironment);

}  // namespace dunmere_test
