// dunmere/lib/dun_master_journal.h: the master journal owns a pool's directory of journal files,
// "journal/" under the pool root, and every journal object in it. It hands an idle journal to
// each session journal that starts, takes it back when the session ends, keeps the journals
// that still hold opened entries, finds the journals a crash left non-empty or damaged, and
// empties them once the integrity check has dealt with what they name.
//
// Journal files are named "%04lu.dat" (numbers 0 to 9999); a file belongs to the journal when
// its name matches "\d\d\d\d\.dat$" (anchored at the end only: "ab1234.dat" is journal 1234).
// State 23 (DUN_STATES_MASTER_JOURNAL_COUNT) counts the journal files, so that one that
// disappears is noticed. A corrupt journal never stops the pool from opening: it is preserved
// in a quarantine event and rebuilt empty at recovery, and the recovery flag makes the
// integrity check examine every cluster.
//
// Record states: 0 idle (empty, may be handed out), 1 active (held by a session journal),
// 2 corrupt (quarantined, no journal object), 3 left non-empty by the previous run, 4 held
// (returned non-empty; collects the opened entries of later non-empty returns).
//
// One mutex, "master journal mutex", guards the records, the recovery flag and every journal
// that is not active; every operation but open, close and set-count holds it throughout. The
// states object's mutex is taken under it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_quarantine trm_quarantine_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_states dun_states_t;
typedef struct dun_journal dun_journal_t;

enum : uint32_t {
    DUN_MASTER_JOURNAL_GUARD_HEAD = 0xD2718779,
    DUN_MASTER_JOURNAL_GUARD_TAIL = 0xECB1C9D5,
    DUN_MASTER_JOURNAL_DEAD_HEAD = 0x2D8E7886,
    DUN_MASTER_JOURNAL_DEAD_TAIL = 0x134E362A,
    DUN_MASTER_JOURNAL_MAX_NUMBER = 9999,
};

// Record states.
enum : uint32_t {
    DUN_MASTER_JOURNAL_IDLE = 0,
    DUN_MASTER_JOURNAL_ACTIVE = 1,
    DUN_MASTER_JOURNAL_CORRUPT = 2,
    DUN_MASTER_JOURNAL_LEFT_OVER = 3,
    DUN_MASTER_JOURNAL_HELD = 4,
};

typedef struct dun_master_journal dun_master_journal_t;

// One entry of the record array, in the order the number comparison sees it.
typedef struct dun_master_journal_record {
    uint32_t state;
    uint64_t number;
    dun_journal_t *journal;   // none in state 2
} dun_master_journal_record_t;

// Orders records by journal number: -1, 0 or 1. A new journal file takes the lowest number
// the sorted records do not hold.
int dun_master_journal_compare_numbers(const void *a, const void *b);

// Creates "journal/" under the pool root (ending in "/"), for a new pool.
errstack_t *dun_master_journal_create_directory(dun_statistics_t *statistics, log_t *log, const char *root);
// Opens the journal directory (recreating a missing one, which sets the recovery flag) and
// every journal in it; foreign files are logged and left alone. The settings' version is
// raised to 116 when it is lower.
errstack_t *dun_master_journal_open(log_t *log, const char *root, dun_settings_t *settings,
                                    dun_statistics_t *statistics, dun_states_t *states, const char *states_path,
                                    trm_quarantine_t *quarantine, dun_master_journal_t **out);
// Writes and frees every journal; none may be active. The first errors are merged.
errstack_t *dun_master_journal_close(dun_master_journal_t *master, log_t *log);
void dun_master_journal_check(const dun_master_journal_t *master);

// Hands out an idle journal, or a new one under the lowest free number (state 23 grows).
errstack_t *dun_master_journal_get_journal(dun_master_journal_t *master, log_t *log, dun_journal_t **out);
// Takes an active journal back. An empty one, or one returned without `keep`, becomes idle; a
// non-empty kept one becomes the held journal, or has its opened entries moved into the held
// journal when there is one (and becomes idle in every case).
errstack_t *dun_master_journal_put_journal(dun_master_journal_t *master, log_t *log, dun_journal_t *journal,
                                           bool keep);

// The opened entries of the journals the previous run left: BLOB tags (dun_blob_tag_t
// elements, by tag bytes) and cluster numbers (u32), sorted, without duplicates. New arrays.
array_t *dun_master_journal_get_open_blobs(dun_master_journal_t *master);
array_t *dun_master_journal_get_open_clusters(dun_master_journal_t *master);
uint64_t dun_master_journal_get_count(dun_master_journal_t *master);
// The recovery flag: the journals cannot be trusted to name everything that was open.
bool dun_master_journal_get_flag(dun_master_journal_t *master);
// No journal was left non-empty by the previous run.
bool dun_master_journal_all_empty(dun_master_journal_t *master);
// The state of the record with that number, or -1 when there is none.
int64_t dun_master_journal_get_state(dun_master_journal_t *master, uint64_t number);
// Rebuilds corrupt journals empty, empties the left-over ones, saves state 23 and clears the
// recovery flag. The first error stops it.
errstack_t *dun_master_journal_recover(dun_master_journal_t *master, log_t *log);
// The bytes of every journal file not known corrupt.
uint64_t dun_master_journal_get_total_size(dun_master_journal_t *master);
// Sets state 23 and writes the states file when a state changed.
errstack_t *dun_master_journal_set_count(dun_master_journal_t *master, log_t *log, uint64_t count);
