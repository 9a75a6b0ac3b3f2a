// Quarantine: event directories and their names, captures and their files, the quota, the
// event limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;
using net_test::Error;

namespace {

struct LogLine {
    int level;
    std::string text;
};

// A log whose messages the test reads back.
class QuarantineLog {
public:
    // The log receives this object's address as user data, so the object has to stay where it is;
    // that is why copying is deleted below.
    QuarantineLog() { log_set_callback(log_, &record, this); }
    ~QuarantineLog() { log_destroy(log_); }
    QuarantineLog(const QuarantineLog &) = delete;
    QuarantineLog &operator=(const QuarantineLog &) = delete;
    log_t *get() { return log_; }
    // The level must be equal, but the text need only occur somewhere in the message.
    bool has(int level, const std::string &text) const {
        for (const LogLine &line : lines_)
            if (line.level == level && line.text.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count() const { return lines_.size(); }

private:
    // Static, since the log takes a plain function pointer; the object comes back through the user
    // argument. Storing the message in a std::string copies it, so it can be searched after the
    // call has returned.
    static void record(void *user, int level, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        static_cast<QuarantineLog *>(user)->lines_.push_back({level, message});
    }
    log_t *log_ = log_create(nullptr, nullptr, nullptr);
    std::vector<LogLine> lines_;
};

// Returned as a set because readdir gives names in no fixed order. A directory that cannot be
// opened gives an empty set, the same as one with no entries.
std::set<std::string> quarantine_entries_of(const std::string &directory) {
    std::set<std::string> names;
    if (DIR *d = opendir(directory.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// A file that cannot be examined counts as 0 bytes, so a missing one shows up as a sum that is too
// small.
uint64_t quarantine_size_of(const std::string &path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? static_cast<uint64_t>(s.st_size) : 0;
}

// Owns a manager for the length of a test. Fatal gtest assertions cannot be used in a constructor,
// so the result is kept in error and each test checks it before using the manager. If creation
// fails the pointer stays null and the destructor has nothing to destroy.
struct Manager {
    trm_quarantine_t *manager = nullptr;
    Error error;
    Manager(log_t *log, const std::string &top, uint64_t quota, int64_t limit) {
        error = trm_quarantine_create(log, top.c_str(), quota, limit, &manager);
    }
    ~Manager() {
        if (manager != nullptr) trm_quarantine_destroy(manager);
    }
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;
};

// The path ends in a slash, so file names are appended to it directly. Tests take this copy before
// closing the event, because they use the path afterwards.
std::string event_directory(const trm_quarantine_event_t *event) { return trm_file_path_get(&event->directory); }

TEST(Quarantine, CapturesMakeNamedFilePairs) {
    TempDir dir("quarantine");
    const std::string top = dir / "q";
    // Declared before the manager, so it is destroyed after it and remains valid for as long as
    // the manager exists.
    QuarantineLog log;
    Manager q(log.get(), top, 1 << 20, TRM_QUARANTINE_EVENTS_UNLIMITED);
    ASSERT_FALSE(q.error) << q.error.text();
    EXPECT_EQ(log.count(), 0u) << "an unlimited manager warns of no limit";

    trm_quarantine_event_t *event = nullptr;
    Error error = trm_quarantine_event_create(q.manager, log.get(), "bad block", &event);
    ASSERT_FALSE(error) << error.text();
    const std::string name = rope_get_data(&event->directory_name);
    // The parts are the process number, 14 digits of date and time, 6 digits of microseconds, and
    // a counter that is 0 unless the name was taken. The first part is empty here, hence the
    // leading hyphen.
    EXPECT_TRUE(std::regex_match(name, std::regex("-" + std::to_string(getpid()) + "-20[0-9]{12}-[0-9]{6}-0")))
        << name;
    EXPECT_EQ(event_directory(event), top + "/" + name + "/");

    const std::string damaged = dir / "damaged.dat";
    write_file(damaged, std::string(300, 'd'));
    error = trm_quarantine_event_preserve_file(event, log.get(), "Damaged heap", damaged.c_str());
    ASSERT_FALSE(error) << error.text();
    EXPECT_FALSE(file_is_openable(damaged.c_str())) << "preserving moves the file";
    const std::string bytes = "node image";
    // Attaching writes bytes from memory into a new file, while preserving moves a file that
    // already exists.
    error = trm_quarantine_event_attach_data(event, log.get(), "B+ tree node", bytes.data(), bytes.size());
    ASSERT_FALSE(error) << error.text();

    const std::string events = event_directory(event);
    // Both kinds of capture draw on one counter, so the preserved file is 00 and the attached data
    // 01. Each capture has a .dat file with the contents and a .txt file describing it, and
    // nothing else is in the directory.
    EXPECT_EQ(quarantine_entries_of(events),
              (std::set<std::string>{"00-preserve.dat", "00-preserve.txt", "01-attach.dat", "01-attach.txt"}));
    EXPECT_EQ(read_file(events + "00-preserve.dat"), std::string(300, 'd'));
    EXPECT_EQ(read_file(events + "01-attach.dat"), bytes);
    const std::string preserve_text = read_file(events + "00-preserve.txt");
    // Only the first line is compared in full. The checks after it look for a section on the file
    // at its old path and one at its new path, without fixing the details in them.
    EXPECT_EQ(preserve_text.substr(0, preserve_text.find('\n') + 1),
              "Preserving Damaged heap (\"" + damaged + "\") for event \"bad block\".\n");
    EXPECT_NE(preserve_text.find("File \"" + damaged + "\":\n"), std::string::npos);
    EXPECT_NE(preserve_text.find("File \"" + events + "00-preserve.dat\":\n"), std::string::npos);
    EXPECT_EQ(read_file(events + "01-attach.txt"), "Attaching \"B+ tree node\" for event \"bad block\".\n");
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "Preserved Damaged heap (\"" + damaged + "\") at \"" + events +
                                              "00-preserve.dat\" for event \"bad block\"."));
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "Attached B+ tree node at \"" + events + "01-attach.dat\""));

    uint64_t captured = 0;
    // The event must not be used after this call. The directory path was copied out earlier, which
    // lets the sizes be measured now.
    trm_quarantine_event_close(event, log.get(), &captured);
    // Descriptions count towards the quota as well as contents, so all four files go into the sum.
    const uint64_t files = quarantine_size_of(events + "00-preserve.dat") + quarantine_size_of(events + "00-preserve.txt") +
                           quarantine_size_of(events + "01-attach.dat") + quarantine_size_of(events + "01-attach.txt");
    EXPECT_EQ(captured, files);
    EXPECT_EQ(trm_quarantine_get_usage(q.manager), static_cast<int64_t>(files));
    EXPECT_EQ(quarantine_entries_of(top).size(), 1u) << "an event with captures keeps its directory";

    // A new manager over the same directory measures what is there.
    Manager again(log.get(), top, 1 << 20, TRM_QUARANTINE_EVENTS_UNLIMITED);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(trm_quarantine_get_usage(again.manager), static_cast<int64_t>(files));
    // The count starts from what is found in the directory: the one event kept by the first
    // manager is counted by the second.
    EXPECT_EQ(static_cast<int64_t>(trm_atomic_get64(&again.manager->event_count)), 1);
}

TEST(Quarantine, FullQuotaLeavesTheFileWhereItWas) {
    TempDir dir("quarantine");
    const std::string top = dir / "q";
    // The directory and the file in it must exist before the manager is created, because usage is
    // measured at creation. The 900 bytes count although they lie outside any event directory.
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    write_file(top + "/earlier", std::string(900, 'e'));
    QuarantineLog log;
    Manager q(log.get(), top, 1000, TRM_QUARANTINE_EVENTS_UNLIMITED);
    ASSERT_FALSE(q.error) << q.error.text();
    EXPECT_EQ(trm_quarantine_get_usage(q.manager), 900);

    trm_quarantine_event_t *event = nullptr;
    Error error = trm_quarantine_event_create(q.manager, log.get(), "heap", &event);
    ASSERT_FALSE(error) << error.text();
    const std::string damaged = dir / "damaged";
    write_file(damaged, std::string(200, 'd'));
    // 900 bytes in use and 200 more would make 1100, above the quota of 1000. The space is
    // reserved before the file is moved, so a refusal leaves it in place with its contents.
    error = trm_quarantine_event_preserve_file(event, log.get(), "Heap", damaged.c_str());
    EXPECT_EQ(error.code(), 50007);
    const auto entries = error.entries();
    // Fatal because both entries are indexed below. The cause comes first, and the second entry
    // tells which file and event it concerned.
    ASSERT_EQ(entries.size(), 2u) << error.text();
    EXPECT_EQ(entries[0], "Cannot reserve 200 bytes of quarantine quota. Current disk usage is 900, quota is 1000.");
    EXPECT_EQ(entries[1], "Error preserving Heap (\"" + damaged + "\") for event \"heap\".");
    EXPECT_EQ(read_file(damaged), std::string(200, 'd'));
    // One byte too many: 900 + 101 is 1001. The temporary string lives until the end of the full
    // expression, so its data is valid during the call.
    error = trm_quarantine_event_attach_data(event, log.get(), "Node", std::string(101, 'n').data(), 101);
    EXPECT_EQ(error.code(), 50007);
    // A refused reservation is not charged, so usage is still the 900 bytes found at the start.
    EXPECT_EQ(trm_quarantine_get_usage(q.manager), 900);
    const std::string events = event_directory(event);
    EXPECT_TRUE(quarantine_entries_of(events).empty()) << "a refused capture writes nothing";
    // Starts at 99 so that the 0 expected below must have been written by the close.
    uint64_t captured = 99;
    trm_quarantine_event_close(event, log.get(), &captured);
    EXPECT_EQ(captured, 0u);
    EXPECT_FALSE(file_is_openable(events.c_str())) << "an event that captured nothing is removed";
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "Deleting quarantine directory at \"" + events +
                                              "\" for event \"heap\". No files were captured."));
}

TEST(Quarantine, LimitAlreadyExceededRefusesEveryEvent) {
    TempDir dir("quarantine");
    const std::string top = dir / "q";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    // Each directory counts as an event, even though these names do not have the form the manager
    // gives its own.
    for (const char *name : {"a", "b", "c"}) ASSERT_EQ(mkdir((top + "/" + name).c_str(), 0700), 0);
    QuarantineLog log;
    // Going in above the limit is not an error: the manager is created with a warning, and the
    // refusal comes later, when an event is asked for.
    Manager q(log.get(), top, 1 << 20, 2);
    ASSERT_FALSE(q.error) << q.error.text();
    EXPECT_TRUE(log.has(LOG_LEVEL_WARNING, "Quarantine event limit 2 is already exceeded, found 3 events."));
    // Tried twice to show that a refusal leaves the count above the limit. The event pointer stays
    // null, so there is nothing to close, and the three directories remain the only ones.
    for (int attempt = 0; attempt < 2; ++attempt) {
        trm_quarantine_event_t *event = nullptr;
        Error error = trm_quarantine_event_create(q.manager, log.get(), "more", &event);
        EXPECT_EQ(error.code(), 50010);
        EXPECT_EQ(error.entries(), (std::vector<std::string>{"Exceeded limit for creating quarantine events."}));
        EXPECT_EQ(event, nullptr);
    }
    EXPECT_EQ(quarantine_entries_of(top).size(), 3u);
}

// An event that captured nothing takes its directory away, so it must not keep counting
// against the limit: a limited manager would otherwise refuse every event in time.
TEST(Quarantine, EmptyEventsDoNotUseUpTheLimit) {
    TempDir dir("quarantine");
    QuarantineLog log;
    Manager q(log.get(), dir / "q", 1 << 20, 1);
    ASSERT_FALSE(q.error) << q.error.text();
    // With a limit of 1, the second round can succeed only if closing the empty event of the first
    // gave its place back. Each round takes the count from 0 to 1 and back to 0.
    for (int round = 0; round < 3; ++round) {
        trm_quarantine_event_t *event = nullptr;
        Error error = trm_quarantine_event_create(q.manager, log.get(), "check", &event);
        ASSERT_FALSE(error) << "round " << round << ": " << error.text();
        // The output for captured bytes is optional and may be null.
        trm_quarantine_event_close(event, log.get(), nullptr);
    }
    trm_quarantine_event_t *kept = nullptr;
    Error error = trm_quarantine_event_create(q.manager, log.get(), "kept", &kept);
    ASSERT_FALSE(error) << error.text();
    // A single byte is enough to make the event keep its directory, and with it the only place
    // under the limit.
    error = trm_quarantine_event_attach_data(kept, log.get(), "x", "x", 1);
    ASSERT_FALSE(error) << error.text();
    trm_quarantine_event_close(kept, log.get(), nullptr);
    trm_quarantine_event_t *refused = nullptr;
    error = trm_quarantine_event_create(q.manager, log.get(), "refused", &refused);
    EXPECT_EQ(error.code(), 50010) << "the event with a capture still counts";
}

// A global, because the clock is a plain function without a user argument and has no other way to
// get at the time it should report.
dt_tv_t g_fixed_time;
void fixed_clock(dt_tv_t *now) { *now = g_fixed_time; }

TEST(Quarantine, TakenNameMovesToTheNextCounter) {
    TempDir dir("quarantine");
    QuarantineLog log;
    Manager q(log.get(), dir / "q", 1 << 20, TRM_QUARANTINE_EVENTS_UNLIMITED);
    ASSERT_FALSE(q.error) << q.error.text();
    // The month counts from 0 and the day from 1, so 0 and 5 come out as "0105" in the name, for
    // the fifth of January.
    g_fixed_time.dt = dt_pack(2024, 0, 5, 13, 45, 7);
    g_fixed_time.microseconds = 42;
    // The call takes no manager, so the clock is not tied to this one. It is replaced only around
    // the three creations, after the fixed time has been filled in.
    trm_quarantine_set_clock(fixed_clock);
    // All three events stay open until their names have been compared. Closing an empty event
    // removes its directory, which would free the name and let the next one use counter 0 again.
    std::vector<trm_quarantine_event_t *> events(3);
    for (auto &event : events) {
        Error error = trm_quarantine_event_create(q.manager, log.get(), "same time", &event);
        ASSERT_FALSE(error) << error.text();
    }
    trm_quarantine_set_clock(nullptr);
    const std::string prefix = "-" + std::to_string(getpid()) + "-20240105134507-000042-";
    for (size_t i = 0; i < events.size(); ++i) {
        // Equal process number and time leave the counter as the only difference, so the names end
        // in 0, 1 and 2.
        EXPECT_EQ(rope_get_data(&events[i]->directory_name), prefix + std::to_string(i));
        trm_quarantine_event_close(events[i], log.get(), nullptr);
    }
}

}  // namespace
