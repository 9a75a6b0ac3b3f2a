// dunmere/lib/dun_trans_open_private.h: Open: the value channels of the server's reply, in the
// order they are read and written. Included by the transaction's client half and its server half
// (_server.cpp) alone.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_settings.h"

// The value channels in the order they are read.
struct OpenValue {
    uint32_t channel;
    uint32_t setting;
    const char *message;
};

constexpr OpenValue kOpenValues[] = {
    {2, DUN_SETTING_BlockletParser, "The server sent an unknown Dunmere blocklet parser."},
    {3, DUN_SETTING_MinimumBlockletLength, "Could not parse minimum blocklet length sent from server."},
    {4, DUN_SETTING_MeanBlockletLength, "Could not parse mean blocklet length sent from server."},
    {5, DUN_SETTING_MaximumBlockletLength, "Could not parse maximum blocklet length sent from server."},
    {6, DUN_SETTING_HashFunction, "The server sent an unknown Dunmere hash function."},
    {7, DUN_SETTING_BLOBTag, "The server sent an unknown BLOB tag algorithm."},
    {9, DUN_SETTING_RetrieveBufferSize, "Could not parse retrieve buffer size sent from server."},
    {8, DUN_SETTING_StoreBufferSize, "Could not parse store buffer size sent from server."},
};
