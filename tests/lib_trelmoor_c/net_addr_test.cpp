// Network and socket addresses: resolution without name lookups for numeric hosts, text
// forms, comparison, prefix matching and the listening choice of IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

using net_test::Error;

namespace {

// unique_ptr does not call its deleter for a null pointer, so wrapping the null result of a failed
// resolution is harmless.
struct NetAddrDeleter {
    void operator()(trm_net_addr_t *a) const {
        if (a != nullptr) trm_net_addr_destroy(a);
    }
};
using NetAddr = std::unique_ptr<trm_net_addr_t, NetAddrDeleter>;

// Same pattern for socket addresses. The tests that expect success wrap the raw pointer before
// their first ASSERT, so an early return still releases the address.
struct SockAddrDeleter {
    void operator()(trm_socket_addr_t *a) const {
        if (a != nullptr) trm_socket_addr_destroy(a);
    }
};
using SockAddr = std::unique_ptr<trm_socket_addr_t, SockAddrDeleter>;

// With names left false only numeric hosts are accepted. A failure is recorded without ending the
// test and gives an empty pointer, which is why callers assert on the result before they use it.
NetAddr resolve(const char *host, bool names = false) {
    trm_net_addr_t *raw = nullptr;
    Error error = trm_net_addr_resolve(host, 0, names, &raw);
    EXPECT_FALSE(error) << host << ": " << error.text();
    return NetAddr(raw);
}

std::string net_text_of(const trm_net_addr_t *address) {
    rope_t *rope = rope_create(nullptr);
    Error error = trm_net_addr_to_text(address, TRM_NET_ADDR_NUMERIC, rope);
    EXPECT_FALSE(error) << error.text();
    // The text is copied into the string before the rope that holds it is destroyed.
    std::string text = rope_get_data(rope);
    rope_destroy(rope);
    return text;
}

// A resolver that records what it was asked and answers through getaddrinfo.
struct RecordingResolver {
    // The hooks are plain functions without a context argument, so the record has to live in
    // static storage. It outlasts each recorder, hence the clear in the constructor.
    static std::vector<int> &flags() {
        static std::vector<int> f;
        return f;
    }
    static int resolve(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
        // Stored before the call is forwarded, so a question that fails is recorded as well.
        flags().push_back(hints->ai_flags);
        return getaddrinfo(host, service, hints, result);
    }
    // Counterpart of resolve: lists made by getaddrinfo have to be released by freeaddrinfo.
    static void release(addrinfo *list) { freeaddrinfo(list); }
    RecordingResolver() {
        flags().clear();
        trm_socket_addr_set_resolver(&resolve, &release);
    }
    // The hooks are set for the whole process, so they are taken out again here; otherwise later
    // tests would keep running through the recorder.
    ~RecordingResolver() { trm_socket_addr_set_resolver(nullptr, nullptr); }
};

}  // namespace

TEST(NetAddr, NumericResolutionAndText) {
    NetAddr v4 = resolve("127.0.0.1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(trm_net_addr_get_family(v4.get()), AF_INET);
    EXPECT_EQ(net_text_of(v4.get()), "127.0.0.1");

    NetAddr v6 = resolve("::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(trm_net_addr_get_family(v6.get()), AF_INET6);
    EXPECT_EQ(net_text_of(v6.get()), "::1");
}

TEST(NetAddr, NamesAreRefusedWhenOnlyNumericIsAllowed) {
    // "localhost" resolves by name; without names it must fail at once, which shows that no
    // name lookup took place.
    trm_net_addr_t *raw = nullptr;
    Error error = trm_net_addr_resolve("localhost", 0, false, &raw);
    ASSERT_TRUE(error);
    EXPECT_EQ(raw, nullptr);
    // EAI_NONAME is getaddrinfo's answer to a host that is not numeric when only numeric ones are
    // allowed.
    EXPECT_EQ(error.code(), EAI_NONAME) << error.text();
    EXPECT_EQ(error.entries().back(), "Error resolving address \"localhost\".");

    // The same name resolves once names are allowed, so the refusal above came from the flag and
    // not from a machine that doesn't know the name.
    NetAddr named = resolve("localhost", true);
    ASSERT_TRUE(named);
}

TEST(NetAddr, NormaliseGivesTheNumericText) {
    struct Case {
        const char *in;
        bool ok;
        const char *out;
        int32_t family;
    };
    // "127.1" is the old short IPv4 form in which the last number fills the remaining bytes,
    // giving 127.0.0.1. Five parts fit no form and are refused. For refused inputs the text and
    // family columns are not compared.
    for (const Case &c : {Case{"127.1", true, "127.0.0.1", AF_INET}, Case{"0:0::0001", true, "::1", AF_INET6},
                          Case{"10.1.2.3", true, "10.1.2.3", AF_INET}, Case{"localhost", false, "", 0},
                          Case{"1.2.3.4.5", false, "", 0}}) {
        rope_t *rope = rope_create(nullptr);
        int32_t family = 0;
        EXPECT_EQ(trm_net_addr_normalise(c.in, rope, &family), c.ok) << c.in;
        if (c.ok) {
            EXPECT_STREQ(rope_get_data(rope), c.out) << c.in;
            EXPECT_EQ(family, c.family) << c.in;
        }
        rope_destroy(rope);
    }
}

TEST(NetAddr, CompareLooksAtFamilyAndAddressBytes) {
    NetAddr a = resolve("10.1.2.3");
    NetAddr b = resolve("10.1.2.3");
    NetAddr c = resolve("10.1.2.4");
    NetAddr d = resolve("::ffff:10.1.2.3");
    EXPECT_TRUE(trm_net_addr_compare(a.get(), b.get()));
    EXPECT_FALSE(trm_net_addr_compare(a.get(), c.get()));
    EXPECT_FALSE(trm_net_addr_compare(a.get(), d.get()));   // another family
}

TEST(NetAddr, LocalNameIsNotEmpty) {
    rope_t *rope = rope_create(nullptr);
    // The error is only printed if the length check fails; it is not itself a failure.
    Error error = trm_net_addr_local(rope);
    // Whether the host's own name resolves depends on the machine; a name comes back either way.
    EXPECT_GT(rope_get_length(rope), 0u) << error.text();
    rope_destroy(rope);
}

// One row of the filter table. A row can expect a match and an error together, because elements
// before the fault, or the faulty one itself, may already have matched.
struct FilterCase {
    const char *address;
    const char *filter;
    bool match;
    int32_t code;          // 0: no error
    const char *message;   // the error's last entry
};

class NetAddrFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(NetAddrFilter, Matches) {
    const FilterCase &c = GetParam();
    NetAddr address = resolve(c.address);
    ASSERT_TRUE(address);
    // Starts as the opposite of what the row expects, so the parser has to write the result
    // itself, in the error rows too.
    bool match = !c.match;
    Error error = trm_net_addr_filter_parse(address.get(), c.filter, &match);
    EXPECT_EQ(match, c.match) << c.address << " against " << c.filter;
    EXPECT_EQ(error.code(), c.code) << error.text();
    // Rows without an error have an empty message, which is never compared.
    if (c.code != 0) {
        EXPECT_EQ(error.entries().back(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetAddrFilter,
    ::testing::Values(
        FilterCase{"10.1.2.77", "10.1.2.*", true, 0, ""}, FilterCase{"10.1.3.77", "10.1.2.*", false, 0, ""},
        FilterCase{"10.1.200.3", "10.1.0.0/16", true, 0, ""}, FilterCase{"10.2.0.3", "10.1.0.0/16", false, 0, ""},
        // A width stays in force for the later elements of the list.
        FilterCase{"192.168.7.9", "10.1.0.0/16,192.168.1.5", true, 0, ""},
        FilterCase{"192.168.7.9", "192.168.1.5,10.1.0.0/16", false, 0, ""},
        FilterCase{"192.0.7.9", "10.0.0.0/8,192.168.1.5", true, 0, ""},
        FilterCase{"192.168.1.5", "10.0.0.0/8,192.168.1.5/32", true, 0, ""},
        FilterCase{"10.9.9.9", "*", true, 0, ""}, FilterCase{"::1", "*", true, 0, ""},
        FilterCase{"10.0.0.1", "10.0.0.1", true, 0, ""}, FilterCase{"10.0.0.1", "0.0.0.0/0", true, 0, ""},
        FilterCase{"10.1.2.3", "*.*.*.3", true, 0, ""}, FilterCase{"10.1.2.130", "10.1.2.0/25", false, 0, ""},
        // Elements of the other family are ignored.
        FilterCase{"fe80::1", "10.0.0.1", false, 0, ""}, FilterCase{"10.0.0.1", "fe80::1", false, 0, ""},
        FilterCase{"10.0.0.1", "fe80::1,10.0.0.1", true, 0, ""},
        FilterCase{"::1", "::1", true, 0, ""}, FilterCase{"::2", "::1", false, 0, ""},
        FilterCase{"fe80::abcd", "fe80::1/64", true, 0, ""}, FilterCase{"fe81::abcd", "fe80::1/64", false, 0, ""},
        FilterCase{"2001:db8:7::5", "2001:db8::/32", true, 0, ""},
        FilterCase{"2001:db9::5", "2001:db8::/32", false, 0, ""},
        FilterCase{"2001:db8::5", "2001:DB8:*:*:*:*:*:5", true, 0, ""},
        FilterCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true, 0, ""},
        // Faults.
        FilterCase{"10.0.0.1", "10.0.0.1,,10.0.0.2", false, TRM_ERROR_WRONG_KIND,
                   "Error parsing filters.  Check for double commas"},
        FilterCase{"10.0.0.1", ",10.0.0.1", false, TRM_ERROR_WRONG_KIND,
                   "Error parsing filters.  Check for double commas"},
        FilterCase{"10.0.0.1", "", false, TRM_ERROR_WRONG_KIND, "Error parsing filters.  Check for double commas"},
        FilterCase{"10.0.0.1", "10.0.0.256", false, -1, "IPv4 field value is greater than 255."},
        FilterCase{"10.0.0.1", "10.0.0.0/33", false, -1, "Mask /width value is greater than 32."},
        FilterCase{"::1", "::1/129", false, -1, "Mask /width value is greater than 128."},
        FilterCase{"::1", "1:2:3", false, TRM_ERROR_ADDRESS,
                   "Error Parsing address: Missing :: from shorthand IPv6 address"},
        FilterCase{"::1", "::10000", false, -1, "IPv6 field value is greater than 0xFFFF."},
        FilterCase{"10.0.0.1", "10.0.0", false, -1, "Expecting \".\" (to complete \".\")."},
        FilterCase{"10.0.0.1", "10.0.0.1x", true, -1, "Expecting EOS or comma."},   // matched before the check
        FilterCase{"10.0.0.1", "10.x.0.1", false, -1, "Expecting a decimal digit."},
        // A parse error keeps what the elements before it found.
        FilterCase{"10.0.0.1", "10.0.0.1,10.0.0.999", true, -1, "IPv4 field value is greater than 255."}));

TEST(SocketAddr, NumericHostIsResolvedWithoutANameLookup) {
    // Declared before the address on purpose: locals are destroyed in reverse order, so the
    // address is released while the recorder's hooks are still installed.
    RecordingResolver recorder;
    trm_socket_addr_t *raw = nullptr;
    Error error = trm_socket_addr_connect("127.0.0.1", 1062, &raw);
    SockAddr address(raw);
    ASSERT_FALSE(error) << error.text();
    // One question, and it asked for a numeric host only.
    ASSERT_EQ(RecordingResolver::flags().size(), 1u);
    EXPECT_TRUE(RecordingResolver::flags()[0] & AI_NUMERICHOST);
    EXPECT_EQ(net_test::host_text(address.get()), "127.0.0.1");
    uint16_t port = 0;
    Error port_error = trm_socket_addr_port(address.get(), &port);
    EXPECT_FALSE(port_error);
    // The port comes back in host byte order, as it was passed in.
    EXPECT_EQ(port, 1062);
    EXPECT_EQ(trm_socket_addr_get_family(address.get()), AF_INET);
    EXPECT_EQ(trm_socket_addr_get_type(address.get()), SOCK_STREAM);
}

TEST(SocketAddr, NameIsLookedUpOnlyAfterTheNumericAttemptFails) {
    RecordingResolver recorder;
    trm_socket_addr_t *raw = nullptr;
    Error error = trm_socket_addr_connect("localhost", 80, &raw);
    SockAddr address(raw);
    ASSERT_FALSE(error) << error.text();
    // A name costs two questions: the numeric attempt, which fails, and then the real lookup. The
    // order of the recorded flags below proves which came first.
    ASSERT_EQ(RecordingResolver::flags().size(), 2u);
    EXPECT_TRUE(RecordingResolver::flags()[0] & AI_NUMERICHOST);
    EXPECT_FALSE(RecordingResolver::flags()[1] & AI_NUMERICHOST);
}

TEST(SocketAddr, UnresolvableHostNamesTheHost) {
    trm_socket_addr_t *raw = nullptr;
    // The top-level domain "invalid" is reserved and never registered, so this lookup can't
    // succeed by chance.
    Error error = trm_socket_addr_connect("no-such-host.invalid", 80, &raw);
    ASSERT_TRUE(error);
    EXPECT_EQ(raw, nullptr);
    const auto entries = error.entries();
    // Guards the front and back checks. Entries run from the innermost cause to the outermost
    // context, so the host is named in the last one; those in between are left open.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.front(), "Internal reference #F537B4C2.");
    EXPECT_EQ(entries.back(), "Error creating socket address \"no-such-host.invalid\".");
}

TEST(SocketAddr, ListeningOnAnyAddressPrefersIPv6) {
    trm_socket_addr_t *raw = nullptr;
    Error error = trm_socket_addr_listen("*", 0, &raw);
    SockAddr address(raw);
    ASSERT_FALSE(error) << error.text();
    bool has_v6 = false;
    // Goes through the whole list, because an IPv6 entry has to win even when the resolver puts an
    // IPv4 one ahead of it.
    for (const addrinfo *entry = address->list; entry != nullptr; entry = entry->ai_next) {
        has_v6 = has_v6 || entry->ai_family == AF_INET6;
    }
    // Which families the resolver offers depends on the machine's configured addresses.
    EXPECT_EQ(trm_socket_addr_get_family(address.get()), has_v6 ? AF_INET6 : AF_INET);
}

TEST(SocketAddr, MappedIPv4FromTheSystemBecomesIPv4) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // A sockaddr holds its port in network byte order, while the accessor below is expected to
    // return 4321 in host order.
    mapped.sin6_port = htons(4321);
    inet_pton(AF_INET6, "::ffff:127.0.3.4", &mapped.sin6_addr);
    trm_socket_addr_t *raw = nullptr;
    Error error = trm_socket_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&mapped), sizeof mapped, &raw);
    SockAddr address(raw);
    ASSERT_FALSE(error) << error.text();
    // The mapped form carries the IPv4 address in its last four bytes. The conversion has to
    // change the family as well as the text, and keep the port.
    EXPECT_EQ(trm_socket_addr_get_family(address.get()), AF_INET);
    EXPECT_EQ(net_test::host_text(address.get()), "127.0.3.4");
    uint16_t port = 0;
    Error port_error = trm_socket_addr_port(address.get(), &port);
    EXPECT_EQ(port, 4321);
}

TEST(SocketAddr, PrefixMatchTable) {
    struct Case {
        const char *a;
        const char *b;
        // Number of leading bits that have to agree. 255 is more than either family has and asks
        // for the whole address; 0 lets any two IPv4 addresses match.
        uint32_t bits;
        bool match;
    };
    // Worked rows: third bytes 2 and 3 are 00000010 and 00000011. A width of 22 covers their top
    // six bits, which agree, while 24 covers all eight and fails. At 25 bits the top bit of the
    // last byte counts too: 3 and 127 both have it clear, 130 has it set.
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", 255, true},      {"10.1.2.3", "10.1.2.4", 255, false},
        {"10.1.2.3", "10.1.2.4", 24, true},       {"10.1.2.3", "10.1.3.3", 24, false},
        {"10.1.2.3", "10.1.3.3", 22, true},       {"10.1.2.3", "192.168.0.1", 0, true},
        {"10.1.2.3", "10.1.2.130", 25, false},    {"10.1.2.3", "10.1.2.127", 25, true},
        {"fe80::1", "fe80::abcd", 64, true},      {"fe80::1", "fe81::1", 64, false},
        {"::ffff:10.1.2.3", "10.1.2.3", 255, true}, {"::ffff:10.1.2.3", "10.1.2.9", 24, true},
        {"fe80::1", "10.1.2.3", 0, false},   // not a mapped address: never matches IPv4
    };
    for (const Case &c : cases) {
        trm_socket_addr_t *a = nullptr;
        trm_socket_addr_t *b = nullptr;
        // Both sides get the same port, so only the addresses can tell them apart.
        Error ea = trm_socket_addr_connect(c.a, 1, &a);
        Error eb = trm_socket_addr_connect(c.b, 1, &b);
        // Ownership is taken before the check below, so a skipped row still releases whichever
        // side did resolve.
        SockAddr pa(a), pb(b);
        if (ea || eb) {
            // AI_ADDRCONFIG hides IPv6 on machines without an IPv6 address of their own.
            continue;
        }
        EXPECT_EQ(trm_socket_addr_match(a, b, c.bits), c.match) << c.a << " " << c.b << " /" << c.bits;
        if (c.bits == 255) {
            EXPECT_EQ(trm_socket_addr_equal(a, b), c.match);
        }
    }
}
