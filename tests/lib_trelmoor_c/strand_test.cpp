// Strand systems and strands: file names, the offset map, reads, writes and appends, staleness,
// deletes, the first-data replacement under injected write failures, the user-data upgrade and
// the order iterator on one thread.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_strand_order_iterator.h"
#include "tests/lib_trelmoor_c/strand_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"

namespace strand_test {
namespace {

namespace crash = kestran::test::crash;

// Any failure of stat counts as absent, not only a missing file. widen relies on it to look for
// the temporary index while an upgrade is running.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each test gets its own directory and its own system named "golden", so files that one test
// leaves, removes or damages are not seen by the next.
class StrandTest : public ::testing::Test {
protected:
    StrandTest() : dir_("strand"), system_(dir_.files(), "golden") {}
    // The assertion is fatal on purpose: when SetUp fails fatally, gtest skips the test body, so
    // the bodies may take an open, empty system for granted.
    void SetUp() override { ASSERT_EQ(system_.create_and_open(), ""); }
    std::string file(const std::string &name) const { return dir_.files() + "/" + name; }

    // dir_ has to stay declared before system_. Members are initialised in declaration order, and
    // system_ is built from dir_.files(); on the way out the system is destroyed first, while its
    // directory still exists.
    ShmDir dir_;
    System system_;
};

// ---------------------------------------------------------------------------------------
// Files and the index

TEST_F(StrandTest, FileNamesAndIndexValues) {
    // The heap is "<name>_data.dat"; the index is the stash "<name>_index".
    const std::vector<std::string> files = listing(dir_.files());
    EXPECT_TRUE(std::count(files.begin(), files.end(), "golden_data.dat")) << testing::PrintToString(files);
    EXPECT_TRUE(std::count(files.begin(), files.end(), "golden_index.dat")) << testing::PrintToString(files);
    for (const std::string &f : files) {
        // rfind with position 0 is a starts-with test. Further files whose names extend either
        // prefix pass, and a file of another name fails.
        EXPECT_TRUE(f.rfind("golden_data.dat", 0) == 0 || f.rfind("golden_index", 0) == 0) << f;
    }

    // Each element's value is the heap address of its strand's first data list.
    std::map<std::string, uint64_t> first;
    for (int i = 0; i < 5; ++i) {
        first[key_of(i)] = system_.put(key_of(i), user_of(i), {"first " + std::to_string(i), "second"});
    }
    trm_strand_iterator_t *it = nullptr;
    ASSERT_EQ(text_of(trm_strand_iterator_create(&it, system_.get(), BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                 tlog())),
              "");
    int seen = 0;
    // The step text is empty while the iterator moves without error. An error ends the loop
    // without a message of its own, so a walk cut short shows up below as fewer than five strands
    // seen.
    for (std::string step; step.empty() && !trm_strand_iterator_at_end(it);
         step = text_of(trm_strand_iterator_next(it, tlog()))) {
        const std::string key = text(trm_strand_iterator_get_key(it));
        const uint64_t address = trm_strand_iterator_get_address(it);
        // put returned the address of the strand's first list when it was made, and the index must
        // name that same address.
        EXPECT_EQ(address, first[key]);
        void *data = nullptr;
        uint64_t length = 0, linked = 0;
        ASSERT_EQ(text_of(trm_disk_heap_read_linked(system_->heap, tlog(), address, &data, &length, &linked, nullptr)),
                  "");
        // The last character of the key stands for the id here, which holds because the ids 0 to 4
        // have one digit.
        EXPECT_EQ(std::string(static_cast<char *>(data), length), "first " + key.substr(key.size() - 1));
        // Every strand was made with two lists, so its first list has to link to a second one.
        EXPECT_NE(linked, 0u);
        // The heap hands the data over in memory that the caller must release.
        trm_mem_free(data);
        ++seen;
    }
    trm_strand_iterator_destroy(it);
    EXPECT_EQ(seen, 5);
    uint64_t count = 0;
    EXPECT_EQ(text_of(trm_strand_system_count_strands(system_.get(), tlog(), &count)), "");
    EXPECT_EQ(count, 5u);
    // The heap counts strands, not lists: ten lists are stored here, and the count is five.
    EXPECT_EQ(trm_strand_system_get_heap_strand_count(system_.get()), 5u);
    EXPECT_EQ(trm_strand_system_get_key_width(system_.get()), kKeyWidth);
    EXPECT_EQ(trm_strand_system_get_user_data_length(system_.get()), kUserLength);
    block_t *last = nullptr;
    EXPECT_EQ(text_of(trm_strand_system_get_last_key(system_.get(), tlog(), &last)), "");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(text(last), key_of(4));
    block_destroy(last);
    EXPECT_EQ(text_of(trm_strand_system_verify(system_.get(), true, false, tlog())), "");
}

TEST_F(StrandTest, LeftoverRepairIndexBlocksOpen) {
    ASSERT_EQ(system_.close(), "");
    uint64_t size = 0;
    // This index is empty and well formed, with the same key and value widths as the real one, and
    // the system's own two files are left as they were. Its presence alone has to stop the open.
    ASSERT_EQ(text_of(bplustree_create(nullptr, nullptr, file("golden_index_rec").c_str(), kNodeSize, kKeyWidth,
                                       kUserLength, nullptr, tlog(), &size)),
              "");
    // An error text is the code, a space and the message. Comparing four characters takes in the
    // space, so a longer number that begins with 211 would not match.
    EXPECT_EQ(system_.open().substr(0, 4), "211 ");
    // A failed open still leaves a system object behind. Calls on it answer with a code that tells
    // which part is not open, so callers need no separate null case.
    ASSERT_NE(system_.get(), nullptr);
    EXPECT_FALSE(trm_strand_system_is_open(system_.get()));
    int32_t code = 0;
    EXPECT_EQ(system_.find(key_of(1), &code), nullptr);
    EXPECT_EQ(code, TRM_STRAND_INDEX_NOT_OPEN);
}

TEST_F(StrandTest, MissingHeapLeavesDataClosed) {
    ASSERT_EQ(system_.close(), "");
    ASSERT_EQ(unlink(file("golden_data.dat").c_str()), 0);
    EXPECT_NE(system_.open(), "");
    ASSERT_NE(system_.get(), nullptr);
    EXPECT_FALSE(trm_strand_system_is_open(system_.get()));
    int32_t code = 0;
    EXPECT_EQ(system_.find(key_of(1), &code), nullptr);
    // The index file is still there and only the heap is gone, so the answer names the data; in
    // the test above it was the index.
    EXPECT_EQ(code, TRM_STRAND_DATA_NOT_OPEN);
    Blocks blocks({"x"});
    block_t k = view(key_of(1));
    block_t u = view(user_of(1));
    trm_strand_t *strand = nullptr;
    EXPECT_EQ(code_of(trm_strand_create(system_.get(), &k, &u, blocks.get(), tlog(), &strand)),
              TRM_STRAND_DATA_NOT_OPEN);
    ASSERT_EQ(system_.close(), "");

    // ensure_data puts an empty heap back (and drops the index that named the old data).
    Log log;
    bool created = false;
    EXPECT_EQ(text_of(trm_strand_system_ensure_data(system_.base().c_str(), "golden", kBlockSize, kGrowth, kSpan,
                                                    nullptr, log.get(), &created)),
              "");
    EXPECT_TRUE(created);
    EXPECT_EQ(log.matching("was missing, recreated.").size(), 1u);
    bool data = false;
    EXPECT_EQ(text_of(trm_strand_system_data_exists(system_.base().c_str(), "golden", nullptr, tlog(), &data)), "");
    EXPECT_TRUE(data);
}

TEST_F(StrandTest, FilesAbsentUntilAnyPartExists) {
    ASSERT_EQ(system_.close(), "");
    const std::string base = system_.base();
    EXPECT_FALSE(trm_strand_system_files_absent(base.c_str(), "golden"));
    EXPECT_TRUE(trm_strand_system_files_absent(base.c_str(), "other"));

    // Each of the three parts alone is enough to make the system present.
    const char *parts[] = {"index", "index_rec", "data"};
    for (const char *part : parts) {
        SCOPED_TRACE(part);
        // Each round has a name of its own, such as "one_data", so a part made in one round cannot
        // make the system of the next round look present.
        const std::string name = std::string("one_") + part;
        uint64_t size = 0;
        if (strcmp(part, "data") == 0) {
            rope_t *path = rope_create((base + name + "_data.dat").c_str());
            ASSERT_EQ(text_of(trm_disk_heap_create_file(path, nullptr, kBlockSize, kGrowth, kSpan, tlog(), &size)), "");
            rope_destroy(path);
        } else {
            const std::string index = base + name + "_" + part;
            ASSERT_EQ(text_of(bplustree_create(nullptr, nullptr, index.c_str(), kNodeSize, kKeyWidth, kUserLength,
                                               nullptr, tlog(), &size)),
                      "");
        }
        EXPECT_FALSE(trm_strand_system_files_absent(base.c_str(), name.c_str()));
        bool index = false, data = false;
        EXPECT_EQ(text_of(trm_strand_system_index_exists(base.c_str(), name.c_str(), nullptr, tlog(), &index)), "");
        EXPECT_EQ(text_of(trm_strand_system_data_exists(base.c_str(), name.c_str(), nullptr, tlog(), &data)), "");
        // For "index_rec" both answers are false although the system counts as present. A caller
        // that asks only about the index and the data would miss a leftover repair index.
        EXPECT_EQ(index, strcmp(part, "index") == 0);
        EXPECT_EQ(data, strcmp(part, "data") == 0);
    }
}

// ---------------------------------------------------------------------------------------
// The offset map, reads and writes

std::vector<std::pair<uint64_t, uint64_t>> map_of(const trm_strand_t *strand) {
    // Each pair is the offset where a list starts and the heap address of that list. When the
    // strand is known to its end, a last pair follows whose offset is the total length and whose
    // address is 0.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint64_t i = 0; i < array_get_length(strand->map); ++i) {
        auto *e = static_cast<const trm_strand_map_entry_t *>(array_get_element(strand->map, i));
        out.emplace_back(e->offset, e->address);
    }
    return out;
}

TEST_F(StrandTest, OffsetMapReadsAndWrites) {
    const std::string a(10, 'a'), b(20, 'b'), c(30, 'c');
    trm_strand_t *strand = system_.add(key_of(1), user_of(1), {a, b, c});
    ASSERT_NE(strand, nullptr);
    const auto created = map_of(strand);
    ASSERT_EQ(created.size(), 4u);
    const uint64_t a0 = created[0].second, a1 = created[1].second, a2 = created[2].second;
    // The lists are 10, 20 and 30 bytes long, so they start at 0, 10 and 30. The fourth entry is
    // the end: offset 60, with no list behind it.
    EXPECT_EQ(created, (std::vector<std::pair<uint64_t, uint64_t>>{{0, a0}, {10, a1}, {30, a2}, {60, 0}}));
    EXPECT_NE(a0, 0u);
    uint64_t size = 0;
    bool all = false;
    trm_strand_get_size(strand, &size, &all);
    EXPECT_EQ(size, 60u);
    EXPECT_TRUE(all);
    EXPECT_EQ(trm_strand_get_first_address(strand), a0);

    // A read inside a list returns the whole list and moves the offset to its start.
    struct ReadCase { uint64_t at; uint64_t start; std::string data; int32_t code; };
    // Offset 9 still lies in the first list (0 to 9), 15 in the second (10 to 29) and 59 in the
    // third (30 to 59). Offset 60 is already the end: the read fails and leaves the caller's
    // offset as it was.
    const ReadCase reads[] = {{0, 0, a, 0}, {9, 0, a, 0}, {15, 10, b, 0}, {30, 30, c, 0}, {59, 30, c, 0},
                              {60, 60, "", TRM_STRAND_READ_FAILED}, {1000, 1000, "", TRM_STRAND_READ_FAILED}};
    for (const ReadCase &r : reads) {
        SCOPED_TRACE(r.at);
        uint64_t offset = r.at;
        block_t data;
        // The block starts out empty because the failing cases expect empty text; what a
        // successful read put there is released at the end of each round.
        block_set(&data, nullptr, 0);
        EXPECT_EQ(code_of(trm_strand_read(strand, tlog(), &offset, &data, nullptr)), r.code);
        EXPECT_EQ(text(&data), r.data);
        EXPECT_EQ(offset, r.start);
        block_free_data(&data);
    }

    // Writes must line up with a list and keep its length; the end takes an append.
    struct WriteCase { uint64_t at; size_t length; int32_t code; const char *message; };
    // The strand is 60 bytes long at this point. A write at 10 must bring exactly 20 bytes, so 25
    // is refused; 12 lies inside that list, not at its start; 61 is beyond the end. Only the first
    // case changes data, which is why the later reads expect 20 times 'W' between a and c.
    const WriteCase writes[] = {
        {10, 20, 0, ""},
        {10, 25, TRM_STRAND_INCONSISTENT, "Attempt to write strand data with different alignment."},
        {12, 20, TRM_STRAND_INCONSISTENT, "Attempt to write strand data unaligned."},
        {0, 9, TRM_STRAND_INCONSISTENT, "Attempt to write strand data with different alignment."},
        {61, 5, TRM_STRAND_READ_FAILED, "Attempt to read past end of strand."},
    };
    for (const WriteCase &w : writes) {
        SCOPED_TRACE(w.at);
        const std::string data(w.length, 'W');
        block_t d = view(data);
        const std::string result = text_of(trm_strand_write(strand, tlog(), w.at, &d));
        // Success gives an empty text, so its first three characters are empty as well. The empty
        // message of that case is found in any text, so the next check matters for the refused
        // writes alone.
        EXPECT_EQ(result.substr(0, 3), w.code == 0 ? "" : std::to_string(w.code));
        EXPECT_NE(result.find(w.message), std::string::npos) << result;
    }
    const std::string appended(7, 'd');
    block_t d = view(appended);
    EXPECT_EQ(text_of(trm_strand_write(strand, tlog(), 60, &d)), "");
    const auto after = map_of(strand);
    ASSERT_EQ(after.size(), 5u);
    // The append turns the old end entry {60, 0} into the entry of the new list by giving it an
    // address, and a new end entry follows at 60 + 7 = 67. The entries before it keep their
    // offsets.
    EXPECT_EQ(after[3].first, 60u);
    EXPECT_NE(after[3].second, 0u);
    EXPECT_EQ(after[4], (std::pair<uint64_t, uint64_t>{67, 0}));
    EXPECT_EQ(read_all(strand), a + std::string(20, 'W') + c + appended);
    trm_strand_close(strand);

    // Opened by key the strand knows only its first address until it has been read.
    strand = system_.find(key_of(1));
    ASSERT_NE(strand, nullptr);
    EXPECT_EQ(map_of(strand), (std::vector<std::pair<uint64_t, uint64_t>>{{0, a0}}));
    trm_strand_get_size(strand, &size, &all);
    // The size covers only what the map knows so far, which is nothing past offset 0. The flag has
    // to be read along with it: while it is false, the number is not the strand's length.
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(all);
    EXPECT_EQ(text(trm_strand_get_user_data(strand)), user_of(1));
    // An append to a strand known only in part still finds the end first.
    EXPECT_EQ(text_of(trm_strand_write(strand, tlog(), 67, &d)), "");
    std::vector<uint64_t> lengths;
    EXPECT_EQ(read_all(strand, &lengths), a + std::string(20, 'W') + c + appended + appended);
    EXPECT_EQ(lengths, (std::vector<uint64_t>{10, 20, 30, 7, 7}));
    trm_strand_close(strand);

    int32_t code = 0;
    EXPECT_EQ(system_.find(key_of(2), &code), nullptr);
    EXPECT_EQ(code, TRM_STRAND_NO_KEY);
}

TEST_F(StrandTest, WritesAtTheEndOfAPartlyKnownStrand) {
    // A write at the start of the last known list learns the list's length before it writes.
    system_.put(key_of(3), user_of(3), {"0123456789", "abcdefghij"});
    trm_strand_t *strand = system_.find(key_of(3));
    ASSERT_NE(strand, nullptr);
    const std::string same(10, 'S');
    block_t d = view(same);
    // The data is ten bytes, the length of each of the two lists, so both writes replace a list in
    // full. The second one starts at 10, an offset that the map did not hold when the strand was
    // opened.
    EXPECT_EQ(text_of(trm_strand_write(strand, tlog(), 0, &d)), "");
    EXPECT_EQ(text_of(trm_strand_write(strand, tlog(), 10, &d)), "");
    EXPECT_EQ(read_all(strand), same + same);
    trm_strand_close(strand);
}

TEST_F(StrandTest, EveryOperationOnAnOldStrandIsStaleAfterFilesReopen) {
    trm_strand_t *strand = system_.add(key_of(1), user_of(1), {"abc", "def"});
    ASSERT_NE(strand, nullptr);
    trm_strand_iterator_t *it = nullptr;
    ASSERT_EQ(text_of(trm_strand_iterator_create(&it, system_.get(), BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                 tlog())),
              "");
    ASSERT_EQ(text_of(trm_strand_system_close_files(system_.get(), tlog())), "");
    EXPECT_FALSE(trm_strand_system_is_open(system_.get()));
    // The files are closed and opened again under the same system object, so the strand and the
    // iterator still refer to a live system. It is open again when they are asked: what makes them
    // stale is the reopening, not a system that is closed.
    ASSERT_EQ(text_of(trm_strand_system_open_files(system_.get(), nullptr, tlog())), "");
    EXPECT_TRUE(trm_strand_system_is_open(system_.get()));

    EXPECT_TRUE(trm_strand_is_stale(strand));
    uint64_t offset = 0;
    block_t data;
    block_set(&data, nullptr, 0);
    const std::string three = "xyz";
    block_t d = view(three);
    const std::string key = key_of(9), user = user_of(9);
    block_t k = view(key), u = view(user);
    EXPECT_EQ(code_of(trm_strand_read(strand, tlog(), &offset, &data, nullptr)), TRM_STRAND_STALE);
    // read_all gives a failure as the word "error" and its code, so this is the same stale answer
    // in text form.
    EXPECT_EQ(read_all(strand), "error 371");
    EXPECT_EQ(code_of(trm_strand_write(strand, tlog(), 0, &d)), TRM_STRAND_STALE);
    EXPECT_EQ(code_of(trm_strand_update_user_data(strand, &u, nullptr, false, tlog())), TRM_STRAND_STALE);
    EXPECT_EQ(code_of(trm_strand_update_first_data(strand, &k, &u, &d, tlog(), false)), TRM_STRAND_STALE);
    bool deleted = false;
    // A stale delete leaves the flag false and the strand object alive. The caller still owns it,
    // which is why it can be asked for its key below and has to be closed there.
    EXPECT_EQ(code_of(trm_strand_delete(strand, tlog(), &deleted)), TRM_STRAND_STALE);
    EXPECT_FALSE(deleted);
    // What it still knows of itself stays readable.
    EXPECT_EQ(text(trm_strand_get_key(strand)), key_of(1));
    EXPECT_EQ(text(trm_strand_get_user_data(strand)), user_of(1));
    trm_strand_close(strand);

    EXPECT_TRUE(trm_strand_iterator_is_stale(it));
    // A stale iterator reports that it is at its end, so a loop that tests only for the end stops
    // instead of spinning. The reason comes out through the stale error of the next step.
    EXPECT_TRUE(trm_strand_iterator_at_end(it));
    EXPECT_EQ(code_of(trm_strand_iterator_next(it, tlog())), TRM_STRAND_STALE);
    trm_strand_t *opened = nullptr;
    EXPECT_EQ(code_of(trm_strand_iterator_open_strand(it, &opened)), TRM_STRAND_STALE);
    trm_strand_iterator_destroy(it);

    // The data itself is untouched.
    EXPECT_EQ(system_.fetch(key_of(1)), user_of(1) + "|abcdef");
}

TEST_F(StrandTest, UserDataAndFirstListUpdatedInPlace) {
    system_.put(key_of(1), user_of(1), {"0123456789", "rest"});
    trm_strand_t *strand = system_.find(key_of(1));
    ASSERT_NE(strand, nullptr);
    // An update in place cannot change the length of a list: the first list has ten bytes, so
    // "first" fits and "wrong", one byte short, has to be refused.
    const std::string user = user_of(1, 7), first(10, 'F'), wrong(9, 'F');
    block_t u = view(user), f = view(first), w = view(wrong);
    const std::string refused = text_of(trm_strand_update_user_data(strand, &u, &w, false, tlog()));
    EXPECT_EQ(refused, "391 Attempt to update user data with incorrect size.");
    // Refused as a whole: the user data did not change either.
    EXPECT_EQ(system_.fetch(key_of(1)), user_of(1) + "|0123456789rest");
    EXPECT_EQ(text_of(trm_strand_update_user_data(strand, &u, &f, false, tlog())), "");
    EXPECT_EQ(text(trm_strand_get_user_data(strand)), user);
    trm_strand_close(strand);
    // The strand object shows the new user data at once; the reopen proves that both the user data
    // in the index and the first list in the heap reached the files.
    ASSERT_EQ(system_.reopen(), "");
    EXPECT_EQ(system_.fetch(key_of(1)), user + "|" + first + "rest");
}

TEST_F(StrandTest, DeleteRemovesStrandAndItsChain) {
    system_.put(key_of(1), user_of(1), {"one", "two", "three"});
    const uint64_t before = trm_disk_heap_get_initial_count(system_->heap);
    trm_strand_t *strand = system_.find(key_of(1));
    ASSERT_NE(strand, nullptr);
    bool deleted = false;
    // Delete takes the strand object with it when it sets the flag, so no close follows here. A
    // close after this would work on an object that is already gone.
    EXPECT_EQ(text_of(trm_strand_delete(strand, tlog(), &deleted)), "");
    EXPECT_TRUE(deleted);
    EXPECT_EQ(system_.fetch(key_of(1)), "error 231");
    // The count falls by one although three lists went away, since it counts first lists only.
    EXPECT_EQ(trm_disk_heap_get_initial_count(system_->heap), before - 1);
    EXPECT_EQ(text_of(trm_strand_system_verify(system_.get(), true, false, tlog())), "");
}

// What a crash can leave: data lists stored and blocks allocated that no element reaches. The
// reclaim gives back exactly those, every strand still reads back, and a second reclaim finds
// nothing. A live list in free space (a damaged heap) makes it give back nothing.
TEST_F(StrandTest, ReclaimGivesBackTheBlocksNoElementReaches) {
    const std::string long_part(1000, 'x');
    // The middle list of 1000 bytes gives each strand a larger list to keep, so a reclaim that
    // took blocks of a live strand would show in the data read back below.
    for (uint64_t id = 1; id <= 3; ++id) system_.put(key_of(id), user_of(id), {"first", long_part, "third"});
    ASSERT_EQ(system_.flush(), "");
    trm_disk_heap_t *heap = system_->heap;
    uint64_t free_before = 0;
    ASSERT_EQ(text_of(trm_disk_heap_count_free(heap, tlog(), &free_before)), "");

    // A chain of two lists stored but never indexed, and blocks taken but never written.
    uint64_t orphan = 0;
    // The link is 0, so this list starts as a chain of one; the incremental store then hangs
    // "tail" on it. No element in the index is made for it.
    ASSERT_EQ(text_of(trm_disk_heap_store(heap, tlog(), long_part.data(), long_part.size(), 0, &orphan)), "");
    uint64_t last = orphan;
    ASSERT_EQ(text_of(trm_disk_heap_store_incremental(heap, tlog(), &last, "tail", 4)), "");
    uint64_t taken = 0;
    uint32_t count = 0;
    ASSERT_EQ(text_of(trm_disk_heap_allocate(heap, true, tlog(), 3, false, &taken, &count)), "");
    ASSERT_EQ(system_.flush(), "");
    uint64_t free_leaked = 0;
    ASSERT_EQ(text_of(trm_disk_heap_count_free(heap, tlog(), &free_leaked)), "");
    // There has to be a real leak, or a reclaim that does nothing would pass. It also keeps the
    // unsigned difference free_before - free_leaked from wrapping around.
    ASSERT_LT(free_leaked, free_before);

    uint64_t reclaimed = 0;
    ASSERT_EQ(text_of(trm_strand_system_reclaim(system_.get(), tlog(), &reclaimed)), "");
    // The result is counted in blocks and has to match exactly: fewer would leave a leak, more
    // would mean that blocks of a live strand were given away.
    EXPECT_EQ(reclaimed, free_before - free_leaked);
    uint64_t free_after = 0;
    ASSERT_EQ(text_of(trm_disk_heap_count_free(heap, tlog(), &free_after)), "");
    EXPECT_EQ(free_after, free_before);
    ASSERT_EQ(system_.reopen(), "");   // what was given back is on disk
    // The heap is taken from the system again because the pointer fetched before the reopen
    // belongs to the heap that was closed.
    ASSERT_EQ(text_of(trm_disk_heap_count_free(system_->heap, tlog(), &free_after)), "");
    EXPECT_EQ(free_after, free_before);
    for (uint64_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(system_.fetch(key_of(id)), user_of(id) + "|first" + long_part + "third") << id;
    }
    EXPECT_EQ(text_of(trm_strand_system_verify(system_.get(), true, false, tlog())), "");
    ASSERT_EQ(text_of(trm_strand_system_reclaim(system_.get(), tlog(), &reclaimed)), "");
    EXPECT_EQ(reclaimed, 0u);

    // Strand 2's first list freed behind its element's back: nothing is given back.
    trm_strand_t *two = system_.find(key_of(2));
    ASSERT_NE(two, nullptr);
    const uint64_t first = trm_strand_get_first_address(two);
    trm_strand_close(two);
    // Two more blocks are leaked first, so the reclaim does have something to find. Its answer of
    // 0 then shows that it refused, not that there was nothing to give back.
    ASSERT_EQ(text_of(trm_disk_heap_allocate(system_->heap, true, tlog(), 2, false, &taken, &count)), "");
    // The heap frees the chain without the index being told, so the element of key 2 now names a
    // list that lies in free space.
    ASSERT_EQ(text_of(trm_disk_heap_delete(system_->heap, tlog(), first)), "");
    uint64_t free_damaged = 0;
    ASSERT_EQ(text_of(trm_disk_heap_count_free(system_->heap, tlog(), &free_damaged)), "");
    EXPECT_NE(text_of(trm_strand_system_reclaim(system_.get(), tlog(), &reclaimed)), "");
    EXPECT_EQ(reclaimed, 0u);
    ASSERT_EQ(text_of(trm_disk_heap_count_free(system_->heap, tlog(), &free_after)), "");
    // The free count is compared as well as the reported number, so blocks given back before the
    // error was noticed would be caught.
    EXPECT_EQ(free_after, free_damaged);
}

// A deletion cut short can leave the deleted strand's first list whole in free space (the free
// list kept, the zeros lost). Once a later strand's list lies where the old first list's link
// points, a repair would take the old chain up again over it. The reclaim after the crash
// zeroes that first list: the repair finds the later strand alone.
TEST_F(StrandTest, ReclaimZeroesTheFirstListOfADeletedStrandLeftInFreeSpace) {
    trm_strand_t *doomed = system_.add(key_of(1), user_of(1), {first_list(key_of(1), user_of(1), "old"), std::string(100, 'b')});
    ASSERT_NE(doomed, nullptr);
    const uint64_t first = trm_strand_get_first_address(doomed);
    ASSERT_EQ(system_.flush(), "");
    trm_disk_heap_t *heap = system_->heap;
    std::string header(kBlockSize, '\0');
    // The block is copied while the strand still exists. After the delete its contents are gone
    // from the heap, and this copy, link included, is what gets put back to stand for the lost
    // zeros.
    ASSERT_EQ(text_of(trm_disk_heap_raw_read(heap, tlog(), first, kBlockSize, false, DH_KIND_DATA, header.data(),
                                             nullptr, nullptr)),
              "");
    bool deleted = false;
    ASSERT_EQ(text_of(trm_strand_delete(doomed, tlog(), &deleted)), "");
    ASSERT_TRUE(deleted);
    // What the power cut kept: the blocks free, the first list's block as it was.
    ASSERT_EQ(text_of(trm_disk_heap_raw_write(heap, tlog(), first, DH_KIND_DATA, header.data(), kBlockSize)), "");
    // The raw write went round the free list: the block stays free but again holds what looks like
    // a live first list. The index has no element for it.
    ASSERT_EQ(system_.flush(), "");

    uint64_t reclaimed = 0;
    ASSERT_EQ(text_of(trm_strand_system_reclaim(system_.get(), tlog(), &reclaimed)), "");
    EXPECT_EQ(reclaimed, 0u) << "the blocks were free already";
    // The buffer is filled with 'x' so that a read which stored nothing could not pass for a block
    // of zeros.
    std::string after(kBlockSize, 'x');
    ASSERT_EQ(text_of(trm_disk_heap_raw_read(heap, tlog(), first, kBlockSize, false, DH_KIND_DATA, after.data(),
                                             nullptr, nullptr)),
              "");
    EXPECT_EQ(after, std::string(kBlockSize, '\0'));

    // The next strand's second list takes the place the old link names.
    const std::vector<std::string> parts{first_list(key_of(2), user_of(2), "new"), std::string(40, 'B')};
    trm_strand_t *next = system_.add(key_of(2), user_of(2), parts);
    ASSERT_NE(next, nullptr);
    trm_strand_close(next);
    ASSERT_EQ(system_.flush(), "");
    ASSERT_EQ(run_repair(system_, tlog()), "");
    ASSERT_EQ(system_.reopen(), "");
    // Had the old first list survived, the repair would have found this key again, with a chain
    // that runs on into the second list of strand 2.
    EXPECT_EQ(system_.fetch(key_of(1)), "error " + std::to_string(TRM_STRAND_NO_KEY));
    EXPECT_EQ(system_.fetch(key_of(2)), user_of(2) + "|" + parts[0] + parts[1]);
}

TEST_F(StrandTest, DeletingAStrandWhoseElementMovedIsInconsistent) {
    system_.put(key_of(1), user_of(1), {"first", "second"});
    trm_strand_t *one = system_.find(key_of(1));
    // Two objects are open on one strand, and each remembers the first address that it saw when it
    // was opened.
    trm_strand_t *two = system_.find(key_of(1));
    ASSERT_TRUE(one != nullptr && two != nullptr);
    // Through the first object the element is replaced; the second still names the old one.
    const std::string key = key_of(1), user = user_of(1, 1), first = "FIRST";
    block_t k = view(key), u = view(user), f = view(first);
    ASSERT_EQ(text_of(trm_strand_update_first_data(one, &k, &u, &f, tlog(), false)), "");
    bool deleted = false;
    // The key still has an element, but that element names another first list than this object
    // does. Deleting by key alone would remove the replacement. Unlike the stale case, this
    // failure does close the object and sets the flag, so only the other one is closed below.
    EXPECT_EQ(text_of(trm_strand_delete(two, tlog(), &deleted)), "391 Inconsistent strand.");
    EXPECT_TRUE(deleted);   // and closed
    // The replacement is not touched.
    EXPECT_EQ(system_.fetch(key_of(1)), user + "|FIRSTsecond");
    trm_strand_close(one);
}

// ---------------------------------------------------------------------------------------
// Replacing the first data list

TEST_F(StrandTest, FirstDataReplacementMovesLaterOffsets) {
    system_.put(key_of(1), user_of(1), {"0123456789", "abc", "defg"});
    trm_strand_t *strand = system_.find(key_of(1));
    ASSERT_NE(strand, nullptr);
    const std::string key = key_of(2), user = user_of(2), longer = "0123456789ABCDE", shorter = "xy";
    block_t k = view(key), u = view(user), l = view(longer), s = view(shorter);
    // The last argument says whether the first list may change its size. With false, 15 bytes in
    // place of 10 are refused before anything is changed.
    EXPECT_EQ(text_of(trm_strand_update_first_data(strand, &k, &u, &l, tlog(), false)),
              "361 Old first data is a different size.");
    // Besides showing that the refusal left the data alone, reading the whole strand fills its
    // offset map, so the entries checked next cover all three lists and the end.
    EXPECT_EQ(read_all(strand), "0123456789abcdefg");
    ASSERT_EQ(text_of(trm_strand_update_first_data(strand, &k, &u, &l, tlog(), true)), "");
    EXPECT_EQ(text(trm_strand_get_key(strand)), key);
    const auto grown = map_of(strand);
    ASSERT_EQ(grown.size(), 4u);
    // The lists were 10, 3 and 4 bytes long and started at 0, 10 and 13, with the end at 17. The
    // first one grows by 5 to 15 bytes, so every later offset moves by 5: 15, 18 and 22.
    EXPECT_EQ(grown[1].first, 15u);
    EXPECT_EQ(grown[2].first, 18u);
    EXPECT_EQ(grown[3], (std::pair<uint64_t, uint64_t>{22, 0}));
    // Offset 16 was inside "defg" before the replacement and is inside "abc" (15 to 17) after it,
    // so a map that had not been moved would return the wrong list.
    uint64_t offset = 16;
    block_t data;
    block_set(&data, nullptr, 0);
    EXPECT_EQ(text_of(trm_strand_read(strand, tlog(), &offset, &data, nullptr)), "");
    EXPECT_EQ(text(&data), "abc");
    EXPECT_EQ(offset, 15u);
    block_free_data(&data);
    ASSERT_EQ(text_of(trm_strand_update_first_data(strand, &k, &u, &s, tlog(), true)), "");
    // The shift works downwards too: from 15 bytes to 2, the second list moves from 15 to 2.
    EXPECT_EQ(map_of(strand)[1].first, 2u);
    trm_strand_close(strand);

    EXPECT_EQ(system_.fetch(key_of(1)), "error 231");
    EXPECT_EQ(system_.fetch(key_of(2)), user + "|xyabcdefg");
    uint64_t count = 0;
    EXPECT_EQ(text_of(trm_strand_system_count_strands(system_.get(), tlog(), &count)), "");
    // The replacement also changed the key, which puts in one element and takes out another. A
    // count of 2 would mean that the old element was left behind.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(text_of(trm_strand_system_verify(system_.get(), true, false, tlog())), "");
}

TEST_F(StrandTest, FirstDataReplacementNeedsTwoLists) {
    // With a single list there is no second one for the new first list to link to. "ONLY" is as
    // long as "only", so the size check does not get in the way.
    system_.put(key_of(1), user_of(1), {"only"});
    trm_strand_t *strand = system_.find(key_of(1));
    ASSERT_NE(strand, nullptr);
    const std::string key = key_of(1), user = user_of(1), first = "ONLY";
    block_t k = view(key), u = view(user), f = view(first);
    // The map learns where the (absent) second list starts: the end, address 0. The
    // replacement then links to nothing.
    EXPECT_EQ(text_of(trm_strand_update_first_data(strand, &k, &u, &f, tlog(), false)), "");
    EXPECT_EQ(read_all(strand), "ONLY");
    trm_strand_close(strand);
}

// Every write, sync and rename of the call fails once (EIO, then ENOSPC), each run on a fresh
// system: whatever fails, the strand reads back whole under its old or its new key, in this
// process and after a reopen.
TEST(StrandFaultTest, FirstDataReplacementFailureKeepsTheStrand) {
    const std::string body1 = std::string(300, '1'), body2 = std::string(200, '2');
    const std::string old_first = first_list(key_of(1), user_of(1), std::string(100, 'o'));
    const std::string new_first = first_list(key_of(2), user_of(2), std::string(100, 'n'));
    const std::string old_view = user_of(1) + "|" + old_first + body1 + body2;
    const std::string new_view = user_of(2) + "|" + new_first + body1 + body2;

    // One run makes a fresh system, lets the call numbered "at" fail during the replacement and
    // returns how many calls there were. With 0 no call fails, which gives the count for the
    // sweep. Since each run starts from the same state, a number means the same call in every run.
    auto run = [&](uint64_t at, crash::Action action, std::string *error) -> uint64_t {
        ShmDir dir("strand-fault");
        System system(dir.files(), "fault");
        EXPECT_EQ(system.create_and_open(), "");
        system.put(key_of(1), user_of(1), {old_first, body1, body2});
        // The setup is flushed before the harness is armed, so its writes are neither counted nor
        // failed as part of the replacement.
        EXPECT_EQ(system.flush(), "");
        trm_strand_t *strand = system.find(key_of(1));
        EXPECT_NE(strand, nullptr);
        uint64_t got = 0;
        EXPECT_EQ(read_all(strand), old_first + body1 + body2);
        const std::string key = key_of(2), user = user_of(2);
        block_t k = view(key), u = view(user), f = view(new_first);
        crash::arm({dir.files(), at, action, at});
        *error = text_of(trm_strand_update_first_data(strand, &k, &u, &f, tlog(), false));
        got = crash::calls();
        const bool fired = crash::fired();
        // The count and the fired flag are taken first, and then the harness is disarmed, so the
        // fetches and the reopen below run on a working disk.
        crash::disarm();
        trm_strand_close(strand);
        // A fault that was never reached would make its run look like a pass without testing
        // anything.
        if (at != 0) {
            EXPECT_TRUE(fired) << at;
        }
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "in process" : "after reopen");
            const std::string old_now = system.fetch(key_of(1));
            const std::string new_now = system.fetch(key_of(2));
            // The returned error decides which key must hold the strand. A fault can also be one
            // that the replacement gets over; then it reports success and the new key has to be
            // there. Either way exactly one of the two keys answers, so both present or both
            // missing is a failure.
            if (error->empty()) {
                EXPECT_EQ(new_now, new_view);
                EXPECT_EQ(old_now, "error 231");
            } else {
                EXPECT_EQ(old_now, old_view) << "at " << at << ": " << *error;
                EXPECT_EQ(new_now, "error 231") << "at " << at << ": " << *error;
            }
            if (pass == 0) {
                // The first pass looks at the state in memory; the second sees what a new open
                // finds in the files.
                EXPECT_EQ(system.reopen(), "");
            }
        }
        return got;
    };

    std::string error;
    const uint64_t calls = run(0, crash::Action::fail_eio, &error);
    ASSERT_EQ(error, "");
    // The sweep below runs from 1 to this number, so a count near zero would leave it almost
    // nothing to try.
    ASSERT_GT(calls, 2u);
    for (crash::Action action : {crash::Action::fail_eio, crash::Action::fail_enospc}) {
        int failures = 0;
        for (uint64_t at = 1; at <= calls; ++at) {
            run(at, action, &error);
            failures += error.empty() ? 0 : 1;
        }
        // At least one fault of each kind has to surface as an error, or the branch that expects
        // the old strand would not have been exercised.
        EXPECT_GT(failures, 0);
    }
}

// From a seeded call on, every write and sync of the replacement fails: when the new element
// was committed and neither the old one's removal nor its own could follow, the call fails and
// the new list stays allocated under it. The next strand, made once the disk works again and the
// system is reopened, gets other blocks, and every element of either key reads back whole.
TEST(StrandFaultTest, FirstDataReplacementThatCannotUndoKeepsTheNewList) {
    const std::string body = std::string(300, 'b');
    const std::string old_first = first_list(key_of(1), user_of(1), std::string(100, 'o'));
    const std::string new_first = first_list(key_of(2), user_of(2), std::string(100, 'n'));
    // This list has the same length as the new first list, so it could be placed in the same
    // blocks if those had been freed.
    const std::string other = first_list(key_of(3), user_of(3), std::string(100, 'x'));
    auto run = [&](uint64_t at, bool *both_elements) -> uint64_t {
        ShmDir dir("strand-undo");
        System system(dir.files(), "undo");
        EXPECT_EQ(system.create_and_open(), "");
        system.put(key_of(1), user_of(1), {old_first, body});
        EXPECT_EQ(system.flush(), "");
        trm_strand_t *strand = system.find(key_of(1));
        EXPECT_EQ(read_all(strand), old_first + body);
        const std::string key = key_of(2), user = user_of(2);
        block_t k = view(key), u = view(user), f = view(new_first);
        // Here the disk stays broken from the chosen call on, so the steps that would undo the
        // replacement fail too. In the test above only a single call failed.
        crash::arm({dir.files(), at, crash::Action::fail_eio_from, 0});
        const std::string error = text_of(trm_strand_update_first_data(strand, &k, &u, &f, tlog(), false));
        const uint64_t calls = crash::calls();
        crash::disarm();
        trm_strand_close(strand);
        // A failed commit leaves the index detached: the owner reopens once the disk works.
        system.reopen();
        const std::string old_now = system.fetch(key_of(1)), new_now = system.fetch(key_of(2));
        *both_elements = !error.empty() && new_now.rfind("error", 0) != 0;
        // This store is the real check: had the new list been freed while an element still named
        // it, these lists could take its blocks, and the fetch of key 2 below would return their
        // bytes.
        system.put(key_of(3), user_of(3), {other, std::string(300, 'y')});
        EXPECT_EQ(system.fetch(key_of(3)), user_of(3) + "|" + other + std::string(300, 'y'));
        // Text that begins with "error" means that the key was not found. Depending on the call
        // where the disk broke, either key or both may be present, so each is checked only if it
        // is there, and then it must read back whole.
        if (new_now.rfind("error", 0) != 0) {
            EXPECT_EQ(system.fetch(key_of(2)), user_of(2) + "|" + new_first + body) << "from call " << at;
        }
        if (old_now.rfind("error", 0) != 0) {
            EXPECT_EQ(system.fetch(key_of(1)), user_of(1) + "|" + old_first + body) << "from call " << at;
        }
        return calls;
    };
    bool both = false;
    const uint64_t calls = run(0, &both);
    ASSERT_GT(calls, 2u);
    int kept = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        run(at, &both);
        // Counts the runs in which the call reported an error and the new key could still be
        // found. Without one such run the case this test is made for did not come up.
        kept += both ? 1 : 0;
    }
    EXPECT_GT(kept, 0) << "no call left the new element in place after a failure";
}

// ---------------------------------------------------------------------------------------
// User-data upgrade

struct UpgradeWatch {
    // The path has no ".dat" at the end; the checks add it.
    std::string temporary;
    bool seen = false;
};
// The conversion callback receives two blocks and a log, with no place for a context of the
// caller, so the watch reaches it through this pointer. It is null outside the upgrade test, and
// widen then skips the check.
UpgradeWatch *upgrade_watch = nullptr;

errstack_t *widen(const block_t *from, block_t *to, log_t *) {
    if (upgrade_watch != nullptr && !upgrade_watch->seen) {
        // Looked up from inside the conversion, because the temporary index exists only while the
        // upgrade runs. Once seen, the flag stays set and the file is not looked for again.
        upgrade_watch->seen = exists(upgrade_watch->temporary + ".dat");
    }
    // The whole target is filled before the old bytes are copied over its start, so no byte is
    // left unset. The copy uses the old length, and so needs a target at least that long.
    memset(block_get_address(to), '+', block_get_length(to));
    memcpy(block_get_address(to), block_get_address(from), block_get_length(from));
    return nullptr;
}

TEST_F(StrandTest, UpgradeKeepsEveryStrand) {
    constexpr int kStrands = 300;
    for (int i = 0; i < kStrands; ++i) {
        system_.put(key_of(i), user_of(i), {"body " + std::to_string(i), std::string(i % 50 + 1, 'z')});
    }
    // Opened before the upgrade and held across it, to show that a strand from the old index is
    // recognised as stale afterwards.
    trm_strand_t *held = system_.find(key_of(1));
    UpgradeWatch watch{file("golden_index_user_data_upgrade")};
    upgrade_watch = &watch;
    uint32_t node_size = 0;
    // The open strand sees the replaced index as a change.
    EXPECT_EQ(text_of(trm_strand_system_upgrade_user_data(system_.get(), nullptr, nullptr, &node_size, 24, 64, 64,
                                                          tlog(), "test upgrade", &widen)),
              "");
    // The watch is a local variable of this test, so the global pointer to it is cleared before
    // the test can end.
    upgrade_watch = nullptr;
    EXPECT_TRUE(watch.seen);
    EXPECT_FALSE(exists(watch.temporary + ".dat"));
    EXPECT_GE(node_size, kNodeSize);
    EXPECT_TRUE(trm_strand_is_stale(held));
    trm_strand_close(held);
    EXPECT_EQ(trm_strand_system_get_user_data_length(system_.get()), 24u);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kStrands; ++i) {
            // The user data grows from 8 to 24 bytes, which leaves the old 8 followed by 16 times
            // '+'. The heap data must come back as it was stored.
            ASSERT_EQ(system_.fetch(key_of(i)),
                      user_of(i) + std::string(16, '+') + "|body " + std::to_string(i) + std::string(i % 50 + 1, 'z'))
                << i;
        }
        // The first pass reads through the system that did the upgrade, the second through the
        // files. The last reopen leaves it open for the verify.
        ASSERT_EQ(system_.reopen(), "");
    }
    EXPECT_EQ(text_of(trm_strand_system_verify(system_.get(), true, false, tlog())), "");
}

// ---------------------------------------------------------------------------------------
// The order iterator on one thread

TEST_F(StrandTest, OrderIteratorHandsOutHeapOrder) {
    // Keys created in falling order: key order is the reverse of heap order.
    std::map<uint64_t, std::string> by_address;
    for (int i = 9; i >= 0; --i) {
        const std::string key = key_of(i % 5);   // two strands per key
        // put returns the first address, and a std::map is sorted by its key, so walking
        // by_address gives the order that the iterator is expected to follow.
        by_address[system_.put(key, user_of(i), {"strand " + std::to_string(i), "tail"})] = "strand " + std::to_string(i);
    }
    trm_strand_order_iterator_t *order = nullptr;
    ASSERT_EQ(text_of(trm_strand_order_iterator_create(system_.get(), tlog(), &order)), "");
    EXPECT_EQ(trm_strand_order_iterator_get_count(order), 10u);
    // Asking for the next address takes nothing: the full walk below still begins with this
    // strand.
    EXPECT_EQ(trm_strand_order_iterator_get_next_address(order), by_address.begin()->first);

    // A strand deleted after the snapshot is skipped and logged.
    const uint64_t deleted_address = std::next(by_address.begin(), 3)->first;
    {
        trm_strand_iterator_t *it = nullptr;
        ASSERT_EQ(text_of(trm_strand_iterator_create(&it, system_.get(), BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD,
                                                     nullptr, tlog())),
                  "");
        // Two strands share each key, so a find by key could open the wrong one. The walk compares
        // addresses to reach the strand meant to be deleted.
        while (!trm_strand_iterator_at_end(it) && trm_strand_iterator_get_address(it) != deleted_address) {
            ASSERT_EQ(text_of(trm_strand_iterator_next(it, tlog())), "");
        }
        trm_strand_t *strand = nullptr;
        ASSERT_EQ(text_of(trm_strand_iterator_open_strand(it, &strand)), "");
        trm_strand_iterator_destroy(it);
        bool deleted = false;
        ASSERT_EQ(text_of(trm_strand_delete(strand, tlog(), &deleted)), "");
        ASSERT_TRUE(deleted);
    }

    Log log;
    std::vector<uint64_t> addresses;
    std::vector<uint64_t> positions;
    for (;;) {
        trm_strand_t *strand = nullptr;
        uint64_t position = 0;
        ASSERT_EQ(text_of(trm_strand_order_iterator_next_strand(order, log.get(), &strand, &position)), "");
        // No error together with a null strand is the sign that the walk is over.
        if (strand == nullptr) break;
        const uint64_t address = trm_strand_get_first_address(strand);
        addresses.push_back(address);
        positions.push_back(position);
        // An address that was not recorded above would give an empty entry here, and the
        // comparison would fail.
        EXPECT_EQ(read_all(strand), by_address[address] + "tail");
        trm_strand_order_iterator_set_value_at(order, position, address * 2);
        trm_strand_close(strand);
    }
    std::vector<uint64_t> expected;
    for (const auto &[address, body] : by_address) {
        if (address != deleted_address) expected.push_back(address);
    }
    EXPECT_EQ(addresses, expected);
    // Positions are places in the snapshot, not a count of the strands handed out, so the deleted
    // strand leaves a gap at 3.
    EXPECT_EQ(positions, (std::vector<uint64_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(log.matching("Strand at 3 has been deleted.").size(), 1u);
    // The skipped strand counts as taken too: nine were handed out, ten are used up.
    EXPECT_EQ(trm_strand_order_iterator_get_taken(order), 10u);
    EXPECT_EQ(trm_strand_order_iterator_get_next_address(order), ~uint64_t{0});
    uint64_t position = 0;
    EXPECT_EQ(trm_strand_order_iterator_next(order, &position), nullptr);
    EXPECT_EQ(position, 10u);

    // Values by (key, address): the key must match as well.
    const uint64_t a = addresses[0];
    // Finds the key that the snapshot holds for an address. The entry of the deleted strand is
    // still among them, so its key can be looked up as well.
    auto owner_of = [&](uint64_t address) {
        for (uint64_t i = 0; i < trm_strand_order_iterator_get_count(order); ++i) {
            auto *e = static_cast<trm_strand_order_entry_t *>(array_get_element(order->entries, i));
            if (e->address == address) return text(&e->key);
        }
        return std::string();
    };
    const std::string owner = owner_of(a);
    const std::string deleted_owner = owner_of(deleted_address);
    block_t dk = view(deleted_owner);
    block_t k = view(owner);
    EXPECT_EQ(trm_strand_order_iterator_get_value(order, &k, a, &position), a * 2);
    EXPECT_EQ(position, 0u);
    // A key that does exist in the snapshot but does not own address a, so the lookup has to fail
    // on the pairing and not because the key is unknown.
    const std::string other = owner == key_of(1) ? key_of(2) : key_of(1);
    block_t o = view(other);
    EXPECT_EQ(trm_strand_order_iterator_get_value(order, &o, a, &position), ~uint64_t{0});
    EXPECT_EQ(position, ~uint64_t{0});
    // The deleted strand was skipped, so no value was set for it, but its entry is still found at
    // 3. The position tells this case from an unknown pair, where it is all ones as well.
    EXPECT_EQ(trm_strand_order_iterator_get_value(order, &dk, deleted_address, &position), ~uint64_t{0});
    EXPECT_EQ(position, 3u);
    EXPECT_TRUE(trm_strand_order_iterator_set_value(order, &k, a, 5));
    EXPECT_FALSE(trm_strand_order_iterator_set_value(order, &o, a, 5));
    // Still 5 after the refused set with the wrong key, which also carried 5; the value a * 2
    // stored during the walk has been replaced.
    EXPECT_EQ(trm_strand_order_iterator_get_value(order, &k, a, &position), 5u);
    trm_strand_order_iterator_destroy(order);
}

TEST_F(StrandTest, OrderIteratorOverNoStrands) {
    trm_strand_order_iterator_t *order = nullptr;
    ASSERT_EQ(text_of(trm_strand_order_iterator_create(system_.get(), tlog(), &order)), "");
    EXPECT_EQ(trm_strand_order_iterator_get_count(order), 0u);
    // Starts at a value that cannot be right, so the call must really set it. Past the end it
    // gives the count, here 0.
    uint64_t position = 99;
    EXPECT_EQ(trm_strand_order_iterator_next(order, &position), nullptr);
    EXPECT_EQ(position, 0u);
    // Asking past the end does not move the counter, so the number taken stays at 0 however often
    // an empty iterator is asked.
    EXPECT_EQ(trm_atomic_get64(&order->next), 0u);
    EXPECT_EQ(trm_strand_order_iterator_get_taken(order), 0u);
    trm_strand_t *strand = nullptr;
    EXPECT_EQ(text_of(trm_strand_order_iterator_next_strand(order, tlog(), &strand, &position)), "");
    EXPECT_EQ(strand, nullptr);
    trm_strand_order_iterator_destroy(order);
}

// ---------------------------------------------------------------------------------------
// Misuse

TEST_F(StrandTest, UpgradeThatDoesNotGrowIsAnAssertion) {
    // The handler records the assertion message, so the test can go on and look at it.
    trelmoor_test::RecordingHandler handler;
    uint32_t node_size = 0;
    // Asks for the length that the user data already has. The result carries no error code, so the
    // only sign of the refusal is the recorded message.
    EXPECT_EQ(code_of(trm_strand_system_upgrade_user_data(system_.get(), nullptr, nullptr, &node_size, kUserLength,
                                                          64, 64, nullptr, "same", &widen)),
              0);
    // Fatal if the number differs, since the next line reads the first message.
    ASSERT_EQ(trelmoor_test::RecordingHandler::messages().size(), 1u);
    EXPECT_NE(trelmoor_test::RecordingHandler::messages()[0].find("User data length must grow."), std::string::npos);
}

}  // namespace
}  // namespace strand_test
