// The B+ tree against a model: 10^5 seeded inserts, deletes (by key and serial, and through
// iterators), updates and walks on a tree of small nodes (deep, so every split, borrow and
// merge runs), with seeded EIO failures injected into its file calls. After every call the
// model follows what the tree promises: a call that fails (or whose flush fails) takes the
// tree back to its last flush. Each batch ends with a verify and a full comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdio.h>
#include <sys/stat.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/file.h"
#include "tests/lib_trelmoor_c/bplustree_test_util.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"

namespace {

using stash_test::ShmDir;
using tree_test::bytes_of;
using tree_test::Contents;
using tree_test::Element;
using tree_test::key_of;
using tree_test::Tree;
using tree_test::view;
namespace crash = kestran::test::crash;

constexpr uint32_t kNodeSize = 256;   // leaf order 6, internal order 7
constexpr uint32_t kKeyWidth = 16;
constexpr uint32_t kUserData = 8;
constexpr uint64_t kOperations = 100000;
constexpr uint64_t kBatch = 2000;
constexpr uint64_t kKeys = 3000;

struct ModelCase {
    uint32_t mode;
    uint64_t seed;
};

class BplusTreeModel : public ::testing::TestWithParam<ModelCase> {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    ShmDir dir_{"bplustree_model"};
    log_t *log_ = log_create(nullptr, nullptr, nullptr);
    void TearDown() override { log_destroy(log_); }
};

std::string user_data_of(std::mt19937_64 &random) {
    std::string u(kUserData, '\0');
    for (char &c : u) c = static_cast<char>('a' + random() % 26);
    return u;
}

uint32_t next_serial(const Contents &model, const std::string &key) {
    auto it = model.upper_bound({key, UINT32_MAX});
    if (it == model.begin()) return 1;
    --it;
    return it->first.first == key ? it->first.second + 1 : 1;
}

// The model's elements of one key, in order.
std::vector<std::pair<uint32_t, Element>> of_key(const Contents &model, const std::string &key) {
    std::vector<std::pair<uint32_t, Element>> out;
    for (auto it = model.lower_bound({key, 0}); it != model.end() && it->first.first == key; ++it) {
        out.emplace_back(it->first.second, it->second);
    }
    return out;
}

// The model and what it takes to put it back to the last flush.
class BplustreeModel {
public:
    const Contents &now() const { return now_; }
    void set(const std::pair<std::string, uint32_t> &at, std::optional<Element> element) {
        auto it = now_.find(at);
        undo_.emplace_back(at, it == now_.end() ? std::nullopt : std::optional<Element>(it->second));
        if (element) {
            now_[at] = *element;
        } else if (it != now_.end()) {
            now_.erase(it);
        }
    }
    void durable() { undo_.clear(); }
    void back_to_durable() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
            if (it->second) {
                now_[it->first] = *it->second;
            } else {
                now_.erase(it->first);
            }
        }
        undo_.clear();
    }

private:
    Contents now_;
    std::vector<std::pair<std::pair<std::string, uint32_t>, std::optional<Element>>> undo_;
};

TEST_P(BplusTreeModel, FollowsTheModelThroughFailuresAndReopens) {
    const ModelCase c = GetParam();
    const std::string name = dir_.name("model");
    ASSERT_EQ(tree_test::create(name, kNodeSize, kKeyWidth, kUserData, log_), "");
    Tree t;
    ASSERT_EQ(t.open(name, log_, 8, 6), "");
    bplustree_set_flush_mode(t.get(), c.mode);
    std::mt19937_64 random(c.seed);
    BplustreeModel model;
    uint64_t injected = 0, failed = 0, iterator_deletes = 0;
    using Change = std::pair<std::pair<std::string, uint32_t>, std::optional<Element>>;

    for (uint64_t op = 1; op <= kOperations; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        const bool inject = random() % 150 == 0;
        if (inject) {
            crash::arm({dir_.files(), 1 + random() % 12, crash::Action::fail_eio, op});
        }
        const uint64_t commits = t.write_id();
        const std::string key = key_of(random() % kKeys, kKeyWidth);
        const unsigned kind = static_cast<unsigned>(random() % 100);
        const Contents &m = model.now();
        std::string error;
        std::vector<Change> changes;   // what a success changes
        bool expect_failure = false;
        if (kind < 45) {
            const std::string u = user_data_of(random);
            const uint64_t value = random();
            uint32_t serial = 0;
            const uint32_t expected = next_serial(m, key);
            changes.push_back({{key, expected}, Element{value, u}});
            error = t.insert(key, u, value, &serial);
            if (error.empty()) {
                ASSERT_EQ(serial, expected);
            }
        } else if (kind < 75) {
            const auto elements = of_key(m, key);
            uint32_t serial = elements.empty() ? 1 + random() % 3 : elements[random() % elements.size()].first;
            if (random() % 4 == 0) serial = 0;
            uint64_t expected = 0;
            auto it = serial == 0 ? m.lower_bound({key, 0}) : m.find({key, serial});
            if (it != m.end() && it->first.first == key) {
                expected = it->second.value;
                changes.push_back({it->first, std::nullopt});
            }
            uint64_t value = 0;
            error = t.remove(key, serial, &value);
            if (error.empty()) {
                ASSERT_EQ(value, expected);
            }
        } else if (kind < 88) {
            const auto elements = of_key(m, key);
            uint32_t serial = elements.empty() || random() % 5 == 0 ? 1 + random() % 5
                                                                     : elements[random() % elements.size()].first;
            const std::string u = user_data_of(random);
            auto it = m.find({key, serial});
            if (it != m.end()) {
                changes.push_back({it->first, Element{it->second.value, u}});
            } else {
                expect_failure = true;
            }
            error = t.update(key, serial, u, random() % 2 == 0);
        } else if (kind < 94) {
            // A walk over one key, forward or backward.
            const uint32_t direction = random() % 2 ? BPLUSTREE_FORWARD : BPLUSTREE_BACKWARD;
            block_t k = view(key);
            bplustree_iterator_t *it = nullptr;
            error = tree_test::text_of(bplustree_iterator_create(t.get(), BPLUSTREE_STYLE_ONE_KEY, direction, &k, log_, &it));
            auto expected = of_key(m, key);
            if (direction == BPLUSTREE_BACKWARD) std::reverse(expected.begin(), expected.end());
            size_t i = 0;
            while (error.empty() && !bplustree_iterator_at_end(it)) {
                ASSERT_LT(i, expected.size());
                ASSERT_EQ(bplustree_iterator_get_serial(it), expected[i].first);
                ASSERT_EQ(bytes_of(bplustree_iterator_get_user_data(it)), expected[i].second.user_data);
                ++i;
                error = tree_test::text_of(bplustree_iterator_next(it, log_));
            }
            if (it != nullptr) bplustree_iterator_destroy(it);
            if (error.empty()) {
                ASSERT_EQ(i, expected.size());
            }
        } else {
            // Deletes through an all-elements iterator: from a key on, step over one, delete one.
            block_t k = view(key);
            bplustree_iterator_t *it = nullptr;
            error = tree_test::text_of(bplustree_iterator_create(t.get(), BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, &k, log_, &it));
            auto expected = m.lower_bound({key, 0});
            for (int round = 0; round < 3 && error.empty() && !bplustree_iterator_at_end(it); ++round) {
                ASSERT_TRUE(expected != m.end());
                ASSERT_EQ(bytes_of(bplustree_iterator_get_key(it)), expected->first.first);
                ASSERT_EQ(bplustree_iterator_get_serial(it), expected->first.second);
                error = tree_test::text_of(bplustree_iterator_next(it, log_));
                ++expected;
                if (!error.empty() || bplustree_iterator_at_end(it)) break;
                ASSERT_TRUE(expected != m.end());
                const uint64_t before = t.write_id();
                uint64_t value = 0;
                error = tree_test::text_of(bplustree_iterator_delete(it, false, log_, &value));
                if (!error.empty()) break;
                ASSERT_EQ(value, expected->second.value);
                const auto gone = expected->first;
                ++expected;
                model.set(gone, std::nullopt);
                ++iterator_deletes;
                if (t.write_id() != before) model.durable();
            }
            if (it != nullptr) bplustree_iterator_destroy(it);
        }
        const bool fired = inject && crash::fired();
        if (inject) crash::disarm();
        injected += fired ? 1 : 0;
        if (error.empty()) {
            ASSERT_FALSE(expect_failure);
            for (const Change &change : changes) model.set(change.first, change.second);
            if (!changes.empty() && t.write_id() != commits) model.durable();
        } else {
            // Only an injected failure or a missing element may fail a call; either way the
            // tree went back to its last flush.
            ASSERT_TRUE(fired || expect_failure) << error;
            ++failed;
            model.back_to_durable();
        }

        if (op % kBatch == 0) {
            uint64_t count = 0;
            ASSERT_EQ(t.verify(&count), "");
            ASSERT_EQ(count, model.now().size());
            Contents now;
            ASSERT_EQ(t.contents(&now), "");
            ASSERT_TRUE(now == model.now()) << "contents differ after batch " << op / kBatch;
            // Every fifth batch the tree is closed and opened again: everything stays.
            if (op % (5 * kBatch) == 0) {
                ASSERT_EQ(t.close(), "");
                ASSERT_EQ(t.open(name, log_, 8, 6), "");
                bplustree_set_flush_mode(t.get(), c.mode);
                model.durable();
                ASSERT_EQ(t.contents(&now), "");
                ASSERT_TRUE(now == model.now());
            }
        }
    }
    RecordProperty("injected", std::to_string(injected));
    printf("injected %lu, failed %lu, deleted through iterators %lu\n", static_cast<unsigned long>(injected),
           static_cast<unsigned long>(failed), static_cast<unsigned long>(iterator_deletes));
    EXPECT_GT(injected, 50u);
    EXPECT_GT(failed, 50u);
    EXPECT_GT(iterator_deletes, 1000u);
    ASSERT_EQ(t.close(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, BplusTreeModel,
                         ::testing::Values(ModelCase{BPLUSTREE_FLUSH_EACH, 11}, ModelCase{BPLUSTREE_FLUSH_DEFERRED, 12}));

}  // namespace

namespace {

// A deferred tree with room in its caches keeps every modified node until a flush; with large
// nodes their journal would outgrow what the stash accepts (100 MiB) and the whole batch would
// be refused and lost. The tree flushes before that.
TEST_F(BplusTreeModel, DeferredFlushesBeforeTheJournalOutgrowsItsLimit) {
    const std::string name = dir_.name("large");
    // Four elements of 16 KB to a leaf of 64 KiB: ascending keys leave leaves of two or three.
    ASSERT_EQ(tree_test::create(name, 65536, 4, 16000, log_), "");
    Tree t;
    ASSERT_EQ(t.open(name, log_, 4000, 16), "");
    bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_DEFERRED);
    const std::string u(16000, 'u');
    uint64_t commits = 0;
    for (uint64_t i = 0; i < 3400; ++i) {
        const uint64_t before = t.write_id();
        ASSERT_EQ(t.insert(key_of(i, 4), u, i), "") << i;
        commits += t.write_id() != before ? 1 : 0;
    }
    EXPECT_GE(commits, 1u);
    struct stat journal {};
    ASSERT_EQ(stat((name + "_journal.dat").c_str(), &journal), 0);
    EXPECT_GT(journal.st_size, 50 * 1024 * 1024);
    EXPECT_LE(static_cast<uint64_t>(journal.st_size), TRM_DISK_STASH_JOURNAL_LIMIT);
    ASSERT_EQ(t.close(), "");
    ASSERT_EQ(t.open(name, log_, 16, 16), "");
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, 3400u);
}

}  // namespace
