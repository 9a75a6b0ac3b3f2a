// Compaction under kills and power cuts, through the shipped plug-in and kestran-appliance. The
// appliance compacts its pool at every start and every second after (store_compact_interval),
// in small clusters, while db2vtool backs up images and logs made of pieces drawn from a shared
// set, so that they share blocklets, and deletes about half of what is stored: clusters keep
// being rewritten, shrunk, their blocklets moved, and cut. Each round the appliance runs under
// the crash harness's preloaded form and ends killed at a seeded file call in its directory, or
// killed by this process at a seeded moment and then power cut (or not: the process alone
// crashed), or stopped cleanly and power cut. After each start:
//   - every object whose backup returned, and whose delete did not, restores byte for byte;
//   - the store never logged a cluster whose body is shorter than its header describes, nor a
//     corrupt blocklet, nor a statistic gone negative.
// At the end a clean stop leaves statistics of what the pool stores equal to a walk of it.
// CI runs a few rounds with the crash loops' run seed (printed); KESTRAN_COMPACTION_CUT_SEED
// names a seed, and KESTRAN_COMPACTION_CUT_MINUTES=M runs rounds for M minutes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_statistics.h"
#include "dunmere/pool/dun_pool_private.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/harness_restart.h"
#include "tests/app/db2vtool/pool_figures.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

namespace crash = kestran::test::crash;
namespace fs = std::filesystem;
using kestran::test::RunningAppliance;
using kestran::test::SampleRandom;
using kestran::test::TempDir;

constexpr int kCompactionCutRounds = 12;          // in CI
constexpr size_t kCompactionCutPieces = 48;       // the shared set objects are made of
constexpr size_t kCompactionCutPieceBytes = 24 * 1024;
constexpr size_t kCompactionCutKeep = 12;         // objects stored at most before deletes catch up

// Small clusters (each holds a few objects), compaction every second.
const std::vector<std::string> kCompactionCutSettings{
    "store_compact_interval=1", "store_pool_setting=ClusterBodySize 262144",
    "store_pool_setting=RetrieveMaxGapSize 262144", "store_pool_setting=ClusterHeaderCacheSize 4194304",
    "mi_protocol=8"};

enum class CutKind { file_call, parent_cut, parent_crash, clean_cut };

const char *cut_kind_name(CutKind kind) {
    switch (kind) {
    case CutKind::file_call: return "killed at a file call";
    case CutKind::parent_cut: return "killed, power cut";
    case CutKind::parent_crash: return "killed, no power cut";
    case CutKind::clean_cut: return "stopped cleanly, power cut";
    }
    return "?";
}

// An image of one piece or a log (in a chain of its own, so that its delete takes it alone).
struct CutObject {
    bool image = true;
    std::string timestamp;   // an image's
    int chain = 0;           // a log's
    std::string local;       // its bytes, in a file
};

std::string cut_read_or_empty(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec) ? kestran::test::read_file(path) : std::string();
}

// What the store logged that a cut must never leave: a body shorter than its header, corrupt
// blocklets, or a statistic below zero. A body longer than its header (a body filled in place
// whose header the cut kept back) is the store's own growth, and is not counted.
std::vector<std::string> cut_faults(const std::string &log) {
    static const std::regex sizes("cluster body size ([0-9]+), cluster header expected body size ([0-9]+)");
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        const bool shorter = std::regex_search(line, match, sizes) && std::stoull(match[1]) < std::stoull(match[2]);
        if (shorter || line.find(" corrupt blocklets.") != std::string::npos ||
            line.find("has become negative") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class CompactionCut : public HarnessApplianceTest {
protected:
    std::string next_dir(const std::string &what) { return work_ / (what + "-" + std::to_string(++jobs_)); }
    std::string store_log() const { return cut_read_or_empty(appliance_->directory() + "/store.log"); }

    // Starts the appliance under the harness: dying at its `at`-th file call (0: never), with an
    // undo log for a power cut. False when it died before it served.
    bool restart(uint64_t at) {
        undo_log_ = next_dir("undo") + ".log";
        return restart_under_harness(*appliance_, at, seed_, undo_log_);
    }

    std::unique_ptr<BackgroundProcess> start(const std::vector<std::string> &words, std::string *dir) {
        *dir = next_dir("vtool");
        fs::create_directories(*dir);
        ProcessOptions options;
        options.env["HOME"] = *dir;
        return std::make_unique<BackgroundProcess>(vtool_command(KESTRAN_PLUGIN_PATH, config_, words), options, *dir);
    }

    // An object of 4 to 16 pieces of the shared set, so that objects share blocklets.
    std::string object_bytes() {
        std::string bytes;
        const uint64_t count = 4 + random_->below(13);
        for (uint64_t i = 0; i < count; ++i) {
            bytes += kestran::test::sample_random_string(kCompactionCutPieceBytes, 1000 + random_->below(kCompactionCutPieces));
        }
        return bytes;
    }

    // One round's work, side by side: two images and two logs backed up, and deletes of about
    // half of what is stored (all of what is beyond the cap). Returns once every job ended.
    struct Job {
        std::unique_ptr<BackgroundProcess> process;
        std::string dir;
        CutObject object;
        bool deleting = false;
    };
    std::vector<Job> start_round() {
        std::vector<Job> jobs;
        for (int i = 0; i < 4; ++i) {
            CutObject object;
            object.image = i < 2;
            object.local = next_dir("object");
            kestran::test::write_file(object.local, object_bytes());
            std::vector<std::string> words;
            if (object.image) {
                object.timestamp = "20240201" + std::to_string(100000 + ++objects_);
                words = {"backup", "images", object.timestamp, "-x", object.local};
            } else {
                object.chain = ++objects_;
                words = {"backup", "logs", "chain=" + std::to_string(object.chain), "sequence=1", "-x", object.local};
            }
            Job job;
            job.object = object;
            job.process = start(words, &job.dir);
            jobs.push_back(std::move(job));
        }
        std::vector<CutObject> kept;
        for (CutObject &object : stored_) {
            const bool drop = random_->below(2) == 0 || stored_.size() - kept.size() > kCompactionCutKeep;
            if (!drop) {
                kept.push_back(object);
                continue;
            }
            Job job;
            job.object = object;
            job.deleting = true;
            job.process = start(object.image ? std::vector<std::string>{"--force", "delete", "images", object.timestamp}
                                             : std::vector<std::string>{"--force", "delete", "logs",
                                                                        "chain=" + std::to_string(object.chain),
                                                                        "sequence=1"},
                                &job.dir);
            jobs.push_back(std::move(job));
        }
        // An object being deleted is in doubt until its delete returns: neither kept nor gone.
        stored_ = kept;
        return jobs;
    }
    // With `expect_all`, every job must return (a round nothing cut).
    void finish_round(std::vector<Job> &jobs, bool expect_all = false) {
        for (Job &job : jobs) {
            const ProcessResult r = job.process->wait();
            if (expect_all) EXPECT_EQ(r.status, 0) << r.out << r.err;
            if (!job.deleting && r.status == 0) stored_.push_back(job.object);
            if (!job.deleting) backups_ += r.status == 0 ? 1 : 0;
            if (job.deleting) deletes_ += r.status == 0 ? 1 : 0;
        }
    }

    // Every stored object restores byte for byte (eight db2vtool runs at a time). One that does
    // not is reported once, and checked no more.
    void expect_stored_restore() {
        std::vector<const CutObject *> lost;
        std::vector<std::pair<std::unique_ptr<BackgroundProcess>, std::pair<std::string, const CutObject *>>> running;
        const auto finish = [&] {
            for (auto &[process, what] : running) {
                const ProcessResult r = process->wait();
                const CutObject &object = *what.second;
                const std::string name = object.image ? "1" : "C" + std::string(7 - std::to_string(object.chain).size(), '0') +
                                                                  std::to_string(object.chain) + "_S0000001.LOG";
                EXPECT_EQ(r.status, 0) << (object.image ? "image " + object.timestamp
                                                        : "log of chain " + std::to_string(object.chain))
                                       << " does not restore: " << r.out << r.err;
                const bool whole = r.status == 0 &&
                                   cut_read_or_empty(what.first + "/out/" + name) == kestran::test::read_file(object.local);
                EXPECT_TRUE(whole) << (object.image ? "image " + object.timestamp
                                                    : "log of chain " + std::to_string(object.chain))
                                   << " restores otherwise";
                if (!whole) lost.push_back(&object);
                ++restores_;
            }
            running.clear();
        };
        for (const CutObject &object : stored_) {
            std::string dir;
            std::vector<std::string> words =
                object.image ? std::vector<std::string>{"restore", "images", object.timestamp}
                             : std::vector<std::string>{"restore", "logs", "chain=" + std::to_string(object.chain),
                                                        "sequence=1"};
            std::unique_ptr<BackgroundProcess> process;
            dir = next_dir("restore");
            fs::create_directories(dir);
            words.insert(words.end(), {"-d", dir + "/out"});
            ProcessOptions options;
            options.env["HOME"] = dir;
            process = std::make_unique<BackgroundProcess>(vtool_command(KESTRAN_PLUGIN_PATH, config_, words), options, dir);
            running.emplace_back(std::move(process), std::make_pair(dir, &object));
            if (running.size() == 8) finish();
        }
        finish();
        std::erase_if(stored_, [&](const CutObject &object) {
            return std::find(lost.begin(), lost.end(), &object) != lost.end();
        });
    }

    // The store's lines since the last look that no cut may cause.
    void expect_no_store_faults() {
        const std::string log = store_log();
        const std::string fresh = log.substr(std::min(log.size(), store_log_seen_));
        const std::vector<std::string> faults = cut_faults(fresh);
        store_log_seen_ = log.size();
        for (const std::string &line : faults) ADD_FAILURE() << "the store logged: " << line;
        // What led to the first, for the one who replays the seed.
        if (!faults.empty()) {
            const size_t at = fresh.find(faults.front());
            const size_t from = fresh.rfind('\n', at > 6000 ? at - 6000 : 0);
            std::cout << "the store's log before it:\n" << fresh.substr(from == std::string::npos ? 0 : from, at - from)
                      << std::endl;
        }
    }

    // One round: the work under a kill of the given kind, then a start and the checks.
    void round(CutKind kind, uint64_t calls, int number) {
        uint64_t at = 0;
        if (kind == CutKind::file_call) {
            appliance_->process().stop();
            at = 1 + random_->below(calls);
            if (!restart(at)) {
                std::cout << "round " << number << ": " << cut_kind_name(kind) << " " << at << ", before it served"
                          << std::endl;
                crash::power_cut(undo_log_, seed_);
                ++cuts_;
                ASSERT_TRUE(restart(0));
                return;
            }
        }
        std::vector<Job> jobs = start_round();
        uint64_t delay = 0;
        if (kind == CutKind::parent_cut || kind == CutKind::parent_crash) {
            // The seeded moment of the kill, within what a round takes.
            delay = random_->below(round_ms_ + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            appliance_->process().kill();
        }
        finish_round(jobs);
        if (kind == CutKind::clean_cut) {
            appliance_->process().stop();
        } else {
            appliance_->process().kill();   // at a file call: the harness may not have reached it
        }
        const int64_t counted = kind != CutKind::parent_crash ? crash::power_cut(undo_log_, seed_) : 0;
        cuts_ += kind != CutKind::parent_crash ? 1 : 0;
        kills_ += kind != CutKind::clean_cut ? 1 : 0;
        std::cout << "round " << number << ": " << cut_kind_name(kind) << " "
                  << (kind == CutKind::file_call ? "at call " + std::to_string(at) : std::to_string(delay) + " ms")
                  << ", " << counted << " calls counted, " << stored_.size() << " objects stored" << std::endl;
        ASSERT_TRUE(restart(0));
        expect_stored_restore();
        expect_no_store_faults();
    }

    TempDir work_{"db2vtool-compaction-cut"};
    const std::string config_ = work_ / "plugin.conf";
    std::unique_ptr<SampleRandom> random_;
    std::string undo_log_;
    uint64_t seed_ = 0;
    uint64_t round_ms_ = 0;
    size_t store_log_seen_ = 0;
    std::vector<CutObject> stored_;
    int jobs_ = 0, objects_ = 0, kills_ = 0, cuts_ = 0, backups_ = 0, deletes_ = 0, restores_ = 0;
};

TEST_F(CompactionCut, CommittedObjectsRestoreWholeWhileCompactionIsCut) {
    seed_ = seed_from("KESTRAN_COMPACTION_CUT_SEED");
    std::cout << "compaction cuts: seed " << seed_ << " (KESTRAN_COMPACTION_CUT_SEED)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed_));
    random_ = std::make_unique<SampleRandom>(seed_);
    appliance_ = std::make_unique<RunningAppliance>(RunningAppliance::in_child, kCompactionCutSettings);
    harness_links_ = appliance_->directory() + ".undo";
    kestran::test::write_file(config_, appliance_->plugin_config("ERROR"));

    // A first round stopped cleanly: its file calls set the range of the file-call kills, its
    // time that of the others.
    ASSERT_TRUE(restart(0));
    const auto started = std::chrono::steady_clock::now();
    std::vector<Job> first = start_round();
    finish_round(first, true);
    round_ms_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(stored_.size(), 4u) << "the first backups";
    appliance_->process().stop();
    const int64_t calls = crash::power_cut(undo_log_, seed_);
    ASSERT_GT(calls, 0);
    ASSERT_TRUE(restart(0));
    expect_stored_restore();

    const char *minutes_text = std::getenv("KESTRAN_COMPACTION_CUT_MINUTES");
    const double minutes = minutes_text != nullptr ? std::strtod(minutes_text, nullptr) : 0;
    const auto began = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    const CutKind kinds[] = {CutKind::file_call, CutKind::parent_cut, CutKind::file_call, CutKind::parent_crash,
                             CutKind::file_call, CutKind::clean_cut};
    int rounds = 0;
    std::map<CutKind, int> per_kind;
    // A round that fails is counted and the loop goes on, so that a long run says how often.
    int failed_rounds = 0;
    const auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    while (minutes > 0 ? elapsed() < minutes * 60 : rounds < kCompactionCutRounds) {
        const CutKind kind = kinds[random_->below(sizeof kinds / sizeof kinds[0])];
        const int before = failures();
        ASSERT_NO_FATAL_FAILURE(round(kind, static_cast<uint64_t>(calls), rounds));
        if (failures() != before) ++failed_rounds;
        ++per_kind[kind];
        ++rounds;
    }
    appliance_->process().stop();
    expect_no_store_faults();
    const PoolFigures pool = read_pool_figures(appliance_->directory() + "/pool/", false);
    EXPECT_EQ(pool.failure, "");
    EXPECT_EQ(pool.statistics, pool.walked) << pool.text();
    // The compactions of the appliance's interval that ran to their end, and the clusters the
    // pool counts compacted (a delete compacts the clusters it leaves waiting at once).
    static const std::regex compacted("the pool is compacted: ([0-9]+) clusters");
    uint64_t compactions = 0;
    std::istringstream lines(cut_read_or_empty(appliance_->directory() + "/appliance.log"));
    for (std::string line; std::getline(lines, line);) compactions += std::regex_search(line, compacted) ? 1 : 0;
    const std::string statistics_file = appliance_->directory() + "/pool/admin/statistics.dat";
    dun_pool_statistics_ptr statistics(dun_statistics_create());
    errstack_t *read = dun_statistics_read_file(statistics.get(), nullptr, statistics_file.c_str());
    EXPECT_EQ(read, nullptr);
    if (read != nullptr) es_destroy(read);
    const int64_t clusters = dun_statistics_get(statistics.get(), DUN_STAT_CLUSTER_COMPACT_COUNT);
    std::cout << rounds << " rounds (" << failed_rounds << " failed) in " << elapsed() << " s:";
    for (const auto &[kind, n] : per_kind) std::cout << " " << n << " " << cut_kind_name(kind) << ";";
    std::cout << " " << kills_ << " kills, " << cuts_ << " power cuts, " << backups_ << " backups and " << deletes_
              << " deletes returned, " << restores_ << " restores checked, " << compactions
              << " interval compactions finished, " << clusters << " clusters compacted"
              << std::endl;
    EXPECT_GT(kills_, 0);
    EXPECT_GT(cuts_, 0);
    EXPECT_GT(clusters, 0) << "no compaction rewrote a cluster";
}

}  // namespace
}  // namespace db2vtool::test
