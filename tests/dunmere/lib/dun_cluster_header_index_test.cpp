// The cluster header index: appends with their pending block, roll-over, and the open that
// finds the tail, decides from the log's states whether the index can be used, loads it, and
// discards a damaged one.
#include "dunmere/lib/dun_cluster_header_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace cluster_header_index_test {
using namespace dunmere_test;
namespace {

constexpr uint32_t kNone = DUN_CLUSTER_HEADER_INDEX_NO_OFFSET;

// Lets a unique_ptr own the states, which are released through their own destroy function.
struct StatesDeleter {
    void operator()(dun_states_t *states) const { dun_states_destroy(states); }
};

// Records as the index file holds them.
std::string records_of(const std::vector<dun_cluster_header_log_header_t> &headers) {
    // Each record takes 64 bytes, so record i starts at byte i * 64. The tests rely on this to
    // write, damage and compare index files directly.
    std::string bytes(headers.size() * 64, '\0');
    for (size_t i = 0; i < headers.size(); ++i) {
        dun_cluster_header_log_header_write(&headers[i], reinterpret_cast<uint8_t *>(&bytes[i * 64]));
    }
    return bytes;
}

// The fixture plays the part of the header log. It keeps the log's tail, newest time stamp and
// entry count itself, appends to the index as the log would, and saves tail and stamp in the
// states, which an open compares with what the index holds.
class HeaderIndex : public ::testing::Test {
protected:
    // The zero buffer that zeroed records are written from.
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override {
        // Blocks of 8 records; the open reads 16 records at a time, so loads wrap between pieces.
        dun_settings_set_integer(settings_.get(), DUN_SETTING_OptimumBlockTransferSize, 512);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterHeaderIndexBufferSize, 16 * 64);
        // The file is created once here; each open() in a test then works on the same file, so
        // reopening sees what was written before.
        ASSERT_FALSE(Error(dun_cluster_header_index_create(statistics_.get(), log_.get(), pool().c_str())));
    }
    void TearDown() override { close(); }

    std::string pool() const { return dir_.path() + "/"; }
    std::string file() const { return pool() + "cluster_header_index.dat"; }

    // An index still open is closed first, which writes its pending records. Calling open() again
    // is therefore a clean restart, and log_count is the number of entries the log is said to
    // have.
    errstack_t *open(uint64_t log_count) {
        close();
        return dun_cluster_header_index_open(settings_.get(), log_.get(), statistics_.get(), states_.get(),
                                             pool().c_str(), log_count, &index_);
    }
    void close() {
        if (index_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_header_index_close(index_, log_.get())));
        }
        index_ = nullptr;
    }
    // What the log does for one written piece: the index mirrors it and the states follow.
    errstack_t *log_write(const std::vector<uint32_t> &clusters, uint64_t log_size = UINT32_MAX) {
        // The log starts again at offset 0 when its tail stands exactly at its size. The default
        // size is never reached, so tests that pass none do not roll over.
        if (log_tail_ == log_size) log_tail_ = 0;
        std::vector<dun_cluster_header_log_record_t> records;
        for (uint32_t cluster : clusters) records.push_back({cluster, 0, nullptr, 0, 0});
        errstack_t *error =
            dun_cluster_header_index_append(index_, log_.get(), records.data(), records.size(), log_tail_);
        // Tail and stamp move on after a successful append alone, so the states never claim
        // entries that the index refused.
        if (error == nullptr) {
            log_tail_ += clusters.size();
            log_stamp_ += clusters.size();
            // The count is the furthest the tail has been. In a log of 12 entries that has rolled
            // over to a tail of 3 it stays 12, since the older entries behind the tail still
            // exist.
            log_count_ = std::max(log_count_, log_tail_);
            set_log_states(log_tail_, log_stamp_);
        }
        return error;
    }
    // Tests also call this directly to give an open log states that differ from what the index
    // saw.
    void set_log_states(uint64_t tail, uint64_t stamp) {
        dun_states_set(states_.get(), DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, static_cast<int64_t>(tail));
        dun_states_set(states_.get(), DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, static_cast<int64_t>(stamp));
    }
    int64_t index_tail_state() const {
        return dun_states_get(states_.get(), DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    }
    // Reads the file and not the index, so records still pending in memory are missing here. Each
    // one must pass the check in its own read.
    std::vector<dun_cluster_header_log_header_t> file_records() const {
        const std::string bytes = kestran::test::read_file(file());
        std::vector<dun_cluster_header_log_header_t> headers(bytes.size() / 64);
        for (size_t i = 0; i < headers.size(); ++i) {
            EXPECT_TRUE(
                dun_cluster_header_log_header_read(reinterpret_cast<const uint8_t *>(&bytes[i * 64]), &headers[i]))
                << "record " << i;
        }
        return headers;
    }
    bool has_line_with(const std::string &text) const {
        for (const CapturedLog::Line &line : log_.lines())
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }

    CrashDir dir_{"dunmere-header-index"};   // on /dev/shm where it can: its syncs cost nothing
    Settings settings_ = new_settings();
    Statistics statistics_ = new_statistics();
    std::unique_ptr<dun_states_t, StatesDeleter> states_{dun_states_create()};
    CapturedLog log_;
    dun_cluster_header_index_t *index_ = nullptr;
    // log_stamp_ is the last stamp given out, starting at 0, so the first record written gets
    // stamp 1.
    uint64_t log_tail_ = 0, log_stamp_ = 0, log_count_ = 0;
};

// Twenty clusters and then cluster 5 again make 21 records for 20 mapped clusters. Offset 4 goes
// stale and offset 20 takes over, and the same answers are expected after a reopen, when the maps
// come from the file instead of the appends.
TEST_F(HeaderIndex, MapsFollowTheLogAndSurviveAReopen) {
    ASSERT_FALSE(Error(open(0)));
    std::vector<uint32_t> clusters;
    for (uint32_t c = 1; c <= 20; ++c) clusters.push_back(c);
    ASSERT_FALSE(Error(log_write(clusters)));
    ASSERT_FALSE(Error(log_write({5})));   // a newer entry makes cluster 5's old one stale
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 5), 20u);
    // 0 stands for no current cluster: the record at offset 4 exists but is out of date.
    EXPECT_EQ(dun_cluster_header_index_get_cluster(index_, 4), 0u);
    EXPECT_EQ(dun_cluster_header_index_next_current(index_, 4), 5u);
    EXPECT_EQ(dun_cluster_header_index_next_current(index_, 21), 0u) << "beyond the map starts at 0";
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 20u);
    EXPECT_EQ(dun_cluster_header_index_get_highest_cluster(index_), 20u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 21), kNone);

    ASSERT_FALSE(Error(open(log_count_)));
    EXPECT_FALSE(has_line_with("is invalid")) << "the tail state was kept by the sync at close";
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 20u);
    // The 21 records used stamps 1 to 21, the stale one included, so the next is 22.
    EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), 22u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 5), 20u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 20), 19u);
    EXPECT_EQ(dun_cluster_header_index_get_disk_size(index_), 21u * 64);
    uint32_t cluster = 0;
    EXPECT_FALSE(dun_cluster_header_index_is_current(index_, 4, &cluster));
    EXPECT_TRUE(dun_cluster_header_index_is_current(index_, 20, &cluster));
    EXPECT_EQ(cluster, 5u);
}

// An append first writes the whole blocks already pending and then adds its own records. Seven
// pending give no block of 8; nine pending give one, 8 * 64 = 512 bytes, and the ninth waits
// together with record 10.
TEST_F(HeaderIndex, WholeBlocksAreWrittenAsTheyFillAndTheRestAtSync) {
    ASSERT_FALSE(Error(open(0)));
    const int64_t bytes = dun_statistics_get(statistics_.get(), DUN_STAT_WRITE_BYTES);
    ASSERT_FALSE(Error(log_write({1, 2, 3, 4, 5, 6, 7})));
    ASSERT_FALSE(Error(log_write({8, 9})));   // 7 pending before it: no whole block to write yet
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_WRITE_BYTES), bytes);
    ASSERT_FALSE(Error(log_write({10})));   // 9 pending: the first block goes
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_WRITE_BYTES) - bytes, 512);
    // The tail state counts the records that have reached the file, 8, and not the 10 appended.
    EXPECT_EQ(index_tail_state(), 8);
    ASSERT_FALSE(Error(dun_cluster_header_index_sync(index_, log_.get())));
    EXPECT_EQ(index_tail_state(), 10);
    EXPECT_EQ(file_records().size(), 10u);
    // The sync has just written a partial block, 2 of 8 records. Record 11 must land right behind
    // them, with nothing lost or repeated, as the loop over all records checks.
    ASSERT_FALSE(Error(log_write({11})));
    ASSERT_FALSE(Error(dun_cluster_header_index_sync(index_, log_.get())));
    const auto records = file_records();
    ASSERT_EQ(records.size(), 11u);
    for (uint64_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].offset, i);
        EXPECT_EQ(records[i].time_stamp, i + 1);
        EXPECT_EQ(records[i].cluster, i + 1);
        EXPECT_EQ(records[i].flags, 0u);
    }
}

// In a log of 12 entries the second append writes the first 8 records and leaves 4 pending. The
// third starts at offset 0, so these 4 must go to the end of the file before the position is
// reset; otherwise the last lap would have a hole.
TEST_F(HeaderIndex, AWriteAtOffsetZeroFlushesThePendingRecordsAndRestartsTheFile) {
    ASSERT_FALSE(Error(open(0)));
    ASSERT_FALSE(Error(log_write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 12)));
    ASSERT_FALSE(Error(log_write({11, 12}, 12)));
    EXPECT_EQ(index_tail_state(), 8) << "the partial block is still in memory";
    ASSERT_FALSE(Error(log_write({1, 2, 3}, 12)));   // the log rolled over
    // The three new records are still in memory, so the state is 0 until the sync makes it 3.
    EXPECT_EQ(index_tail_state(), 0);
    auto records = file_records();
    ASSERT_EQ(records.size(), 12u) << "the last lap was written whole";
    EXPECT_EQ(records[11].time_stamp, 12u);
    ASSERT_FALSE(Error(dun_cluster_header_index_sync(index_, log_.get())));
    EXPECT_EQ(index_tail_state(), 3);
    records = file_records();
    EXPECT_EQ(records[0].time_stamp, 13u);
    EXPECT_EQ(records[2].time_stamp, 15u);
    // Offset 3 keeps its stamp 4 from the first lap. The file now reads 13, 14, 15, 4 to 12, with
    // the oldest record right behind the tail.
    EXPECT_EQ(records[3].time_stamp, 4u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 1), 0u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 4), 3u);

    // Reopened, it loads across the wrap, oldest first.
    ASSERT_FALSE(Error(open(log_count_)));
    // Clusters 1 to 3 come from the new lap and 4 to 12 from the old one, 12 in all. Loading
    // oldest first, the newest stamp is 15 and the next 16.
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 12u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 2), 1u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 12), 11u);
    EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), 16u);
    EXPECT_EQ(dun_cluster_header_index_next_current(index_, 5), 5u);
}

TEST_F(HeaderIndex, ThePartialLastBlockIsReadBackIntoThePendingRecords) {
    ASSERT_FALSE(Error(open(0)));
    std::vector<uint32_t> clusters;
    for (uint32_t c = 1; c <= 20; ++c) clusters.push_back(c);
    ASSERT_FALSE(Error(log_write(clusters)));
    ASSERT_FALSE(Error(open(log_count_)));
    // Records 16-19 are pending again: four more fill their block, which the next write sends.
    ASSERT_FALSE(Error(log_write({21, 22, 23, 24})));
    // Taken after the four appends, so it isolates the write that cluster 25 sets off: one block
    // of 512 bytes with records 16 to 23, half of them read back at the open.
    const int64_t bytes = dun_statistics_get(statistics_.get(), DUN_STAT_WRITE_BYTES);
    ASSERT_FALSE(Error(log_write({25})));
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_WRITE_BYTES) - bytes, 512);
    ASSERT_FALSE(Error(open(log_count_)));
    // This reopen proves that the block was put back in its place: had the records read back been
    // lost or shifted, the load could not map all 25 clusters.
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 25u);
}

// Dummies fill offsets without standing for a cluster. Three of them at offset 2 push cluster 3 to
// offset 5, while its stamp is still 3, directly after cluster 2.
TEST_F(HeaderIndex, DummiesTakePositionsButNoTimeStamps) {
    ASSERT_FALSE(Error(open(0)));
    ASSERT_FALSE(Error(log_write({1, 2})));
    ASSERT_FALSE(Error(dun_cluster_header_index_append_dummies(index_, log_.get(), 3, 2)));
    // Just the tail is moved: the dummies take three offsets, and log_stamp_ stays where it was.
    log_tail_ += 3;
    ASSERT_FALSE(Error(log_write({3})));
    ASSERT_FALSE(Error(dun_cluster_header_index_sync(index_, log_.get())));
    auto records = file_records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[2].time_stamp, DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP);
    EXPECT_EQ(records[4].cluster, 0u);
    EXPECT_EQ(records[5].time_stamp, 3u);
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 3u);
    // The search from offset 2 passes over the dummies at 2, 3 and 4.
    EXPECT_EQ(dun_cluster_header_index_next_current(index_, 2), 5u);
    // Closed before the file is overwritten, so that a later close cannot write pending records
    // over the prepared ones.
    close();

    // A load steps over dummies: the time stamps around them stay continuous.
    std::vector<dun_cluster_header_log_header_t> headers = {{0, 11, 1, 0, 0},
                                                            {1, 12, 2, 0, 0},
                                                            {2, DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP, 0, 0, 0},
                                                            {3, DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP, 0, 0, 0},
                                                            {4, 13, 5, 0, 0},
                                                            {5, 14, 6, 0, 0}};
    kestran::test::write_file(file(), records_of(headers));
    // The states have to match the prepared file, tail 6 and newest stamp 14. The stamps run 11,
    // 12, 13, 14 around the dummies, so a load need not start at 1.
    dun_states_set(states_.get(), DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 6);
    set_log_states(6, 14);
    ASSERT_FALSE(Error(open(6)));
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 4u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 5), 4u);
    EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), 15u);
}

// An index of 24 records written through a log of 24 entries (cluster c at offset c - 1,
// time stamp c), opened against log states that say how far the log got.
struct UsableCase {
    const char *name;
    // What the log states say at the reopen: where the log's tail stands and the newest stamp it
    // has written.
    int64_t log_tail, log_stamp;
    uint64_t mapped;   // 0: the index is cleared
};

class HeaderIndexUsability : public HeaderIndex, public ::testing::WithParamInterface<UsableCase> {};

TEST_P(HeaderIndexUsability, LoadsOnlyWhatTheLogStatesVouchFor) {
    const UsableCase &c = GetParam();
    ASSERT_FALSE(Error(open(0)));
    std::vector<uint32_t> clusters;
    for (uint32_t n = 1; n <= 24; ++n) clusters.push_back(n);
    ASSERT_FALSE(Error(log_write(clusters)));
    close();
    set_log_states(static_cast<uint64_t>(c.log_tail), static_cast<uint64_t>(c.log_stamp));
    // The log is said to have 30 entries, the size at which the table's offsets wrap.
    ASSERT_FALSE(Error(open(30)));
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), c.mapped);
    const bool out_of_date = has_line_with("The entire cluster header index is out of date. Skip loading index.");
    EXPECT_EQ(out_of_date, c.mapped == 0);
    if (c.mapped == 0) {
        EXPECT_TRUE(
            has_line_with("Index had 24 log entries, changed it to match the cluster header log of 0 log "
                          "entries. Internal reference #092E679D."));
        // Clearing zeroes the records but keeps the file's length of 24 records.
        EXPECT_EQ(kestran::test::read_file(file()), std::string(24 * 64, '\0'));
        EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), 1u);
    } else {
        // Stamps start at 1 and have no gap here, so the next one follows from the number of
        // records loaded, 17 when 16 are mapped.
        EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), c.mapped + 1);
    }
}

// The index ends at offset 24 with stamp 24. A lag of stamp - 24 entries is accepted if the tail
// fits it: 31 gives 7, and (24 + 7) mod 30 = 1. Tail 25 with stamp 24 has no lag but a different
// tail. Stamp 54 fits tail 24 after a full lap, but all 30 entries have been replaced. With 16 and
// 16 the records stamped 17 to 24 are left out.
INSTANTIATE_TEST_SUITE_P(Table, HeaderIndexUsability,
                         ::testing::Values(UsableCase{"current", 24, 24, 24},
                                           UsableCase{"lagging_by_three", 27, 27, 24},   // the log wrote 3 entries more
                                           UsableCase{"lagging_round_the_end", 1, 31, 24},   // 7 more, wrapping at 30
                                           UsableCase{"tail_elsewhere", 25, 24, 0},    // neither as new nor lagging
                                           UsableCase{"lagging_too_far", 24, 54, 0},   // 30 missing of 30
                                           UsableCase{"stamp_behind_the_records", 16, 16,
                                                      16}),   // newer records not loaded
                         [](const ::testing::TestParamInfo<UsableCase> &info) { return std::string(info.param.name); });

// The close saved an index tail of 20, and the log states are then set back to 15. Records 16 to
// 20 are in the file but newer than the log vouches for, so they are not mapped and the tail goes
// back to 15.
TEST_F(HeaderIndex, RecordsNewerThanTheLogStatesAreLeftOutAndTheTailStateIsFixed) {
    ASSERT_FALSE(Error(open(0)));
    std::vector<uint32_t> clusters;
    for (uint32_t n = 1; n <= 20; ++n) clusters.push_back(n);
    ASSERT_FALSE(Error(log_write(clusters)));
    close();
    set_log_states(15, 15);   // the log's states were last saved after 15 entries
    ASSERT_FALSE(Error(open(20)));
    EXPECT_TRUE(log_.has("The cluster header log index tail offset state 20 is invalid. Found 15. Fixed."));
    EXPECT_EQ(index_tail_state(), 15);
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 15u);
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 15), 14u);
    // Cluster 16 was written to the index and yet has no offset now.
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 16), kNone);
    EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), 16u);
}

TEST_F(HeaderIndex, AFileLongerThanTheLogIsCut) {
    ASSERT_FALSE(Error(open(0)));
    std::vector<uint32_t> clusters;
    for (uint32_t n = 1; n <= 12; ++n) clusters.push_back(n);
    ASSERT_FALSE(Error(log_write(clusters)));
    close();
    ASSERT_FALSE(Error(open(10)));
    EXPECT_TRUE(
        log_.has("The cluster header index is too big. Index had 12 log entries, changed it to match the "
                 "cluster header log of 10 log entries. Internal reference #FA174ACC."));
    // The two surplus records are zeroed and the file keeps its length of 12 records, so the rest
    // after the first ten is 128 zero bytes.
    EXPECT_EQ(kestran::test::read_file(file()).substr(10 * 64), std::string(2 * 64, '\0'));
}

// A file whose records fail the checks of the load: the index opens empty, every record zeroed.
struct DamageCase {
    const char *name;
    std::vector<uint64_t> stamps;   // record i has offset i and cluster i + 1
    int flip;                       // a byte to damage, or -1
    const char *reason;
};

class HeaderIndexDamage : public HeaderIndex, public ::testing::WithParamInterface<DamageCase> {};

// Damage costs the index its contents but never fails the open: the reason is logged, the maps are
// empty, the tail state is 0 and every record is zeroed. The index then accepts appends from
// offset 0.
TEST_P(HeaderIndexDamage, IsDiscardedNeverFatal) {
    const DamageCase &c = GetParam();
    std::vector<dun_cluster_header_log_header_t> headers;
    for (uint64_t i = 0; i < c.stamps.size(); ++i) {
        headers.push_back({i, c.stamps[i], static_cast<uint32_t>(i + 1), 0, 0});
    }
    std::string bytes = records_of(headers);
    if (c.flip >= 0) bytes[static_cast<size_t>(c.flip)] ^= 0x20;
    kestran::test::write_file(file(), bytes);
    const uint64_t newest = *std::max_element(c.stamps.begin(), c.stamps.end());
    dun_states_set(states_.get(), DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, static_cast<int64_t>(headers.size()));
    // Tail and stamp are set to agree with the last record, stamp 17 for the gap and 11 for the
    // falling stamps. The damage is thus left for the load to find, instead of the index being
    // skipped as out of date.
    set_log_states(headers.size(), c.flip >= 0 ? newest : c.stamps.back());
    Error opened(open(headers.size()));
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_TRUE(has_line_with(c.reason));
    EXPECT_TRUE(has_line_with("Error loading cluster header log index."));
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 0u);
    EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(index_), 1u);
    EXPECT_EQ(index_tail_state(), 0);
    EXPECT_EQ(kestran::test::read_file(file()), std::string(bytes.size(), '\0'));

    // The log then rebuilds it from offset 0.
    log_tail_ = 0;
    log_stamp_ = 0;
    // The cleared index gives out stamps from 1 again, which is why the fixture's tail and stamp
    // go back to 0 together before this write.
    ASSERT_FALSE(Error(log_write({7, 8})));
    EXPECT_EQ(dun_cluster_header_index_get_offset(index_, 8), 1u);
}

// The flipped byte 4 * 64 + 17 lies in record 4. The gap is 13 to 15. Falling once is normal for a
// file that has rolled over, where the newest record is followed by the oldest; falling twice, 16
// to 13 and 14 to 11, cannot come from one wrap.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderIndexDamage,
    ::testing::Values(DamageCase{"one_corrupt_record",
                                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                 4 * 64 + 17,
                                 "Cluster header log index is corrupt."},
                      DamageCase{"time_stamps_with_a_gap",
                                 {11, 12, 13, 15, 16, 17},
                                 -1,
                                 "Cluster header log index is invalid. Time stamps are not continuous."},
                      DamageCase{"time_stamps_falling_twice",
                                 {15, 16, 13, 14, 11, 12},
                                 -1,
                                 "Cluster header log index is invalid. Time stamps are decreasing."}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST_F(HeaderIndex, ARecordAtTheWrongPositionIsDiscarded) {
    std::vector<dun_cluster_header_log_header_t> headers;
    for (uint64_t i = 0; i < 6; ++i) headers.push_back({i, i + 1, static_cast<uint32_t>(i + 1), 0, 0});
    // The offset is changed before the record is written out, so its bytes are intact and the
    // stamps 1 to 6 continuous. What fails is the comparison of the stored offset 7 with the
    // position 2.
    headers[2].offset = 7;
    kestran::test::write_file(file(), records_of(headers));
    dun_states_set(states_.get(), DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 6);
    set_log_states(6, 6);
    ASSERT_FALSE(Error(open(6)));
    EXPECT_TRUE(has_line_with("Cluster header log index is invalid. Offsets not matched."));
    EXPECT_EQ(dun_cluster_header_index_get_mapped_count(index_), 0u);
}

}  // namespace
}  // namespace cluster_header_index_test
