// A pool's states and settings files under power cuts. A child bumps the counters that must
// never run backwards (the last BLOB sequence number, the next sub-tree id, the last cluster
// body epoch), writes the states (their backup with them), and rewrites the settings,
// reporting each value once its write has returned. It dies at a file call the harness picks,
// with its unsynced writes partly lost and its renames undone unless their directory was
// synced. The parent then opens the states as a pool's open would: with one byte of the states
// file changed (the backup as the cut left it read instead), with the file as the cut left it,
// and once more with a byte changed (the backup as that open left it). The opens never fail,
// every counter reads the last value reported or the one being written, the last open what
// the one before it read, and the settings file verifies with the last setting reported or the
// next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_states.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

using namespace dunmere_test;
namespace crash = kestran::test::crash;

namespace {

constexpr int kRounds = 12;
constexpr uint32_t kCounters[] = {DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT,
                                  DUN_STATES_CLUSTER_BODY_EPOCH};

std::string dun_crash_root(const CrashDir &dir) { return dir / "pool/"; }

// A pool directory with states and settings files as a created pool has them.
void dun_crash_make_pool(const CrashDir &dir) {
    const std::string root = dun_crash_root(dir);
    for (const char *sub : {"", "admin", "backup", "backup/admin"}) mkdir((root + sub).c_str(), 0700);
    dun_states_t *states = dun_states_create();
    ASSERT_FALSE(Error(dun_states_write_file(states, nullptr, nullptr, (root + "admin/states.dat").c_str(), true)));
    dun_states_destroy(states);
    Settings settings = new_settings();
    ASSERT_FALSE(Error(dun_settings_write_file(nullptr, nullptr, settings.get(), (root + "admin/settings.dat").c_str())));
}

// The workload. Reports "S <n>" once the states holding counters n are written and "T <n>"
// once the settings file holds MaxDisk n; "error ..." and 3 on a failure.
int dun_crash_workload(const std::string &root, int fd) {
    dun_dunmere_t *pool = dun_dunmere_create(root.c_str());
    pool->states = dun_states_create();
    const char *states_file = rope_get_data(pool->states_file);
    auto fail = [&](const char *what, errstack_t *error) {
        trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(error, ES_LAYOUT_LINES) + "\n");
        return 3;
    };
    if (errstack_t *error = dun_states_open(pool->states, nullptr, nullptr, states_file, false)) {
        return fail("open", error);
    }
    for (int round = 1; round <= kRounds; ++round) {
        dun_states_next_blob_sequence_number(pool->states);
        dun_states_next_subtree_id(pool->states);
        dun_states_next_cluster_body_epoch(pool->states);
        if (errstack_t *error = dun_states_write_file(pool->states, nullptr, nullptr, states_file, false)) {
            return fail("states", error);
        }
        trelmoor_test::report(fd, "S " + std::to_string(round) + "\n");
        dun_settings_array_t *array = dun_settings_array_create();
        dun_settings_array_set_integer(array, DUN_SETTING_MaxDisk, round);
        errstack_t *error = dun_dunmere_write_settings_checked(pool, array, nullptr);
        dun_settings_array_destroy(array);
        if (error != nullptr) return fail("settings", error);
        trelmoor_test::report(fd, "T " + std::to_string(round) + "\n");
    }
    dun_states_destroy(pool->states);
    pool->states = nullptr;
    dun_dunmere_destroy(pool);
    return 0;
}

struct Reported {
    int64_t states = 0;     // the counters of the last states written
    int64_t settings = 0;   // MaxDisk of the last settings written
    std::string error;
};

Reported dun_crash_parse(const std::string &output) {
    Reported reported;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        int64_t value = 0;
        words >> kind >> value;
        if (kind == "S") reported.states = value;
        if (kind == "T") reported.settings = value;
        if (kind == "error") reported.error = line;
    }
    return reported;
}

TEST(StatesPowerCut, CountersNeverGoBackAndTheSettingsVerify) {
    uint64_t calls = 0;
    {
        CrashDir dir("dunmere-states-dry");
        dun_crash_make_pool(dir);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), 0, crash::Action::kill, 0});
            const int code = dun_crash_workload(dun_crash_root(dir), -1);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, uint64_t{kRounds});
    }
    // Every call, two seeds each.
    crash::Loop loop("states");
    for (const crash::Cut &cut : loop.cuts(calls, 2 * calls)) {
        CrashDir dir("dunmere-states-crash");
        dun_crash_make_pool(dir);
        const std::string root = dun_crash_root(dir);
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return dun_crash_workload(root, fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            const Reported reported = dun_crash_parse(ended.output);
            ASSERT_EQ(reported.error, "");

            // The counters as an open reads them; the states file has one byte changed first when
            // `damage` is set, so that the open reads the backup.
            const std::string states_file = root + "admin/states.dat";
            auto open_counters = [&](bool damage) -> int64_t {
                if (damage) {
                    std::string bytes = kestran::test::read_file(states_file);
                    EXPECT_EQ(bytes.size(), 356u);
                    if (bytes.size() != 356) return -1;
                    bytes[4 + 8 * kCounters[0]] = static_cast<char>(bytes[4 + 8 * kCounters[0]] ^ 0x40);
                    kestran::test::write_file(states_file, bytes);
                }
                CapturedLog log;
                dun_states_t *states = dun_states_create();
                Error opened(dun_states_open(states, log.get(), nullptr, states_file.c_str(), false));
                EXPECT_FALSE(opened) << opened.text();
                EXPECT_EQ(log.has("States file " + states_file + " checksum mismatch. Trying to read backup file..."),
                          damage);
                const int64_t first = dun_states_get(states, kCounters[0]);
                for (uint32_t id : kCounters) {
                    EXPECT_EQ(dun_states_get(states, id), first) << dun_states_get_name(id) << ": written together, read together";
                }
                dun_states_destroy(states);
                return first;
            };
            auto expect_reported = [&](int64_t value, const char *what) {
                EXPECT_TRUE(value == reported.states || value == reported.states + 1)
                    << what << " reads " << value << ", last reported " << reported.states;
            };
            // The backup as the cut left it holds no older states than those reported.
            const std::string left = kestran::test::read_file(states_file);
            expect_reported(open_counters(true), "the backup as the cut left it");
            // The file as the cut left it; then the backup holds what that open read.
            kestran::test::write_file(states_file, left);
            const int64_t counters = open_counters(false);
            expect_reported(counters, "the file as the cut left it");
            if (counters == reported.states) loop.tally("cuts_before_the_write_landed");
            EXPECT_EQ(open_counters(true), counters) << "the backup after an open";

            Settings settings = new_settings();
            Error read(dun_settings_read_file(nullptr, nullptr, settings.get(), (root + "admin/settings.dat").c_str()));
            ASSERT_FALSE(read) << read.text();
            const int64_t max_disk = dun_settings_get_integer(settings.get(), DUN_SETTING_MaxDisk);
            EXPECT_TRUE(max_disk == reported.settings || max_disk == reported.settings + 1)
                << "MaxDisk reads " << max_disk << ", last reported " << reported.settings;
        });
    }
}

}  // namespace
