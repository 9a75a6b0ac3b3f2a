// tests/dunmere/lib/dun_blocklet_extractor_test_util.h: a cluster of small blocklets (some
// compressed) to extract, requests with their own buffers, and the extractor's thread count set
// through the key/value parameters.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"
#include "tests/support/tempdir.h"

namespace extractor_test {

class ExtractorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        trm::kvparam::initialise();
        for (uint32_t i = 0; i < kBlocklets; ++i) {
            data.push_back(i % 2 == 0 ? cluster_test::text_bytes(i, 700 + i) : cluster_test::random_bytes(i, 500 + i));
            pool->add(cluster.get(), data.back());
        }
    }
    void TearDown() override { trm::kvparam::finalise(); }

    // Loads a parameter file giving the thread count as `value`.
    void set_threads(const std::string &value) {
        const std::string path = dir / "params.ini";
        kestran::test::write_file(path, "[blocklet_extractor]\nthread_count = " + value + "\n");
        trm::kvparam::load(path.c_str());
    }
    dun::BlockletExtractor *make() { return dun_blocklet_extractor_create(pool->log(), dun_settings_create()); }

    // Requests for every blocklet, each with a buffer of its own (of `capacity` bytes).
    array_t *requests(std::vector<cluster_test::Bytes> &buffers, uint64_t capacity = 4096) {
        buffers.assign(kBlocklets, cluster_test::Bytes(capacity, 0));
        array_t *array = array_create(sizeof(dun_cluster_blocklet_request_t));
        for (uint32_t i = 0; i < kBlocklets; ++i) {
            dun_cluster_blocklet_request_t request = {buffers[i].data(), capacity, i, 0, 0, 0};
            array_append(array, &request);
        }
        return array;
    }
    // Extracts from the cluster's body, or from `segment`, a copy of it.
    errstack_t *extract(dun::BlockletExtractor *extractor, array_t *array, uint64_t first, uint64_t count,
                        const uint8_t *segment = nullptr) {
        const dun_cluster_body_t *body = dun_cluster_get_body(cluster.get());
        return dun_blocklet_extractor_get_data(extractor, pool->log(), dun_cluster_get_header(cluster.get()),
                                               trm_compress_set_all(), nullptr,
                                               segment != nullptr ? segment : dun_cluster_body_get_data(body), 0,
                                               dun_cluster_body_get_size(body), array, first, count);
    }
    // A copy of the body with one byte of blocklet `index`'s stored data flipped.
    cluster_test::Bytes damaged_body(uint32_t index) {
        const dun_cluster_body_t *body = dun_cluster_get_body(cluster.get());
        cluster_test::Bytes copy(dun_cluster_body_get_data(body),
                                 dun_cluster_body_get_data(body) + dun_cluster_body_get_size(body));
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(cluster.get(), index, &entry);
        copy[entry.offset + entry.stored_length / 2] ^= 0x5A;
        return copy;
    }
    // The requests in [first, first + count) hold their blocklets; the others are untouched.
    void expect_extracted(array_t *array, const std::vector<cluster_test::Bytes> &buffers, uint64_t first,
                          uint64_t count) {
        const auto *got = static_cast<const dun_cluster_blocklet_request_t *>(array_get_data(array));
        for (uint32_t i = 0; i < kBlocklets; ++i) {
            SCOPED_TRACE(i);
            if (i < first || i >= first + count) {
                EXPECT_EQ(got[i].length, 0u);
                continue;
            }
            ASSERT_EQ(got[i].length, data[i].size());
            EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), buffers[i].begin()));
        }
    }

    static constexpr uint32_t kBlocklets = 40;
    kestran::test::TempDir dir{"extractor"};
    std::unique_ptr<cluster_test::Pool> pool = cluster_test::Pool::small();
    cluster_test::Cluster cluster = pool->cluster(3);
    std::vector<cluster_test::Bytes> data;
};

}  // namespace extractor_test
