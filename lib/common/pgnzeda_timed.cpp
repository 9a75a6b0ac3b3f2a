// lib/common/pgnzeda_timed.cpp: the error line of a failed store call and the mapping of
// store statuses to MI statuses, shared by all of the store glue.
#include <cstdarg>
#include <cstdio>

#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/pgnzeda.h"

void log_zeda_error(const source_location &where, zeda2_error_t status, const char *error_text,
                    const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    LogPrintMessage(LOG_LEVEL_ERROR, where.file, where.line, LogGetCurrent(), nullptr,
                    "%s: 0x%X [%s]: %s\n", message, status, zeda2_error_to_string(status),
                    error_text ? error_text : "(null)");
}

int zeda_status_to_mi(zeda2_error_t status) {
    switch (status) {
    case ZEDA2_STATUS_SUCCESS: return MI_STS_EOK;
    case ZEDA2_STATUS_BAD_CREDENTIAL: return MI_STS_EAUTH;
    case ZEDA2_STATUS_NETWORK_BUSY:
    case ZEDA2_STATUS_BUSY: return MI_STS_ECONNECT;
    case ZEDA2_STATUS_BLOB_NOT_FOUND: return MI_STS_EFNOTFOUND;
    case ZEDA2_STATUS_OUT_OF_MEMORY: return MI_STS_EMALLOC;
    case ZEDA2_STATUS_CANCELLED: return MI_STS_EABORT;
    case ZEDA2_STATUS_API_NOT_INITIALIZED: return MI_STS_EINIT;
    case ZEDA2_STATUS_ZEDA_FULL:
    case ZEDA2_STATUS_OUT_OF_DISK_SPACE: return MI_STS_ENOSPC;
    case ZEDA2_STATUS_PROTOCOL_ERROR: return MI_STS_EPROTO;
    default: return MI_STS_EINTERNAL;
    }
}
