// Cluster bodies and the cluster header index under power cuts. One child writes rounds of
// bodies, some through a temporary file and some in place, syncs the body tree and reports
// each body durable; another mirrors batches of log entries in the header index, syncs it,
// saves the pool's states and reports how far the index got. Each dies at a file call the
// harness picks, with what it had not synced partly lost and its name changes undone unless
// their directory was synced. The parent reopens:
//   - every body reported durable and not written since reads back whole;
//   - a body written safely since reads as one of the generations written, never a mix, a
//     prefix or nothing (this needs the data sync of the temporary file before it replaces the
//     body);
//   - the index opens, and either holds exactly the mappings of the log up to its next time
//     stamp, which covers everything reported, or comes back empty for the log to rebuild.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace cluster_bodies_crash_test {
using namespace dunmere_test;
namespace crash = kestran::test::crash;
namespace {

constexpr int kRounds = 7;
constexpr uint64_t kBodySize = 4096;
constexpr uint32_t kSafeClusters[] = {1, 2, 257};
constexpr uint32_t kInPlaceClusters[] = {3, 258};
// The modelled log: 24 entries, and entry t (from 1) holds cluster (t - 1) % 6 + 1 at offset
// (t - 1) % 24, so an entry is always stale by the time the log comes round to it.
constexpr uint64_t kLogSize = 24;
constexpr uint32_t kLogClusters = 6;
constexpr uint64_t kBatch[] = {7, 5, 8, 6, 6};   // one round each; the log wraps in the fourth

std::string crash_pool(const CrashDir &dir) { return dir / "pool/"; }
std::string crash_states(const CrashDir &dir) { return crash_pool(dir) + "admin/states.dat"; }

// Generation g of a body: odd generations are half as long, so bodies also shrink.
std::string crash_body_bytes(uint32_t cluster, uint32_t generation) {
    std::string bytes(generation % 2 == 0 ? kBodySize : kBodySize / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(cluster * 31 + generation * 7 + i / 512);
    return bytes;
}

Settings crash_settings(bool direct) {
    Settings settings = new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterBodySize, kBodySize);
    dun_settings_set_integer(settings.get(), DUN_SETTING_OptimumBlockTransferSize, 512);
    dun_settings_set_integer(settings.get(), DUN_SETTING_DirectIO, direct ? 1 : 0);
    return settings;
}

// Direct I/O where the crash directory's file system has it.
bool crash_direct_io(const CrashDir &dir) {
    const std::string probe = dir / "direct-probe";
    const int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

// A pool with its body directory, an empty header index and states, all on disk before the
// harness is armed.
void crash_make_pool(const CrashDir &dir) {
    const std::string pool = crash_pool(dir);
    for (const char *sub : {"", "admin", "backup", "backup/admin"}) mkdir((pool + sub).c_str(), 0700);
    ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, pool.c_str())));
    ASSERT_FALSE(Error(dun_cluster_header_index_create(nullptr, nullptr, pool.c_str())));
    dun_states_t *states = dun_states_create();
    ASSERT_FALSE(Error(dun_states_write_file(states, nullptr, nullptr, crash_states(dir).c_str(), true)));
    dun_states_destroy(states);
}

// The offset of cluster c's newest entry among the first `stamp` entries of the modelled log.
uint32_t crash_model_offset(uint64_t stamp, uint32_t cluster) {
    for (uint64_t t = stamp; t >= 1; --t) {
        if ((t - 1) % kLogClusters + 1 == cluster) return static_cast<uint32_t>((t - 1) % kLogSize);
    }
    return DUN_CLUSTER_HEADER_INDEX_NO_OFFSET;
}

int crash_fail(int fd, const char *what, errstack_t *error) {
    trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(error, ES_LAYOUT_LINES) + "\n");
    return 3;
}

// A body tree over the crash pool, prepared up to cluster `highest`.
errstack_t *crash_open_tree(const CrashDir &dir, const Settings &settings, uint32_t highest,
                            dun_cluster_body_tree_t **tree) {
    errstack_t *error =
        dun_cluster_body_tree_create(tree, nullptr, nullptr, settings.get(), nullptr, nullptr, crash_pool(dir).c_str());
    return error != nullptr ? error : dun_cluster_body_tree_prepare(*tree, nullptr, highest);
}

// Writes `bytes` as the body of a cluster, through a temporary file put in place when safe.
errstack_t *crash_write_body(dun_cluster_body_tree_t *tree, uint32_t cluster, const std::string &bytes, bool safe,
                             int64_t size_delta) {
    dun_cluster_body_t *body = nullptr;
    if (errstack_t *error = dun_cluster_body_create(nullptr, "crash", bytes.size(), &body)) return error;
    memcpy(dun_cluster_body_get_data(body), bytes.data(), bytes.size());
    errstack_t *error = dun_cluster_body_tree_write(tree, nullptr, cluster, body, safe, &size_delta);
    if (error == nullptr && safe) error = dun_cluster_body_tree_replace(tree, nullptr, cluster);
    dun_cluster_body_destroy(body);
    return error;
}

// The bodies: "W c g" before writing generation g of cluster c, "B c g" once it is durable.
int crash_bodies_workload(const CrashDir &dir, bool direct, int fd) {
    Settings settings = crash_settings(direct);
    dun_cluster_body_tree_t *tree = nullptr;
    if (errstack_t *error = crash_open_tree(dir, settings, 258, &tree)) return crash_fail(fd, "tree", error);
    for (uint32_t round = 1; round <= kRounds; ++round) {
        std::vector<uint32_t> written;
        for (bool safe : {true, false}) {
            for (uint32_t cluster :
                 safe ? std::vector<uint32_t>(std::begin(kSafeClusters), std::end(kSafeClusters))
                      : std::vector<uint32_t>(std::begin(kInPlaceClusters), std::end(kInPlaceClusters))) {
                const std::string bytes = crash_body_bytes(cluster, round);
                const int64_t size_delta =
                    static_cast<int64_t>(bytes.size()) -
                    static_cast<int64_t>(round == 1 ? 0 : crash_body_bytes(cluster, round - 1).size());
                trelmoor_test::report(fd, "W " + std::to_string(cluster) + " " + std::to_string(round) + "\n");
                if (errstack_t *error = crash_write_body(tree, cluster, bytes, safe, size_delta)) {
                    return crash_fail(fd, "write", error);
                }
                written.push_back(cluster);
            }
        }
        if (errstack_t *error = dun_cluster_body_tree_sync(tree, nullptr)) return crash_fail(fd, "sync", error);
        for (uint32_t cluster : written) {
            trelmoor_test::report(fd, "B " + std::to_string(cluster) + " " + std::to_string(round) + "\n");
        }
    }
    errstack_t *error = dun_cluster_body_tree_destroy(tree, nullptr, true);
    return error != nullptr ? crash_fail(fd, "close", error) : 0;
}

// The index: "I t" once the index and the states hold the log's first t entries.
int crash_index_workload(const CrashDir &dir, int fd) {
    Settings settings = crash_settings(false);
    dun_states_t *states = dun_states_create();
    if (errstack_t *error = dun_states_open(states, nullptr, nullptr, crash_states(dir).c_str(), false)) {
        return crash_fail(fd, "states", error);
    }
    dun_cluster_header_index_t *index = nullptr;
    if (errstack_t *error = dun_cluster_header_index_open(settings.get(), nullptr, nullptr, states,
                                                          crash_pool(dir).c_str(), kLogSize, &index)) {
        return crash_fail(fd, "index", error);
    }
    uint64_t tail = 0;
    uint64_t stamp = 0;
    for (uint64_t batch : kBatch) {
        // The log writes its batch in pieces that stop at its end; the index mirrors each.
        for (uint64_t left = batch; left != 0;) {
            if (tail == kLogSize) tail = 0;
            const uint64_t n = std::min(left, kLogSize - tail);
            std::vector<dun_cluster_header_log_record_t> records;
            for (uint64_t i = 0; i < n; ++i) {
                records.push_back({static_cast<uint32_t>((stamp + i) % kLogClusters + 1), 0, nullptr, 0, 0});
            }
            if (errstack_t *error = dun_cluster_header_index_append(index, nullptr, records.data(), n, tail)) {
                return crash_fail(fd, "append", error);
            }
            tail += n;
            stamp += n;
            left -= n;
            dun_states_set(states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, static_cast<int64_t>(tail));
            dun_states_set(states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, static_cast<int64_t>(stamp));
        }
        if (errstack_t *error = dun_cluster_header_index_sync(index, nullptr)) {
            return crash_fail(fd, "index sync", error);
        }
        if (errstack_t *error = dun_states_write_file(states, nullptr, nullptr, crash_states(dir).c_str(), false)) {
            return crash_fail(fd, "states write", error);
        }
        trelmoor_test::report(fd, "I " + std::to_string(stamp) + "\n");
    }
    errstack_t *error = dun_cluster_header_index_close(index, nullptr);
    dun_states_destroy(states);
    return error != nullptr ? crash_fail(fd, "close", error) : 0;
}

struct CrashReport {
    std::map<uint32_t, uint32_t> written;   // the last generation started
    std::map<uint32_t, uint32_t> durable;   // the last generation reported durable
    uint64_t index = 0;                     // entries reported in the index
    std::string error;
};

CrashReport crash_parse(const std::string &output) {
    CrashReport report;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        uint64_t a = 0, b = 0;
        words >> kind >> a >> b;
        if (kind == "W") report.written[static_cast<uint32_t>(a)] = static_cast<uint32_t>(b);
        if (kind == "B") report.durable[static_cast<uint32_t>(a)] = static_cast<uint32_t>(b);
        if (kind == "I") report.index = a;
        if (kind == "error") report.error = line;
    }
    return report;
}

// The bytes of a cluster's body as the tree reads them back; false (and a failure) when the
// read fails.
bool crash_read_body(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster, std::string *got) {
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    Error read(dun_cluster_body_tree_read(tree, log, cluster, body));
    EXPECT_FALSE(read) << "cluster " << cluster << ": " << read.text();
    got->assign(reinterpret_cast<const char *>(dun_cluster_body_get_data(body)), dun_cluster_body_get_size(body));
    dun_cluster_body_destroy(body);
    return !read;
}

// Counts the safe writes found done after the cut ("safe_writes_found_done").
void crash_check_bodies(crash::Loop &loop, const CrashDir &dir, bool direct, const CrashReport &report) {
    Settings settings = crash_settings(direct);
    CapturedLog log;
    dun_cluster_body_tree_t *tree = nullptr;
    Error opened(dun_cluster_body_tree_create(&tree, nullptr, log.get(), settings.get(), nullptr, nullptr,
                                              crash_pool(dir).c_str()));
    ASSERT_FALSE(opened) << opened.text();
    for (const auto &[cluster, started] : report.written) {
        const uint32_t durable = report.durable.count(cluster) ? report.durable.at(cluster) : 0;
        std::string got;
        if (!crash_read_body(tree, log.get(), cluster, &got)) break;
        const bool safe = cluster != kInPlaceClusters[0] && cluster != kInPlaceClusters[1];
        // Nothing was promised of a body never reported (its first temporary file may be cut
        // short), nor of one cut while it was written in place.
        if (durable == 0 || (!safe && started != durable)) continue;
        bool matched = false;
        for (uint32_t g = durable; g <= started && !matched; ++g) {
            if (got == crash_body_bytes(cluster, g)) {
                matched = true;
                if (g > durable) loop.tally("safe_writes_found_done");
            }
        }
        EXPECT_TRUE(matched) << "cluster " << cluster << " reads " << got.size()
                             << " bytes that are no generation from " << durable << " (durable) to " << started;
    }
    EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree, log.get(), false)));
}

// Counts the opens that kept the index and those that came back empty.
void crash_check_index(crash::Loop &loop, const CrashDir &dir, const CrashReport &report) {
    Settings settings = crash_settings(false);
    CapturedLog log;
    dun_states_t *states = dun_states_create();
    Error states_opened(dun_states_open(states, log.get(), nullptr, crash_states(dir).c_str(), false));
    ASSERT_FALSE(states_opened) << states_opened.text();
    dun_cluster_header_index_t *index = nullptr;
    Error opened(dun_cluster_header_index_open(settings.get(), log.get(), nullptr, states, crash_pool(dir).c_str(),
                                               kLogSize, &index));
    ASSERT_FALSE(opened) << opened.text();
    const uint64_t known = dun_cluster_header_index_get_next_time_stamp(index) - 1;
    const int64_t log_stamp = dun_states_get(states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    if (dun_cluster_header_index_get_mapped_count(index) == 0) {
        EXPECT_EQ(known, 0u);
        if (report.index != 0) loop.tally("index_dropped");
    } else {
        EXPECT_GE(known, report.index) << "the index lost entries it had synced";
        EXPECT_LE(static_cast<int64_t>(known), log_stamp);
        for (uint32_t cluster = 1; cluster <= kLogClusters; ++cluster) {
            EXPECT_EQ(dun_cluster_header_index_get_offset(index, cluster), crash_model_offset(known, cluster))
                << "cluster " << cluster << " after " << known << " entries";
        }
        loop.tally("index_kept");
    }
    EXPECT_FALSE(Error(dun_cluster_header_index_close(index, log.get())));
    dun_states_destroy(states);
}

// A body that grows in place, as a cluster does while blocklets are appended: generation g is
// the first g * 512 bytes of one pattern, so each generation's bytes are a prefix of the next.
constexpr uint32_t kGrowingCluster = 4;
constexpr uint32_t kGrowingGenerations = kBodySize / 512;

std::string crash_growing_bytes(uint32_t generation) {
    std::string bytes(generation * 512u, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 / 7 + i / 512);
    return bytes;
}

// "W c g" before generation g is written in place, "B c g" once it is durable.
int crash_growing_workload(const CrashDir &dir, bool direct, int fd) {
    Settings settings = crash_settings(direct);
    dun_cluster_body_tree_t *tree = nullptr;
    if (errstack_t *error = crash_open_tree(dir, settings, kGrowingCluster, &tree)) return crash_fail(fd, "tree", error);
    for (uint32_t generation = 1; generation <= kGrowingGenerations; ++generation) {
        trelmoor_test::report(fd, "W " + std::to_string(kGrowingCluster) + " " + std::to_string(generation) + "\n");
        errstack_t *error = crash_write_body(tree, kGrowingCluster, crash_growing_bytes(generation), false, 512);
        if (error == nullptr) error = dun_cluster_body_tree_sync(tree, nullptr);
        if (error != nullptr) return crash_fail(fd, "write", error);
        trelmoor_test::report(fd, "B " + std::to_string(kGrowingCluster) + " " + std::to_string(generation) + "\n");
    }
    errstack_t *error = dun_cluster_body_tree_destroy(tree, nullptr, true);
    return error != nullptr ? crash_fail(fd, "close", error) : 0;
}

// The durable generation is still there whole, whatever the cut did to the one after it.
void crash_check_growing(crash::Loop &, const CrashDir &dir, bool direct, const CrashReport &report) {
    if (report.durable.count(kGrowingCluster) == 0) return;
    const std::string durable = crash_growing_bytes(report.durable.at(kGrowingCluster));
    Settings settings = crash_settings(direct);
    CapturedLog log;
    dun_cluster_body_tree_t *tree = nullptr;
    Error opened(dun_cluster_body_tree_create(&tree, nullptr, log.get(), settings.get(), nullptr, nullptr,
                                              crash_pool(dir).c_str()));
    ASSERT_FALSE(opened) << opened.text();
    std::string got;
    crash_read_body(tree, log.get(), kGrowingCluster, &got);
    EXPECT_GE(got.size(), durable.size()) << "generation " << report.durable.at(kGrowingCluster) << " was durable";
    EXPECT_EQ(got.substr(0, durable.size()), durable) << "the durable bytes changed";
    EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree, log.get(), false)));
}

// Runs the workload once to count its file calls, then cuts the power at each of them.
void crash_loop(const char *name, const std::function<int(const CrashDir &, bool, int)> &workload,
                const std::function<void(crash::Loop &, const CrashDir &, bool, const CrashReport &)> &check) {
    uint64_t calls = 0;
    bool direct = false;
    {
        CrashDir dir(std::string(name) + "-dry");
        direct = crash_direct_io(dir);
        crash_make_pool(dir);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), 0, crash::Action::kill, 0});
            const int code = workload(dir, direct, -1);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, uint64_t{kRounds});
    }
    // Every call: the loop is short.
    crash::Loop loop(name);
    for (const crash::Cut &cut : loop.cuts(calls, calls)) {
        CrashDir dir(name);
        crash_make_pool(dir);
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return workload(dir, direct, fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            const CrashReport report = crash_parse(ended.output);
            ASSERT_EQ(report.error, "");
            check(loop, dir, direct, report);
        });
    }
}

class BodiesAndIndexPowerCut : public ::testing::Test {
protected:
    // The zero buffer an index that is discarded is zeroed from.
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
};

TEST_F(BodiesAndIndexPowerCut, DurableBodiesReadBackWholeAndSafeWritesNeverMix) {
    crash_loop("dunmere-bodies", crash_bodies_workload, crash_check_bodies);
}

// The write of a longer body in place must not truncate the file first: a cut that kept the
// truncation but not the new bytes left a committed body empty.
TEST_F(BodiesAndIndexPowerCut, ABodyGrowingInPlaceKeepsItsDurableBytes) {
    crash_loop("dunmere-growing", crash_growing_workload, crash_check_growing);
}

TEST_F(BodiesAndIndexPowerCut, TheIndexOpensWithWhatItSyncedOrEmpty) {
    crash_loop(
        "dunmere-index", [](const CrashDir &dir, bool, int fd) { return crash_index_workload(dir, fd); },
        [](crash::Loop &loop, const CrashDir &dir, bool, const CrashReport &report) {
            crash_check_index(loop, dir, report);
        });
}

}  // namespace
}  // namespace cluster_bodies_crash_test
