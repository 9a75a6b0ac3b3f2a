// dunmere/lib/dun_log.h: how the store library writes to a log object it was given. Callers
// may pass no log (tools, tests, a client without one); the message is then dropped.
#pragma once
#include "lib_trelmoor_c/log.h"

#define DUN_LOG(log, level, ...)                                                   \
    do {                                                                           \
        log_t *dun_log_target_ = (log);                                            \
        if (dun_log_target_ != nullptr) {                                          \
            log_printf(dun_log_target_, (level), __FILE__, __func__, __LINE__, __VA_ARGS__); \
        }                                                                          \
    } while (0)
