// dunmere/lib/dun_blocklet_quarantine.h: corruption forensics for one operation on one BLOB.
// The first suspicious blocklet reported opens a quarantine event holding the pool's settings,
// states and statistics, a dump of the BLOB and the BLOB's files; each cluster reported adds its
// header log entry once; destroying the quarantine writes a summary of every report and closes
// the event. Collecting never fails the operation: a failure is logged and switches the
// quarantine off. Reports from the threads of one operation are serialised by its mutex.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_blocklet_quarantine dun_blocklet_quarantine_t;

enum : uint32_t {
    DUN_BLOCKLET_QUARANTINE_GUARD_HEAD = 0x97B32EEE,
    DUN_BLOCKLET_QUARANTINE_GUARD_TAIL = 0x89C22EFF,
};

// The pool lends its quarantine manager (none: reports are only kept), settings, states and
// statistics; the BLOB must outlive the quarantine.
errstack_t *dun_blocklet_quarantine_create(dun_dunmere_t *pool, dun_blob_t *blob, log_t *log,
                                           dun_blocklet_quarantine_t **out);
// Records one suspicious blocklet (number `blocklet` of `cluster`, with its hash); the texts are
// copied.
void dun_blocklet_quarantine_report(dun_blocklet_quarantine_t *quarantine, dun_cluster_view_t *view,
                                    uint32_t cluster, uint32_t blocklet, const dun_blocklet_hash_t *hash,
                                    const char *category, const char *detail);
// An event exists, or collecting forensics failed.
bool dun_blocklet_quarantine_is_used(dun_blocklet_quarantine_t *quarantine);
// Writes the summary, closes the event and frees the quarantine (NULL: nothing).
void dun_blocklet_quarantine_destroy(dun_blocklet_quarantine_t *quarantine, log_t *log);
