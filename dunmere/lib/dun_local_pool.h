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
} dun_local_pool_ops_t;

// A pool that leaves the streams NULL answers 7 to them.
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
