// dunmere/lib/dun_cluster_flags.h: the byte of state bits a cluster header carries; the
// cluster table keeps the first six on disk. Flag 1 is derived: it is set exactly when the
// cluster is not reusable (no room for one more blocklet of the largest size, or invalid
// blocklets in it).
#pragma once
#include <stdint.h>

// The flag values are the header's (DUN_CLUSTER_FLAG_*, dunmere/lib/dun_cluster_header.h).


// The name of one flag value (0 is "Normal"); "Unknown" for anything else, combinations too.
const char *dun_cluster_flags_name(uint8_t flags);
// Asserts "Unknown cluster flags." when bit 128 is set.
void dun_cluster_flags_check(uint8_t flags);
