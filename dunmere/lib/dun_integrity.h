// dunmere/lib/dun_integrity.h: the integrity check after an unclean shutdown. At pool open it
// decides whether clusters must be checked and which; the cluster cache asks it, for each
// cluster it loads, whether that cluster still needs its check, and stamps the cluster once it
// has verified it; when verification has finished, completion empties the journals and clears
// the unclean-shutdown state.
//
// The check works by tag: state 3 (DUN_STATES_INTEGRITY_TAG) holds the tag of the current
// check, each cluster header carries the tag of the last check it passed, and a cluster in
// scope needs checking while its tag differs. Every creation that checks moves the tag on, so
// a check interrupted by another crash starts over. How the pool's open detects an unclean
// shutdown is the open's business; here it is a flag.
//
// The cluster cache's loader threads ask concurrently. The list of clusters is read under the
// shared lock "integrity mutex" and dropped under the exclusive one; the checking flag, the
// all-clusters flag and the tag, which completion rewrites while loaders read them, are
// atomics.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_states dun_states_t;
typedef struct dun_master_journal dun_master_journal_t;
typedef struct dun_cluster dun_cluster_t;

enum : uint32_t {
    DUN_INTEGRITY_GUARD_HEAD = 0xDE4FAD32,
    DUN_INTEGRITY_GUARD_TAIL = 0xE1D8B320,
    DUN_INTEGRITY_DEAD_HEAD = 0x21B052CD,
    DUN_INTEGRITY_DEAD_TAIL = 0x1E274CDF,
};

typedef struct dun_integrity dun_integrity_t;

// Decides what to check: every cluster when the master journal's recovery flag is set, else
// the clusters the left-over journals name when some journal was left non-empty or the
// shutdown counts as unclean (`unclean`, or state 1 still set), else nothing. An unclean
// shutdown found now adds one to DUN_STAT_UNCLEAN_SHUTDOWN_COUNT and sets state 1. Fails only
// when the lock cannot be made.
errstack_t *dun_integrity_create(dun_master_journal_t *master, log_t *log, dun_statistics_t *statistics,
                                 dun_states_t *states, bool unclean, dun_integrity_t **out);
void dun_integrity_destroy(dun_integrity_t *integrity);
void dun_integrity_check(const dun_integrity_t *integrity);

bool dun_integrity_is_checking(const dun_integrity_t *integrity);
// Whether the cluster must be checked before use: checking is on, it is in scope and its
// header's tag differs from the current one.
bool dun_integrity_needs_check(dun_integrity_t *integrity, const dun_cluster_t *cluster);
// Stamps the current tag into the cluster's header (sound or corrupt alike).
void dun_integrity_mark_checked(dun_integrity_t *integrity, dun_cluster_t *cluster);
uint32_t dun_integrity_get_tag(const dun_integrity_t *integrity);
// Drops the cluster list and the all-clusters scope.
void dun_integrity_clear_clusters(dun_integrity_t *integrity);
// Recovers the master journal and, only when that works, clears state 1, the scope and the
// checking flag. The states file is written by the next flush of the states.
errstack_t *dun_integrity_complete(dun_integrity_t *integrity, log_t *log);
