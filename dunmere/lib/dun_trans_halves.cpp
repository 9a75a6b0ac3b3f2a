// The connection transactions' server halves as the loop's table.
#include "dunmere/lib/dun_trans_halves.h"

#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_trans_authenticate.h"
#include "dunmere/lib/dun_trans_hello.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/except.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

// The halves return 2 with the layer's failure kept in the transaction; the loop learns of
// such failures by the raise.
int raised(transaction_t *transaction, int result) {
    // A raise leaves at once, so `result` gets back to the loop only while the transaction holds
    // no error. A refusal that was delivered properly, such as an unknown protocol in Hello,
    // therefore still returns 2 in the ordinary way.
    if (tr_has_error(transaction)) _exrai(tr_error);
    return result;
}

// The half runs first, as an argument, and the transaction is looked at afterwards, because it is
// the half's own run that may leave an error there.
int hello(transaction_t *t, log_t *log) { return raised(t, dun_trans_hello_server(t, log)); }
int ping(transaction_t *t, log_t *log) { return raised(t, dun_trans_ping_server(t, log)); }
// `*vserver` may already be set when the raise happens, since the half hands over its choice even
// if the reply was not delivered. The loop has to release that connection slot on this path too.
int select_server(transaction_t *t, log_t *log, dun_config_t *config, dun_config_vserver_t **vserver) {
    return raised(t, dun_trans_select_server_server(t, log, config, vserver));
}
int authenticate(transaction_t *t, log_t *log, array_t *entries) {
    return raised(t, dun_trans_authenticate_server(t, log, entries));
}
int select_compression(transaction_t *t, log_t *log, const rope_t *compression, int32_t *selected) {
    return raised(t, dun_trans_select_compression_server(t, log, compression, selected));
}
int select_difference(transaction_t *t, log_t *log, dun_server_t *server, int32_t *selected) {
    return raised(t, dun_trans_select_difference_server(t, log, server, selected));
}
int open(transaction_t *t, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server, dun_handle_t **store) {
    return raised(t, dun_trans_open_server(t, log, vserver, server, store));
}
int close(transaction_t *t, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server) {
    return raised(t, dun_trans_close_server(t, log, vserver, server));
}
int end(transaction_t *t, log_t *log) { return raised(t, dun_trans_end_server(t, log)); }

// The entries are positional and must follow the struct's member order. Hello, ping and end share
// one signature, so swapping them would compile unnoticed. The interactive half is entered
// directly and does not pass through raised().
constexpr dun_server_halves_t kHalves = {
    dun_trans_interactive_server, hello, ping, select_server, authenticate, select_compression,
    select_difference,            open,  close, end,
};

}  // namespace

const dun_server_halves_t *dun_trans_connection_halves(void) { return &kHalves; }

// ---------------------------------------------------------------------------------------
// Server access over local store handles

namespace {

// `*out` is cleared first and set only after a successful connect, so a caller that gets an error
// has no handle to destroy.
errstack_t *handle_connect(const char *root_dir, log_t *log, dun_handle_t **out) {
    (void)log;
    *out = nullptr;
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, trm_program_name(), nullptr);
    dun_connect_info_t *info = dun_connect_info_create();
    rope_set_string(info->local_store_path, root_dir);
    errstack_t *error = dun_handle_connect(handle, info);
    // The info is needed only for the connect call and is destroyed before the result is looked
    // at, which covers both outcomes.
    dun_connect_info_destroy(info);
    if (error != nullptr) {
        dun_handle_destroy(handle);
        return error;
    }
    *out = handle;
    return nullptr;
}

// Closing leaves the handle itself in place; destroying it is a separate entry in the table below.
// The `true` asks for saving.
errstack_t *handle_close(dun_handle_t *handle, log_t *log) { return dun_handle_close(handle, true, 0, log); }
errstack_t *handle_open(dun_handle_t *handle, uint32_t mode, log_t *log) { return dun_handle_open(handle, mode, 0, log); }

constexpr dun_server_access_store_ops_t kStoreOps = {
    handle_connect, dun_handle_attach_observe, dun_handle_detach_observe, handle_open, handle_close, dun_handle_destroy,
};

}  // namespace

const dun_server_access_store_ops_t *dun_handle_store_ops(void) { return &kStoreOps; }
