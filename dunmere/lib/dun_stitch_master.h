// dunmere/lib/dun_stitch_master.h: writes ranges of existing BLOBs (sources) into the BLOB a
// store is building, at the store's current position, by referencing the source's blocklets
// instead of storing their data again. One master serves one store.
//
// Stitches may be deferred and written later grouped by source, so that each source is opened
// once for many ranges; while a source has deferred stitches, a reference on its tag in the
// BLOB tree keeps it from being deleted. A small cache keeps sources open between stitches.
// Every stitch feeds the store's tag calculator, so stitching needs the "HashOfHashes" or the
// "Sequence" BLOB tag: a "Hash" tag would need the data in order.
//
// A master ends flushed (every deferred stitch written, every protection released) or
// cancelled (every deferred stitch dropped, every protection released), and is then destroyed.
// After a failed stitch or flush only cancel and destroy are left.
//
// A master belongs to one store and one thread.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_store_parsed dun_store_parsed_t;
typedef struct dun_tag_calculator dun_tag_calculator_t;
typedef struct dun_stitch_master dun_stitch_master_t;

enum : uint32_t {
    DUN_STITCH_MASTER_GUARD_HEAD = 0x096CA406,
    DUN_STITCH_MASTER_GUARD_TAIL = 0x01C0EDA4,
    DUN_STITCH_MASTER_DEAD_HEAD = 0xF6935BF9,
    DUN_STITCH_MASTER_DEAD_TAIL = 0xFE3F125B,
};

// A master for the store of a local session (whose transaction holds the pool): at most
// `stitch_count` deferred stitches from at most `source_count` sources (0 stitches: nothing is
// ever deferred), and a cache of CachedBLOBStitchSources open sources (0: none). Creating a
// master in a pool whose BLOBTag is "Hash" is a programming error.
dun_stitch_master_t *dun_stitch_master_create(dun_session_handle_t *session, uint64_t stitch_count,
                                              uint64_t source_count);
void dun_stitch_master_check(const dun_stitch_master_t *master);

// Writes [offset, offset + length) of the source BLOB `tag` into `store` at its current
// position; length 0 means the rest of the source. The stitch may be deferred (nothing written
// yet; its bytes count at once). *bytes: the bytes the stitch adds; *corrupt: a corrupt source
// was written because `allow_corrupt` accepts it. `calculator` may be NULL.
errstack_t *dun_stitch_master_stitch(dun_stitch_master_t *master, dun_store_parsed_t *store,
                                     dun_tag_calculator_t *calculator, log_t *log, const dun_blob_tag_t *tag,
                                     bool allow_corrupt, uint64_t offset, uint64_t length, uint64_t *bytes,
                                     bool *corrupt);
// Writes every deferred stitch and closes the cached sources.
errstack_t *dun_stitch_master_flush(dun_stitch_master_t *master, dun_store_parsed_t *store,
                                    dun_tag_calculator_t *calculator, log_t *log);
// Drops every deferred stitch, releases every protection and closes the cached sources.
void dun_stitch_master_cancel(dun_stitch_master_t *master);
// The highest end (target position + length) of any stitch deferred so far.
uint64_t dun_stitch_master_get_deferred_end(const dun_stitch_master_t *master);
// What the closed sources read and processed: totals[0] reads made for cut blocklets,
// totals[1] blocklets processed.
void dun_stitch_master_get_totals(const dun_stitch_master_t *master, uint64_t totals[2]);
uint64_t dun_stitch_master_get_stitches_written(const dun_stitch_master_t *master);
bool dun_stitch_master_is_flushed(const dun_stitch_master_t *master);
bool dun_stitch_master_is_cancelled(const dun_stitch_master_t *master);
bool dun_stitch_master_has_error(const dun_stitch_master_t *master);
// A master that failed must have been cancelled first. NULL is ignored.
void dun_stitch_master_destroy(dun_stitch_master_t *master, log_t *log);
