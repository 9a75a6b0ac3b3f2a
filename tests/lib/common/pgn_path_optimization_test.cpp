// Path optimisation's pure parts: the candidate order, identifier text and the blacklist's
// exact match. The moves themselves run against two test appliances in the e2e tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inc/common/pgn_path_optimization.h"

namespace {

mi_server_address row(const char *address, uint64_t preference, uint64_t cost) {
    return mi_server_address{const_cast<char *>(address), preference, cost};
}

struct OrderCase {
    const char *tie;
    mi_server_address x, y;
    bool x_first, y_first;
};

TEST(PathOptimization, CandidateOrder) {
    const OrderCase cases[] = {
        // A higher preference wins whatever the costs.
        {"", row("10.0.0.1", 5, 100), row("10.0.0.2", 4, 0), true, false},
        // Equal preference: the lower cost wins.
        {"", row("10.0.0.1", 5, 1), row("10.0.0.2", 5, 2), true, false},
        // Numbers compare unsigned: the largest value is the highest preference.
        {"", row("10.0.0.1", UINT64_MAX, 0), row("10.0.0.2", 1, 0), true, false},
        {"", row("10.0.0.1", 1, UINT64_MAX), row("10.0.0.2", 1, 0), false, true},
        // Equal in both numbers: the tie text comes first, and without one there is no order.
        {"10.0.0.2", row("10.0.0.1", 5, 1), row("10.0.0.2", 5, 1), false, true},
        {"", row("10.0.0.1", 5, 1), row("10.0.0.2", 5, 1), false, false},
        {"10.0.0.9", row("10.0.0.1", 5, 1), row("10.0.0.2", 5, 1), false, false},
        // The tie text never beats better numbers.
        {"10.0.0.2", row("10.0.0.1", 5, 1), row("10.0.0.2", 5, 2), true, false},
    };
    for (const OrderCase &c : cases) {
        apo_candidate_before before(c.tie);
        EXPECT_EQ(before(c.x, c.y), c.x_first) << c.x.address << " vs " << c.y.address << " tie '" << c.tie << "'";
        EXPECT_EQ(before(c.y, c.x), c.y_first) << c.y.address << " vs " << c.x.address << " tie '" << c.tie << "'";
    }
}

TEST(PathOptimization, SortingPutsThePrimaryFirstAmongEquals) {
    std::vector<mi_server_address> rows = {row("10.0.0.3", 5, 1), row("10.0.0.4", 9, 7), row("10.0.0.1", 5, 1),
                                           row("10.0.0.2", 5, 0)};
    std::sort(rows.begin(), rows.end(), apo_candidate_before("10.0.0.1"));
    std::vector<std::string> order;
    for (const auto &r : rows) order.push_back(r.address);
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.4", "10.0.0.2", "10.0.0.1", "10.0.0.3"}));
}

TEST(PathOptimization, IdentityText) {
    EXPECT_EQ(apo_identity_text({}), "<empty ID>");
    EXPECT_EQ(apo_identity_text({0x00}), "00");
    EXPECT_EQ(apo_identity_text({0x0a, 0xbc, 0xff, 0x10}), "0ABCFF10");
}

TEST(PathOptimization, BlacklistMatchesWholeAddressesOnly) {
    apo_set_blacklist("10.0.0.1, 192.168.1.10");
    EXPECT_TRUE(apo_is_blacklisted("10.0.0.1"));
    EXPECT_TRUE(apo_is_blacklisted("192.168.1.10"));
    for (const char *other : {"10.0.0.10", "10.0.0.", "192.168.1.1", " 10.0.0.1", ""})
        EXPECT_FALSE(apo_is_blacklisted(other)) << "'" << other << "'";
    apo_set_blacklist("*");
    EXPECT_FALSE(apo_is_blacklisted("10.0.0.1")) << "'*' turns optimisation off; it matches no address";
    EXPECT_TRUE(apo_is_blacklisted("*"));
    apo_set_blacklist("");
    EXPECT_FALSE(apo_is_blacklisted(""));
}

}  // namespace
