// dunmere/lib/dun_blob_iterator.h: walks the BLOB instances of a BLOB tree in tag order over all
// sub-trees at once, merging one sub-tree iterator per sub-tree. The mode picks what is handed
// out: unreferenced BLOBs (0), all BLOBs (1), cancelled ones (2), one tag (3), each tag once (4),
// the tags the master journal lists (5), or BLOBs with a flag of a given value (6).
//
// A complete iteration fails every step with code 17 once a sub-tree is out of reach or the
// tree's corruption epoch has moved; a partial one skips what it cannot reach and reports code
// 17 at its end. BLOB objects come with their tag referenced and locked in the lock type; bare
// headers come without any lock. An iterator is used by one thread at a time and must be
// destroyed before its tree.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_space.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_header dun_blob_header_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct dun_master_journal dun_master_journal_t;
typedef struct dun_blob_iterator dun_blob_iterator_t;

enum : uint32_t {
    DUN_BLOB_ITERATOR_GUARD_HEAD = 0xF51F5C7E,
    DUN_BLOB_ITERATOR_GUARD_TAIL = 0xD165A5F2,
    DUN_BLOB_ITERATOR_DEAD_HEAD = 0x0AE0A381,
    DUN_BLOB_ITERATOR_DEAD_TAIL = 0x2E9A5A0D,
};

enum : uint32_t {
    DUN_BLOB_ITERATOR_FORWARD = 0x1A4B1BC9,
    DUN_BLOB_ITERATOR_REVERSE = 0x2B5D108C,
};

enum : uint32_t {
    DUN_BLOB_ITERATOR_UNREFERENCED = 0,
    DUN_BLOB_ITERATOR_ALL = 1,
    DUN_BLOB_ITERATOR_CANCELLED = 2,
    DUN_BLOB_ITERATOR_TAG = 3,
    DUN_BLOB_ITERATOR_UNIQUE = 4,
    DUN_BLOB_ITERATOR_JOURNAL = 5,
    DUN_BLOB_ITERATOR_FLAG = 6,
};

// Creators; a NULL start tag is the zero tag.
dun_blob_iterator_t *dun_blob_tree_iterate_tag(dun_blob_tree_t *tree, const void *tag,
                                               dun_blob_lock_type_t lock_type, uint32_t direction);
dun_blob_iterator_t *dun_blob_tree_iterate_tag_partial(dun_blob_tree_t *tree, const void *tag,
                                                       dun_blob_lock_type_t lock_type, uint32_t direction);
dun_blob_iterator_t *dun_blob_tree_iterate_cancelled(dun_blob_tree_t *tree, dun_blob_lock_type_t lock_type);
dun_blob_iterator_t *dun_blob_tree_iterate_all(dun_blob_tree_t *tree, const void *start_tag,
                                               dun_blob_lock_type_t lock_type);
dun_blob_iterator_t *dun_blob_tree_iterate_unreferenced(dun_blob_tree_t *tree, const void *start_tag,
                                                        dun_blob_lock_type_t lock_type);
dun_blob_iterator_t *dun_blob_tree_iterate_unique(dun_blob_tree_t *tree, const void *start_tag,
                                                  dun_blob_lock_type_t lock_type);
dun_blob_iterator_t *dun_blob_tree_iterate_journal(dun_blob_tree_t *tree, dun_master_journal_t *journal,
                                                   const void *start_tag, dun_blob_lock_type_t lock_type);
dun_blob_iterator_t *dun_blob_tree_iterate_flag(dun_blob_tree_t *tree, const void *start_tag,
                                                dun_blob_lock_type_t lock_type, uint32_t flag, bool wanted);

// The next BLOB object, its tag referenced and locked; *out NULL at the end.
errstack_t *dun_blob_iterator_next(dun_blob_iterator_t *iterator, log_t *log, dun_blob_t **out);
// The next header without a lock; *first_address is -1 at the end. *out NULL at the end.
errstack_t *dun_blob_iterator_next_header(dun_blob_iterator_t *iterator, log_t *log, dun_blob_header_t **out,
                                          uint64_t *first_address);
// How many BLOBs the iteration can be expected to visit (modes 1, 4 and 5 only).
uint64_t dun_blob_iterator_get_count(dun_blob_iterator_t *iterator, log_t *log);
const uint8_t *dun_blob_iterator_get_tag(dun_blob_iterator_t *iterator);
uint64_t dun_blob_iterator_get_tag_width(dun_blob_iterator_t *iterator);
uint64_t dun_blob_iterator_get_returned(dun_blob_iterator_t *iterator);
dun_blob_tree_t *dun_blob_iterator_get_tree(dun_blob_iterator_t *iterator);
uint32_t dun_blob_iterator_get_mode(dun_blob_iterator_t *iterator);
// Gives up a held tag and frees everything.
void dun_blob_iterator_destroy(dun_blob_iterator_t *iterator);
void dun_blob_iterator_check(const dun_blob_iterator_t *iterator);
