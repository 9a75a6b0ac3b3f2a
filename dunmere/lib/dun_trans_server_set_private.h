// dunmere/lib/dun_trans_server_set_private.h: ServerSet and SetSettings: the walk over
// "name=value" items and the refusals that both the appliers and the server's half use. Included
// by the transaction's client half and its server half (_server.cpp) alone.
#pragma once
#include <ctype.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/errstack.h"

constexpr char kSettingsInvalid[] = "The settings provided are invalid.";

// Calls `item` with each "name=value" item of the text; the first error ends the walk. An item
// without "=", or with "=" first or last, is refused with `malformed` naming it.
template <typename Item>
errstack_t *server_set_walk(const char *text, const char *malformed, Item item) {
    const std::string all = text != nullptr ? text : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string piece = all.substr(start, end - start);
        start = end + 1;
        const size_t equals = piece.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == piece.size()) {
            return es_create(DUN_ERROR_SETTING, malformed, piece.c_str());
        }
        if (errstack_t *error = item(piece.substr(0, equals), piece.substr(equals + 1))) return error;
    }
    return nullptr;
}

inline errstack_t *server_set_invalid(errstack_t *error, const char *what) {
    es_push(error, "%s", what);
    es_push(error, kSettingsInvalid);
    es_set_code(error, DUN_ERROR_SETTING);
    return error;
}

inline std::string server_set_lower(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}
