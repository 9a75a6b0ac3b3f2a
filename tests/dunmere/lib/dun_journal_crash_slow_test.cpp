// Journal files under power cuts. A child opens cluster r in round r (a journal write), closes
// every third cluster two rounds later (kept in memory until the next write), and reports each
// open once its write has returned. It dies at a file call the harness picks, with unsynced
// sectors partly lost and renames undone unless their directory was synced. The parent then
// opens the journal as the master journal would: it is never corrupt, it names every reported
// open that was not closed, nothing beyond the open being written, and the temporary file of
// the interrupted write is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "dunmere/lib/dun_journal.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace {

namespace crash = kestran::test::crash;
using dunmere_test::Error;

constexpr uint32_t kJournalCrashRounds = 8;

std::string journal_crash_path(const dunmere_test::CrashDir &dir) { return dir / "journal/0000.dat"; }

bool journal_crash_closes(uint32_t cluster) { return cluster % 3 == 0; }

// Reports "O <r>" once cluster r's open is written; "error ..." and 3 on a failure.
int journal_crash_workload(const std::string &path, int fd) {
    dunmere_test::Settings settings = dunmere_test::new_settings();
    dun_journal_t *journal = nullptr;
    if (errstack_t *error = dun_journal_open_and_load(path.c_str(), nullptr, settings.get(), nullptr, false, &journal)) {
        trelmoor_test::report(fd, std::string("error open ") + es_text(error, ES_LAYOUT_LINES) + "\n");
        return 3;
    }
    array_t *one = array_create(sizeof(uint32_t));
    for (uint32_t round = 1; round <= kJournalCrashRounds; ++round) {
        if (round > 2 && journal_crash_closes(round - 2)) dun_journal_add_cluster_close(journal, round - 2);
        array_clear(one);
        array_append(one, &round);
        if (errstack_t *error = dun_journal_add_clusters_open(journal, nullptr, one)) {
            trelmoor_test::report(fd, std::string("error write ") + es_text(error, ES_LAYOUT_LINES) + "\n");
            return 3;
        }
        trelmoor_test::report(fd, "O " + std::to_string(round) + "\n");
    }
    array_destroy(one);
    Error closed = dun_journal_destroy(journal, nullptr, false);
    return closed ? 3 : 0;
}

void journal_crash_prepare(const dunmere_test::CrashDir &dir) {
    mkdir((dir / "journal").c_str(), 0700);
    dunmere_test::Settings settings = dunmere_test::new_settings();
    Error reset = dun_journal_reset_file(journal_crash_path(dir).c_str(), nullptr, settings.get(), nullptr);
    ASSERT_FALSE(reset) << reset.text();
}

uint32_t journal_crash_last_reported(const std::string &output, std::string *error) {
    uint32_t last = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("O ", 0) == 0) last = static_cast<uint32_t>(std::stoul(line.substr(2)));
        if (line.rfind("error", 0) == 0) *error = line;
    }
    return last;
}

TEST(JournalPowerCut, ReopenedJournalIsTheOldOrTheNewOne) {
    file_initialise();
    uint64_t calls = 0;
    {
        dunmere_test::CrashDir dir("journal-dry");
        journal_crash_prepare(dir);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), 0, crash::Action::kill, 0});
            const int code = journal_crash_workload(journal_crash_path(dir), -1);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, uint64_t{kJournalCrashRounds});
    }
    // Every call, two seeds each.
    crash::Loop loop("journal");
    for (const crash::Cut &cut : loop.cuts(calls, 2 * calls)) {
        dunmere_test::CrashDir dir("journal-crash");
        journal_crash_prepare(dir);
        const std::string path = journal_crash_path(dir);
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return journal_crash_workload(path, fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            std::string reported_error;
            const uint32_t last = journal_crash_last_reported(ended.output, &reported_error);
            ASSERT_EQ(reported_error, "");

            dunmere_test::Settings settings = dunmere_test::new_settings();
            dun_journal_t *journal = nullptr;
            Error opened = dun_journal_open_and_load(path.c_str(), nullptr, settings.get(), nullptr, false, &journal);
            ASSERT_FALSE(opened) << opened.text();
            EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the interrupted write's temporary file stays";
            array_t *open = dun_journal_get_open_clusters(journal);
            const auto *numbers = static_cast<const uint32_t *>(array_get_data(open));
            const std::set<uint32_t> found(numbers, numbers + array_get_length(open));
            array_destroy(open);
            for (uint32_t r = 1; r <= last; ++r) {
                if (!journal_crash_closes(r)) {
                    EXPECT_EQ(found.count(r), 1u) << "reported open " << r << " is missing";
                }
            }
            for (uint32_t r : found) EXPECT_LE(r, last + 1) << "cluster " << r << " was never opened";
            Error ignored = dun_journal_destroy(journal, nullptr, true);
        });
    }
}

}  // namespace
