// dunmere/lib/dun_client.h: one connection from this process to a store server: the socket
// connection, the transaction over it, and what the opening transactions told the client
// about the server. Connecting runs the store protocol's fixed opening sequence: socket,
// greeting, Hello, SelectServer, Authenticate, SelectCompression, SelectDifference, and
// optionally Open and a comparison of the blocklet settings with a local store's.
//
// The client takes no lock; its owner serialises the calls. Misuse (a call that needs the
// connection without one, connecting twice, a broken guard word) is an assertion.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct clientsv clientsv_t;
typedef struct hash_table hash_table_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_credential dun_credential_t;
typedef struct dun_server_features dun_server_features_t;
typedef struct dun_settings dun_settings_t;

enum : uint32_t {
    DUN_CLIENT_GUARD_HEAD = 0xDD7859AD,
    DUN_CLIENT_GUARD_TAIL = 0xF23A73FF,
    DUN_CLIENT_DEAD_HEAD = 0x2287A652,
    DUN_CLIENT_DEAD_TAIL = 0x0DC58C00,
};

typedef struct dun_client {
    uint32_t head_guard;
    uint8_t connected;
    clientsv_t *connection;
    transaction_t *transaction;
    rope_t *server_version;
    rope_t *virtual_server;
    dun_server_features_t *server_features;
    rope_t *differencing_protocols;
    rope_t *link_compression_methods;
    rope_t *store_path;
    int32_t compression;
    int32_t differencing_protocol;
    dun_settings_t *settings;
    int32_t settings_count;            // -1: unknown
    uint64_t compression_set;
    hash_table_t *socket_options;      // u32 option -> u32 value; NULL until the first is set
    rope_t *reported_address;
    // Data buffers a finished DNP4 store stream left for the next one on this connection;
    // freed with the client.
    void *parked_buffers[2];
    uint64_t parked_sizes[2];
    uint32_t tail_guard;
} dun_client_t;

dun_client_t *dun_client_create(void);
// A connected client over an existing connection and transaction; every argument is owned
// from then on.
dun_client_t *dun_client_create_connected(clientsv_t *connection, transaction_t *transaction, rope_t *server_version,
                                          dun_server_features_t *features, rope_t *store_path, int32_t compression,
                                          dun_settings_t *settings);
// The opening sequence. Local settings may be given only with both flags. On an error the
// client stays unconnected with no socket left open.
errstack_t *dun_client_connect(dun_client_t *client, const char *host, uint32_t port, const char *virtual_server,
                               const dun_credential_t *credential, int32_t differencing_protocol,
                               uint64_t timeout_ms, bool compare, bool open, log_t *log,
                               const dun_settings_t *local_settings);
errstack_t *dun_client_open(dun_client_t *client, uint32_t mode);
errstack_t *dun_client_close(dun_client_t *client);
// End, then the connection is dropped whatever End gave; End's error comes first.
errstack_t *dun_client_end(dun_client_t *client);
// Drops the connection without a transaction: the read error, else the write error, else a
// failure to close, each as 10021.
errstack_t *dun_client_disconnect(dun_client_t *client);
// Drops the connection reporting only a failure to close it.
errstack_t *dun_client_drop(dun_client_t *client);
void dun_client_destroy(dun_client_t *client);
void dun_client_set_socket_option(dun_client_t *client, uint32_t option, uint32_t value);

bool dun_client_is_connected(const dun_client_t *client);
transaction_t *dun_client_get_connection(const dun_client_t *client);
dun_server_features_t *dun_client_get_server_features(const dun_client_t *client);
dun_settings_t *dun_client_get_settings(const dun_client_t *client);
int32_t dun_client_get_settings_count(const dun_client_t *client);
int32_t dun_client_get_compression(const dun_client_t *client);
int32_t dun_client_get_difference_protocol(const dun_client_t *client);
uint64_t dun_client_get_compression_set(const dun_client_t *client);
rope_t *dun_client_get_store_path(const dun_client_t *client);
rope_t *dun_client_get_reported_address(const dun_client_t *client);
uint64_t dun_client_get_bytes_received(const dun_client_t *client);
uint64_t dun_client_get_bytes_sent(const dun_client_t *client);
void dun_client_print_server_information(const dun_client_t *client, os_t *stream);
// The label, then the comma-separated items in one column after it.
void dun_client_print_list(os_t *stream, const char *label, const char *items);
void dun_client_check(const dun_client_t *client);
