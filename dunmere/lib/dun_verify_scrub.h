// dunmere/lib/dun_verify_scrub.h: the kinds of background verify scrubbing, and the text form
// of the mask of enabled kinds that the setting ScrubTypes holds.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

enum : uint64_t {
    DUN_VERIFY_SCRUB_CLUSTERS_FAST = 0x1,
    DUN_VERIFY_SCRUB_BLOBS_FAST = 0x2,
    DUN_VERIFY_SCRUB_MASK_MAX = 3,
};

// "None" for 0, else the names of the set bits joined by ","; a mask above 3 asserts.
rope_t *dun_verify_scrub_types_to_text(uint64_t mask);
// "None" or a list of type names; errors have code 9.
errstack_t *dun_verify_scrub_types_parse(const char *text, uint64_t *mask);
// Code 9 for a mask above 3.
errstack_t *dun_verify_scrub_types_check(uint64_t mask);
