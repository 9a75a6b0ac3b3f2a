// dunmere/lib/dun_trans_interactive_private.h: The text greeting: the word that switches a
// connection to transactions. Included by the transaction's client half and its server half
// (_server.cpp) alone.
#pragma once

constexpr char kInteractiveSwitch[] = "DNTP-V1";
