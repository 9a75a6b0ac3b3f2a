// Status, the client's side.
#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/except.h"
#include "lib_trelmoor_c/trm_trans_observe.h"

namespace {

// The channel only servers of an older protocol generation write on a Status reply.
constexpr uint32_t kStatusOldServerChannel = 5;

}  // namespace

errstack_t *dun_trans_status(transaction_t *transaction, array_t *observations) {
    if (dun_trans_failed(tr_write_string_e(transaction, 0, "Status"))) return dun_trans_lost(transaction);
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    if (lost) return error;
    if (error == nullptr) {
        // Every record has arrived with the server's end of transaction: what channel 2 lacks
        // now never comes, and each record's rows are read only once they are all there.
        if (tr_available(transaction, 2) == 0) {
            error = es_create(DUN_ERROR_CONNECTION_LOST, "The server sent no connection status.");
            es_push(error, "Network connection lost.");
        } else if (tr_available(transaction, kStatusOldServerChannel) > 0) {
            error = es_create(DUN_ERROR_UNCODED,
                              "Cannot process Dunmere v2.7 or earlier server status.\nIn order to receive status, "
                              "please install Dunmere v2.8 or greater.");
        } else {
            ex_frame_t frame;
            EX_PUSH(frame);
            if (setjmp(frame.jump) == 0) {
                error = trm_trans_observe_receive_all(observations, transaction);
                EX_POP(frame);
                if (error != nullptr) {
                    es_set_code(error, DUN_ERROR_CONNECTION_LOST);
                    es_push(error, "Network connection lost.");
                }
            } else {
                EX_POP(frame);
                if (_exctx()->identifier != tr_error) _exrai(_exctx()->identifier);
                error = es_create(DUN_ERROR_CONNECTION_LOST, "A connection status record is incomplete.");
                es_push(error, "Network connection lost.");
            }
        }
    }
    return dun_trans_client_done(transaction, error);
}

