// inc/common/pgnzeda.h: the store glue - how the plug-in's core services call the store
// client API (dunmere/api/zeda2.h). Its results are MI statuses (0 or MI_STS_*), so that
// callers map store failures with map_mi_error like any other failure of the appliance.
//
// Every failed store call writes one ERROR line through log_zeda_error: the step's
// message, the store status in hexadecimal, its text and the API's error text.
#pragma once

#include <cstdint>

#include "dunmere/api/zeda2.h"

// Where a store call is made, for the lines written about it.
struct source_location {
    uint32_t line;
    const char *file;
    const char *function;
};
#define PGN_SOURCE_LOCATION (source_location{static_cast<uint32_t>(__LINE__), __FILE__, __func__})

// Initialises the store client API for the process with the given identity (the plug-in
// context passes "ZEDA_QFS"); finalises it. MI status of the store status.
int pgnzeda_api_initialize_gp(const char *identity);
int pgnzeda_api_finalize_gp();

// Writes the ERROR line "<message>: 0x<STATUS> [<status text>]: <error text>" at `where`;
// the message is formatted into at most 1023 characters, and a missing error text reads
// "(null)".
void log_zeda_error(const source_location &where, zeda2_error_t status, const char *error_text,
                    const char *format, ...) __attribute__((format(printf, 4, 5)));

// The MI status of a store status: credentials MI_STS_EAUTH, busy servers MI_STS_ECONNECT,
// a missing BLOB MI_STS_EFNOTFOUND, memory MI_STS_EMALLOC, cancellation MI_STS_EABORT, an
// uninitialised API MI_STS_EINIT, a full store MI_STS_ENOSPC, protocol errors
// MI_STS_EPROTO, anything else MI_STS_EINTERNAL.
int zeda_status_to_mi(zeda2_error_t status);
