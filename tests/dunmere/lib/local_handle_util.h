// tests/dunmere/lib/local_handle_util.h: closing the local store handle a test opened.
#pragma once
#include <gtest/gtest.h>

#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_handle.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {

// Closes and frees the handle (its store closes with it) and frees its connection details;
// both are NULL afterwards, and either may be NULL before.
inline void close_local_handle(dun_handle_t *&handle, dun_connect_info_t *&info) {
    if (handle != nullptr) {
        Error closed(dun_handle_close_and_disconnect(handle, nullptr, nullptr));
        EXPECT_FALSE(closed) << closed.text();
        dun_handle_destroy(handle);
    }
    handle = nullptr;
    if (info != nullptr) dun_connect_info_destroy(info);
    info = nullptr;
}

}  // namespace dunmere_test
