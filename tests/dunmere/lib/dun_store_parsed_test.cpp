// tests/dunmere/lib/dun_store_parsed_test.cpp: the parsed store on a real pool.
#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace store_parsed_test {
namespace {

class StoreParsedTest : public StoreParsedFixture {};

TEST_F(StoreParsedTest, FixtureParsesIntoSmallBlocklets) {
    ParsedStream stream;
    parse_random(&stream, 1 << 20, 7);
    ASSERT_GT(stream.blocklets.size(), 256u);
    uint64_t total = 0;
    for (const dun_parsed_blocklet_t &b : stream.blocklets) {
        EXPECT_LE(b.length, 4096u);
        total += b.unfiltered_length;
    }
    EXPECT_EQ(total, stream.data.size());
}

}  // namespace
}  // namespace store_parsed_test
