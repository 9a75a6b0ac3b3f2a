// Strand systems under power cuts: a child creates, writes, appends, updates, replaces and
// deletes strands with a system flush after each round, and dies at a seeded file call with
// its unsynced writes partly lost. The parent reopens; when the open or a verify fails it runs
// the strand repair (two threads, the key decoded from each record). Every strand flushed
// before the kill and untouched since reads back whole with its key, user data and body; a
// touched one reads back as a state it had since the last flush, fails as damaged data (312)
// only when a list of it was being overwritten in place, is gone when it was created or
// deleted since (or a repair could not read it back), and may show both states when it was
// replaced. Nothing reads back as a state it never had. A third of the seeds also kill a repair
// part-way; the next open must then work with one index or ask for the repair again, and after
// it the same account holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/strand_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace strand_test {
namespace {

using trelmoor_test::Child;
using trelmoor_test::report;
namespace crash = kestran::test::crash;

constexpr int kRounds = 16;

uint64_t hash_of(const std::string &state) { return std::hash<std::string>{}(state); }

// What a strand is in the child's view.
struct Live {
    std::string user;
    std::vector<std::string> parts;
    std::string state() const {
        std::string s = user + "|";
        for (const std::string &p : parts) s += p;
        return s;
    }
};

std::string payload(uint64_t id, uint64_t version, size_t length) {
    std::string out(length, '\0');
    stash_test::fill_block(out.data(), length, id, version, 0x57A4D);
    return out;
}

// The workload. Reports "p <id> <hash>" (or "p <id> gone") before each change, once for each
// state the change passes through, "P <id> <hash>" (or "P <id> gone") after it, "r <id>" before
// a first-data replacement, "w <id>" before a list is overwritten in place and "f" after each
// flush. Returns 0, or 3 after reporting an error.
int run_workload(const std::string &directory, uint64_t seed, int fd) {
    System system(directory, "crash");
    if (std::string error = system.open(); !error.empty()) {
        report(fd, "error open " + error + "\n");
        return 3;
    }
    std::mt19937_64 random(seed);
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
    std::map<uint64_t, Live> live;
    uint64_t next_id = 1;
    uint64_t version = 0;
    auto fail = [&](const std::string &what, errstack_t *error) {
        report(fd, "error " + what + " " + text_of(error) + "\n");
        return 3;
    };
    auto before = [&](uint64_t id, const std::string &state) {
        report(fd, "p " + std::to_string(id) + " " + std::to_string(hash_of(state)) + "\n");
    };
    auto after = [&](uint64_t id, const std::string &state) {
        report(fd, "P " + std::to_string(id) + " " + std::to_string(hash_of(state)) + "\n");
    };
    for (int round = 1; round <= kRounds; ++round) {
        for (uint64_t ops = 1 + pick(4); ops > 0; --ops) {
            const uint64_t kind = live.size() < 3 ? 0 : pick(10);
            ++version;
            if (kind < 4) {
                const uint64_t id = next_id++;
                const std::string key = key_of(id);
                Live s{user_of(id, version), {}};
                s.parts.push_back(first_list(key, s.user, payload(id, version, 1 + pick(300))));
                for (uint64_t n = pick(3); n > 0; --n) s.parts.push_back(payload(id, version * 10 + n, 1 + pick(400)));
                before(id, s.state());
                trm_strand_t *strand = system.add(key, s.user, s.parts, kind == 0);
                if (strand == nullptr) return fail("create", nullptr);
                trm_strand_close(strand);
                live[id] = s;
                after(id, s.state());
                continue;
            }
            auto it = std::next(live.begin(), static_cast<long>(pick(live.size())));
            const uint64_t id = it->first;
            Live next = it->second;
            const std::string key = key_of(id);
            int32_t code = 0;
            trm_strand_t *strand = system.find(key, &code);
            if (strand == nullptr) return fail("open " + std::to_string(code), nullptr);
            errstack_t *error = nullptr;
            bool gone = false;
            if (kind < 6) {
                // Overwrite one list in place, or append one.
                const uint64_t i = pick(next.parts.size() + 1);
                uint64_t offset = 0;
                for (uint64_t j = 0; j < i && j < next.parts.size(); ++j) offset += next.parts[j].size();
                if (i == next.parts.size()) {
                    next.parts.push_back(payload(id, version, 1 + pick(300)));
                } else if (i == 0) {
                    next.parts[0] = first_list(key, next.user, payload(id, version, next.parts[0].size() - 24));
                } else {
                    next.parts[i] = payload(id, version, next.parts[i].size());
                }
                if (i < it->second.parts.size()) report(fd, "w " + std::to_string(id) + "\n");
                before(id, next.state());
                block_t d = view(next.parts[std::min<uint64_t>(i, next.parts.size() - 1)]);
                error = trm_strand_write(strand, tlog(), offset, &d);
            } else if (kind < 7) {
                // New user data, and the record's copy of it in the first list.
                next.user = user_of(id, version);
                next.parts[0] = first_list(key, next.user, next.parts[0].substr(24));
                // The index takes the user data first, then the first list is overwritten.
                report(fd, "w " + std::to_string(id) + "\n");
                before(id, Live{next.user, it->second.parts}.state());
                before(id, next.state());
                block_t u = view(next.user), f = view(next.parts[0]);
                error = trm_strand_update_user_data(strand, &u, &f, false, tlog());
            } else if (kind < 9) {
                next.user = user_of(id, version);
                next.parts[0] = first_list(key, next.user, payload(id, version, 1 + pick(300)));
                report(fd, "r " + std::to_string(id) + "\n");
                before(id, next.state());
                block_t k = view(key), u = view(next.user), f = view(next.parts[0]);
                error = trm_strand_update_first_data(strand, &k, &u, &f, tlog(), true);
            } else {
                report(fd, "p " + std::to_string(id) + " gone\n");
                bool deleted = false;
                error = trm_strand_delete(strand, tlog(), &deleted);
                if (deleted) strand = nullptr;
                gone = true;
            }
            if (strand != nullptr) trm_strand_close(strand);
            if (error != nullptr) return fail("change", error);
            if (gone) {
                live.erase(id);
                report(fd, "P " + std::to_string(id) + " gone\n");
            } else {
                it->second = next;
                after(id, next.state());
            }
        }
        if (std::string error = system.flush(); !error.empty()) {
            report(fd, "error flush " + error + "\n");
            return 3;
        }
        report(fd, "f\n");
    }
    return 0;
}

struct Model {
    struct Strand {
        bool durable = false;
        uint64_t durable_hash = 0;
        bool current = false;
        uint64_t current_hash = 0;
        bool touched = false;
        bool replaced = false;
        bool overwritten = false;
        bool may_be_gone = false;
        std::set<uint64_t> since;
    };
    std::map<uint64_t, Strand> strands;
    std::string error;

    void apply(const std::string &line) {
        std::istringstream words(line);
        std::string kind, what;
        uint64_t id = 0;
        words >> kind >> id >> what;
        if (kind == "error") {
            error = line;
        } else if (kind == "f") {
            for (auto &[i, s] : strands) {
                s.durable = s.current;
                s.durable_hash = s.current_hash;
                s.touched = s.replaced = s.overwritten = s.may_be_gone = false;
                s.since.clear();
            }
        } else if (kind == "r") {
            strands[id].replaced = true;
        } else if (kind == "w") {
            strands[id].overwritten = true;
        } else if (kind == "p") {
            Strand &s = strands[id];
            s.touched = true;
            if (what == "gone") {
                s.may_be_gone = true;
            } else {
                s.since.insert(std::stoull(what));
            }
        } else if (kind == "P") {
            Strand &s = strands[id];
            s.current = what != "gone";
            s.current_hash = s.current ? std::stoull(what) : 0;
        }
    }

    // One element read back: its state's hash, or the read's error code.
    struct Element {
        int32_t code = 0;
        uint64_t hash = 0;
    };

    // After a repair a touched strand whose first list a torn write damaged is gone: the scan
    // cannot read its key back.
    std::string check(uint64_t id, const Strand &s, const std::vector<Element> &elements, bool repaired) const {
        const std::string name = "strand " + std::to_string(id);
        if (!s.touched) {
            if (!s.durable) {
                return elements.empty() ? "" : name + ", deleted before the last flush, came back";
            }
            if (elements.size() != 1) return name + " has " + std::to_string(elements.size()) + " elements";
            if (elements[0].code != 0) return name + " fails to read: " + std::to_string(elements[0].code);
            return elements[0].hash == s.durable_hash ? "" : name + " reads back wrong";
        }
        if (elements.empty()) {
            return !s.durable || s.may_be_gone || repaired ? "" : name + " (flushed, then changed) is lost";
        }
        if (elements.size() > 1 && !s.replaced) {
            return name + " has " + std::to_string(elements.size()) + " elements";
        }
        for (const Element &e : elements) {
            if (e.code != 0) {
                // A list overwritten in place and cut short by the power cut fails its checksum.
                if (e.code != TRM_STRAND_DATA_CORRUPT || !s.overwritten) {
                    return name + " fails with " + std::to_string(e.code);
                }
                continue;
            }
            if ((s.durable && e.hash == s.durable_hash) || s.since.count(e.hash)) continue;
            return name + " reads as a state it never had";
        }
        return "";
    }
};

// The report lines about one strand, with the flushes between them.
std::string history(const std::string &output, uint64_t id) {
    std::istringstream lines(output);
    std::string line, out;
    const std::string mine = " " + std::to_string(id);
    while (std::getline(lines, line)) {
        if (line == "f" || line.compare(1, mine.size(), mine) == 0) out += line + "\n";
    }
    return out;
}

Model parse(const std::string &output) {
    Model model;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) model.apply(line);
    return model;
}

// Opens the system as its owner would after a crash: a failed open or verify means a repair
// (and a reopen after it).
std::string recover(System &system, bool *repaired) {
    *repaired = false;
    std::string opened = system.open();
    if (opened.empty()) opened = text_of(trm_strand_system_verify(system.get(), true, false, tlog()));
    if (opened.empty()) return "";
    *repaired = true;
    std::string result = run_repair(system, tlog());
    if (!result.empty()) return "repair: " + result + " (after " + opened + ")";
    return system.reopen();
}

// Every element of the key, read whole.
std::vector<Model::Element> elements_of(System &system, const std::string &key) {
    std::vector<Model::Element> out;
    trm_strand_iterator_t *it = nullptr;
    block_t k = view(key);
    EXPECT_EQ(text_of(trm_strand_iterator_create(&it, system.get(), BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, &k,
                                                 tlog())),
              "");
    if (it == nullptr) return out;
    for (std::string step; step.empty() && !trm_strand_iterator_at_end(it);
         step = text_of(trm_strand_iterator_next(it, tlog()))) {
        trm_strand_t *strand = nullptr;
        EXPECT_EQ(text_of(trm_strand_iterator_open_strand(it, &strand)), "");
        if (strand == nullptr) break;
        Model::Element e;
        const std::string body = read_all(strand);
        if (body.rfind("error ", 0) == 0) {
            e.code = std::stoi(body.substr(6));
        } else {
            e.hash = hash_of(text(trm_strand_get_user_data(strand)) + "|" + body);
        }
        out.push_back(e);
        trm_strand_close(strand);
    }
    trm_strand_iterator_destroy(it);
    return out;
}

class StrandCrash : public ::testing::TestWithParam<uint64_t> {};

// After the cut: a third of the cuts also kill a repair part-way (what it leaves must open with
// one index or ask for another repair); every strand reads back as the model allows, nothing
// else is in the index, and the system goes on working.
void strand_check_cut(const std::string &files, const crash::Cut &cut, const trelmoor_test::ChildResult &ended) {
    ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
    const Model model = parse(ended.output);
    ASSERT_EQ(model.error, "");
    bool repaired = false;
    std::mt19937_64 random(cut.seed);
    if (random() % 3 == 0) {
        const crash::Plan plan{files, 1 + random() % 60, crash::Action::kill, random()};
        Child repairer([&](int fd) {
            System system(files, "crash");
            const std::string opened = system.open();
            crash::arm(plan);
            const std::string result = run_repair(system, tlog());
            report(fd, result.empty() ? "repaired\n" : "error " + result + " after " + opened + "\n");
            crash::disarm();
            return 0;
        });
        const trelmoor_test::ChildResult second = repairer.finish();
        ASSERT_EQ(second.output.find("error"), std::string::npos) << second.output;
        repaired = true;
    }

    System system(files, "crash");
    bool repaired_now = false;
    ASSERT_EQ(recover(system, &repaired_now), "");
    repaired = repaired || repaired_now;
    ASSERT_TRUE(trm_strand_system_is_open(system.get()));
    uint64_t elements = 0;
    for (const auto &[id, s] : model.strands) {
        const std::vector<Model::Element> found = elements_of(system, key_of(id));
        elements += found.size();
        ASSERT_EQ(model.check(id, s, found, repaired), "")
            << (repaired ? "after a repair" : "without a repair") << "; its history:\n" << history(ended.output, id);
    }
    uint64_t count = 0;
    ASSERT_EQ(text_of(trm_strand_system_count_strands(system.get(), tlog(), &count)), "");
    EXPECT_EQ(count, elements);
    EXPECT_EQ(text_of(trm_strand_system_verify(system.get(), true, false, tlog())), "");
    trm_strand_t *strand = system.add(key_of(999999), user_of(1), {"after", "the crash"});
    ASSERT_NE(strand, nullptr);
    trm_strand_close(strand);
    EXPECT_EQ(system.fetch(key_of(999999)), user_of(1) + "|afterthe crash");
}

TEST_P(StrandCrash, FlushedStrandsSurviveAndNothingReadsBackWrong) {
    const uint64_t first_seed = GetParam();
    crash::Loop loop("strand");
    // The sample: twenty-five workloads, one cut each. Exhaustively: the first workload, every
    // call.
    const uint64_t workloads = loop.exhaustive() ? 1 : 25;
    for (uint64_t seed = first_seed; seed < first_seed + workloads; ++seed) {
        SCOPED_TRACE("workload " + std::to_string(seed));
        // A run without a crash counts the workload's file calls.
        uint64_t calls = 0;
        {
            ShmDir dry_dir("strand_dry");
            {
                System dry(dry_dir.files(), "crash");
                ASSERT_EQ(dry.create(), "");
            }
            const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
                crash::arm({dry_dir.files(), 0, crash::Action::kill, seed});
                const int code = run_workload(dry_dir.files(), seed, -1);
                report(fd, std::to_string(crash::calls()) + "\n");
                crash::disarm();
                return code;
            });
            ASSERT_TRUE(counted.exited(0)) << counted.output;
            calls = std::stoull(counted.output);
            ASSERT_GT(calls, 10u);
        }
        for (const crash::Cut &cut : loop.cuts(calls, 1, "w" + std::to_string(seed))) {
            ShmDir dir("strand_crash");
            {
                System real(dir.files(), "crash");
                ASSERT_EQ(real.create(), "");
            }
            const trelmoor_test::ChildResult ended =
                crash::cut_child(dir.files(), cut, [&](int fd) { return run_workload(dir.files(), seed, fd); });
            loop.check(cut, [&] { strand_check_cut(dir.files(), cut, ended); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StrandCrash, ::testing::Values(1, 26, 51, 76));

// The probe: one strand flushed, a second created without a flush, and the power cut at a
// seeded call from the second's creation to the end of the next flush. After recovery a third
// strand is created over what the heap hands out: the second is absent or whole, the third
// whole, and deleting the second leaves the third readable.
TEST(StrandCrashProbe, AStrandCreatedWithoutAFlushNeverSharesItsBlocks) {
    const std::vector<std::string> second{first_list(key_of(2), user_of(2), std::string(200, 'b')),
                                          std::string(300, 'B'), std::string(250, '2')};
    const std::vector<std::string> third{first_list(key_of(3), user_of(3), std::string(200, 'c')),
                                         std::string(300, 'C'), std::string(250, '3')};
    auto joined = [](const std::string &user, const std::vector<std::string> &parts) {
        std::string out = user + "|";
        for (const std::string &p : parts) out += p;
        return out;
    };
    auto workload = [&](const std::string &directory, int fd, const crash::Plan &plan) {
        System system(directory, "probe");
        if (!system.create_and_open().empty()) return 3;
        trm_strand_t *first = system.add(key_of(1), user_of(1), {first_list(key_of(1), user_of(1), "one")});
        if (first == nullptr || !system.flush().empty()) return 3;
        trm_strand_close(first);
        crash::arm(plan);
        trm_strand_t *strand = system.add(key_of(2), user_of(2), second);
        if (strand == nullptr) return 3;
        trm_strand_close(strand);
        report(fd, std::to_string(crash::calls()) + " ");
        if (!system.flush().empty()) return 3;
        report(fd, std::to_string(crash::calls()) + "\n");
        crash::disarm();
        return 0;
    };
    uint64_t created = 0, flushed = 0;
    {
        ShmDir dry("strand_probe_dry");
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child(
            [&](int fd) { return workload(dry.files(), fd, {dry.files(), 0, crash::Action::kill, 0}); });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        std::istringstream words(counted.output);
        words >> created >> flushed;
        ASSERT_GT(flushed, 0u);
    }
    // Every call, 300 cuts in all.
    crash::Loop loop("strand-probe");
    for (const crash::Cut &cut : loop.cuts(flushed, 300)) {
        ShmDir dir("strand_probe");
        const trelmoor_test::ChildResult ended = trelmoor_test::run_in_child(
            [&](int fd) { return workload(dir.files(), fd, {dir.files(), cut.at, crash::Action::kill, cut.seed}); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            System system(dir.files(), "probe");
            bool repaired = false;
            ASSERT_EQ(recover(system, &repaired), "");
            trm_strand_t *strand = system.add(key_of(3), user_of(3), third);
            ASSERT_NE(strand, nullptr);
            trm_strand_close(strand);
            const std::string two = system.fetch(key_of(2));
            const bool absent = two == "error " + std::to_string(TRM_STRAND_NO_KEY);
            EXPECT_TRUE(absent || two == joined(user_of(2), second)) << "the second strand reads as " << two.substr(0, 60);
            ASSERT_EQ(system.fetch(key_of(3)), joined(user_of(3), third));
            if (!absent) {
                trm_strand_t *doomed = system.find(key_of(2));
                ASSERT_NE(doomed, nullptr);
                bool deleted = false;
                EXPECT_EQ(text_of(trm_strand_delete(doomed, tlog(), &deleted)), "");
                ASSERT_TRUE(deleted);
            }
            EXPECT_EQ(system.fetch(key_of(3)), joined(user_of(3), third));
            EXPECT_EQ(system.fetch(key_of(1)), user_of(1) + "|" + first_list(key_of(1), user_of(1), "one"));
            loop.tally(absent ? "absent" : "whole");
            loop.tally(repaired ? "repaired" : "opened");
        });
    }
}

// A short workload on a prepared system, cut at each of its file calls with seeds 1..seeds
// for the unsynced sectors; `check` looks at each cut's files (its failures name the cut). A
// workload may write "from <calls>" on its report descriptor (crash::calls() then): the cuts
// start after that call.
void cut_at_every_call(const std::string &name, uint64_t seeds, const std::function<void(const std::string &)> &prepare,
                       const std::function<int(const std::string &, int)> &workload,
                       const std::function<void(const std::string &)> &check) {
    uint64_t first = 1, calls = 0;
    {
        ShmDir dry(name + "_dry");
        prepare(dry.files());
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dry.files(), 0, crash::Action::kill, 0});
            const int code = workload(dry.files(), fd);
            report(fd, "calls " + std::to_string(crash::calls()) + "\n");
            crash::disarm();
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        std::istringstream words(counted.output);
        for (std::string word; words >> word;) {
            uint64_t n = 0;
            words >> n;
            if (word == "from") {
                first = n + 1;
            } else {
                calls = n;
            }
        }
        ASSERT_GT(calls, first + 1);
    }
    for (uint64_t at = first; at <= calls; ++at) {
        for (uint64_t seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + ", seed " + std::to_string(seed));
            ShmDir dir(name);
            prepare(dir.files());
            const trelmoor_test::ChildResult ended =
                crash::cut_child(dir.files(), {at, seed, name}, [&](int fd) { return workload(dir.files(), fd); });
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            check(dir.files());
        }
    }
}

// After a cut: the system recovers, and the key reads as one of `states`, or fails as damaged
// data (a list cut short in its overwrite).
void expect_a_state(const std::string &directory, const std::string &name, const std::string &key,
                    const std::set<std::string> &states) {
    System system(directory, name);
    bool repaired = false;
    ASSERT_EQ(recover(system, &repaired), "");
    const std::string read = system.fetch(key);
    const std::string damaged = "error " + std::to_string(TRM_STRAND_DATA_CORRUPT);
    if (read.size() >= damaged.size() && read.compare(read.size() - damaged.size(), damaged.size(), damaged) == 0) {
        return;
    }
    EXPECT_EQ(states.count(read), 1u) << (repaired ? "after a repair: " : "") << read.substr(0, 80);
}

// A list overwritten in place, then the user data changed at once (the index commits it now)
// with the first list rewritten: cut at each call, with a few seeds for the unsynced sectors,
// the strand reads as one of the states it passed through (or as damaged data when the first
// list was cut short), never as the new user data over the lists it had before.
TEST(StrandCrashOrder, UserDataCommittedNowNeverOutlivesAnEarlierOverwrite) {
    const std::string key = key_of(1), old_user = user_of(1, 1), new_user = user_of(1, 2);
    const std::string first = first_list(key, old_user, std::string(200, 'a'));
    const std::string renewed = first_list(key, new_user, std::string(200, 'a'));
    const std::string second(300, 'b'), rewritten(300, 'B');
    const std::set<std::string> states{old_user + "|" + first + second, old_user + "|" + first + rewritten,
                                       new_user + "|" + first + rewritten, new_user + "|" + renewed + rewritten};
    auto workload = [&](const std::string &directory, int) {
        System system(directory, "order");
        if (!system.open().empty()) return 3;
        trm_strand_t *strand = system.find(key);
        if (strand == nullptr) return 3;
        block_t d = view(rewritten), u = view(new_user), f = view(renewed);
        if (trm_strand_write(strand, tlog(), first.size(), &d) != nullptr) return 3;
        if (trm_strand_update_user_data(strand, &u, &f, false, tlog()) != nullptr) return 3;
        trm_strand_close(strand);
        return 0;
    };
    auto prepare = [&](const std::string &directory) {
        System system(directory, "order");
        ASSERT_EQ(system.create_and_open(), "");
        trm_strand_t *strand = system.add(key, old_user, {first, second});
        ASSERT_NE(strand, nullptr);
        trm_strand_close(strand);
        ASSERT_EQ(system.flush(), "");
    };
    cut_at_every_call("strand_order", 6, prepare, workload,
                      [&](const std::string &directory) { expect_a_state(directory, "order", key, states); });
}

// A flushed strand whose lists lie in blocks of their own, with a filler strand of more than a
// 512-byte sector between each two and after the last, so that a power cut can keep the writes
// to one of its lists and lose those to another.
void add_spread(System &system, const std::string &key, const std::string &user, const std::vector<std::string> &parts) {
    uint64_t fillers = 0;
    auto filler = [&] {
        trm_strand_t *f = system.add(key_of(100000 + ++fillers), user_of(9), {std::string(600, 'f')});
        ASSERT_NE(f, nullptr);
        trm_strand_close(f);
    };
    trm_strand_t *strand = system.add(key, user, {parts[0]});
    ASSERT_NE(strand, nullptr);
    uint64_t offset = parts[0].size();
    for (size_t i = 1; i < parts.size(); ++i) {
        filler();
        block_t b = view(parts[i]);
        EXPECT_EQ(text_of(trm_strand_write(strand, tlog(), offset, &b)), "");
        offset += parts[i].size();
    }
    trm_strand_close(strand);
    filler();
    ASSERT_EQ(system.flush(), "");
}

// Two lists of one strand overwritten in place and a third list appended, with no flush
// between: whatever a cut keeps, the strand reads as one of the states it passed through (or
// as damaged data), never as the later overwrite over the list the earlier one replaced.
TEST(StrandCrashOrder, ChangesToDifferentListsOfAStrandReachTheDiskInOrder) {
    const std::string key = key_of(1), user = user_of(1);
    const std::string first = first_list(key, user, std::string(20, 'a')), second(40, 'b'), third(40, 'c');
    const std::string first2 = first_list(key, user, std::string(20, 'A')), second2(40, 'B'), fourth(30, 'd');
    const std::set<std::string> states{user + "|" + first + second + third, user + "|" + first + second2 + third,
                                       user + "|" + first2 + second2 + third,
                                       user + "|" + first2 + second2 + third + fourth};
    auto workload = [&](const std::string &directory, int) {
        System system(directory, "lists");
        if (!system.open().empty()) return 3;
        trm_strand_t *strand = system.find(key);
        if (strand == nullptr) return 3;
        block_t b = view(second2), a = view(first2), d = view(fourth);
        if (trm_strand_write(strand, tlog(), first.size(), &b) != nullptr) return 3;
        if (trm_strand_write(strand, tlog(), 0, &a) != nullptr) return 3;
        if (trm_strand_write(strand, tlog(), first.size() + second.size() + third.size(), &d) != nullptr) return 3;
        trm_strand_close(strand);
        return 0;
    };
    auto prepare = [&](const std::string &directory) {
        System system(directory, "lists");
        ASSERT_EQ(system.create_and_open(), "");
        add_spread(system, key, user, {first, second, third});
    };
    cut_at_every_call("strand_lists", 6, prepare, workload,
                      [&](const std::string &directory) { expect_a_state(directory, "lists", key, states); });
}

// A flushed strand of two lists deleted, and a new strand created whose second list the heap
// puts where the deleted one's second list was, with no flush between: cut at each call and
// repaired from the heap, the deleted strand is gone or whole, never its first list running on
// into the new strand's list.
TEST(StrandCrashOrder, ADeletedStrandNeverComesBackOverTheListsOfTheNextOne) {
    const std::string gone = key_of(1), next = key_of(2);
    // One block, then two: the new strand's two one-block lists fit the second's hole exactly.
    const std::vector<std::string> old_parts{first_list(gone, user_of(1), std::string(20, 'a')), std::string(100, 'b')};
    const std::vector<std::string> new_parts{first_list(next, user_of(2), std::string(20, 'A')), std::string(40, 'B')};
    auto joined = [](const std::string &user, const std::vector<std::string> &parts) {
        std::string out = user + "|";
        for (const std::string &p : parts) out += p;
        return out;
    };
    auto workload = [&](const std::string &directory, int fd) {
        System system(directory, "reuse");
        if (!system.open().empty()) return 3;
        trm_strand_t *strand = system.find(gone);
        bool deleted = false;
        if (strand == nullptr || trm_strand_delete(strand, tlog(), &deleted) != nullptr || !deleted) return 3;
        // A cut before the new strand's writes cannot mix them with the deleted one's lists.
        report(fd, "from " + std::to_string(crash::calls()) + "\n");
        trm_strand_t *created = system.add(next, user_of(2), new_parts);
        if (created == nullptr) return 3;
        trm_strand_close(created);
        return 0;
    };
    auto prepare = [&](const std::string &directory) {
        System system(directory, "reuse");
        ASSERT_EQ(system.create_and_open(), "");
        add_spread(system, gone, user_of(1), old_parts);
    };
    cut_at_every_call("strand_reuse", 8, prepare, workload, [&](const std::string &directory) {
        // The owner may repair at any time; the index it rebuilds holds only states the heap had.
        System system(directory, "reuse");
        const std::string opened = system.open();
        ASSERT_EQ(run_repair(system, tlog()), "") << "after " << opened;
        ASSERT_EQ(system.reopen(), "");
        const std::string read = system.fetch(gone);
        EXPECT_TRUE(read == "error " + std::to_string(TRM_STRAND_NO_KEY) || read == joined(user_of(1), old_parts))
            << "the deleted strand reads as " << read;
        const std::string made = system.fetch(next);
        EXPECT_TRUE(made == "error " + std::to_string(TRM_STRAND_NO_KEY) || made == joined(user_of(2), new_parts))
            << "the new strand reads as " << made;
    });
}

// A workload's counted file calls on a copy of the files at `directory`, in a child; 0 (with a
// failure) when it did not finish.
uint64_t count_calls(const std::string &directory, const std::function<int(const std::string &, int)> &work) {
    const std::string dry = directory + "_dry";
    std::filesystem::copy(directory, dry, std::filesystem::copy_options::recursive);
    const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
        crash::arm({dry, 0, crash::Action::kill, 0});
        const int code = work(dry, -1);
        report(fd, std::to_string(crash::calls()));
        crash::disarm();
        return code;
    });
    std::filesystem::remove_all(dry);
    std::filesystem::remove_all(dry + ".undo");
    EXPECT_TRUE(counted.exited(0)) << counted.output;
    return counted.exited(0) ? std::stoull(counted.output) : 0;
}

// The deferrable user-data update leaves the index change for a later commit. A list overwritten
// in place, the user data changed with the first list rewritten, the user data changed again
// alone (both deferred), another strand deleted (its index change commits whatever the index
// holds, without a heap sync) and a flush: cut at each call, the strand reads as user data it
// had over lists it had at that time or later (the index may lag behind the heap, never run
// ahead of the lists written before its change), or as damaged data when its first list was
// cut short. The other strand is gone or whole.
TEST(StrandDeferredUserData, AnIndexChangeLeftForLaterNeverRunsAheadOfTheListsBeforeIt) {
    const std::string key = key_of(1), doomed = key_of(2);
    const std::string u1 = user_of(1, 1), u2 = user_of(1, 2), u3 = user_of(1, 3);
    const std::string rest(200, 'a');
    const std::string f1 = first_list(key, u1, rest), f2 = first_list(key, u2, rest);
    const std::string second(300, 'b'), rewritten(300, 'B');
    // The heap as it goes: f1 + second, f1 + rewritten, f2 + rewritten. Each user data with the
    // heap states from the one it was set at on.
    const std::vector<std::string> heaps{f1 + second, f1 + rewritten, f2 + rewritten};
    const std::vector<std::pair<std::string, size_t>> users{{u1, 0}, {u2, 1}, {u3, 2}};
    std::set<std::string> states;
    for (const auto &[user, from] : users) {
        for (size_t h = from; h < heaps.size(); ++h) states.insert(user + "|" + heaps[h]);
    }
    const std::vector<std::string> doomed_parts{first_list(doomed, user_of(2), std::string(30, 'd'))};
    auto workload = [&](const std::string &directory, int) {
        System system(directory, "deferred");
        if (!system.open().empty()) return 3;
        trm_strand_t *strand = system.find(key);
        if (strand == nullptr) return 3;
        block_t d = view(rewritten), v2 = view(u2), g2 = view(f2), v3 = view(u3);
        if (trm_strand_write(strand, tlog(), f1.size(), &d) != nullptr) return 3;
        if (trm_strand_update_user_data(strand, &v2, &g2, true, tlog()) != nullptr) return 3;
        if (trm_strand_update_user_data(strand, &v3, nullptr, true, tlog()) != nullptr) return 3;
        trm_strand_close(strand);
        trm_strand_t *other = system.find(doomed);
        bool deleted = false;
        if (other == nullptr || trm_strand_delete(other, tlog(), &deleted) != nullptr || !deleted) return 3;
        return system.flush().empty() ? 0 : 3;
    };
    auto prepare = [&](const std::string &directory) {
        System system(directory, "deferred");
        ASSERT_EQ(system.create_and_open(), "");
        add_spread(system, key, u1, {f1, second});
        trm_strand_t *other = system.add(doomed, user_of(2), doomed_parts);
        ASSERT_NE(other, nullptr);
        trm_strand_close(other);
        ASSERT_EQ(system.flush(), "");
    };
    uint64_t calls = 0;
    {
        ShmDir dry("strand_deferred_dry");
        prepare(dry.files());
        calls = count_calls(dry.files(), workload);
        ASSERT_GT(calls, 4u);
    }
    crash::Loop loop("strand-deferred");
    for (const crash::Cut &cut : loop.cuts(calls, 60)) {
        ShmDir dir("strand_deferred");
        prepare(dir.files());
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.files(), cut, [&](int fd) { return workload(dir.files(), fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            System system(dir.files(), "deferred");
            bool repaired = false;
            ASSERT_EQ(recover(system, &repaired), "");
            const std::string read = system.fetch(key);
            const std::string damaged = "error " + std::to_string(TRM_STRAND_DATA_CORRUPT);
            if (read.size() >= damaged.size() && read.compare(read.size() - damaged.size(), damaged.size(), damaged) == 0) {
                loop.tally("first_list_cut_short");
            } else {
                // Which user data over which lists, for the failure.
                std::string seen = read.substr(0, kUserLength) + " over ";
                const std::string body = read.size() > kUserLength ? read.substr(kUserLength + 1) : "";
                const auto heap = std::find(heaps.begin(), heaps.end(), body);
                seen += heap == heaps.end() ? "lists it never had" : "lists " + std::to_string(heap - heaps.begin());
                EXPECT_EQ(states.count(read), 1u) << (repaired ? "after a repair: " : "") << seen;
                loop.tally(read.substr(0, kUserLength) == u3 ? "last_user_data" : "earlier_user_data");
            }
            const std::string other = system.fetch(doomed);
            EXPECT_TRUE(other == "error " + std::to_string(TRM_STRAND_NO_KEY) ||
                        other == user_of(2) + "|" + doomed_parts[0])
                << other.substr(0, 40);
        });
    }
}

// A strand of two lists deleted, the deletion cut short by a power cut. The owner recovers as
// after an unclean shutdown: open and verify (a repair when either fails), then the reclaim. A
// second session creates strands whose lists the heap puts where the deleted strand's lists
// were and flushes; a second cut, drawn from the first one's seed, ends it (or it runs to its
// end), and the owner repairs the index from the heap. The deleted strand stays gone (whole
// when the first recovery found it whole), never its first list running on into a new
// strand's list; the new strands are whole, or gone when the flush did not return.
TEST(StrandTwoCuts, ADeletedStrandStaysDeletedThroughTwoCutsAndARepair) {
    const std::string gone = key_of(1);
    // One block, then two: each new strand's two one-block lists fit the second's hole.
    const std::vector<std::string> old_parts{first_list(gone, user_of(1), std::string(20, 'a')), std::string(100, 'b')};
    constexpr uint64_t kNew = 3;
    auto new_parts = [](uint64_t i) {
        return std::vector<std::string>{first_list(key_of(10 + i), user_of(10 + i), std::string(20, 'A' + i)),
                                        std::string(40, 'B' + i)};
    };
    auto joined = [](const std::string &user, const std::vector<std::string> &parts) {
        std::string out = user + "|";
        for (const std::string &p : parts) out += p;
        return out;
    };
    const std::string absent = "error " + std::to_string(TRM_STRAND_NO_KEY);
    auto prepare = [&](const std::string &directory) {
        System system(directory, "twice");
        ASSERT_EQ(system.create_and_open(), "");
        add_spread(system, gone, user_of(1), old_parts);
    };
    auto first = [&](const std::string &directory, int) {
        System system(directory, "twice");
        if (!system.open().empty()) return 3;
        trm_strand_t *strand = system.find(gone);
        bool deleted = false;
        if (strand == nullptr || trm_strand_delete(strand, tlog(), &deleted) != nullptr || !deleted) return 3;
        return system.flush().empty() ? 0 : 3;
    };
    auto second = [&](const std::string &directory, int fd) {
        System system(directory, "twice");
        if (!system.open().empty()) return 3;
        for (uint64_t i = 0; i < kNew; ++i) {
            trm_strand_t *strand = system.add(key_of(10 + i), user_of(10 + i), new_parts(i));
            if (strand == nullptr) return 3;
            trm_strand_close(strand);
        }
        if (!system.flush().empty()) return 3;
        report(fd, "flushed\n");
        return 0;
    };
    uint64_t calls = 0;
    {
        ShmDir dry("strand_twice_dry");
        prepare(dry.files());
        calls = count_calls(dry.files(), first);
        ASSERT_GT(calls, 4u);
    }
    crash::Loop loop("strand-two-cuts");
    for (const crash::Cut &cut : loop.cuts(calls, 12)) {
        ShmDir dir("strand_twice");
        prepare(dir.files());
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.files(), cut, [&](int fd) { return first(dir.files(), fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            const std::string files = dir.files();
            bool kept = false;
            {
                System system(files, "twice");
                bool repaired = false;
                ASSERT_EQ(recover(system, &repaired), "");
                uint64_t reclaimed = 0;
                ASSERT_EQ(text_of(trm_strand_system_reclaim(system.get(), tlog(), &reclaimed)), "");
                const std::string read = system.fetch(gone);
                kept = read != absent;
                if (kept) {
                    EXPECT_EQ(read, joined(user_of(1), old_parts)) << "after the first cut";
                }
                loop.tally(kept ? "deletion_undone" : "deleted");
            }
            const uint64_t second_calls = count_calls(files, second);
            ASSERT_GT(second_calls, 0u);
            std::mt19937_64 random(cut.seed);
            const crash::Cut again{random() % (second_calls + 1), random(), cut.loop};
            const trelmoor_test::ChildResult stopped =
                crash::cut_child(files, again, [&](int fd) { return second(files, fd); });
            ASSERT_TRUE(again.at == 0 ? stopped.exited(0) : stopped.signalled(SIGKILL)) << stopped.output;
            const bool flushed = stopped.output.find("flushed") != std::string::npos;

            System system(files, "twice");
            const std::string opened = system.open();
            ASSERT_EQ(run_repair(system, tlog()), "") << "after " << opened;
            ASSERT_EQ(system.reopen(), "");
            EXPECT_EQ(system.fetch(gone), kept ? joined(user_of(1), old_parts) : absent)
                << "second cut at call " << again.at << " of " << second_calls << ", seed " << again.seed;
            for (uint64_t i = 0; i < kNew; ++i) {
                const std::string made = system.fetch(key_of(10 + i));
                const std::string whole = joined(user_of(10 + i), new_parts(i));
                EXPECT_TRUE(made == whole || (!flushed && made == absent)) << "new strand " << i << " reads " << made;
            }
            EXPECT_EQ(text_of(trm_strand_system_verify(system.get(), true, false, tlog())), "");
        });
    }
}

}  // namespace
}  // namespace strand_test
