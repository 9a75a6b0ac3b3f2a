// dunmere/lib/dun_trans_select_private.h: SelectCompression and SelectDifference: the answer that
// refuses every offer. Included by the transaction's client half and its server half (_server.cpp)
// alone.
#pragma once

constexpr char kSelectBye[] = "Bye";
