// BLOB iterators: one sub-tree iterator per sub-tree, merged in tag order; the tag lock taken
// after a key was seen (and the element refreshed under it); the completeness and epoch checks
// at the end of every step; and the master journal's list of tags.
#include "dunmere/lib/dun_blob_iterator.h"

#include <string.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Walks the BLOBs of a tree by merging the positions of several sub-tree iterators. The
// dun_blob_tree_iterate functions only record mode, start tag and epoch through bit_make; sub-tree
// iterators are opened by bit_attach on the first step. dun_blob_iterator_step then repeats
// bit_merge_pass until an element is accepted, the walk ends or an error comes up, and
// bit_end_check decides whether that result may be reported. dun_blob_iterator_next steps with the
// tag locked and passes the lock on to the opened BLOB, while dun_blob_iterator_next_header steps
// without a lock. Journal mode never steps: it looks up its copied tags one by one. The position
// shared by these paths is current_tag, which is also the tag that held refers to.
struct dun_blob_iterator {
    uint32_t head_guard;
    dun_settings_t *settings;
    dun_statistics_t *statistics;
    dun_blob_tree_t *tree;
    dun_blob_bplus_iterator_t **sub_iterators;   // NULL until the first step
    uint32_t capacity;
    uint32_t opened;                             // sub-trees 0 .. opened - 1 were attempted
    // Complete means a step fails with DUN_ERROR_AGAIN when a sub-tree is missing or unhealthy;
    // partial means such sub-trees are passed over while others still deliver elements.
    uint32_t completeness;
    // The tree's epoch when the iterator was made. It is never refreshed, so once the tree's epoch
    // moves on, a complete iterator gets DUN_ERROR_AGAIN instead of a result or an end, and a new
    // iterator is needed.
    int64_t epoch;
    uint8_t *journal_tags;                       // mode 5: sorted tags, tag width each
    // May be smaller than the journal's own list, because tags of another width are left out.
    uint64_t journal_count;
    uint64_t journal_position;
    // Starts as the start tag, then follows the last key picked. While held is set it must not
    // change, since letting go needs the same tag.
    uint8_t *current_tag;
    dun_blob_record_t *held;                     // reference (and lock) on the current tag
    dun_blob_lock_type_t lock_type;
    uint32_t mode;
    uint32_t direction;
    uint64_t tag_width;
    // The key picked by the running merge pass, kept apart from current_tag so that the two can be
    // compared before the old lock is released.
    uint8_t *scratch_tag;
    uint64_t returned;
    uint32_t flag;
    bool wanted;
    uint32_t tail_guard;
};

namespace {

bool bit_is_complete(const dun_blob_iterator_t *it) { return it->completeness == DUN_BLOB_TREE_COMPLETE; }
bool bit_is_partial(const dun_blob_iterator_t *it) { return it->completeness == DUN_BLOB_TREE_PARTIAL; }

bool bit_again(const errstack_t *error) { return error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN; }

// Common constructor. The tree, settings and statistics are borrowed, so the tree must outlive the
// iterator. No sub-tree is touched here, and the epoch is read first so that a later change is
// noticed at the end of a step.
dun_blob_iterator_t *bit_make(dun_blob_tree_t *tree, uint32_t mode, uint32_t completeness, uint32_t direction,
                              const void *start_tag, dun_blob_lock_type_t lock_type) {
    dun_blob_tree_check(tree);
    dun_blob_lock_type_check(lock_type);
    auto *it = static_cast<dun_blob_iterator_t *>(trm_mem_alloc(sizeof(dun_blob_iterator_t)));
    memset(it, 0, sizeof *it);
    it->head_guard = DUN_BLOB_ITERATOR_GUARD_HEAD;
    it->tail_guard = DUN_BLOB_ITERATOR_GUARD_TAIL;
    it->settings = tree->settings;
    it->statistics = tree->statistics;
    it->tree = tree;
    it->completeness = completeness;
    it->epoch = dun_blob_tree_read_epoch(tree);
    it->lock_type = lock_type;
    it->mode = mode;
    it->direction = direction;
    it->tag_width = tree->tag_width;
    it->current_tag = static_cast<uint8_t *>(trm_mem_alloc(it->tag_width));
    it->scratch_tag = static_cast<uint8_t *>(trm_mem_alloc(it->tag_width));
    // The start tag is copied, so the caller's buffer may go away; NULL starts at the tree's zero
    // tag.
    memcpy(it->current_tag, start_tag != nullptr ? start_tag : tree->zero_tag, it->tag_width);
    memset(it->scratch_tag, 0, it->tag_width);
    it->wanted = true;
    return it;
}

// Does nothing when no tag is held. It passes current_tag to the tree, so it has to run before
// current_tag is overwritten.
void bit_give_up_held(dun_blob_iterator_t *it) {
    if (it->held == nullptr) return;
    dun_blob_tree_let_go_tag(it->tree, it->held, it->current_tag, it->lock_type);
    it->held = nullptr;
}

// Overwrites held without releasing it, so the caller must have given up any earlier hold.
void bit_hold(dun_blob_iterator_t *it) { it->held = dun_blob_tree_hold_tag(it->tree, it->current_tag, it->lock_type); }

void bit_destroy_sub_iterators(dun_blob_iterator_t *it) {
    if (it->sub_iterators == nullptr) return;
    // Goes over the whole capacity and not just opened: a slot whose creation failed is not yet
    // counted in opened. Unused slots are NULL from the memset.
    for (uint32_t i = 0; i < it->capacity; ++i) {
        if (it->sub_iterators[i] != nullptr) dun_blob_bplus_iterator_destroy(it->sub_iterators[i]);
    }
    if (it->sub_iterators != nullptr) trm_mem_free(it->sub_iterators);
    it->sub_iterators = nullptr;
    // With opened back at 0 and the array gone, the next bit_attach starts again from sub-tree 0
    // at current_tag.
    it->opened = 0;
}

// Makes the iterators of the sub-trees the tree gained since the last step, starting at the
// current tag.
errstack_t *bit_attach(dun_blob_iterator_t *it, uint32_t style, log_t *log) {
    dun_blob_tree_t *tree = it->tree;
    if (it->sub_iterators == nullptr) {
        // The array is sized once for the tree's maximum, so sub-trees added later fit without
        // moving it.
        it->capacity = tree->maximum;
        it->sub_iterators =
            static_cast<dun_blob_bplus_iterator_t **>(trm_mem_alloc(sizeof(void *) * it->capacity));
        memset(it->sub_iterators, 0, sizeof(void *) * it->capacity);
        it->opened = 0;
    }
    const uint32_t direction = it->direction == DUN_BLOB_ITERATOR_FORWARD ? DUN_BLOB_BPLUS_FORWARD
                                                                           : DUN_BLOB_BPLUS_REVERSE;
    // The mutex covers reading count and sub_trees and is released while an iterator is created.
    // The loop condition reads count again each round, so a sub-tree added in the meantime is
    // opened in the same call.
    trm_mutex_lock(tree->mutex);
    while (it->opened < tree->count) {
        const uint32_t n = it->opened;
        dun_blob_bplus_tree_t *sub_tree = tree->sub_trees[n];
        if (sub_tree != nullptr) {
            trm_mutex_unlock(tree->mutex);
            errstack_t *error =
                dun_blob_bplus_iterator_create(sub_tree, style, direction, it->current_tag, log, &it->sub_iterators[n]);
            trm_mutex_lock(tree->mutex);
            if (error != nullptr) {
                TRM_ASSERT(!bit_again(error) || bit_is_complete(it) || bit_is_partial(it),
                           "Error stack must be NULL or can only contain DUN_ERROR_AGAIN if a complete set of BLOBs "
                           "has been requested.");
                // Only a partial iterator may go on after DUN_ERROR_AGAIN. In other cases the
                // iterators opened so far are destroyed too, so no half-built set is left for the
                // next step.
                if (!(bit_again(error) && bit_is_partial(it))) {
                    trm_mutex_unlock(tree->mutex);
                    bit_destroy_sub_iterators(it);
                    return error;
                }
                es_destroy(error);
                // The NULL slot stays as a mark that this sub-tree was not covered; since opened
                // moves past it, later steps do not try it again.
                it->sub_iterators[n] = nullptr;
            }
        }
        // Counts sub-trees that are NULL as well. With count 3 and sub_trees[1] NULL, opened
        // becomes 3 and slot 1 stays NULL: a complete iterator then reports DUN_ERROR_AGAIN, while
        // a partial one merges slots 0 and 2.
        ++it->opened;
    }
    trm_mutex_unlock(tree->mutex);
    return nullptr;
}

// An entry a complete iteration cannot go on without.
bool bit_entry_unhealthy(dun_blob_bplus_iterator_t *entry) {
    return entry == nullptr || dun_blob_bplus_iterator_tree_is_corrupt(entry) ||
           dun_blob_bplus_iterator_is_unavailable(entry);
}

// Judges an element by the mode. One reference count of 0 is enough to be unreferenced: counts 0
// and 5 pass only in the unreferenced mode. Flag mode looks at its flag alone, so it can return
// cancelled or partial BLOBs, which the remaining modes other than cancelled leave out.
bool bit_accept(const dun_blob_iterator_t *it, const dun_blob_header_t *header) {
    const bool referenced = dun_blob_header_get_blob_reference_count(header) != 0 &&
                            dun_blob_header_get_blocklet_reference_count(header) != 0;
    if (it->mode == DUN_BLOB_ITERATOR_UNREFERENCED) return !referenced;
    if (!referenced) return false;
    if (it->mode == DUN_BLOB_ITERATOR_FLAG) return dun_blob_header_test_flag(header, it->flag) == it->wanted;
    const bool cancelled = dun_blob_header_test_flag(header, DUN_BLOB_FLAG_CANCELLED) ||
                           dun_blob_header_test_flag(header, DUN_BLOB_FLAG_PARTIAL);
    return it->mode == DUN_BLOB_ITERATOR_CANCELLED ? cancelled : !cancelled;
}

// BIT_NONE covers the end, an error and an unhealthy sub-tree in a complete walk; the error
// pointer and bit_end_check tell them apart. BIT_AGAIN_PASS means nothing was delivered and the
// merge has to be done afresh.
enum BitPass { BIT_FOUND, BIT_NONE, BIT_AGAIN_PASS };

// One merge pass: picks the entry with the next key, locks its tag when protecting, reads and
// judges the element.
BitPass bit_merge_pass(dun_blob_iterator_t *it, bool protect, log_t *log, uint32_t *picked,
                       dun_blob_header_t **header, dun_blob_store_t **store, errstack_t **error) {
    const bool reverse = it->direction == DUN_BLOB_ITERATOR_REVERSE;
    int64_t best = -1;
    const uint8_t *best_key = nullptr;
    for (uint32_t i = 0; i < it->opened; ++i) {
        dun_blob_bplus_iterator_t *entry = it->sub_iterators[i];
        // Leaving early is not taken for the end, because bit_end_check finds the same entry
        // unhealthy and turns the result into DUN_ERROR_AGAIN.
        if (bit_is_complete(it) && bit_entry_unhealthy(entry)) return BIT_NONE;
        if (entry == nullptr || dun_blob_bplus_iterator_is_unavailable(entry) || dun_blob_bplus_iterator_is_end(entry)) {
            continue;
        }
        const uint8_t *key = dun_blob_bplus_iterator_get_key(entry);
        if (best < 0) {
            best = i;
            best_key = key;
            continue;
        }
        const int order = dun_blob_tag_bytes_compare(key, best_key, it->tag_width);
        // The comparison is strict, so among equal keys the lowest sub-tree number wins. With keys
        // 05, 03, 03 in sub-trees 0, 1, 2, a forward walk picks sub-tree 1 and a reverse walk
        // picks sub-tree 0.
        if (reverse ? order > 0 : order < 0) {
            best = i;
            best_key = key;
        }
    }
    if (best < 0) return BIT_NONE;
    const uint32_t s = static_cast<uint32_t>(best);
    dun_blob_bplus_iterator_t *entry = it->sub_iterators[s];
    // Copied because the entry is refreshed and advanced below, while the tag is still needed for
    // the lock and for skipping duplicates.
    memcpy(it->scratch_tag, best_key, it->tag_width);
    const bool same = dun_blob_tag_bytes_equal(it->scratch_tag, it->current_tag, it->tag_width);
    if (protect) {
        bool locked_now = false;
        if (!same) {
            // The order matters: the old hold is released under the old tag, then current_tag
            // changes, then the new tag is held.
            bit_give_up_held(it);
            memcpy(it->current_tag, it->scratch_tag, it->tag_width);
            bit_hold(it);
            locked_now = true;
        } else if (it->held == nullptr) {
            bit_hold(it);
            locked_now = true;
        }
        if (locked_now) {
            // The element may have changed while we waited for the lock.
            bool moved = false;
            if (errstack_t *refreshed = dun_blob_bplus_iterator_refresh(entry, log, &moved)) {
                if (bit_again(refreshed) && bit_is_partial(it)) {
                    es_destroy(refreshed);
                    return BIT_AGAIN_PASS;
                }
                *error = refreshed;
                return BIT_NONE;
            }
            // The entry may no longer have the next key, so the merge is repeated. The lock stays
            // held; if the same tag is picked again, the pass goes straight to reading.
            if (moved) return BIT_AGAIN_PASS;
        }
    } else if (!same) {
        memcpy(it->current_tag, it->scratch_tag, it->tag_width);
    }

    errstack_t *read = nullptr;
    if (store != nullptr) {
        read = dun_blob_bplus_iterator_open_store(entry, log, store);
        if (read == nullptr) *header = dun_blob_store_get_header(*store);
    } else {
        read = dun_blob_bplus_iterator_read_header(entry, log, header);
    }
    if (read != nullptr) {
        dun_blob_tree_drop_instance(header, store);
        // The entry has not been advanced, so the next pass meets the same key again unless the
        // sub-iterator now reports itself unavailable and is passed over.
        if (bit_again(read) && bit_is_partial(it)) {
            es_destroy(read);
            return BIT_AGAIN_PASS;
        }
        *error = read;
        return BIT_NONE;
    }
    // Advancing comes before the element is judged, so a rejected element is already behind the
    // iterator and the next pass makes progress.
    if (errstack_t *advanced = dun_blob_bplus_iterator_advance(entry, log)) {
        if (!(bit_again(advanced) && bit_is_partial(it))) {
            dun_blob_tree_drop_instance(header, store);
            *error = advanced;
            return BIT_NONE;
        }
        // The element itself was read successfully, so a partial walk still delivers it; only the
        // move to the following one failed.
        es_destroy(advanced);
    }
    if (!bit_accept(it, *header)) {
        dun_blob_tree_drop_instance(header, store);
        return BIT_AGAIN_PASS;
    }
    // Reached only for an accepted element. If tag 07 is cancelled in sub-tree 0 and normal in
    // sub-tree 2, the first pass rejects 0 and leaves 2 alone; the second returns 2 and then skips
    // further instances of 07.
    if (it->mode == DUN_BLOB_ITERATOR_UNIQUE) {
        // Each tag once: step every sub-tree past the tag just handed out.
        for (uint32_t i = 0; i < it->opened; ++i) {
            dun_blob_bplus_iterator_t *other = it->sub_iterators[i];
            if (other == nullptr) continue;
            while (!dun_blob_bplus_iterator_is_end(other) &&
                   dun_blob_tag_bytes_equal(dun_blob_bplus_iterator_get_key(other), it->scratch_tag, it->tag_width)) {
                errstack_t *skipped = dun_blob_bplus_iterator_advance(other, log);
                if (skipped == nullptr) continue;
                if (bit_again(skipped) && bit_is_partial(it)) {
                    es_destroy(skipped);
                    break;
                }
                dun_blob_tree_drop_instance(header, store);
                *error = skipped;
                return BIT_NONE;
            }
        }
    }
    *picked = s;
    return BIT_FOUND;
}

// Whether the step may report what it found (or the end) as it stands.
bool bit_end_check(dun_blob_iterator_t *it, bool found) {
    if (dun_blob_tree_read_epoch(it->tree) == it->epoch) {
        if (found && bit_is_partial(it)) return true;
        for (uint32_t i = 0; i < it->opened; ++i) {
            if (bit_entry_unhealthy(it->sub_iterators[i])) return false;
        }
        return true;
    }
    return bit_is_partial(it) && found;
}

// The preferred instance of the journal tag at the position, or none when the list is done.
// Missing tags are logged and skipped.
template <typename Find>
errstack_t *bit_next_journal_tag(dun_blob_iterator_t *it, log_t *log, Find find) {
    while (it->journal_position < it->journal_count) {
        const uint8_t *tag = it->journal_tags + it->journal_position * it->tag_width;
        // Moved on before the lookup, so a tag whose lookup fails with an error is not tried again
        // by the next call.
        ++it->journal_position;
        memcpy(it->current_tag, tag, it->tag_width);
        bool found = false;
        if (errstack_t *error = find(tag, &found)) return error;
        if (found) return nullptr;
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        dun_bytes_to_ascii(tag, it->tag_width, text);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB tree list iterator skipped missing BLOB: %s.", text);
    }
    // Success without a found tag is how the caller learns that the list is done.
    return nullptr;
}

}  // namespace

void dun_blob_iterator_check(const dun_blob_iterator_t *it) {
    TRM_ASSERT(it != nullptr, "BLOB Iterator is NULL.");
    TRM_ASSERT(it->head_guard == DUN_BLOB_ITERATOR_GUARD_HEAD, "BLOB Iterator MAG1.");
    TRM_ASSERT(it->tail_guard == DUN_BLOB_ITERATOR_GUARD_TAIL, "BLOB Iterator MAG2.");
    TRM_ASSERT(it->epoch >= 0, "BLOB iterator's corruption epoch out of bounds.");
    // The iterator's epoch was read from the tree, whose epoch must never go back. This reads the
    // tree, so even destroying an iterator needs the tree to be alive.
    TRM_ASSERT(it->epoch <= dun_blob_tree_read_epoch(it->tree), "BLOB iterator's corruption epoch overtook BLOB tree's.");
}

dun_blob_iterator_t *dun_blob_tree_iterate_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type,
                                               uint32_t direction) {
    TRM_ASSERT(tag != nullptr, "Must give a specfic tag.");
    return bit_make(tree, DUN_BLOB_ITERATOR_TAG, DUN_BLOB_TREE_COMPLETE, direction, tag, lock_type);
}

// Delivers instances from the sub-trees that can be read, where dun_blob_tree_iterate_tag would
// fail the step.
dun_blob_iterator_t *dun_blob_tree_iterate_tag_partial(dun_blob_tree_t *tree, const void *tag,
                                                       dun_blob_lock_type_t lock_type, uint32_t direction) {
    TRM_ASSERT(tag != nullptr, "Must give a specfic tag.");
    return bit_make(tree, DUN_BLOB_ITERATOR_TAG, DUN_BLOB_TREE_PARTIAL, direction, tag, lock_type);
}

// The NULL start tag sets current_tag to the zero tag. Each step asserts that it is still there,
// so this walk must not meet another key.
dun_blob_iterator_t *dun_blob_tree_iterate_cancelled(dun_blob_tree_t *tree, dun_blob_lock_type_t lock_type) {
    return bit_make(tree, DUN_BLOB_ITERATOR_CANCELLED, DUN_BLOB_TREE_COMPLETE, DUN_BLOB_ITERATOR_FORWARD, nullptr,
                    lock_type);
}

// Returns instances, not distinct tags: a tag stored in two sub-trees comes up twice.
dun_blob_iterator_t *dun_blob_tree_iterate_all(dun_blob_tree_t *tree, const void *start_tag,
                                               dun_blob_lock_type_t lock_type) {
    return bit_make(tree, DUN_BLOB_ITERATOR_ALL, DUN_BLOB_TREE_COMPLETE, DUN_BLOB_ITERATOR_FORWARD, start_tag,
                    lock_type);
}

// Partial, so unavailable sub-trees do not hold up the others; the walk then ends with
// DUN_ERROR_AGAIN rather than a plain end.
dun_blob_iterator_t *dun_blob_tree_iterate_unreferenced(dun_blob_tree_t *tree, const void *start_tag,
                                                        dun_blob_lock_type_t lock_type) {
    return bit_make(tree, DUN_BLOB_ITERATOR_UNREFERENCED, DUN_BLOB_TREE_PARTIAL, DUN_BLOB_ITERATOR_FORWARD, start_tag,
                    lock_type);
}

dun_blob_iterator_t *dun_blob_tree_iterate_unique(dun_blob_tree_t *tree, const void *start_tag,
                                                  dun_blob_lock_type_t lock_type) {
    return bit_make(tree, DUN_BLOB_ITERATOR_UNIQUE, DUN_BLOB_TREE_COMPLETE, DUN_BLOB_ITERATOR_FORWARD, start_tag,
                    lock_type);
}

dun_blob_iterator_t *dun_blob_tree_iterate_journal(dun_blob_tree_t *tree, dun_master_journal_t *journal,
                                                   const void *start_tag, dun_blob_lock_type_t lock_type) {
    if (dun_master_journal_get_flag(journal)) {
        // The journals may not name everything that was open: cover every BLOB once.
        return dun_blob_tree_iterate_unique(tree, start_tag, lock_type);
    }
    dun_blob_iterator_t *it = bit_make(tree, DUN_BLOB_ITERATOR_JOURNAL, DUN_BLOB_TREE_COMPLETE,
                                       DUN_BLOB_ITERATOR_FORWARD, start_tag, lock_type);
    array_t *tags = dun_master_journal_get_open_blobs(journal);
    const uint64_t n = array_get_length(tags);
    // Sized for the full list; the extra byte keeps the allocation above 0 for an empty list. With
    // 3 tags and width 16 it is 49 bytes, and if the second tag has another width, the other two
    // are packed at offsets 0 and 16.
    it->journal_tags = static_cast<uint8_t *>(trm_mem_alloc(n * it->tag_width + 1));
    for (uint64_t i = 0; i < n; ++i) {
        const auto *tag = static_cast<const dun_blob_tag_t *>(array_get_element(tags, i));
        // A tag of another width cannot name a BLOB of this pool.
        if (dun_blob_tag_get_length(tag) != it->tag_width) continue;
        memcpy(it->journal_tags + it->journal_count * it->tag_width, dun_blob_tag_get_data(tag), it->tag_width);
        ++it->journal_count;
    }
    array_destroy(tags);
    return it;
}

// With wanted false, the walk returns the referenced BLOBs that do not have the flag.
dun_blob_iterator_t *dun_blob_tree_iterate_flag(dun_blob_tree_t *tree, const void *start_tag,
                                                dun_blob_lock_type_t lock_type, uint32_t flag, bool wanted) {
    dun_blob_header_check_flag(flag);
    dun_blob_iterator_t *it =
        bit_make(tree, DUN_BLOB_ITERATOR_FLAG, DUN_BLOB_TREE_COMPLETE, DUN_BLOB_ITERATOR_FORWARD, start_tag, lock_type);
    it->flag = flag;
    it->wanted = wanted;
    return it;
}

errstack_t *dun_blob_iterator_step(dun_blob_iterator_t *it, bool protect, log_t *log, uint32_t *sub_tree_id,
                                   dun_blob_header_t **header, dun_blob_store_t **store) {
    dun_blob_iterator_check(it);
    TRM_ASSERT(header != nullptr, "NULL pp_blob_header.");
    *header = nullptr;
    if (store != nullptr) *store = nullptr;
    // 0 is also a real sub-tree number, so the caller has to look at *header to learn whether
    // anything was found.
    if (sub_tree_id != nullptr) *sub_tree_id = 0;
    TRM_ASSERT(it->direction == DUN_BLOB_ITERATOR_FORWARD || it->direction == DUN_BLOB_ITERATOR_REVERSE,
               "Invalid iterator direction.");
    uint32_t style = DUN_BLOB_BPLUS_ITERATE_ALL;
    switch (it->mode) {
    case DUN_BLOB_ITERATOR_CANCELLED:
        TRM_ASSERT(dun_blob_tag_bytes_equal(it->current_tag, it->tree->zero_tag, it->tag_width),
                   "Attempt to create cancelled iterator with non-zero tag.");
        style = DUN_BLOB_BPLUS_ITERATE_KEY;
        break;
    case DUN_BLOB_ITERATOR_TAG: style = DUN_BLOB_BPLUS_ITERATE_KEY; break;
    // Journal iterators have their own path in dun_blob_iterator_next and
    // dun_blob_iterator_next_header and must not get here.
    case DUN_BLOB_ITERATOR_JOURNAL: TRM_FAIL("Iterator mode not supported."); break;
    default: break;
    }
    dun_blob_tree_check(it->tree);
    // Runs on each step, so sub-trees added during the walk join in at the current tag.
    if (errstack_t *error = bit_attach(it, style, log)) return error;

    uint32_t picked = 0;
    bool found = false;
    for (;;) {
        errstack_t *error = nullptr;
        const BitPass pass = it->opened == 0 ? BIT_NONE : bit_merge_pass(it, protect, log, &picked, header, store, &error);
        if (error != nullptr) return error;
        if (pass == BIT_AGAIN_PASS) continue;
        found = pass == BIT_FOUND;
        break;
    }
    // An element that was found is dropped as well when the check fails, so a complete iterator
    // never passes on a result from an incomplete set.
    if (!bit_end_check(it, found)) {
        dun_blob_tree_drop_instance(header, store);
        return es_create(DUN_ERROR_AGAIN, "BLOB tree is temporarily unavailable.");
    }
    if (found) {
        // A hold left by a protected step would break this for a later unprotected one.
        // dun_blob_iterator_next leaves no hold behind, so it can be mixed with
        // dun_blob_iterator_next_header.
        TRM_ASSERT((it->held != nullptr) == protect, "Inconsistent BLOB protection state.");
        TRM_ASSERT(store == nullptr || (*store != nullptr) == (*header != nullptr),
                   "Mismatched BLOB store and BLOB header state.");
        if (sub_tree_id != nullptr) *sub_tree_id = picked;
    }
    return nullptr;
}

errstack_t *dun_blob_iterator_next(dun_blob_iterator_t *it, log_t *log, dun_blob_t **out) {
    dun_blob_iterator_check(it);
    TRM_ASSERT(out != nullptr, "BLOB handle is NULL.");
    *out = nullptr;
    dun_blob_tree_t *tree = it->tree;
    errstack_t *error = nullptr;
    if (it->mode != DUN_BLOB_ITERATOR_JOURNAL) {
        uint32_t id = 0;
        dun_blob_header_t *header = nullptr;
        dun_blob_store_t *store = nullptr;
        error = dun_blob_iterator_step(it, true, log, &id, &header, &store);
        if (store != nullptr) {
            dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, id);
            TRM_ASSERT(sub_tree != nullptr, "Impossible to have NULL sub-tree with valid BLOB store.");
            *out = dun_blob_open(tree->settings, tree->statistics, tree->space, it->held, it->lock_type, sub_tree,
                                 header, store);
            // The BLOB now owns the reference and lock; clearing held keeps the next step or the
            // destroy from releasing them a second time.
            it->held = nullptr;
        } else {
            // At the end or after an error, the last tag's lock is released here instead of
            // staying until the iterator is destroyed.
            bit_give_up_held(it);
        }
    } else {
        error = bit_next_journal_tag(it, log, [&](const uint8_t *tag, bool *found) {
            // The lookup gets the lock type itself, so held stays NULL in journal mode. No BLOB
            // and no error counts as a missing tag.
            errstack_t *failed =
                dun_blob_tree_find_blob(tree, tag, it->lock_type, false, DUN_BLOB_TREE_COMPLETE, log, nullptr, out);
            *found = *out != nullptr;
            return failed;
        });
    }
    TRM_ASSERT(error == nullptr || *out == nullptr, "Inconsistent return values.");
    if (*out != nullptr) ++it->returned;
    return error;
}

// Steps without the tag lock, so the header describes the BLOB at the time of reading and nothing
// here keeps it from changing afterwards.
errstack_t *dun_blob_iterator_next_header(dun_blob_iterator_t *it, log_t *log, dun_blob_header_t **out,
                                          uint64_t *first_address) {
    dun_blob_iterator_check(it);
    TRM_ASSERT(out != nullptr, "BLOB header handle is NULL.");
    *out = nullptr;
    // This value, with all bits set, is what the caller gets when there is no element.
    uint64_t address = ~uint64_t{0};
    dun_blob_store_t *store = nullptr;
    errstack_t *error = nullptr;
    if (it->mode != DUN_BLOB_ITERATOR_JOURNAL) {
        error = dun_blob_iterator_step(it, false, log, nullptr, out, &store);
    } else {
        error = bit_next_journal_tag(it, log, [&](const uint8_t *tag, bool *found) {
            uint32_t id = 0;
            errstack_t *failed = dun_blob_tree_find_instance(it->tree, tag, false, DUN_BLOB_TREE_COMPLETE, log,
                                                             nullptr, &id, out, &store);
            *found = *out != nullptr;
            return failed;
        });
        TRM_ASSERT(error == nullptr || *out == nullptr, "Inconsistent return values.");
    }
    // The store was opened only to learn the first address and is closed here; the caller receives
    // just the header.
    if (store != nullptr) {
        address = dun_blob_store_get_first_address(store);
        dun_blob_store_close(store);
    }
    if (*out != nullptr) ++it->returned;
    if (first_address != nullptr) *first_address = address;
    return error;
}

// An expected total, not what is left: it ignores the start tag and the position. A journal of 5
// tags with 2 missing gives 5, while dun_blob_iterator_get_returned reaches 3. Modes other than
// these three fail.
uint64_t dun_blob_iterator_get_count(dun_blob_iterator_t *it, log_t *log) {
    dun_blob_iterator_check(it);
    switch (it->mode) {
    case DUN_BLOB_ITERATOR_ALL: {
        uint64_t count = 0;
        // The error is swallowed, so a failed count gives 0 unless the tree had already stored a
        // value.
        if (errstack_t *error = dun_blob_tree_get_blob_count(it->tree, log, &count)) es_destroy(error);
        return count;
    }
    case DUN_BLOB_ITERATOR_UNIQUE:
        return static_cast<uint64_t>(dun_statistics_get_maximum(it->statistics, DUN_STAT_DATA_BLOBS, 0));
    case DUN_BLOB_ITERATOR_JOURNAL: return it->journal_count;
    default: TRM_FAIL("Unsupported iterator mode."); return 0;
    }
}

// Points into the iterator: the next step overwrites the bytes and the destroy frees them. Before
// the first step it is the start tag.
const uint8_t *dun_blob_iterator_get_tag(dun_blob_iterator_t *it) {
    dun_blob_iterator_check(it);
    return it->current_tag;
}

uint64_t dun_blob_iterator_get_tag_width(dun_blob_iterator_t *it) {
    dun_blob_iterator_check(it);
    return it->tag_width;
}

// Counts elements handed out by dun_blob_iterator_next and dun_blob_iterator_next_header; direct
// calls of dun_blob_iterator_step are not included.
uint64_t dun_blob_iterator_get_returned(dun_blob_iterator_t *it) {
    dun_blob_iterator_check(it);
    return it->returned;
}

dun_blob_tree_t *dun_blob_iterator_get_tree(dun_blob_iterator_t *it) {
    dun_blob_iterator_check(it);
    return it->tree;
}

uint32_t dun_blob_iterator_get_mode(dun_blob_iterator_t *it) {
    dun_blob_iterator_check(it);
    return it->mode;
}

void dun_blob_iterator_destroy(dun_blob_iterator_t *it) {
    dun_blob_iterator_check(it);
    if (it->journal_tags != nullptr) trm_mem_free(it->journal_tags);
    // Has to come before current_tag is freed, because the release needs the tag. BLOBs already
    // handed out keep their own holds.
    bit_give_up_held(it);
    bit_destroy_sub_iterators(it);
    if (it->current_tag != nullptr) trm_mem_free(it->current_tag);
    if (it->scratch_tag != nullptr) trm_mem_free(it->scratch_tag);
    it->head_guard = DUN_BLOB_ITERATOR_DEAD_HEAD;
    it->tail_guard = DUN_BLOB_ITERATOR_DEAD_TAIL;
    trm_mem_free(it);
}
