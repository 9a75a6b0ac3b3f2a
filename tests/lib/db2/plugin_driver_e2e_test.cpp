// The Db2-like driver against a test appliance that serves the store: the shipped plug-in
// loaded as Db2 loads it, calling the seven functions in Db2's order through live vendor
// sessions - image and log queries handed out to the end, wrong-state calls inside them,
// restore and retrieve lookups, deletes, the failure codes of each when nothing or too much
// matches, and sessions that move data. Faults of the store client itself come from the
// test plug-in (the shipped objects with the store client double).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "inc/db2/db2_vendor_api.h"
#include "tests/lib/db2/db2_info_record.h"
#include "tests/lib/db2/plugin_driver.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/store_service.h"

#ifndef KESTRAN_ZDOUBLE_PLUGIN_PATH
#error "KESTRAN_ZDOUBLE_PLUGIN_PATH names the test plug-in"
#endif
#ifndef KESTRAN_PLUGIN_PATH
#error "KESTRAN_PLUGIN_PATH names the shipped plug-in"
#endif

namespace {

// The appliance of this process serves the store; the plug-in calls the store client API
// through its own copy of the libraries.
class StoreLibraries : public ::testing::Environment {
public:
    void SetUp() override { appliance::start_store_libraries("db2_tests_e2e"); }
    void TearDown() override { appliance::stop_store_libraries(); }
};
[[maybe_unused]] ::testing::Environment *const libraries = ::testing::AddGlobalTestEnvironment(new StoreLibraries);

using kestran::test::Db2InfoRecord;
using kestran::test::expect_row;
using kestran::test::Plugin;
using kestran::test::Row;
using kestran::test::RunningAppliance;
using kestran::test::TempHome;
using kestran::test::write_file;

constexpr const char *kNode = "/db2-0-0-3/H/I/D/SAMPLE/NODE0000";
constexpr const char *T1 = "20240101120000";
constexpr const char *T2 = "20240102120000";
constexpr const char *T3 = "20240103120000";

class LiveSession : public ::testing::Test {
protected:
    explicit LiveSession(const char *plugin_path = KESTRAN_PLUGIN_PATH) : plugin(plugin_path) {}

    void SetUp() override {
        ASSERT_TRUE(plugin.complete()) << dlerror();
        write_file(conf, appliance.plugin_config());
    }

    Init_input input(Db2InfoRecord &record) const { return kestran::test::session_input(record, options_text); }
    // sqluvint for the record; the handle in `out`.
    int init(Db2InfoRecord &record, Init_output &out, Return_code &rc) {
        Init_input in = input(record);
        return plugin.sqluvint(&in, &out, &rc);
    }
    int del(Db2InfoRecord &record, Return_code &rc) {
        Init_input in = input(record);
        Init_output dev{};
        return plugin.sqluvdel(&in, &dev, &rc);
    }
    std::string log_text() const { return kestran::test::plugin_log_text(home.path()); }

    void place_image(const char *timestamp, int pieces) {
        std::string dir = std::string(kNode) + "/FULL_BACKUP/" + timestamp;
        appliance.place_directory(dir);
        for (int i = 1; i <= pieces; ++i) appliance.place_file(dir + "/00" + std::to_string(i));
    }
    void place_log(const std::string &name, const std::string &node = kNode) {
        appliance.place_file(node + "/LOG/" + name);
    }

    static appliance::Config store_config() {
        appliance::Config config = RunningAppliance::without_client_identification();
        config.store = true;
        // What the plug-in leaves is what these tests read: the appliance finishes what a writer
        // gone leaves only after the test.
        config.writer_grace_ms = 3600000;
        config.store_pool_settings.emplace_back(kestran::test::kSmallPoolName, kestran::test::kSmallPoolValue);
        return config;
    }
    RunningAppliance appliance{store_config()};
    TempHome home{"kestran-driver"};
    std::string conf = home / "KESTRANPlugin.conf";
    std::string options_text = "@" + conf;
    Plugin plugin;
};

// One query session from sqluvint to sqluvend: the results one by one, then the
// repeated last-object answer; reads and writes are refused in it.
TEST_F(LiveSession, ImageQueryHandsOutNewestFirstThenTheLastAgain) {
    place_image(T1, 3);
    place_image(T2, 1);
    Db2InfoRecord i;
    i.action = "I";
    i.timestamp = "2024";
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(i, out, rc), SQLUV_OK);
    EXPECT_EQ(rc.return_code, 0);
    ASSERT_NE(out.pVendorCB, nullptr);
    ASSERT_NE(out.vendor_session, nullptr);
    EXPECT_EQ(out.vendor_session->num_objects_in_backup, 3);
    void *h = out.pVendorCB;

    db2VendorQueryInfo info{};
    char data_buffer[8];
    Data data{};
    data.dataptr = data_buffer;
    data.buff_size = sizeof data_buffer;
    const Row inside[] = {
        {"sqluvget in a query session", [&](Return_code *r) { return plugin.sqluvget(h, &data, r); }, 20, 2007},
        {"sqluvput in a query session", [&](Return_code *r) { return plugin.sqluvput(h, &data, r); }, 4, 5003},
        {"first result", [&](Return_code *r) { return plugin.get_next_obj(h, &info, r); }, 21, 0},
    };
    for (const Row &row : inside) expect_row(row);
    EXPECT_STREQ(info.timestamp, T2);
    EXPECT_EQ(info.sequenceNum, 1);
    EXPECT_STREQ(info.dbname, "D");
    EXPECT_STREQ(info.dbalias, "SAMPLE");
    EXPECT_STREQ(info.db2Instance, "I");
    EXPECT_EQ(plugin.get_next_obj(h, &info, &rc), 21);
    EXPECT_STREQ(info.timestamp, T1);
    EXPECT_EQ(info.sequenceNum, 3);
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(plugin.get_next_obj(h, &info, &rc), 14);
    EXPECT_STREQ(info.timestamp, T1) << "the copy of the oldest comes last";
    std::strcpy(info.timestamp, "untouched");
    EXPECT_EQ(plugin.get_next_obj(h, &info, &rc), 14);
    EXPECT_EQ(rc.return_code, 0);
    EXPECT_STREQ(info.timestamp, "untouched");

    EXPECT_EQ(plugin.sqluvend(SQLUV_COMMIT, h, &out, &rc), SQLUV_OK);
    EXPECT_EQ(rc.return_code, 0);
    EXPECT_EQ(out.vendor_session, nullptr);
    EXPECT_EQ(plugin.get_next_obj(h, &info, &rc), 12) << "the session is gone";
}

// At the most detailed level, no secret of the vendor options text reaches the log: neither
// the password it gives nor the tail of a password that the text cut at a comma.
TEST_F(LiveSession, NoSecretOfTheOptionsTextReachesTheLog) {
    place_image(T1, 1);
    std::string text = appliance.plugin_config("TRACE1");
    const std::string line = std::string("PASSWORD=") + RunningAppliance::kPassword + "\n";
    ASSERT_NE(text.find(line), std::string::npos);
    text.erase(text.find(line), line.size());
    write_file(conf, text);
    options_text += std::string(",PASSWORD=") + RunningAppliance::kPassword + ",Tail2";
    Db2InfoRecord i;
    i.action = "I";
    i.timestamp = "2024";
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(i, out, rc), SQLUV_OK) << "the session ran with the password of the options";
    EXPECT_EQ(plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, &rc), SQLUV_OK);
    const std::string logs = log_text();
    EXPECT_NE(logs.find("Got an error: Error: Expected to read a value in the form \"key=value\", got element 3"),
              std::string::npos)
        << logs;
    for (const char *secret : {"Tail2", RunningAppliance::kPassword}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(LiveSession, LogQueryInAscendingOrderAndAbortedEarly) {
    appliance.place_directory(std::string(kNode) + "/LOG");
    place_log("C0000001_S0000002.LOG");
    place_log("C0000001_S0000001.LOG");
    place_log("C0000000_S0000009.LOG");
    Db2InfoRecord l;
    l.action = "L";
    l.filename = "C0000001_S???????.LOG";
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(l, out, rc), SQLUV_OK);
    EXPECT_EQ(out.vendor_session->num_objects_in_backup, 3);
    void *h = out.pVendorCB;
    char data_buffer[8];
    Data data{};
    data.dataptr = data_buffer;
    data.buff_size = sizeof data_buffer;
    const Row wrong_state[] = {
        {"sqluvget in a log query", [&](Return_code *r) { return plugin.sqluvget(h, &data, r); }, 20, 2007},
        {"sqluvput in a log query", [&](Return_code *r) { return plugin.sqluvput(h, &data, r); }, 4, 5003},
    };
    for (const Row &row : wrong_state) expect_row(row);
    db2VendorQueryInfo info{};
    std::vector<std::pair<int, std::string>> answers;
    for (int k = 0; k < 4; ++k) {
        int result = plugin.get_next_obj(h, &info, &rc);
        answers.emplace_back(result, info.filename);
    }
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::string>>{{21, "C0000001_S0000001.LOG"},
                                                                 {21, "C0000001_S0000002.LOG"},
                                                                 {14, "C0000001_S0000002.LOG"},
                                                                 {14, "C0000001_S0000002.LOG"}}));
    EXPECT_EQ(plugin.sqluvend(SQLUV_COMMIT, h, &out, &rc), SQLUV_OK);

    // A second query ended after its first result, with abort.
    ASSERT_EQ(init(l, out, rc), SQLUV_OK);
    h = out.pVendorCB;
    EXPECT_EQ(plugin.get_next_obj(h, &info, &rc), 21);
    EXPECT_EQ(plugin.sqluvend(SQLUV_ABORT, h, &out, &rc), SQLUV_OK);
    EXPECT_EQ(rc.return_code, 0);
    EXPECT_EQ(appliance.files().size(), 3u) << "a query changes nothing";
}

TEST_F(LiveSession, RestoreSessionRefusesQueriesAndWrites) {
    place_image(T1, 2);
    Db2InfoRecord r;
    r.action = "R";
    r.timestamp = T1;
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(r, out, rc), SQLUV_OK);
    EXPECT_EQ(out.vendor_session->num_objects_in_backup, 2);
    void *h = out.pVendorCB;
    db2VendorQueryInfo info{};
    char buffer[8];
    Data data{};
    data.dataptr = buffer;
    data.buff_size = sizeof buffer;
    const Row rows[] = {
        {"GetNextObj in a restore session", [&](Return_code *c) { return plugin.get_next_obj(h, &info, c); }, 30, 6001},
        {"sqluvput in a restore session", [&](Return_code *c) { return plugin.sqluvput(h, &data, c); }, 4, 5003},
        // The placed pieces are empty: the first read opens the first piece and finds its end.
        {"sqluvget, an empty piece", [&](Return_code *c) { return plugin.sqluvget(h, &data, c); }, 23, 0},
        {"sqluvget again", [&](Return_code *c) { return plugin.sqluvget(h, &data, c); }, 23, 0},
        {"sqluvend abort", [&](Return_code *c) { return plugin.sqluvend(SQLUV_ABORT, h, &out, c); }, 0, 0},
    };
    for (const Row &row : rows) expect_row(row);
    EXPECT_NE(log_text().find("Opening file '" + std::string(kNode) + "/FULL_BACKUP/" + T1 +
                              "/001', sequence number 0\n"),
              std::string::npos);
}

// While a query session lives, neither another session nor a delete can start, and
// nothing of the share is touched; once it has ended, both work again.
TEST_F(LiveSession, OneSessionAtATime) {
    place_image(T1, 1);
    place_log("C0000001_S0000001.LOG");
    Db2InfoRecord i;
    i.action = "I";
    i.timestamp = "";
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(i, out, rc), SQLUV_OK);

    auto second_session = [this](const char *action) {
        return [this, action](Return_code *c) {
            Db2InfoRecord r;
            r.action = action;
            r.timestamp = "";
            Init_output second{};
            return init(r, second, *c);
        };
    };
    auto delete_call = [this](const char *action) {
        return [this, action](Return_code *c) {
            Db2InfoRecord r;
            r.action = action;
            r.timestamp = "";
            r.sequence = "*";
            return del(r, *c);
        };
    };
    const Row rows[] = {
        {"sqluvint I beside a live session", second_session("I"), 2, 1003},
        {"sqluvint L beside a live session", second_session("L"), 2, 1003},
        {"sqluvdel M beside a live session", delete_call("M"), 26, 1003},
        {"sqluvdel O beside a live session", delete_call("O"), 26, 1003},
        {"sqluvdel B beside a live session", delete_call("B"), 26, 1003},
    };
    for (const Row &row : rows) expect_row(row);
    EXPECT_EQ(appliance.files().size(), 2u) << "the refused deletes removed nothing";

    EXPECT_EQ(plugin.sqluvend(SQLUV_ABORT, out.pVendorCB, &out, &rc), SQLUV_OK);
    Init_output second{};
    EXPECT_EQ(init(i, second, rc), SQLUV_OK) << "possible again once the first has ended";
    EXPECT_EQ(plugin.sqluvend(SQLUV_COMMIT, second.pVendorCB, &second, &rc), SQLUV_OK);
    expect_row({"sqluvdel B once no session lives", delete_call("B"), 0, 0});
    EXPECT_TRUE(appliance.files().empty());
}

// Single calls and their answers, over three states of the share.
class Answers : public LiveSession {
protected:
    // sqluvint for an action; a session it opens is ended again at once.
    std::function<int(Return_code *)> vint(const char *action, const char *filename = nullptr,
                                           const char *alias = "SAMPLE") {
        return [this, action, filename, alias](Return_code *rc) {
            Db2InfoRecord r;
            r.action = action;
            if (std::strcmp(action, "W") != 0) r.timestamp = "";   // a backup needs its own
            r.alias = alias;
            if (filename != nullptr) r.filename = filename;
            Init_output out{};
            int result = init(r, out, *rc);
            if (result == SQLUV_OK) {
                Return_code end{};
                plugin.sqluvend(SQLUV_ABORT, out.pVendorCB, &out, &end);
            }
            return result;
        };
    }
    std::function<int(Return_code *)> vdel(const char *action, const char *timestamp = "",
                                           const char *filename = nullptr) {
        return [this, action, timestamp, filename](Return_code *rc) {
            Db2InfoRecord r;
            r.action = action;
            r.timestamp = timestamp;
            r.sequence = "*";
            r.type = "*";
            if (filename != nullptr) r.filename = filename;
            return del(r, *rc);
        };
    }
};

TEST_F(Answers, EmptyShare) {
    const Row rows[] = {
        {"R", vint("R"), 11, 1007},
        {"T", vint("T", "C0000001_S0000001.LOG"), 11, 1007},
        {"I", vint("I"), 11, 6001},
        {"L", vint("L"), 11, 6001},
        {"M", vdel("M"), 26, 1100},
        {"O", vdel("O"), 26, 1100},
        {"B", vdel("B"), 26, 1100},
    };
    for (const Row &row : rows) expect_row(row);
    EXPECT_NE(log_text().find("Unable to open base directory /db2-0-0-3: No such file or directory"),
              std::string::npos);
}

TEST_F(Answers, NothingMatches) {
    appliance.place_directory("/db2-0-0-3");
    const Row rows[] = {
        {"R", vint("R"), 6, 1008},
        {"T", vint("T", "C0000001_S0000001.LOG"), 6, 1008},
        {"I", vint("I"), 6, 1007},
        {"L without a log directory", vint("L"), 11, 6001},
        {"M", vdel("M"), 26, 4000},
        {"O", vdel("O"), 26, 4001},
        {"B", vdel("B"), 26, 4000},
    };
    for (const Row &row : rows) expect_row(row);
    appliance.place_directory(std::string(kNode) + "/LOG");
    expect_row({"L with an empty log directory", vint("L"), 6, 1007});
}

TEST_F(Answers, LookupsThatFindObjects) {
    place_image(T1, 2);
    place_log("C0000001_S0000001.LOG");
    place_log("C0000001_S0000001.LOG", "/db2-0-0-3/H/I/D/OTHER/NODE0000");
    const Row rows[] = {
        {"T: one log, opened", vint("T", "C0000001_S0000001.LOG"), 0, 0},
        {"T: the log in two alias directories", vint("T", "C0000001_S0000001.LOG", ""), 11, 1007},
        {"L: two log directories", vint("L", "", ""), 11, 6001},
        {"W: directories made, the piece opened (and removed by the abort)", vint("W"), 0, 0},
    };
    for (const Row &row : rows) expect_row(row);
    std::string text = log_text();
    EXPECT_NE(text.find("Got 2 unique logs from the server.\n"), std::string::npos);
    EXPECT_NE(text.find("Context::query_images: got 2 matching log directories."), std::string::npos);
    EXPECT_TRUE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/"));
}

// A letter a call does not know is refused once the session is made, and the session goes
// with the answer: the call after each makes its own.
TEST_F(Answers, LettersACallDoesNotKnow) {
    place_image(T1, 1);
    Db2InfoRecord no_action;
    no_action.action.reset();
    no_action.timestamp = "";
    const Row rows[] = {
        {"sqluvint X", vint("X"), 4, 1010},
        {"sqluvint B, a letter of sqluvdel", vint("B"), 4, 1010},
        {"sqluvint w", vint("w"), 4, 1010},
        {"sqluvint, an empty action", vint(""), 4, 1010},
        {"sqluvint, no action", [&](Return_code *rc) { Init_output out{}; return init(no_action, out, *rc); }, 4, 1010},
        {"sqluvdel I, a letter of sqluvint", vdel("I"), 26, 1010},
        {"sqluvdel X", vdel("X"), 26, 1010},
        {"sqluvint R after them", vint("R"), 0, 0},
    };
    for (const Row &row : rows) expect_row(row);
    const std::string text = log_text();
    EXPECT_NE(text.find("Return_code 1010 Requested action X is invalid\n"), std::string::npos);
    EXPECT_NE(text.find("Return_code 1010 Requested action B is invalid\n"), std::string::npos);
    EXPECT_NE(text.find("Return_code 1010 Input action is a NULL pointer\n"), std::string::npos);
    EXPECT_NE(text.find("Return_code 1010 Invalid value for action: 'I'.\n"), std::string::npos);
}

TEST_F(Answers, Deletes) {
    place_image(T1, 2);
    place_image(T2, 1);
    place_log("C0000001_S0000001.LOG");
    place_log("C0000001_S0000002.LOG");
    const Row rows[] = {
        {"M one image", vdel("M", T1), 0, 0},
        {"M it again", vdel("M", T1), 26, 4000},
        {"O one log", vdel("O", "", "C0000001_S0000001.LOG"), 0, 0},
        {"B images and logs", vdel("B"), 0, 0},
        {"B again: no images", vdel("B"), 26, 4000},
    };
    for (const Row &row : rows) expect_row(row);
    EXPECT_TRUE(appliance.files().empty());
    place_image(T1, 1);
    expect_row({"B: images but no logs", vdel("B"), 26, 4001});
    EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T1)) << "the images went first";
}

TEST_F(Answers, PartialDeleteFailure) {
    place_image(T1, 3);
    appliance.add_fault("MI_UNLINK status MI_STS_EPERM after 1 times 1");
    expect_row({"M, second piece refused", vdel("M", T1), 26, 1100});
    EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T1 + "/001"));
    EXPECT_TRUE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T1 + "/002"));
    EXPECT_TRUE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T1 + "/003"));
    EXPECT_NE(log_text().find("EXIT sqluvdel: rc 26 Return_code 1100 Failed to delete backups with reason "
                              "Unable to delete file " +
                              std::string(kNode) + "/FULL_BACKUP/" + T1 + "/002\n"),
              std::string::npos);
}

// ---- Where the appliance is ----------------------------------------------------------------

// A listener on 127.0.0.1:10002, where a session with an empty host would end up: it takes
// each connection, counts it and closes it at once (a session kept waiting for an answer
// would never end).
class LocalManagementPort {
public:
    LocalManagementPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(10002);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~LocalManagementPort() {
        if (thread_.joinable()) {
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
            ::close(wake_[0]);
            ::close(wake_[1]);
        }
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    size_t connections() const { return connections_.load(); }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            ::close(client);
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool listening_ = false;
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

// Without a host and a share to connect to, a session fails as one that cannot connect,
// before it contacts anything: no connection reaches this machine's management port, and
// so neither does the user and password.
TEST_F(LiveSession, NoHostAndShareNoConnection) {
    LocalManagementPort port;
    ASSERT_TRUE(port.listening()) << "127.0.0.1:10002 is taken: " << std::strerror(errno);
    const std::string rest = std::string("USERNAME=") + RunningAppliance::kUser + "\nPASSWORD=" +
                             RunningAppliance::kPassword + "\nDEBUG_LEVEL=TRACE\n";
    for (const char *remote : {"", "REMOTE=127.0.0.1\n", "REMOTE=:db2\n", "REMOTE=\n"}) {
        write_file(conf, remote + rest);
        Db2InfoRecord query, removal;
        query.action = "I";
        query.timestamp = "";
        removal.action = "M";
        removal.timestamp = "";
        removal.sequence = "*";
        const Row rows[] = {
            {"sqluvint", [&](Return_code *c) {
                 Init_output out{};
                 return init(query, out, *c);
             }, SQLUV_COMM_ERROR, 1003},
            {"sqluvdel", [&](Return_code *c) { return del(removal, *c); }, SQLUV_DELETE_FAILED, 1003},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(remote[0] ? remote : "no REMOTE");
            expect_row(row);
        }
        EXPECT_EQ(port.connections(), 0u) << remote;
    }
    EXPECT_NE(log_text().find("Unable to parse a host and share from"), std::string::npos);
    EXPECT_EQ(appliance.connections(), 0u);
}

// ---- Sessions that move data: W, R, A and T ---------------------------------------------

// The test plug-in's store client double keeps its BLOBs in one directory for the whole test
// process (it reads ZEDA_DOUBLE_DIR once); faults for one session go into its "faults" file.
class StoreDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<kestran::test::TempDir>("kestran-driver-store");
        setenv("ZEDA_DOUBLE_DIR", dir->path().c_str(), 1);
    }
    void TearDown() override { dir.reset(); }
    static std::unique_ptr<kestran::test::TempDir> dir;
};
std::unique_ptr<kestran::test::TempDir> StoreDirectory::dir;
[[maybe_unused]] ::testing::Environment *const store_directory =
    ::testing::AddGlobalTestEnvironment(new StoreDirectory);

std::vector<char> bytes_of(size_t length, unsigned seed) {
    const std::vector<uint8_t> bytes = kestran::test::sample_random(length, seed);
    return std::vector<char>(bytes.begin(), bytes.end());
}

class DataSession : public LiveSession {
protected:
    explicit DataSession(const char *plugin_path = KESTRAN_PLUGIN_PATH) : LiveSession(plugin_path) {}

    // sqluvint and sqluvput in pieces; the session is left open in `out`.
    void start_write(Db2InfoRecord &r, const std::vector<char> &bytes, Init_output &out) {
        Return_code rc{};
        ASSERT_EQ(init(r, out, rc), SQLUV_OK) << rc.return_code;
        std::vector<char> buffer(bytes);
        for (size_t at = 0; at < bytes.size(); at += 40000) {
            Data data{};
            data.dataptr = buffer.data() + at;
            data.buff_size = static_cast<sqlint32>(std::min<size_t>(40000, bytes.size() - at));
            ASSERT_EQ(plugin.sqluvput(out.pVendorCB, &data, &rc), SQLUV_OK);
            ASSERT_EQ(data.actual_buff_size, data.buff_size);
        }
    }
    // sqluvend with `end`, its answer and reason.
    void end_write(Init_output &out, int end, int result, int32_t reason) {
        expect_row({"sqluvend of the write session",
                    [&](Return_code *c) { return plugin.sqluvend(end, out.pVendorCB, &out, c); }, result, reason});
    }
    // sqluvint, sqluvput in pieces, sqluvend with `end`: the rows' answers, and the last
    // answer of sqluvend with its reason.
    void write(Db2InfoRecord &r, const std::vector<char> &bytes, int end, int result, int32_t reason) {
        Init_output out{};
        ASSERT_NO_FATAL_FAILURE(start_write(r, bytes, out));
        end_write(out, end, result, reason);
    }
    std::vector<std::string> names_in(const std::string &dir) const { return appliance.names_in(dir); }
    static bool marker_of(const std::string &name, const std::string &object) {
        const std::string suffix = ".partial";
        return name.rfind("." + object + ".", 0) == 0 && name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    // sqluvint, sqluvget to the end, sqluvend commit; what was read.
    std::vector<char> read(Db2InfoRecord &r) {
        Init_output out{};
        Return_code rc{};
        std::vector<char> got;
        EXPECT_EQ(init(r, out, rc), SQLUV_OK) << rc.return_code;
        if (out.pVendorCB == nullptr) return got;
        std::vector<char> buffer(32768);
        for (;;) {
            Data data{};
            data.dataptr = buffer.data();
            data.buff_size = static_cast<sqlint32>(buffer.size());
            int answer = plugin.sqluvget(out.pVendorCB, &data, &rc);
            if (answer == SQLUV_ENDOFMEDIA) break;
            EXPECT_EQ(answer, SQLUV_MORE_DATA);
            if (answer != SQLUV_MORE_DATA) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + data.actual_buff_size);
        }
        EXPECT_EQ(plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, &rc), SQLUV_OK);
        return got;
    }
    static void image(Db2InfoRecord &r, const char *action, const char *timestamp) {
        r.action = action;
        r.timestamp = timestamp;
        r.type = "0";
        r.sequence = "1";
    }
    static void log(Db2InfoRecord &r, const char *action, const char *name) {
        r.action = action;
        r.timestamp = "";
        r.filename = name;
    }
    std::string piece(const char *timestamp) const { return std::string(kNode) + "/FULL_BACKUP/" + timestamp + "/001"; }
    // sqluvdel of every piece of the image at `timestamp`: it answers 0, and the image's directory
    // is gone.
    void delete_image(const char *timestamp) {
        Db2InfoRecord removal;
        removal.action = "M";
        removal.timestamp = timestamp;
        removal.sequence = "*";
        Return_code rc{};
        EXPECT_EQ(del(removal, rc), SQLUV_OK) << rc.return_code;
        EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + timestamp));
    }
};

// Sessions through the test plug-in, whose store client fails where a test arms it.
class StoreFaultSession : public DataSession {
protected:
    StoreFaultSession() : DataSession(KESTRAN_ZDOUBLE_PLUGIN_PATH) {}
    void arm_store_fault(const std::string &text) { write_file(StoreDirectory::dir->path() + "/faults", text); }
};

TEST_F(DataSession, ImageAndLogRoundTripThroughWRAT) {
    const auto image_bytes = bytes_of(1500000, 1), log_bytes = bytes_of(70001, 2);
    Db2InfoRecord w, r, a, t;
    image(w, "W", T1);
    write(w, image_bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    EXPECT_TRUE(appliance.exists(piece(T1)));
    image(r, "R", T1);
    EXPECT_EQ(read(r), image_bytes);

    log(a, "A", "C0000002_S0000003.LOG");
    write(a, log_bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    EXPECT_TRUE(appliance.exists(std::string(kNode) + "/LOG/C0000002_S0000003.LOG"));
    log(t, "T", "C0000002_S0000003.LOG");
    EXPECT_EQ(read(t), log_bytes);
    EXPECT_EQ(appliance.count("MI_ZEDA_DROP_TAG"), 0u);
}

// An aborted backup leaves nothing: the piece and its empty timestamp directory go, and a
// restore of the most recent image finds the complete one before it.
TEST_F(DataSession, AbortRemovesTheObjectAndRestoreFindsThePreviousImage) {
    const auto first = bytes_of(300000, 3), second = bytes_of(200000, 4);
    Db2InfoRecord w1, w2, r;
    image(w1, "W", T1);
    write(w1, first, SQLUV_COMMIT, SQLUV_OK, 0);
    image(w2, "W", T2);
    write(w2, second, SQLUV_ABORT, SQLUV_OK, 0);
    EXPECT_FALSE(appliance.exists(piece(T2)));
    EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T2));
    image(r, "R", "");
    EXPECT_EQ(read(r), first);

    Db2InfoRecord a;
    log(a, "A", "C0000001_S0000009.LOG");
    write(a, second, SQLUV_ABORT, SQLUV_OK, 0);
    EXPECT_EQ(names_in(std::string(kNode) + "/LOG"), std::vector<std::string>{});
}

// A write session marks its object before it opens it and removes the marker as the
// commit's last step: the object is written under its own name, and once the commit is
// done the names are the objects' own and nothing else.
TEST_F(DataSession, AWriterMarksItsObjectUntilTheCommitIsDone) {
    const auto image_bytes = bytes_of(700000, 12), log_bytes = bytes_of(90000, 13);
    const std::string image_dir = std::string(kNode) + "/FULL_BACKUP/" + T1, log_dir = std::string(kNode) + "/LOG";
    auto opens_and_closes = [&] {
        std::vector<std::string> names = appliance.request_names();
        std::erase_if(names, [](const std::string &n) { return n != "MI_OPEN_FILE_V2" && n != "MI_CLOSE_FILE"; });
        return names;
    };
    Db2InfoRecord w, a, r, t;
    image(w, "W", T1);
    Init_output out{};
    ASSERT_NO_FATAL_FAILURE(start_write(w, image_bytes, out));
    EXPECT_EQ(opens_and_closes(), (std::vector<std::string>{"MI_OPEN_FILE_V2", "MI_CLOSE_FILE", "MI_OPEN_FILE_V2"}))
        << "the marker is made and closed before the object is opened";
    std::vector<std::string> names = names_in(image_dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(marker_of(names[0], "001")) << names[0];
    EXPECT_EQ(names[1], "001");
    end_write(out, SQLUV_COMMIT, SQLUV_OK, 0);
    EXPECT_EQ(names_in(image_dir), std::vector<std::string>{"001"});
    EXPECT_EQ(appliance.count("MI_UNLINK"), 1u);
    image(r, "R", T1);
    EXPECT_EQ(read(r), image_bytes);

    log(a, "A", "C0000002_S0000003.LOG");
    out = Init_output{};
    ASSERT_NO_FATAL_FAILURE(start_write(a, log_bytes, out));
    names = names_in(log_dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(marker_of(names[0], "C0000002_S0000003.LOG")) << names[0];
    EXPECT_EQ(names[1], "C0000002_S0000003.LOG");
    end_write(out, SQLUV_COMMIT, SQLUV_OK, 0);
    EXPECT_EQ(names_in(log_dir), std::vector<std::string>{"C0000002_S0000003.LOG"});
    log(t, "T", "C0000002_S0000003.LOG");
    EXPECT_EQ(read(t), log_bytes);
}

// Every name at the longest a write takes, at once: a server ID and a database name of 255 bytes,
// an instance and an alias of 8, a log name of 229 (its marker's name is 255 bytes). Each object
// stores, lists, restores and deletes; one byte more in a field is refused (2/1003) before
// anything is made.
TEST_F(DataSession, NamesAtTheWriteLimitStoreListRestoreAndDeleteAndOneByteMoreIsRefused) {
    const auto image_bytes = bytes_of(200000, 21), log_bytes = bytes_of(50000, 22);
    const std::string server(255, 'h'), dbname(255, 'D'), log_name = std::string(208, 'L') + "C0000000_S0000000.LOG";
    ASSERT_EQ(log_name.size(), 229u);
    const auto names = [&](Db2InfoRecord &r) {
        r.server_id = server;
        r.dbname = dbname;
        r.db2instance = "I2345678";
        r.alias = "A2345678";
    };
    Db2InfoRecord w, a, r, t, i, l, m, o;
    for (Db2InfoRecord *each : {&w, &a, &r, &t, &i, &l, &m, &o}) names(*each);
    image(w, "W", T1);
    write(w, image_bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    log(a, "A", log_name.c_str());
    write(a, log_bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    const std::string node = "/db2-0-0-3/" + server + "/I2345678/" + dbname + "/A2345678/NODE0000";
    EXPECT_EQ(appliance.files(), (std::vector<std::string>{node + "/FULL_BACKUP/" + T1 + "/001", node + "/LOG/" + log_name}));
    for (auto [record, action, objects] : {std::tuple{&i, "I", 2}, {&l, "L", 2}}) {
        record->action = action;
        record->timestamp = "";
        Init_output out{};
        Return_code rc{};
        EXPECT_EQ(init(*record, out, rc), SQLUV_OK) << action << ": " << rc.return_code;
        EXPECT_EQ(out.vendor_session ? out.vendor_session->num_objects_in_backup : 0, objects) << action;
        plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, &rc);
    }
    image(r, "R", T1);
    EXPECT_EQ(read(r), image_bytes);
    log(t, "T", log_name.c_str());
    EXPECT_EQ(read(t), log_bytes);
    m.action = "M";
    m.timestamp = T1;
    m.sequence = "*";
    log(o, "O", log_name.c_str());
    Return_code rc{};
    EXPECT_EQ(del(m, rc), SQLUV_OK) << rc.return_code;
    EXPECT_EQ(del(o, rc), SQLUV_OK) << rc.return_code;
    EXPECT_EQ(appliance.files(), std::vector<std::string>{});

    struct Longer {
        const char *what;
        std::function<void(Db2InfoRecord &)> change;
        const char *action;
    };
    const Longer longer[] = {
        {"a server ID of 256 bytes", [](Db2InfoRecord &x) { x.server_id = std::string(256, 'h'); }, "W"},
        {"a database name of 256 bytes", [](Db2InfoRecord &x) { x.dbname = std::string(256, 'D'); }, "A"},
        {"an instance of 9 bytes", [](Db2InfoRecord &x) { x.db2instance = "I23456789"; }, "W"},
        {"an alias of 9 bytes", [](Db2InfoRecord &x) { x.alias = "A23456789"; }, "A"},
        {"a log name of 230 bytes", [&](Db2InfoRecord &x) { x.filename = "L" + log_name; }, "A"},
    };
    const std::vector<std::string> before = appliance.names_in(node);
    for (const Longer &c : longer) {
        Db2InfoRecord x;
        names(x);
        if (c.action[0] == 'W') image(x, "W", T2);
        else log(x, "A", log_name.c_str());
        c.change(x);
        Init_output out{};
        EXPECT_EQ(init(x, out, rc), SQLUV_COMM_ERROR) << c.what;
        EXPECT_EQ(rc.return_code, 1003) << c.what;
        EXPECT_EQ(appliance.names_in(node), before) << c.what << ": nothing is made";
        EXPECT_EQ(appliance.files(), std::vector<std::string>{}) << c.what;
    }
}

// A marker the appliance will not remove fails the commit (17) and the object is removed as
// after an abort, its marker with it; what was committed before is what a restore or a
// retrieve finds. When the marker cannot be removed at all, it stays behind with nothing
// it marks, and a delete of its image takes it.
TEST_F(DataSession, ARefusedMarkerRemovalFailsTheCommit) {
    const auto first = bytes_of(120000, 14), second = bytes_of(80000, 15);
    const std::string log_dir = std::string(kNode) + "/LOG";
    auto not_found = [&](Db2InfoRecord &record) {
        Init_output out{};
        Return_code rc{};
        EXPECT_EQ(init(record, out, rc), SQLUV_OBJ_NOT_FOUND) << record.get()->action;
        EXPECT_EQ(rc.return_code, 1008);
    };
    Db2InfoRecord a1, a2, t;
    log(a1, "A", "C0000003_S0000001.LOG");
    write(a1, first, SQLUV_COMMIT, SQLUV_OK, 0);
    appliance.add_fault("MI_UNLINK status MI_STS_EACCESS name *.partial times 1");
    log(a2, "A", "C0000003_S0000002.LOG");
    write(a2, second, SQLUV_COMMIT, SQLUV_COMMIT_FAILED, 3003);
    EXPECT_EQ(names_in(log_dir), std::vector<std::string>{"C0000003_S0000001.LOG"});
    log(t, "T", "C0000003_S0000002.LOG");
    not_found(t);

    Db2InfoRecord w1, w2, w3, r, failed, stuck;
    image(w1, "W", T1);
    write(w1, first, SQLUV_COMMIT, SQLUV_OK, 0);
    appliance.add_fault("MI_UNLINK status MI_STS_EACCESS name *.partial times 1");
    image(w2, "W", T2);
    write(w2, second, SQLUV_COMMIT, SQLUV_COMMIT_FAILED, 3003);
    EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T2));
    image(failed, "R", T2);
    not_found(failed);

    appliance.add_fault("MI_UNLINK status MI_STS_EACCESS name *.partial");
    image(w3, "W", T3);
    write(w3, second, SQLUV_COMMIT, SQLUV_COMMIT_FAILED, 3003);
    const std::vector<std::string> left = names_in(std::string(kNode) + "/FULL_BACKUP/" + T3);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(marker_of(left[0], "001")) << left[0];
    image(stuck, "R", T3);
    Init_output stuck_out{};
    Return_code stuck_rc{};
    EXPECT_EQ(init(stuck, stuck_out, stuck_rc), SQLUV_INIT_FAILED) << "a write of it under way, by what the marker says";
    EXPECT_EQ(stuck_rc.return_code, 1012);
    image(r, "R", "");
    EXPECT_EQ(read(r), first);
    appliance.app().mi().clear_faults();
    delete_image(T3);
}

// A commit takes the markers that other writers of its object left, unless the appliance keeps
// one as the marker of a writer still at work: that one stays, and the commit is done all the
// same; a dead writer's marker goes.
TEST_F(DataSession, ACommitLeavesTheMarkerOfAWriterStillAtWork) {
    const std::string log_dir = std::string(kNode) + "/LOG";
    const std::string at_work = log_dir + "/.C0000004_S0000001.LOG.99-0badf00d.partial";
    const std::string dead = log_dir + "/.C0000004_S0000001.LOG.98-0badf00d.partial";
    appliance.place_file(at_work);
    appliance.place_file(dead);
    appliance.add_fault("MI_UNLINK status MI_STS_EBUSY name *99-0badf00d.partial times 1");
    Db2InfoRecord a;
    log(a, "A", "C0000004_S0000001.LOG");
    write(a, bytes_of(50000, 16), SQLUV_COMMIT, SQLUV_OK, 0);
    EXPECT_TRUE(appliance.exists(at_work));
    EXPECT_FALSE(appliance.exists(dead));
    EXPECT_TRUE(appliance.exists(log_dir + "/C0000004_S0000001.LOG"));
}

// The store failing while an aborted backup closes changes nothing: the piece goes.
TEST_F(StoreFaultSession, AnAbortIsAnsweredByTheRemoval) {
    Db2InfoRecord w;
    image(w, "W", T1);
    arm_store_fault("zeda2_store_tag=0x7b500fa*1");
    write(w, bytes_of(1000, 7), SQLUV_ABORT, SQLUV_OK, 0);
    EXPECT_FALSE(appliance.exists(piece(T1)));
}

// An aborted piece beside other pieces of its image leaves no image: before the piece goes, a
// marker that names no piece is made beside them, and it stays, so no lookup takes what is left
// for an image; the timestamp directory is not asked to go while pieces remain, so nothing is
// logged as an error. A delete of the image takes all of it. The abort of piece 1 written over
// keeps the image it had (nothing of it was written anew before); of piece 2 written over, not.
TEST_F(DataSession, AnAbortedPieceBesideOtherPiecesLeavesNoImage) {
    const auto bytes = bytes_of(30000, 21);
    const auto piece_write = [&](const char *timestamp, const char *sequence, int end) {
        Db2InfoRecord w;
        image(w, "W", timestamp);
        w.sequence = sequence;
        write(w, bytes, end, SQLUV_OK, 0);
    };
    const auto restores = [&](const char *timestamp) {
        Db2InfoRecord r;
        image(r, "R", timestamp);
        Init_output out{};
        Return_code rc{};
        const int answer = init(r, out, rc);
        if (answer == SQLUV_OK) plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, &rc);
        return answer == SQLUV_OK;
    };
    const auto image_marked = [&](const char *timestamp, std::vector<std::string> pieces) {
        std::vector<std::string> names = names_in(std::string(kNode) + "/FULL_BACKUP/" + timestamp);
        if (names.empty() || !marker_of(names.front(), "image")) return false;
        names.erase(names.begin());
        return names == pieces;
    };
    piece_write(T1, "1", SQLUV_COMMIT);
    piece_write(T1, "2", SQLUV_COMMIT);
    piece_write(T1, "3", SQLUV_ABORT);
    EXPECT_TRUE(image_marked(T1, {"001", "002"}));
    std::vector<std::string> tail = appliance.request_names();
    tail.erase(tail.begin(), tail.end() - 4);
    EXPECT_EQ(tail, (std::vector<std::string>{"MI_OPEN_FILE_V2", "MI_CLOSE_FILE", "MI_UNLINK", "MI_UNLINK"}))
        << "the image's marker first, then the piece, then the piece's marker";
    EXPECT_EQ(appliance.count("MI_RMDIR"), 0u);
    EXPECT_FALSE(restores(T1));
    EXPECT_EQ(log_text().find("ERROR\t"), std::string::npos) << log_text();

    delete_image(T1);

    piece_write(T2, "1", SQLUV_COMMIT);
    piece_write(T2, "2", SQLUV_COMMIT);
    piece_write(T2, "1", SQLUV_ABORT);
    EXPECT_EQ(names_in(std::string(kNode) + "/FULL_BACKUP/" + T2), (std::vector<std::string>{"001", "002"}));
    EXPECT_TRUE(restores(T2));
    piece_write(T2, "2", SQLUV_ABORT);
    EXPECT_TRUE(image_marked(T2, {"001", "002"}));
    EXPECT_FALSE(restores(T2));
    EXPECT_EQ(appliance.count("MI_RMDIR"), 1u) << "the delete's alone";
    EXPECT_EQ(log_text().find("ERROR\t"), std::string::npos) << log_text();
}

// A write session whose open made its object and then failed to cut it removes that object with
// its marker: an empty piece or log left behind would restore as one. An object that held a copy
// before stays as it was.
TEST_F(DataSession, AnOpenThatMadeItsObjectAndFailedRemovesIt) {
    Db2InfoRecord w, a, again;
    image(w, "W", T1);
    log(a, "A", "C0000005_S0000001.LOG");
    for (Db2InfoRecord *record : {&w, &a}) {
        appliance.add_fault("MI_TRUNCATE status 5 times 1");
        Init_output out{};
        Return_code rc{};
        EXPECT_EQ(init(*record, out, rc), SQLUV_INIT_FAILED);
        EXPECT_EQ(rc.return_code, 1005);
    }
    EXPECT_EQ(appliance.files(), std::vector<std::string>{});
    log(again, "A", "C0000005_S0000001.LOG");
    write(again, bytes_of(5000, 22), SQLUV_COMMIT, SQLUV_OK, 0);
    appliance.add_fault("MI_TRUNCATE status 5 times 1");
    Init_output out{};
    Return_code rc{};
    EXPECT_EQ(init(again, out, rc), SQLUV_INIT_FAILED);
    // The log written before stays; so does the marker of the open that may have cut it (its
    // removal would commit a cut copy): the appliance finishes it once the writer has gone.
    const std::vector<std::string> left = appliance.files();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1], std::string(kNode) + "/LOG/C0000005_S0000001.LOG");
    EXPECT_NE(left[0].find("/LOG/.C0000005_S0000001.LOG."), std::string::npos) << left[0];
}

// A cut the appliance refuses (for want of room, or a name a delete beside took) cut nothing: the
// open that asked for it removes its marker, and the copy written before is found at once, not
// after the writer's grace. (An input/output error keeps the marker: above.)
TEST_F(DataSession, AnOpenWhoseCutIsRefusedLeavesTheCopyBeforeFound) {
    Db2InfoRecord a;
    log(a, "A", "C0000005_S0000001.LOG");
    write(a, bytes_of(5000, 23), SQLUV_COMMIT, SQLUV_OK, 0);
    for (const char *status : {"MI_STS_ENOSPC", "MI_STS_ENOENT"}) {
        SCOPED_TRACE(status);
        Db2InfoRecord again;
        log(again, "A", "C0000005_S0000001.LOG");
        appliance.add_fault(std::string("MI_TRUNCATE status ") + status + " times 1");
        Init_output out{};
        Return_code rc{};
        EXPECT_EQ(init(again, out, rc), SQLUV_INIT_FAILED);
        EXPECT_EQ(appliance.files(), std::vector<std::string>{std::string(kNode) + "/LOG/C0000005_S0000001.LOG"});
    }
}

// An object the abort could not remove keeps its marker, so nothing takes it for an image.
TEST_F(DataSession, AnAbortWhoseRemovalFailsAnswers29) {
    Db2InfoRecord w, r;
    image(w, "W", T1);
    appliance.add_fault("MI_UNLINK status MI_STS_EACCESS name 001");
    write(w, bytes_of(1000, 5), SQLUV_ABORT, SQLUV_ABORT_FAILED, 3004);
    const std::vector<std::string> left = names_in(std::string(kNode) + "/FULL_BACKUP/" + T1);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(marker_of(left[0], "001")) << left[0];
    image(r, "R", T1);
    Init_output out{};
    Return_code rc{};
    EXPECT_EQ(init(r, out, rc), SQLUV_INIT_FAILED);
    EXPECT_EQ(rc.return_code, 1012);
}

// A commit whose flush fails answers 17, removes what was written and leaves the process
// able to run the next session.
TEST_F(StoreFaultSession, AFailedCommitRemovesTheObjectAndTheNextSessionWorks) {
    const auto bytes = bytes_of(100000, 6);
    Db2InfoRecord w1, w2, r;
    image(w1, "W", T1);
    arm_store_fault("zeda2_store_finish=0x7b500fa*1");
    write(w1, bytes, SQLUV_COMMIT, SQLUV_COMMIT_FAILED, 3002);
    EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T1)) << "the piece and its marker go";
    EXPECT_EQ(appliance.count("MI_ZEDA_DROP_TAG"), 1u);
    EXPECT_GE(appliance.count("MI_CLOSE_FILE"), 1u);

    image(w2, "W", T1);
    write(w2, bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    image(r, "R", T1);
    EXPECT_EQ(read(r), bytes);
}

// A W or A open that fails leaves nothing a later restore or retrieve could find: the empty
// piece or log it created goes, and so does the image's timestamp directory when that is
// left empty. A piece that held data before the failed open stays.
TEST_F(StoreFaultSession, AFailedOpenLeavesNothingARestoreFinds) {
    const auto first = bytes_of(300000, 3);
    Db2InfoRecord w1;
    image(w1, "W", T1);
    write(w1, first, SQLUV_COMMIT, SQLUV_OK, 0);
    const std::string t2_dir = std::string(kNode) + "/FULL_BACKUP/" + T2;
    auto failed_open = [&](Db2InfoRecord &record, const char *what) {
        Init_output out{};
        Return_code rc{};
        EXPECT_EQ(init(record, out, rc), SQLUV_INIT_FAILED) << what;
        EXPECT_EQ(rc.return_code, 1005) << what;
    };

    Db2InfoRecord w2;
    image(w2, "W", T2);
    arm_store_fault("zeda2_connect=0x96c29ab*1");   // the piece is made, its store connect refused
    failed_open(w2, "store connect refused");
    EXPECT_FALSE(appliance.exists(piece(T2)));
    EXPECT_FALSE(appliance.exists(t2_dir));
    Db2InfoRecord r1;
    image(r1, "R", "");
    EXPECT_EQ(read(r1), first) << "the most recent complete image";

    const size_t opens = appliance.count("MI_OPEN_FILE_V2");
    appliance.add_fault("MI_OPEN_FILE_V2 status MI_STS_EPERM name *.partial times 1");   // no marker
    failed_open(w2, "marker refused");
    EXPECT_EQ(appliance.count("MI_OPEN_FILE_V2"), opens + 1) << "no object is opened without its marker";
    EXPECT_FALSE(appliance.exists(t2_dir));
    appliance.add_fault("MI_OPEN_FILE_V2 status MI_STS_EPERM name 001 times 1");   // marker, but no piece
    failed_open(w2, "open refused");
    EXPECT_FALSE(appliance.exists(t2_dir));
    Db2InfoRecord r2;
    image(r2, "R", "");
    EXPECT_EQ(read(r2), first);

    arm_store_fault("zeda2_connect=0x96c29ab*1");
    failed_open(w1, "store connect refused on an existing image");
    EXPECT_EQ(names_in(std::string(kNode) + "/FULL_BACKUP/" + T1), std::vector<std::string>{"001"});
    Db2InfoRecord r3;
    image(r3, "R", T1);
    EXPECT_EQ(read(r3), first) << "the piece that held data stays";

    Db2InfoRecord a;
    log(a, "A", "C0000001_S0000004.LOG");
    arm_store_fault("zeda2_connect=0x96c29ab*1");
    failed_open(a, "store connect refused for a log");
    EXPECT_EQ(names_in(std::string(kNode) + "/LOG"), std::vector<std::string>{});

    // A log committed with no bytes holds nothing, and is a copy all the same.
    Db2InfoRecord e;
    log(e, "A", "C0000001_S0000005.LOG");
    write(e, {}, SQLUV_COMMIT, SQLUV_OK, 0);
    arm_store_fault("zeda2_connect=0x96c29ab*1");
    failed_open(e, "store connect refused for a log of no bytes");
    EXPECT_EQ(names_in(std::string(kNode) + "/LOG"), std::vector<std::string>{"C0000001_S0000005.LOG"});
    Db2InfoRecord t;
    log(t, "T", "C0000001_S0000005.LOG");
    EXPECT_EQ(read(t), std::vector<char>{}) << "the log of no bytes stays";
}

// A failed sqluvput or sqluvget is remembered by its session: a commit after it fails as
// after a failed flush (a write session's object is removed), so a caller that carries on
// past the failure never commits torn data; an abort behaves as always. (The get fails in
// the store client double.)
TEST_F(DataSession, ACommitAfterAFailedPutFails) {
    const auto bytes = bytes_of(200000, 8);
    struct Case {
        int end, result;
        int32_t reason;
    };
    for (const Case c : {Case{SQLUV_COMMIT, SQLUV_COMMIT_FAILED, 3002}, Case{SQLUV_ABORT, SQLUV_OK, 0}}) {
        Db2InfoRecord w;
        image(w, "W", T1);
        Init_output out{};
        Return_code rc{};
        ASSERT_EQ(init(w, out, rc), SQLUV_OK) << rc.return_code;
        // The first put is refused for want of space; the caller carries on regardless.
        appliance.add_fault("MI_CHECK_SPACE status MI_STS_ENOSPC times 1");
        std::vector<char> buffer(bytes);
        int failed = 0;
        for (size_t at = 0; at < bytes.size(); at += 40000) {
            Data data{};
            data.dataptr = buffer.data() + at;
            data.buff_size = static_cast<sqlint32>(std::min<size_t>(40000, bytes.size() - at));
            if (plugin.sqluvput(out.pVendorCB, &data, &rc) != SQLUV_OK) ++failed;
        }
        EXPECT_EQ(failed, 1);
        expect_row({"sqluvend after a failed put",
                    [&](Return_code *r) { return plugin.sqluvend(c.end, out.pVendorCB, &out, r); }, c.result,
                    c.reason});
        EXPECT_FALSE(appliance.exists(piece(T1)));
    }
}

TEST_F(StoreFaultSession, ACommitAfterAFailedGetFails) {
    const auto bytes = bytes_of(200000, 8);
    Db2InfoRecord w, r;
    image(w, "W", T1);
    write(w, bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    arm_store_fault("zeda2_retrieve_buffer=0x7b500fa*1");
    image(r, "R", T1);
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(r, out, rc), SQLUV_OK) << rc.return_code;
    std::vector<char> buffer(32768);
    Data data{};
    data.dataptr = buffer.data();
    data.buff_size = static_cast<sqlint32>(buffer.size());
    EXPECT_EQ(plugin.sqluvget(out.pVendorCB, &data, &rc), SQLUV_IO_ERROR);
    expect_row({"sqluvend after a failed get",
                [&](Return_code *c) { return plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, c); },
                SQLUV_COMMIT_FAILED, 3002});
    EXPECT_TRUE(appliance.exists(piece(T1))) << "a failed restore leaves the image alone";
}

// A store fault chain that leaves an object the API will not destroy even on the second
// try: the commit fails, the API cannot be finalised, and still the next session of the
// process starts and works with the API as it is.
TEST_F(StoreFaultSession, AStoreObjectLeftBehindDoesNotStopTheNextSession) {
    const auto bytes = bytes_of(100000, 6);
    Db2InfoRecord w1, w2, r;
    image(w1, "W", T1);
    arm_store_fault("zeda2_store_tag=0x7b500fa*1,zeda2_session_finish=0x7b500fa*2");
    write(w1, bytes, SQLUV_COMMIT, SQLUV_COMMIT_FAILED, 3002);
    image(w2, "W", T2);
    write(w2, bytes, SQLUV_COMMIT, SQLUV_OK, 0);
    image(r, "R", T2);
    EXPECT_EQ(read(r), bytes);
    const std::string text = log_text();
    EXPECT_NE(text.find("ZEDA session destroy failed again."), std::string::npos);
    EXPECT_NE(text.find("ZEDA API still initialized after an earlier failed finalization; using it."),
              std::string::npos);
    EXPECT_EQ(text.find("Failed to initialize ZEDA API"), std::string::npos);
    // The API is still held by what was left behind, and still one session runs at a time:
    // a second one beside a live one is refused.
    {
        Db2InfoRecord live_record, second;
        image(live_record, "W", "20240103120000");
        image(second, "W", "20240104120000");
        Init_output live{}, other{};
        Return_code rc{};
        ASSERT_EQ(init(live_record, live, rc), SQLUV_OK) << rc.return_code;
        EXPECT_EQ(init(second, other, rc), SQLUV_COMM_ERROR);
        EXPECT_EQ(rc.return_code, 1003);
        EXPECT_EQ(plugin.sqluvend(SQLUV_ABORT, live.pVendorCB, &live, &rc), SQLUV_OK);
    }
}

// Any end action other than commit is an abort: what the write session wrote goes.
TEST_F(DataSession, AnyOtherEndActionIsAnAbort) {
    Db2InfoRecord w;
    image(w, "W", T1);
    write(w, bytes_of(50000, 9), 7, SQLUV_OK, 0);
    EXPECT_FALSE(appliance.exists(piece(T1)));
    EXPECT_FALSE(appliance.exists(std::string(kNode) + "/FULL_BACKUP/" + T1));
}

// A data record without a buffer is refused, on both sides, and the session carries on.
TEST_F(DataSession, ADataRecordWithoutABufferIsRefused) {
    const auto bytes = bytes_of(1000, 10);
    Db2InfoRecord w, r;
    image(w, "W", T1);
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(w, out, rc), SQLUV_OK) << rc.return_code;
    Data data{};
    data.buff_size = 4096;
    expect_row({"sqluvput without a buffer", [&](Return_code *c) { return plugin.sqluvput(out.pVendorCB, &data, c); },
                SQLUV_INV_DEV_HANDLE, 5002});
    EXPECT_EQ(plugin.sqluvend(SQLUV_ABORT, out.pVendorCB, &out, &rc), SQLUV_OK);
    write(w, bytes, SQLUV_COMMIT, SQLUV_OK, 0);

    image(r, "R", T1);
    ASSERT_EQ(init(r, out, rc), SQLUV_OK) << rc.return_code;
    expect_row({"sqluvget without a buffer", [&](Return_code *c) { return plugin.sqluvget(out.pVendorCB, &data, c); },
                SQLUV_INV_DEV_HANDLE, 5002});
    EXPECT_EQ(plugin.sqluvend(SQLUV_ABORT, out.pVendorCB, &out, &rc), SQLUV_OK);
    EXPECT_EQ(read(r), bytes);
}

// A restore whose next piece cannot be opened does not commit as if it had read everything.
TEST_F(DataSession, ACommitAfterAFailedPieceOpenFails) {
    Db2InfoRecord w, r;
    image(w, "W", T1);
    write(w, bytes_of(1000, 11), SQLUV_COMMIT, SQLUV_OK, 0);
    image(r, "R", T1);
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(init(r, out, rc), SQLUV_OK) << rc.return_code;
    std::vector<char> buffer(4096);
    Data data{};
    data.dataptr = buffer.data();
    data.buff_size = static_cast<sqlint32>(buffer.size());
    data.obj_num = 1;   // piece 2, which was never written
    EXPECT_EQ(plugin.sqluvget(out.pVendorCB, &data, &rc), SQLUV_LINK_NOT_EXIST);
    expect_row({"sqluvend after a failed piece open",
                [&](Return_code *c) { return plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, c); },
                SQLUV_COMMIT_FAILED, 3002});
    EXPECT_TRUE(appliance.exists(piece(T1)));
}

}  // namespace
