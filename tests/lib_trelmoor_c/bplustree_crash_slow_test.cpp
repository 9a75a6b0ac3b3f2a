// The B+ tree under power cuts: a child runs seeded inserts, deletes and updates (flushing
// after each, or deferred with a flush every 20) and dies at a seeded file call: anywhere, in
// the first flush after create, or in the close's final flush; half the seeds die again while
// reopening (and replaying). The parent then opens the tree, verifies it and requires the
// model at the last flush the child reported durable, or at the call in flight, values and
// user data included; then it runs 1,000 more calls on it and verifies again.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/file.h"
#include "tests/lib_trelmoor_c/bplustree_test_util.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace {

using stash_test::ShmDir;
using tree_test::Contents;
using tree_test::Element;
using tree_test::key_of;
using tree_test::Tree;
using trelmoor_test::Child;
using trelmoor_test::report;
namespace crash = kestran::test::crash;

constexpr uint64_t kCalls = 240;
constexpr uint64_t kMoreCalls = 1000;
constexpr uint64_t kFlushEvery = 20;   // deferred mode
constexpr uint32_t kCrashUserData = 8;

struct BplustreeGeometry {
    uint64_t seed;
    uint32_t node_size;   // 1024: a node write can tear at a sector boundary
    uint32_t mode;
};

BplustreeGeometry bplustree_setup_for(uint64_t seed) {
    return {seed, seed % 2 == 0 ? 512u : 1024u, (seed / 2) % 2 == 0 ? BPLUSTREE_FLUSH_EACH : BPLUSTREE_FLUSH_DEFERRED};
}

// Seeded calls and the model they make. The same seed gives the same calls, so the parent
// knows what the child's tree held after each of them.
class Workload {
public:
    explicit Workload(uint64_t seed) : random_(seed) {}
    const Contents &model() const { return model_; }

    // The next call, applied to `tree` (when given) and to the model. Empty, or the error.
    std::string step(Tree *tree) {
        const std::string key = key_of(random_() % 300);
        const unsigned kind = static_cast<unsigned>(random_() % 10);
        if (kind < 6 || model_.empty()) {
            std::string u(kCrashUserData, static_cast<char>('a' + random_() % 26));
            const uint64_t value = random_();
            auto it = model_.upper_bound({key, UINT32_MAX});
            const uint32_t serial = it != model_.begin() && std::prev(it)->first.first == key ? std::prev(it)->first.second + 1 : 1;
            model_[{key, serial}] = Element{value, u};
            uint32_t got = 0;
            std::string error = tree != nullptr ? tree->insert(key, u, value, &got) : "";
            if (error.empty() && tree != nullptr && got != serial) error = "serial " + std::to_string(got);
            return error;
        }
        auto it = std::next(model_.begin(), static_cast<long>(random_() % model_.size()));
        const auto at = it->first;
        if (kind < 9) {
            const uint64_t expected = it->second.value;
            model_.erase(it);
            uint64_t value = 0;
            std::string error = tree != nullptr ? tree->remove(at.first, at.second, &value) : "";
            if (error.empty() && tree != nullptr && value != expected) error = "value";
            return error;
        }
        const std::string u(kCrashUserData, static_cast<char>('A' + random_() % 26));
        const bool deferrable = random_() % 2 == 0;
        it->second.user_data = u;
        return tree != nullptr ? tree->update(at.first, at.second, u, deferrable) : "";
    }

private:
    std::mt19937_64 random_;
    Contents model_;
};

// The child's work: `calls` calls, each reported before it starts ("begin <i>") and, when a
// commit happened in it, after it ("durable <i>"); then the close ("begin <calls + 1>").
// Counts the file calls made up to the end of each call when asked. Returns 0, or 3 after
// reporting an error.
int run(const std::string &name, const BplustreeGeometry &s, log_t *log, int fd, std::vector<uint64_t> *file_calls) {
    Tree t;
    if (std::string error = t.open(name, log); !error.empty()) {
        report(fd, "error open " + error + "\n");
        return 3;
    }
    bplustree_set_flush_mode(t.get(), s.mode);
    Workload w(s.seed);
    const bool deferred = s.mode == BPLUSTREE_FLUSH_DEFERRED;
    for (uint64_t i = 1; i <= kCalls; ++i) {
        report(fd, "begin " + std::to_string(i) + "\n");
        const uint64_t commits = t.write_id();
        std::string error = w.step(&t);
        // Deferred: flushes every 20 calls in the first half; then a close and an open, and
        // no more flushes of its own, so that the close's final flush meets a clean header.
        if (error.empty() && deferred && i <= kCalls / 2 && i % kFlushEvery == 0) {
            error = t.flush();
        }
        if (error.empty() && deferred && i == kCalls / 2) {
            error = t.close();
            if (error.empty()) {
                error = t.open(name, log);
                bplustree_set_flush_mode(t.get(), s.mode);
            }
            if (error.empty()) {
                report(fd, "durable " + std::to_string(i) + "\n");
                if (file_calls != nullptr) file_calls->push_back(crash::calls());
                continue;
            }
        }
        if (!error.empty()) {
            report(fd, "error call " + std::to_string(i) + " " + error + "\n");
            return 3;
        }
        if (t.write_id() != commits) {
            report(fd, "durable " + std::to_string(i) + "\n");
        }
        if (file_calls != nullptr) file_calls->push_back(crash::calls());
    }
    report(fd, "begin " + std::to_string(kCalls + 1) + "\n");
    if (std::string error = t.close(); !error.empty()) {
        report(fd, "error close " + error + "\n");
        return 3;
    }
    if (file_calls != nullptr) file_calls->push_back(crash::calls());
    return 0;
}

struct BplustreeReported {
    uint64_t begun = 0, durable = 0;
    std::string error;
};

BplustreeReported bplustree_parse(const std::string &output) {
    BplustreeReported r;
    std::istringstream lines(output);
    std::string word;
    while (lines >> word) {
        if (word == "begin") {
            lines >> r.begun;
        } else if (word == "durable") {
            lines >> r.durable;
        } else if (word == "error") {
            std::getline(lines, r.error);
            r.error = "error" + r.error;
        }
    }
    return r;
}

// The model after `calls` calls (the close counts as the last call plus one).
Contents model_after(uint64_t seed, uint64_t calls) {
    Workload w(seed);
    for (uint64_t i = 1; i <= calls && i <= kCalls; ++i) w.step(nullptr);
    return w.model();
}

class BplusTreeCrash : public ::testing::TestWithParam<uint64_t> {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override { log_ = log_create(nullptr, nullptr, nullptr); }
    void TearDown() override { log_destroy(log_); }
    log_t *log_ = nullptr;
};

// After the cut: half the cuts also die while the tree opens again (and replays its journal);
// then the tree opens, verifies and holds the model at the last durable call or at the one in
// flight, and goes on: more calls from where it stands, then a verify and a comparison.
void bplustree_check_cut(const std::string &name, const std::string &files, const BplustreeGeometry &s,
                         const crash::Cut &cut, const trelmoor_test::ChildResult &ended, log_t *log) {
    ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
    const BplustreeReported reported = bplustree_parse(ended.output);
    ASSERT_EQ(reported.error, "");

    std::mt19937_64 random(cut.seed);
    if (random() % 2 == 1) {
        const crash::Plan again{files, 1 + random() % 12, crash::Action::kill, random()};
        Child reopener([&](int fd) {
            crash::arm(again);
            Tree t;
            const std::string error = t.open(name, log);
            report(fd, error.empty() ? "opened\n" : "error " + error + "\n");
            return 0;
        });
        const trelmoor_test::ChildResult second = reopener.finish();
        ASSERT_EQ(second.output.find("error"), std::string::npos) << second.output;
    }

    Tree t;
    ASSERT_EQ(t.open(name, log), "");
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    Contents now;
    ASSERT_EQ(t.contents(&now), "");
    const Contents durable = model_after(s.seed, reported.durable);
    const Contents in_flight = model_after(s.seed, reported.begun);
    ASSERT_TRUE(now == durable || now == in_flight)
        << "reported durable " << reported.durable << ", in flight " << reported.begun << ", tree holds "
        << now.size() << " elements";
    ASSERT_EQ(count, now.size());

    Contents model = now;
    std::mt19937_64 r(s.seed + 9000);
    bplustree_set_flush_mode(t.get(), s.mode);
    for (uint64_t i = 0; i < kMoreCalls; ++i) {
        const std::string key = key_of(r() % 300);
        if (r() % 3 != 0 || model.empty()) {
            const std::string u(kCrashUserData, 'x');
            uint32_t serial = 0;
            ASSERT_EQ(t.insert(key, u, i, &serial), "");
            model[{key, serial}] = Element{i, u};
        } else {
            auto it = std::next(model.begin(), static_cast<long>(r() % model.size()));
            ASSERT_EQ(t.remove(it->first.first, it->first.second), "");
            model.erase(it);
        }
    }
    ASSERT_EQ(t.verify(&count), "");
    ASSERT_EQ(t.contents(&now), "");
    ASSERT_TRUE(now == model);
    ASSERT_EQ(t.close(), "");
}

TEST_P(BplusTreeCrash, ReopensAtTheLastDurableCallOrTheOneInFlight) {
    const uint64_t first_seed = GetParam();
    crash::Loop loop("bplustree");
    // The sample: twenty workloads, one cut each. Exhaustively: one workload per instance, every
    // call; the instances' workloads (seeds 1, 22, 43 and so on) are of both node sizes and both
    // flush modes.
    const uint64_t first = loop.exhaustive() ? first_seed + (first_seed - 1) / 20 : first_seed;
    const uint64_t workloads = loop.exhaustive() ? 1 : 20;
    for (uint64_t seed = first; seed < first + workloads; ++seed) {
        SCOPED_TRACE("workload " + std::to_string(seed));
        const BplustreeGeometry s = bplustree_setup_for(seed);
        ShmDir dir("bplustree_crash");

        // A run without a crash counts the file calls up to the end of each call.
        const std::string dry = dir.name("dry");
        ASSERT_EQ(tree_test::create(dry, s.node_size, 16, kCrashUserData, log_), "");
        std::vector<uint64_t> calls;
        crash::arm({dir.files(), 0, crash::Action::kill, seed});
        ASSERT_EQ(run(dry, s, log_, -1, &calls), 0);
        crash::disarm();
        ASSERT_EQ(calls.size(), kCalls + 1);
        {
            Tree d;
            ASSERT_EQ(d.open(dry, log_), "");
            Contents c;
            ASSERT_EQ(d.contents(&c), "");
            ASSERT_TRUE(c == model_after(seed, kCalls)) << c.size() << " vs " << model_after(seed, kCalls).size();
        }

        // A quarter of the sampled workloads die in the first flush after create, a quarter in
        // the close.
        uint64_t from = 0, to = calls.back();
        if (!loop.exhaustive() && seed % 4 == 1) {
            to = calls.front();
        } else if (!loop.exhaustive() && seed % 4 == 3) {
            from = calls[kCalls - 1];
        }
        for (const crash::Cut &cut : loop.cuts(from + 1, to, 1, "w" + std::to_string(seed))) {
            ShmDir cut_dir("bplustree_crash");
            const std::string name = cut_dir.name("t");
            ASSERT_EQ(tree_test::create(name, s.node_size, 16, kCrashUserData, log_), "");
            const trelmoor_test::ChildResult ended =
                crash::cut_child(cut_dir.files(), cut, [&](int fd) { return run(name, s, log_, fd, nullptr); });
            loop.check(cut, [&] { bplustree_check_cut(name, cut_dir.files(), s, cut, ended, log_); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BplusTreeCrash, ::testing::Values(1, 21, 41, 61, 81, 101));

}  // namespace
