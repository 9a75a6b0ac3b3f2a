// dunmere/lib/dun_trans_verify2_private.h: Verify2: the poll interval and the cancel byte both
// halves use. Included by the transaction's client half and its server half (_server.cpp) alone.
#pragma once
#include <stdint.h>

#include <atomic>

inline std::atomic<int64_t> verify2_poll_wait_us{250000};

constexpr char kVerify2Cancel = 'C';
