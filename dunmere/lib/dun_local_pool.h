// dunmere/lib/dun_local_pool.h: how a local store handle reaches a store opened in this
// process. The store engine's own create and open are not part of this library; a program
// that serves stores (the test appliance, the engine's tests) installs its pool here, and
// without one a local open answers 7 "Dunmere feature is not supported." (the plug-in never
// installs one).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct dun_query_blob_result dun_query_blob_result_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;

typedef struct dun_local_pool_ops {
    // Opens the store at `path` with an open mode word (recover in the foreground or the
    // background): fills `settings` (holding the defaults on entry) and `root_dir` (empty on
    // entry) and hands back the pool.
    errstack_t *(*open)(void *context, const char *path, uint32_t mode, log_t *log, dun_settings_t *settings,
                        rope_t *root_dir, void **pool);
    // Closes an open pool, saving its state when asked.
    errstack_t *(*close)(void *context, void *pool, bool save, log_t *log);
    // A local session's transaction on the pool: begun, and finished.
    errstack_t *(*session_start)(void *context, void *pool, log_t *log, void **session);
    errstack_t *(*session_finish)(void *context, void *pool, void *session, log_t *log);
    void *context;

    // Queries of one BLOB, named by its tag, inside a session, without reading it: QueryBLOB's
    // figures (`result` holds their defaults on entry; a BLOB the pool does not hold has a
    // reference count of 0 and is no error), and whether it exists with its length (0 when it
    // does not). A pool that leaves them NULL answers 7 to the queries.
    errstack_t *(*query_blob)(void *context, void *pool, void *session, log_t *log, const void *tag,
                              uint64_t tag_length, dun_query_blob_result_t *result);
    errstack_t *(*query_blob_length)(void *context, void *pool, void *session, log_t *log, const void *tag,
                                     uint64_t tag_length, bool *exists, uint64_t *length);
} dun_local_pool_ops_t;

// Installs the pool (the record is copied); NULL removes it. Install before any local handle
// opens and remove after the last one closed.
void dun_local_pool_set_ops(const dun_local_pool_ops_t *ops);
// The installed pool, or NULL.
const dun_local_pool_ops_t *dun_local_pool_get_ops(void);

// Error 7, "Dunmere feature is not supported.": the local store creation and open and the
// further engine entry points this library does not carry.
errstack_t *dun_dunmere_create_stub(void);
errstack_t *dun_dunmere_open_stub(void);
errstack_t *dun_feature_stub(void);
