// The names of the cluster flags.
#include "dunmere/lib/dun_cluster_flags.h"

#include "dunmere/lib/dun_cluster_header.h"

#include "lib_trelmoor_c/low/low_log.h"

// Turns a cluster flag byte into a printable name by comparing the whole value, and guards against
// bytes with the top bit set; the two functions share no state.
const char *dun_cluster_flags_name(uint8_t flags) {
    switch (flags) {
        case 0: return "Normal";
        case DUN_CLUSTER_FLAG_SKIP_REUSE: return "Skip Reuse";
        case DUN_CLUSTER_FLAG_SKIPPED_COMPACTION: return "Skipped compaction";
        case DUN_CLUSTER_FLAG_SKIPPED_COMPRESSION: return "Skipped compression";
        case DUN_CLUSTER_FLAG_SKIPPED_DEDUPE: return "Skipped dedupe";
        case DUN_CLUSTER_FLAG_CORRUPT: return "Corrupt";
        case DUN_CLUSTER_FLAG_VERIFIED: return "Verified";
        case DUN_CLUSTER_FLAG_RCVOL: return "RCVOL";
        default: return "Unknown";
    }
}

// The top bit is the one tested: 0x41 passes, 0x81 asserts.
void dun_cluster_flags_check(uint8_t flags) { TRM_ASSERT((flags & 0x80) == 0, "Unknown cluster flags."); }
