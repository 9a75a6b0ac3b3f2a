// dunmere/lib/dun_trans_compact_private.h: Compact: the channels both halves use and the one step
// they share. Included by the transaction's client half and its server half (_server.cpp) alone.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/transact.h"

constexpr uint32_t kCompactStatusChannel = 0;

constexpr uint32_t kCompactOptionsChannel = 1;

constexpr uint32_t kCompactControlChannel = 2;

constexpr uint32_t kCompactErrorCodeChannel = 1;

constexpr uint32_t kCompactErrorTextChannel = 2;

constexpr uint32_t kCompactStatChannel = 3;   // then 4 and 5

// Takes in every parcel that has already arrived, without waiting. False on a failure of the
// layer.
inline bool trcmp_receive_arrived(transaction_t *transaction) {
    while (!tr_has_error(transaction) && !tr_eot_received(transaction)) {
        bool ready = false;
        if (dun_trans_failed(tr_wait_input(transaction, 0, &ready))) return false;
        if (!ready) break;
    }
    return !tr_has_error(transaction);
}
