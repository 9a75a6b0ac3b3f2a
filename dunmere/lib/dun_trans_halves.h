// dunmere/lib/dun_trans_halves.h: the store protocol's own server halves of the connection
// transactions (greeting, Hello, Ping, SelectServer, Authenticate, SelectCompression,
// SelectDifference, Open, Close, End) as the server loop's table of halves. A half whose
// exchange failed in the transaction layer raises the layer's error on to the loop, as the
// loop expects of every half.
#pragma once

typedef struct dun_server_halves dun_server_halves_t;

const dun_server_halves_t *dun_trans_connection_halves(void);

typedef struct dun_server_access_store_ops dun_server_access_store_ops_t;

// How server access reaches stores through local store handles (dun_handle.h): connect to
// the root directory, attach and detach the progress observer, open with the mode, close with
// saving, destroy.
const dun_server_access_store_ops_t *dun_handle_store_ops(void);
