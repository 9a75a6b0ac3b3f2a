// dunmere/lib/dun_library.h: the store library's start and stop, once per process. The store
// client API starts and stops the library (under its own global lock); the library counts as
// started exactly while the registry of open pools is (dun_dunmere_registry.h). The start also
// registers every hook through which a lower layer of the library calls a higher one
// (dun_hooks.h).
#pragma once
#include <stdbool.h>

#include "dunmere/lib/dun_dunmere_registry.h"
#include "lib_trelmoor_c/errstack.h"

// Asserts that the library is not started yet. Returns the registry's error (with the
// library left stopped) or the filter library's.
errstack_t *dun_library_initialise(void);
void dun_library_finalise(void);
bool dun_library_is_initialised(void);
