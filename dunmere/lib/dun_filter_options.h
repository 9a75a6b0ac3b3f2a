// dunmere/lib/dun_filter_options.h: the option text of the setting DisabledFilters and the
// mask of enabled filters it stands for (a set bit, numbered by the filter type modulo 64,
// lets that filter be tried; all ones disables nothing).
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

// Option text to mask; errors have code -1 and leave *mask for the caller to discard.
errstack_t *dun_filter_parse_options(uint64_t *mask, const char *text);
// Mask to option text, as a new rope.
rope_t *dun_filter_options_to_string(uint64_t mask);
