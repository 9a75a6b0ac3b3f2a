// dunmere/lib/dun_session_journal.h: the session journal of one local pool transaction. It
// tracks the BLOBs and clusters the transaction opens for change and closes, and decides when
// an opened one may be recorded closed in its journal file: a cluster once its contents are on
// disk, a BLOB once every cluster opened before its last change has been written. It takes a
// journal from the master journal at its first open and gives it back at the end: a session
// that opens nothing for change (a retrieve) takes none, so it writes no journal file and no
// journal count, and starts on a pool whose disk is full.
//
// Opens are written to the journal file at once (the first open of a tag or a number only);
// closes collect in memory and reach the file with the next write. At most one BLOB is open
// at a time: every operation that opens one closes it again before it returns. When nothing is
// open and the journal file has reached its size limit, the session journal flushes.
//
// What it needs of the cluster cache comes through a small table of calls (below). A session
// journal belongs to the thread that runs its transaction and has no lock; misuse (a double
// open, a close without an open, finishing with entries open) is a programming error.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_master_journal dun_master_journal_t;

enum : uint32_t {
    DUN_SESSION_JOURNAL_GUARD_HEAD = 0xE2266861,
    DUN_SESSION_JOURNAL_GUARD_TAIL = 0xD7ACC4B7,
    DUN_SESSION_JOURNAL_DEAD_HEAD = 0x1DD9979E,
    DUN_SESSION_JOURNAL_DEAD_TAIL = 0x28533B48,
};

// The three questions the session journal asks the pool's cluster cache.
typedef struct dun_session_journal_cache {
    void *context;
    // The cluster is on disk: the cache holds it neither modified nor with a body write pending.
    bool (*is_cluster_written)(void *context, uint32_t cluster);
    // The cache keeps modified clusters in memory.
    bool (*holds_modified)(void *context);
    // Writes these clusters (u32 numbers) now.
    errstack_t *(*write_clusters)(void *context, log_t *log, const array_t *clusters);
} dun_session_journal_cache_t;

typedef struct dun_session_journal dun_session_journal_t;

// The cache table is copied; nothing is taken from the master journal yet, and nothing fails.
errstack_t *dun_session_journal_create(const dun_settings_t *settings, log_t *log,
                                       const dun_session_journal_cache_t *cache, dun_master_journal_t *master,
                                       dun_session_journal_t **out);
// Gives the journal back to the master journal (kept when it still names something) and
// frees the session journal; nothing may be open. The master journal's error is the result.
errstack_t *dun_session_journal_finish(dun_session_journal_t *session, log_t *log);
void dun_session_journal_check(const dun_session_journal_t *session);

// A journal write that fails at an open is returned before anything changes, and so is the
// master journal's error when the first open takes the session's journal.
errstack_t *dun_session_journal_open_blob(dun_session_journal_t *session, log_t *log, const dun_blob_tag_t *tag);
errstack_t *dun_session_journal_close_blob(dun_session_journal_t *session, log_t *log, const dun_blob_tag_t *tag);
// Arrays of u32 cluster numbers.
errstack_t *dun_session_journal_open_clusters(dun_session_journal_t *session, log_t *log, const array_t *clusters);
errstack_t *dun_session_journal_close_cluster(dun_session_journal_t *session, log_t *log, uint32_t cluster);
errstack_t *dun_session_journal_close_clusters(dun_session_journal_t *session, log_t *log, const array_t *clusters);
// These clusters are on disk (the cluster view reports it after a flush).
void dun_session_journal_clusters_written(dun_session_journal_t *session, const array_t *clusters);
// Writes every closed cluster (through the cache when it keeps modified ones), records what it
// can as closed and writes the journal when anything was added.
errstack_t *dun_session_journal_flush(dun_session_journal_t *session, log_t *log);

// Open BLOBs plus open clusters.
uint64_t dun_session_journal_get_open_count(const dun_session_journal_t *session);
