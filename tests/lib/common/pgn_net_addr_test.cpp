// The client's host name: resolution through the object's hints and name flags, the
// resolver's errors as exception texts, and the injectable source the identification uses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "inc/common/pgn_net_addr.h"

namespace pgn::net {
namespace {

// Checks the address object from construction through resolving to naming, then the host name
// functions built beside it. Resolving fills the object's result list according to its hints, and
// naming reads that list using the name flags. Numeric loopback addresses keep these tests
// independent of any name server.
TEST(NetAddr, ConstructorsFillOnlyTheirFields) {
    auto addr = std::make_shared<net_addr_t>(NI_NUMERICHOST, AI_CANONNAME, AF_INET,
                                             SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(addr->result, nullptr);
    EXPECT_EQ(addr->name_flags, NI_NUMERICHOST);
    EXPECT_EQ(addr->hints.ai_flags, AI_CANONNAME);
    EXPECT_EQ(addr->hints.ai_family, AF_INET);
    EXPECT_EQ(addr->hints.ai_socktype, SOCK_STREAM);
    EXPECT_EQ(addr->hints.ai_protocol, IPPROTO_TCP);
    EXPECT_EQ(addr->hints.ai_addr, nullptr);

    net_addr_t empty;
    EXPECT_EQ(empty.result, nullptr);
    EXPECT_EQ(empty.name_flags, 0);
    EXPECT_EQ(empty.hints.ai_flags, 0);
}

TEST(NetAddr, TakesOverAnAddressList) {
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *list = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &list), 0);
    net_addr_t addr(list);
    // The constructor takes the list over and clears the caller's pointer, so the test must not
    // free it.
    EXPECT_EQ(list, nullptr);
    ASSERT_NE(addr.result, nullptr);
    // Without this flag name_info could return a name from reverse lookup, such as localhost, in
    // place of the digits.
    addr.name_flags = NI_NUMERICHOST;
    EXPECT_EQ(name_info(addr), "127.0.0.1");
}

TEST(NetAddr, ResolvesAndNamesTheFirstAddress) {
    net_addr_t addr(NI_NUMERICHOST, AI_NUMERICHOST, AF_INET, 0, 0);
    resolve("127.0.0.3", addr);
    ASSERT_NE(addr.result, nullptr);
    EXPECT_EQ(name_info(addr), "127.0.0.3");
    resolve("127.0.0.4", addr);   // a second resolve replaces the list
    EXPECT_EQ(name_info(addr), "127.0.0.4");
}

TEST(NetAddr, ResolverFailureCarriesTheResolversText) {
    // AI_NUMERICHOST forbids name lookup, so a text that is no address fails with EAI_NONAME at
    // once, whatever the network.
    net_addr_t addr(0, AI_NUMERICHOST, AF_UNSPEC, 0, 0);
    try {
        resolve("not-a-number.invalid", addr);
        FAIL() << "resolve did not throw";
    } catch (const std::runtime_error &e) {
        std::string expected = std::string("Failed to get address info: ") +
                               gai_strerror(EAI_NONAME) + " | Errno: ";
        // Searching backwards from position 0 makes this a prefix test; the errno part that
        // follows may vary.
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
    EXPECT_EQ(addr.result, nullptr);
}

TEST(NetAddr, LocalHostNameIsTheSystemName) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    EXPECT_EQ(local_host_name(), std::string(name));
}

TEST(NetAddr, ClientHostNameComesFromAnInstalledSource) {
    set_client_host_name_source([] { return std::string("db2host.example.test"); });
    EXPECT_EQ(client_host_name(), "db2host.example.test");
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // The source's exception must reach the caller.
    set_client_host_name_source([]() -> std::string { throw std::runtime_error("no name"); });
    EXPECT_THROW(client_host_name(), std::runtime_error);
    // The source is process-wide, so it is removed before other tests run.
    set_client_host_name_source(nullptr);
}

}  // namespace

}  // namespace pgn::net
