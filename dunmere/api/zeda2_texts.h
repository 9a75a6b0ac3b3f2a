// dunmere/api/zeda2_texts.h: the parts of the store client API that stand apart from any
// store - the status texts, the release of error texts and their allocation - shared by the
// client and the file-backed test double.
#pragma once

#include <cstdarg>

#include "dunmere/api/zeda2.h"

enum { ZEDA_API_TEXT_LIMIT = 16383 };   // the longest error text; longer messages are cut

// Hands `error_text` (when not NULL) a calloc'd copy of the formatted message, exactly as
// long as the message (at most ZEDA_API_TEXT_LIMIT characters), for the caller to release
// with zeda2_error_text_free. Returns `status`, so a failing call can end with
// `return zeda_api_fail(...)`.
zeda2_error_t zeda_api_fail(char **error_text, zeda2_error_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
zeda2_error_t zeda_api_vfail(char **error_text, zeda2_error_t status, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Every status with a text of its own, for listings and tests.
struct zeda_api_status_text {
    zeda2_error_t status;
    const char *text;
};
extern const zeda_api_status_text zeda_api_status_texts[];
extern const unsigned zeda_api_status_text_count;
