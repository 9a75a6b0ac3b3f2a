// A client that dies in the middle of a write, or whose management connection drops there:
// db2vtool killed (SIGKILL) at its marker's first moment and mid-stream of an archive again, a
// backup again of three pieces and a delete; its connection dropped by the appliance before or
// after a request of its commit or abort, and cut by a forwarding peer while it is stopped. The
// appliance finishes a dead writer's write once its grace has passed, without a restart, and a
// writer that comes back within it commits or aborts as its own; readers meanwhile get the
// committed copy, or are told that a write is under way. Against a test appliance in this
// process and its store, through the shipped plug-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/request_hook.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/digest.h"
#include "tests/support/forwarder.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "inc/common/mi_request.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::sample_random_string;
using kestran::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char *kDeadT = "20240107080910";
constexpr const char *kDeadLog = "C0000001_S0000005.LOG";
const std::string kDeadImageDir = std::string(kNode) + "/FULL_BACKUP/" + kDeadT;
const std::string kDeadLogDir = std::string(kNode) + "/LOG";

bool dead_writer_marker(const std::string &name) {
    return name.size() > 9 && name[0] == '.' && name.compare(name.size() - 8, 8, ".partial") == 0;
}

// What a name holds as a restore sees it: each piece's label (its size and digest), or nothing.
using Held = std::vector<std::string>;

std::string label(const std::string &bytes) {
    const std::string digest = kestran::test::md5_string(bytes);
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", static_cast<unsigned char>(digest[0]),
                  static_cast<unsigned char>(digest[1]), static_cast<unsigned char>(digest[2]),
                  static_cast<unsigned char>(digest[3]));
    return std::string(text) + "/" + std::to_string(bytes.size());
}
Held labels(std::initializer_list<std::string> pieces) {
    Held held;
    for (const std::string &bytes : pieces) held.push_back(label(bytes));
    return held;
}

class DeadWriter : public WithRequestHook, public ApplianceFixture {
protected:
    explicit DeadWriter(uint64_t grace_ms)
        : ApplianceFixture("db2vtool-dead-writer-e2e", Store::Appliance, hooked(with_grace(grace_ms))) {}
    static appliance::Config with_grace(uint64_t grace_ms) {
        appliance::Config config = config_for(Store::Appliance);
        config.writer_grace_ms = grace_ms;
        return config;
    }

    std::string local(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }
    // db2vtool with `words` left running; the hook may act on it through victim().
    void start(const std::vector<std::string> &words) {
        std::lock_guard<std::mutex> hold(victim_mutex_);
        client_ = std::make_unique<BackgroundProcess>(vtool_argv(words), vtool_options(), output_.path());
    }
    BackgroundProcess &victim() {
        std::lock_guard<std::mutex> hold(victim_mutex_);
        return *client_;
    }
    ProcessResult wait_client() {
        ProcessResult r = victim().wait();
        return r;
    }

    // The log's bytes as a retrieve gets them, or nothing ("no matching backups").
    Held log_now(const std::string &to) {
        ProcessResult r = vtool({"restore", "logs", "chain=1", "sequence=5", "-d", dir_ / to});
        if (r.status != 0) {
            EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1008"), std::string::npos) << r.err;
            return {};
        }
        return {label(read_file(dir_ / (to + "/" + kDeadLog)))};
    }
    // The image's pieces as a restore gets them: nothing when it is not found, and "under way"
    // while a write of it is (the answer 1012).
    Held image_now(const std::string &to) {
        ProcessResult r = vtool({"restore", "images", kDeadT, "-d", dir_ / to});
        if (r.status != 0) {
            if (r.err.find("Vendor rc: 1012") != std::string::npos) return {"under way"};
            EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1008"), std::string::npos) << r.err;
            return {};
        }
        Held pieces;
        for (int n = 1; std::filesystem::exists(dir_ / (to + "/" + std::to_string(n))); ++n)
            pieces.push_back(label(read_file(dir_ / (to + "/" + std::to_string(n)))));
        return pieces;
    }
    // Whether a query lists the image, or the log.
    bool listed(bool log) {
        ProcessResult r = log ? vtool({"query", "logs", "chain=1"}) : vtool({"query", "images"});
        return r.out.find(log ? kDeadLog : kDeadT) != std::string::npos;
    }
    // The plug-in's configuration names `forwarder` for the appliance from now on.
    void through(const kestran::test::Forwarder &forwarder) {
        std::string config = appliance_.plugin_config("DEBUG");
        const std::string remote = "REMOTE=" + appliance_.address() + ":";
        config.replace(config.find(remote), remote.size(), "REMOTE=" + forwarder.address() + ":");
        config_ = dir_ / "forwarded.conf";
        kestran::test::write_file(config_, config);
    }
    std::vector<std::string> markers_in(const std::string &dir) const {
        std::vector<std::string> markers;
        for (const std::string &name : appliance_.names_in(dir))
            if (dead_writer_marker(name)) markers.push_back(name);
        return markers;
    }

    // A local file that is a pipe the test feeds: db2vtool reads it as it comes, and the test
    // knows how far into its stream it is (start_feeding, after the client has started).
    std::string fifo(const std::string &name) {
        const std::string path = dir_ / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fifo_ = path;
        return path;
    }
    void start_feeding() {
        feed_ = open_writer_when_read(fifo_);
        ASSERT_GE(feed_, 0) << "db2vtool never opened its pipe";
    }
    // Returns once db2vtool has taken all but a pipe's buffer of `bytes`.
    void feed(const std::string &bytes) { ASSERT_TRUE(write_all(feed_, bytes.data(), bytes.size())); }
    void end_feed() {
        ::close(feed_);
        feed_ = -1;
    }
    void TearDown() override {
        if (feed_ >= 0) ::close(feed_);
    }

    TempDir output_{"db2vtool-dead-writer-output"};
    std::string fifo_;
    int feed_ = -1;
    std::mutex victim_mutex_;
    std::unique_ptr<BackgroundProcess> client_;
    int restores_ = 0;
};

// A table case's name for GoogleTest: its words, other characters as "_".
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Counts the requests of each code as they come; `at` says when the n-th of a code (counted
// from `after_opens` opens of files on) is the moment to act.
struct RequestMoment {
    uint32_t code;
    int nth;
    int after_opens = 0;   // MI_OPEN_FILE_V2 requests before the count starts
};

class RequestTrigger {
public:
    RequestTrigger(RequestMoment moment, std::function<void()> act) : moment_(moment), act_(std::move(act)) {}
    void operator()(uint32_t code) {
        std::function<void()> act;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (fired_) return;
            if (code == MI_OPEN_FILE_V2) ++opens_;
            if (opens_ < moment_.after_opens || code != moment_.code || ++seen_ < moment_.nth) return;
            fired_ = true;
            act = act_;
        }
        act();
    }
    bool fired() {
        std::lock_guard<std::mutex> hold(mutex_);
        return fired_;
    }

private:
    RequestMoment moment_;
    std::function<void()> act_;
    std::mutex mutex_;
    int opens_ = 0, seen_ = 0;
    bool fired_ = false;
};

// ---- db2vtool killed during a write ------------------------------------------------------------

enum class Write { archive_again, backup_again, delete_image };

struct KillCase {
    const char *name;
    Write write;
    // The request at whose arrival the client is killed (it is then carried out); none: the
    // client is killed mid-stream, once it has taken a megabyte of the piece it writes.
    std::optional<RequestMoment> moment;
    bool image_stays;   // a delete: whether the image is whole once finished
};

constexpr uint64_t kKillGrace = 300;

class KilledWriter : public DeadWriter, public ::testing::WithParamInterface<KillCase> {
protected:
    KilledWriter() : DeadWriter(kKillGrace) {}
};

// The committed copy, whole (or, for a delete that began removing, the image's absence), is what
// a query and a restore see once the grace has passed after the kill, without a restart, and
// what they see after one. Until then the name is marked: a log retrieves its committed copy,
// an image restore says a write of it is under way.
TEST_P(KilledWriter, TheCommittedCopyIsWhatQueriesAndRestoresSeeOnceItsGraceHasPassed) {
    const KillCase &c = GetParam();
    const std::string a = sample_random_string(200001, 1), b = sample_random_string(300002, 2),
                      cc = sample_random_string(150003, 3);
    const bool log = c.write == Write::archive_again;
    Held committed;
    if (log) {
        ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("log", a)}).status, 0);
        committed = labels({a});
    } else {
        ProcessResult r = vtool({"backup", "images", kDeadT, "-x", local("a", a), "-x", local("b", b), "-x", local("c", cc)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        committed = labels({a, b, cc});
    }
    const std::string x = sample_random_string(100007, 4), y = sample_random_string(3 * 1024 * 1024 + 5, 5),
                      z = sample_random_string(50001, 6);
    Held expected = committed;
    if (c.write == Write::backup_again) expected = labels({x, b, cc});   // its first piece committed anew
    if (c.write == Write::delete_image && !c.image_stays) expected = {};
    Clock::time_point killed_at;
    std::shared_ptr<RequestTrigger> trigger;
    if (c.moment) {
        trigger = std::make_shared<RequestTrigger>(*c.moment, [&] {
            killed_at = Clock::now();
            victim().kill();
        });
        hook->set([trigger](uint32_t code) { (*trigger)(code); });
    }
    // Mid-stream, the piece it writes is a pipe.
    const std::string written = c.moment ? local("y", y) : fifo("y");
    switch (c.write) {
    case Write::archive_again: start({"backup", "logs", "chain=1", "sequence=5", "-x", written}); break;
    case Write::backup_again:
        start({"backup", "images", kDeadT, "-x", local("x", x), "-x", written, "-x", local("z", z)});
        break;
    case Write::delete_image: start({"--force", "delete", "images", kDeadT}); break;
    }
    if (!c.moment) {
        ASSERT_NO_FATAL_FAILURE(start_feeding());
        ASSERT_NO_FATAL_FAILURE(feed(y.substr(0, 1024 * 1024)));
        killed_at = Clock::now();
        victim().kill();
    }
    const ProcessResult r = wait_client();
    hook->set({});
    if (trigger) ASSERT_TRUE(trigger->fired()) << r.out << r.err;
    ASSERT_EQ(r.status, -1) << "killed";
    const std::string dir = log ? kDeadLogDir : kDeadImageDir;
    // When the appliance finishes the write, seen beside the read below (a figure, not a bound).
    std::future<std::optional<Clock::time_point>> finished_at = std::async(std::launch::async, [&] {
        return wait_until([&] { return markers_in(dir).empty(); }) ? std::optional(Clock::now()) : std::nullopt;
    });
    // At once, the name is marked, or already finished.
    const Held first = log ? log_now("first") : image_now("first");
    if (log) EXPECT_EQ(first, committed) << "a retrieve gets the committed log while its writer's marker stays";
    else EXPECT_TRUE(first == Held{"under way"} || first == expected);
    const std::optional<Clock::time_point> finished = finished_at.get();
    ASSERT_TRUE(finished) << "the dead writer's marker outlives its grace";
    const double seconds = std::chrono::duration<double>(*finished - killed_at).count();
    std::printf("[ figure ] %s: finished %.3f s after the kill (grace %.3f s); at once %s\n", c.name, seconds,
                kKillGrace / 1000.0, first == Held{"under way"} ? "under way" : "the committed copy");
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "without a restart");
        if (restarted) appliance_.restart();
        const std::string to = restarted ? "after-restart" : "at-once";
        EXPECT_EQ(log ? log_now(to) : image_now(to), expected);
        EXPECT_EQ(listed(log), !expected.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KilledWriter,
    ::testing::Values(
        // The archive's marker made, its log's open on its way.
        KillCase{"archive again, at its marker", Write::archive_again, RequestMoment{MI_OPEN_FILE_V2, 2}, true},
        KillCase{"archive again, mid-stream", Write::archive_again, std::nullopt, true},
        // The second piece's marker made (the first committed anew), its open on its way; then the
        // second piece mid-stream.
        KillCase{"backup again of three pieces, at its second marker", Write::backup_again,
                 RequestMoment{MI_OPEN_FILE_V2, 4}, true},
        KillCase{"backup again of three pieces, mid-stream", Write::backup_again, std::nullopt, true},
        // The delete's marker made, no piece removed yet; then its first two pieces removed.
        KillCase{"delete, at its marker", Write::delete_image, RequestMoment{MI_CLOSE_FILE, 1}, true},
        KillCase{"delete, mid-way", Write::delete_image, RequestMoment{MI_UNLINK, 2}, false}),
    case_name<KillCase>);

// ---- the management connection dropped, the plug-in reconnecting -------------------------------

struct DropCase {
    const char *name;
    bool image;
    std::vector<std::string> faults;   // appliance faults, in order
    bool commits;                       // the write returns, and its copy is the name's
};

// Far above a reconnect: a writer back on a new connection is back within it at any load.
constexpr uint64_t kLongGrace = 600000;

class DroppedConnection : public DeadWriter, public ::testing::WithParamInterface<DropCase> {
protected:
    DroppedConnection() : DeadWriter(kLongGrace) {}
};

// The connection drops before a request of the commit (or the abort), or once the appliance has
// carried one out and its answer is lost; the plug-in reconnects once, names its marker, and
// sends the request again: the commit stands, the abort puts the prior back, the abort's unlink
// sent again removes nothing committed, and no marker is left.
TEST_P(DroppedConnection, TheWritersCommitOrAbortIsItsOwnOnTheNewConnection) {
    const DropCase &c = GetParam();
    const std::string old_bytes = sample_random_string(300007, 11), new_bytes = sample_random_string(200003, 12);
    const std::vector<std::string> write = c.image ? std::vector<std::string>{"backup", "images", kDeadT}
                                                   : std::vector<std::string>{"backup", "logs", "chain=1", "sequence=5"};
    const auto with_file = [&](const std::string &file) {
        std::vector<std::string> words = write;
        words.insert(words.end(), {"-x", file});
        return words;
    };
    ProcessResult r = vtool(with_file(local("old", old_bytes)));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t connections = appliance_.connections();
    for (const std::string &fault : c.faults) appliance_.add_fault(fault);
    r = vtool(with_file(local("new", new_bytes)));
    appliance_.app().mi().clear_faults();
    EXPECT_EQ(r.status, c.commits ? 0 : 1) << r.out << r.err;
    EXPECT_GE(appliance_.connections() - connections, 2u) << "the write reconnected";
    EXPECT_TRUE(markers_in(c.image ? kDeadImageDir : kDeadLogDir).empty());
    const Held expected = labels({c.commits ? new_bytes : old_bytes});
    EXPECT_EQ(c.image ? image_now("now") : log_now("now"), expected);
    appliance_.restart();
    EXPECT_EQ(c.image ? image_now("restarted") : log_now("restarted"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DroppedConnection,
    ::testing::Values(
        // Between the close and the commit: the commit's first request (the walk of its directory
        // for stale markers) finds the connection gone.
        DropCase{"commit, dropped before its first request", false, {"MI_OPENDIR drop name LOG times 1"}, true},
        // The commit's last step carried out, its answer lost: sent again, it finds its work done.
        DropCase{"commit, its marker's unlink answered on no connection", false,
                 {"MI_UNLINK drop_after name .C0000001_S0000005.LOG.*.partial times 1"}, true},
        DropCase{"image commit, dropped before its first request", true, {"MI_OPENDIR drop name 20240107080910 times 1"},
                 true},
        // A write that failed (its space check refused), then its abort's unlink: dropped before it
        // is carried out, or carried out with its answer lost; either way the prior is back.
        DropCase{"abort, dropped before its unlink", false,
                 {"MI_CHECK_SPACE status MI_STS_ENOSPC times 1", "MI_UNLINK drop name C0000001_S0000005.LOG times 1"},
                 false},
        DropCase{"abort, its unlink answered on no connection", false,
                 {"MI_CHECK_SPACE status MI_STS_ENOSPC times 1",
                  "MI_UNLINK drop_after name C0000001_S0000005.LOG times 1"},
                 false},
        DropCase{"image abort, its unlink answered on no connection", true,
                 {"MI_CHECK_SPACE status MI_STS_ENOSPC times 1", "MI_UNLINK drop_after name 001 times 1"}, false}),
    case_name<DropCase>);

// A writer stopped between its close and its commit, whose connection a forwarding peer cuts,
// comes back after its grace has passed: the appliance has put the committed log back, and the
// commit fails saying so, its copy never the log's.
class LateWriter : public DeadWriter {
protected:
    LateWriter() : DeadWriter(200) {}
};

TEST_F(LateWriter, ACommitAfterTheGraceFailsAndTheCommittedLogStands) {
    const std::string old_bytes = sample_random_string(300007, 21), new_bytes = sample_random_string(200003, 22);
    ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("old", old_bytes)}).status, 0);
    kestran::test::Forwarder forwarder(appliance_.address(), {10002, 1062});
    through(forwarder);
    // At the commit's first request: the client stops, and its connection is cut.
    std::atomic<bool> cut{false};
    auto trigger = std::make_shared<RequestTrigger>(RequestMoment{MI_OPENDIR, 1}, [&] {
        ASSERT_TRUE(victim().stop());
        forwarder.cut();
        cut = true;
    });
    hook->set([trigger](uint32_t code) { (*trigger)(code); });
    start({"backup", "logs", "chain=1", "sequence=5", "-x", local("new", new_bytes)});
    ASSERT_TRUE(wait_until([&] { return cut.load(); }));
    hook->set({});
    ASSERT_TRUE(wait_until([&] { return markers_in(kDeadLogDir).empty(); })) << "the grace passed, the write finished";
    EXPECT_EQ(log_now("meanwhile"), labels({old_bytes}));
    victim().go_on();
    const ProcessResult r = wait_client();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(plugin_log_text(dir_.path()).find("the appliance finished the writes of this session without it"),
              std::string::npos);
    config_.clear();
    EXPECT_EQ(log_now("after"), labels({old_bytes}));
    EXPECT_EQ(appliance_.names_in(kDeadLogDir), std::vector<std::string>{kDeadLog});
}

// ---- a blink of the management connection ---------------------------------------------------

// The moment of a write at which a forwarding peer cuts its management connection (its store
// connection stays), the client stopped there and going on once it is cut: at once, well within
// the appliance's grace, or once the grace has passed and the appliance has finished what it left.
enum class Blinked { archive_again, first_archive, first_backup, backup_again, delete_image };
enum class Left { new_copy, prior, image_gone };

struct BlinkCase {
    const char *name;
    Blinked write;
    std::optional<RequestMoment> moment;   // none: mid-stream, the management connection idle
    bool after_grace;
    Left left;
    const char *says;                       // in db2vtool's report of its failure; none: it succeeds
    const char *fault = nullptr;            // an appliance fault beside the cut
};

// A case's name in GoogleTest's messages.
void PrintTo(const BlinkCase &c, std::ostream *os) { *os << c.name; }

constexpr uint64_t kBlinkShortGrace = 200;

class Blink : public DeadWriter, public ::testing::WithParamInterface<BlinkCase> {
protected:
    Blink() : DeadWriter(GetParam().after_grace ? kBlinkShortGrace : kLongGrace) {}
};

// How many times each case is tried (KESTRAN_BLINK_TRIES; CI tries each once).
int blink_tries() {
    const char *text = std::getenv("KESTRAN_BLINK_TRIES");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

// Whatever the moment, the write ends as the write protocol has it: a blink at a request that a
// reconnect may send again (a lookup, a directory's or a marker's request, a file's open, an
// unlink) costs nothing, and the write stands; one at a request of a file already open (its
// space check, its hold, its close) fails the write, saying that the connection was lost, and
// leaves the copy committed before (or, for an image of which a piece had committed, no image).
// A writer back after its grace finds its write undone, and says so. No marker is left.
TEST_P(Blink, AWriteCutFromItsApplianceEndsAsTheWriteProtocolSays) {
    const BlinkCase &c = GetParam();
    const bool log = c.write == Blinked::archive_again || c.write == Blinked::first_archive;
    const std::string dir = log ? kDeadLogDir : kDeadImageDir;
    kestran::test::Forwarder forwarder(appliance_.address(), {10002, 1062});
    Held prior;
    if (c.write == Blinked::archive_again) {
        const std::string a = sample_random_string(200001, 51);
        ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("a", a)}).status, 0);
        prior = labels({a});
    } else if (c.write == Blinked::backup_again || c.write == Blinked::delete_image) {
        const std::string a = sample_random_string(200001, 52), b = sample_random_string(100003, 53);
        ASSERT_EQ(vtool({"backup", "images", kDeadT, "-x", local("a", a), "-x", local("b", b)}).status, 0);
        prior = labels({a, b});
    }
    through(forwarder);
    const int tries = blink_tries();
    int failed = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        if (c.write == Blinked::first_archive && attempt > 0) {
            ASSERT_EQ(vtool({"--force", "delete", "logs", "chain=1", "sequence=5"}).status, 0);
            prior = {};
        }
        if (c.write == Blinked::first_backup && attempt > 0) {
            ASSERT_EQ(vtool({"--force", "delete", "images", kDeadT}).status, 0);
            prior = {};
        }
        const std::string x = sample_random_string(150001 + attempt, 60 + attempt),
                          y = sample_random_string(1024 * 1024 + 7 + attempt, 160 + attempt);
        if (c.fault != nullptr) appliance_.add_fault(c.fault);
        std::atomic<bool> cut{false};
        const auto blink = [&] {
            if (!victim().stop()) return;
            forwarder.cut(10002);
            cut = true;
        };
        std::shared_ptr<RequestTrigger> trigger;
        if (c.moment) {
            trigger = std::make_shared<RequestTrigger>(*c.moment, blink);
            hook->set([trigger](uint32_t code) { (*trigger)(code); });
        }
        const std::string streamed = c.moment ? local("y", y) : fifo("y" + std::to_string(attempt));
        switch (c.write) {
        case Blinked::archive_again:
        case Blinked::first_archive: start({"backup", "logs", "chain=1", "sequence=5", "-x", streamed}); break;
        case Blinked::first_backup:
        case Blinked::backup_again: start({"backup", "images", kDeadT, "-x", local("x", x), "-x", streamed}); break;
        case Blinked::delete_image: start({"--force", "delete", "images", kDeadT}); break;
        }
        if (!c.moment) {
            ASSERT_NO_FATAL_FAILURE(start_feeding());
            ASSERT_NO_FATAL_FAILURE(feed(y.substr(0, 512 * 1024)));
            blink();
        }
        const bool came = wait_until([&] { return cut.load(); });
        hook->set({});
        ASSERT_TRUE(came) << "the moment never came: " << wait_client().err;
        // Back once the appliance has finished what the writer left: its markers are gone.
        if (c.after_grace) ASSERT_TRUE(wait_until([&] { return markers_in(dir).empty(); }));
        victim().go_on();
        if (!c.moment) {
            ASSERT_NO_FATAL_FAILURE(feed(y.substr(512 * 1024)));
            end_feed();
        }
        const ProcessResult r = wait_client();
        appliance_.app().mi().clear_faults();
        EXPECT_EQ(r.status, c.says == nullptr ? 0 : 1) << r.out << r.err;
        if (c.says != nullptr) EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        Held expected = prior;
        if (c.left == Left::new_copy) expected = log ? labels({y}) : labels({x, y});
        if (c.left == Left::image_gone) expected = {};
        const Held now = log ? log_now("now" + std::to_string(attempt)) : image_now("now" + std::to_string(attempt));
        EXPECT_EQ(now, expected);
        EXPECT_TRUE(wait_until([&] { return markers_in(dir).empty(); })) << "a marker outlives the write";
        if (now != expected || r.status != (c.says == nullptr ? 0 : 1)) ++failed;
        prior = now;
        if (c.left == Left::image_gone && c.write != Blinked::delete_image) break;
        if (c.write == Blinked::delete_image && attempt + 1 < tries) {
            const std::string a = sample_random_string(200001, 52), b = sample_random_string(100003, 53);
            ASSERT_EQ(vtool({"backup", "images", kDeadT, "-x", local("a", a), "-x", local("b", b)}).status, 0);
        }
    }
    std::printf("[ figure ] %s: %d of %d tries as expected\n", c.name, tries - failed, tries);
}

constexpr const char *kLost = "management connection to the appliance was lost";
constexpr const char *kUndone = "The appliance undid the write";
constexpr const char *kTakenOver = "The appliance finished the delete of";

INSTANTIATE_TEST_SUITE_P(
    Table, Blink,
    ::testing::Values(
        // The requests a reconnect sends again: the marker's creation, the open (the appliance
        // made the file, or opened it), the cut, a lookup of the commit, the commit's unlink
        // (carried out, its answer lost), the abort's unlink.
        BlinkCase{"at the marker's creation", Blinked::archive_again, RequestMoment{MI_OPEN_FILE_V2, 1}, false,
                  Left::new_copy, nullptr},
        BlinkCase{"at a new log's open", Blinked::first_archive, RequestMoment{MI_OPEN_FILE_V2, 2}, false,
                  Left::new_copy, nullptr},
        BlinkCase{"at a stored log's open", Blinked::archive_again, RequestMoment{MI_OPEN_FILE_V2, 3}, false,
                  Left::new_copy, nullptr},
        BlinkCase{"at the cut", Blinked::archive_again, RequestMoment{MI_TRUNCATE, 1}, false, Left::new_copy, nullptr},
        BlinkCase{"at the commit's lookup", Blinked::archive_again, RequestMoment{MI_OPENDIR, 1}, false, Left::new_copy,
                  nullptr},
        BlinkCase{"at the commit's unlink", Blinked::archive_again, RequestMoment{MI_UNLINK, 1}, false, Left::new_copy,
                  nullptr},
        BlinkCase{"at the abort's unlink", Blinked::archive_again, RequestMoment{MI_UNLINK, 1}, false, Left::prior,
                  "No space", "MI_CHECK_SPACE status MI_STS_ENOSPC times 1"},
        BlinkCase{"at a first backup's open", Blinked::first_backup, RequestMoment{MI_OPEN_FILE_V2, 2}, false,
                  Left::new_copy, nullptr},
        BlinkCase{"at a first backup's commit lookup", Blinked::first_backup, RequestMoment{MI_OPENDIR, 1}, false,
                  Left::new_copy, nullptr},
        BlinkCase{"between two pieces", Blinked::backup_again, RequestMoment{MI_MKDIR, 1, 3}, false, Left::new_copy,
                  nullptr},
        BlinkCase{"at the second piece's open", Blinked::backup_again, RequestMoment{MI_OPEN_FILE_V2, 6}, false,
                  Left::new_copy, nullptr},
        BlinkCase{"at the lookup of a delete", Blinked::delete_image, RequestMoment{MI_OPENDIR, 1}, false,
                  Left::image_gone, nullptr},
        BlinkCase{"at an unlink of a delete", Blinked::delete_image, RequestMoment{MI_UNLINK, 2}, false,
                  Left::image_gone, nullptr},
        // The requests of a file already open: they stay on its first connection.
        BlinkCase{"at the space check", Blinked::archive_again, RequestMoment{MI_CHECK_SPACE, 1}, false, Left::prior,
                  kLost},
        BlinkCase{"mid-stream", Blinked::archive_again, std::nullopt, false, Left::prior, kLost},
        BlinkCase{"at the hold", Blinked::archive_again, RequestMoment{MI_ZEDA_HOLD_TAG, 1}, false, Left::prior, kLost},
        BlinkCase{"at the close", Blinked::archive_again, RequestMoment{MI_CLOSE_FILE, 2}, false, Left::prior, kLost},
        BlinkCase{"at the second piece's hold", Blinked::backup_again, RequestMoment{MI_ZEDA_HOLD_TAG, 2}, false,
                  Left::image_gone, kLost},
        // Back after the grace: whatever the writer held was finished without it.
        BlinkCase{"at the marker's creation, back late", Blinked::archive_again, RequestMoment{MI_OPEN_FILE_V2, 1},
                  true, Left::prior, kUndone},
        BlinkCase{"at a stored log's open, back late", Blinked::archive_again, RequestMoment{MI_OPEN_FILE_V2, 3}, true,
                  Left::prior, kUndone},
        BlinkCase{"at the cut, back late", Blinked::archive_again, RequestMoment{MI_TRUNCATE, 1}, true, Left::prior,
                  kUndone},
        BlinkCase{"at the space check, back late", Blinked::archive_again, RequestMoment{MI_CHECK_SPACE, 1}, true,
                  Left::prior, kLost},
        BlinkCase{"at the hold, back late", Blinked::archive_again, RequestMoment{MI_ZEDA_HOLD_TAG, 1}, true,
                  Left::prior, kUndone},
        BlinkCase{"at the commit's lookup, back late", Blinked::archive_again, RequestMoment{MI_OPENDIR, 1}, true,
                  Left::prior, kUndone},
        BlinkCase{"at the commit's unlink, back late", Blinked::archive_again, RequestMoment{MI_UNLINK, 1}, true,
                  Left::new_copy, nullptr},
        // A delete that had begun removing: the appliance removed the image whole without it.
        BlinkCase{"at an unlink of a delete, back late", Blinked::delete_image, RequestMoment{MI_UNLINK, 2}, true,
                  Left::image_gone, kTakenOver}),
    case_name<BlinkCase>);

// ---- a delete, or a write, beside a writer at work or away ----------------------------------

class Beside : public DeadWriter {
protected:
    Beside() : DeadWriter(kLongGrace) {}
    // The image {a, b} at kDeadT and the log, committed.
    void store_both() {
        ASSERT_EQ(vtool({"backup", "images", kDeadT, "-x", local("a", a_), "-x", local("b", b_)}).status, 0);
        ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("l", a_)}).status, 0);
    }
    // db2vtool writes `what` again, its stream a pipe: stopped half way (its connection open) or
    // killed there.
    void write_half(bool image, bool kill) {
        const std::string pipe = fifo("pipe" + std::to_string(++pipes_));
        if (image) start({"backup", "images", kDeadT, "-x", pipe, "-x", local("x", b_)});
        else start({"backup", "logs", "chain=1", "sequence=5", "-x", pipe});
        ASSERT_NO_FATAL_FAILURE(start_feeding());
        ASSERT_NO_FATAL_FAILURE(feed(big_.substr(0, 512 * 1024)));
        if (kill) {
            victim().kill();
            end_feed();
            wait_client();
        }
    }
    const std::string a_ = sample_random_string(200001, 71), b_ = sample_random_string(100003, 72),
                      big_ = sample_random_string(2 * 1024 * 1024 + 3, 73);
    int pipes_ = 0;
};

// A delete whose query meets only the object a write is at (or a killed writer left within its
// grace) says that a write is under way, as a reader is told, never that the object is not there,
// and fails; the object is there all along. A query or delete that names nothing at all says so.
TEST_F(Beside, ADeleteMeetingAWriteUnderWaySaysSoAndFails) {
    ASSERT_NO_FATAL_FAILURE(store_both());
    for (const bool kill : {false, true}) {
        for (const bool image : {true, false}) {
            SCOPED_TRACE(std::string(image ? "image" : "log") + (kill ? ", its writer killed" : ", its writer at work"));
            ASSERT_NO_FATAL_FAILURE(write_half(image, kill));
            const ProcessResult r = image ? vtool({"--force", "delete", "images", kDeadT})
                                          : vtool({"--force", "delete", "logs", "chain=1", "sequence=5"});
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("Vendor rc: 1012"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("is under way on the server"), std::string::npos) << r.err;
            if (!kill) {
                victim().kill();
                end_feed();
                wait_client();
            }
            // The killed writer's copy stays kept for it; the appliance's restart finishes it.
            appliance_.restart();
            EXPECT_EQ(image ? image_now("after") : log_now("after"), image ? labels({a_, b_}) : labels({a_}));
        }
    }
    ProcessResult r = vtool({"--force", "delete", "images", "20990101000000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Vendor rc: 1007"), std::string::npos) << r.err;
}

// A query without a timestamp that meets an image being written beside committed ones lists the
// committed ones, and a delete by it deletes them, leaving the one being written to its writer.
TEST_F(Beside, AQueryMeetingOneImageUnderWayListsTheOthers) {
    const std::string other = "20240107080000";
    ASSERT_EQ(vtool({"backup", "images", other, "-x", local("a", a_)}).status, 0);
    ASSERT_NO_FATAL_FAILURE(write_half(true, false));
    ProcessResult r = vtool({"query", "images"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(other), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kDeadT), std::string::npos) << r.out;
    r = vtool({"--force", "delete", "images"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NO_FATAL_FAILURE(feed(big_.substr(512 * 1024)));
    end_feed();
    EXPECT_EQ(wait_client().status, 0);
    EXPECT_EQ(image_now("after"), labels({big_, b_}));
    r = vtool({"query", "images"});
    EXPECT_EQ(r.out.find(other), std::string::npos) << r.out;
}

class AwayWriter : public DeadWriter {
protected:
    AwayWriter() : DeadWriter(appliance::Config{}.writer_grace_ms) {}
};

// The archive again at once after a killed archive (a restarted database's): its open waits out
// the killed writer's grace, then the appliance has finished that write, and the archive stands.
// A writer still at work (stopped, its connection open) keeps the name: another archive is
// refused as busy at once.
TEST_F(AwayWriter, AnArchiveAgainRightAfterAKilledArchiveWaitsOutItsGrace) {
    const std::string a = sample_random_string(200001, 81), big = sample_random_string(2 * 1024 * 1024 + 1, 82);
    ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("a", a)}).status, 0);
    start({"backup", "logs", "chain=1", "sequence=5", "-x", fifo("live")});
    ASSERT_NO_FATAL_FAILURE(start_feeding());
    ASSERT_NO_FATAL_FAILURE(feed(big.substr(0, 512 * 1024)));
    ASSERT_TRUE(victim().stop());
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("b", a)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("MI_STS_EBUSY"), std::string::npos) << r.err;
    victim().go_on();
    victim().kill();
    end_feed();
    wait_client();
    // What an archive again takes with no writer away, for the figures below.
    ASSERT_TRUE(wait_until([&] { return markers_in(kDeadLogDir).empty(); }));
    const Clock::time_point plain_at = Clock::now();
    ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("c", a)}).status, 0);
    std::printf("[ figure ] archive again with no writer away: %.3f s\n",
                std::chrono::duration<double>(Clock::now() - plain_at).count());
    const int tries = blink_tries();
    for (int attempt = 0; attempt < tries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        const std::string next = sample_random_string(100001 + attempt, 90 + attempt);
        start({"backup", "logs", "chain=1", "sequence=5", "-x", fifo("killed" + std::to_string(attempt))});
        ASSERT_NO_FATAL_FAILURE(start_feeding());
        ASSERT_NO_FATAL_FAILURE(feed(big.substr(0, 512 * 1024)));
        victim().kill();
        const Clock::time_point killed_at = Clock::now();
        end_feed();
        wait_client();
        r = vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("next", next)});
        const double seconds = std::chrono::duration<double>(Clock::now() - killed_at).count();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::printf("[ figure ] archive again after a killed one: rc %d, %.3f s after the kill (grace %.3f s)\n",
                    r.status, seconds, appliance::Config{}.writer_grace_ms / 1000.0);
        EXPECT_EQ(log_now("now" + std::to_string(attempt)), labels({next}));
    }
}

// ---- readers during a write again ------------------------------------------------------------

class Readers : public DeadWriter {
protected:
    Readers() : DeadWriter(kLongGrace) {}
};

// A log archived again, its writer half way through its stream: a retrieve gets the committed
// log, whole; once the archive has committed, the new one.
TEST_F(Readers, ARetrieveDuringAnArchiveAgainGetsTheCommittedLog) {
    const std::string old_bytes = sample_random_string(300007, 31), new_bytes = sample_random_string(3 * 1024 * 1024, 32);
    ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("old", old_bytes)}).status, 0);
    start({"backup", "logs", "chain=1", "sequence=5", "-x", fifo("new")});
    ASSERT_NO_FATAL_FAILURE(start_feeding());
    ASSERT_NO_FATAL_FAILURE(feed(new_bytes.substr(0, 1024 * 1024)));
    EXPECT_EQ(log_now("during"), labels({old_bytes}));
    ASSERT_NO_FATAL_FAILURE(feed(new_bytes.substr(1024 * 1024)));
    end_feed();
    EXPECT_EQ(wait_client().status, 0);
    EXPECT_EQ(log_now("after"), labels({new_bytes}));
}

// An image backed up again, its writer half way through its second piece: a restore says that a
// write of the image is under way, never "no matching backups"; and a restore that took its first
// piece before a whole backup again of the image came and went fails the same way at its next
// piece, never returning pieces of two backups.
TEST_F(Readers, ARestoreMeetingABackupAgainSaysAWriteIsUnderWay) {
    const std::string a = sample_random_string(3 * 1024 * 1024, 41), b = sample_random_string(200003, 42);
    const std::string x = sample_random_string(100007, 43), y = sample_random_string(3 * 1024 * 1024 + 1, 44);
    ASSERT_EQ(vtool({"backup", "images", kDeadT, "-x", local("a", a), "-x", local("b", b)}).status, 0);
    start({"backup", "images", kDeadT, "-x", local("x", x), "-x", fifo("y")});
    ASSERT_NO_FATAL_FAILURE(start_feeding());
    ASSERT_NO_FATAL_FAILURE(feed(y.substr(0, 1024 * 1024)));
    ProcessResult r = vtool({"restore", "images", kDeadT, "-d", dir_ / "during"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("API rc: 11, Vendor rc: 1012"), std::string::npos) << r.err;
    ASSERT_NO_FATAL_FAILURE(feed(y.substr(1024 * 1024)));
    end_feed();
    ASSERT_EQ(wait_client().status, 0);
    EXPECT_EQ(image_now("after"), labels({x, y}));

    // A restore stopped in its first piece's read; a backup again of the whole image meanwhile.
    std::atomic<bool> stopped{false};
    auto trigger = std::make_shared<RequestTrigger>(RequestMoment{MI_ZEDA_GET_EXTENT, 1}, [&] { stopped = victim().stop(); });
    hook->set([trigger](uint32_t code) { (*trigger)(code); });
    start({"restore", "images", kDeadT, "-d", dir_ / "began-before"});
    ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
    hook->set({});
    r = vtool({"backup", "images", kDeadT, "-x", local("a", a), "-x", local("b", b)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    victim().go_on();
    r = wait_client();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Vendor rc: 1012"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "began-before/2")) << "no piece of the second backup beside the first's";
}

}  // namespace
}  // namespace db2vtool::test
