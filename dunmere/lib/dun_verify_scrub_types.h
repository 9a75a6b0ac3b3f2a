// dunmere/lib/dun_verify_scrub_types.h: the kinds of background scrubbing a pool may run and
// the text form of the mask of enabled kinds that the setting ScrubTypes holds. The settings
// read and write that text; the scheduler that runs the kinds is dun_verify_scrub.h.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

enum : uint64_t {
    DUN_VERIFY_SCRUB_CLUSTERS_FAST = 0x1,
    DUN_VERIFY_SCRUB_BLOBS_FAST = 0x2,
    DUN_VERIFY_SCRUB_MASK_MAX = 3,
};

// Scrub type ids (rows of the type table).
enum : uint32_t {
    DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST = 0,
    DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST = 1,
    DUN_VERIFY_SCRUB_TYPE_COUNT = 2,
};

// Each type's name, by id; its mask bit is 1 << id.
inline constexpr const char *dun_verify_scrub_type_names[DUN_VERIFY_SCRUB_TYPE_COUNT] = {"ClustersFast",
                                                                                        "BLOBsFast"};

// "None" for 0, else the names of the set bits joined by ","; a mask above 3 asserts.
rope_t *dun_verify_scrub_types_to_text(uint64_t mask);
// "None" or a list of type names; errors have code 9.
errstack_t *dun_verify_scrub_types_parse(const char *text, uint64_t *mask);
// Code 9 for a mask above 3.
errstack_t *dun_verify_scrub_types_check(uint64_t mask);
