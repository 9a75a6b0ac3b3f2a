// Deleting images through db2vtool and the shipped plug-in frees space in the test
// appliance's pool: the appliance gives back the references its files hold when the files go.
// After every step each tag's reference count in the pool equals the holds of the files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/pool_references.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/file_store.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::SampleImage;

// The store libraries are started once for the whole program by db2vtool_store_e2e_test.cpp's
// environment (they do not nest).

class Db2vtoolDelete : public ApplianceFixture {
protected:
    Db2vtoolDelete() : ApplianceFixture("db2vtool-delete-e2e", Store::Appliance) {}

    std::string image(uint64_t size, int generation) { return SampleImage(size, generation).text(); }
    void backup(const std::string &timestamp, const std::string &bytes) {
        const std::string path = dir_ / ("image-" + timestamp);
        kestran::test::write_file(path, bytes);
        ProcessResult r = vtool({"backup", "images", timestamp, "-x", path});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    void remove(const std::string &timestamp) {
        ProcessResult r = vtool({"delete", "images", timestamp, "--force"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    bool restores_as(const std::string &timestamp, const std::string &expected) {
        const std::string out = dir_ / ("restored-" + timestamp);
        ProcessResult r = vtool({"restore", "images", timestamp, "-d", out});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_file(out + "/1") == expected;
    }

    // The pool's statistic, read through a session on the served pool.
    int64_t pool_statistic(uint32_t number) {
        int64_t value = -1;
        errstack_t *error = appliance_.app().store().with_pool_session([&](dun_session_handle_t *session) {
            value = dun_statistics_get(dun_dunmere_get_statistics(dun_session_handle_get_dunmere(session)), number);
            return static_cast<errstack_t *>(nullptr);
        });
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        return value;
    }
    std::map<std::string, uint64_t> holds() { return share_holds(appliance_); }
    void expect_counts_equal_holds() {
        const std::map<std::string, uint64_t> held = holds();
        EXPECT_EQ(pool_counts(appliance_, held), held);
    }
};

TEST_F(Db2vtoolDelete, DeletingGenerationsFreesTheirData) {
    const uint64_t size = 12 << 20;
    const std::string first = image(size, 1), second = image(size, 2);
    ASSERT_NO_FATAL_FAILURE(backup("20240105060708", first));
    ASSERT_NO_FATAL_FAILURE(backup("20240106060708", second));
    expect_counts_equal_holds();
    const int64_t bytes_both = pool_statistic(DUN_STAT_INPUT_BYTES);
    const int64_t blocklets_both = pool_statistic(DUN_STAT_INPUT_BLOCKLETS);
    EXPECT_GE(bytes_both, static_cast<int64_t>(2 * size));

    ASSERT_NO_FATAL_FAILURE(remove("20240105060708"));
    expect_counts_equal_holds();
    EXPECT_TRUE(restores_as("20240106060708", second));
    EXPECT_LE(pool_statistic(DUN_STAT_INPUT_BYTES), bytes_both - static_cast<int64_t>(size));
    EXPECT_LT(pool_statistic(DUN_STAT_INPUT_BLOCKLETS), blocklets_both);

    ASSERT_NO_FATAL_FAILURE(remove("20240106060708"));
    EXPECT_TRUE(holds().empty());
    EXPECT_EQ(pool_statistic(DUN_STAT_INPUT_BYTES), 0);
    EXPECT_EQ(pool_statistic(DUN_STAT_INPUT_BLOCKLETS), 0);
    EXPECT_EQ(pool_statistic(DUN_STAT_INPUT_BLOBS), 0);
}

}  // namespace
}  // namespace db2vtool::test
