// The remote file client against the test appliance's data-mover service: creation and the
// configuration exchange, files round-tripping plain, under TLS and under the compressed
// TLS stream, the read-ahead window and the space reservation as the service sees them,
// and the error paths: server statuses, broken replies, corrupted pages and shadow paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dm/inc/pthread_locks.h"
#include "dm/inc/socket_ssl_compressed.h"
#include "dm/lib/dm_client_internal.h"
#include "tests/dm/lib/dm_client_test_support.h"
#include "tests/dm/lib/xcomm_test_support.h"
#include "tests/support/reconnecting_peers.h"
#include "tests/support/tls_pki.h"

namespace {

using appliance::DmRequestRecord;
using dm_client_test::ClientLog;
using dm_client_test::ClientPtr;
using dm_client_test::dm_config;
using kestran::test::RunningAppliance;
namespace fs = std::filesystem;

constexpr int64_t kPage = DMC_PAGE_SIZE;
constexpr int kMiB = 1 << 20;

// Waits for a condition the service reaches on its own thread; false after a generous deadline.
bool eventually(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class DmClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        unsetenv("DMC_PAGE_CNT");
        lib_set_data_checksums(0);
    }
    void TearDown() override {
        for (dmc_file_t *df : open_)
            if (df->f) dm_client_file_close(df);
        open_.clear();
        client_.reset();
        appliance_.reset();
        unsetenv("DMC_PAGE_CNT");
        lib_set_data_checksums(0);
        dm_client_set_service_lookup(nullptr);
    }

    void start(const appliance::Config &config = dm_config()) { appliance_ = std::make_unique<RunningAppliance>(config); }

    dm_client_t *connect(int port = DMC_DEFAULT_PORT) {
        int err = 1;
        client_.reset(dm_client_create(appliance_->address().c_str(), port, this, 0, nullptr, 0, false, &err));
        EXPECT_EQ(err, 0);
        return client_.get();
    }

    dmc_file_t *open(const std::string &name, int oflags) {
        int err = 1;
        dmc_file_t *df = dm_client_file_open(client_.get(), name.c_str(), oflags, &err);
        EXPECT_EQ(err, 0) << name;
        if (df) open_.push_back(df);
        return df;
    }
    int close(dmc_file_t *df) {
        open_.erase(std::remove(open_.begin(), open_.end(), df), open_.end());
        return dm_client_file_close(df);
    }
    // Writes `data` as the file `name` through the client, closes it, and reads it back whole.
    void round_trip(const std::string &name, const std::vector<char> &data) {
        dmc_file_t *df = open(name, O_RDWR | O_CREAT);
        ASSERT_NE(df, nullptr);
        ASSERT_EQ(dm_client_file_write(df, data.data(), 0, static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
        ASSERT_EQ(close(df), 0);
        df = open(name, O_RDONLY);
        ASSERT_NE(df, nullptr);
        std::vector<char> back(data.size());
        ASSERT_EQ(dm_client_file_read(df, back.data(), 0, static_cast<int>(back.size()), nullptr),
                  static_cast<int>(back.size()));
        EXPECT_TRUE(back == data);
        EXPECT_EQ(close(df), 0);
    }

    appliance::DmService &service() { return appliance_->app().dm(); }
    std::string host_file(const std::string &name) const { return appliance_->app().dm().root() + "/" + name; }
    void place(const std::string &name, const std::vector<char> &bytes) {
        fs::create_directories(fs::path(host_file(name)).parent_path());
        kestran::test::write_file(host_file(name), std::string(bytes.data(), bytes.size()));
    }
    std::vector<DmRequestRecord> requests_of(int cmd) {
        std::vector<DmRequestRecord> out;
        for (const auto &r : service().requests())
            if (r.cmd == cmd) out.push_back(r);
        return out;
    }

    file_io_test::ShadowRoot shadow_;
    ClientLog log_;
    std::unique_ptr<RunningAppliance> appliance_;
    ClientPtr client_;
    std::vector<dmc_file_t *> open_;
};

// ---- Creation -----------------------------------------------------------------------------

TEST_F(DmClientTest, CreationExchangesTheConfiguration) {
    start(dm_config([](appliance::Config &c) { c.dm_reserve_mb = 8; }));
    dm_client_t *dmc = connect();
    ASSERT_NE(dmc, nullptr);
    auto configs = requests_of(DM_CMD_CONFIG);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].attrs.pref_bsz, 262144u);
    EXPECT_EQ(configs[0].attrs.pref_compress, 1u);
    EXPECT_EQ(configs[0].attrs.pref_dedup, 1u);
    EXPECT_EQ(configs[0].attrs.pref_reserve_mb, 0u);
    EXPECT_EQ(dmc->attrs.pref_bsz, 262144u);
    EXPECT_EQ(dmc->attrs.pref_reserve_mb, 8u);
    EXPECT_EQ(dmc->cache_bytes, 128u * DMC_PAGE_SIZE);
    EXPECT_EQ(std::string(dmc->rname), "3095@" + appliance_->address());
    EXPECT_TRUE(log_.contains("dm_config_req ok: pref_bsz[262144], pref_compress[1], pref_dedup[1], pref_reserve_mb[8]"));
    // Lines about this client carry its context once it exists.
    bool with_context = false;
    for (const auto &line : log_.lines()) with_context |= line.user == this;
    EXPECT_FALSE(with_context) << "the context is handed over at the end of creation";
    int err = 0;
    dmc_file_t *df = dm_client_file_open(dmc, "/ctx", O_RDWR | O_CREAT, &err);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(dm_client_file_close(df), 0);
    for (const auto &line : log_.lines()) with_context |= line.user == this;
    EXPECT_TRUE(with_context);
}

TEST_F(DmClientTest, SmallServerPageSizeFailsCreationLeavingNothingOpen) {
    start(dm_config([](appliance::Config &c) { c.dm_pref_bsz = 131072; }));
    const size_t before = open_descriptors();
    int err = 0;
    dm_client_t *dmc = dm_client_create(appliance_->address().c_str(), DMC_DEFAULT_PORT, nullptr, 0, nullptr, 0,
                                        false, &err);
    EXPECT_EQ(dmc, nullptr);
    EXPECT_EQ(err, DM_ERR_PAGESZ);
    // The service's end of the connection lives in this process too: once it is gone, so
    // are all the descriptors the attempt made.
    EXPECT_TRUE(eventually([&] { return service().open_connections() == 0; }));
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(requests_of(DM_CMD_CONFIG).size(), 1u);
}

TEST_F(DmClientTest, RefusingAddressFailsAtOnce) {
    kestran::test::LoopbackAddress nobody;
    int err = 0;
    dm_client_t *dmc = dm_client_create(nobody.address().c_str(), DMC_DEFAULT_PORT, nullptr, 0, nullptr, 0, false, &err);
    EXPECT_EQ(dmc, nullptr);
    EXPECT_EQ(err, XCOMM_ERR_CONN_REFUSED);
    EXPECT_FALSE(log_.contains("try=")) << "refused connections are not retried";
    EXPECT_TRUE(log_.contains("tries=1"));
}

TEST_F(DmClientTest, PortZeroWithoutServiceEntriesReachesTheDefaultPort) {
    dm_client_set_service_lookup([](const char *) { return false; });
    start();
    dm_client_t *dmc = connect(0);
    ASSERT_NE(dmc, nullptr);
    EXPECT_EQ(std::string(dmc->rname), "dm_client@" + appliance_->address());
    EXPECT_EQ(requests_of(DM_CMD_CONFIG).size(), 1u);
}

TEST_F(DmClientTest, PageCountFromTheEnvironment) {
    start();
    setenv("DMC_PAGE_CNT", "6", 1);
    dm_client_t *dmc = connect();
    unsetenv("DMC_PAGE_CNT");
    ASSERT_NE(dmc, nullptr);
    EXPECT_EQ(dmc->cache_bytes, 6u * DMC_PAGE_SIZE);
    EXPECT_EQ(dmc->pc->page_cnt, 6);
}

// ---- Round trips ----------------------------------------------------------------------------

enum class Transport { Plain, Tls, Compressed };

class DmClientRoundTrip : public DmClientTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(DmClientRoundTrip, TwentyMebibytesWrittenAndReadBack) {
    const Transport mode = GetParam();
    // Made before the client connects: the service closes a connection that sends no request for
    // a while, and on a loaded machine making 20 MiB can take that long.
    const size_t size = 20 * kMiB;
    const std::vector<char> data = dm_client_test::sample_bytes(size);
    kestran::test::TlsTestPki pki;
    std::string client_dir;
    if (mode == Transport::Plain) {
        start();
    } else {
        appliance_ = std::make_unique<RunningAppliance>(1, [&](const std::vector<std::string> &addresses) {
            return dm_config([&](appliance::Config &c) {
                c.tls_dir = pki.make_tls_dir("server", addresses[0]);
                c.dm_compress = mode == Transport::Compressed;
            });
        });
        client_dir = pki.make_tls_dir("client", "dm-client");
    }
    int err = 1;
    client_.reset(dm_client_create(appliance_->address().c_str(), DMC_DEFAULT_PORT, nullptr, 0,
                                   client_dir.empty() ? nullptr : client_dir.c_str(), mode != Transport::Plain,
                                   mode == Transport::Compressed, &err));
    ASSERT_EQ(err, 0);
    dm_client_t *dmc = client_.get();
    xcomm_fd_t *conn = TAILQ_FIRST(&dmc->endp.active_list);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ssl != nullptr, mode != Transport::Plain);
    EXPECT_EQ(conn->compress != 0, mode == Transport::Compressed);
    if (mode == Transport::Compressed) {
        EXPECT_NE(dynamic_cast<dm::lib::socket::SslCompressed *>(conn->stream), nullptr);
    }

    dmc_file_t *df = open("/rt/big", O_RDWR | O_CREAT);
    ASSERT_NE(df, nullptr);
    // Writes of uneven sizes, so that pieces start and end inside pages.
    for (size_t at = 0, step = kMiB + 12345; at < size; at += step) {
        const int n = static_cast<int>(std::min(step, size - at));
        ASSERT_EQ(dm_client_file_write(df, data.data() + at, static_cast<int64_t>(at), n), n) << at;
    }
    ASSERT_EQ(close(df), 0);
    EXPECT_TRUE(dm_client_test::read_host_file(host_file("rt/big")) == std::string(data.data(), data.size()));

    df = open("/rt/big", O_RDONLY);
    ASSERT_NE(df, nullptr);
    struct stat st {};
    dm_client_file_stat(df, &st);
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    std::vector<char> back(size);
    for (size_t at = 0, step = 3 * kMiB - 1; at < size; at += step) {
        const int n = static_cast<int>(std::min(step, size - at));
        ASSERT_EQ(dm_client_file_read(df, back.data() + at, static_cast<int64_t>(at), n, nullptr), n) << at;
    }
    EXPECT_TRUE(back == data);

    // At and across the end.
    std::vector<char> tail(1000);
    EXPECT_EQ(dm_client_file_read(df, tail.data(), static_cast<int64_t>(size), 10, nullptr), 0);
    EXPECT_EQ(dm_client_file_read(df, tail.data(), static_cast<int64_t>(size) + 5, 10, nullptr), 0);
    ASSERT_EQ(dm_client_file_read(df, tail.data(), static_cast<int64_t>(size) - 100, 1000, nullptr), 100);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 100, data.end() - 100));
    // Limits.
    std::vector<char> big(DMC_MAX_READ + 1);
    EXPECT_EQ(dm_client_file_read(df, big.data(), 0, DMC_MAX_READ + 1, nullptr), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_client_file_write(df, data.data(), static_cast<int64_t>(DMC_MAX_OFFSET) - 10, 11), DM_ERR_INVALID_LEN);
    EXPECT_TRUE(log_.contains("Invalid Offset: off=70368744177654"));

    // 32 files open at once, and no 33rd.
    for (int i = 1; i < DMC_MAX_FILES; ++i) ASSERT_NE(open("/rt/f" + std::to_string(i), O_RDWR | O_CREAT), nullptr);
    err = 0;
    EXPECT_EQ(dm_client_file_open(dmc, "/rt/one-more", O_RDWR | O_CREAT, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_NOFILES);
    EXPECT_TRUE(log_.contains("dm_client_file_get failed"));
    for (const auto &r : service().requests()) EXPECT_EQ(r.tls, mode != Transport::Plain);
}

INSTANTIATE_TEST_SUITE_P(Transports, DmClientRoundTrip,
                         ::testing::Values(Transport::Plain, Transport::Tls, Transport::Compressed),
                         [](const auto &info) {
                             switch (info.param) {
                             case Transport::Plain: return std::string("Plain");
                             case Transport::Tls: return std::string("Tls");
                             default: return std::string("CompressedTls");
                             }
                         });

// ---- Read-ahead and reservation ----------------------------------------------------------------

// The payload of a raw read request: `length` bytes at `off` of the open file `fh`.
std::string raw_read_request(uint16_t fh, uint64_t off, uint32_t length) {
    dm_msg_hdr_t hdr{};
    hdr.cmd = DM_CMD_READ;
    dm_msg_hdr_set_len(&hdr, length);
    hdr.fh = fh;
    hdr.off = off;
    std::string bytes(DM_MSG_HDR_SIZE, '\0');
    encode_dm_msg_hdr(nullptr, reinterpret_cast<uint8_t *>(bytes.data()), &hdr);
    return bytes;
}

// A peer that opens a file and then sends read after read, reading the replies but never
// acknowledging one, is answered as far as the client's own window goes (256 replies, its open's
// and a refused read's among them) and then closed. A read of more than a page is refused
// before a reply of that size is made.
TEST_F(DmClientTest, APeerThatNeverAcknowledgesIsClosedAtTheClientsWindow) {
    start();
    place("w", dm_client_test::sample_bytes(kPage));
    xcomm_test::RawConn peer = xcomm_test::RawConn::connect_to(appliance_->address(), DMC_DEFAULT_PORT);
    xcomm_test::raw_negotiate_as_client(peer);
    xcomm_test::RawRequests requests;
    dm_open_req_t open{};
    open.hdr.cmd = DM_CMD_OPEN;
    open.flags = dm_open_flags(O_RDONLY);
    std::string open_bytes(DM_OPEN_REQ_SIZE, '\0');
    encode_dm_open_req(nullptr, reinterpret_cast<uint8_t *>(open_bytes.data()), &open);
    peer.write(requests.next(open_bytes + std::string("/w") + '\0'));
    const xcomm_hdr_t open_reply = peer.read_hdr();
    const std::vector<uint8_t> opened = peer.read(xcomm_hdr_payload_len(&open_reply));
    ASSERT_EQ(opened.size(), static_cast<size_t>(DM_OPEN_REQ_SIZE));
    dm_open_req_t answer{};
    decode_dm_open_req(nullptr, opened.data(), &answer);
    ASSERT_EQ(answer.hdr.status, 0);

    peer.write(requests.next(raw_read_request(answer.hdr.fh, 0, 0xFFFFFF)));
    const xcomm_hdr_t refused = peer.read_hdr();
    ASSERT_EQ(xcomm_hdr_payload_len(&refused), static_cast<uint32_t>(DM_MSG_HDR_SIZE));
    dm_msg_hdr_t refused_hdr{};
    decode_dm_msg_hdr(nullptr, peer.read(DM_MSG_HDR_SIZE).data(), &refused_hdr);
    EXPECT_EQ(refused_hdr.status, EINVAL);

    std::vector<uint8_t> burst;
    for (int i = 0; i < 300; ++i) {
        const std::vector<uint8_t> one = requests.next(raw_read_request(answer.hdr.fh, 0, 4096));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    (void)!::send(peer.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(peer.sees_close());
    EXPECT_TRUE(eventually([&] { return service().open_connections() == 0; }));
    size_t served = 0, closed = 0;
    for (const DmRequestRecord &r : requests_of(DM_CMD_READ)) {
        served += r.outcome == "ok" && r.status == 0 ? 1 : 0;
        closed += r.outcome == "unacknowledged" ? 1 : 0;
    }
    EXPECT_EQ(served, 254u);
    EXPECT_EQ(closed, 1u);
    EXPECT_EQ(service().open_files(), 0u);
}

// Sixteen connections that negotiate and then send nothing hold as many connections as the
// service keeps places for: a client beside them is served all the same (an idle one gives up
// its place), the idle ones are closed at the limit for connections without a request, and
// what they did is one summary line in appliance.log, not a line each. The limit holds for the
// client too, from its accept to its first request: 10 s leaves a client on a loaded machine
// (a sanitized build among other tests) the time it takes to send its configuration, where 2 s
// did not always.
TEST_F(DmClientTest, SixteenIdleConnectionsKeepNoClientOutAndEndAtTheLimit) {
    start(dm_config([](appliance::Config &c) { c.unauthenticated_limit = 10; }));
    std::vector<xcomm_test::RawConn> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(xcomm_test::RawConn::connect_to(appliance_->address(), DMC_DEFAULT_PORT));
        xcomm_test::raw_negotiate_as_client(idle.back());
    }
    ASSERT_TRUE(eventually([&] { return service().open_connections() == 16; }));

    ASSERT_NE(connect(), nullptr);
    ASSERT_NO_FATAL_FAILURE(round_trip("/beside/idle", dm_client_test::sample_bytes(3 * kPage + 5)));

    for (xcomm_test::RawConn &conn : idle) EXPECT_TRUE(conn.sees_close());
    const std::string log_path = appliance_->directory() + "/appliance.log";
    client_.reset();
    appliance_->app().stop();
    const std::string log = kestran::test::read_file(log_path);
    const std::string summary = "Data-mover connections (the service has no login) that did not authenticate, in the last ";
    const size_t at = log.find(summary);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t counted = log.find(" s: ", at);
    ASSERT_NE(counted, std::string::npos) << log;
    EXPECT_GE(std::strtoul(log.c_str() + counted + 4, nullptr, 10), 17u) << "the idle ones and the client's";
    EXPECT_EQ(log.find(summary, at + 1), std::string::npos) << "one line, not one each";
}

// Waits (at most two minutes) until `condition` holds, looking every few milliseconds.
bool within_minutes(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The figures of every summary line appliance.log holds for data-mover connections: how many
// ended, and how many of them were closed to make room.
std::vector<std::pair<uint64_t, uint64_t>> data_mover_summaries(const std::string &log) {
    const std::string summary = "Data-mover connections (the service has no login) that did not authenticate, in the last ";
    std::vector<std::pair<uint64_t, uint64_t>> figures;
    for (size_t at = log.find(summary); at != std::string::npos; at = log.find(summary, at + 1)) {
        const size_t counted = log.find(" s: ", at);
        if (counted == std::string::npos) break;
        char *rest = nullptr;
        const uint64_t ended = std::strtoull(log.c_str() + counted + 4, &rest, 10);
        const size_t of_them = log.find("(", static_cast<size_t>(rest - log.c_str()));
        figures.emplace_back(ended, std::strtoull(log.c_str() + of_them + 1, nullptr, 10));
    }
    return figures;
}

// Peers of the data mover that connect again the moment they are dropped, each from an address
// of its own: 48 that negotiate and then hold (more than the service has slots), 100 that stay
// silent, and 300 silent ones, more than it has slots and room for connections waiting for one.
// While they come, the idle rules close their connections (the peers open more than they
// started with), and a client beside them is served: five clients one after another each write
// a file and read it back. The time each took is printed (the slowest of five), not asserted.
// Every connection the peers opened is counted in the service's summary as it ends, closed
// waiting for a slot included (each peer has at most one connection not yet ended when it
// stops), and those closed to make room are counted among those that ended.
TEST_F(DmClientTest, AClientIsServedBesideIdlePeersFromManyAddresses) {
    start();   // the appliance's own limit for a connection without a request: 30 s
    struct Attack {
        const char *name;
        std::vector<kestran::test::PeerShape> peers;
    };
    const std::vector<uint8_t> negotiation_bytes = xcomm_test::hdr_bytes(xcomm_test::client_negotiation());
    const std::string negotiation(negotiation_bytes.begin(), negotiation_bytes.end());
    std::vector<Attack> attacks = {{"48 holders from 48 addresses", {}}, {"100 silent peers from 100 addresses", {}},
                                   {"300 silent peers from 300 addresses", {}}};
    for (const std::string &source : kestran::test::sources_in(205, 48))
        attacks[0].peers.push_back({DMC_DEFAULT_PORT, source, negotiation});
    for (const std::string &source : kestran::test::sources_in(206, 100))
        attacks[1].peers.push_back({DMC_DEFAULT_PORT, source, ""});
    for (const std::string &source : kestran::test::sources_in(207, 300))
        attacks[2].peers.push_back({DMC_DEFAULT_PORT, source, ""});
    const std::vector<char> data = dm_client_test::sample_bytes(kPage + 7);
    uint64_t opened = 0, peers = 0, clients = 0;
    for (const Attack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        kestran::test::ReconnectingPeers attackers(appliance_->address(), attack.peers);
        ASSERT_TRUE(within_minutes([&] { return attackers.opened() >= attack.peers.size() + 32; }));
        double slowest = 0;
        for (int i = 0; i < 5; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            ASSERT_NE(connect(), nullptr);
            ++clients;
            ASSERT_NO_FATAL_FAILURE(round_trip("/beside/" + std::to_string(clients), data));
            client_.reset();
            slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        }
        attackers.stop();
        opened += attackers.opened();
        peers += attack.peers.size();
        printf("beside %s: a client served (created, a file written and read back) within %.2f s at most (of 5); "
               "%lu connections opened by the peers\n",
               attack.name, slowest, static_cast<unsigned long>(attackers.opened()));
    }
    const std::string log_path = appliance_->directory() + "/appliance.log";
    appliance_->app().stop();
    uint64_t ended = 0;
    for (const auto &[all, given_up] : data_mover_summaries(kestran::test::read_file(log_path))) {
        EXPECT_LE(given_up, all) << "a part above its whole";
        ended += all;
    }
    EXPECT_GE(ended + peers, opened + clients) << "connections that ended uncounted";
}

TEST_F(DmClientTest, ReadAheadWindowAsTheServiceSeesIt) {
    start();
    place("ra", dm_client_test::sample_bytes(40 * kPage));   // before the client's connection waits on it
    connect();
    dmc_file_t *df = open("/ra", O_RDONLY);
    ASSERT_NE(df, nullptr);
    std::vector<char> buf(4096);
    // The pages each read asked for; the sync after a read is answered after every request
    // sent before it, so the service's log is complete then.
    size_t seen = 0;
    auto pages_asked = [&](int64_t off) {
        EXPECT_EQ(dm_client_file_read(df, buf.data(), off, 4096, nullptr), 4096) << off;
        EXPECT_EQ(dm_client_file_sync(df), 0);
        std::vector<int64_t> pages;
        auto reads = requests_of(DM_CMD_READ);
        for (size_t i = seen; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].off % kPage, 0u);
            EXPECT_EQ(reads[i].length, static_cast<uint32_t>(kPage));
            pages.push_back(static_cast<int64_t>(reads[i].off) / kPage);
        }
        seen = reads.size();
        return pages;
    };
    std::vector<int64_t> first;
    for (int64_t p = 0; p < 16; ++p) first.push_back(p);
    EXPECT_EQ(pages_asked(0), first) << "the first read asks 16 spans";
    EXPECT_EQ(pages_asked(4096), std::vector<int64_t>{16}) << "each later read one more";
    EXPECT_EQ(pages_asked(kPage), std::vector<int64_t>{17});
    EXPECT_EQ(pages_asked(30 * kPage), std::vector<int64_t>{30}) << "a seek restarts the window";
    EXPECT_EQ(pages_asked(30 * kPage + 4096), std::vector<int64_t>{31});
}

struct ReserveCase {
    uint16_t reserve_mb;
    int first_write;
    uint64_t left;
};

class DmClientReservation : public DmClientTest, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(DmClientReservation, FirstWriteWaitsAndTheReservationNeverWraps) {
    const ReserveCase c = GetParam();
    start(dm_config([&](appliance::Config &config) { config.dm_reserve_mb = c.reserve_mb; }));
    const std::vector<char> data = dm_client_test::sample_bytes(static_cast<size_t>(c.first_write));
    dm_client_t *dmc = connect();
    dmc_file_t *df = open("/reserved", O_RDWR | O_CREAT);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(df->flags & DMC_FILE_RESERVE, DMC_FILE_RESERVE);
    ASSERT_EQ(dm_client_file_write(df, data.data(), 0, c.first_write), c.first_write);
    EXPECT_FALSE(xcomm_endp_has_work(&dmc->endp)) << "the first write waited for its acknowledgements";
    EXPECT_EQ(df->rsv_left, c.left);
    if (c.left >= static_cast<uint64_t>(kMiB)) {
        ASSERT_EQ(dm_client_file_write(df, data.data(), c.first_write, kMiB), kMiB);
        EXPECT_TRUE(xcomm_endp_has_work(&dmc->endp)) << "a write within the reservation does not wait";
        EXPECT_EQ(df->rsv_left, c.left - kMiB);
    }
    EXPECT_EQ(close(df), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DmClientReservation,
                         ::testing::Values(ReserveCase{8, kMiB, 7ull * kMiB}, ReserveCase{8, 8 * kMiB, 0},
                                           ReserveCase{1, 8 * kMiB, 0}));

TEST_F(DmClientTest, WithoutCreateNothingIsReserved) {
    start(dm_config([](appliance::Config &c) { c.dm_reserve_mb = 8; }));
    dm_client_t *dmc = connect();
    place("plain", std::vector<char>(10, 'x'));
    dmc_file_t *df = open("/plain", O_RDWR);
    ASSERT_NE(df, nullptr);
    std::vector<char> data(kMiB, 'y');
    ASSERT_EQ(dm_client_file_write(df, data.data(), 0, kMiB), kMiB);
    EXPECT_TRUE(xcomm_endp_has_work(&dmc->endp));
    EXPECT_EQ(df->rsv_left, 0u);
    EXPECT_EQ(close(df), 0);
    EXPECT_EQ(dm_client_test::read_host_file(host_file("plain")), std::string(data.data(), data.size()));
}

// ---- Errors ------------------------------------------------------------------------------------

TEST_F(DmClientTest, AcknowledgementStatusReachesWriteSyncAndCloseAcrossARead) {
    start();
    const std::vector<char> data = dm_client_test::sample_bytes(2 * kMiB);
    dm_client_t *dmc = connect();
    place("e", data);
    service().add_fault(appliance::parse_dm_fault("4 status 28 times 1"));
    dmc_file_t *df = open("/e", O_RDWR);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dm_client_file_write(df, data.data(), 0, 4096), 4096);
    EXPECT_TRUE(xcomm_endp_has_work(&dmc->endp));
    // The read processes the acknowledgement on its way to its own page; the next, a seek
    // back, sends read requests again.
    std::vector<char> buf(4096);
    ASSERT_EQ(dm_client_file_read(df, buf.data(), kMiB, 4096, nullptr), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + kMiB));
    const size_t reads = requests_of(DM_CMD_READ).size();
    ASSERT_EQ(dm_client_file_read(df, buf.data(), kPage, 4096, nullptr), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + kPage));
    EXPECT_EQ(dm_client_file_sync(df), 28);
    EXPECT_GT(requests_of(DM_CMD_READ).size(), reads);
    EXPECT_EQ(dm_client_file_write(df, data.data(), 8192, 4096), -28);
    EXPECT_EQ(dm_client_file_sync(df), 28);
    EXPECT_EQ(close(df), 28);
}

TEST_F(DmClientTest, AttributesByPathAndByHandle) {
    start();
    dm_client_t *dmc = connect();
    place("x", std::vector<char>(10, 'x'));
    const std::string value(100, 'v');
    EXPECT_EQ(dm_client_set_xattr(dmc, nullptr, "/x", "user.note", value.data(), value.size()), 0);
    std::vector<char> buf(200);
    size_t len = 10;
    EXPECT_EQ(dm_client_get_xattr(dmc, nullptr, "/x", "user.note", buf.data(), &len), DM_STATUS_XATTR_RANGE);
    EXPECT_EQ(len, 100u) << "the size needed";
    len = buf.size();
    ASSERT_EQ(dm_client_get_xattr(dmc, nullptr, "/x", "user.note", buf.data(), &len), 0);
    EXPECT_EQ(std::string(buf.data(), len), value);

    dmc_file_t *df = open("/x", O_RDWR);
    ASSERT_NE(df, nullptr);
    len = buf.size();
    ASSERT_EQ(dm_client_get_xattr(dmc, df, nullptr, "user.note", buf.data(), &len), 0);
    EXPECT_EQ(std::string(buf.data(), len), value);
    EXPECT_EQ(dm_client_set_xattr(dmc, df, nullptr, "user.other", "12", 2), 0);
    len = buf.size();
    ASSERT_EQ(dm_client_get_xattr(dmc, nullptr, "x", "user.other", buf.data(), &len), 0);
    EXPECT_EQ(std::string(buf.data(), len), "12");
    len = buf.size();
    EXPECT_EQ(dm_client_get_xattr(dmc, nullptr, "/x", "user.none", buf.data(), &len), ENODATA);

    // Exactly one of the handle and the name.
    EXPECT_EQ(dm_client_get_xattr(dmc, df, "/x", "user.note", buf.data(), &len), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_client_get_xattr(dmc, nullptr, nullptr, "user.note", buf.data(), &len), DM_ERR_INVALID_ARGS);
    len = 0;
    EXPECT_EQ(dm_client_get_xattr(dmc, nullptr, "/x", "user.note", buf.data(), &len), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_client_set_xattr(dmc, nullptr, std::string(255, 'n').c_str(), "a", "b", 1), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_client_set_xattr(nullptr, nullptr, "/x", "a", "b", 1), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(close(df), 0);
}

enum class Op { Open, Read, WriteClose, Sync, GetXattr, GetXattrSmall, Delete };

struct FaultCase {
    const char *name;
    const char *fault;
    Op op;
    int expected;      // the operation's result; 1: any negative code
    bool connection;   // the connection stays usable
};

class DmClientFault : public DmClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DmClientFault, IsAnErrorAndTheProcessCarriesOn) {
    const FaultCase c = GetParam();
    start();
    // Twice the read-ahead holds the file and every page a faulted request asks for; the
    // default 128 pages would only cost each client of the case the zeroing of 32 MiB.
    setenv("DMC_PAGE_CNT", std::to_string(2 * DMC_READ_AHEAD_PAGES).c_str(), 1);
    const std::vector<char> data = dm_client_test::sample_bytes(kMiB);
    dm_client_t *dmc = connect();
    place("f", data);
    dmc_file_t *df = c.op == Op::Open ? nullptr : open("/f", O_RDWR);
    if (c.op != Op::Open) {
        ASSERT_NE(df, nullptr);
    }
    service().add_fault(appliance::parse_dm_fault(c.fault));
    std::vector<char> buf(8192);
    int rc = 0;
    switch (c.op) {
    case Op::Open: {
        int err = 0;
        EXPECT_EQ(dm_client_file_open(dmc, "/f", O_RDWR, &err), nullptr);
        rc = err;
        break;
    }
    case Op::Read:
        rc = dm_client_file_read(df, buf.data(), 4096, 4096, nullptr);
        break;
    case Op::WriteClose:
        ASSERT_EQ(dm_client_file_write(df, data.data(), 0, 4096), 4096);
        rc = close(df);
        df = nullptr;
        break;
    case Op::Sync:
        rc = dm_client_file_sync(df);
        break;
    case Op::GetXattr:
    case Op::GetXattrSmall: {
        ASSERT_EQ(dm_client_set_xattr(dmc, nullptr, "/f", "user.a", "0123456789", 10), 0);
        size_t len = c.op == Op::GetXattr ? 16 : 4;
        rc = dm_client_get_xattr(dmc, nullptr, "/f", "user.a", buf.data(), &len);
        break;
    }
    case Op::Delete:
        rc = dm_client_delete(dmc, "/f");
        break;
    }
    if (c.expected == 1) {
        EXPECT_LT(rc, 0);
    } else {
        EXPECT_EQ(rc, c.expected);
    }
    service().clear_faults();
    // Later calls answer, on this connection or with the transport's error without it.
    int err = 0;
    dmc_file_t *again = dm_client_file_open(dmc, "/g", O_RDWR | O_CREAT, &err);
    if (c.connection) {
        ASSERT_NE(again, nullptr) << err;
        EXPECT_EQ(dm_client_file_close(again), 0);
    } else {
        EXPECT_EQ(again, nullptr);
        EXPECT_LT(err, 0);
    }
    if (df) close(df);
    // The service serves a new client all the same.
    client_.reset();
    ASSERT_NE(connect(), nullptr);
    ASSERT_NE(open("/h", O_RDWR | O_CREAT), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DmClientFault,
    ::testing::Values(FaultCase{"OpenStatus", "1 status 2", Op::Open, 2, true},
                      FaultCase{"OpenDropped", "1 drop", Op::Open, XCOMM_ERR_DROPPED, false},
                      FaultCase{"OpenShortFixedPart", "1 short_reply 16", Op::Open, DM_ERR_BADMSG, false},
                      FaultCase{"OpenReplyUnderAHeader", "1 short_reply 8", Op::Open, DM_ERR_BADMSG, false},
                      FaultCase{"ReadRequestFromServer", "1 request_cmd3", Op::Open, DM_ERR_BADMSG, false},
                      FaultCase{"WriteRequestFromServer", "1 request_cmd4", Op::Open, DM_ERR_BADMSG, false},
                      FaultCase{"ReadStatus", "3 status 5", Op::Read, -5, true},
                      FaultCase{"ReadPastPage", "3 read_past_page", Op::Read, DM_ERR_BADMSG, false},
                      FaultCase{"ReadReplyUnderAHeader", "3 short_reply 8", Op::Read, DM_ERR_BADMSG, false},
                      FaultCase{"ReadDropped", "3 drop", Op::Read, 1, false},
                      FaultCase{"AckWrongCommand", "4 ack_wrong_cmd", Op::WriteClose, DM_ERR_BADMSG, true},
                      FaultCase{"AckSlotAbove31", "4 ack_bad_id", Op::WriteClose, DM_ERR_BADFILE, true},
                      FaultCase{"AckStatus", "4 status 28", Op::WriteClose, 28, true},
                      FaultCase{"WriteDropped", "4 drop", Op::WriteClose, 1, false},
                      FaultCase{"SyncStatus", "9 status 5", Op::Sync, 5, true},
                      FaultCase{"SyncDropped", "9 drop", Op::Sync, XCOMM_ERR_DROPPED, false},
                      FaultCase{"GetXattrShortFixedPart", "11 short_reply 16", Op::GetXattr, DM_ERR_BADMSG, false},
                      FaultCase{"GetXattrLengthMismatch", "11 short_reply 22", Op::GetXattr, DM_ERR_BADMSG, false},
                      FaultCase{"GetXattrValueBeyondBuffer", "11 ignore_capacity", Op::GetXattrSmall, DM_ERR_BADMSG, false},
                      FaultCase{"GetXattrStatus", "11 status 61", Op::GetXattr, 61, true},
                      FaultCase{"DeleteStatus", "7 status 13", Op::Delete, 13, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DmClientTest, CorruptedPageFailsTheReadAndIsFetchedAnew) {
    lib_set_data_checksums(1);
    start();
    const std::vector<char> data = dm_client_test::sample_bytes(kMiB);
    dm_client_t *dmc = connect();
    place("c", data);
    dmc_file_t *df = open("/c", O_RDWR);
    ASSERT_NE(df, nullptr);
    std::vector<char> buf(4096);
    unsigned char digest[16] = {};
    ASSERT_EQ(dm_client_file_read(df, buf.data(), 0, 4096, digest), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
    unsigned char expected[16];
    md5_buffer(data.data(), 4096, expected);
    EXPECT_EQ(memcmp(digest, expected, 16), 0);

    // A byte changes in the cached page between its arrival and the next read.
    pcache_ent_t *pce = pcache_lookup_page(dmc->pc, df->f, 0, 1, PCACHE_WHOLE_PAGE);
    ASSERT_NE(pce, nullptr);
    pce->data[100] ^= 0x5A;
    pcache_freepg(dmc->pc, pce, 0);
    ost_mutex_unlock(&pce->mutex);
    EXPECT_LT(dm_client_file_read(df, buf.data(), 0, 4096, nullptr), 0);
    EXPECT_TRUE(log_.contains("md5 digest did not match"));
    ASSERT_EQ(dm_client_file_read(df, buf.data(), 0, 4096, nullptr), 4096) << "the page is fetched anew";
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));

    // One's own writes into a cached page read back.
    const std::string mine(300, 'm');
    ASSERT_EQ(dm_client_file_write(df, mine.data(), 200, static_cast<int>(mine.size())), 300);
    ASSERT_EQ(dm_client_file_read(df, buf.data(), 0, 4096, nullptr), 4096);
    EXPECT_EQ(std::string(buf.data() + 200, 300), mine);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 200, data.begin()));
    EXPECT_EQ(close(df), 0);
}

TEST_F(DmClientTest, ReadOfAPageWrittenInPartFetchesTheRest) {
    start();
    const std::vector<char> data = dm_client_test::sample_bytes(4 * kPage);
    connect();
    place("w", data);
    dmc_file_t *df = open("/w", O_RDWR);
    ASSERT_NE(df, nullptr);
    // Each write makes its page, holding only the written bytes of the file: at the page's
    // start, and inside a page, with bytes before it the client has never seen.
    const std::string mine(100, 'w');
    ASSERT_EQ(dm_client_file_write(df, mine.data(), 0, 100), 100);
    ASSERT_EQ(dm_client_file_write(df, mine.data(), kPage + 1000, 100), 100);
    std::vector<char> buf(4096);
    ASSERT_EQ(dm_client_file_read(df, buf.data(), 0, 4096, nullptr), 4096);
    EXPECT_EQ(std::string(buf.data(), 100), mine);
    EXPECT_TRUE(std::equal(buf.begin() + 100, buf.end(), data.begin() + 100));
    ASSERT_EQ(dm_client_file_read(df, buf.data(), kPage, 4096, nullptr), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, data.begin() + kPage));
    EXPECT_EQ(std::string(buf.data() + 1000, 100), mine);
    EXPECT_TRUE(std::equal(buf.begin() + 1100, buf.end(), data.begin() + kPage + 1100));
    EXPECT_EQ(close(df), 0);
}

TEST_F(DmClientTest, DeleteRemovesTheShadowPathUpToTheShadowDirectoryOnly) {
    start();
    dm_client_t *dmc = connect();
    const std::string shadow = shadow_.root() + "/shadow";
    const std::string mine = shadow + "/" + std::to_string(getpid());
    fs::create_directories(mine + "/a");
    kestran::test::write_file(mine + "/a/b", "local");
    place("a/b", std::vector<char>(5, 'r'));
    EXPECT_EQ(dm_client_delete(dmc, "/a/b"), 0);
    EXPECT_FALSE(fs::exists(mine + "/a/b"));
    EXPECT_FALSE(fs::exists(mine + "/a"));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::is_directory(shadow));
    EXPECT_FALSE(fs::exists(host_file("a/b")));

    // A name climbing out of the shadow directory touches nothing here; the service refuses it.
    kestran::test::write_file(shadow_.root() + "/x", "keep");
    fs::create_directories(mine);
    EXPECT_EQ(dm_client_delete(dmc, "/../../x"), EINVAL);
    EXPECT_TRUE(fs::exists(shadow_.root() + "/x"));
    EXPECT_TRUE(fs::exists(mine));
    auto deletes = requests_of(DM_CMD_DELETE);
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[1].name, "/../../x");
}

}  // namespace
