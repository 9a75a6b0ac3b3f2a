// The client connection and its opening sequence.
#include "dunmere/lib/dun_client.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_authenticate.h"
#include "dunmere/lib/dun_trans_hello.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_compress_set.h"

namespace {

// Guard for calls that use the transaction or connection: both exist only while `connected` is
// set. Calling without a connection is a programming error and asserts; it is not reported as an
// error stack.
void require_connected(const dun_client_t *client) {
    dun_client_check(client);
    TRM_ASSERT(client->connected, "Not connected.");
}

// Changes the given stack in place and hands it back: the code becomes DUN_ERROR_CONNECTION_LOST
// and the text goes on top, above the original cause. The error must not be null.
errstack_t *client_lost(errstack_t *error, const char *text) {
    es_set_code(error, DUN_ERROR_CONNECTION_LOST);
    es_push(error, "%s", text);
    return error;
}

// Takes the connection down after a failed opening step: nothing of it is left.
void abandon(dun_client_t *client) {
    // The transaction was created on the connection, so it goes first. Either may be missing,
    // depending on how far the opening got.
    if (client->transaction != nullptr) tr_destroy(client->transaction);
    client->transaction = nullptr;
    if (client->connection != nullptr) {
        // A close error is dropped because the caller is already returning the error that made the
        // opening fail.
        if (errstack_t *error = cs_destroy(client->connection)) es_destroy(error);
    }
    client->connection = nullptr;
    if (client->server_features != nullptr) dun_server_features_destroy(client->server_features);
    client->server_features = nullptr;
}

// Expects the transaction and connection to be gone already. The ropes are emptied, not destroyed,
// so the client can connect again. Settings, settings count, store path and socket options are
// left as they are.
void client_forget(dun_client_t *client) {
    client->connected = 0;
    rope_clear(client->server_version);
    rope_clear(client->virtual_server);
    rope_clear(client->differencing_protocols);
    rope_clear(client->link_compression_methods);
    rope_clear(client->reported_address);
    if (client->server_features != nullptr) dun_server_features_destroy(client->server_features);
    client->server_features = nullptr;
}

}  // namespace

void dun_client_check(const dun_client_t *client) {
    TRM_ASSERT(client != nullptr, "NULL.");
    TRM_ASSERT(client->head_guard == DUN_CLIENT_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(client->tail_guard == DUN_CLIENT_GUARD_TAIL, "Mag2.");
}

// Returns an unconnected client that owns six empty ropes and a settings object. Release it with
// dun_client_destroy.
dun_client_t *dun_client_create(void) {
    auto *client = static_cast<dun_client_t *>(trm_mem_alloc(sizeof(dun_client_t)));
    // Zeroing leaves the connection, transaction, features, socket options and parked buffers
    // null, which the cleanup code tests for.
    memset(client, 0, sizeof *client);
    client->head_guard = DUN_CLIENT_GUARD_HEAD;
    client->server_version = rope_create(nullptr);
    client->virtual_server = rope_create(nullptr);
    client->differencing_protocols = rope_create(nullptr);
    client->link_compression_methods = rope_create(nullptr);
    client->store_path = rope_create(nullptr);
    client->reported_address = rope_create(nullptr);
    client->differencing_protocol = DUN_DNP_VERSION_4;
    client->settings = dun_settings_create();
    // Negative means that no count is known yet; the server information then prints "Unknown".
    client->settings_count = -1;
    client->tail_guard = DUN_CLIENT_GUARD_TAIL;
    return client;
}

// Wraps a connection whose opening was done elsewhere. The client takes over the objects passed
// in: they are released when it disconnects or is destroyed, so the caller must not free them.
dun_client_t *dun_client_create_connected(clientsv_t *connection, transaction_t *transaction, rope_t *server_version,
                                          dun_server_features_t *features, rope_t *store_path, int32_t compression,
                                          dun_settings_t *settings) {
    dun_client_t *client = dun_client_create();
    client->connection = connection;
    client->transaction = transaction;
    // The empty default from dun_client_create has to go before its pointer is replaced, or it
    // would leak; the same holds for the store path and settings.
    rope_destroy(client->server_version);
    client->server_version = server_version;
    client->server_features = features;
    rope_destroy(client->store_path);
    client->store_path = store_path;
    client->compression = compression;
    dun_settings_destroy(client->settings);
    client->settings = settings;
    // Counted from the settings handed in, since no open request runs here to supply the number.
    client->settings_count = static_cast<int32_t>(dun_settings_get_entry_count(settings));
    client->connected = 1;
    return client;
}

// Runs the opening steps in a fixed order, each only if all before it succeeded: connect, hello,
// server selection, authentication, compression, differencing, then the optional open and settings
// comparison. On failure the transaction, connection and features are released and the client
// stays unconnected.
errstack_t *dun_client_connect(dun_client_t *client, const char *host, uint32_t port, const char *virtual_server,
                               const dun_credential_t *credential, int32_t differencing_protocol,
                               uint64_t timeout_ms, bool compare, bool open, log_t *log,
                               const dun_settings_t *local_settings) {
    dun_client_check(client);
    TRM_ASSERT(!client->connected, "Already connected.");
    // Comparing needs the server's settings, and those arrive with the open step; hence local
    // settings are accepted only together with both flags.
    TRM_ASSERT(local_settings == nullptr || (compare && open),
               "Remote servers must be opened to support differencing to a local pool.");
    // A null name is stored as an empty string, so the selection step and the information printout
    // always have a rope with text to read.
    rope_set_string(client->virtual_server, virtual_server != nullptr ? virtual_server : "");

    errstack_t *error = cs_connect(host, port, timeout_ms, log, client->socket_options, &client->connection);
    if (error != nullptr) {
        // Nothing was opened yet, so the pointer is reset and abandon is not needed. Only this
        // failure is recoded here as a lost connection; errors of later steps keep their own code.
        client->connection = nullptr;
        es_set_code(error, DUN_ERROR_CONNECTION_LOST);
        es_push(error, "Error connecting to %s:%u.", host, port);
        return error;
    }
    // Works on the bare connection, before a transaction exists. If it fails, abandon finds a null
    // transaction and skips it.
    error = dun_trans_interactive_connect(client->connection);
    if (error == nullptr) {
        client->transaction = tr_create(client->connection);
        // These three may still hold text from an earlier use of the client, so they are emptied
        // before the hello and open steps receive them.
        rope_clear(client->server_version);
        rope_clear(client->store_path);
        rope_clear(client->reported_address);
        error = dun_trans_hello(client->transaction, log, client->server_version, &client->server_features,
                                client->reported_address);
    }
    if (error == nullptr) {
        error = dun_trans_select_server(client->transaction, host, rope_get_data(client->virtual_server));
    }
    if (error == nullptr) error = dun_trans_authenticate(client->transaction, credential);
    if (error == nullptr) {
        error = dun_trans_select_compression(client->transaction, client->link_compression_methods,
                                             &client->compression);
    }
    if (error == nullptr) {
        error = dun_trans_select_difference(client->transaction, client->differencing_protocols,
                                            &client->differencing_protocol, differencing_protocol);
    }
    // Without `open` the client ends up connected but no pool is opened, and a new client's
    // settings count stays at -1. dun_client_open can do this step later.
    if (error == nullptr && open) {
        error = dun_trans_open(client->transaction, DUN_OPEN_RECOVER_BACKGROUND, client->settings,
                               &client->settings_count, &client->compression_set, client->store_path);
    }
    if (error == nullptr && compare) {
        uint64_t id = 0;
        if (!dun_settings_compare(local_settings, client->settings, DUN_SETTINGS_COMPARE_BLOCKLETS, &id)) {
            // Reported as unsupported, not as a connection fault, yet the working connection is
            // still taken down below.
            error = es_create(DUN_ERROR_NOT_SUPPORTED,
                              "Replicating a BLOB between dunmeres with different settings is currently unsupported.");
        }
    }
    if (error != nullptr) {
        abandon(client);
        return error;
    }
    // Set last, so the calls that require a connection assert until the whole opening has
    // succeeded.
    client->connected = 1;
    return nullptr;
}

// Fills the same fields as the open step in dun_client_connect, but the caller picks the mode.
errstack_t *dun_client_open(dun_client_t *client, uint32_t mode) {
    require_connected(client);
    return dun_trans_open(client->transaction, mode, client->settings, &client->settings_count,
                          &client->compression_set, client->store_path);
}

// Sends the close request only. The connection stays up and the client still counts as connected,
// so dun_client_disconnect, dun_client_end or dun_client_drop must follow before destruction.
errstack_t *dun_client_close(dun_client_t *client) {
    require_connected(client);
    return dun_trans_close(client->transaction);
}

// The client is unconnected afterwards even when an error is returned, so there is no second
// attempt to make. It can be connected again or destroyed.
errstack_t *dun_client_disconnect(dun_client_t *client) {
    require_connected(client);
    tr_destroy(client->transaction);
    client->transaction = nullptr;
    // Both errors are fetched while the connection still exists; cs_destroy ends it and may add a
    // third one.
    errstack_t *read_error = cs_get_read_error(client->connection);
    errstack_t *write_error = cs_get_write_error(client->connection);
    errstack_t *close_error = cs_destroy(client->connection);
    client->connection = nullptr;
    errstack_t *result = nullptr;
    // One error is returned, with reading ahead of writing ahead of closing. If reading and
    // closing both failed, the caller gets the read error and the close error is freed below.
    if (read_error != nullptr) {
        result = client_lost(read_error, "Error reading from server.");
        // Clearing the pointer keeps the loop below from destroying the error that is being
        // returned.
        read_error = nullptr;
    } else if (write_error != nullptr) {
        result = client_lost(write_error, "Error writing to server.");
        write_error = nullptr;
    } else if (close_error != nullptr) {
        result = client_lost(close_error, "Error closing connection to server.");
        close_error = nullptr;
    }
    for (errstack_t *unused : {read_error, write_error, close_error})
        if (unused != nullptr) es_destroy(unused);
    client_forget(client);
    return result;
}

// Ends the exchange with the server and then disconnects, whether or not the end request worked.
// Its error takes precedence over one from disconnecting, which is then freed.
errstack_t *dun_client_end(dun_client_t *client) {
    require_connected(client);
    errstack_t *error = dun_trans_end(client->transaction);
    errstack_t *dropped = dun_client_disconnect(client);
    if (error == nullptr) return dropped;
    if (dropped != nullptr) es_destroy(dropped);
    return error;
}

// The shorter way down: unlike dun_client_disconnect it does not ask for pending read or write
// errors, so only a failure of the close itself is reported.
errstack_t *dun_client_drop(dun_client_t *client) {
    require_connected(client);
    tr_destroy(client->transaction);
    client->transaction = nullptr;
    errstack_t *error = cs_destroy(client->connection);
    client->connection = nullptr;
    client_forget(client);
    return error != nullptr ? client_lost(error, "Error closing connection to server.") : nullptr;
}

// The client must not be null and must be disconnected first. Transaction, connection and features
// are not freed here because taking the connection down has already done so.
void dun_client_destroy(dun_client_t *client) {
    dun_client_check(client);
    TRM_ASSERT(!client->connected, "Connected.");
    dun_settings_destroy(client->settings);
    for (rope_t *rope : {client->server_version, client->virtual_server, client->differencing_protocols,
                         client->link_compression_methods, client->store_path, client->reported_address}) {
        rope_destroy(rope);
    }
    if (client->socket_options != nullptr) hash_table_destroy(client->socket_options);
    // Slots that were never filled are null from the zeroing at creation and are skipped.
    for (void *parked : client->parked_buffers) {
        if (parked != nullptr) trm_mem_free(parked);
    }
    // The live guard values are overwritten before the memory is given back, so a freed client no
    // longer carries the marks of a valid one.
    client->head_guard = DUN_CLIENT_DEAD_HEAD;
    client->tail_guard = DUN_CLIENT_DEAD_TAIL;
    trm_mem_free(client);
}

// Options matter only when the socket is made, hence the assertion. They are kept until the client
// is destroyed and so apply to later connects as well.
void dun_client_set_socket_option(dun_client_t *client, uint32_t option, uint32_t value) {
    dun_client_check(client);
    TRM_ASSERT(!client->connected, "Already connected.");
    // Created on first use; without options dun_client_connect passes a null table to cs_connect.
    if (client->socket_options == nullptr) {
        client->socket_options = hash_table_create(HASH_TABLE_LINEAR, 10, sizeof(uint32_t), sizeof(uint32_t));
    }
    hash_table_insert(client->socket_options, &option, &value);
}

bool dun_client_is_connected(const dun_client_t *client) {
    dun_client_check(client);
    return client->connected != 0;
}

// Returns the transaction, not the underlying clientsv_t. It belongs to the client and dies with
// the connection.
transaction_t *dun_client_get_connection(const dun_client_t *client) {
    require_connected(client);
    return client->transaction;
}

// Still owned by the client, and destroyed when it disconnects; do not keep the pointer beyond
// that.
dun_server_features_t *dun_client_get_server_features(const dun_client_t *client) {
    require_connected(client);
    return client->server_features;
}

// The object belongs to the client, and a later open writes into it, so its contents can change
// under a pointer that is still held.
dun_settings_t *dun_client_get_settings(const dun_client_t *client) {
    require_connected(client);
    return client->settings;
}

// Can be asked without a connection. It is -1 until an open step or dun_client_create_connected
// supplies a number, and a disconnect does not reset it.
int32_t dun_client_get_settings_count(const dun_client_t *client) {
    dun_client_check(client);
    return client->settings_count;
}

int32_t dun_client_get_compression(const dun_client_t *client) {
    require_connected(client);
    return client->compression;
}

int32_t dun_client_get_difference_protocol(const dun_client_t *client) {
    require_connected(client);
    return client->differencing_protocol;
}

uint64_t dun_client_get_compression_set(const dun_client_t *client) {
    require_connected(client);
    return client->compression_set;
}

rope_t *dun_client_get_store_path(const dun_client_t *client) {
    require_connected(client);
    return client->store_path;
}

// Needs no connection, but after a disconnect the rope is empty because client_forget clears it.
rope_t *dun_client_get_reported_address(const dun_client_t *client) {
    dun_client_check(client);
    return client->reported_address;
}

// The counter belongs to the connection, so read it before disconnecting; the same goes for the
// bytes sent.
uint64_t dun_client_get_bytes_received(const dun_client_t *client) {
    require_connected(client);
    return cs_get_bytes_received(client->connection);
}

uint64_t dun_client_get_bytes_sent(const dun_client_t *client) {
    require_connected(client);
    return cs_get_bytes_sent(client->connection);
}

// Prints one item per line, the first beside the label and the others aligned under it. Label
// "Set:" with items "a,b" gives "Set: a", then a line with five spaces and "b". The label must not
// be null; null items count as an empty string.
void dun_client_print_list(os_t *stream, const char *label, const char *items) {
    os_write_string(stream, label);
    // One more than the label's length, to match the space printed before the first item.
    const std::string indent(strlen(label) + 1, ' ');
    bool first = true;
    for (const std::string &item : dun_split(items != nullptr ? items : "", ',')) {
        if (first) {
            os_printf(stream, " %s\n", item.c_str());
            first = false;
        } else {
            os_printf(stream, "%s%s\n", indent.c_str(), item.c_str());
        }
    }
    // If the loop saw no items, the label's line has not been ended yet.
    if (first) os_write_string(stream, "\n");
}

void dun_client_print_server_information(const dun_client_t *client, os_t *stream) {
    require_connected(client);
    // The description is a rope of our own, destroyed once it has been printed.
    rope_t *host = cs_describe(client->connection);
    os_write_string(stream, "\n");
    os_write_string(stream, "Server Information\n");
    os_write_string(stream, "------------------\n");
    os_printf(stream, "Version                  : %s\n", rope_get_data(client->server_version));
    os_printf(stream, "Repository ID            : %lu\n",
              static_cast<unsigned long>(dun_settings_get_repository_id(client->settings)));
    os_printf(stream, "Host                     : %s\n", rope_get_data(host));
    os_printf(stream, "Virtual server           : %s\n", rope_get_data(client->virtual_server));
    os_printf(stream, "Negotiated channels      : %u\n", tr_get_channel_count(client->transaction));
    // Tested before the cast below, which would otherwise print -1 as 4294967295.
    if (client->settings_count < 0) {
        os_write_string(stream, "Settings count           : Unknown\n");
    } else {
        os_printf(stream, "Settings count           : %u\n", static_cast<unsigned>(client->settings_count));
    }
    rope_destroy(host);
    rope_t *features = dun_server_features_to_string(client->server_features);
    // Both labels have the same width, so the feature names line up with the lists below whichever
    // one is chosen.
    dun_client_print_list(stream,
                          dun_server_features_from_names(client->server_features) ? "Features                 :"
                                                                                  : "Features (V)             :",
                          rope_get_data(features));
    rope_destroy(features);
    dun_client_print_list(stream, "Differencing protocols   :", rope_get_data(client->differencing_protocols));
    dun_client_print_list(stream, "Link compression methods :", rope_get_data(client->link_compression_methods));
    rope_t *set = trm_compress_set_to_string(client->compression_set);
    dun_client_print_list(stream, "Compression set          :", rope_get_data(set));
    rope_destroy(set);
    os_write_string(stream, "\n");
}
