// dunmere/lib/dun_connect_info.h: where a store handle connects: server, port, virtual
// server, differencing protocol and credential of a remote handle, or the store directory of
// a local one. The owner creates it and fills the fields directly.
#pragma once
#include <stdint.h>

typedef struct rope rope_t;
typedef struct dun_credential dun_credential_t;

// The handle types; the connect info uses the same words.
enum : uint32_t {
    DUN_HANDLE_TYPE_LOCAL = 0x0981B162,
    DUN_HANDLE_TYPE_REMOTE = 0x07BD2344,
};

enum : uint16_t { DUN_CONNECT_DEFAULT_PORT = 1062 };

typedef struct dun_connect_info {
    rope_t *virtual_server;          // may be empty
    rope_t *host;
    uint16_t port;
    dun_credential_t *credential;    // not owned: its owner frees it after the connect info
    int32_t differencing_protocol;   // 0, or 4 for DNP version 4
    uint32_t type;                   // DUN_HANDLE_TYPE_LOCAL or _REMOTE
    rope_t *local_store_path;
} dun_connect_info_t;

// Type LOCAL, empty texts, port 1062, no credential, protocol 0.
dun_connect_info_t *dun_connect_info_create(void);
// Frees the texts and the record, never the credential.
void dun_connect_info_destroy(dun_connect_info_t *info);
void dun_connect_info_check(const dun_connect_info_t *info);
