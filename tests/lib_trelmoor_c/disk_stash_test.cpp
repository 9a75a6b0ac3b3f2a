// The disk stash: file bytes pinned from the formats, allocation and the free chain, journal
// reading and repair, and commits that fail at every file call.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_array_file.h"
#include "lib_trelmoor_c/trm_disk_stash.h"
#include "lib_trelmoor_c/trm_endian.h"
#include "lib_trelmoor_c/trm_free_list.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::write_file;
using stash_test::allocate;
using stash_test::commit;
using stash_test::drain;
using stash_test::Opened;
using stash_test::open_stash;
using stash_test::read_bytes;
using stash_test::md5;
using stash_test::ShmDir;
using stash_test::text_of;
using stash_test::user_value;
using trelmoor_test::CapturingLog;
namespace crash = kestran::test::crash;

// Stores the low byte first whatever the host's byte order. The bytes are overwritten in place, so
// the string must already reach at + 4.
void put4(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// As put4 but eight bytes wide. The shift is done on the 64-bit value, so the upper half survives.
void put8(std::string &s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The header block of a stash with 4 KiB blocks, one header block and an 84-byte user header,
// written from the format tables: primary header and its digest, user header, main free list,
// closing digest.
std::string header_block(uint64_t total, const std::string &user, const std::vector<uint64_t> &entries) {
    // Starting from zeros matters: fields not set below, such as bytes 12 to 15, and the unused
    // tail of the free list are expected to be zero in the file too, and both digests cover them.
    std::string h(4096, '\0');
    put4(h, 0, 2);
    put4(h, 4, 4096);
    put4(h, 8, 1);
    put4(h, 16, 84);
    put8(h, 20, total);
    // The digest covers bytes 0 to 91 and is stored right behind them, so the primary fields must
    // all be in place before this line.
    h.replace(92, 16, md5(h, 0, 92));
    // The user header must be exactly 84 bytes: a string of another length would change the length
    // of h and shift whatever follows.
    h.replace(108, 84, user);
    // Capacity of the main list: entries start at 216 and the closing digest at 4080, so (4080 -
    // 216) / 8 = 483 fit.
    put4(h, 192, 483);
    put4(h, 196, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        put8(h, 216 + 8 * i, entries[i]);
    }
    // Must come last. It covers bytes 108 to 4079, that is the user header and the whole free list
    // with its unused entries, but not the primary header, which has its own digest.
    h.replace(4080, 16, md5(h, 108, 3972));
    return h;
}

// Shared ground for the stash tests. The file layer is set up once per suite, while each test gets
// its own directory and its own captured log, so no test sees the files or log lines of another.
class DiskStash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }

    // Creates the files without opening them; tests open the stash afterwards through open_stash.
    // The user header is all zeros, and a length of 0 is passed as a null pointer. A failed ASSERT
    // here leaves this helper, not the calling test.
    void create(const std::string &name, uint32_t block_size, uint64_t user_length = 84, uint64_t free_blocks = 10,
                const char *data_tag = nullptr, const char *journal_tag = nullptr) {
        std::string user(user_length, '\0');
        block_t header;
        block_set(&header, user_length ? user.data() : nullptr, user_length);
        uint64_t size = 0;
        ASSERT_EQ(text_of(trm_disk_stash_create(data_tag, journal_tag, name.c_str(), &header, block_size, 10,
                                                free_blocks, nullptr, &size, log_.get())),
                  "");
    }

    // Declared before log_ and in the base class, so derived fixtures can build file names from it
    // in their own member initialisers.
    ShmDir dir_{"disk_stash"};
    CapturingLog log_;
};

// Builds the expected bytes independently of the stash code and compares whole files, so a change
// of layout, byte order, digest range or padding shows up here even if the stash can still read
// its own output.
TEST_F(DiskStash, CreatedFilesAndFirstCommitMatchTheFormatByteForByte) {
    const std::string name = dir_.name("golden");
    const std::string tagged = dir_.name("tagged");
    create(name, 4096);
    create(tagged, 4096, 84, 10, "DATATAG1", "JOURNAL1");
    const std::vector<uint64_t> ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};   // pops return 1 first
    const std::string expected = header_block(11, std::string(84, '\0'), ten) + std::string(10 * 4096, '\0');
    ASSERT_EQ(expected.size(), 45056u);
    EXPECT_TRUE(read_bytes(name + ".dat") == expected);
    EXPECT_EQ(read_bytes(name + "_journal.dat"), "");
    EXPECT_TRUE(read_bytes(tagged + ".dat") == expected);   // an unsupported tag changes nothing
    EXPECT_EQ(read_bytes(tagged + "_journal.dat"), "");

    // No commit has been made yet, so the journal file exists but is empty, and the open reports
    // that as no journal.
    Opened o;
    open_stash(o, name, log_.get());
    ASSERT_EQ(o.error, "");
    EXPECT_FALSE(o.journal_existed);
    EXPECT_EQ(o.stash->header_blocks, 1u);
    EXPECT_EQ(trm_free_list_get_capacity(o.stash->free_list), 483u);
    EXPECT_EQ(trm_free_list_get_count(o.stash->free_list), 10u);
    EXPECT_EQ(o.stash->total_blocks, 11u);
    // A journal is a copy of the header, a block of journal fields and one slot per block written:
    // two 4 KiB blocks when nothing is written, five for three blocks.
    EXPECT_EQ(trm_disk_stash_journal_length(4096, 1, 0), 8192u);
    EXPECT_EQ(trm_disk_stash_journal_length(4096, 1, 3), 20480u);

    ASSERT_EQ(allocate(o.stash), 1u);
    // The commit number has eight different bytes, so a swapped or shortened write of it could not
    // pass unnoticed.
    ASSERT_EQ(text_of(commit(o.stash, 0x0102030405060708ull, {1}, 1)), "");
    std::string user(84, '\0');
    put8(user, 0, 0x0102030405060708ull);
    std::string slot(4096, '\0');
    stash_test::fill_block(slot.data(), slot.size(), 1, 1);
    // The journal starts with the header as it will be after the commit: block 1 is gone from the
    // free list and the user header carries the new number. The 8192 zero bytes become the block
    // of journal fields and the single slot.
    std::string journal = header_block(11, user, {10, 9, 8, 7, 6, 5, 4, 3, 2}) + std::string(8192, '\0');
    put8(journal, 4096, 1);            // write id
    put8(journal, 4096 + 8, 11);       // blocks before the commit
    put8(journal, 4096 + 16, 11);      // total after it
    put4(journal, 4096 + 24, 12288);   // J(0 + 1)
    // The write id appears a second time here, in the part under the second digest. A reader
    // compares the two copies to tell a journal whose parts come from different writes.
    put8(journal, 4096 + 92, 1);
    put4(journal, 4096 + 100, 0);      // overflow blocks
    put4(journal, 4096 + 104, 1);      // user blocks
    put8(journal, 4096 + 108, 1);
    journal.replace(8192, 4096, slot);
    // This digest covers the header copy and the first 60 bytes of the journal fields. The next
    // one covers everything from 4096 + 92 to the end, 8100 bytes here, so the slot has to be in
    // place first. Neither range includes a stored journal digest.
    journal.replace(4096 + 60, 16, md5(journal, 0, 4096 + 60));
    journal.replace(4096 + 76, 16, md5(journal, 4096 + 92, 12288 - 4096 - 92));
    EXPECT_TRUE(read_bytes(name + "_journal.dat") == journal);
    const std::string data = read_bytes(name + ".dat");
    // Still 11 blocks: the allocation was served from the free list, so the commit overwrites
    // blocks in place without growing the file.
    ASSERT_EQ(data.size(), 45056u);
    // After a completed commit the header in the data file and the copy in the journal are
    // identical, which is what makes a replay able to restore it.
    EXPECT_TRUE(data.substr(0, 4096) == journal.substr(0, 4096));
    EXPECT_TRUE(data.substr(4096, 4096) == slot);
    o.close(log_.get());
}

TEST_F(DiskStash, AllocationsRunThroughTheFreeBlocksThenGrowByTheListCapacity) {
    const std::string name = dir_.name("grow");
    create(name, 4096);
    Opened o;
    open_stash(o, name, log_.get());
    ASSERT_EQ(o.error, "");
    for (uint64_t expected = 1; expected <= 10; ++expected) {
        EXPECT_EQ(allocate(o.stash), expected);
    }
    // The ten free blocks are used up, so the stash grows by 483: 11 + 483 = 494 blocks in total.
    // One of the new blocks is handed out at once, leaving 482 on the list, and the highest index
    // is 493.
    EXPECT_EQ(allocate(o.stash), 11u);
    EXPECT_EQ(o.stash->total_blocks, 494u);
    EXPECT_EQ(trm_free_list_get_count(o.stash->free_list), 482u);
    EXPECT_EQ(trm_free_list_get_max(o.stash->free_list), 493u);
    o.close(log_.get());
}

TEST_F(DiskStash, FreeingIntoAFullListSpillsHalfAndDrainingGivesTheBlockBack) {
    const std::string name = dir_.name("spill");
    create(name, 4096);
    Opened o;
    open_stash(o, name, log_.get());
    ASSERT_EQ(o.error, "");
    trm_disk_stash_t *stash = o.stash;
    // Ten blocks come from the initial list and the eleventh forces a growth, which leaves 482 of
    // 483 entries. A single free then fills the list exactly, without a spill.
    for (int i = 0; i < 11; ++i) {
        allocate(stash);   // 1 .. 11; the eleventh grew the stash
    }
    ASSERT_EQ(text_of(trm_disk_stash_free(stash, 11)), "");
    ASSERT_TRUE(trm_free_list_is_full(stash->free_list));
    ASSERT_EQ(stash_test::record_count(stash), 0u);

    // With 483 entries there is no room for block 5. The top entry, 11, is taken as the home of a
    // new overflow list and the other 482 are split evenly: 241 move to it and 241 stay, so block
    // 5 lands at position 241.
    ASSERT_EQ(text_of(trm_disk_stash_free(stash, 5)), "");
    const trm_disk_stash_overflow_t *first = stash_test::first_record(stash);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->block_index, 11u);   // the top entry holds the new list
    EXPECT_TRUE(first->modified);
    EXPECT_EQ(first->list->capacity, 507u);
    EXPECT_EQ(first->list->count, 241u);
    EXPECT_EQ(stash->free_list->count, 242u);   // 241 kept, then the freed block
    EXPECT_EQ(stash->free_list->entries[241], 5u);
    EXPECT_EQ(stash->free_list->overflow_index, 11u);

    // An empty main list over a first overflow list of 100: the allocation drains it and
    // hands out the overflow block itself.
    uint64_t ignored = 0;
    // Both lists are shortened directly, behind the allocator's back, to reach the wanted state
    // without hundreds of further allocations.
    while (stash->free_list->count > 0) {
        trm_free_list_pop(stash->free_list, &ignored);
    }
    while (first->list->count > 100) {
        trm_free_list_pop(first->list, &ignored);
    }
    // The main list keeps its own count of the first overflow list, so it has to be brought into
    // line with the 100 entries left there.
    stash->free_list->overflow_count = 100;
    // The 100 entries move to the main list and block 11, no longer needed to store them, is what
    // the caller gets. An overflow index of 0 then means the chain is empty; 0 can never be a free
    // block because the header lives there.
    EXPECT_EQ(allocate(stash), 11u);
    EXPECT_EQ(stash->free_list->count, 100u);
    EXPECT_EQ(stash_test::record_count(stash), 0u);
    EXPECT_EQ(stash->free_list->overflow_index, 0u);
    o.close(log_.get());
}

// Small blocks make short lists: main capacity 35, overflow capacity 59.
class DiskStashChain : public DiskStash {
protected:
    // A committed stash whose free chain holds `freed` blocks beyond the main list.
    void build_chain(const std::string &name, uint64_t freed) {
        // Two commits are needed: the first makes the blocks allocated, the second records them as
        // free. No block contents are written. At the end every block but the header is free,
        // which the tests rely on when they count.
        create(name, 512);
        Opened o;
        open_stash(o, name, log_.get());
        ASSERT_EQ(o.error, "");
        std::vector<uint64_t> blocks;
        for (uint64_t i = 0; i < freed; ++i) {
            blocks.push_back(allocate(o.stash));
        }
        ASSERT_EQ(text_of(commit(o.stash, 1, {}, 1)), "");
        for (uint64_t index : blocks) {
            ASSERT_EQ(text_of(trm_disk_stash_free(o.stash, index)), "");
        }
        ASSERT_EQ(text_of(commit(o.stash, 2, {}, 2)), "");
        // Read before close, while the stash still exists. Tests use it both as a count and as the
        // first index past the end.
        total_ = o.stash->total_blocks;
        o.close(log_.get());
    }
    // Blocks in the file including the one header block, so total_ - 1 of them are free after
    // build_chain.
    uint64_t total_ = 0;
};

TEST_F(DiskStashChain, LimitBoundsTheChainInMemoryAndMissingListsAreReadOnDemand) {
    const std::string name = dir_.name("chain");
    build_chain(name, 400);
    Opened whole;
    open_stash(whole, name, log_.get(), false, 100000);
    // A limit far above the number of free blocks loads the entire chain, which gives the
    // reference for the opens with limit 0. Draining it changes nothing on disk, since it is
    // closed without a commit.
    ASSERT_EQ(whole.error, "");
    const uint64_t lists = stash_test::record_count(whole.stash);
    EXPECT_GE(lists, 4u);
    std::vector<uint64_t> expected = drain(whole.stash);
    whole.close(log_.get());

    Opened o;
    open_stash(o, name, log_.get(), false, 0);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(stash_test::record_count(o.stash), 1u);   // limit 0: the first list only
    // Each time the main list runs dry the next list is read from the file; every free block
    // comes out once, overflow blocks included.
    std::vector<uint64_t> taken = drain(o.stash);
    // Compares the vectors, not sets: reading lists late must not even change the order in which
    // blocks are handed out.
    EXPECT_EQ(taken, expected);
    std::set<uint64_t> unique(taken.begin(), taken.end());
    EXPECT_EQ(unique.size(), total_ - 1);
    o.close(log_.get());

    // A free into a full main list whose first overflow list is on disk only.
    Opened again;
    open_stash(again, name, log_.get(), false, 0);
    ASSERT_EQ(again.error, "");
    trm_disk_stash_t *stash = again.stash;
    std::vector<uint64_t> held;
    // Allocates until the one list in memory has been drained into the main list while its link
    // still names a next list on disk. The frees below then overfill the main list in exactly that
    // state.
    while (stash->free_list->count > 0 || stash_test::record_count(stash) > 0) {
        held.push_back(allocate(stash));
        if (stash_test::record_count(stash) == 0 && stash->free_list->overflow_index != 0) {
            break;   // the first list drained; the next one is not in memory
        }
    }
    // Guards the setup: if the loop had ended by running out of lists, the frees would not
    // exercise a chain that continues on disk.
    ASSERT_NE(stash->free_list->overflow_index, 0u);
    for (uint64_t index : held) {
        ASSERT_EQ(text_of(trm_disk_stash_free(stash, index)), "");
    }
    EXPECT_GE(stash_test::record_count(stash), 1u);
    again.close(log_.get());
}

TEST_F(DiskStashChain, CorruptOverflowBlocksAreRefusedWith601) {
    const std::string name = dir_.name("corrupt");
    build_chain(name, 100);
    Opened o;
    open_stash(o, name, log_.get());
    ASSERT_EQ(o.error, "");
    const uint64_t first = o.stash->free_list->overflow_index;
    ASSERT_NE(first, 0u);
    o.close(log_.get());
    const std::string path = name + ".dat";
    const std::string good = read_bytes(path);

    std::string bad = good;
    // Byte 30 is among the 496 bytes covered by the digest at the end of the block, so flipping a
    // single bit must make the seal fail.
    bad[first * 512 + 30] ^= 1;   // an entry of the list, under the block's digest
    write_file(path, bad);
    Opened flipped;
    open_stash(flipped, name, log_.get());
    EXPECT_NE(flipped.error.find("601 Unable to open disk stash"), std::string::npos) << flipped.error;
    EXPECT_NE(flipped.error.find("Disk stash free list overflow corrupt."), std::string::npos) << flipped.error;

    // A link one past the last block, sealed: the list itself is refused.
    bad = good;
    std::string block = bad.substr(first * 512, 512);
    // Valid indices run up to total_ - 1, so total_ is the smallest link that must be refused.
    put8(block, 8, total_);
    // The block is sealed again so that the digest check passes and the range check on the link is
    // what has to catch it.
    block.replace(496, 16, md5(block, 0, 496));
    bad.replace(first * 512, 512, block);
    write_file(path, bad);
    Opened linked;
    open_stash(linked, name, log_.get());
    EXPECT_NE(linked.error.find("601 Unable to open disk stash"), std::string::npos) << linked.error;
    EXPECT_NE(linked.error.find("Overflow index too big."), std::string::npos) << linked.error;
}

// A commit that drains the first overflow list reuses its block as a user block. A cut after
// the commit's writes in place and before its header leaves the header of the commit before
// naming that block: the data file alone cannot be opened, and the open replays the journal.
TEST_F(DiskStashChain, HeaderNamingAnOverflowBlockTheNextCommitReusedOpensThroughTheJournal) {
    const std::string name = dir_.name("reused");
    build_chain(name, 100);
    const std::string path = name + ".dat";
    Opened o;
    open_stash(o, name, log_.get());
    ASSERT_EQ(o.error, "");
    const uint64_t header_length = uint64_t{o.stash->header_blocks} * 512;
    const uint64_t first = o.stash->free_list->overflow_index;
    ASSERT_NE(first, 0u);
    std::vector<uint64_t> live;
    // Allocates until the overflow block itself is handed out, which happens once its entries have
    // been moved to the main list. The assertion inside bounds the loop in case that never
    // happens.
    while (live.empty() || live.back() != first) {
        live.push_back(allocate(o.stash));
        ASSERT_LT(live.size(), total_) << "the first overflow block was never handed out";
    }
    // Taken before the commit, so this is still the header of commit 2, which names the block in
    // first as the start of the free chain.
    const std::string header_before = read_bytes(path).substr(0, header_length);
    ASSERT_EQ(text_of(commit(o.stash, 3, live, 3)), "");
    o.close(log_.get());
    std::string cut = read_bytes(path);
    // The old header over the new blocks reproduces the state after the writes in place and before
    // the header write. The journal file is left as commit 3 wrote it.
    cut.replace(0, header_length, header_before);
    write_file(path, cut);

    Opened refused;
    // Without leave to use the journal the open must fail: the old header leads to a block that
    // now holds user data, which does not pass as an overflow list.
    open_stash(refused, name, log_.get(), false);
    EXPECT_NE(refused.error.find("Disk stash free list overflow corrupt."), std::string::npos) << refused.error;

    Opened repaired;
    open_stash(repaired, name, log_.get(), true);
    ASSERT_EQ(repaired.error, "");
    EXPECT_TRUE(repaired.journal_used);
    EXPECT_EQ(user_value(repaired.user_header), 3u);
    EXPECT_EQ(user_value(repaired.journal_header), 3u);
    std::vector<char> buffer(512), expected(512);
    for (uint64_t index : live) {
        block_t b;
        block_set(&b, buffer.data(), buffer.size());
        ASSERT_EQ(text_of(trm_disk_stash_read_block(repaired.stash, nullptr, index, &b)), "");
        stash_test::fill_block(expected.data(), expected.size(), index, 3);
        ASSERT_EQ(buffer, expected) << "block " << index;
    }
    // Every block the commit does not hold is free, once.
    const uint64_t total = repaired.stash->total_blocks;
    std::set<uint64_t> free_blocks;
    for (uint64_t index : drain(repaired.stash)) {
        EXPECT_TRUE(free_blocks.insert(index).second) << "block " << index << " free twice";
    }
    for (uint64_t index : live) {
        EXPECT_EQ(free_blocks.count(index), 0u) << "live block " << index << " free";
    }
    // With no block free twice and no live block free, equal counts prove that every block behind
    // the header is either live or free.
    EXPECT_EQ(free_blocks.size() + live.size(), total - repaired.stash->header_blocks);
    repaired.close(log_.get());
}

TEST_F(DiskStashChain, RollbackReturnsToTheLastCommit) {
    const std::string name = dir_.name("rollback");
    build_chain(name, 200);
    Opened o;
    // Limit 0 leaves most of the chain on disk, so the rollback also has to cope with lists that
    // were read in after the open.
    open_stash(o, name, log_.get(), false, 0);
    ASSERT_EQ(o.error, "");
    trm_disk_stash_t *stash = o.stash;
    const uint64_t total = stash->total_blocks;
    const uint32_t count = stash->free_list->count;
    const uint64_t overflow = stash->free_list->overflow_index;

    // Allocations past a growth, frees that spill a new overflow list, then back.
    std::vector<uint64_t> taken;
    // At most total - 1 blocks are free, so total + 10 allocations are certain to force a growth.
    for (uint64_t i = 0; i < total + 10; ++i) {
        taken.push_back(allocate(stash));
    }
    ASSERT_GT(stash->total_blocks, total);
    for (uint64_t index : taken) {
        ASSERT_EQ(text_of(trm_disk_stash_free(stash, index)), "");
    }
    // Confirms that the frees really built a different chain; otherwise the check of the overflow
    // index after the rollback would prove nothing.
    ASSERT_NE(stash->free_list->overflow_index, overflow);
    trm_disk_stash_rollback(stash);
    EXPECT_EQ(stash->total_blocks, total);
    EXPECT_EQ(stash->free_list->count, count);
    EXPECT_EQ(stash->free_list->overflow_index, overflow);

    // The allocator still hands out exactly the committed free blocks, and commits go on.
    std::vector<uint64_t> after = drain(stash);
    std::set<uint64_t> free_blocks(after.begin(), after.end());
    // All but the header block. The blocks added by the growth must be gone and none of the
    // committed ones lost.
    EXPECT_EQ(free_blocks.size(), total - 1);
    // The drain took every free block, so a second rollback puts them back before the stash is
    // used for a real commit.
    trm_disk_stash_rollback(stash);
    const uint64_t block = allocate(stash);
    ASSERT_EQ(text_of(commit(stash, 3, {block}, 3)), "");
    o.close(log_.get());
    Opened reopened;
    open_stash(reopened, name, log_.get(), false, 0);
    ASSERT_EQ(reopened.error, "");
    EXPECT_EQ(user_value(reopened.user_header), 3u);
    std::vector<uint64_t> rest = drain(reopened.stash);
    // Of the blocks in the file, the header and the one just committed are not free.
    EXPECT_EQ(rest.size(), total - 2);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), block), 0);
    reopened.close(log_.get());
}

// A stash with two commits whose journal the tests then damage. The second commit wrote
// blocks 1 and 2 with user value 2.
class DiskStashJournal : public DiskStash {
protected:
    void SetUp() override {
        create(name_, 4096);
        Opened o;
        open_stash(o, name_, log_.get());
        ASSERT_EQ(o.error, "");
        // The first allocation yields block 1 and the next commit rewrites it along with block 2,
        // so the last journal holds two slots.
        ASSERT_EQ(text_of(commit(o.stash, 1, {allocate(o.stash)}, 1)), "");
        ASSERT_EQ(text_of(commit(o.stash, 2, {1, allocate(o.stash)}, 2)), "");
        o.close(log_.get());
        journal_ = read_bytes(journal_path());
        data_ = read_bytes(name_ + ".dat");
        // Drops the lines from this setup, so that logged() answers for the opens made by the test
        // itself.
        log_.lines.clear();
    }
    std::string journal_path() const { return name_ + "_journal.dat"; }
    // Matches whole lines, including the level number at the front: a message logged at another
    // level does not count.
    bool logged(const std::string &line) const {
        return std::find(log_.lines.begin(), log_.lines.end(), line) != log_.lines.end();
    }

    std::string name_ = dir_.name("journal");
    std::string journal_;
    std::string data_;
};

TEST_F(DiskStashJournal, ReadsUpToTheLimitAndCutsALongerFileToItsRecordedLength) {
    // Exactly 100 MiB, the largest journal that is read. The call extends the file with zeros, far
    // beyond the length recorded inside it, and the cache length below shows that the recorded
    // length wins: (2 + 2) * 4096 = 16384.
    ASSERT_EQ(truncate(journal_path().c_str(), 104857600), 0);
    Opened at_limit;
    open_stash(at_limit, name_, log_.get());
    ASSERT_EQ(at_limit.error, "");
    EXPECT_TRUE(at_limit.journal_existed);
    EXPECT_EQ(user_value(at_limit.journal_header), 2u);
    EXPECT_EQ(trm_disk_stash_get_cache_length(at_limit.stash), 16384u);   // J(2)
    at_limit.close(log_.get());

    // One byte over the limit. The journal is given up with a log line, and the stash opens from
    // its data file alone, still at commit 2.
    ASSERT_EQ(truncate(journal_path().c_str(), 104857601), 0);
    Opened over;
    open_stash(over, name_, log_.get());
    ASSERT_EQ(over.error, "");   // an unreadable journal does not stop the open
    EXPECT_EQ(over.journal_header, nullptr);
    EXPECT_TRUE(logged("3 " + name_ + " journal error: Disk stash journal too big.")) << log_.lines.size();
    EXPECT_EQ(user_value(over.user_header), 2u);
    over.close(log_.get());
}

TEST_F(DiskStashJournal, MismatchedWriteIdsMeanAnIncompleteJournal) {
    std::string j = journal_;
    // Changes the second copy of the write id and then seals that part again. The first digest
    // does not cover this offset, so both digests hold and the differing ids are the one thing
    // left to find.
    put8(j, 4096 + 92, 7);
    j.replace(4096 + 76, 16, md5(j, 4096 + 92, j.size() - 4096 - 92));
    write_file(journal_path(), j);
    Opened o;
    open_stash(o, name_, log_.get());
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.journal_header, nullptr);
    EXPECT_TRUE(logged("3 " + name_ + " journal error: Disk stash journal incomplete, ID mismatch."));
    o.close(log_.get());
}

TEST_F(DiskStashJournal, PartialTrailingBlockIsCutWithAWarning) {
    // The 100 extra bytes are less than a block, as a write cut short while extending the file
    // would leave. The file must come back to its earlier bytes exactly.
    write_file(name_ + ".dat", data_ + std::string(100, 'p'));
    Opened o;
    open_stash(o, name_, log_.get());
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(logged("6 Ignoring excess trailing bytes in " + name_ + "."));
    EXPECT_TRUE(read_bytes(name_ + ".dat") == data_);
    o.close(log_.get());
}

TEST_F(DiskStashJournal, CorruptPrimaryHeaderIsRepairedOnlyWhenAllowed) {
    std::string bad = data_;
    // Byte 5 belongs to the block size. The digest of the primary header has to catch it before
    // that size is used to find anything else in the file.
    bad[5] ^= 0x10;
    write_file(name_ + ".dat", bad);
    Opened refused;
    open_stash(refused, name_, log_.get(), false);
    EXPECT_EQ(refused.error, "601 Unable to open disk stash " + name_ + ".dat. Disk stash primary header corrupt.");
    // A failed open hands out no stash, so there is nothing to close here.
    EXPECT_EQ(refused.stash, nullptr);

    Opened repaired;
    open_stash(repaired, name_, log_.get(), true);
    ASSERT_EQ(repaired.error, "");
    EXPECT_TRUE(repaired.journal_used);
    EXPECT_EQ(user_value(repaired.user_header), 2u);
    EXPECT_TRUE(logged("3 " + name_ + " using journal, error was: Disk stash primary header corrupt."));
    EXPECT_TRUE(logged("6 " + name_ + " header corrupt. Attempting to apply journal."));
    EXPECT_TRUE(logged("5 " + name_ + " journal applied."));
    repaired.close(log_.get());
    // The journal holds the whole header, so the replay restores the damaged byte and leaves the
    // rest of the file as the second commit wrote it.
    EXPECT_TRUE(read_bytes(name_ + ".dat") == data_);
}

TEST_F(DiskStash, CommitWhoseJournalWouldPassTheLimitIsRefusedBeforeAnyWrite) {
    // 1 MiB blocks: J(k) = (k + 2) MiB, so 99 user blocks make a journal of 101 MiB.
    const std::string name = dir_.name("big");
    // Created with no free blocks, so the first allocation already has to grow the stash.
    create(name, 1048576, 84, 0);
    Opened o;
    open_stash(o, name, log_.get(), false, 100, 200);
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(text_of(commit(o.stash, 1, {allocate(o.stash)}, 1)), "");
    const std::string data = read_bytes(name + ".dat");
    const std::string journal = read_bytes(name + "_journal.dat");
    const uint64_t write_id = o.stash->write_id;
    std::vector<uint64_t> blocks;
    for (int i = 0; i < 99; ++i) {
        blocks.push_back(allocate(o.stash));
    }
    // Follows the steps of a commit by hand, so that the length of the prepared journal can be
    // checked before the write. The slots are left unfilled because the write is refused.
    trm_disk_stash_prepare_write(o.stash, blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
        block_t slot;
        trm_disk_stash_user_block_slot(o.stash, k, blocks[k], &slot);
    }
    EXPECT_EQ(trm_disk_stash_get_cache_length(o.stash), 101u * 1048576);
    EXPECT_EQ(text_of(trm_disk_stash_write(o.stash, nullptr, nullptr)),
              "602 Unable to write disk stash. Disk stash journal too big.");
    // A refused write must not use up a write id or touch either file; the stash is then as usable
    // as before once the rollback has returned the 99 blocks.
    EXPECT_EQ(o.stash->write_id, write_id);
    EXPECT_TRUE(read_bytes(name + ".dat") == data);
    EXPECT_TRUE(read_bytes(name + "_journal.dat") == journal);
    trm_disk_stash_rollback(o.stash);
    ASSERT_EQ(text_of(commit(o.stash, 2, {allocate(o.stash)}, 2)), "");
    o.close(log_.get());
    Opened reopened;
    open_stash(reopened, name, log_.get());
    ASSERT_EQ(reopened.error, "");
    EXPECT_EQ(user_value(reopened.user_header), 2u);
    EXPECT_EQ(user_value(reopened.journal_header), 2u);
    reopened.close(log_.get());
}

// Every file call of one commit fails in turn. Up to the journal's sync nothing on disk has
// changed and the next commit may follow; after it, only a replay of the journal may.
TEST_F(DiskStashChain, EveryFailedCallOfACommitLeavesARecoverableStash) {
    const std::string name = dir_.name("s");
    create(name, 512);
    std::vector<uint64_t> live;
    {
        Opened o;
        open_stash(o, name, log_.get(), false, 0);
        ASSERT_EQ(o.error, "");
        for (int i = 0; i < 100; ++i) {
            live.push_back(allocate(o.stash));
        }
        ASSERT_EQ(text_of(commit(o.stash, 2, {}, 2)), "");
        o.close(log_.get());
    }
    const std::string data_before = read_bytes(name + ".dat");
    const std::string journal_before = read_bytes(name + "_journal.dat");

    // The commit under test frees 40 blocks into a full main list (a new, modified overflow
    // list) and writes three new blocks: its journal is longer than the last one.
    struct Outcome {
        std::string error;
        // True when the journal is complete on disk but has not been applied to the data file.
        bool pending;
        uint64_t calls;
    };
    // Runs the commit with the file call numbered at failing, recovers in the way the state
    // allows, reopens and checks the result. With at = 0 no call fails and the calls are just
    // counted.
    auto run = [&](uint64_t at, crash::Action action) {
        // Every run starts from the same bytes, so call number n is the same operation in each
        // run.
        write_file(name + ".dat", data_before);
        write_file(name + "_journal.dat", journal_before);
        Opened o;
        open_stash(o, name, log_.get(), false, 0);
        EXPECT_EQ(o.error, "");
        std::vector<uint64_t> fresh = {allocate(o.stash), allocate(o.stash), allocate(o.stash)};
        // Forty frees cannot fit a main list of 35, so at least one spill is certain.
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(text_of(trm_disk_stash_free(o.stash, live[i])), "");
        }
        // Armed after the open and the frees, so that the count starts with the first file call of
        // the commit.
        crash::arm({dir_.files(), at, action, 1});
        // The members of a braced initialiser are evaluated from left to right: the commit runs
        // first, and the pending flag and the call count are then read as it left them.
        Outcome outcome{text_of(commit(o.stash, 9, fresh, 9)), o.stash->apply_pending != 0, crash::calls()};
        crash::disarm();
        uint64_t expected = 9;
        if (outcome.error.empty()) {
            // nothing failed
        } else if (outcome.pending) {
            // Another commit would replace the journal, which at this point may be the one whole
            // copy of commit 9, so it has to be refused until the replay is done.
            EXPECT_EQ(text_of(commit(o.stash, 10, {}, 10)),
                      "602 Unable to write disk stash. Disk stash journal not applied after a failed commit.");
            EXPECT_EQ(text_of(trm_disk_stash_apply_journal(o.stash, nullptr, nullptr)), "");
        } else {
            if (at == 1) {
                // Nothing reached the journal, not even a new length.
                EXPECT_TRUE(read_bytes(name + "_journal.dat") == journal_before);
            }
            // The journal never became valid, so commit 9 is abandoned: the three new blocks are
            // free again and the 40 freed ones are live. An empty commit 10 then shows that the
            // stash still works.
            trm_disk_stash_rollback(o.stash);
            EXPECT_EQ(text_of(commit(o.stash, 10, {}, 10)), "");
            expected = 10;
        }
        o.close(log_.get());
        Opened r;
        open_stash(r, name, log_.get(), false, 0);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(user_value(r.user_header), expected) << at << " " << outcome.error;
        EXPECT_EQ(user_value(r.journal_header), expected) << at;
        if (r.stash != nullptr && expected == 9) {
            std::vector<char> buffer(512), wanted(512);
            for (uint64_t index : fresh) {
                block_t b;
                block_set(&b, buffer.data(), buffer.size());
                EXPECT_EQ(text_of(trm_disk_stash_read_block(r.stash, nullptr, index, &b)), "");
                stash_test::fill_block(wanted.data(), wanted.size(), index, 9);
                EXPECT_EQ(buffer, wanted) << "block " << index << " after a failure at call " << at;
            }
        }
        // Whatever happened, the free blocks are exactly those no commit holds.
        if (r.stash != nullptr) {
            std::vector<uint64_t> free_blocks = drain(r.stash);
            std::set<uint64_t> unique(free_blocks.begin(), free_blocks.end());
            EXPECT_EQ(unique.size(), free_blocks.size()) << at;
            // Blocks 40 to 99 of the list are live whichever commit survived. The first 40 are
            // free after commit 9 but live after commit 10, so they are left out.
            for (int i = 40; i < 100; ++i) {
                EXPECT_EQ(unique.count(live[i]), 0u) << at;
            }
            if (expected == 9) {
                for (uint64_t index : fresh) {
                    EXPECT_EQ(unique.count(index), 0u) << at;
                }
            }
        }
        r.close(log_.get());
        return outcome;
    };
    const Outcome clean = run(0, crash::Action::fail_eio);
    ASSERT_EQ(clean.error, "");
    // Journal write and sync, 3 user blocks and at least one overflow block, sync, header, sync.
    ASSERT_GE(clean.calls, 9u);
    // Calls 1 and 2 are the write and the sync of the journal. A failure there leaves nothing
    // pending; from call 3 on the journal is on disk and the commit can still be completed by a
    // replay.
    for (uint64_t at = 1; at <= clean.calls; ++at) {
        Outcome outcome = run(at, crash::Action::fail_eio);
        EXPECT_NE(outcome.error.find("602 Unable to write disk stash."), std::string::npos) << at;
        EXPECT_EQ(outcome.pending, at > 2) << at;
    }
    // A full disk is reported under its own number, so callers can tell it from other write
    // errors.
    EXPECT_EQ(run(1, crash::Action::fail_enospc).error.substr(0, 4), "604 ");
}

TEST_F(DiskStash, FilesByName) {
    const std::string name = dir_.name("named");
    const std::string moved = dir_.name("moved");
    EXPECT_TRUE(trm_disk_stash_files_absent(name.c_str()));
    create(name, 512);
    EXPECT_FALSE(trm_disk_stash_files_absent(name.c_str()));
    uint64_t bytes = 0;
    EXPECT_EQ(text_of(trm_disk_stash_files_size(name.c_str(), &bytes)), "");
    // One header block and ten free ones; the journal is still empty and adds nothing.
    EXPECT_EQ(bytes, 11u * 512);
    Opened o;
    open_stash(o, name, log_.get());
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(text_of(trm_disk_stash_rename(o.stash, moved.c_str(), log_.get())), "");
    EXPECT_TRUE(trm_disk_stash_files_absent(name.c_str()));
    // Commits after renaming the open stash, to show that it goes on working under the new name.
    ASSERT_EQ(text_of(commit(o.stash, 5, {allocate(o.stash)}, 5)), "");
    // The block came from the initial ten, so the data file still has 11 blocks and the journal
    // adds the length for one user block.
    EXPECT_EQ(trm_disk_stash_get_size(o.stash), 11u * 512 + trm_disk_stash_journal_length(512, 1, 1));
    o.close(log_.get());
    // This form works on closed files by name alone, unlike the rename above, which takes an open
    // stash.
    ASSERT_EQ(text_of(trm_disk_stash_rename_files(moved.c_str(), name.c_str())), "");
    bool exists = false;
    EXPECT_EQ(text_of(trm_disk_stash_data_file_exists(name.c_str(), nullptr, log_.get(), &exists)), "");
    EXPECT_TRUE(exists);
    trm_disk_stash_delete_files(name.c_str());
    EXPECT_TRUE(trm_disk_stash_files_absent(name.c_str()));
}

}  // namespace
