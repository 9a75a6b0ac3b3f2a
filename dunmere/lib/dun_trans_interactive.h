// dunmere/lib/dun_trans_interactive.h: the text greeting that begins every store connection.
// The server greets with a "DNIP-V1" line and offers a small command prompt (HELP, a test
// command, QUIT); a program sends "DNTP-V1", receives "OK" and both ends switch to the
// transaction protocol over the same connection.
#pragma once
#include <stddef.h>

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
// The same in two steps, for a server master that greets a connection as it accepts it and
// serves it later: the greeting with its first prompt (false when it could not be written), then
// the command prompt that follows it.
bool dun_trans_interactive_greet(clientsv_t *connection);
int dun_trans_interactive_prompt(clientsv_t *connection, log_t *log);
// What the bytes a client has sent after the greeting, not yet read, hold, as the prompt reads
// them (a server_answered_fn, lib_trelmoor_c/server.h): the switch to transactions as the first
// line that is not empty (the length of the bytes up to the end of that line), another command
// (SERVER_ANSWER_OTHER), or no whole line yet (SERVER_ANSWER_NONE).
size_t dun_trans_interactive_answered(const char *bytes, size_t length);
// The prompt's reply to the switch, for a master that has read the switch itself: false when it
// could not be written. The connection is in the transaction protocol from then on.
bool dun_trans_interactive_reply(clientsv_t *connection);
