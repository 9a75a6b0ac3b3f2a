// Pools that the cluster header log's power-cut loop left behind, kept because they once made
// every open fail: an append of several entries was cut so that its last entry reached the disk
// and the ones before it did not. Each opens as the loop opens it, gives back everything the
// loop had committed before the cut, and takes new commits that survive the next open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/header_log_cut_pool.h"
#include "tests/support/tempdir.h"

namespace cluster_header_log_torn_test {
namespace {

using dunmere_test::Error;
using header_log_cut::Space;

struct TornPool {
    const char *name;   // the directory in the archive
    Space space;
    // What the loop had committed when the power failed: the generation of each cluster.
    std::map<uint32_t, uint64_t> committed;
};

std::map<uint32_t, uint64_t> generations(std::initializer_list<std::pair<std::pair<uint32_t, uint32_t>, uint64_t>> ranges) {
    std::map<uint32_t, uint64_t> out;
    for (const auto &[range, g] : ranges) {
        for (uint32_t c = range.first; c <= range.second; ++c) out[c] = g;
    }
    return out;
}

std::vector<TornPool> torn_pools() {
    return {
        // Low space, cut at call 54: five rounds committed, the sixth cut while its rewrites
        // were written.
        {"low-space-cut-54", Space::low,
         generations({{{1, 20}, 1}, {{21, 25}, 14}, {{26, 30}, 11}, {{31, 35}, 12}, {{36, 40}, 13}})},
        // Critical space, cut at call 2: while the open moved entries, before any round.
        {"critical-space-cut-2", Space::critical, generations({{{1, 20}, 1}, {{21, 30}, 3}, {{31, 40}, 2}})},
    };
}

class TornHeaderLog : public ::testing::TestWithParam<TornPool> {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }

    void SetUp() override {
        const std::string command = std::string("tar -xzf '") + KESTRAN_DUNMERE_TEST_DATA +
                                    "/torn-header-log.tar.gz' -C '" + dir_.path() + "' " + GetParam().name;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string pool() const { return dir_ / (std::string(GetParam().name) + "/pool/"); }

    kestran::test::TempDir dir_{"torn-header-log"};
};

TEST_P(TornHeaderLog, OpensWithWhatWasCommittedAndKeepsNewCommits) {
    const TornPool &torn = GetParam();
    std::map<uint32_t, uint64_t> durable = torn.committed;
    {
        dunmere_test::CapturedLog log;
        errstack_t *error = nullptr;
        header_log_cut::Pool opened(pool(), torn.space, false, true, log.get(), &error);
        ASSERT_FALSE(Error(error));
        ASSERT_NO_FATAL_FAILURE(header_log_cut::check_opened(opened, log.get(), durable));
        // The loop's rounds again, as after a restart.
        for (uint32_t round = 0; round < 8; ++round) {
            std::vector<uint32_t> batch;
            for (uint32_t c = 1 + (round * 5) % 40; batch.size() < 5; ++c) batch.push_back(c);
            ASSERT_FALSE(Error(opened.commit(batch, 100 + round)));
            for (uint32_t c : batch) durable[c] = 100 + round;
        }
    }
    dunmere_test::CapturedLog log;
    errstack_t *error = nullptr;
    header_log_cut::Pool opened(pool(), torn.space, false, false, log.get(), &error);
    ASSERT_FALSE(Error(error));
    header_log_cut::check_opened(opened, log.get(), durable);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TornHeaderLog, ::testing::ValuesIn(torn_pools()),
                         [](const ::testing::TestParamInfo<TornPool> &info) {
                             return info.param.space == Space::low ? std::string("LowSpace") : std::string("CriticalSpace");
                         });

}  // namespace
}  // namespace cluster_header_log_torn_test
