// FailureSet and FailureUnSet, the server's side. This server keeps no failure points: the list is
// accepted and logged, and nothing else happens (fault injection in tests is driven by the
// test builds' own environment, never by a client).
#include <string>

#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

errstack_t *failure_point_list_hook(const std::string &list) {
    (void)list;
    return nullptr;
}

void failure_point_reset_hook(void) {}

}  // namespace

int dun_trans_failure_set_server(transaction_t *transaction, log_t *log) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string list;
    if (!dun_trans_read_text(transaction, 1, UINT64_MAX, list)) return 2;
    errstack_t *error = failure_point_list_hook(list);
    DUN_LOG(log, LOG_LEVEL_DEBUG, "%s: Set active failure point list \"%s\".", "FailureSet", list.c_str());
    const bool failed = error != nullptr;
    if (!dun_trans_server_answer(transaction, log, error)) return 2;
    return failed ? 2 : 0;
}

int dun_trans_failure_unset_server(transaction_t *transaction, log_t *log) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    DUN_LOG(log, LOG_LEVEL_DEBUG, "%s: Resetting failure points.", "FailureUnSet");
    failure_point_reset_hook();
    return dun_trans_server_answer(transaction, log, nullptr) ? 0 : 2;
}
