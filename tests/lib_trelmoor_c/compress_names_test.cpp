// The catalog of compression names: each use's names in its order, its text, and every spelling
// it takes or refuses. These are what peers and stored configurations rely on: a change here is
// a change of the wire or of what a configuration file may say.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_names.h"

namespace {

// One row of the catalog: a use and what it must list, print, accept and refuse. A null text marks
// a use whose joined text is not pinned.
struct UseCase {
    const char *what;
    compress_names_use use;
    std::vector<std::string> names;   // in the use's order
    const char *text;
    std::vector<std::string> taken;   // spellings the use takes besides its names
    std::vector<std::string> refused;
};
// GoogleTest finds this by argument-dependent lookup and prints the description for a failing row
// instead of dumping the struct's bytes.
void PrintTo(const UseCase &c, std::ostream *out) { *out << c.what; }

class CompressNameCatalog : public ::testing::TestWithParam<UseCase> {};

TEST_P(CompressNameCatalog, KeepsItsNamesOrderTextAndSpellings) {
    const UseCase &c = GetParam();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < compress_names_count(c.use); ++i) names.push_back(compress_names_at(c.use, i));
    EXPECT_EQ(names, c.names);
    // The index equal to the count is the first one outside the list and must give null, so a walk
    // that runs one step too far gets no name.
    EXPECT_EQ(compress_names_at(c.use, compress_names_count(c.use)), nullptr);
    if (c.text != nullptr) EXPECT_STREQ(compress_names_text(c.use), c.text);
    for (const std::string &name : c.names) {
        // No named algorithm has the number 99, so a call that returns true without storing its
        // result fails the comparison below.
        uint32_t algorithm = 99;
        EXPECT_TRUE(compress_names_accepts(c.use, name.c_str(), &algorithm)) << name;
        // "*" stands for no single algorithm and is reported as COMPRESS_UNKNOWN; each other name
        // must give the number compress_type_from_name gives.
        EXPECT_EQ(algorithm, name == "*" ? COMPRESS_UNKNOWN : compress_type_from_name(name.c_str())) << name;
    }
    // The algorithm pointer is optional: with null, the call just answers yes or no.
    for (const std::string &name : c.taken) EXPECT_TRUE(compress_names_accepts(c.use, name.c_str(), nullptr)) << name;
    for (const std::string &name : c.refused) EXPECT_FALSE(compress_names_accepts(c.use, name.c_str(), nullptr)) << name;
}

// Never offered, chosen or configurable, whatever the case.
const std::vector<std::string> kNeverOnTheLink = {"Playback LZ", "Playback LZJB", "Toofast", "LZ", "toofast"};

// Takes the first list by value and appends to that copy, so the shared kNeverOnTheLink list stays
// as it is for the next row.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The uses differ in order and in strictness. Lookup and the store field take other letter cases,
// while the client's choice, the server's offer and the appliance setting refuse "lzjb". The store
// field holds one name, so "LZJB,GZip" is refused.
INSTANTIATE_TEST_SUITE_P(
    Uses, CompressNameCatalog,
    ::testing::Values(
        UseCase{"lookup",
                COMPRESS_NAMES_LOOKUP,
                {"None", "Null", "RLC", "GZip", "BZip2", "FastGZip", "LZ", "LZJB", "Playback LZ", "Playback LZJB",
                 "Toofast"},
                nullptr,
                {"none", "NULL", "rlc", "gzip", "BZIP2", "fastgzip", "lz", "lzjb", "PLAYBACK lz", "playback LZJB",
                 "TOOFAST"},
                {"*", "", "Zip", "LZJB ", " LZJB", "Playback  LZ", "PlaybackLZJB"}},
        UseCase{"a client's choice",
                COMPRESS_NAMES_CHOICE,
                {"LZJB", "FastGZip", "GZip", "BZip2", "RLC", "None", "Null"},
                nullptr,
                {},
                with({"lzjb", "GZIP", "none", "*", ""}, kNeverOnTheLink)},
        UseCase{"a server's offer for *",
                COMPRESS_NAMES_OFFER,
                {"None", "RLC", "BZip2", "FastGZip", "GZip", "LZJB"},
                "None,RLC,BZip2,FastGZip,GZip,LZJB",
                {},
                with({"Null", "*", "lzjb"}, kNeverOnTheLink)},
        UseCase{"a store server's Compression field",
                COMPRESS_NAMES_STORE_CONFIG,
                {"None", "BZip2", "FastGZip", "GZip", "LZJB", "RLC", "*"},
                "None,BZip2,FastGZip,GZip,LZJB,RLC,*",
                {"none", "BZIP2", "fastgzip", "gzip", "lzjb", "rlc"},
                with({"Null", "null", "", "**", "LZJB,GZip"}, kNeverOnTheLink)},
        UseCase{"the appliance's store_link_compression",
                COMPRESS_NAMES_APPLIANCE_CONFIG,
                {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB", "*"},
                "None, RLC, BZip2, GZip, FastGZip, LZJB or *",
                {},
                with({"lzjb", "none", "Gzip", "Null", "", " LZJB"}, kNeverOnTheLink)}));

// The index in the table is the algorithm number. Numbers 5 and 8 have no short name, although the
// lookup use still accepts "LZ" and "Playback LZ".
TEST(CompressNameCatalog, ShortNamesAreTheAlgorithmsOwn) {
    const char *expected[] = {"None", "RLC", "GZip",    "BZip2",         "FastGZip", nullptr, "Null",
                              "LZJB", nullptr, "Toofast", "Playback LZJB", nullptr,    nullptr};
    for (uint32_t n = 0; n < sizeof expected / sizeof expected[0]; ++n) {
        // EXPECT_STREQ treats two null pointers as equal and null against a string as a failure,
        // so the gaps need no branch.
        EXPECT_STREQ(compress_names_short(n), expected[n]) << n;
    }
    // A use value that none of the rows has must count no names, and a null name is refused.
    EXPECT_EQ(compress_names_count(COMPRESS_NAMES_USES), 0u);
    EXPECT_FALSE(compress_names_accepts(COMPRESS_NAMES_LOOKUP, nullptr, nullptr));
}

}  // namespace
