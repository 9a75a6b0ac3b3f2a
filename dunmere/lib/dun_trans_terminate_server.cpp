// Terminate, the server's side: one connection of the server, or every other one, is told to end.
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/low/low_log.h"

// Ends one connection or all but the caller's, as the 8-byte identifier on channel 1 says. The
// client's whole request is awaited first, then the field is read with a limit of 8 bytes, and a
// shorter one is answered with an error rather than dropped. Identifier 0 selects the other
// connections, the caller's own being passed as the one to spare. The result is 2 when the request
// cannot be read or the answer cannot be sent, otherwise 0.
int dun_trans_terminate_server(dun_server_t *server, transaction_t *transaction, log_t *log) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string field;
    if (!dun_trans_read_text(transaction, 1, 8, field)) return 2;
    errstack_t *error = nullptr;
    if (field.size() < 8) {
        error = es_create(DUN_ERROR_BAD_VALUE, "Invalid argument length.");
    } else {
        const uint64_t id = dun_get_be64(field.data());
        if (id == 0) {
            dun_server_terminate_other_connections(server, cs_get_id(tr_get_connection(transaction)));
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "All connections have been sent a terminate signal.");
        } else {
            // An error from here, such as one for an identifier the server refuses, goes back to
            // the client in the answer, and nothing is logged as sent.
            error = dun_server_terminate_connection(server, id);
            if (error == nullptr) {
                DUN_LOG(log, LOG_LEVEL_INFORMATION, "Connection identifier [%lu] has been sent a terminate signal.",
                        (unsigned long)id);
            }
        }
    }
    return dun_trans_server_answer(transaction, log, error) ? 0 : 2;
}
