// The front end's LZJB entries.
#include "lib_trelmoor_c/cf_lzjb.h"

#include "lib_trelmoor_c/lzjb.h"

bool cf_lzjb_encode(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length) {
    const uint64_t written = lzjb_compress(source, length, destination, room);
    // A body as long as the data would be taken for the data itself when decoded; so would
    // the length returned when the room ran out, whatever the room.
    if (written >= room || written >= length) {
        return false;
    }
    *body_length = written;
    return true;
}

bool cf_lzjb_decode(const void *body, uint64_t body_length, void *destination, uint64_t length) {
    return lzjb_decompress(body, body_length, destination, length);
}

const char *cf_lzjb_name(void) { return "LZJB"; }
const char *cf_lzjb_description(void) { return "LZJB"; }
