// dunmere/lib/dun_trans_interactive.h: the text greeting that begins every store connection.
// The server greets with a "DNIP-V1" line and offers a small command prompt (HELP, a test
// command, QUIT); a program sends "DNTP-V1", receives "OK" and both ends switch to the
// transaction protocol over the same connection.
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct clientsv clientsv_t;
typedef struct log log_t;

// The client end: reads the greeting up to the prompt and switches. Errors: 10022 (not a store
// server, unknown protocol version, greeting too long, no OK), 10023 (the server is full), or
// the connection's own read or write error.
errstack_t *dun_trans_interactive_connect(clientsv_t *connection);

// The server end: greeting and command prompt. 0 when the client switched to transactions,
// 2 when the session ended (an end command or the end of input).
int dun_trans_interactive_server(clientsv_t *connection, log_t *log);
