// The DisabledFilters option text while no data filter is registered in this library: with
// no filter names to list, the text is "None" (nothing disabled) or the mask as a decimal
// number, which reads back to the same mask. The filter framework replaces this file.
#include "dunmere/lib/dun_filter_options.h"

#include <string.h>
#include <strings.h>

#include "lib_trelmoor_c/trm_string.h"

errstack_t *dun_filter_parse_options(uint64_t *mask, const char *text) {
    *mask = ~uint64_t{0};
    if (strcasecmp(text, "None") == 0) return nullptr;
    uint64_t value = 0;
    if (trm_string_parse_uint64(text, &value) != nullptr) {
        return es_create(-1, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(strcspn(text, ",")), text);
    }
    *mask = value;
    return nullptr;
}

rope_t *dun_filter_options_to_string(uint64_t mask) {
    if (mask == ~uint64_t{0}) return rope_create("None");
    return rope_create_printf("%lu", static_cast<unsigned long>(mask));
}
