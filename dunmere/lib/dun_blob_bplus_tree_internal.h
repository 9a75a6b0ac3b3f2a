// dunmere/lib/dun_blob_bplus_tree_internal.h: what the sources of the BLOB sub-tree share and
// nothing else includes: the objects' layouts and the steps every sub-tree operation is made of
// (files test, availability check, error handling and classification, end of an operation).
//
// The steps marked "held" run with the tree mutex held exclusively; end_operation and release
// give it back (release calls the corruption handler after unlocking when a corruption was
// recorded and not yet reported).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/trm_latch.h"
#include "lib_trelmoor_c/trm_strand.h"

typedef struct rope rope_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct trm_strand_system trm_strand_system_t;
typedef struct trm_strand trm_strand_t;
typedef struct trm_strand_iterator trm_strand_iterator_t;

struct dun_blob_bplus_tree {
    uint32_t head_guard;
    uint32_t id;
    rope_t *name;                       // "BLOB sub-tree 0x%08X"
    rope_t *directory;                  // ends in '/'
    bool sequence_tags;                 // BLOBTag is 2
    uint64_t tag_width;
    uint64_t sequence_counter;          // the last sequence number handed out
    // The pool's reserved ceiling as last seen (state 13): numbers up to it are durably
    // reserved and may be handed out; beyond it the ceiling is raised first. UINT64_MAX
    // without pool states.
    uint64_t sequence_limit;
    trm_strand_system_t *strand_system; // NULL while the files are not open
    iostat_t *index_io;
    iostat_t *data_io;
    log_t *log;
    dun_statistics_t *statistics;
    mutex_shared_t *mutex;              // "BLOB B+ tree mutex"
    dun_settings_t *settings;
    dun_states_t *states;
    uint64_t last_known_size;
    bool heap_verified;
    bool fully_verified;
    uint32_t corruption_code;
    bool corruption_reported;
    uint64_t repair_batch;
    dun_blob_bplus_corruption_fn corruption_handler;
    dun_blob_tree_t *handler_object;
    uint8_t verify_option;
    rope_t *temp_directory;             // "<directory less '/'>_temp/"
    rope_t *defrag_directory;           // "<directory less '/'>_defrag/"
    dun_blob_space_t *space;
    trm_mutex_t *defrag_mutex;          // "BLOB sub-tree defrag mutex"
    void *defrag_progress;              // defragmentation state: empty until it runs
    uint64_t defrag_thread_count;
    trm_strand_system_t *defrag_strand_system;
    void *defrag_order_iterator;
    log_t *defrag_log;
    errstack_t *defrag_error;
    uint64_t scan_iterators;
    // Lists were appended to the heap since it was last synced: the heap is synced before the
    // next index change, which could otherwise name a list a power cut takes away.
    bool heap_unsynced;
    uint32_t tail_guard;
};

struct dun_blob_bplus_iterator {
    uint32_t head_guard;
    dun_blob_bplus_tree_t *tree;
    trm_strand_iterator_t *strand_iterator;
    trm_latch_t unavailable;
    bool scan;
    uint32_t tail_guard;
};

struct dun_blob_store {
    uint32_t head_guard;
    trm_strand_t *strand;
    uint64_t frontier;           // data offset of the first list not yet read or written
    uint64_t records_known;      // records before the frontier
    dun_blob_header_t *header;
    uint64_t hash_width;
    bool non_linear;
    dun_blob_bplus_tree_t *tree;
    array_t *list_sizes;         // uint64_t: record count of each list before the frontier
    uint32_t tail_guard;
};

enum dun_blob_bplus_error_mode {
    DUN_BLOB_BPLUS_OPEN_MODE = 1,     // opening, and the last step of a defragmentation
    DUN_BLOB_BPLUS_ACCESS_MODE = 2,   // every other operation
};

// Code 17 with "files not open" or "temporarily unavailable due to corruption" and the site
// tag, or NULL. Takes the mutex shared.
errstack_t *dun_blob_bplus_tree_check_files_open(dun_blob_bplus_tree_t *tree, const char *site);
// The same for operations on an existing iterator or store: missing files are a program error.
void dun_blob_bplus_tree_assert_files_open(dun_blob_bplus_tree_t *tree, const char *site);
// Held. Code 17 when the sub-tree has a corruption code.
errstack_t *dun_blob_bplus_tree_check_available(dun_blob_bplus_tree_t *tree, const char *site);
// Held. Classifies a strand-system error: a corruption records its code (the first is logged)
// and becomes 17; anything else gets a store code. Returns the error.
errstack_t *dun_blob_bplus_tree_handle_error(dun_blob_bplus_tree_t *tree, int mode, const char *site,
                                             errstack_t *error, log_t *log);
// Sets the store code from the strand-system code; unknown codes become 10000 with
// keep_unknown, else the counted wrappers' map decides.
errstack_t *dun_blob_bplus_tree_map_error(errstack_t *error, bool keep_unknown);
// Held, and releases. With flush the strand system is flushed (a failure deletes `strand`, a
// strand the operation just created); without, the size is measured.
errstack_t *dun_blob_bplus_tree_end_operation(dun_blob_bplus_tree_t *tree, bool flush, bool full,
                                              trm_strand_t *strand, log_t *log);
void dun_blob_bplus_tree_release(dun_blob_bplus_tree_t *tree, log_t *log);
void dun_blob_bplus_tree_account_io(dun_blob_bplus_tree_t *tree, int64_t size_change, log_t *log);
// Held. Syncs the heap when lists were appended since its last sync.
errstack_t *dun_blob_bplus_tree_sync_appended(dun_blob_bplus_tree_t *tree, log_t *log);
void dun_blob_bplus_tree_clear_verified(dun_blob_bplus_tree_t *tree);
// The text of an error stack for log lines that carry one ("" for none).
const char *dun_blob_bplus_error_text(errstack_t *error);
inline void dun_blob_bplus_drop(errstack_t *error) {
    if (error != nullptr) es_destroy(error);
}

// The replacement marker of a header replacement in progress (in the sub-tree directory).
errstack_t *dun_blob_bplus_tree_mark_replacement(dun_blob_bplus_tree_t *tree, trm_strand_t *strand, log_t *log);
// Settles the replacement the marker names (when there is one) and removes the marker.
errstack_t *dun_blob_bplus_tree_settle_replacement(dun_blob_bplus_tree_t *tree, log_t *log);

// Verify and repair. Held: brings the sub-tree directory back as the open does after a swap
// cut short.
errstack_t *dun_blob_bplus_tree_recover_directories(dun_blob_bplus_tree_t *tree, log_t *log);
// The files of the sub-tree directory, in order directory, data file, index: codes 333, 332,
// 331 for the first one missing.
errstack_t *dun_blob_bplus_tree_check_directory_files(dun_blob_bplus_tree_t *tree, log_t *log);
// Held. The open's steps once the files are open (index upgrade, sequence counter).
errstack_t *dun_blob_bplus_tree_after_open(dun_blob_bplus_tree_t *tree, log_t *log);
// Held. Reopens the files of the strand system after they were closed.
errstack_t *dun_blob_bplus_tree_reattach(dun_blob_bplus_tree_t *tree, log_t *log);
// The heap file "blob" made again, empty, when it is missing (*created says so).
errstack_t *dun_blob_bplus_tree_ensure_data(dun_blob_bplus_tree_t *tree, log_t *log, bool *created);
// A strand-system repair over the sub-tree's files, with the index geometry of its settings.
trm_strand_repair_t *dun_blob_bplus_tree_make_strand_repair(dun_blob_bplus_tree_t *tree,
                                                           trm_strand_recover_fn recover, void *user);

// A new store over an open strand (which it takes); the header becomes the store's.
dun_blob_store_t *dun_blob_store_make(dun_blob_bplus_tree_t *tree, trm_strand_t *strand, dun_blob_header_t *header);

// The files of `directory` (the sub-tree's own or a defragmentation's copy) checked and opened
// with the sub-tree's parameters and counters; *out may be set even on failure (close it).
errstack_t *dun_blob_bplus_tree_open_files(dun_blob_bplus_tree_t *tree, const char *directory, log_t *log,
                                           trm_strand_system_t **out);
// Deletes a directory tree; one that is not there counts as deleted.
errstack_t *dun_blob_bplus_tree_remove_directory(dun_blob_bplus_tree_t *tree, const char *directory, log_t *log);
