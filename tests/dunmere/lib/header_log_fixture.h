// tests/dunmere/lib/header_log_fixture.h: a cluster header log over a small pool directory
// (entries of a few KiB, thresholds and buffers of a few entries), with a thin stand-in for the
// cluster cache, for the header log's unit and threaded tests.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"
#include "tests/support/tempdir.h"

namespace cluster_header_log_test {

using cluster_test::Pool;
using dunmere_test::Error;

// Gives each test a cluster header log in a directory of its own, with helpers that append
// clusters, read them back, and alter entries or index records directly in the files. SetUp
// creates the files and the objects the log works on but leaves the log closed, so a test calls
// open() before any helper that uses `chl_`. What the log should give back is kept in
// `generation_`: make() raises a number's generation, a failed append() lowers it again, and
// expect_all_current() compares the whole map with the log. A map-backed cache is installed for
// the whole suite through a table of three functions.
constexpr uint32_t kNone = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;

// The cluster cache as the read-ahead sees it: clusters checked in and out of a map.
struct ThinCache {
    // Owns its clusters: the destructor destroys them, whether checked in or out.
    std::map<uint32_t, dun_cluster_t *> clusters;
    // True while a cluster is checked out. Indexing adds a missing number as false, so one never
    // checked out counts as in.
    std::map<uint32_t, bool> out;
    ~ThinCache() {
        for (auto &[number, cluster] : clusters) dun_cluster_destroy(cluster);
    }
};

inline bool thin_is_open(dun_cluster_cache_t *) { return true; }
// The cache pointer is really a ThinCache, so a test must pass the address of one wherever the log
// takes its cache. Null comes back both for an unknown number and for a cluster already out, so no
// cluster is handed out twice at once.
inline dun_cluster_t *thin_check_out(dun_cluster_cache_t *cache, log_t *, uint32_t number) {
    auto *thin = reinterpret_cast<ThinCache *>(cache);
    auto found = thin->clusters.find(number);
    if (found == thin->clusters.end() || thin->out[number]) return nullptr;
    thin->out[number] = true;
    return found->second;
}
// Only clears the flag; the cluster stays in the map and can be checked out again.
inline void thin_check_in(dun_cluster_cache_t *cache, dun_cluster_t *cluster) {
    reinterpret_cast<ThinCache *>(cache)->out[dun_cluster_get_number(cluster)] = false;
}
inline const dun_cluster_header_log_cache_calls_t kThinCalls{thin_is_open, thin_check_out, thin_check_in};

class HeaderLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_initialise();
        // The table is set for the library, not for one log, so it stays in place over all tests
        // of the suite and is taken out again in TearDownTestSuite.
        dun_cluster_header_log_set_cache_calls(&kThinCalls);
    }
    static void TearDownTestSuite() {
        dun_cluster_header_log_set_cache_calls(nullptr);
        file_finalise();
    }
    void SetUp() override {
        // Must come first: set_entries() multiplies by `s_`, which is 0 until here.
        s_ = pool_->block_size();
        set_entries(DUN_SETTING_ClusterHeaderMinimumCapacity, 64);
        set_entries(DUN_SETTING_ClusterHeaderLowSpaceThreshold, 16);
        set_entries(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, 4);
        set_entries(DUN_SETTING_ClusterHeaderBufferSize, 8);
        set_entries(DUN_SETTING_ClusterHeaderMinReadSize_, 2);
        set_entries(DUN_SETTING_RetrieveMaxGapSize, 2);
        pool_->set(DUN_SETTING_ClusterHeaderFileCount, 2);
        pool_->set(DUN_SETTING_ClusterHeaderFileBlocksPerRun, 8);
        pool_->set(DUN_SETTING_OptimumBlockTransferSize, 4096);
        pool_->set(DUN_SETTING_ClusterHeaderIndexBufferSize, 4096);
        // The body tree and the log files are created under this directory, so it has to exist
        // before them.
        mkdir(root().c_str(), 0700);
        ASSERT_FALSE(Error(trm_quarantine_create(log(), (dir_ / "quarantine").c_str(), 1 << 30, 1000, &quarantine_)));
        ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, root().c_str())));
        ASSERT_FALSE(Error(dun_cluster_body_tree_create(&tree_, quarantine_, log(), pool_->settings(), pool_->states(),
                                                        pool_->statistics(), root().c_str())));
        ASSERT_FALSE(Error(dun_cluster_pool_create(pool_->settings(), pool_->states(), 64, log(), &clusters_)));
        ASSERT_FALSE(Error(dun_cluster_header_log_create(pool_->statistics(), pool_->settings(), pool_->states(), log(),
                                                         root().c_str())));
    }
    // Takes things down in the reverse order of use: the log was opened on the tree, the clusters
    // and the quarantine, so it closes first. The null checks matter because a failed assertion in
    // SetUp leaves the later pointers unset.
    void TearDown() override {
        close();
        if (clusters_ != nullptr) dun_cluster_pool_destroy(clusters_, log());
        if (tree_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree_, log(), false)));
        }
        if (quarantine_ != nullptr) trm_quarantine_destroy(quarantine_);
    }

    // Turns a size in entries into the bytes the setting takes: with `s_` at 4096, 16 entries
    // become 65536.
    void set_entries(uint32_t id, uint64_t entries) { pool_->set(id, static_cast<int64_t>(entries * s_)); }
    log_t *log() const { return pool_->log(); }
    std::string root() const { return dir_ / "pool/"; }
    int64_t stat(uint32_t id) const { return pool_->stat(id); }
    bool logged(const std::string &text) const { return pool_->captured().has(text); }

    // Closes a log that is still open, so calling it again reopens the same files. The error is
    // returned unchecked, which lets a test expect a failing open.
    Error open() {
        close();
        return Error(dun_cluster_header_log_open(tree_, clusters_, quarantine_, log(), pool_->settings(),
                                                 pool_->states(), pool_->statistics(), root().c_str(), &chl_));
    }
    void close() {
        if (chl_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_header_log_close(chl_, log())));
        }
        // Makes a second close() do nothing, as when a test closes the log itself and TearDown
        // follows.
        chl_ = nullptr;
    }

    // A cluster with `blocklets` blocklets and the next generation of its number.
    cluster_test::Cluster make(uint32_t number, uint32_t blocklets = 0) {
        cluster_test::Cluster cluster = pool_->cluster(number, true);
        // The first argument differs between clusters for up to 100 blocklets each: cluster 3 uses
        // 300, 301 and so on, cluster 4 starts at 400.
        for (uint32_t i = 0; i < blocklets; ++i) pool_->add(cluster.get(), cluster_test::random_bytes(number * 100 + i, 700));
        // A new number starts at 0 in the map, so its first generation is 1. The count rises
        // before anything is logged; a caller that does not append the cluster leaves
        // expect_all_current() expecting too much.
        dun_cluster_header_set_generation(dun_cluster_get_header(cluster.get()), ++generation_[number]);
        return cluster;
    }
    // Appends the clusters' next generations in one call.
    Error append(const std::vector<uint32_t> &numbers) {
        std::vector<dun_cluster_header_log_record_t> records;
        for (uint32_t number : numbers) {
            cluster_test::Cluster cluster = make(number);
            records.push_back({number, 0, dun_cluster_header_log_serialise(chl_, cluster.get()), 0, 0});
        }
        errstack_t *error = dun_cluster_header_log_append(chl_, log(), records.data(), records.size());
        // The serialised entries belong to this method and are freed whether or not the append
        // succeeded.
        for (auto &record : records) trm_mem_free(record.entry);
        if (error != nullptr) {
            // Undoes one step for each make() above, also for repeated numbers: {5, 5} takes
            // generation 2 to 4 and back to 2.
            for (uint32_t number : numbers) --generation_[number];
        }
        return Error(error);
    }
    // Both ends are included: 3 to 5 appends three clusters in one call.
    Error append_range(uint32_t first, uint32_t last) {
        std::vector<uint32_t> numbers;
        for (uint32_t n = first; n <= last; ++n) numbers.push_back(n);
        return append(numbers);
    }
    // The generation the log gives back for the cluster (0: an empty header).
    uint64_t generation(uint32_t number) {
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_header_log_read(chl_, log(), number, &cluster));
        EXPECT_FALSE(error) << error.text();
        // A value no test generation reaches, so a failed read cannot pass for a current cluster.
        if (cluster == nullptr) return UINT64_MAX;
        const uint64_t g = dun_cluster_get_sequence_number(cluster);
        // The cluster came from the pool and must go back, after its number has been read.
        dun_cluster_pool_put(clusters_, cluster);
        return g;
    }
    void expect_all_current() {
        // Includes numbers whose only append failed: they stand at 0, which the log must answer
        // with an empty header.
        for (auto &[number, g] : generation_) EXPECT_EQ(generation(number), g) << "cluster " << number;
    }
    std::vector<dun_cluster_header_log_header_t> entry_headers(uint64_t first, uint64_t count) {
        std::vector<uint8_t> buffer(count * s_);
        Error error(dun_cluster_header_log_read_entries(chl_, log(), first, count, buffer.data()));
        EXPECT_FALSE(error) << error.text();
        std::vector<dun_cluster_header_log_header_t> headers(count);
        for (uint64_t i = 0; i < count; ++i) {
            // Entries lie `s_` bytes apart in the buffer, each beginning with its log header.
            EXPECT_TRUE(dun_cluster_header_log_header_read(buffer.data() + i * s_, &headers[i])) << "entry " << i;
        }
        return headers;
    }
    // Changes bytes of the entry at `offset` in its file.
    void patch_entry(uint64_t offset, uint64_t at, const std::vector<uint8_t> &bytes) {
        // Has to run before the write, since it also sets `entry_byte_`, the entry's start within
        // that file.
        const std::string path = locate_offset(offset);
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(entry_byte_ + at)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::string locate_offset(uint64_t offset) {
        rope_t *rope = dun_wrapper_disk_array_locate_block(chl_->array, offset, &entry_byte_);
        // text_of() takes the rope over and destroys it, so nothing is left to free here.
        return dunmere_test::text_of(rope);
    }
    // A byte of the entry image's data part whose change makes its `digest` digest fail; 0
    // when there is none.
    uint64_t breaking_byte(std::vector<uint8_t> image, const std::string &digest) {
        // Starts past the 64-byte log header, where the serialised cluster begins. The index
        // counts from the start of the entry, so it can be given to patch_entry() as `at`, and 0
        // is free to mean that none was found.
        for (uint64_t i = 64; i < image.size(); ++i) {
            image[i] ^= 0x5A;
            const char *failed = "";
            // Verification gives 0 when it fails and names the digest at fault; a byte that trips
            // a different digest first is passed over.
            const bool breaks = dun_cluster_verify_serialised_header(pool_->settings(), pool_->states(), log(),
                                                                     image.data() + 64, &failed) == 0 &&
                                digest == failed;
            // The same XOR again restores the byte, so each trial changes exactly one byte of the
            // image.
            image[i] ^= 0x5A;
            if (breaks) return i;
        }
        return 0;
    }
    // Stores the cluster's body and appends its header: a cluster the log can rebuild from its
    // body. Gives the entry image.
    std::vector<uint8_t> store_with_body(uint32_t number, uint32_t blocklets) {
        cluster_test::Cluster cluster = make(number, blocklets);
        EXPECT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log(), number)));
        // Padding comes before both the body write and the serialising, so body and header are
        // taken from the same finished cluster.
        dun_cluster_pad_body(cluster.get());
        int64_t delta = 0;
        EXPECT_FALSE(
            Error(dun_cluster_body_tree_write(tree_, log(), number, dun_cluster_get_body(cluster.get()), true, &delta)));
        // The body is put in its place before the header that refers to it is appended.
        EXPECT_FALSE(Error(dun_cluster_body_tree_replace(tree_, log(), number)));
        dun_cluster_header_log_record_t record{number, 0, dun_cluster_header_log_serialise(chl_, cluster.get()), 0, 0};
        EXPECT_FALSE(Error(dun_cluster_header_log_append(chl_, log(), &record, 1)));
        // Copied out before the entry is freed.
        std::vector<uint8_t> image(record.entry, record.entry + s_);
        trm_mem_free(record.entry);
        return image;
    }
    // Writes a record into the index file (the log closed).
    void write_index_record(uint64_t offset, uint64_t time_stamp, uint32_t cluster) {
        uint8_t bytes[64];
        const dun_cluster_header_log_header_t header{offset, time_stamp, cluster, 0, 0};
        dun_cluster_header_log_header_write(&header, bytes);
        const int fd = ::open((root() + "cluster_header_index.dat").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Records are 64 bytes and sit at their own offset: the one for offset 3 starts at byte
        // 192.
        ASSERT_EQ(pwrite(fd, bytes, 64, static_cast<off_t>(offset * 64)), 64);
        ::close(fd);
    }
    // Closes the log and starts again with new, empty files and states.
    void recreate() {
        close();
        // The old clusters vanish with the files, so expect_all_current() must no longer look for
        // them.
        generation_.clear();
        kestran::test::remove_tree(root() + "cluster_headers");
        unlink((root() + "cluster_header_index.dat").c_str());
        ASSERT_FALSE(Error(dun_cluster_header_log_create(pool_->statistics(), pool_->settings(), pool_->states(), log(),
                                                         root().c_str())));
        for (uint32_t id : {DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                            DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET}) {
            // The states belong to `pool_` and outlive the files; left alone, they would still
            // give the old log's tail and time stamp.
            dun_states_set(pool_->states(), id, 0);
        }
        dun_cluster_body_tree_set_prepared_limit(tree_, 0);
    }
    uint64_t available() {
        // Held while the space is worked out, because threaded tests may have other threads moving
        // the log; released on return.
        dun::MutexLock lock(chl_->mutex);
        return dun_chl_available(chl_);
    }

    // Declared first and so destroyed last, after `pool_`.
    dunmere_test::CrashDir dir_{"dunmere-header-log"};
    std::unique_ptr<Pool> pool_ = Pool::small();
    uint64_t s_ = 0;
    trm_quarantine_t *quarantine_ = nullptr;
    dun_cluster_body_tree_t *tree_ = nullptr;
    dun_cluster_pool_t *clusters_ = nullptr;
    dun_cluster_header_log_t *chl_ = nullptr;
    // The latest generation made for each cluster number.
    std::map<uint32_t, uint64_t> generation_;
    // Set by locate_offset() and valid for the offset last asked about.
    uint64_t entry_byte_ = 0;
};

}  // namespace cluster_header_log_test
