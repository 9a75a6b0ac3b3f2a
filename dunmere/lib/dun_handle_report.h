// dunmere/lib/dun_handle_report.h: reports through a session handle: on a local session the
// report is made on the pool itself, on a remote one through the report transactions.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_report dun_report_t;
typedef struct dun_session_handle dun_session_handle_t;

// The report record of the kind (DUN_REPORT_TYPE_*).
errstack_t *dun_handle_report(dun_session_handle_t *session, log_t *log, uint32_t kind, dun_report_t *report);
// The BLOBs report text, of every BLOB or (a tag in hexadecimal) of that tag's instances.
errstack_t *dun_handle_report_blobs(dun_session_handle_t *session, rope_t *output, const char *tag_text, log_t *log);
// The connections report XML of the server a remote session is connected to; 50008 locally.
errstack_t *dun_handle_report_connections(dun_session_handle_t *session, rope_t *output);
// Registers the report face's hook (dun_hooks.h), through which the "BLOBSReport" dumper makes
// its report; a store server registers it as it is made.
void dun_handle_report_register_hooks(void);

// The BLOBs report of a server that makes it as a dump (the "BLOBSReport" dump); the handle
// asks for it when the server offers that feature and a dump client is installed.
typedef errstack_t *(*dun_handle_report_blobs_dump_fn)(dun_session_handle_t *session, rope_t *output,
                                                        const char *tag_text, log_t *log);
// NULL: the report is paged through BLOBReport whatever the server offers.
void dun_handle_report_set_blobs_dump(dun_handle_report_blobs_dump_fn dump);
