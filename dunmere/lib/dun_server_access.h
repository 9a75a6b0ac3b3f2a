// dunmere/lib/dun_server_access.h: the stores and shared-memory segments that all connections
// of one store server share. A store is opened once, by the first connection that needs it,
// and found again by its root directory; a count of the sessions using it keeps "Close" from
// closing it under them. Segments that colocated clients offer for stream buffers are mapped
// once and shared by name while in use.
//
// One mutex guards both tables and every open and close of a store, so opening (which may
// recover a store) makes the other connections wait. Sessions use the returned handles outside
// the mutex. Broken guard words, releasing what is not held and destroying with stores open are
// assertions.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct trm_shared_memory trm_shared_memory_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_config_vserver dun_config_vserver_t;

enum : uint32_t {
    DUN_SERVER_ACCESS_GUARD_HEAD = 0xDC0DCEC4,
    DUN_SERVER_ACCESS_GUARD_TAIL = 0xF6841566,
    DUN_SERVER_ACCESS_DEAD_HEAD = 0x23F2313B,
    DUN_SERVER_ACCESS_DEAD_TAIL = 0x097BEA99,
};

// One open store.
typedef struct dun_server_access_store {
    dun_handle_t *handle;        // a local store handle on the open store; owned
    uint64_t references;         // sessions using the store
    rope_t *root_dir;            // the root directory it was opened on
} dun_server_access_store_t;

// One mapped segment, kept while it has users.
typedef struct dun_server_access_segment {
    trm_shared_memory_t *segment;   // owned
    uint64_t references;
    rope_t *name;
    bool retired;                   // the name now denotes another object: only released
} dun_server_access_segment_t;

typedef struct dun_server_access {
    uint32_t head_guard;
    trm_mutex_t mutex;           // "dun server access"
    log_t *log;                  // the server's; not owned
    array_t *stores;             // dun_server_access_store_t *
    array_t *segments;           // dun_server_access_segment_t *
    uint32_t tail_guard;
} dun_server_access_t;

dun_server_access_t *dun_server_access_create(log_t *log);
void dun_server_access_destroy(dun_server_access_t *access);
// Registers the table's hooks (dun_hooks.h), through which a stream buffer in shared memory maps
// its segment; creating a table registers them too.
void dun_server_access_register_hooks(void);
void dun_server_access_check(const dun_server_access_t *access);

// The virtual server's store, opened now with the open mode word (recover in the foreground or
// in the background) or found open; no reference is counted. The transaction's observations
// show the opening's progress to its client.
errstack_t *dun_server_access_open_store(dun_server_access_t *access, transaction_t *transaction,
                                         dun_config_vserver_t *vserver, uint32_t mode, dun_handle_t **out);
// The same, recovering in the background, and one more session reference when a handle is
// returned. The entry found or made is handed back too, so that the session can release
// exactly the store it holds (`entry` may be NULL).
errstack_t *dun_server_access_open_reference(dun_server_access_t *access, transaction_t *transaction,
                                             dun_config_vserver_t *vserver, dun_handle_t **out,
                                             dun_server_access_store_t **entry);
// One reference less on the virtual server's store, if it is open.
void dun_server_access_release(dun_server_access_t *access, dun_config_vserver_t *vserver);
// One reference less on the entry a session holds; the entry stays valid while it is
// referenced, so this works after the connection forgot its virtual server.
void dun_server_access_release_entry(dun_server_access_t *access, dun_server_access_store_t *entry);
bool dun_server_access_is_open(dun_server_access_t *access, dun_config_vserver_t *vserver);
// Closes the virtual server's store when no session uses it (10019 when one does); nothing
// when it is not open.
errstack_t *dun_server_access_close(dun_server_access_t *access, transaction_t *transaction,
                                    dun_config_vserver_t *vserver);
// Closes every open store whatever its references; errors are logged.
void dun_server_access_close_all(dun_server_access_t *access);

// `type`: 1 a named POSIX segment, 3 a System V segment named by its numeric key. A mapping is
// shared only while the name still denotes the object mapped (a client that removed its segment
// may make another under the same name); otherwise the name is mapped afresh.
errstack_t *dun_server_access_attach_segment(dun_server_access_t *access, const char *name, uint32_t type,
                                             trm_shared_memory_t **out);
// Gives back the reference an attach returned (`segment`, under `name`); the last one unmaps
// the segment and forgets it.
void dun_server_access_release_segment(dun_server_access_t *access, const char *name, trm_shared_memory_t *segment);
// Unmaps a mapped segment nobody uses: 50005 when the name is not mapped, 10019 while it is
// in use.
errstack_t *dun_server_access_delete_segment(dun_server_access_t *access, const char *name);

// How server access reaches a store: through local store handles. The engine's tests and the
// server's own tests may put stand-ins in their place; NULL restores the local store handles.
typedef struct dun_server_access_store_ops {
    // A local handle connected to the root directory.
    errstack_t *(*connect)(const char *root_dir, log_t *log, dun_handle_t **out);
    errstack_t *(*attach_observe)(dun_handle_t *handle, trm_observe_t *observe);
    errstack_t *(*detach_observe)(dun_handle_t *handle, trm_observe_t *observe);
    errstack_t *(*open)(dun_handle_t *handle, uint32_t mode, log_t *log);
    errstack_t *(*close)(dun_handle_t *handle, log_t *log);   // with saving
    void (*destroy)(dun_handle_t *handle);
} dun_server_access_store_ops_t;
void dun_server_access_set_store_ops(const dun_server_access_store_ops_t *ops);
