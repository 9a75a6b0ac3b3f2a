// The phase of the online reference-count verify.
#include "dunmere/lib/dun_rcvol_phase.h"

#include "dunmere/lib/dun_states.h"

bool dun_rcvol_in_progress(dun_states_t *states) {
    // A value wider than a phase word is no phase, not the word its low bits make.
    const int64_t phase = dun_states_get(states, DUN_STATES_RCVOL_PHASE);
    return phase >= 0 && phase <= UINT32_MAX && dun_rcvol_phase_is_busy(static_cast<uint32_t>(phase));
}

bool dun_rcvol_phase_is_busy(uint32_t phase) {
    return phase == DUN_RCVOL_PHASE_PREPARING || phase == DUN_RCVOL_PHASE_REBUILDING;
}

const char *dun_rcvol_phase_name(uint32_t phase) {
    switch (phase) {
    case DUN_RCVOL_PHASE_IDLE: return "Idle";
    case DUN_RCVOL_PHASE_PREPARING: return "Preparing pool";
    case DUN_RCVOL_PHASE_REBUILDING: return "Rebuilding references";
    case DUN_RCVOL_PHASE_VERIFYING_TABLE: return "Verifying cluster table";
    default: return "Unknown";
    }
}
