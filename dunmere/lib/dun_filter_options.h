// dunmere/lib/dun_filter_options.h: the option text of the setting DisabledFilters and the
// mask of enabled filters it stands for (a set bit, numbered by the filter type modulo 64,
// lets that filter be tried; all ones disables nothing). The text names the registered
// filters whose bit is clear ("tar, mtf"), or is "None" or "All"; the filter registrar
// (dun_filter_registrar.cpp) implements both directions over the filters registered now.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

// Option text to mask; errors have code -1 and one message, and leave in *mask the bits
// cleared so far, for the caller to discard.
errstack_t *dun_filter_parse_options(uint64_t *mask, const char *text);
// Mask to option text, as a new rope owned by the caller.
rope_t *dun_filter_options_to_string(uint64_t mask);
