// dunmere/lib/dun_handle.h: one interface to a store, local (opened in this process through
// the installed local-pool open, dun_local_pool.h) or remote (a client connection to a store
// server). Every operation looks at the handle's type and either calls the store engine or runs
// the client side of the store protocol. The client API creates remote handles only; the
// store server opens the stores it serves through local handles.
//
// Operations of the wrong type, type mismatches and broken guard words are assertions.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct dg_tuple dg_tuple_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_client dun_client_t;
typedef struct dun_connect_info dun_connect_info_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_dunmere dun_dunmere_t;

enum : uint32_t {
    DUN_HANDLE_GUARD_HEAD = 0xE289A3EC,
    DUN_HANDLE_GUARD_TAIL = 0xDF624FF1,
    DUN_HANDLE_DEAD_HEAD = 0x1D765C13,
    DUN_HANDLE_DEAD_TAIL = 0x209DB00E,
};

// Recovery choices of dun_handle_connect_and_open; any other word recovers in the background.
enum : uint32_t {
    DUN_HANDLE_RECOVER_AUTOMATIC = 0x10C7EF12,   // background for a remote handle, foreground for a local one
    DUN_HANDLE_RECOVER_FOREGROUND = 0x35F300CD,
};
enum : uint64_t { DUN_HANDLE_CONNECT_TIMEOUT_MS = 180000 };

// A store opened in this process: the path it was connected to and, once open, the pool's
// settings, root directory and the pool itself.
typedef struct dun_local_store {
    rope_t *path;
    dun_dunmere_t *pool;           // NULL until open
    dun_settings_t *settings;
    rope_t *root_dir;
    trm_observe_t *observer;       // attached progress observer, or NULL
} dun_local_store_t;

typedef struct dun_handle {
    uint32_t head_guard;
    uint32_t type;                 // DUN_HANDLE_TYPE_LOCAL or _REMOTE (dun_connect_info.h)
    dun_local_store_t *local;      // local: made at connect
    dun_client_t *client;          // remote: made with the handle
    int32_t differencing_protocol; // remote: agreed at connect
    log_t *log;
    uint32_t tail_guard;
} dun_handle_t;

dun_handle_t *dun_handle_create(uint32_t type, dg_tuple_t *diagnostics, const char *identifier, os_t *stream);
errstack_t *dun_handle_connect(dun_handle_t *handle, dun_connect_info_t *info);
// Remote: Open with the mode word; local: the installed open (7 without one).
errstack_t *dun_handle_open(dun_handle_t *handle, uint32_t mode, uint32_t options, log_t *log);
// With `close`: remote runs Close, local closes the pool with saving. Without: a remote
// handle stays open and nothing is sent.
errstack_t *dun_handle_close(dun_handle_t *handle, bool close, uint32_t options, log_t *log);
errstack_t *dun_handle_disconnect(dun_handle_t *handle);
errstack_t *dun_handle_end(dun_handle_t *handle);
void dun_handle_destroy(dun_handle_t *handle);
errstack_t *dun_handle_ping(dun_handle_t *handle);
errstack_t *dun_handle_connect_and_open(dun_handle_t *handle, dun_connect_info_t *info, uint32_t options,
                                        uint32_t recovery, log_t *log, os_t *stream);
// `earlier` (kept first in the result) decides: after a lost connection (10021) a remote
// handle is dropped without End, otherwise it is ended.
errstack_t *dun_handle_close_and_disconnect(dun_handle_t *handle, log_t *log, errstack_t *earlier);
void dun_handle_set_socket_option(dun_handle_t *handle, uint32_t option, uint32_t value);
errstack_t *dun_handle_attach_observe(dun_handle_t *handle, trm_observe_t *observer);
errstack_t *dun_handle_detach_observe(dun_handle_t *handle, trm_observe_t *observer);

uint32_t dun_handle_get_type(const dun_handle_t *handle);
dun_local_store_t *dun_handle_get_dunmere(const dun_handle_t *handle);
dun_local_store_t *dun_handle_get_host_dunmere(const dun_handle_t *handle);
dun_client_t *dun_handle_get_client(const dun_handle_t *handle);
const char *dun_handle_get_remote_identifier(const dun_handle_t *handle);
rope_t *dun_handle_get_reported_address(const dun_handle_t *handle);
int32_t dun_handle_get_difference_protocol(const dun_handle_t *handle);
uint64_t dun_handle_get_tag_width(const dun_handle_t *handle);
dun_settings_t *dun_handle_get_settings(const dun_handle_t *handle);
// Local, open: the store's root directory.
const rope_t *dun_handle_get_root_dir(const dun_handle_t *handle);
log_t *dun_handle_get_log(const dun_handle_t *handle);
void dun_handle_check(const dun_handle_t *handle);
