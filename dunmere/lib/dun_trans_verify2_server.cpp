// Verify2, the server's side. The server verifies on a worker thread "Verify" while the
// connection's thread watches the connection for the client's "C" (or its loss) and turns it
// into "Cancel Transaction", which the verification's progress checks read.
#include <algorithm>
#include <atomic>
#include <string>

#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify.h"
#include "dunmere/lib/dun_trans_verify2_private.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// What the worker thread gets and gives back; `done` is set last.
struct verify2_worker {
    dun_session_handle_t *session;
    log_t *log;
    uint32_t actions;
    bool skip_compact;
    const array_t *clusters;
    std::atomic<uint8_t> *cancel;   // the connection thread's cancel flag
    uint32_t status;
    errstack_t *error;
    std::atomic<bool> done;
};

void verify2_worker_body(void *argument) {
    auto *worker = static_cast<verify2_worker *>(argument);
    dun_connection_thread_adopt_cancel_flag(worker->cancel);
    worker->error = dun_handle_verify(worker->session, worker->log, worker->actions, worker->skip_compact,
                                      worker->clusters, &worker->status);
    dun_connection_thread_adopt_cancel_flag(nullptr);
    worker->done.store(true);
    trm_thread_exit();
}

// The bytes of channel 2 that have arrived: true when the last of them is the cancel request.
bool verify2_cancel_arrived(transaction_t *transaction) {
    bool cancel = false;
    char bytes[64];
    while (tr_available(transaction, 2) > 0) {
        const uint64_t n = tr_read(transaction, 2, bytes, sizeof bytes);
        if (n == 0) break;
        cancel = bytes[n - 1] == kVerify2Cancel;
    }
    return cancel;
}

void verify2_set_cancel(trm_observe_t *observe) {
    if (observe != nullptr) trm_observe_set(observe, DUN_PROGRESS_CANCEL_OBSERVATION, "TRUE", 0);
}

// Whatever has arrived on a channel the client wrote before the actions, without waiting for
// its end: the optional cluster list may never come.
std::string verify2_arrived_text(transaction_t *transaction, uint32_t channel, uint64_t limit) {
    std::string text(std::min<uint64_t>(tr_available(transaction, channel), limit), '\0');
    if (!text.empty()) text.resize(tr_read(transaction, channel, text.data(), text.size()));
    return text;
}

// Watches the connection while the worker runs, until it is done, the client ends the
// transaction, asks to cancel or the connection fails (then the wait's error is returned).
errstack_t *verify2_watch(transaction_t *transaction, verify2_worker *worker, trm_observe_t *observe) {
    errstack_t *failure = nullptr;
    bool cancel = false;
    while (!cancel && !worker->done.load() && !tr_eot_received(transaction)) {
        bool ready = false;
        failure = tr_wait_input(transaction, verify2_poll_wait_us.load(), &ready);
        cancel = failure != nullptr || verify2_cancel_arrived(transaction);
    }
    if (cancel) verify2_set_cancel(observe);
    return failure;
}

}  // namespace

void dun_trans_verify2_set_poll_wait(int64_t microseconds) { verify2_poll_wait_us.store(microseconds); }

int dun_trans_verify2_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    trm_observe_t *observe = tr_get_observer(transaction);
    dun_trans_verify_observe(transaction, session);
    std::string text;
    if (!dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, text)) return DUN_SERVER_ABORT;
    int result = DUN_SERVER_DONE;
    uint32_t actions = 0;
    if (!dun_trans_verify_parse_u32(text, &actions) || !dun_verify_actions_valid(actions)) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Invalid verify action value.");
        result = DUN_SERVER_ABORT;
    }
    const bool skip_compact = verify2_arrived_text(transaction, 3, DUN_TRANS_SHORT_FIELD) == "Yes";
    array_t *clusters = nullptr;
    if (result == DUN_SERVER_DONE &&
        !dun_trans_verify_parse_clusters(verify2_arrived_text(transaction, 4, UINT64_MAX), &clusters)) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Invalid cluster list value.");
        result = DUN_SERVER_ABORT;
    }

    errstack_t *error = nullptr;
    uint32_t status = 2;
    if (result == DUN_SERVER_DONE) {
        // A cancel sent with the request stops the verification at its first check.
        const bool cancelled = verify2_cancel_arrived(transaction);
        if (cancelled) verify2_set_cancel(observe);
        verify2_worker worker{session, log, actions, skip_compact, clusters, dun_connection_thread_cancel_flag(),
                              0, nullptr, {false}};
        trm_thread_t *thread =
            trm_thread_create_sized(TRM_THREAD_STACK_SIZE, verify2_worker_body, &worker, "Verify");
        if (thread != nullptr) {
            errstack_t *failure = cancelled ? nullptr : verify2_watch(transaction, &worker, observe);
            trm_thread_join(thread);
            error = dun_verify_combine_errors(failure, worker.error);
            status = worker.status;
        } else {
            DUN_LOG(log, LOG_LEVEL_ERROR, "The verify thread could not be started.");
        }
        if (observe != nullptr) {
            if (errstack_t *removed = trm_observe_remove(observe, DUN_PROGRESS_CANCEL_OBSERVATION, 0)) {
                es_destroy(removed);
            }
        }
    }
    dun_trans_verify_unobserve(session);
    if (clusters != nullptr) array_destroy(clusters);
    TRM_ASSERT(status != 3, "Unexpected requested status.");

    return dun_trans_verify_server_reply(transaction, log, error, dun_trans_verify_status_text(status), true)
               ? result
               : DUN_SERVER_ABORT;
}
