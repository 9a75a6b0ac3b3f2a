// dunmere/pool/dun_pool_hook.cpp: real pools behind the local-pool hook.
#include <string>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/rope.h"

namespace {

errstack_t *pool_hook_open(void *, const char *path, uint32_t, log_t *log, dun_settings_t *settings, rope_t *root_dir,
                           void **out) {
    std::string root(path);
    if (root.empty() || root.back() != '/') root += '/';
    dun_dunmere_t *pool = nullptr;
    if (errstack_t *error = dun_pool_open(root.c_str(), log, &pool, nullptr)) return error;
    dun_settings_copy(dun_dunmere_get_settings(pool), settings);
    rope_set_string(root_dir, root.c_str());
    *out = pool;
    return nullptr;
}

errstack_t *pool_hook_close(void *, void *pool, bool save, log_t *log) {
    auto *record = static_cast<dun_dunmere_t *>(pool);
    errstack_t *error = dun_dunmere_close(record, save, log);
    dun_dunmere_destroy(record);
    return error;
}

errstack_t *pool_hook_session_start(void *, void *pool, log_t *log, void **session) {
    dun_transaction_t *transaction = nullptr;
    errstack_t *error = dun_transaction_create(static_cast<dun_dunmere_t *>(pool), log, &transaction);
    *session = transaction;
    return error;
}

errstack_t *pool_hook_session_finish(void *, void *, void *session, log_t *log) {
    return dun_transaction_finish(static_cast<dun_transaction_t *>(session), log);
}

errstack_t *pool_hook_flush(void *, void *pool, void *, log_t *log, uint32_t types, bool empty) {
    return dun_flush_transaction(static_cast<dun_dunmere_t *>(pool), types, empty, log);
}

}  // namespace

void dun_pool_local_ops(dun_local_pool_ops_t *ops) {
    *ops = dun_local_pool_ops_t{};
    ops->open = pool_hook_open;
    ops->close = pool_hook_close;
    ops->session_start = pool_hook_session_start;
    ops->session_finish = pool_hook_session_finish;
    ops->flush = pool_hook_flush;
}
