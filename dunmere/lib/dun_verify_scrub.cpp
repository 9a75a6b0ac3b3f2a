// The mask of verify scrub types as text.
#include "dunmere/lib/dun_verify_scrub.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "lib_trelmoor_c/low/low_log.h"

namespace {

struct ScrubType {
    const char *name;
    uint64_t bit;
};
constexpr ScrubType kTypes[] = {{"ClustersFast", DUN_VERIFY_SCRUB_CLUSTERS_FAST},
                                {"BLOBsFast", DUN_VERIFY_SCRUB_BLOBS_FAST}};

bool is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

rope_t *dun_verify_scrub_types_to_text(uint64_t mask) {
    TRM_ASSERT(mask <= DUN_VERIFY_SCRUB_MASK_MAX, "Invalid verify scrub type mask.");
    if (mask == 0) return rope_create("None");
    rope_t *text = rope_create(nullptr);
    for (const ScrubType &type : kTypes) {
        if ((mask & type.bit) == 0) continue;
        if (!rope_is_empty(text)) rope_append_char(text, ',');
        rope_append_string(text, type.name);
    }
    return text;
}

errstack_t *dun_verify_scrub_types_parse(const char *text, uint64_t *mask) {
    if (strcasecmp(text, "None") == 0) {
        *mask = 0;
        return nullptr;
    }
    if (text[0] == '\0') return es_create(9, "Empty verify scrub type.");
    uint64_t result = 0;
    const char *p = text;
    for (;;) {
        while (is_white(*p)) ++p;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !is_white(*p)) ++p;
        if (p == start) return es_create(9, "Missing verify scrub type in \"%s\".", text);
        const std::string token(start, p - start);
        uint64_t bit = 0;
        for (const ScrubType &type : kTypes) {
            if (strcasecmp(token.c_str(), type.name) == 0) bit = type.bit;
        }
        if (bit == 0) return es_create(9, "\"%s\" is not the name of a verify scrub type.", token.c_str());
        result |= bit;
        while (is_white(*p)) ++p;
        if (*p == '\0') break;
        ++p;   // the separator
        if (*p == '\0') return es_create(9, "Missing verify scrub type after ',' in \"%s\".", text);
    }
    *mask = result;
    return nullptr;
}

errstack_t *dun_verify_scrub_types_check(uint64_t mask) {
    if (mask > DUN_VERIFY_SCRUB_MASK_MAX) return es_create(9, "The verify scrub type is invalid.");
    return nullptr;
}
