// dunmere/api/placeholder/zeda2_texts.h: the parts of the store client API that stand
// apart from any store - the status texts, the release of error texts and their
// allocation - shared by the placeholder client and by the test double until the real
// client replaces both.
#pragma once

#include <cstdarg>

#include "dunmere/api/zeda2.h"

// Hands `error_text` (when not NULL) a calloc'd copy of the formatted message, exactly
// as long as the message, for the caller to release with zeda2_error_text_free. Returns
// `status`, so a failing call can end with `return zeda_api_fail(...)`.
zeda2_error_t zeda_api_fail(char **error_text, zeda2_error_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
