// The Flush transaction, the client's side.
#include <atomic>
#include <string>

#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_trans_io.h"

namespace {

// Sends a flush request as name, type set and yes-or-no flag, then waits for the server's verdict.
// The set travels as four bytes, high byte first: 0x00000102 goes out as 00 00 01 02.
std::string flush_trans_set_bytes(uint32_t types) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(types >> (8 * (3 - i)));
    return bytes;
}

}  // namespace

errstack_t *dun_trans_flush(transaction_t *transaction, uint32_t types, bool empty) {
    dun_flush_check_types(types);
    if (!dun_trans_write_text(transaction, 0, "Flush") ||
        !dun_trans_write_text(transaction, 1, flush_trans_set_bytes(types)) ||
        !dun_trans_write_text(transaction, 2, empty ? "Yes" : "No") ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    // A failed reset is reported even after a good reply, and an error already received is passed
    // along with it.
    if (!dun_trans_reset(transaction)) return es_keep_first(dun_trans_lost(transaction), error);
    return error;
}

