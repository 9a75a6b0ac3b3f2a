// dunmere/lib/dun_rcvol_phase.h: the phase of the online reference-count verify (dun_rcvol.h),
// kept in the pool state DUN_STATES_RCVOL_PHASE, and the question the rest of the engine asks
// of it: whether reference counts may be trusted now.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct dun_states dun_states_t;

// Phase words, in the order the verify moves through them.
enum : uint32_t {
    DUN_RCVOL_PHASE_IDLE = 0x56A6D861,            // "Idle", the state's default
    DUN_RCVOL_PHASE_PREPARING = 0x1D9EFADA,       // "Preparing pool"
    DUN_RCVOL_PHASE_REBUILDING = 0x0BF1F11A,      // "Rebuilding references"
    DUN_RCVOL_PHASE_VERIFYING_TABLE = 0x7A3E682B, // "Verifying cluster table"
};

// True while the pool's phase is "Preparing pool" or "Rebuilding references": reference
// counts of blocklets marked for the rebuild are not to be trusted then.
bool dun_rcvol_in_progress(dun_states_t *states);
// The same test on a phase word.
bool dun_rcvol_phase_is_busy(uint32_t phase);
// The phase's name, "Unknown" for any other word.
const char *dun_rcvol_phase_name(uint32_t phase);
