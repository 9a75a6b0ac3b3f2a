// The Flush transaction, the server's side, and the pool flush it asks of the store.
#include <atomic>
#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

constexpr uint64_t flush_trans_set_limit = 256;

std::atomic<dun_trans_flush_pool_fn> flush_trans_pool_flush{nullptr};

uint32_t flush_trans_set_value(const std::string &bytes) {
    uint32_t value = 0;
    for (unsigned char byte : bytes) value = value << 8 | byte;
    return value;
}

// The flush a received request asks for, on the session's pool.
errstack_t *flush_trans_run(dun_session_handle_t *session, log_t *log, uint32_t types, bool empty) {
    // The client checks its set; a peer that does not is answered, not obeyed.
    if (types >= DUN_FLUSH_TYPE_LIMIT) return es_create(DUN_ERROR_BAD_VALUE, "Unknown flush type: %u.", types);
    dun_trans_flush_pool_fn flush = flush_trans_pool_flush.load(std::memory_order_acquire);
    return (flush != nullptr ? flush : dun_flush_transaction)(dun_session_handle_get_dunmere(session), types, empty, log);
}

}  // namespace

void dun_trans_flush_set_pool_flush(dun_trans_flush_pool_fn flush) {
    flush_trans_pool_flush.store(flush, std::memory_order_release);
}

int dun_trans_flush_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string set;
    std::string empty;
    if (!dun_trans_read_text(transaction, 1, flush_trans_set_limit, set) ||
        !dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, empty)) {
        return 2;
    }
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type.");
    const uint32_t types = set.size() == 4 ? flush_trans_set_value(set) : 0;
    errstack_t *error = flush_trans_run(session, log, types, empty == "Yes");
    const bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}
