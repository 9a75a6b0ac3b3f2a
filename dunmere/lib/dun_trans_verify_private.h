// dunmere/lib/dun_trans_verify_private.h: Verify: the status texts both halves use. Included by
// the transaction's client half and its server half (_server.cpp) alone.
#pragma once

constexpr const char *kVerifyStatusTexts[] = {"OK", "Corrupt", "Error", "Requested"};
