// tests/dunmere/lib/dun_index_unclean_slow_test.cpp: what a clean close saved of the blocklet
// index survives the unclean stops after it: a process killed in the middle of a store, then a
// power cut in the recovery verify of the next open.
#include <signal.h>

#include <filesystem>
#include <string>

#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace store_parsed_test {
namespace {

namespace crash = kestran::test::crash;
namespace fs = std::filesystem;
using trelmoor_test::Child;

class IndexUncleanTest : public StoreParsedFixture {
protected:
    const dun_store_parsed_options_t kOptions = options();
    // A fast cluster scrub at each open and every two seconds after, as the appliance runs.
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_ScrubTypes, DUN_VERIFY_SCRUB_CLUSTERS_FAST);
        dun_settings_set_integer(s, DUN_SETTING_ScrubInterval, 2);
    }
    void close_ok() {
        Error error(dun_dunmere_close(pool, true, log.get()));
        EXPECT_FALSE(error) << error.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
    }
    // Opens the pool; *unclean: the last open did not close.
    void open_ok(bool *unclean = nullptr) {
        Error error(dun_pool_open(root.c_str(), log.get(), &pool, unclean));
        ASSERT_FALSE(error) << error.text();
    }
    // Of the stream's blocklets, those the index alone finds.
    size_t found(const ParsedStream &stream) {
        size_t n = 0;
        for (const dun_parsed_blocklet_t &b : stream.blocklets) n += found_through_index(b) ? 1 : 0;
        return n;
    }
    void copy_tree(const std::string &from, const std::string &to) {
        fs::remove_all(to);
        fs::copy(from, to, fs::copy_options::recursive);
    }
};

// BLOB X is stored, the pool closed cleanly and the power cut. A store of X's first half and new
// data is killed before it finishes; the next open is unclean, and a power cut falls in it or
// in its recovery verify. After the open and verify that follow, the index still finds every
// blocklet of X, each still has its reference, and a new copy of X stores no new blocklet.
TEST_F(IndexUncleanTest, CleanCloseSaveSurvivesAKilledStoreAndACutRecoveryVerify) {
    ParsedStream x;
    parse_random(&x, 1 << 20, 31);
    const StoreResult first = store_stream(x, kOptions, 1);
    ASSERT_GT(first.summary.new_count, 0u);
    // The clean close, then a power cut: only what the close synced stays.
    const std::string undo_log = dir / "close-undo.log";
    crash::arm(crash::Plan{dir / "pool", 0, crash::Action::kill, 7}, undo_log);
    close_ok();
    crash::disarm();
    ASSERT_GT(crash::power_cut(undo_log, 7), 0);
    // Every blocklet is sampled: the index the close saved finds each one.
    open_ok();
    const size_t saved = found(x);
    ASSERT_EQ(saved, x.blocklets.size());
    close_ok();

    // A store that shares X's first half, killed with nothing committed (no power cut).
    ParsedStream y;
    y.data.assign(x.data.begin(), x.data.begin() + x.data.size() / 2);
    const std::vector<uint8_t> fresh = kestran::test::sample_random(1 << 20, 32);
    y.data.insert(y.data.end(), fresh.begin(), fresh.end());
    {
        Child child([&](int report) {
            if (dun_pool_open(root.c_str(), log.get(), &pool, nullptr) != nullptr) return 1;
            parse(&y);
            dun_store_parsed_t *store = nullptr;
            dun_transaction_t *transaction = begin();
            if (dun_store_parsed_create(transaction, &kOptions, log.get(), &store) != nullptr) return 2;
            for (const dun_parsed_blocklet_t &b : y.blocklets) {
                if (dun_store_parsed_data(store, log.get(), &b) != nullptr) return 3;
            }
            trelmoor_test::report(report, "stored\n");
            raise(SIGKILL);
            return 4;
        });
        ASSERT_EQ(child.read_line(), "stored");
        ASSERT_TRUE(child.finish().signalled(SIGKILL));
    }
    const std::string snapshot = dir / "after-kill";
    copy_tree(dir / "pool", snapshot);

    // The unclean open and its recovery verify, their calls counted once.
    const std::string watched = dir / "pool";
    auto verify_in_child = [&](const crash::Cut &cut) {
        Child child([&](int report) {
            bool unclean = false;
            crash::arm(crash::Plan{watched, cut.at, crash::Action::kill, cut.seed});
            if (dun_pool_open(root.c_str(), log.get(), &pool, &unclean) != nullptr || !unclean) return 1;
            errstack_t *error = dun_verify_after_open(pool, true, log.get());
            const uint64_t calls = crash::calls();
            crash::disarm();
            trelmoor_test::report(report, std::to_string(calls) + "\n");
            return error == nullptr ? 0 : 2;
        });
        const std::string calls = child.read_line();
        const trelmoor_test::ChildResult ended = child.finish();
        return std::make_pair(calls, ended);
    };
    const auto [dry_calls, dry_end] = verify_in_child(crash::Cut{});
    ASSERT_TRUE(dry_end.exited(0));
    const uint64_t calls = std::stoull(dry_calls);
    ASSERT_GT(calls, 0u);

    crash::Loop loop("index after a killed store, cut in the recovery");
    for (const crash::Cut &cut : loop.cuts(calls, 3)) {
        copy_tree(snapshot, dir / "pool");
        const auto ended = verify_in_child(cut).second;
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0));
            bool unclean = false;
            open_ok(&unclean);
            EXPECT_TRUE(unclean);
            Error verified(dun_verify_after_open(pool, true, log.get()));
            ASSERT_FALSE(verified) << verified.text();
            EXPECT_EQ(found(x), saved);
            size_t unreferenced = 0;
            for (size_t i = 0; i < x.blocklets.size(); ++i) {
                dun_cluster_blocklet_entry_t entry;
                if (!read_record(first.clusters[i], &x.blocklets[i].hash, &entry) || entry.reference_count == 0) {
                    ++unreferenced;
                }
            }
            EXPECT_EQ(unreferenced, 0u);
            const StoreResult again = store_stream(x, kOptions, 2);
            EXPECT_EQ(again.summary.new_count, 0u);
            close_ok();
        });
    }
}

}  // namespace
}  // namespace store_parsed_test
