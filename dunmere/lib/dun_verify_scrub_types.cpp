// The scrub types' text form.
#include "dunmere/lib/dun_verify_scrub_types.h"

#include <ctype.h>
#include <strings.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Converts between the bit mask of enabled scrub types and its text, a comma-separated list of
// names. Printing and parsing walk the same name table by type id, so a printed mask parses back
// to the same value. Parsing ignores case, and a separate check rejects masks with bits beyond the
// known types.
bool scrub_is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

constexpr uint64_t scrub_type_bit(uint32_t id) { return uint64_t{1} << id; }
// Ids index the name table while callers test mask bits, so the two sets of constants must agree:
// with two types the largest mask is (1 << 2) - 1 = 3.
static_assert(scrub_type_bit(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST) == DUN_VERIFY_SCRUB_CLUSTERS_FAST &&
              scrub_type_bit(DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST) == DUN_VERIFY_SCRUB_BLOBS_FAST &&
              DUN_VERIFY_SCRUB_MASK_MAX == scrub_type_bit(DUN_VERIFY_SCRUB_TYPE_COUNT) - 1);

}  // namespace

// Names come out in id order, so mask 3 gives "ClustersFast,BLOBsFast".
rope_t *dun_verify_scrub_types_to_text(uint64_t mask) {
    TRM_ASSERT(mask <= DUN_VERIFY_SCRUB_MASK_MAX, "Invalid verify scrub type mask.");
    if (mask == 0) return rope_create("None");
    rope_t *text = rope_create(nullptr);
    for (uint32_t id = 0; id < DUN_VERIFY_SCRUB_TYPE_COUNT; ++id) {
        if ((mask & scrub_type_bit(id)) == 0) continue;
        if (!rope_is_empty(text)) rope_append_char(text, ',');
        rope_append_string(text, dun_verify_scrub_type_names[id]);
    }
    return text;
}

// White space around names is skipped: " clustersfast , BLOBsFast" gives 1 | 2 = 3. "None" counts
// only as the whole text; inside a list it fails the name lookup. On an error *mask keeps its old
// value.
errstack_t *dun_verify_scrub_types_parse(const char *text, uint64_t *mask) {
    if (strcasecmp(text, "None") == 0) {
        *mask = 0;
        return nullptr;
    }
    if (text[0] == '\0') return es_create(DUN_ERROR_SETTING, "Empty verify scrub type.");
    uint64_t result = 0;
    const char *p = text;
    for (;;) {
        while (scrub_is_white(*p)) ++p;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !scrub_is_white(*p)) ++p;
        // Catches a blank text, a leading comma, two commas in a row, and a comma followed only by
        // white space.
        if (p == start) return es_create(DUN_ERROR_SETTING, "Missing verify scrub type in \"%s\".", text);
        const std::string token(start, p - start);
        uint64_t bit = 0;
        for (uint32_t id = 0; id < DUN_VERIFY_SCRUB_TYPE_COUNT; ++id) {
            if (strcasecmp(token.c_str(), dun_verify_scrub_type_names[id]) == 0) bit = scrub_type_bit(id);
        }
        if (bit == 0) return es_create(DUN_ERROR_SETTING,
                                       "\"%s\" is not the name of a verify scrub type.", token.c_str());
        // A repeated name sets the same bit again, so duplicates are harmless.
        result |= bit;
        while (scrub_is_white(*p)) ++p;
        if (*p == '\0') break;
        ++p;   // the separator
        if (*p == '\0') return es_create(DUN_ERROR_SETTING, "Missing verify scrub type after ',' in \"%s\".", text);
    }
    *mask = result;
    return nullptr;
}

errstack_t *dun_verify_scrub_types_check(uint64_t mask) {
    if (mask > DUN_VERIFY_SCRUB_MASK_MAX) return es_create(DUN_ERROR_SETTING, "The verify scrub type is invalid.");
    return nullptr;
}
