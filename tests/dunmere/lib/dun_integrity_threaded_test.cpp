// The integrity check while loader threads ask about clusters and completion runs at the same
// time: the checking flag, the scope and the tag change under the readers.
#include "dunmere/lib/dun_integrity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "tests/dunmere/lib/dun_journal_test_util.h"

namespace {

using dunmere_test::Error;

class IntegrityThreads : public journal_test::PoolFolder {};

TEST_F(IntegrityThreads, LoadersAskWhileCompletionRuns) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        if (master != nullptr) close_master();
        put_file("0000.dat", {1, 2, 3});
        if (all) kestran::test::write_file(dir / "journal/0001.dat", std::string(512, '\x01'));
        open_master();
        dun_integrity_t *integrity = nullptr;
        Error error = dun_integrity_create(master, log.get(), statistics.get(), states, true, &integrity);
        ASSERT_FALSE(error) << error.text();
        std::atomic<bool> completed{false};
        std::vector<std::thread> loaders;
        for (uint32_t t = 0; t < 4; ++t) {
            loaders.emplace_back([&, t] {
                dun_cluster_t *cluster = dun_cluster_create(t + 1, false, settings.get(), states);
                while (!completed.load()) {
                    dun_cluster_set_integrity_tag(cluster, 0);
                    if (dun_integrity_needs_check(integrity, cluster)) dun_integrity_mark_checked(integrity, cluster);
                }
                // Once completion has returned, nothing needs a check any more.
                dun_cluster_set_integrity_tag(cluster, 0);
                EXPECT_FALSE(dun_integrity_needs_check(integrity, cluster));
                dun_cluster_destroy(cluster);
            });
        }
        error = dun_integrity_complete(integrity, log.get());
        completed.store(true);
        for (std::thread &loader : loaders) loader.join();
        ASSERT_FALSE(error) << error.text();
        EXPECT_FALSE(dun_integrity_is_checking(integrity));
        dun_integrity_destroy(integrity);
    }
}

}  // namespace
