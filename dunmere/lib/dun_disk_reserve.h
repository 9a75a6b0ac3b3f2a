// dunmere/lib/dun_disk_reserve.h: a pool's disk reserve, the file "admin/disk_reserve.dat":
// blocks an open pool holds back from its filesystem, so that on the day the filesystem fills
// the pool can still write what it needs to open, close, serve what it holds and make room.
//
// Those writes are small rewrites of the pool's own files (the lock file, the states and
// statistics, the settings, the journals, the cluster header index and header log), each one
// made through a temporary file renamed over the old one, or in place where the file's format
// stands a torn write; such a write needs a few new blocks for a moment even when the file does
// not grow. And one larger write: a cluster body rewritten whole, no longer than the body it
// replaces (a compaction that gives back a delete's space from the middle of a body, a repair),
// which needs room for the new copy until the rename frees the old one. So the reserve holds
// DUN_DISK_RESERVE_BYTES for the small files and the room of one cluster body beside them.
// New data never draws on the reserve: a store that does not fit still fails for want of space,
// and the reserve is still there for what comes after it.
//
// A write that draws on the reserve runs through dun_disk_reserve_write: when it fails for want
// of space on the reserve's filesystem, the reserve gives back to the filesystem as many of its
// blocks as the write says it needs, the write runs once more, and the reserve takes back what
// is free again. What the write kept (a file that grew, a body copy not yet renamed over the old
// one) is missing from the reserve until room returns; every pool open and every transaction's
// end tops it up when it is short. One draw at a time per pool; the write may call the functions
// below on the reserve it draws on (the pool's open sets the reserve's size), which leave taking
// back room to the draw's end.
//
// The reserve is ours: the pool's format has only its name. Its file is plain allocated space
// with no contents to keep; a crash leaves it as it was, and a pool without one (a pool made
// before it, or on a disk that was already full) gets it at the first open with room.
#pragma once
#include <stdint.h>

#include <functional>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;

// The bytes a pool holds back for its small files; a pool holds as much again as one cluster
// body takes beside them (dun_disk_reserve_set_size).
inline constexpr uint64_t DUN_DISK_RESERVE_BYTES = 1u << 20;

// Takes the reserve of the pool at `root` (its directory, ending in "/") for this process: the
// file is made when it is missing and allocated up to its size as far as the filesystem has
// room, and the pool's writes below draw on it until dun_disk_reserve_forget. Never fails: a
// reserve that cannot be made or filled is logged (at level Warning) and drawn on as it is.
// `file`, when given, is the reserve's file below `root` instead of the pool's: for a program
// that keeps a reserve of its own for its files beside a pool's.
void dun_disk_reserve_take(const char *root, log_t *log, const char *file = nullptr);
// Stops drawing on the reserve of the pool at `root`; the file stays, for the next open.
void dun_disk_reserve_forget(const char *root);
// Makes the reserve of the pool at `root` hold `bytes` (at least DUN_DISK_RESERVE_BYTES) from now
// on: filled up to it as far as there is room, or cut down to it. The pool's open sets it once it
// knows its settings; until then the reserve holds DUN_DISK_RESERVE_BYTES.
void dun_disk_reserve_set_size(const char *root, uint64_t bytes);
// Makes the reserve of the pool whose directory holds `path` also hold `bytes` beside its size: the
// room a file of the pool may still take before it stops growing (its cluster header log's files
// until they hold the whole log), so that new data never takes the room that file will need.
// Those bytes are taken as far as the disk has room, and what the reserve lacks of them never
// makes it short; the caller lowers them as its file grows into the room, which gives them back.
void dun_disk_reserve_set_growth(const char *path, uint64_t bytes);

// Runs `write`, a write to `path` that the pool needs in order to go on. When it fails for want
// of space and a reserve is taken on the filesystem of `path` (whose directory exists), the
// reserve gives back `bytes` of its blocks (logged at level Warning; 0: the small files' share,
// DUN_DISK_RESERVE_BYTES; all it holds when it holds less), `write` runs once more and its result
// is returned, and the reserve takes back what is free again. So `write` must leave nothing in
// the way of running it again when it fails (its temporary file removed or rewritten whole, its
// file as it was). The program that serves a pool may draw for its own files on the same disk
// the same way.
errstack_t *dun_disk_reserve_write(log_t *log, const char *path, const std::function<errstack_t *()> &write,
                                   uint64_t bytes = 0);
// The same for a cluster body's copy: the reserve gives back at most what it holds beyond the
// small files' share, which stays for the writes that let the pool go on.
errstack_t *dun_disk_reserve_write_body(log_t *log, const char *path, const std::function<errstack_t *()> &write,
                                        uint64_t bytes);
// Lends `bytes` of the reserve's blocks to a new file at `target` (on the reserve's filesystem,
// in a directory that exists; a file there is replaced), for a write that would otherwise need
// them released first, when another writer could take them before it: the reserve's file
// becomes that file, cut to `bytes` (logged at level Warning), and a new reserve file takes
// back what is free. The caller then writes into it in place, without truncating it first, so
// that it needs no new block. False, and nothing changed, when no reserve on that filesystem
// holds `bytes` beside the small files' share, which is never lent.
bool dun_disk_reserve_lend(log_t *log, const char *target, uint64_t bytes);
// The same for a write that reports as the C library does: 0, or an errno value.
int dun_disk_reserve_write_errno(log_t *log, const char *path, const std::function<int()> &write);

// Takes back what an earlier draw left missing from the reserve of the pool at `root`, as far as
// there is room; nothing when the reserve is whole.
void dun_disk_reserve_top_up(const char *root);
// The same for the reserve that a write to `path` would draw on.
void dun_disk_reserve_top_up_for(const char *path);

// The bytes the reserve of the pool at `root` holds now (0 when none is taken).
uint64_t dun_disk_reserve_held(const char *root);
// Whether the reserve of the pool at `root` holds less than its size: a write drew on it and
// the disk has not given the room back yet.
bool dun_disk_reserve_short(const char *root);
// Whether the filesystem of `path` (whose directory exists) has `bytes` free beside what a
// reserve taken there lacks: new data leaves the room a delete gave back to the reserve.
bool dun_disk_reserve_leaves_room(const char *path, uint64_t bytes);
// Whether a copy of `bytes` (a cluster body's) can be written on the filesystem of `path` now:
// with what the filesystem has free and what the reserve there may lend beside its small files'
// share. A compaction that cannot copy a body waits, and gives its references back meanwhile.
bool dun_disk_reserve_can_copy(const char *path, uint64_t bytes);
// The room the pool at `root` has to write in: what its reserve holds and what its filesystem
// has free.
uint64_t dun_disk_reserve_room(const char *root);

// Whether `error` says that the disk has no space (the foundation's or the store's codes).
bool dun_error_is_no_space(const errstack_t *error);
