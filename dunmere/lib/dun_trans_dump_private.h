// dunmere/lib/dun_trans_dump_private.h: Dump: the channels both halves use. Included by the
// transaction's client half and its server half (_server.cpp) alone.
#pragma once
#include <stdint.h>

constexpr uint32_t kDumpTypeChannel = 1;

constexpr uint32_t kDumpCancelChannel = 2;

constexpr uint32_t kDumpTupleChannel = 3;
