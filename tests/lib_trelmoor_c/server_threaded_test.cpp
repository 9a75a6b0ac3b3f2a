// The server master on a test thread: client threads and their numbers, MaxClients and the
// reject function, IP patterns, inline mode, port retry, the PID file, and stopping on
// request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/server_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

using net_test::Error;
using server_test::Client;
using server_test::Master;

namespace {

class ServerThreadPackage : public ::testing::Environment {
public:
    void SetUp() override {
        trm_thread_package_initialise();
        net_test::ignore_sigpipe();
    }
    void TearDown() override { trm_thread_package_finalise(); }
};
::testing::Environment *const server_thread_package = ::testing::AddGlobalTestEnvironment(new ServerThreadPackage);

// Handlers that wait for the test: each counts itself in and blocks until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
    std::vector<uint64_t> ids;

    void enter(clientsv_t *connection) {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        ids.push_back(cs_get_id(connection));
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

Gate *g_gate = nullptr;

void gated_handler(trm_server_t *, clientsv_t *connection, log_t *) {
    cs_write(connection, "hello\n", 6);
    g_gate->enter(connection);
}

void reject_full(clientsv_t *connection) { cs_write(connection, "FULL\r\n", 6); }

// Runs server_start on a thread of its own.
class Running {
public:
    explicit Running(Master &master) : master_(master) {
        thread_ = std::thread([this] { result_ = server_start(master_.server); });
    }
    ~Running() {
        if (thread_.joinable()) stop(true);
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    Error &stop(bool immediate) {
        server_request_stop(master_.server, immediate);
        thread_.join();
        return result_;
    }
    Error &wait() {
        thread_.join();
        return result_;
    }

private:
    Master &master_;
    std::thread thread_;
    Error result_;
};

TEST(ServerMaster, SixthClientOverMaxClientsGoesToTheRejectFunction) {
    Gate gate;
    g_gate = &gate;
    Master master;
    master.server->max_clients = 5;
    master.server->connection = gated_handler;
    master.server->reject = reject_full;
    Running running(master);
    const uint16_t port = master.wait_port();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(master.address.address(), port));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(gate.wait_entered(5));
    Client sixth(master.address.address(), port);
    EXPECT_EQ(sixth.read_to_end(), "FULL\r\n");
    EXPECT_TRUE(master.logged(LOG_LEVEL_ERROR,
                              "[0] The master server hit its client limit of 5. As a result, the master server "
                              "terminated a connection. To increase the client limit, increase the MaxClients setting "
                              "in the master record of your Test server configuration file."));
    EXPECT_TRUE(master.logged(LOG_LEVEL_INFORMATION, "New server client high watermark reached at 5 (of 5)."));
    EXPECT_EQ(server_threads_count(master.server->threads), 5u);
    gate.release();
    for (auto &client : clients) EXPECT_EQ(client->read_to_end(), "hello\n");
    EXPECT_FALSE(running.stop(false));
    std::sort(gate.ids.begin(), gate.ids.end());
    EXPECT_EQ(gate.ids, (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "clients are numbered from 1";
    bool connected_line = false;
    for (const auto &line : master.lines()) {
        if (line.level == LOG_LEVEL_INFORMATION && line.text.find(") connected.") != std::string::npos &&
            line.prefix.find("[1]") != std::string::npos) {
            connected_line = true;
        }
    }
    EXPECT_TRUE(connected_line) << "the first client's lines carry [1]";
    EXPECT_EQ(master.periodic_counts.front(), 0u);
    g_gate = nullptr;
}

std::atomic<int> g_handled{0};
void counting_handler(trm_server_t *, clientsv_t *connection, log_t *) {
    ++g_handled;
    cs_write(connection, "served\n", 7);
}

// The count of the server's client threads once it has come to `expected`, or what it still is
// after a generous deadline: the thread of a connection the server closed is reaped a little
// after its client has read the close.
uint32_t threads_settled_at(trm_server_t *server, uint32_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint32_t count = server_threads_count(server->threads);
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = server_threads_count(server->threads);
    }
    return count;
}

// Greets with "hello"; a client that then sends "s" has taken a step of its opening ("step"),
// one that sends "a" has authenticated ("in"); serves until the client goes.
void authenticating_handler(trm_server_t *server, clientsv_t *connection, log_t *) {
    cs_write(connection, "hello\n", 6);
    for (;;) {
        char byte = 0;
        int64_t count = 0;
        const int result = cs_read_timeout(connection, &byte, 1, 100000, &count);
        if (result == -1 || (result == 0 && count == 0)) return;
        if (count == 1 && byte == 's') {
            server_connection_progressed(server, connection);
            cs_write(connection, "step\n", 5);
        }
        if (count == 1 && byte == 'a') {
            server_connection_authenticated(server, connection);
            cs_write(connection, "in\n", 3);
        }
    }
}

// With an unauthenticated limit, a connection counts against MaxClients only from its
// authentication on; until then it holds one of 3 places. When they are full, the next
// connection waits, never refused, until a place frees or the holder waited longest since its
// last step past its fair time gives up its place; never one that has just taken a step. The
// master's file shows a connection only once it has authenticated; what the others did is one
// summary line.
TEST(ServerMaster, UnauthenticatedConnectionsGiveUpTheirPlacesByProgress) {
    kestran::test::TempDir dir("server_tally");
    const std::string log_path = dir / "master.log";
    Master master;
    file_initialise();
    ASSERT_EQ(log_attach_file(master.server->log, log_path.c_str()), nullptr);
    log_set_level(master.server->log, LOG_FACILITY_FILE, LOG_LEVEL_INFORMATION);
    master.server->max_clients = 2;
    master.server->unauthenticated_limit = 3;
    master.server->connection = authenticating_handler;
    master.server->reject = reject_full;
    Running running(master);
    const uint16_t port = master.wait_port();
    ASSERT_NE(port, 0);
    kestran::test::LoopbackAddress here, there;
    const std::string &to = master.address.address();
    auto admitted = [](Client &client) { return client.read_exactly(6) == "hello\n"; };
    auto step = [](Client &client) {
        client.send("s");
        return client.read_exactly(5) == "step\n";
    };
    auto authenticate = [](Client &client) {
        client.send("a");
        return client.read_exactly(3) == "in\n";
    };

    // Let in in this order, "there" holding two: the first has waited longest when the fourth
    // comes. (Queued together, the lone connection from "here" would come in first.)
    Client first(to, port, there.address()), second(to, port, there.address());
    ASSERT_TRUE(admitted(first) && admitted(second));
    Client third(to, port, here.address());
    ASSERT_TRUE(admitted(third));
    Client fourth(to, port, here.address());
    ASSERT_TRUE(admitted(fourth));
    EXPECT_EQ(first.read_to_end(), "") << "the longest idle goes";
    // third, now the oldest, keeps its place by a step; of second and fourth the one idle longer
    // goes.
    ASSERT_TRUE(step(third));
    Client fifth(to, port, there.address());
    ASSERT_TRUE(admitted(fifth));
    EXPECT_EQ(second.read_to_end(), "");
    // Every place held by a connection making progress: the next one waits for a free place.
    ASSERT_TRUE(step(fourth) && step(fifth) && step(third));
    Client sixth(to, port, there.address());
    ASSERT_TRUE(authenticate(third));
    ASSERT_TRUE(admitted(sixth)) << "let in once a place was free, never refused";

    // Authenticated connections leave the count of those still authenticating for MaxClients.
    ASSERT_TRUE(authenticate(fourth));
    EXPECT_EQ(threads_settled_at(master.server, 4), 4u) << "first and second ended, the others stay";
    Client past_max(to, port, there.address());
    EXPECT_EQ(past_max.read_to_end(), "FULL\r\n") << "two clients have authenticated";
    EXPECT_FALSE(running.stop(true));

    const std::string written = kestran::test::read_file(log_path);
    size_t connected = 0;
    for (size_t at = written.find(") connected."); at != std::string::npos; at = written.find(") connected.", at + 1))
        ++connected;
    EXPECT_EQ(connected, 2u) << written;
    EXPECT_EQ(written.find("client limit of"), std::string::npos) << written;
    EXPECT_NE(written.find("W: [0] Connections that did not authenticate, in the last "), std::string::npos) << written;
    EXPECT_NE(written.find(": 4 ended before authenticating (2 of them, from 1 addresses, closed to make room for "
                           "others), 1 refused at the client limit, 0 refused by the address patterns; from 1 addresses, most from " +
                           there.address() + " (5)."),
              std::string::npos)
        << written;
    log_detach_file(master.server->log);
    file_finalise();
}

// Greets with "#", the last digit of the client's number and a newline, then serves as
// authenticating_handler does.
void numbered_handler(trm_server_t *server, clientsv_t *connection, log_t *log) {
    const std::string number = "#" + std::to_string(cs_get_id(connection) % 10) + "\n";
    cs_write(connection, number.data(), number.size());
    authenticating_handler(server, connection, log);
}

// Connections queued for a place do not come in in the order they came: the first from the
// address holding the fewest places for its connections comes next. With every place held by
// one address whose connections have just made progress, and two more of its connections
// queued, a connection from another address that comes last is the next one let in (number 4),
// once the holder idle longest is past its fair time and gives up its place for it.
TEST(ServerMaster, AQueuedConnectionFromAQuietAddressComesInFirst) {
    Master master;
    master.server->max_clients = 2;
    master.server->unauthenticated_limit = 3;
    master.server->connection = numbered_handler;
    Running running(master);
    const uint16_t port = master.wait_port();
    ASSERT_NE(port, 0);
    kestran::test::LoopbackAddress here, there;
    const std::string &to = master.address.address();
    auto number_of = [](Client &client) {
        const std::string text = client.read_exactly(9);
        return text.size() == 9 && text.compare(2, 7, "\nhello\n") == 0 ? text[1] - '0' : -1;
    };
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Client>(to, port, there.address()));
        ASSERT_GT(number_of(*holders.back()), 0);
        holders.back()->send("s");
        ASSERT_EQ(holders.back()->read_exactly(5), "step\n");
    }
    Client queued_first(to, port, there.address()), queued_second(to, port, there.address());
    Client newcomer(to, port, here.address());
    EXPECT_EQ(number_of(newcomer), 4);
    newcomer.send("a");
    EXPECT_EQ(newcomer.read_exactly(3), "in\n");
    EXPECT_EQ(holders[0]->read_to_end(), "") << "the place held longest went";
    EXPECT_FALSE(running.stop(true));
}

TEST(ServerMaster, ClientOutsideThePatternsNeverReachesTheHandler) {
    g_handled = 0;
    Master master;
    master.server->max_clients = 2;
    master.server->connection = counting_handler;
    rope_set_string(master.server->client_ip, "10.0.0.0/8");
    Running running(master);
    const uint16_t port = master.wait_port();
    {
        Client client(master.address.address(), port);
        EXPECT_EQ(client.read_to_end(), "");
    }
    EXPECT_TRUE(master.wait_logged(LOG_LEVEL_SEVERE, "because the client's IP address did not match the master "
                                                     "server's Client IP pattern of \"10.0.0.0/8\"."));
    // The same for the address the client reached.
    rope_set_string(master.server->client_ip, "*");
    rope_set_string(master.server->server_ip, "10.0.0.0/8");
    {
        Client client(master.address.address(), port);
        EXPECT_EQ(client.read_to_end(), "");
    }
    EXPECT_TRUE(master.wait_logged(LOG_LEVEL_SEVERE, "because the server's IP address did not match the master "
                                                     "server's IP pattern of\"10.0.0.0/8\"."));
    EXPECT_EQ(g_handled.load(), 0);
    EXPECT_FALSE(running.stop(false));
}

TEST(ServerMaster, InlineModeServesOnTheMasterThread) {
    g_handled = 0;
    Master master;
    master.server->max_clients = 0;
    master.server->connection = counting_handler;
    Running running(master);
    const uint16_t port = master.wait_port();
    for (int i = 0; i < 3; ++i) {
        Client client(master.address.address(), port);
        EXPECT_EQ(client.read_to_end(), "served\n");
    }
    EXPECT_EQ(g_handled.load(), 3);
    EXPECT_FALSE(running.stop(false));
}

std::atomic<int> g_ended{0};
void waiting_handler(trm_server_t *, clientsv_t *connection, log_t *) {
    server_test::greet_and_wait(connection);
    ++g_ended;
}

TEST(ServerMaster, StopRequestGivesClientsTheHardTimeout) {
    for (bool immediate : {false, true}) {
        g_ended = 0;
        Master master;
        master.server->max_clients = 4;
        master.server->hard_timeout = 1;
        master.server->connection = waiting_handler;
        Running running(master);
        const uint16_t port = master.wait_port();
        Client first(master.address.address(), port);
        Client second(master.address.address(), port);
        ASSERT_EQ(first.read_exactly(6), "ready\n");
        ASSERT_EQ(second.read_exactly(6), "ready\n");
        EXPECT_FALSE(running.stop(immediate)) << immediate;
        EXPECT_EQ(g_ended.load(), 2) << "server_start returns once every client has ended";
        EXPECT_TRUE(master.logged(LOG_LEVEL_WARNING, "Terminating client."));
        EXPECT_TRUE(master.logged(LOG_LEVEL_NOTICE, "Stop requested."));
        EXPECT_EQ(first.read_to_end(), "") << "the connection is closed";
    }
}

TEST(ServerMaster, ImmediateStopEndsAnInlineClient) {
    g_ended = 0;
    Master master;
    master.server->max_clients = 0;
    master.server->hard_timeout = 600;   // only the immediate deadline can end the client in time
    master.server->connection = waiting_handler;
    Running running(master);
    const uint16_t port = master.wait_port();
    Client client(master.address.address(), port);
    ASSERT_EQ(client.read_exactly(6), "ready\n");
    EXPECT_FALSE(running.stop(true));
    EXPECT_EQ(g_ended.load(), 1);
    EXPECT_EQ(client.read_to_end(), "");
}

TEST(ServerMaster, StopBeforeStartEndsAtOnce) {
    Master master;
    master.server->connection = counting_handler;
    server_request_stop(master.server, false);
    Error error = server_start(master.server);
    EXPECT_FALSE(error) << error.text();
}

TEST(ServerMaster, BusyPortIsRetriedUntilFree) {
    // A listener of our own holds the port until the master has said it is waiting.
    Master master;
    trm_socket_t *blocker = master.hold_port();
    const uint16_t port = static_cast<uint16_t>(master.server->port);
    master.server->port_timeout = 30;
    master.server->max_clients = 1;
    master.server->connection = counting_handler;
    Running running(master);
    ASSERT_TRUE(master.start_messages.wait_for("Trying to acquire port " + std::to_string(port) + "..."));
    trm_socket_destroy(blocker);
    EXPECT_EQ(master.wait_port(), port);
    Client client(master.address.address(), port);
    EXPECT_EQ(client.read_to_end(), "served\n");
    EXPECT_FALSE(running.stop(false));
}

TEST(ServerMaster, BusyPortGivesUpAfterThePortTimeout) {
    Master master;
    trm_socket_t *blocker = master.hold_port();
    const uint16_t port = static_cast<uint16_t>(master.server->port);
    master.server->port_timeout = 2;
    master.server->connection = counting_handler;
    Error error = server_start(master.server);
    trm_socket_destroy(blocker);
    const auto entries = error.entries();
    ASSERT_GE(entries.size(), 2u) << error.text();
    EXPECT_EQ(entries[entries.size() - 2], "Error creating server socket.");
    EXPECT_EQ(entries.back(), "Error starting the server.");
    EXPECT_EQ(master.start_messages.text(), "Trying to acquire port " + std::to_string(port) + "...");
    EXPECT_TRUE(master.periodic_counts.empty()) << "the master never ran";
}

uint64_t g_memory_limit = 0;
void record_memory_limit(uint64_t limit) { g_memory_limit = limit; }

TEST(ServerMaster, HoldsThePidFileAndCallsTheMemoryFunction) {
    kestran::test::TempDir dir("master");
    const std::string pid_path = dir / "master.pid";
    Master master;
    master.server->pid_file = pid_path.c_str();
    master.server->max_memory = 123456789;
    master.server->set_memory = record_memory_limit;
    master.server->connection = counting_handler;
    g_memory_limit = 0;
    {
        Running running(master);
        ASSERT_NE(master.wait_port(), 0);
        EXPECT_FALSE(running.stop(false));
    }
    EXPECT_EQ(g_memory_limit, 123456789u);
    // Read only now: closing any descriptor of the file would drop this process's lock.
    std::string expected = std::to_string(getpid());
    expected.resize(50, '\0');
    EXPECT_EQ(kestran::test::read_file(pid_path), expected);
    server_destroy(master.server);
    master.server = server_create();   // the harness destroys one
    master.server->name = "Test";
    EXPECT_FALSE(file_is_openable(pid_path.c_str())) << "destroying the master deletes its PID file";
}

TEST(ServerMaster, BannersAndParameters) {
    Master master;
    master.server->port = 1062;
    master.server->max_clients = 25;
    master.server->max_memory = SERVER_NO_MEMORY_LIMIT;
    master.server->connection = counting_handler;
    os_t *stream = os_create();
    rope_t *text = rope_create(nullptr);
    os_attach_rope(stream, text);
    server_print_parameters(stream, master.server);
    os_flush(stream);
    EXPECT_EQ(std::string(rope_get_data(text)),
              "Server Parameters\n-----------------\n"
              "Server name   = Test\n"
              "Background?   = No\n"
              "Listen IP     = " + master.address.address() + "\n"
              "Server IP     = *\n"
              "Client IP     = *\n"
              "Port          = 1062\n"
              "Max clients   = 25\n"
              "Max memory    = No limit\n"
              "Server dir    = .\n"
              "Logfile       = None\n"
              "PID file      = None\n"
              "User          = *\n"
              "Group         = *\n"
              "Superuser?    = No\n"
              "Port timeout  = 0\n"
              "Timeout ms    = 60000\n"
              "HardTimeout s = 1\n"
              "Periodic fn?  = Yes\n"
              "Setmem   fn?  = No\n");
    os_destroy(stream);
    rope_destroy(text);
    server_print_start(master.server);
    server_print_stop(master.server);
    EXPECT_TRUE(master.logged(LOG_LEVEL_NOTICE, "[0] ==========(Test Master Server Started)=========="));
    EXPECT_TRUE(master.logged(LOG_LEVEL_DEBUG, "[0] Max memory         = No limit"));
    EXPECT_TRUE(master.logged(LOG_LEVEL_DEBUG, "[0] Setmem   fn?       = No"));
    EXPECT_TRUE(master.logged(LOG_LEVEL_NOTICE, "[0] ==========(Test Master Server Stopped)=========="));
    server_set_max_clients(master.server, 30);
    EXPECT_TRUE(master.logged(LOG_LEVEL_NOTICE, "[0] Server setting MaxClients changed from 25 to 30."));
    EXPECT_TRUE(master.logged(LOG_LEVEL_NOTICE, "[0] Current server connection count is 0."));
}

struct CommandCase {
    std::vector<int> bytes;
    bool line;
    const char *text;
};

TEST(ServerMaster, ReadCommandStripsTelnetNegotiation) {
    const CommandCase cases[] = {
        {{'a', 'b', 255, 251, 1, 'c', '\n'}, true, "abc"},
        {{' ', ' ', 'x', 1, 'y', ' ', '\t', '\n'}, true, "xy"},
        {{255, 241, 'o', 'k', '\r', '\n'}, true, "ok"},   // a command without an option byte
        {{255, 254, 3, 255, 252, 24, 'q', '\n'}, true, "q"},
        {{'n', 'o', 'e', 'n', 'd'}, false, ""},
    };
    for (const CommandCase &c : cases) {
        std::string bytes;
        for (int b : c.bytes) bytes += static_cast<char>(b);
        is_t *input = is_create();
        is_attach_block(input, bytes.data(), bytes.size());
        rope_t *line = rope_create("old");
        EXPECT_EQ(server_read_command(input, line), c.line) << bytes;
        EXPECT_EQ(std::string(rope_get_data(line)), c.text) << bytes;
        rope_destroy(line);
        is_destroy(input);
    }
}

// A line runs to at most SERVER_COMMAND_LINE_MAX bytes before its newline, whether they are
// kept or dropped; past that the reader gives up as at the end of input, whatever follows.
TEST(ServerMaster, ReadCommandGivesUpOnALineWithoutEnd) {
    const std::string longest(SERVER_COMMAND_LINE_MAX, 'a');
    struct LineCase {
        std::string bytes;
        bool line;
        size_t length;
    } const cases[] = {
        {longest + "\n", true, SERVER_COMMAND_LINE_MAX},
        {longest + "a\nQUIT\n", false, 0},
        {std::string(SERVER_COMMAND_LINE_MAX + 1, '\x01') + "\n", false, 0},
        {std::string(SERVER_COMMAND_LINE_MAX / 2, '\x01') + "TESTING123\n", true, 10},
        {std::string(1 << 16, 'a'), false, 0},
    };
    for (const LineCase &c : cases) {
        is_t *input = is_create();
        is_attach_block(input, c.bytes.data(), c.bytes.size());
        rope_t *line = rope_create(nullptr);
        EXPECT_EQ(server_read_command(input, line), c.line) << c.bytes.size();
        EXPECT_EQ(rope_get_length(line), c.length) << c.bytes.size();
        // It stopped just past the limit: the rest is left unread.
        EXPECT_LE(is_position(input), SERVER_COMMAND_LINE_MAX + 2) << c.bytes.size();
        rope_destroy(line);
        is_destroy(input);
    }
}

}  // namespace
