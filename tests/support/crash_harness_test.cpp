// The crash harness: which calls it counts, the failure it injects, what a power cut leaves,
// in the dying process and from an undo log, and its preloaded form around a whole program.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

extern char **environ;

namespace kestran::test {
namespace {

using trelmoor_test::ChildResult;
using trelmoor_test::run_in_child;

class CrashHarness : public ::testing::Test {
protected:
    CrashHarness() { mkdir(watched_.c_str(), 0700); }
    ~CrashHarness() override { crash::disarm(); }
    // On memory where there is some: syncs there cost nothing.
    ScopedEnv tmp_{"TMPDIR", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr};
    TempDir dir_{"crash_harness"};
    std::string watched_ = dir_ / "w";
};

TEST_F(CrashHarness, CountsOnlyWatchedFilesAndFailsTheKthCallOnce) {
    const int outside = open((dir_ / "outside").c_str(), O_CREAT | O_RDWR, 0600);
    const int inside = open((watched_ + "/inside").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(outside, 0);
    ASSERT_GE(inside, 0);
    crash::arm({watched_, 2, crash::Action::fail_eio, 0});
    EXPECT_EQ(write(outside, "x", 1), 1);
    EXPECT_EQ(write(inside, "a", 1), 1);
    errno = 0;
    EXPECT_EQ(pwrite(inside, "b", 1, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fdatasync(inside), 0);
    // Opening what exists counts nothing; creating, renaming and removing count.
    const int again = open((watched_ + "/inside").c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_EQ(crash::calls(), 3u);
    const int made = open((watched_ + "/made").c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_EQ(rename((watched_ + "/made").c_str(), (watched_ + "/moved").c_str()), 0);
    EXPECT_EQ(unlink((watched_ + "/moved").c_str()), 0);
    EXPECT_EQ(crash::calls(), 6u);
    EXPECT_TRUE(crash::fired());
    crash::disarm();
    for (int fd : {outside, inside, again, made}) close(fd);
    EXPECT_EQ(read_file(watched_ + "/inside"), "a");
}

TEST_F(CrashHarness, ForkedChildrenRunDisarmed) {
    const std::string file = watched_ + "/f";
    write_file(file, "");
    crash::arm({watched_, 1, crash::Action::kill, 0});
    const ChildResult child = run_in_child([&](int) {
        const int fd = open(file.c_str(), O_WRONLY);
        return fd >= 0 && write(fd, "child", 5) == 5 ? 0 : 1;
    });
    EXPECT_TRUE(child.exited(0));
    EXPECT_EQ(crash::calls(), 0u);
    crash::disarm();
    EXPECT_EQ(read_file(file), "child");
}

// Sector 0 is rewritten and synced, sector 1 rewritten and sector 2 added without a sync, and
// a renamed file replaces another without a sync of the directory; the kill comes at the
// second sync. Over many seeds every unsynced change is sometimes kept, sometimes lost; the
// synced one always stays.
TEST_F(CrashHarness, KillLeavesWhatAPowerCutCould) {
    const std::string file = watched_ + "/f";
    const std::string target = watched_ + "/target";
    std::set<std::string> sector1, lengths, targets;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        write_file(file, std::string(1024, 'A'));
        write_file(target, "old");
        write_file(watched_ + "/new", "new");
        pid_t child = fork();
        if (child == 0) {
            const int fd = open(file.c_str(), O_RDWR);
            crash::arm({watched_, 6, crash::Action::kill, seed});
            pwrite(fd, std::string(512, 'B').data(), 512, 0);
            fdatasync(fd);
            pwrite(fd, std::string(512, 'C').data(), 512, 512);
            pwrite(fd, std::string(512, 'D').data(), 512, 1024);
            rename((watched_ + "/new").c_str(), target.c_str());
            fdatasync(fd);   // the sixth call: never done
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << seed;
        const std::string after = read_file(file);
        ASSERT_GE(after.size(), 1024u);
        EXPECT_EQ(after.substr(0, 512), std::string(512, 'B')) << seed;
        sector1.insert(after.substr(512, 1));
        lengths.insert(std::to_string(after.size()));
        if (after.size() > 1024) {
            const std::string tail = after.substr(1024);
            EXPECT_TRUE(tail == std::string(512, 'D') || tail == std::string(512, '\0')) << seed;
        }
        targets.insert(read_file(target));
    }
    EXPECT_EQ(sector1, (std::set<std::string>{"A", "C"}));
    EXPECT_EQ(lengths, (std::set<std::string>{"1024", "1536"}));
    EXPECT_EQ(targets, (std::set<std::string>{"old", "new"}));
}

// A synced file of four sectors is cut to one without a sync, through its descriptor or by its
// name; the kill comes at the next call. A file that keeps its synced length has its synced bytes
// throughout, never the zeros of a cut that did not happen.
TEST_F(CrashHarness, UndoneCutBringsBackTheSyncedBytes) {
    const std::string file = watched_ + "/f";
    const std::pair<const char *, std::function<int()>> ways[] = {
        {"ftruncate",
         [&] {
             const int fd = open(file.c_str(), O_RDWR);
             return fd >= 0 ? ftruncate(fd, 512) : -1;
         }},
        {"truncate", [&] { return truncate(file.c_str(), 512); }},
    };
    for (const auto &[way, cut_short] : ways) {
        std::set<size_t> lengths;
        for (uint64_t seed = 0; seed < 16; ++seed) {
            write_file(file, std::string(2048, 'A'));
            pid_t child = fork();
            if (child == 0) {
                crash::arm({watched_, 2, crash::Action::kill, seed});
                if (cut_short() != 0 || crash::calls() != 1) _exit(1);
                open((watched_ + "/next").c_str(), O_CREAT | O_WRONLY, 0600);   // the second call: never done
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << way << " seed " << seed;
            const std::string after = read_file(file);
            lengths.insert(after.size());
            EXPECT_EQ(after, std::string(after.size(), 'A')) << way << " seed " << seed;
        }
        EXPECT_EQ(lengths, (std::set<size_t>{512, 2048})) << way;
    }
}

// ---------------------------------------------------------------------------------------
// Power cuts over a table of name changes, made by the dying process and from an undo log

const std::string kOld(1300, 'o');
const std::string kNew(1700, 'n');

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What a file reads as after the cut.
std::string outcome_of(const std::string &path) {
    if (!exists(path)) return "absent";
    const std::string bytes = read_file(path);
    return bytes == kOld ? "old" : bytes == kNew ? "new" : "mixed (" + std::to_string(bytes.size()) + " bytes)";
}

void put(const std::string &path, const std::string &bytes, bool sync) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (sync) fsync(fd);
    close(fd);
}

void sync_directory(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(fd);
    close(fd);
}

struct NameCase {
    const char *name;
    bool old_file;                                     // "f" holds kOld, synced, before arm()
    std::function<void(const std::string &)> work;     // in the watched directory
    const char *checked;                               // the file whose outcome counts
    std::set<std::string> allowed;                     // every seed ends in one of these
};

const std::vector<NameCase> &name_cases() {
    static const std::vector<NameCase> cases{
        {"rename over an unsynced file", true,
         [](const std::string &d) {
             const int fd = open((d + "/f").c_str(), O_RDWR);
             pwrite(fd, std::string(2000, 'u').data(), 2000, 0);   // never synced
             close(fd);
             put(d + "/tmp", kNew, true);
             const int dir = open(d.c_str(), O_RDONLY | O_DIRECTORY);
             renameat(dir, "tmp", dir, "f");
             fsync(dir);
             close(dir);
         },
         "f", {"new"}},
        {"rename without a directory sync", true,
         [](const std::string &d) {
             put(d + "/tmp", kNew, true);
             rename((d + "/tmp").c_str(), (d + "/f").c_str());
         },
         "f", {"old", "new"}},
        {"create without a directory sync", false, [](const std::string &d) { put(d + "/f", kNew, true); }, "f",
         {"absent", "new"}},
        {"create with a directory sync", false,
         [](const std::string &d) {
             put(d + "/f", kNew, true);
             sync_directory(d);
         },
         "f", {"new"}},
        {"remove without a directory sync", true, [](const std::string &d) { unlink((d + "/f").c_str()); }, "f",
         {"absent", "old"}},
        {"remove() without a directory sync", true, [](const std::string &d) { remove((d + "/f").c_str()); }, "f",
         {"absent", "old"}},
        {"remove with a directory sync", true,
         [](const std::string &d) {
             unlink((d + "/f").c_str());
             sync_directory(d);
         },
         "f", {"absent"}},
        {"mkdir without a sync of its parent", false,
         [](const std::string &d) {
             mkdir((d + "/sub").c_str(), 0700);
             put(d + "/sub/f", kNew, true);
             sync_directory(d + "/sub");
         },
         "sub/f", {"absent", "new"}},
        {"mkdir with a sync of its parent", false,
         [](const std::string &d) {
             mkdir((d + "/sub").c_str(), 0700);
             put(d + "/sub/f", kNew, true);
             sync_directory(d + "/sub");
             sync_directory(d);
         },
         "sub/f", {"new"}},
    };
    return cases;
}

class CrashNames : public CrashHarness, public ::testing::WithParamInterface<size_t> {};

// Each case over 16 seeds, cut by the process itself at the call after the work, and cut by
// the parent from the undo log after the work: only the allowed outcomes, and each of them
// seen.
TEST_P(CrashNames, EndAsAPowerCutCouldLeaveThem) {
    const NameCase &c = name_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    const std::string trigger = dir_ / "w/trigger";
    const std::string log = dir_ / "undo.log";
    auto prepare = [&] {
        remove_tree(watched_);
        mkdir(watched_.c_str(), 0700);
        if (c.old_file) put(watched_ + "/f", kOld, true);
        put(trigger, "t", true);
    };
    // The work's counted calls, so the kill can come at the call after it.
    prepare();
    const ChildResult dry = run_in_child([&](int fd) {
        crash::arm({watched_, 0, crash::Action::kill, 0});
        c.work(watched_);
        trelmoor_test::report(fd, std::to_string(crash::calls()));
        crash::disarm();
        return 0;
    });
    ASSERT_TRUE(dry.exited(0));
    const uint64_t work_calls = std::stoull(dry.output);
    for (bool from_log : {false, true}) {
        std::set<std::string> seen;
        for (uint64_t seed = 1; seed <= 16; ++seed) {
            prepare();
            const ChildResult child = run_in_child([&](int) {
                const int t = open(trigger.c_str(), O_WRONLY);
                crash::arm({watched_, from_log ? 0 : work_calls + 1, crash::Action::kill, seed}, from_log ? log : "");
                c.work(watched_);
                if (from_log) kill(getpid(), SIGKILL);
                pwrite(t, "x", 1, 0);   // the call the kill comes at
                return 0;
            });
            ASSERT_TRUE(child.signalled(SIGKILL));
            if (from_log) {
                ASSERT_EQ(crash::power_cut(log, seed), static_cast<int64_t>(work_calls));
            }
            const std::string outcome = outcome_of(watched_ + "/" + c.checked);
            EXPECT_EQ(c.allowed.count(outcome), 1u) << outcome << (from_log ? " from the log" : "") << ", seed " << seed;
            seen.insert(outcome);
            EXPECT_EQ(read_file(trigger), "t");   // the cut call never happened
        }
        EXPECT_EQ(seen, c.allowed) << (from_log ? "from the log" : "in the process");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CrashNames, ::testing::Range<size_t>(0, name_cases().size()));

// A sync that fails makes nothing durable: the bytes it was to sync may be lost, where after a
// sync that worked they never are.
TEST_F(CrashHarness, AFailedSyncLeavesTheWritesUnsynced) {
    const std::string log = dir_ / "undo.log";
    for (bool fail : {false, true}) {
        std::set<std::string> seen;
        for (uint64_t seed = 1; seed <= 16; ++seed) {
            put(watched_ + "/f", kOld, true);
            const ChildResult child = run_in_child([&](int) {
                const int fd = open((watched_ + "/f").c_str(), O_WRONLY);
                crash::arm({watched_, fail ? 2u : 0u, crash::Action::fail_eio, seed}, log);
                pwrite(fd, kNew.data(), kNew.size(), 0);
                const bool failed = fsync(fd) != 0;
                kill(getpid(), SIGKILL);
                return failed ? 0 : 1;
            });
            ASSERT_TRUE(child.signalled(SIGKILL));
            ASSERT_EQ(crash::power_cut(log, seed), 2);
            const std::string after = read_file(watched_ + "/f");
            ASSERT_TRUE(after.size() == kOld.size() || after.size() == kNew.size()) << after.size();
            seen.insert(after == kNew ? "new" : after == kOld ? "old" : "mixed");
        }
        if (fail) {
            EXPECT_GT(seen.size(), 1u);
        } else {
            EXPECT_EQ(seen, std::set<std::string>{"new"});
        }
    }
}

// A removal or replacement keeps the file it took away (its blocks too) only until a sync of its
// directory makes it durable: no cut brings the file back after that, and a filesystem that a
// test fills must get the room back as it would without the harness.
TEST_F(CrashHarness, ARemovalMadeDurableNoLongerHoldsTheFileItTookAway) {
    const std::string undo = watched_ + ".undo";
    auto kept = [&] {
        size_t files = 0;
        for (const auto &entry : std::filesystem::directory_iterator(undo)) files += entry.is_regular_file() ? 1 : 0;
        return files;
    };
    put(watched_ + "/replaced", kOld, true);
    put(watched_ + "/removed", kOld, true);
    put(watched_ + "/new", kNew, true);
    crash::arm({watched_, 0, crash::Action::kill, 1});
    ASSERT_EQ(rename((watched_ + "/new").c_str(), (watched_ + "/replaced").c_str()), 0);
    ASSERT_EQ(unlink((watched_ + "/removed").c_str()), 0);
    EXPECT_EQ(kept(), 2u);   // a cut now could bring both back
    sync_directory(watched_);
    EXPECT_EQ(kept(), 0u);
    crash::disarm();
    EXPECT_EQ(read_file(watched_ + "/replaced"), kNew);
}

// The same seed leaves the same files, byte for byte, however the inode numbers fall.
TEST_F(CrashHarness, ASeedReplaysExactly) {
    auto run = [&](uint64_t seed) {
        remove_tree(watched_);
        mkdir(watched_.c_str(), 0700);
        put(watched_ + "/a", std::string(4096, 'a'), true);
        put(watched_ + "/b", std::string(3000, 'b'), true);
        const ChildResult child = run_in_child([&](int) {
            crash::arm({watched_, 9, crash::Action::kill, seed});
            const int a = open((watched_ + "/a").c_str(), O_RDWR);
            const int b = open((watched_ + "/b").c_str(), O_RDWR);
            for (int i = 0; i < 4; ++i) {
                pwrite(a, std::string(700, static_cast<char>('0' + i)).data(), 700, 900 * i);
            }
            pwrite(b, std::string(5000, 'B').data(), 5000, 0);
            put(watched_ + "/c", kNew, false);
            rename((watched_ + "/c").c_str(), (watched_ + "/d").c_str());
            fsync(a);   // the ninth call
            return 0;
        });
        EXPECT_TRUE(child.signalled(SIGKILL));
        std::string picture;
        for (const char *name : {"a", "b", "c", "d"}) {
            picture += std::string(name) + ":" + (exists(watched_ + "/" + name) ? read_file(watched_ + "/" + name) : "-") + ";";
        }
        return picture;
    };
    std::set<std::string> pictures;
    for (uint64_t seed : {3, 4, 5, 6}) {
        const std::string first = run(seed);
        EXPECT_EQ(run(seed), first) << "seed " << seed;
        pictures.insert(first);
    }
    EXPECT_EQ(pictures.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// The preloaded form around a whole program

// The generation a target reads as: 0 for the original bytes, -1 for anything else.
int generation_of(const std::string &bytes) {
    if (bytes == "original") return 0;
    const std::string prefix = "generation ";
    if (bytes.compare(0, prefix.size(), prefix) != 0) return -1;
    const int g = std::atoi(bytes.c_str() + prefix.size());
    std::string expected;
    while (expected.size() < 1500) expected += prefix + std::to_string(g) + " ";
    return bytes == expected ? g : -1;
}

// Starts the program under the preloaded harness; its standard output comes to the report.
// Started through `wrapper` (a program and its arguments) when one is given.
class PreloadedChild {
public:
    PreloadedChild(const std::string &directory, unsigned generations, const crash::Plan &plan,
                   const std::string &undo_log = "", const std::vector<std::string> &wrapper = {})
        : child_([&](int report) {
              dup2(report, 1);
              std::vector<std::string> env{std::string("LD_PRELOAD=") + KESTRAN_CRASH_PRELOAD};
              for (const std::string &e : crash::preload_environment(plan, undo_log)) env.push_back(e);
              for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
              std::vector<char *> envp;
              for (std::string &e : env) envp.push_back(e.data());
              envp.push_back(nullptr);
              const std::string count = std::to_string(generations);
              std::vector<const char *> argv;
              for (const std::string &w : wrapper) argv.push_back(w.c_str());
              for (const char *a : {KESTRAN_CRASH_CHILD, directory.c_str(), count.c_str()}) argv.push_back(a);
              argv.push_back(nullptr);
              execve(argv[0], const_cast<char **>(argv.data()), envp.data());
              return 127;
          }) {}
    trelmoor_test::Child &operator*() { return child_; }
    trelmoor_test::Child *operator->() { return &child_; }

private:
    trelmoor_test::Child child_;
};

// The last generation the program reported durable.
int last_committed(const std::string &output) {
    int last = 0;
    size_t at = 0;
    while ((at = output.find("committed ", at)) != std::string::npos) {
        at += 10;
        last = std::atoi(output.c_str() + at);
    }
    return last;
}

// Killed at every one of its file calls, the program leaves the target old or new, never a
// mix, and never older than what it reported durable.
TEST_F(CrashHarness, PreloadedProgramKilledAtEveryCallLeavesOldOrNew) {
    const std::string target = watched_ + "/target";
    const std::string log = dir_ / "undo.log";
    write_file(target, "original");
    PreloadedChild dry(watched_, 3, {watched_, 0, crash::Action::kill, 0}, log);
    const ChildResult ran = dry->finish();
    ASSERT_TRUE(ran.exited(0)) << ran.output;
    ASSERT_EQ(last_committed(ran.output), 3);
    const int64_t calls = crash::power_cut(log, 0);
    ASSERT_GE(calls, 15);
    std::map<int, int> outcomes;
    for (int64_t k = 1; k <= calls; ++k) {
        remove_tree(watched_);
        mkdir(watched_.c_str(), 0700);
        write_file(target, "original");
        PreloadedChild child(watched_, 3, {watched_, static_cast<uint64_t>(k), crash::Action::kill, static_cast<uint64_t>(k)});
        const ChildResult ended = child->finish();
        ASSERT_TRUE(ended.signalled(SIGKILL)) << "call " << k << ": " << ended.output;
        const int g = generation_of(read_file(target));
        EXPECT_GE(g, last_committed(ended.output)) << "call " << k;
        outcomes[g] += 1;
    }
    EXPECT_EQ(outcomes.count(-1), 0u);
    EXPECT_GE(outcomes.size(), 3u) << "the kills leave the original and the later generations";
    RecordProperty("kills", static_cast<int>(calls));
}

// Started through a wrapper (one that runs the program in its own process, and one that runs it
// in a child), the program is the one armed: it dies at its planned call and its cut is done,
// whatever the wrapper's own file calls.
TEST_F(CrashHarness, PreloadedProgramStartedThroughAWrapperIsTheOneArmed) {
    const std::string target = watched_ + "/target";
    const std::string log = dir_ / "undo.log";
    const std::vector<std::vector<std::string>> wrappers = {
        {"/usr/bin/env"}, {"/usr/bin/taskset", "-c", "0"}, {"/usr/bin/timeout", "600"}};
    for (const std::vector<std::string> &wrapper : wrappers) {
        remove_tree(watched_);
        mkdir(watched_.c_str(), 0700);
        write_file(target, "original");
        PreloadedChild child(watched_, 3, {watched_, 7, crash::Action::kill, 7}, log, wrapper);
        const ChildResult ended = child->finish();
        // timeout answers its child's death by signal with 128 + the signal.
        EXPECT_TRUE(ended.signalled(SIGKILL) || ended.exited(128 + SIGKILL)) << wrapper[0] << ": " << ended.output;
        EXPECT_LT(last_committed(ended.output), 3) << wrapper[0];
        EXPECT_EQ(crash::power_cut(log, 7), 7) << wrapper[0];
        EXPECT_NE(generation_of(read_file(target)), -1) << wrapper[0];
    }
}

// With an undo log, the parent kills the program when it likes and makes the cut itself.
TEST_F(CrashHarness, PreloadedProgramKilledByItsParentLeavesOldOrNew) {
    const std::string target = watched_ + "/target";
    const std::string log = dir_ / "undo.log";
    std::set<int> outcomes;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        remove_tree(watched_);
        mkdir(watched_.c_str(), 0700);
        write_file(target, "original");
        PreloadedChild child(watched_, 400, {watched_, 0, crash::Action::kill, seed}, log);
        const int wanted = 1 + static_cast<int>(seed % 4);
        for (int seen = 0; seen < wanted;) {
            const std::string line = child->read_line();
            ASSERT_FALSE(line.empty());
            seen = std::atoi(line.c_str() + 10);
        }
        kill(child->pid(), SIGKILL);
        const ChildResult ended = child->finish();
        ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
        ASSERT_GT(crash::power_cut(log, seed), 0);
        const int g = generation_of(read_file(target));
        EXPECT_GE(g, std::max(wanted, last_committed(ended.output))) << "seed " << seed;
        EXPECT_LT(g, 400);
        outcomes.insert(g);
    }
    EXPECT_EQ(outcomes.count(-1), 0u);
}

}  // namespace
}  // namespace kestran::test
