// dunmere/lib/dun_journal.h: one journal file, which records the BLOBs and clusters a session
// has opened for change and not yet closed durably. After a crash the opened entries left in
// the journal files tell the integrity check which clusters to check and which BLOBs were in
// flight. The object keeps the file's entries in memory, cancels matching opens and closes,
// and rewrites the whole file whenever an open must become durable; closes are only kept in
// memory and reach the file with the next write, so a crash can leave extra opened entries but
// never lose one.
//
// File: a disk array of one file with 512-byte blocks, little-endian. Block 0 is the header:
// magic 0x4B3CEDAB, u16 version 2, at 6 the MD5 of the data blocks' 16-byte digests in block
// order (the MD5 of nothing for none), 0xF1 filler, at 496 the MD5 of bytes 0..495. (A version-1
// header has u32 1 for the magic and no whole-file digest.) Each data block holds a count k
// (1..255), k packed entries (u8 action 0 opened / 1 closed, u8 type 0 BLOB / 1 cluster, u64
// sequence number, then the tag bytes or a u32 cluster number), 0xF1 filler and at 496 the MD5
// of bytes 0..495; entries never span blocks.
//
// A write goes to the path plus ".tmp", is synced, renamed over the path, and the directory is
// synced before the write reports success: after a crash the file is the previous complete
// journal or the new one. A damaged file reads as code 6 "The journal file is corrupt.", a
// newer format as 10004.
//
// A journal has no lock: its owner (a session journal, or the master journal under its mutex)
// serialises every call.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_blob_tag dun_blob_tag_t;

enum : uint32_t {
    DUN_JOURNAL_GUARD_HEAD = 0xB950A5D0,
    DUN_JOURNAL_GUARD_TAIL = 0x8113DB82,
    DUN_JOURNAL_DEAD_HEAD = 0x46AF5A2F,
    DUN_JOURNAL_DEAD_TAIL = 0x7EEC247D,
    DUN_JOURNAL_MAGIC = 0x4B3CEDAB,
    DUN_JOURNAL_VERSION = 2,
    DUN_JOURNAL_BLOCK_SIZE = 512,
    DUN_JOURNAL_DIGEST_OFFSET = 496,   // of a block's own MD5
    DUN_JOURNAL_BLOCK_ROOM = 495,      // entry bytes a data block holds
    DUN_JOURNAL_FILLER = 0xF1,
};

typedef struct dun_journal dun_journal_t;

// Creates the object over the file at `path` (deleting a stale temporary file, writing an
// empty journal when there is none) and reads its entries unless `skip_load` is set.
errstack_t *dun_journal_open(const char *path, log_t *log, const dun_settings_t *settings,
                             dun_statistics_t *statistics, bool skip_load, dun_journal_t **out);
// Opens with loading; unless `keep_raw` is set, compacts the entries and continues the
// sequence after the last one kept.
errstack_t *dun_journal_open_and_load(const char *path, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, bool keep_raw, dun_journal_t **out);
// Leaves an empty journal at `path`, whatever the file held.
errstack_t *dun_journal_reset_file(const char *path, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics);
// Writes (unless `discard` is set) and frees the journal; the write's error is the result.
errstack_t *dun_journal_destroy(dun_journal_t *journal, log_t *log, bool discard);
void dun_journal_check(const dun_journal_t *journal);

// Opened entries, written at once. The tag must have the pool's tag width; the array holds
// u32 cluster numbers ("Array is wrong type." otherwise). A failed write leaves the entries
// in memory for the next write.
errstack_t *dun_journal_add_blob_open(dun_journal_t *journal, log_t *log, const dun_blob_tag_t *tag);
errstack_t *dun_journal_add_clusters_open(dun_journal_t *journal, log_t *log, const array_t *clusters);
// Closed entries, kept in memory until the next write.
void dun_journal_add_blob_close(dun_journal_t *journal, const dun_blob_tag_t *tag);
void dun_journal_add_cluster_close(dun_journal_t *journal, uint32_t cluster);
void dun_journal_add_clusters_close(dun_journal_t *journal, const array_t *clusters);

// Empties the journal and writes it.
errstack_t *dun_journal_clear(dun_journal_t *journal, log_t *log);
// Writes when entries were added since the last successful write.
errstack_t *dun_journal_write_if_pending(dun_journal_t *journal, log_t *log);

// Answers from a compacted copy; the live entries stay as they are.
bool dun_journal_is_blob_open(dun_journal_t *journal, const dun_blob_tag_t *tag);
bool dun_journal_is_cluster_open(dun_journal_t *journal, uint32_t cluster);
// New arrays, sorted and without duplicates: dun_blob_tag_t elements, and u32 cluster numbers.
array_t *dun_journal_get_open_blobs(dun_journal_t *journal);
array_t *dun_journal_get_open_clusters(dun_journal_t *journal);
bool dun_journal_is_empty(dun_journal_t *journal);
// The file has reached JournalFileSize_.
bool dun_journal_is_full(const dun_journal_t *journal);
uint64_t dun_journal_get_file_size(const dun_journal_t *journal);
// Entries held in memory (not compacted), for tests and reports.
uint64_t dun_journal_get_entry_count(const dun_journal_t *journal);
