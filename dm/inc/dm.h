// dm/inc/dm.h: the two process-wide settings of the transport library that the plug-in
// sets once at start, while its log is being set up: the log level with the callback that
// receives every library message, and the socket options that every new transport socket
// applies. They are plain variables, written before any client or socket exists.
#pragma once
#include <cstddef>

// Receives every message of the transport library: (user context, level, source path,
// line, format, ...). The library passes a NULL user context for its own messages and
// always the format "%s" with the text already formatted (at most 1023 characters).
// Levels: 3 error, 4 warning, 5 notice, 6 info, 7 debug, 8 trace.
typedef void (*dm_log_callback_t)(void *user_ctx, int level, const char *file, int line,
                                  const char *format, ...);

// Level above 6 turns on the verbose messages; 8 or more also the per-call debug text and
// the trace messages. Lower levels clear nothing. Stores the callback and installs the
// library's log hook, which forwards to it.
void dm_set_log_level(int level, dm_log_callback_t callback);
// The stored callback, for the library's modules that log with a context of their own (the
// file client hands its user context to it); NULL while none is set.
dm_log_callback_t dm_get_log_callback(void);

// Socket option numbers of dm_set_sockopt and dm_get_sockopt.
enum dm_sockopt_t {
    DM_SOCKOPT_RCVBUF = 1,      // SO_RCVBUF, 5242880 at start; applied when not 0
    DM_SOCKOPT_SNDBUF = 2,      // SO_SNDBUF, 2097152 at start; applied when not 0
    DM_SOCKOPT_NODELAY = 3,     // TCP_NODELAY, -1 at start, stored as 0 or 1; applied when >= 0
    DM_SOCKOPT_KEEPIDLE = 4,    // TCP_KEEPIDLE, -1 at start; applied when > 0
    DM_SOCKOPT_KEEPCNT = 5,     // TCP_KEEPCNT, -1 at start; applied when > 0
    DM_SOCKOPT_KEEPINTVL = 6,   // TCP_KEEPINTVL, -1 at start; applied when > 0
};

// Stores *val for option opt (valsize must be 4). 0, or DM_ERR_INVALID_LEN for a bad
// option number or value size, which leaves the table unchanged.
int dm_set_sockopt(int opt, const int *val, size_t valsize);
// Copies the option's current value into *val; the same checks as dm_set_sockopt.
int dm_get_sockopt(int opt, int *val, size_t valsize);
