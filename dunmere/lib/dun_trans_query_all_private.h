// dunmere/lib/dun_trans_query_all_private.h: QueryAllBLOBs: the reply's field channels. Included
// by the transaction's client half and its server half (_server.cpp) alone.
#pragma once
#include <stdint.h>

constexpr uint32_t kQueryAllFirstField = 4;

constexpr uint32_t kQueryAllLastField = 11;
