// The stash under power cuts: a child runs seeded allocations, frees and commits and dies at a
// seeded file call (journal, apply or header write, sync), its unsynced writes partly lost;
// sometimes a second child dies while reopening and replaying. The parent then reopens as the
// B+ tree does and requires the last commit the child reported, or the next one, whole: every
// live block as written, every other block free exactly once.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_disk_stash.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace {

using stash_test::Opened;
using stash_test::open_stash;
using stash_test::ShmDir;
using stash_test::text_of;
using stash_test::user_value;
using trelmoor_test::Child;
using trelmoor_test::report;
namespace crash = kestran::test::crash;

constexpr int kCommits = 24;
constexpr uint64_t kUserHeader = 16;   // the commit number, then zeros

struct StashGeometry {
    uint64_t seed;
    uint32_t block_size;   // 1024 lets a header write tear at a sector boundary
    uint64_t limit;        // free entries of the chain kept in memory
};

StashGeometry stash_setup_for(uint64_t seed) {
    static const uint64_t limits[] = {0, 40, 100000};
    return {seed, seed % 2 == 0 ? 512u : 1024u, limits[(seed / 2) % 3]};
}

void create(const std::string &name, const StashGeometry &s, log_t *log) {
    std::string user(kUserHeader, '\0');
    block_t header;
    block_set(&header, user.data(), user.size());
    uint64_t size = 0;
    errstack_t *error = trm_disk_stash_create(nullptr, nullptr, name.c_str(), &header, s.block_size, 4, 10, nullptr,
                                              &size, log);
    ASSERT_EQ(text_of(error), "");
}

// The workload: seeded allocations, frees and rewrites, one commit each round. Before each
// commit it reports "plan <n>" with what the commit does (a<block> allocated, f<block> freed,
// w<block> rewritten); after it, "done <n>". Returns 0, or 3 after reporting an error.
int stash_run_workload(const std::string &name, const StashGeometry &s, log_t *log, int report_fd,
                 std::vector<uint64_t> *calls_after_commit) {
    Opened o;
    open_stash(o, name, log, false, s.limit);
    if (!o.error.empty()) {
        report(report_fd, "error open " + o.error + "\n");
        return 3;
    }
    std::mt19937_64 random(s.seed);
    std::map<uint64_t, uint64_t> live;   // block -> commit that wrote it
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
    for (uint64_t c = 1; c <= kCommits; ++c) {
        std::ostringstream line;
        line << "plan " << c;
        for (uint64_t a = pick(14); a > 0; --a) {
            uint64_t index = 0;
            if (errstack_t *error = trm_disk_stash_allocate(o.stash, &index)) {
                report(report_fd, "error allocate " + text_of(error) + "\n");
                return 3;
            }
            live[index] = c;
            line << " a" << index;
        }
        for (uint64_t f = pick(std::min<uint64_t>(live.size(), 18) + 1); f > 0; --f) {
            auto it = std::next(live.begin(), static_cast<long>(pick(live.size())));
            line << " f" << it->first;
            if (errstack_t *error = trm_disk_stash_free(o.stash, it->first)) {
                report(report_fd, "error free " + text_of(error) + "\n");
                return 3;
            }
            live.erase(it);
        }
        for (uint64_t w = pick(live.size() / 4 + 1); w > 0 && !live.empty(); --w) {
            auto it = std::next(live.begin(), static_cast<long>(pick(live.size())));
            it->second = c;
            line << " w" << it->first;
        }
        std::vector<uint64_t> written;
        for (const auto &[index, version] : live) {
            if (version == c) {
                written.push_back(index);
            }
        }
        report(report_fd, line.str() + "\n");
        if (errstack_t *error = stash_test::commit(o.stash, c, written, c, s.seed)) {
            report(report_fd, "error commit " + text_of(error) + "\n");
            return 3;
        }
        report(report_fd, "done " + std::to_string(c) + "\n");
        if (calls_after_commit != nullptr) {
            calls_after_commit->push_back(crash::calls());
        }
    }
    o.close(log);
    return 0;
}

// Opens as the B+ tree does: a header torn by a crash is rebuilt from the journal, and a
// journal ahead of the data file is replayed. The commit number on disk, or an error.
std::string reopen(const std::string &name, const StashGeometry &s, log_t *log, Opened &o, uint64_t *commit) {
    open_stash(o, name, log, true, s.limit);
    if (!o.error.empty()) {
        return "open: " + o.error;
    }
    *commit = user_value(o.user_header);
    if (!o.journal_used && o.journal_header != nullptr && user_value(o.journal_header) > *commit) {
        if (std::string error = text_of(trm_disk_stash_apply_journal(o.stash, nullptr, log)); !error.empty()) {
            return "replay: " + error;
        }
        *commit = user_value(o.journal_header);
    }
    return "";
}

// What the child reported: the live blocks after each planned commit, the last done.
struct StashReported {
    std::vector<std::map<uint64_t, uint64_t>> after;   // index: commit number
    uint64_t done = 0;
    std::string error;
};

StashReported stash_parse(const std::string &output) {
    StashReported r;
    r.after.emplace_back();
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "done") {
            words >> r.done;
        } else if (word == "error") {
            r.error = line;
        } else if (word == "plan") {
            uint64_t c = 0;
            words >> c;
            std::map<uint64_t, uint64_t> live = r.after.back();
            while (words >> word) {
                const uint64_t index = std::stoull(word.substr(1));
                if (word[0] == 'f') {
                    live.erase(index);
                } else {
                    live[index] = c;
                }
            }
            r.after.push_back(live);
        }
    }
    return r;
}

class DiskStashCrash : public ::testing::TestWithParam<uint64_t> {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override { log_ = log_create(nullptr, nullptr, nullptr); }
    void TearDown() override { log_destroy(log_); }
    log_t *log_ = nullptr;
};

// After the cut: half the cuts also die while reopening (and replaying); then the stash holds
// the last reported commit or the next one whole, and every block no commit holds is free once.
void stash_check_cut(const std::string &name, const std::string &files, const StashGeometry &s, const crash::Cut &cut,
                     const trelmoor_test::ChildResult &ended, log_t *log) {
    ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
    const StashReported reported = stash_parse(ended.output);
    ASSERT_EQ(reported.error, "");

    std::mt19937_64 random(cut.seed);
    if (random() % 2 == 1) {
        const crash::Plan again{files, 1 + random() % 12, crash::Action::kill, random()};
        Child reopener([&](int fd) {
            crash::arm(again);
            Opened o;
            uint64_t commit = 0;
            const std::string error = reopen(name, s, log, o, &commit);
            report(fd, error.empty() ? "reopened\n" : "error " + error + "\n");
            o.close(log);
            return 0;
        });
        const trelmoor_test::ChildResult second = reopener.finish();
        ASSERT_EQ(second.output.find("error"), std::string::npos) << second.output;
    }

    Opened o;
    uint64_t commit = 0;
    ASSERT_EQ(reopen(name, s, log, o, &commit), "");
    const uint64_t planned = reported.after.size() - 1;
    ASSERT_TRUE(commit == reported.done || (commit == reported.done + 1 && commit <= planned))
        << "on disk " << commit << ", reported done " << reported.done << ", planned " << planned;
    const std::map<uint64_t, uint64_t> &live = reported.after[commit];

    std::vector<char> buffer(s.block_size), expected(s.block_size);
    for (const auto &[index, version] : live) {
        block_t b;
        block_set(&b, buffer.data(), buffer.size());
        ASSERT_EQ(text_of(trm_disk_stash_read_block(o.stash, nullptr, index, &b)), "");
        stash_test::fill_block(expected.data(), expected.size(), index, version, s.seed);
        ASSERT_EQ(buffer, expected) << "block " << index << " of commit " << version;
    }
    // Main list and overflow chain together: every block no commit holds, once.
    const uint64_t total = o.stash->total_blocks;
    const uint64_t header = o.stash->header_blocks;
    const std::vector<uint64_t> free_blocks = stash_test::drain(o.stash);
    std::set<uint64_t> seen;
    for (uint64_t index : free_blocks) {
        ASSERT_TRUE(index >= header && index < total) << index;
        ASSERT_TRUE(seen.insert(index).second) << "block " << index << " free twice";
        ASSERT_EQ(live.count(index), 0u) << "live block " << index << " handed out";
    }
    ASSERT_EQ(seen.size() + live.size(), total - header);
    o.close(log);
}

TEST_P(DiskStashCrash, ReopenShowsTheLastReportedCommitOrTheNextWhole) {
    const uint64_t first_seed = GetParam();
    crash::Loop loop("disk-stash");
    // The sample: forty workloads, one cut each (a quarter in the first commit after the
    // create). Exhaustively: one workload per instance, every call; the instances' workloads
    // (seeds 1, 42, 83 and so on) are of all six geometries.
    const uint64_t first = loop.exhaustive() ? first_seed + (first_seed - 1) / 40 : first_seed;
    const uint64_t workloads = loop.exhaustive() ? 1 : 40;
    for (uint64_t seed = first; seed < first + workloads; ++seed) {
        SCOPED_TRACE("workload " + std::to_string(seed));
        const StashGeometry s = stash_setup_for(seed);

        // A run without a crash, to count the file calls of the workload.
        std::vector<uint64_t> calls_after;
        {
            ShmDir dir("stash_crash");
            const std::string dry = dir.name("dry");
            create(dry, s, log_);
            crash::arm({dir.files(), 0, crash::Action::kill, seed});
            ASSERT_EQ(stash_run_workload(dry, s, log_, -1, &calls_after), 0);
            crash::disarm();
            ASSERT_EQ(calls_after.size(), static_cast<size_t>(kCommits));
        }
        const uint64_t span = !loop.exhaustive() && seed % 4 == 0 ? calls_after.front() : calls_after.back();
        for (const crash::Cut &cut : loop.cuts(span, 1, "w" + std::to_string(seed))) {
            ShmDir dir("stash_crash");
            const std::string name = dir.name("s");
            create(name, s, log_);
            const trelmoor_test::ChildResult ended =
                crash::cut_child(dir.files(), cut, [&](int fd) { return stash_run_workload(name, s, log_, fd, nullptr); });
            loop.check(cut, [&] { stash_check_cut(name, dir.files(), s, cut, ended, log_); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DiskStashCrash, ::testing::Values(1, 41, 81, 121, 161, 201, 241, 281));

}  // namespace
