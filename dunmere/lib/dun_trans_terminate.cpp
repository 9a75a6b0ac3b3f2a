// Terminate, the client's side.
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"

// Writes the name and the connection identifier, as 8 big-endian bytes on channel 1, so 258
// travels as 00 00 00 00 00 00 01 02. Either failed write ends the call through dun_trans_lost.
errstack_t *dun_trans_terminate(transaction_t *transaction, uint64_t connection_id) {
    char id[8];
    dun_put_be64(id, connection_id);
    if (!dun_trans_write_text(transaction, 0, "Terminate") ||
        !dun_trans_write_text(transaction, 1, std::string(id, sizeof id))) {
        return dun_trans_lost(transaction);
    }
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    // A lost exchange already carries its own error, so dun_trans_client_done runs only when an
    // answer came.
    return lost ? error : dun_trans_client_done(transaction, error);
}

