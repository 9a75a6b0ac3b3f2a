// dunmere/lib/dun_trans_local_private.h: RetrieveLocalBLOB and StoreLocalBLOB: the block size both
// halves assume when none is given. Included by the transaction's client half and its server half
// (_server.cpp) alone.
#pragma once
#include <stdint.h>

constexpr uint32_t kLocalDefaultBlockSize = 512;
