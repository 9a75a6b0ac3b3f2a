// The playback parse function: Veza5, except that a playback blocklet is one blocklet and
// the next playback record starts the next one. It keeps Veza5's state and always runs
// Veza5's parse too, so that a replayed stream costs what the recorded one did.
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mocklet.h"
#include "lib_trelmoor_c/trm_scanner.h"

namespace {

blocklet_parser_function_t veza5() {
    static const blocklet_parser_function_t function = blocklet_parser_find_by_key(BP_KEY_VEZA5);
    return function;
}

uint64_t playback_parse(void *state, const void *data, uint64_t available) {
    const uint64_t veza5_cut = veza5()(BP_OP_PARSE, state, data, available);
    const uint64_t minimum = veza5()(BP_OP_GET_MINIMUM, state, nullptr, 0);
    const uint64_t maximum = veza5()(BP_OP_GET_MAXIMUM, state, nullptr, 0);
    bool starts_with_magic;
    const uint64_t declared = trm_mocklet_probe(data, available, &starts_with_magic);
    if (starts_with_magic && declared <= maximum && (declared >= minimum || declared == available)) {
        return declared;
    }
    if (available <= minimum) {
        return veza5_cut;
    }
    // The next playback record that starts at or past the minimum ends this blocklet.
    static const uint8_t magic[4] = {0x44, 0xD4, 0x47, 0xE5};
    block_t needle = {const_cast<uint8_t *>(magic), sizeof magic};
    trm_scanner_t *scanner = trm_scanner_create_auto(&needle, 1);
    trm_scanner_match_t match;
    const bool found =
        trm_scanner_find_one(scanner, data, available < maximum ? available : maximum, minimum, &match);
    trm_scanner_destroy(scanner);
    return found ? match.position : veza5_cut;
}

}  // namespace

uint64_t pf_playback(uint32_t operation, void *state, const void *data, uint64_t value) {
    switch (operation) {
    case BP_OP_NAME: return reinterpret_cast<uint64_t>("Playback_Veza5");
    case BP_OP_IMPLEMENTATION: return reinterpret_cast<uint64_t>("Playback_Veza5-01");
    case BP_OP_DESCRIPTION: return reinterpret_cast<uint64_t>("Playback parser simulating veza5 performance.");
    case BP_OP_PARSE: return playback_parse(state, data, value);
    case BP_OP_IDENTIFY:
    case BP_OP_AVAILABLE:
    case BP_OP_STATE_SIZE:
    case BP_OP_INITIALISE:
    case BP_OP_RELEASE:
    case BP_OP_GET_MINIMUM:
    case BP_OP_GET_MEAN:
    case BP_OP_GET_MAXIMUM:
    case BP_OP_SET_MINIMUM:
    case BP_OP_SET_MEAN:
    case BP_OP_SET_MAXIMUM: return veza5()(operation, state, data, value);
    default: TRM_FAIL("Unknown operation argument."); return 0;
    }
}
