// dunmere/lib/dun_local_pool.h: how a local store handle opens a store in this process. The
// store engine's own create and open are not part of this library; a program that serves
// stores (the test appliance, the engine's tests) installs an open here, and without one a
// local open answers 7 "Dunmere feature is not supported." (the plug-in never installs one).
// Everything after the open (close, sessions, queries, streams, the parsed store, flush) goes
// to the store engine directly.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_dunmere dun_dunmere_t;

typedef struct dun_local_pool_ops {
    // Opens the store at `path` with an open mode word (recover in the foreground or the
    // background): fills `settings` (holding the defaults on entry) and `root_dir` (empty on
    // entry) and hands back the open pool, which the handle closes with dun_dunmere_close and
    // frees with dun_dunmere_destroy.
    errstack_t *(*open)(void *context, const char *path, uint32_t mode, log_t *log, dun_settings_t *settings,
                        rope_t *root_dir, dun_dunmere_t **pool);
    void *context;
} dun_local_pool_ops_t;

// Installs the open (the record is copied); NULL removes it. Install before any local handle
// opens and remove after the last one closed.
void dun_local_pool_set_ops(const dun_local_pool_ops_t *ops);
// The installed open, or NULL.
const dun_local_pool_ops_t *dun_local_pool_get_ops(void);

// Error 7, "Dunmere feature is not supported.": the local store creation and open and the
// further engine entry points this library does not carry.
errstack_t *dun_dunmere_create_stub(void);
errstack_t *dun_dunmere_open_stub(void);
errstack_t *dun_feature_stub(void);
