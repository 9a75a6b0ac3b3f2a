// lib_trelmoor_c/trm_disk_stash.h: the disk stash, a crash-safe file of fixed-size blocks with
// a small user header, a persistent free list of its blocks and a redo journal that makes each
// write of many blocks (a commit) atomic. Its user is the B+ tree: the tree header lives in the
// user header, one node per block.
//
// A stash named N is two array files: N".dat" (header blocks, then user, overflow and free
// blocks) and N"_journal.dat" (the image of the last commit). A commit writes the whole journal
// and syncs it, writes the blocks in place and syncs, then writes the header blocks and syncs
// again; after a crash the journal is read back and replayed. The journal stays in place: it is
// extended, never truncated or renamed. An open with try_journal repairs from a whole journal a
// header that does not verify, and a free chain that does not: a crash between a commit's
// writes in place and its header can leave the header before it naming an overflow block the
// commit had emptied and reused.
//
// The order of a commit: allocations and frees; trm_disk_stash_prepare_write; fill the user
// header view and each user block slot; trm_disk_stash_write. Nothing may allocate or free
// between the preparation and the write. After a failed commit the user puts the allocator back
// with trm_disk_stash_rollback; a commit that failed once its journal was synced must be
// replayed (trm_disk_stash_apply_journal) before another is accepted.
//
// Error codes: 601 corrupt data, 602 create/extend/write/sync/close failures, 603 open/read
// failures, 604 no space, 605 out of memory. No locking: the owner serialises every call.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/link.h"

typedef struct array array_t;
typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_array_file trm_array_file_t;
typedef struct trm_free_list trm_free_list_t;

enum : uint32_t {
    TRM_DISK_STASH_GUARD_HEAD = 0xD703662D,
    TRM_DISK_STASH_GUARD_TAIL = 0xE023C190,
    TRM_DISK_STASH_DEAD_HEAD = 0x28FC99D2,
    TRM_DISK_STASH_DEAD_TAIL = 0x1FDC3E6F,
    TRM_DISK_STASH_OVERFLOW_GUARD_HEAD = 0x4FC4ED9C,
    TRM_DISK_STASH_OVERFLOW_GUARD_TAIL = 0x9AD2E9A4,
};

enum : int32_t {
    TRM_DISK_STASH_CORRUPT = 601,
    TRM_DISK_STASH_WRITE_FAILED = 602,
    TRM_DISK_STASH_READ_FAILED = 603,
    TRM_DISK_STASH_NO_SPACE = 604,
    TRM_DISK_STASH_NO_MEMORY = 605,
};

enum : uint64_t {
    TRM_DISK_STASH_PRIMARY_HEADER = 92,        // bytes under the primary digest
    TRM_DISK_STASH_USER_HEADER_OFFSET = 108,
    TRM_DISK_STASH_JOURNAL_LIMIT = 104857600,  // the longest journal a stash reads back
};

// One overflow list of the free chain held in memory. Records are a prefix of the chain, in
// chain order; the modified ones (written by the next commit) are a prefix of the records.
typedef struct trm_disk_stash_overflow {
    uint32_t head_guard;
    link_t link;
    uint64_t block_index;          // never 0
    uint8_t modified;
    trm_free_list_t *list;         // NULL when only the index is known (after a journal read)
    uint32_t tail_guard;
} trm_disk_stash_overflow_t;

typedef struct trm_disk_stash {
    uint32_t head_guard;
    block_t journal_cache;         // 512-aligned; the journal being built or last read
    uint32_t format;               // word 0 of the primary header, written back as read
    uint64_t cache_high_water;     // bytes the cache buffer holds
    array_t *user_blocks;          // u64 block index of each user slot of the pending commit
    trm_free_list_t *free_list;    // the main list
    uint64_t free_entry_limit;     // free entries of the chain kept in memory
    link_t overflows;              // trm_disk_stash_overflow_t, first list first
    uint64_t blocks_in_file;
    uint64_t total_blocks;         // T, including blocks added since the last commit
    uint64_t journal_total;        // T of the last journal read or written
    trm_array_file_t *journal_file;
    trm_array_file_t *data_file;
    uint64_t write_id;             // counts commits
    uint32_t growth_blocks;
    uint32_t header_blocks;        // H
    uint32_t user_header_length;   // U
    // The allocator as of the last successful commit, open or replay, for rollback.
    trm_free_list_t *saved_list;
    link_t saved_overflows;
    uint64_t saved_total_blocks;
    uint8_t apply_pending;         // a commit failed after its journal was synced
    iostat_t *stats;               // the open's statistics, for overflow lists read on demand
    rope_t *display_name;
    uint32_t tail_guard;
} trm_disk_stash_t;

// Files and lifecycle. The user header copies handed out are the caller's (block_destroy);
// NULL when the user header is empty.
errstack_t *trm_disk_stash_create(const char *data_tag, const char *journal_tag, const char *name,
                                  const block_t *user_header, uint32_t block_size, uint32_t free_list_slots,
                                  uint64_t initial_free_blocks, iostat_t *stats, uint64_t *header_size, log_t *log);
errstack_t *trm_disk_stash_open(const char *journal_tag, const char *name, bool try_journal, uint64_t free_entry_limit,
                                uint32_t growth_blocks, const char *display_name, iostat_t *stats, log_t *log,
                                trm_disk_stash_t **out, block_t **user_header, bool *journal_existed,
                                bool *journal_used, block_t **journal_header);
errstack_t *trm_disk_stash_write(trm_disk_stash_t *stash, iostat_t *stats, log_t *log);
errstack_t *trm_disk_stash_apply_journal(trm_disk_stash_t *stash, iostat_t *stats, log_t *log);
// Puts the free list, the overflow records and the total blocks back as they were after the
// last successful commit (or the open, or the last replay): allocations and frees since then
// are forgotten.
void trm_disk_stash_rollback(trm_disk_stash_t *stash);
void trm_disk_stash_close(trm_disk_stash_t *stash, iostat_t *stats, log_t *log);
void trm_disk_stash_close_and_delete(trm_disk_stash_t *stash, iostat_t *stats, log_t *log);
errstack_t *trm_disk_stash_reconstruct(trm_disk_stash_t *stash, iostat_t *stats);
errstack_t *trm_disk_stash_rename(trm_disk_stash_t *stash, const char *new_name, log_t *log);

// The two files by stash name.
errstack_t *trm_disk_stash_rename_files(const char *old_name, const char *new_name);
void trm_disk_stash_delete_files(const char *name);
bool trm_disk_stash_files_absent(const char *name);
errstack_t *trm_disk_stash_files_size(const char *name, uint64_t *bytes);
errstack_t *trm_disk_stash_data_file_exists(const char *name, iostat_t *stats, log_t *log, bool *exists);

uint64_t trm_disk_stash_get_size(const trm_disk_stash_t *stash);
uint32_t trm_disk_stash_get_block_size(const trm_disk_stash_t *stash);
uint32_t trm_disk_stash_get_user_header_length(const trm_disk_stash_t *stash);
uint64_t trm_disk_stash_get_cache_length(const trm_disk_stash_t *stash);
uint64_t trm_disk_stash_get_cache_high_water(const trm_disk_stash_t *stash);
void trm_disk_stash_check(const trm_disk_stash_t *stash, uint32_t check_strength);

// Blocks. Allocation and free read an overflow list of the chain that is not in memory from
// the data file; that read is the only way they fail (601, 603).
errstack_t *trm_disk_stash_allocate(trm_disk_stash_t *stash, uint64_t *index);
errstack_t *trm_disk_stash_free(trm_disk_stash_t *stash, uint64_t index);
// `buffer` is exactly one block. Only blocks a commit has written hold data.
errstack_t *trm_disk_stash_read_block(trm_disk_stash_t *stash, iostat_t *stats, uint64_t index, block_t *buffer);
errstack_t *trm_disk_stash_set_free_cache_limit(trm_disk_stash_t *stash, uint64_t limit, iostat_t *stats, log_t *log);
void trm_disk_stash_prepare_write(trm_disk_stash_t *stash, uint64_t user_block_count);
// Views into the journal cache, valid until the commit.
void trm_disk_stash_get_user_header(trm_disk_stash_t *stash, block_t *view);
void trm_disk_stash_user_block_slot(trm_disk_stash_t *stash, uint64_t slot, uint64_t index, block_t *view);
uint64_t trm_disk_stash_get_user_block_count(const trm_disk_stash_t *stash);
// J(k): the journal length of a commit of k overflow and user blocks.
uint64_t trm_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t blocks);
