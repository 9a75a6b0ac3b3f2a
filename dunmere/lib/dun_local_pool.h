// dunmere/lib/dun_local_pool.h: how a local store handle reaches a store opened in this
// process. The store engine's own create and open are not part of this library; a program
// that serves stores (the test appliance, the engine's tests) installs its pool here, and
// without one a local open answers 7 "Dunmere feature is not supported." (the plug-in never
// installs one).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct dun_query_blob_result dun_query_blob_result_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;
typedef struct dun_store_options dun_store_options_t;

// What the pool's blocklet matcher says of one blocklet.
typedef struct dun_local_match {
    bool found;         // the pool holds it, committed
    bool corrupt;       // the copy the pool holds is known to be damaged
    uint32_t cluster;   // where it is held; meaningful only when found
} dun_local_match_t;

typedef struct dun_local_pool_ops {
    // Opens the store at `path` with an open mode word (recover in the foreground or the
    // background): fills `settings` (holding the defaults on entry) and `root_dir` (empty on
    // entry) and hands back the pool.
    errstack_t *(*open)(void *context, const char *path, uint32_t mode, log_t *log, dun_settings_t *settings,
                        rope_t *root_dir, void **pool);
    // Closes an open pool, saving its state when asked.
    errstack_t *(*close)(void *context, void *pool, bool save, log_t *log);
    // A local session's transaction on the pool: begun, and finished.
    errstack_t *(*session_start)(void *context, void *pool, log_t *log, void **session);
    errstack_t *(*session_finish)(void *context, void *pool, void *session, log_t *log);
    void *context;

    // Queries of one BLOB, named by its tag, inside a session, without reading it: QueryBLOB's
    // figures (`result` holds their defaults on entry; a BLOB the pool does not hold has a
    // reference count of 0 and is no error), and whether it exists with its length (0 when it
    // does not). A pool that leaves them NULL answers 7 to the queries.
    errstack_t *(*query_blob)(void *context, void *pool, void *session, log_t *log, const void *tag,
                              uint64_t tag_length, dun_query_blob_result_t *result);
    errstack_t *(*query_blob_length)(void *context, void *pool, void *session, log_t *log, const void *tag,
                                     uint64_t tag_length, bool *exists, uint64_t *length);

    // A retrieve stream of one stored BLOB, named by its tag, inside a session: opened (a tag
    // the pool does not hold is its error), read at the position (fewer bytes only at the
    // end), moved, measured, and finished (which frees it). `buffering` is the client's wish
    // passed through.
    errstack_t *(*retrieve_open)(void *context, void *pool, void *session, log_t *log, const void *tag,
                                 uint64_t tag_length, int32_t buffering, void **stream);
    errstack_t *(*retrieve_read)(void *context, void *stream, void *buffer, uint64_t n, uint64_t *count);
    errstack_t *(*retrieve_seek)(void *context, void *stream, uint64_t offset);
    uint64_t (*retrieve_length)(void *context, void *stream);
    uint64_t (*retrieve_tell)(void *context, void *stream);
    bool (*retrieve_at_end)(void *context, void *stream);
    errstack_t *(*retrieve_finish)(void *context, void *stream, log_t *log);

    // A store stream writing one new BLOB inside a session (no differencing): written at the
    // position, moved, tagged so far, finished into the tag (the BLOB is then kept), aborted
    // (nothing is kept), and destroyed (an unfinished stream is abandoned). The tag buffer
    // holds the store's tag width.
    errstack_t *(*store_open)(void *context, void *pool, void *session, log_t *log, void **stream);
    errstack_t *(*store_write)(void *context, void *stream, const void *data, uint64_t n);
    errstack_t *(*store_seek)(void *context, void *stream, uint64_t offset);
    // The position and the highest position written.
    void (*store_position)(void *context, void *stream, uint64_t *position, uint64_t *length);
    errstack_t *(*store_tag)(void *context, void *stream, void *tag);
    errstack_t *(*store_finish)(void *context, void *stream, log_t *log, void *tag);
    errstack_t *(*store_abort)(void *context, void *stream, log_t *log);
    void (*store_statistics)(void *context, void *stream, dun_statistics_operation_t *record);
    void (*store_destroy)(void *context, void *stream);

    // The blocklet matcher, for the differencing server: whether the pool holds a blocklet of
    // this hash (`hash_width` bytes) and length (the bytes hashed, the record's `length`).
    // `hint` is the cluster of the previous match (0 for none), which a pool may look in
    // first.
    errstack_t *(*match)(void *context, void *pool, void *session, log_t *log, const void *hash,
                         uint64_t hash_width, uint64_t length, uint32_t hint, dun_local_match_t *result);

    // The parsed store: a new BLOB built from blocklets parsed and hashed elsewhere, added in
    // BLOB order; each begins where the BLOB's length stands. Blocklet records point at their
    // data only for the duration of the call (the pool keeps its own copy). Meta-data
    // blocklets add no length.
    errstack_t *(*parsed_open)(void *context, void *pool, void *session, log_t *log,
                               const dun_store_options_t *options, void **store);
    // Adds a blocklet with its data, as received (compressed or not). With `lookup`, the
    // pool first looks the hash up once more and refers to a copy it already holds.
    errstack_t *(*parsed_add)(void *context, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                              bool lookup);
    // As parsed_add, for a blocklet whose bytes (decoded, when compressed) the caller has just
    // hashed in full and found to match the record's hash: the pool need not hash them
    // again. NULL: parsed_add.
    errstack_t *(*parsed_add_hashed)(void *context, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                     bool lookup);
    // Adds a blocklet the matcher found in `cluster`; `found` false (nothing added) when it
    // is no longer there.
    errstack_t *(*parsed_add_reference)(void *context, void *store, log_t *log,
                                        const dun_parsed_blocklet_t *blocklet, uint32_t cluster, bool *found);
    // The BLOB's length so far, and the highest end offset of its blocklets.
    uint64_t (*parsed_length)(void *context, void *store);
    uint64_t (*parsed_maximum)(void *context, void *store);
    // The k-th blocklet (k = 1, 2, ...) that begins at `position`, and whether another
    // follows at the same position; `found` false past the last.
    errstack_t *(*parsed_blocklet_at)(void *context, void *store, uint64_t position, uint32_t k, bool *found,
                                      bool *more, dun_parsed_blocklet_t *blocklet);
    // Writes what the pool batches; a pool that keeps everything at once does nothing. A pool
    // may check blocklets after their add returned: a failure it finds fails the store, and
    // is answered by this flush or any later add, at the latest by the finish.
    errstack_t *(*parsed_flush)(void *context, void *store, log_t *log);
    // The next sequence tag (`tag_length` bytes) of the BLOB, for the "Sequence" tag; NULL
    // in a pool that has none (the caller answers 7).
    errstack_t *(*parsed_sequence_tag)(void *context, void *store, void *tag, uint64_t tag_length);
    // Keeps the BLOB under `tag` (`tag_length` bytes); the store has then ended.
    errstack_t *(*parsed_finish)(void *context, void *store, log_t *log, const void *tag, uint64_t tag_length);
    // Drops the BLOB; nothing is kept. The store has then ended.
    errstack_t *(*parsed_cancel)(void *context, void *store, log_t *log);
    bool (*parsed_is_ended)(void *context, void *store);
    // Blocklet and cluster counts of the BLOB, for the store's log line: blocklets (meta-data
    // blocklets included; the tag calculator compares what it hashed with it), new
    // blocklets, referenced blocklets, meta-data blocklets, clusters, new clusters, bytes
    // kept, bytes referenced.
    void (*parsed_counts)(void *context, void *store, uint64_t counts[8]);
    void (*parsed_statistics)(void *context, void *store, dun_statistics_operation_t *record);
    void (*parsed_destroy)(void *context, void *store);

    // The Flush transaction inside a session: flushes (and with `empty` empties) the parts of
    // the pool named by the type set (dun_flush.h), which is below DUN_FLUSH_TYPE_LIMIT. NULL
    // in a pool that does not flush on request (the server answers 7).
    errstack_t *(*flush)(void *context, void *pool, void *session, log_t *log, uint32_t types, bool empty);
} dun_local_pool_ops_t;

// A pool that leaves the streams, the matcher or the parsed store NULL answers 7 to them.
// Installs the pool (the record is copied); NULL removes it. Install before any local handle
// opens and remove after the last one closed.
void dun_local_pool_set_ops(const dun_local_pool_ops_t *ops);
// The installed pool, or NULL.
const dun_local_pool_ops_t *dun_local_pool_get_ops(void);

// Error 7, "Dunmere feature is not supported.": the local store creation and open and the
// further engine entry points this library does not carry.
errstack_t *dun_dunmere_create_stub(void);
errstack_t *dun_dunmere_open_stub(void);
errstack_t *dun_feature_stub(void);
