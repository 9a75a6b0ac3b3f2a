// The cache library (statuses, recency, references, iterators) and the frame cache on slabs.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib_trelmoor_c/mem_cache.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_cache_lib.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using reference_t = trm_cache_lib_reference_t;

// The status of the one entry a test works on, read from the per-status counts.
uint32_t only_status(const trm_cache_lib_t *cache) {
    // 99 is no status, so a cache in which no count equals 1 fails the comparison with whatever
    // status the table expects. The answer has meaning only while the cache has a single entry;
    // with several counts at 1 the highest status would win.
    uint32_t found = 99;
    for (uint32_t s = 0; s < TRM_CACHE_LIB_STATUSES; ++s) {
        if (cache->counts[s] == 1) {
            found = s;
        }
    }
    return found;
}

// A cache that starts with one entry and may grow to four, together with the references a test
// still owes it. Key 7 occupies the sole entry, which is what lets only_status read its status
// from the counts. The destructor gives back what is left in refs before it destroys the cache.
struct Scene {
    trm_cache_lib_t *cache = trm_cache_lib_create(false, sizeof(uint64_t), 1, 4);
    std::vector<reference_t *> refs;
    uint64_t item = 0x1234;
    ~Scene() {
        for (reference_t *r : refs) {
            // A reference from allocate whose entry is still initialising is handed back with
            // deallocate, the others with release. A detached reference has a null entry, so that
            // is tested before the status is read.
            if (r != nullptr && r->entry != nullptr && r->entry->status == TRM_CACHE_LIB_INITIALISING) {
                trm_cache_lib_deallocate(r);
            } else if (r != nullptr) {
                trm_cache_lib_release(r);
            }
        }
        trm_cache_lib_destroy(cache);
    }
    // Passes the duty to give the reference back to the scene. A step that uses a reference up by
    // other means must take it out of refs, or the destructor would give it back a second time.
    reference_t *take(reference_t *r) {
        refs.push_back(r);
        return r;
    }
    void release_all() {
        for (reference_t *&r : refs) {
            trm_cache_lib_release(r);
            // The slot is cleared so that the destructor, which skips null, does not release it
            // again.
            r = nullptr;
        }
    }
};

// One row of the status table: to_start brings a fresh scene to status `from`, step makes the one
// move under test, and the entry must then have status `to`.
struct Transition {
    const char *name;
    uint32_t from;
    std::function<void(Scene &)> to_start;   // brings key 7 into `from`
    std::function<void(Scene &)> step;
    uint32_t to;
};

class CacheLibTransition : public ::testing::TestWithParam<Transition> {};

TEST_P(CacheLibTransition, MovesTheEntry) {
    const Transition &t = GetParam();
    Scene scene;
    t.to_start(scene);
    // Checked with ASSERT before the step, so a broken preparation is reported as such and not as
    // a wrong transition.
    ASSERT_EQ(only_status(scene.cache), t.from) << t.name;
    t.step(scene);
    EXPECT_EQ(only_status(scene.cache), t.to) << t.name;
    trm_cache_lib_check(scene.cache, TRM_CHECK_DEEP);
}

// Leaves the new cache as it is: its one entry is unused and counted under status 0.
void cache_nothing(Scene &) {}
void cache_present(Scene &s) { trm_cache_lib_add(s.cache, 7, &s.item); }
void referenced(Scene &s) {
    reference_t *r = nullptr;
    trm_cache_lib_insert(s.cache, 7, &s.item, &r);
    s.take(r);
}
void locked(Scene &s) {
    // Locking by key needs no reference, so the entry ends up locked with nobody holding it.
    cache_present(s);
    trm_cache_lib_lock_key(s.cache, 7);
}
void locked_referenced(Scene &s) {
    referenced(s);
    // refs[0] is the reference that referenced() has just stored; the lock goes through it and the
    // reference stays held.
    trm_cache_lib_lock(s.refs[0]);
}
// The entry is taken before it has a key; trm_cache_lib_initialise_reference supplies the key
// later, which is the next move in the table.
void initialising(Scene &s) {
    reference_t *r = nullptr;
    trm_cache_lib_allocate(s.cache, &r);
    s.take(r);
}
// Needs key 7 in the cache already. It serves both the present entry (1 to 2) and the locked one
// (3 to 4), as taking a reference leaves the lock in place.
void get_reference(Scene &s) {
    reference_t *r = nullptr;
    trm_cache_lib_get_reference(s.cache, 7, &r);
    s.take(r);
}
// A reference left detached by a drop, reattached once the key is back.
void reattach_after(Scene &s, const std::function<void(Scene &)> &bring_back) {
    reference_t *r = nullptr;
    trm_cache_lib_insert(s.cache, 7, &s.item, &r);
    // The copy is made before the drop because the drop uses up r; the copy then survives with its
    // key but no entry.
    reference_t *copy = trm_cache_lib_reference_create_copy(r);
    trm_cache_lib_drop(r);
    bring_back(s);
    void *item = nullptr;
    // Asking for the item is what reattaches the copy to the returned key. The item itself is not
    // wanted here; the changed status is the result.
    trm_cache_lib_get_referenced_item(copy, &item);
    s.take(copy);
}

// The numbers are entry statuses: 0 unused, 1 present, 2 referenced, 3 locked, 4 locked and
// referenced, 5 initialising. The reattach rows start from 0 because insert, drop and return of
// the key all happen inside their step, so only the final status is compared.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheLibTransition,
    ::testing::Values(
        Transition{"add", 0, cache_nothing, cache_present, 1},
        Transition{"insert", 0, cache_nothing, referenced, 2},
        Transition{"allocate", 0, cache_nothing, initialising, 5},
        Transition{"initialise", 5, initialising,
                   [](Scene &s) { trm_cache_lib_initialise_reference(s.cache, s.refs[0], 7); }, 2},
        Transition{"deallocate", 5, initialising,
                   [](Scene &s) {
                       trm_cache_lib_deallocate(s.refs[0]);
                       // deallocate has used up the reference, so it is forgotten here to keep the
                       // destructor from touching it.
                       s.refs.clear();
                   },
                   0},
        Transition{"reference a present entry", 1, cache_present, get_reference, 2},
        Transition{"lowest", 1, cache_present,
                   [](Scene &s) {
                       reference_t *r = nullptr;
                       // Finding the lowest entry also takes a reference to it, hence the move
                       // from 1 to 2.
                       trm_cache_lib_get_lowest(s.cache, false, &r);
                       s.take(r);
                   },
                   2},
        Transition{"reattach to present", 0, cache_nothing, [](Scene &s) { reattach_after(s, cache_present); }, 2},
        Transition{"reference a locked entry", 3, locked, get_reference, 4},
        Transition{"reattach to locked", 0, cache_nothing, [](Scene &s) { reattach_after(s, locked); }, 4},
        Transition{"release referenced", 2, referenced, [](Scene &s) { s.release_all(); }, 1},
        Transition{"release locked referenced", 4, locked_referenced, [](Scene &s) { s.release_all(); }, 3},
        Transition{"lock present by key", 1, cache_present, [](Scene &s) { trm_cache_lib_lock_key(s.cache, 7); }, 3},
        Transition{"lock referenced by key", 2, referenced, [](Scene &s) { trm_cache_lib_lock_key(s.cache, 7); }, 4},
        Transition{"lock through reference", 2, referenced, [](Scene &s) { trm_cache_lib_lock(s.refs[0]); }, 4},
        Transition{"unlock through reference", 4, locked_referenced, [](Scene &s) { trm_cache_lib_unlock(s.refs[0]); },
                   2},
        Transition{"unlock locked by key", 3, locked, [](Scene &s) { trm_cache_lib_unlock_key(s.cache, 7); }, 1},
        Transition{"unlock all", 4, locked_referenced, [](Scene &s) { trm_cache_lib_unlock_all(s.cache); }, 2},
        Transition{"drop present", 1, cache_present, [](Scene &s) { trm_cache_lib_drop_key(s.cache, 7); }, 0},
        Transition{"drop locked referenced", 4, locked_referenced,
                   [](Scene &s) {
                       trm_cache_lib_drop(s.refs[0]);
                       // Dropping through a reference uses that reference up as well, even on a
                       // locked entry, so nothing is left to release.
                       s.refs.clear();
                   },
                   0}),
    [](const ::testing::TestParamInfo<Transition> &info) {
        // gtest allows only letters, digits and underscores in a parameter name, so "unlock all"
        // becomes unlock_all. The names must also differ from row to row.
        std::string name = info.param.name;
        for (char &c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

TEST(CacheLib, GrowsToItsMaximumAndNoFurther) {
    trm_cache_lib_t *cache = trm_cache_lib_create(false, 4, 0, 2);
    EXPECT_EQ(trm_cache_lib_get_count(cache), 0u);
    // The free count includes room the cache has yet to grow into: with a minimum of 0 and a
    // maximum of 2 it starts at 2 although no entry exists.
    EXPECT_EQ(trm_cache_lib_get_free_count(cache), 2u);
    trm_cache_lib_add(cache, 1, nullptr);
    trm_cache_lib_add(cache, 2, nullptr);
    EXPECT_EQ(trm_cache_lib_get_count(cache), 2u);
    EXPECT_TRUE(trm_cache_lib_is_full(cache));
    // The statement of a death test runs in a child process, so the failed add leaves this cache
    // with its two entries and the test can go on.
    EXPECT_DEATH(trm_cache_lib_add(cache, 3, nullptr), "trm_cache_lib\\.expand_cache: Cache at max size\\.");
    // Dropping key 1 frees an entry for key 3 without growing past the maximum.
    trm_cache_lib_drop_key(cache, 1);
    EXPECT_FALSE(trm_cache_lib_is_full(cache));
    trm_cache_lib_add(cache, 3, nullptr);
    EXPECT_TRUE(trm_cache_lib_contains(cache, 3));
    EXPECT_FALSE(trm_cache_lib_contains(cache, 1));
    trm_cache_lib_destroy(cache);
}

TEST(CacheLib, LowestIsTheLeastRecentlyMovedUnreferencedEntry) {
    trm_cache_lib_t *cache = trm_cache_lib_create(true, 0, 4, 4);
    // Indexed by key; slot 0 stays unused because zero is not a valid key.
    int items[4] = {};
    for (uint64_t key = 1; key <= 3; ++key) {
        trm_cache_lib_add(cache, key, &items[key]);
    }
    // The adds leave the order 3, 2, 1 from front to back, and the lowest is taken from the back.
    // Promoting 1 gives 1, 3, 2, so the answer becomes 2.
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 1u);
    trm_cache_lib_promote_key(cache, 1);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 2u);
    // The look-up that promotes answers the item and moves it as promote_key does.
    EXPECT_EQ(trm_cache_lib_get_item_promoted(cache, 2), &items[2]);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 3u);
    EXPECT_EQ(trm_cache_lib_get_item_promoted(cache, 3), &items[3]);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 1u);
    // A look-up of a missing key answers null and leaves the order alone, which is 3, 2, 1 at this
    // point.
    EXPECT_EQ(trm_cache_lib_get_item_promoted(cache, 4), nullptr);
    trm_cache_lib_promote_key(cache, 1);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 2u);
    // Demotion moves a key to the back: 1, 3, 2 becomes 1, 2, 3, so 3 is the next candidate.
    trm_cache_lib_demote_key(cache, 3);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 3u);
    trm_cache_lib_lock_key(cache, 3);   // locked entries are never chosen
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 2u);

    reference_t *lowest = nullptr;
    trm_cache_lib_get_lowest(cache, false, &lowest);
    ASSERT_NE(lowest, nullptr);
    EXPECT_EQ(trm_cache_lib_reference_get_key(lowest), 2u);
    EXPECT_EQ(trm_cache_lib_reference_get_item(lowest), &items[2]);
    // Referenced, and taken for eviction: it sits at the back of the referenced list.
    reference_t *other = nullptr;
    trm_cache_lib_get_reference(cache, 1, &other);
    // Keys 1 and 2 are referenced and 3 is locked, so nothing qualifies. Zero can report that
    // without ambiguity, since no entry may have it as its key. With true the referenced entries
    // are considered too, and 2 is chosen.
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 0u);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, true), 2u);
    trm_cache_lib_release(other);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 1u);
    void *item = nullptr;
    // Drops by key and hands the stored pointer back to the caller. With key 1 gone no
    // unreferenced, unlocked entry remains, so the next answer is 0 again.
    trm_cache_lib_drop_release_key(cache, 1, &item);
    EXPECT_EQ(item, &items[1]);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, false), 0u);
    EXPECT_EQ(trm_cache_lib_get_lowest_key(cache, true), 2u);
    trm_cache_lib_release(lowest);
    trm_cache_lib_check(cache, TRM_CHECK_DEEP);
    trm_cache_lib_destroy(cache);
}

// A reference is bound to its key more than to an entry: the copy loses its entry when the key is
// dropped, and finds the new one, with the new item, when the key is added again.
TEST(CacheLib, DroppedEntryDetachesReferencesUntilTheKeyReturns) {
    trm_cache_lib_t *cache = trm_cache_lib_create(false, sizeof(uint64_t), 2, 2);
    uint64_t first = 111;
    uint64_t second = 222;
    reference_t *held = nullptr;
    trm_cache_lib_insert(cache, 7, &first, &held);
    reference_t *copy = trm_cache_lib_reference_create_copy(held);
    EXPECT_EQ(*static_cast<uint64_t *>(trm_cache_lib_reference_get_item(copy)), 111u);
    trm_cache_lib_drop(held);
    EXPECT_FALSE(trm_cache_lib_reference_is_attached(copy));
    EXPECT_EQ(trm_cache_lib_reference_get_key(copy), 7u);
    // Starts non-null so that the check proves the call wrote null for the detached reference.
    void *item = &first;
    trm_cache_lib_get_referenced_item(copy, &item);
    EXPECT_EQ(item, nullptr);
    EXPECT_DEATH(trm_cache_lib_lock(copy), "trm_cache_lib\\.check_entry: Entry is NULL\\.");

    trm_cache_lib_add(cache, 7, &second);
    trm_cache_lib_get_referenced_item(copy, &item);
    ASSERT_NE(item, nullptr);
    // The item is now 222, not the 111 the reference saw at first: reattaching gives the item
    // currently stored under the key.
    EXPECT_EQ(*static_cast<uint64_t *>(item), 222u);
    EXPECT_TRUE(trm_cache_lib_reference_is_attached(copy));
    // Reattaching counts as holding the entry again, so the later release is what returns it to
    // present.
    EXPECT_EQ(cache->counts[TRM_CACHE_LIB_REFERENCED], 1u);
    trm_cache_lib_release(copy);
    EXPECT_EQ(cache->counts[TRM_CACHE_LIB_PRESENT], 1u);
    trm_cache_lib_destroy(cache);
}

TEST(CacheLib, IteratorVisitsListsInOrderAndDropsEachEntryOnce) {
    trm_cache_lib_t *cache = trm_cache_lib_create(true, 0, 0, 8);
    int items[7] = {};
    for (uint64_t key = 1; key <= 6; ++key) {
        trm_cache_lib_add(cache, key, &items[key]);   // list 1, front to back: 6 .. 1
    }
    reference_t *r4 = nullptr;
    trm_cache_lib_get_reference(cache, 4, &r4);   // list 2: 4
    trm_cache_lib_lock_key(cache, 5);              // list 3: 5
    trm_cache_lib_lock_key(cache, 2);              // list 3: 2, 5
    std::vector<void *> seen;
    // Walks lists 1 to 4 in turn, each from front to back. After the moves above they hold 6, 3,
    // 1, then 4, then 2, 5, and the fourth is empty.
    trm_cache_lib_iterator_t *it = trm_cache_lib_get_first_reference(cache, 1, 4);
    for (void *item = trm_cache_lib_iterator_get_item(it); item != nullptr; item = trm_cache_lib_iterator_get_item(it)) {
        seen.push_back(item);
        trm_cache_lib_iterator_next(it);
    }
    EXPECT_EQ(seen, (std::vector<void *>{&items[6], &items[3], &items[1], &items[4], &items[2], &items[5]}));
    EXPECT_DEATH(trm_cache_lib_iterator_next(it), "trm_cache_lib_iterator_next: Iterator already at end\\.");
    trm_cache_lib_iterator_destroy(it);

    it = trm_cache_lib_get_first_reference(cache, 3, 4);
    // The new iterator stands on key 2, the front of the locked list, so that entry may not be
    // dropped behind its back. seen[0] only provides a place for the result, and the child process
    // leaves the parent's copy untouched.
    EXPECT_DEATH(trm_cache_lib_drop_release_key(cache, 2, &seen[0]),
                 "trm_cache_lib\\.drop_entry: Attempt to drop entry with active iterator\\.");
    std::set<void *> dropped;
    while (trm_cache_lib_iterator_get_item(it) != nullptr) {
        void *item = nullptr;
        // Dropping through the iterator is allowed and also moves it to the following entry, so
        // the loop needs no call to next. A failed insert into the set would show an entry handed
        // out twice.
        trm_cache_lib_iterator_drop(it, &item);
        EXPECT_TRUE(dropped.insert(item).second);
    }
    EXPECT_EQ(dropped, (std::set<void *>{&items[2], &items[5]}));
    trm_cache_lib_iterator_destroy(it);
    EXPECT_EQ(trm_cache_lib_get_locked_count(cache), 0u);
    trm_cache_lib_release(r4);
    trm_cache_lib_check(cache, TRM_CHECK_DEEP);
    trm_cache_lib_destroy(cache);
}

// Broken preconditions end the process with a message naming the function, while locking an absent
// key is tolerated. Each fatal call runs in a child process, so the same cache serves the whole
// test.
TEST(CacheLib, MisuseIsFatal) {
    trm_cache_lib_t *cache = trm_cache_lib_create(false, 8, 2, 2);
    trm_cache_lib_add(cache, 9, nullptr);
    trm_cache_lib_lock_key(cache, 42);   // absent: nothing happens
    EXPECT_FALSE(trm_cache_lib_is_locked_key(cache, 42));
    EXPECT_DEATH(trm_cache_lib_unlock_key(cache, 42), "trm_cache_lib_unlock_key: Attempt to unlock non-present entry\\.");
    EXPECT_DEATH(trm_cache_lib_unlock_key(cache, 9), "trm_cache_lib_unlock_key: Attempt to unlock unlocked entry\\.");
    EXPECT_DEATH(trm_cache_lib_add(cache, 0, nullptr), "trm_cache_lib_add: Zero key");
    reference_t *fresh = nullptr;
    // Key 9 fills one of the two entries, so one is left to allocate.
    trm_cache_lib_allocate(cache, &fresh);
    EXPECT_DEATH(trm_cache_lib_initialise_reference(cache, fresh, 9),
                 "trm_cache_lib_initialise_reference: Already mapped\\.");
    // The attempt to map key 9 twice died in the child; here the entry is still initialising and
    // has to be handed back.
    trm_cache_lib_deallocate(fresh);
    EXPECT_DEATH(trm_cache_lib_create(false, 8, 3, 2), "trm_cache_lib_create: Minimum entries less than maximum entries\\.");
    // allocate belongs to caches that store items themselves; one created to keep the callers'
    // pointers refuses it.
    trm_cache_lib_t *pointers = trm_cache_lib_create(true, 0, 1, 1);
    EXPECT_DEATH(trm_cache_lib_allocate(pointers, &fresh), "trm_cache_lib_allocate: Attempt to call when using pointers\\.");
    trm_cache_lib_destroy(pointers);
    trm_cache_lib_destroy(cache);
}

// ---------------------------------------------------------------------------------------
// Frame cache

TEST(MemCache, FrameSizesAndSlabCapacity) {
    mem_cache_t *cache = mem_cache_create(1);
    // A request for one byte gives frames of 16 bytes, while a size of zero is fatal.
    EXPECT_EQ(mem_cache_get_frame_size(cache), 16u);
    mem_cache_destroy(cache);
    EXPECT_DEATH(mem_cache_create(0), "Frame size is too small\\.");

    cache = mem_cache_create(32);
    alignas(16) char region[256];
    mem_cache_add_slab(cache, region, 100);
    // 100 bytes hold three frames of 32, and the last 4 bytes go unused.
    EXPECT_EQ(mem_cache_get_capacity(cache), 3u);
    // The slab's memory belongs to the caller: removing it returns the address that was added, and
    // the same region can then be added again.
    EXPECT_EQ(mem_cache_remove_slab(cache), region);
    // Whatever the slab's alignment, slab_size(n) bytes hold n frames.
    for (uint64_t misaligned = 0; misaligned < 16; ++misaligned) {
        mem_cache_add_slab(cache, region + misaligned, mem_cache_slab_size(cache, 5));
        // At least five and not exactly five, since a well-aligned start may leave room for more.
        // The region of 256 bytes leaves space for five frames of 32 plus the shift.
        EXPECT_GE(mem_cache_get_capacity(cache), 5u) << misaligned;
        EXPECT_EQ(mem_cache_remove_slab(cache), region + misaligned);
    }
    // 30 bytes are too few for a 32-byte frame at any alignment, so the slab is refused.
    EXPECT_DEATH(mem_cache_add_slab(cache, region + 1, 30), "No frames can be stored on this slab\\.");
    mem_cache_destroy(cache);
}

TEST(MemCache, LastFreedIsFirstReusedAndEmptySlabsComeBack) {
    mem_cache_t *cache = mem_cache_create(32);
    alignas(16) static char first[96];
    alignas(16) static char second[96];
    mem_cache_add_slab(cache, first, sizeof first);
    mem_cache_add_slab(cache, second, sizeof second);
    std::vector<void *> frames;
    // A null answer means that no slab has a free frame left, which ends the loop after 3 + 3
    // frames.
    while (void *frame = mem_cache_allocate(cache)) {
        frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0], first);       // the first slab is used up before the second
    EXPECT_EQ(frames[3], second);
    mem_cache_free(cache, frames[1]);
    EXPECT_EQ(mem_cache_allocate(cache), frames[1]);
    // Both slabs still have frames in use, so neither can be removed and the answer is null.
    EXPECT_EQ(mem_cache_remove_slab(cache), nullptr);
    // frames[3] to frames[5] are the whole of the second slab, so freeing them makes just that
    // slab removable.
    for (int i = 3; i < 6; ++i) {
        mem_cache_free(cache, frames[i]);
    }
    EXPECT_EQ(mem_cache_get_used(cache), 3u);
    EXPECT_EQ(mem_cache_remove_slab(cache), second);   // the busy first slab is skipped
    // Once a slab is removed its addresses no longer belong to the cache, and freeing one is
    // fatal.
    EXPECT_DEATH(mem_cache_free(cache, second), "Invalid slab frame");
    for (int i = 0; i < 3; ++i) {
        mem_cache_free(cache, frames[i]);
    }
    EXPECT_EQ(mem_cache_remove_slab(cache), first);
    mem_cache_destroy(cache);
}

TEST(MemCache, NextUsedVisitsEveryFrameInUseOnce) {
    mem_cache_t *cache = mem_cache_create(16);
    alignas(16) static char slabs[3][160];
    for (auto &slab : slabs) {
        mem_cache_add_slab(cache, slab, sizeof slab);
    }
    std::vector<char *> frames;
    while (void *frame = mem_cache_allocate(cache)) {
        frames.push_back(static_cast<char *>(frame));
    }
    // Three slabs of 160 bytes hold ten 16-byte frames each.
    ASSERT_EQ(frames.size(), 30u);
    std::set<char *> used(frames.begin(), frames.end());
    // Frees ten of the thirty frames, spread over all three slabs, so the walk has to skip gaps;
    // the set keeps the twenty addresses still in use.
    for (size_t i = 0; i < frames.size(); i += 3) {
        mem_cache_free(cache, frames[i]);
        used.erase(frames[i]);
    }
    // Owners' data that looks like free-list links, or is zero, must not fool the walk.
    size_t n = 0;
    for (char *frame : used) {
        // frames[0] was freed in the loop above, so its address is a plausible link to a free
        // frame. Writing it into frames in use checks that the walk does not judge a frame by its
        // contents.
        uint64_t word = n % 3 == 0 ? 0 : n % 3 == 1 ? reinterpret_cast<uintptr_t>(frames[0]) : 0x5A5A5A5A5A5A5A5Aull;
        memcpy(frame, &word, 8);
        ++n;
    }
    std::vector<char *> walked;
    // Null starts the walk and null ends it; in between, each frame returned is the position for
    // the next call.
    for (void *f = mem_cache_next_used(cache, nullptr); f != nullptr; f = mem_cache_next_used(cache, f)) {
        walked.push_back(static_cast<char *>(f));
    }
    // The set is sorted by address, so this demands ascending order as well as every used frame
    // exactly once.
    EXPECT_EQ(walked, std::vector<char *>(used.begin(), used.end()));
    for (char *frame : used) {
        mem_cache_free(cache, frame);
    }
    // Each call gives back one empty slab. With all frames freed the loop removes the three slabs
    // and stops at null, before the cache is destroyed.
    while (mem_cache_remove_slab(cache) != nullptr) {
    }
    mem_cache_destroy(cache);
}

}  // namespace
