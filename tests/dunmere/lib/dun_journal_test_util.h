// tests/dunmere/lib/dun_journal_test_util.h: a pool folder with a master journal, its states
// object and quarantine, for the tests of the master journal and of what stands on it.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_journal.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace journal_test {

using dunmere_test::Error;

// The numbers of a u32 array, which is destroyed.
inline std::vector<uint32_t> take_numbers(array_t *array) {
    // The pointer leads into storage that the array owns, so the numbers are copied out before the
    // destroy. The caller must not touch the array after this call.
    const auto *numbers = static_cast<const uint32_t *>(array_get_data(array));
    std::vector<uint32_t> out(numbers, numbers + array_get_length(array));
    array_destroy(array);
    return out;
}

// A new u32 array of the numbers.
inline array_t *make_numbers(const std::vector<uint32_t> &numbers) {
    array_t *array = array_create(sizeof(uint32_t));
    for (uint32_t n : numbers) array_append(array, &n);
    return array;
}

// SetUp makes the folders and the quarantine but opens no master journal, so a test can first
// place journal files with put_file and then call open_master. A test may close the master itself;
// TearDown closes it only if it is still open.
class PoolFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void SetUp() override {
        // Each mkdir makes a single level, so backup has to exist before backup/admin. The results
        // are not checked here; a missing folder shows up only in the calls that use it.
        mkdir((dir / "admin").c_str(), 0700);
        mkdir((dir / "backup").c_str(), 0700);
        mkdir((dir / "backup/admin").c_str(), 0700);
        Error error = dun_master_journal_create_directory(statistics.get(), log.get(), root.c_str());
        ASSERT_FALSE(error) << error.text();
        error = trm_quarantine_create(log.get(), (dir / "quarantine").c_str(), 1 << 20, 100, &quarantine);
        ASSERT_FALSE(error) << error.text();
    }
    void TearDown() override {
        // The master was opened with the quarantine and the states object, so it is closed before
        // either is destroyed. A failed assertion in close_master returns from that helper only,
        // and the two destroys still run.
        if (master != nullptr) close_master();
        trm_quarantine_destroy(quarantine);
        dun_states_destroy(states);
    }
    void open_master() {
        Error error = dun_master_journal_open(log.get(), root.c_str(), settings.get(), statistics.get(), states,
                                              states_path.c_str(), quarantine, &master);
        // A fatal assertion leaves this helper, not the test that called it. A caller that must
        // not go on with a null master has to check for the failure itself.
        ASSERT_FALSE(error) << error.text();
    }
    void close_master() {
        Error error = dun_master_journal_close(master, log.get());
        // Cleared before the assertion, so that TearDown does not close the same journal a second
        // time when the close reports an error.
        master = nullptr;
        ASSERT_FALSE(error) << error.text();
    }
    // A journal file in the journal folder holding opened entries for the clusters.
    void put_file(const std::string &name, const std::vector<uint32_t> &clusters) {
        dun_journal_t *journal = nullptr;
        Error error = dun_journal_open_and_load((dir / "journal/" + name).c_str(), log.get(), settings.get(),
                                                statistics.get(), false, &journal);
        ASSERT_FALSE(error) << error.text();
        add_clusters(journal, clusters);
        error = dun_journal_destroy(journal, log.get(), false);
        ASSERT_FALSE(error) << error.text();
    }
    void add_clusters(dun_journal_t *journal, const std::vector<uint32_t> &clusters) {
        // With no clusters put_file still opens and destroys the journal, but adds no entries to
        // it.
        if (clusters.empty()) return;
        array_t *array = make_numbers(clusters);
        Error error = dun_journal_add_clusters_open(journal, log.get(), array);
        // The array still belongs to this helper after the add, and it is destroyed before the
        // assertion so that a failure does not leak it.
        array_destroy(array);
        ASSERT_FALSE(error) << error.text();
    }
    // The opened clusters the journal file at `name` holds, read afresh.
    std::vector<uint32_t> clusters_in_file(const std::string &name) {
        dun_journal_t *journal = nullptr;
        Error error = dun_journal_open_and_load((dir / "journal/" + name).c_str(), log.get(), settings.get(),
                                                statistics.get(), false, &journal);
        // ASSERT_FALSE cannot be used in a function that returns a value. The failure is recorded
        // here and the null check below ends the read with an empty list.
        EXPECT_FALSE(error) << error.text();
        if (journal == nullptr) return {};
        // take_numbers copies the list and destroys the array, so the result no longer depends on
        // the journal destroyed next.
        std::vector<uint32_t> open = take_numbers(dun_journal_get_open_clusters(journal));
        Error ignored = dun_journal_destroy(journal, nullptr, true);
        return open;
    }
    int64_t recorded_count() { return dun_states_get(states, DUN_STATES_MASTER_JOURNAL_COUNT); }

    // Declared first because the initialisers of root and states_path read it. Members are
    // destroyed in reverse order, so the folder outlives the members below it.
    kestran::test::TempDir dir{"pool-folder"};
    std::string root = dir.path() + "/";
    std::string states_path = dir / "admin/states.dat";
    dunmere_test::Settings settings = dunmere_test::new_settings();
    dunmere_test::Statistics statistics = dunmere_test::new_statistics();
    dunmere_test::CapturedLog log;
    dun_states_t *states = dun_states_create();
    trm_quarantine_t *quarantine = nullptr;
    dun_master_journal_t *master = nullptr;
};

}  // namespace journal_test
