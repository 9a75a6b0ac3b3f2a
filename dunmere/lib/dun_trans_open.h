// dunmere/lib/dun_trans_open.h: Open, which opens the selected virtual server's store and
// tells the client the store's settings, and Ping, which asks a server whether it is still
// serving.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_settings dun_settings_t;

// Open mode words.
enum : uint32_t {
    DUN_OPEN_RECOVER_FOREGROUND = 0x53A48CEA,
    DUN_OPEN_RECOVER_BACKGROUND = 0x3A972922,
};

// Client half. The settings the server sends are checked by the settings' own rules (the
// blocklet parser, lengths, compression, hash, tag algorithm and buffer sizes) before any of
// them reaches `settings` (code 9). *settings_count is -1 when the server sent none; the
// store's root directory goes into `store_path`.
errstack_t *dun_trans_open(transaction_t *transaction, uint32_t mode, dun_settings_t *settings, int32_t *settings_count,
                           uint64_t *compression_set, rope_t *store_path);
// The recovery mode text of a mode word, and back ("RecoverForeground" is the foreground word,
// anything else the background one).
const char *dun_trans_open_mode_text(uint32_t mode);
uint32_t dun_trans_open_mode_from_text(const char *text);

errstack_t *dun_trans_ping(transaction_t *transaction);
// 0, or 1 when the server is terminating (10017 sent to the client).
int dun_trans_ping_server(transaction_t *transaction, log_t *log);

typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_server dun_server_t;

// Server half of Open: opens (or finds open) the virtual server's store through the server
// access and sends its settings. 0 with *store set; 1 when the store could not be opened (the
// error went to the client and the connection keeps its state); 2 when the layer failed.
int dun_trans_open_server(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server,
                          dun_handle_t **store);
