// dunmere/lib/dun_trans_hello_private.h: Hello: what the client's and the server's halves share
// (the version in a software text). Included by the transaction's client half and its server half
// (_server.cpp) alone.
#pragma once
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/version.h"

// The version from the first upper-case "V" of a software text.
inline errstack_t *hello_parse_software_version(const std::string &text, version_t *version) {
    const size_t at = text.find('V');
    const char *message = at == std::string::npos ? "Version not found." : version_parse(text.c_str() + at, version);
    if (message == nullptr) return nullptr;
    return es_create(DUN_ERROR_PROTOCOL,
                     "The client version could not be determined from the version string \"%s\", error \"%s\".",
                     text.c_str(), message);
}
