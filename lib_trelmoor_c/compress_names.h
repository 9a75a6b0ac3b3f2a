// lib_trelmoor_c/compress_names.h: the catalog of compression names: every name an algorithm
// goes by, and for each use of them which names it offers or accepts, in what order and with
// what case rule (the table is in compress_names.cpp).
//
// The uses differ on purpose, and each difference is something a peer or a stored file relies
// on: a client's choice order and the list a server configured with "*" offers are wire
// behaviour; a store server's configuration takes its names in any case, the test appliance's
// letter for letter (the name is offered as written, and a client looks for it letter for
// letter); Playback LZ, Playback LZJB and Toofast are never offered nor chosen, and Null is
// chosen when offered but never offered itself.
#pragma once
#include <stdbool.h>
#include <stdint.h>

enum compress_names_use : uint32_t {
    COMPRESS_NAMES_LOOKUP,             // compress_type_from_name: every algorithm's name, in any case
    COMPRESS_NAMES_CHOICE,             // a client's choice: the first of these a server lists, letter for letter
    COMPRESS_NAMES_OFFER,              // what a server configured with "*" offers
    COMPRESS_NAMES_STORE_CONFIG,       // a store server's "Compression" field, in any case
    COMPRESS_NAMES_APPLIANCE_CONFIG,   // the test appliance's "store_link_compression", letter for letter
    COMPRESS_NAMES_USES
};

// How many names the use has, and the i-th of them in its order.
uint32_t compress_names_count(compress_names_use use);
const char *compress_names_at(compress_names_use use, uint32_t i);
// Whether the use takes the name, by its case rule; *algorithm (when not NULL) is the name's
// algorithm number, 11 for "*", which stands for any.
bool compress_names_accepts(compress_names_use use, const char *name, uint32_t *algorithm);
// The use's names as one text in its order: the list a server offers, or the names a
// configuration's message gives.
const char *compress_names_text(compress_names_use use);
// The short name of an algorithm number (compress_type_name): NULL for 5, 8 and 11 up.
const char *compress_names_short(uint32_t algorithm);
