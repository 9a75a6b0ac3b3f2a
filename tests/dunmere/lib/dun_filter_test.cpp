// The data-filter framework: registration checks, the registrar's queries, the DisabledFilters
// option text, and the engine driving the test filter over buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/test_filter.h"

namespace filter_test {
namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Error;
using dunmere_test::text_of;

// Stand-ins carrying the names and types of three known filters, with distinct magics.
std::vector<dun_filter_registration_t> named_filters() {
    // The order matters to the tests: it gives "null" index 2 and "mtf" index 3, and the option
    // text is printed in this order too.
    return {registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!"), registration("commvault", DUN_FILTER_TYPE_COMMVAULT, "CVHDR!!!"),
            null_filter(), registration("mtf", DUN_FILTER_TYPE_MTF, "MTFHDR!!")};
}

// The 1 is widened before the shift, so types from 32 to 63 get their own bit as well. A type of
// 64 or more must not be passed, as that shift is undefined.
uint64_t bit(uint8_t type) { return uint64_t{1} << type; }

// ---------------------------------------------------------------------------------------
// Registrar

TEST(FilterRegistrar, KeepsRegistrationsInOrderAndNamesTypes) {
    Framework framework(named_filters());
    ASSERT_EQ(dun_filter_registration_count(), 4u);
    EXPECT_STREQ(dun_filter_registration_get(2)->name, "null");
    uint64_t index = 0;
    ASSERT_TRUE(dun_filter_registration_index_of_type(DUN_FILTER_TYPE_MTF, &index));
    EXPECT_EQ(index, 3u);
    // TSM is a known type but is not among the four registered here, so the lookup fails. Being
    // known is not enough to have an index.
    EXPECT_FALSE(dun_filter_registration_index_of_type(DUN_FILTER_TYPE_TSM, &index));
    EXPECT_STREQ(dun_filter_type_name(DUN_FILTER_TYPE_NONE), "unfiltered");
    EXPECT_STREQ(dun_filter_type_name(DUN_FILTER_TYPE_UNKNOWN), "unknown");   // no filter registers 3
    EXPECT_STREQ(dun_filter_type_name(DUN_FILTER_TYPE_TAR), "tar");
    // Six bytes are enough to match the registered "MTFHDR!!": a magic that is a prefix of a
    // registered one counts as existing.
    EXPECT_TRUE(dun_filter_registration_magic_exists(reinterpret_cast<const uint8_t *>("MTFHDR"), 6));
    EXPECT_FALSE(dun_filter_is_selectable("null"));
    EXPECT_TRUE(dun_filter_is_selectable("Null"));   // reserved names compare exactly
    EXPECT_EQ(dun_filter_largest_header_length(), kDecideBytes);
}

TEST(FilterRegistrar, NoFilterRegisteredBuildsNoScanners) {
    Framework framework({});
    EXPECT_EQ(dun_filter_registration_count(), 0u);
    EXPECT_FALSE(dun_filter_scanners_exist());
    uint64_t mask = 0;
    Error error(dun_filter_parse_options(&mask, "None"));
    EXPECT_FALSE(error);
    EXPECT_EQ(mask, ~uint64_t{0});
    // With nothing registered there is no selectable filter left enabled, so the full mask prints
    // as "All". The same mask prints as "None" once selectable filters are registered.
    EXPECT_EQ(text_of(dun_filter_options_to_string(mask)), "All");
    dun_master_filter_finalise();   // a second finish does nothing
}

// A filter library as a program hands it in: it registers what to_register() holds.
int handed_in_library(dun_filter_register_fn register_filter) {
    for (const dun_filter_registration_t &r : to_register()) register_filter(&r);
    return 0;
}

// The store library names no filter library: start-up registers the one handed in, nothing
// without one, and a test hook goes before it.
TEST(FilterRegistrar, RegistersTheLibraryHandedIn) {
    // The library, the hook and the to_register() list outlive a single test. Clearing them in a
    // destructor resets them however the test body is left, so later tests do not start with this
    // library.
    struct Restore {
        ~Restore() {
            dun_filter_set_library(nullptr);
            dun_filter_set_test_hook(nullptr);
            to_register().clear();
        }
    } restore;
    // Runs one whole start and finish. The count is read before the finish, and finishing each
    // time lets the next call begin with an empty registrar.
    auto start_and_count = [] {
        dun_master_filter_initialise();
        const uint64_t count = dun_filter_registration_count();
        dun_master_filter_finalise();
        return count;
    };
    to_register() = named_filters();
    // The list is already filled here, so a count of 0 shows that the list alone registers
    // nothing; it needs a library to hand it over.
    EXPECT_EQ(start_and_count(), 0u) << "nothing handed in";
    dun_filter_set_library(&handed_in_library);
    EXPECT_EQ(start_and_count(), 4u);
    // The lambda captures nothing, so it converts to the plain function pointer the hook takes. It
    // registers one filter against the library's four, so a count of 1 proves the hook replaces
    // the library; adding to it would give more.
    dun_filter_set_test_hook([](dun_filter_register_fn register_filter) {
        const dun_filter_registration_t tar = registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!");
        register_filter(&tar);
    });
    EXPECT_EQ(start_and_count(), 1u) << "the test hook in place of the library";
    // Both must be taken away to get back to 0: with only the hook removed, the library would be
    // used again.
    dun_filter_set_test_hook(nullptr);
    dun_filter_set_library(nullptr);
    EXPECT_EQ(start_and_count(), 0u) << "taken back";
}

struct RegistrationCase {
    // Becomes the last part of the test's name, so it may hold only letters and digits and must
    // differ between cases.
    const char *name;
    std::vector<dun_filter_registration_t> filters;
    // A regular expression matched against what the dying process prints to stderr, hence the
    // escaped full stops.
    const char *message;
};

// Name, type and magic are those of a registration that is accepted elsewhere, so the null create
// function is the only thing left to refuse.
dun_filter_registration_t without_create() {
    dun_filter_registration_t r = registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!");
    r.create = nullptr;
    return r;
}

// Type 40 is accepted under another name in a later test, so the refusal here comes from the name.
// Writing a terminator into its first byte makes it empty.
dun_filter_registration_t unnamed() {
    dun_filter_registration_t r = registration("x", 40, "XHDR");
    r.name[0] = '\0';
    return r;
}

class FilterRegistration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(FilterRegistration, RefusesInconsistentFilters) {
    const RegistrationCase &c = GetParam();
    // The threadsafe style starts the test program afresh for the dying statement instead of only
    // forking, so threads already running in the parent cannot upset the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Start-up and registration both happen inside the statement, which runs in a child process.
    // The parent's registrar is never started, so there is nothing to finish afterwards.
    EXPECT_DEATH(
        {
            dun_filter_initialise();
            for (const dun_filter_registration_t &r : c.filters) dun_filter_register(&r);
        },
        c.message);
}

// The cases keep to one fault where they can. "TARH" is the first four bytes of "TARHDR!!", and
// such a prefix counts as a duplicate magic. "tar" with the MTF type fails because that type is 22
// and tar's is 10. The two filters called "mine" differ in type and magic, so only the name
// clashes.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterRegistration,
    ::testing::Values(
        RegistrationCase{"SecondFilterOfType10",
                         {registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!"), registration("other", DUN_FILTER_TYPE_TAR, "OTHER")},
                         "Filter registration magic already registered\\. Filter registration magics must be unique\\."},
        RegistrationCase{"MagicPrefixOfAnother",
                         {registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!"), registration("mtf", DUN_FILTER_TYPE_MTF, "TARH")},
                         "Filter registration magic already registered\\."},
        RegistrationCase{"KnownNameWrongType", {registration("tar", DUN_FILTER_TYPE_MTF, "TARHDR!!")},
                         "Filter tar has registered with incorrect type 22\\. The known type for this filter is 10"},
        RegistrationCase{"ReservedType", {registration("mine", DUN_FILTER_TYPE_TSM, "MINE")},
                         "Filter mine has registered with incorrect type 13\\. This type is reserved for the tsm filter"},
        RegistrationCase{"SameNameTwice",
                         {registration("mine", 40, "MINE"), registration("mine", 41, "YOURS")},
                         "Filter registration name already registered\\."},
        RegistrationCase{"EmptyName", {unnamed()}, "Filter registration name must have at least 1 character\\."},
        RegistrationCase{"NoCreate", {without_create()}, "Filter registration create function is NULL\\."}),
    [](const ::testing::TestParamInfo<RegistrationCase> &info) { return info.param.name; });

TEST(FilterRegistrar, UnknownNamesAreRegisteredAndLogged) {
    // Lines left by an earlier test could otherwise satisfy the search below.
    trelmoor_test::clear_syslog();
    Framework framework({registration("mine", 40, "MINEHDR!")});
    EXPECT_EQ(dun_filter_registration_count(), 1u);
    bool logged = false;
    // The line may stand anywhere in the log, so one match among all the lines is enough.
    for (const auto &line : trelmoor_test::captured_syslog()) logged |= line.text.find("Unrecognized filter mine registered") != std::string::npos;
    EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------------------------------
// Option text

struct OptionCase {
    const char *text;
    uint64_t cleared;          // bits cleared when it parses
    const char *message;       // NULL: it parses
    const char *shown;         // the parsed mask printed again
};

class FilterOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(FilterOptions, ParseAndPrint) {
    const OptionCase &c = GetParam();
    Framework framework(named_filters());
    // Starting at 0 makes a parse that forgets to set the mask visible, since the accepted cases
    // all expect most bits set.
    uint64_t mask = 0;
    Error error(dun_filter_parse_options(&mask, c.text));
    if (c.message != nullptr) {
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(error.code(), -1);
        // The specific message is the last entry of the stack, so only that one is compared.
        EXPECT_EQ(error.entries().back(), c.message) << c.text;
        return;
    }
    ASSERT_FALSE(error) << c.text << ": " << error.text();
    // The text lists filters to disable, so naming one clears its bit and the rest stay set:
    // "commvault" clears bit 11 alone.
    EXPECT_EQ(mask, ~c.cleared) << c.text;
    // Printing normalises the text: "  MTF ,TAR  " comes back in registration order with the
    // registered spelling, as "tar, mtf".
    EXPECT_EQ(text_of(dun_filter_options_to_string(mask)), c.shown) << c.text;
}

// Naming all three selectable filters prints as "All", because "null" is reserved and does not
// count: bits 10, 11 and 22 are cleared, which is 0x400C00. Empty entries give two messages: a
// comma at the end is a missing option, while an empty entry at the start or in the middle is an
// unknown option "". Names match in any case but must be complete, so "TAR" repeats "tar" and "ta"
// is unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterOptions,
    ::testing::Values(
        OptionCase{"None", 0, nullptr, "None"}, OptionCase{"nONe", 0, nullptr, "None"},
        OptionCase{"", 0, nullptr, "None"}, OptionCase{"  \t ", 0, nullptr, "None"},
        // Test filters keep their bits under "All".
        OptionCase{"all", bit(10) | bit(11) | bit(22), nullptr, "All"},
        OptionCase{"tar, mtf", bit(10) | bit(22), nullptr, "tar, mtf"},
        OptionCase{"  MTF ,TAR  ", bit(10) | bit(22), nullptr, "tar, mtf"},
        OptionCase{"tar,commvault,mtf", bit(10) | bit(11) | bit(22), nullptr, "All"},
        OptionCase{"commvault", bit(11), nullptr, "commvault"},
        OptionCase{"tar, None", 0, "\"None\" can only be used as a single option.", nullptr},
        OptionCase{"All,tar", 0, "\"All\" can only be used as a single option.", nullptr},
        OptionCase{"tar,", 0, "Missing ISV Filter option after ','.", nullptr},
        OptionCase{"tar,,mtf", 0, "Unknown ISV Filter option \"\".", nullptr},
        OptionCase{",tar", 0, "Unknown ISV Filter option \"\".", nullptr},
        OptionCase{"tar mtf", 0, "Missing ',' delimiter.", nullptr},
        OptionCase{"tar, TAR", 0, "Filter \"tar\" exists more than once in the options list.", nullptr},
        OptionCase{"ta", 0, "Unknown ISV Filter option \"ta\".", nullptr},
        OptionCase{"null", 0, "Unknown ISV Filter option \"null\".", nullptr}));

TEST(FilterOptions, TheSettingReadsAndShowsTheText) {
    Framework framework(named_filters());
    int64_t value = 0;
    Error error(dun_settings_parse_value(DUN_SETTING_DisabledFilters, "mtf, tar", &value));
    ASSERT_FALSE(error) << error.text();
    // The setting carries the 64-bit mask in a signed integer. Bit 63 is set here, so value is
    // negative, and it is cast back before comparing.
    EXPECT_EQ(static_cast<uint64_t>(value), ~(bit(10) | bit(22)));
    EXPECT_EQ(text_of(dun_settings_value_to_text(DUN_SETTING_DisabledFilters, value)), "tar, mtf");
}

// ---------------------------------------------------------------------------------------
// Engine

struct FilterDeleter {
    void operator()(dun_filter_t *f) const { dun_filter_destroy(f); }
};
using Filter = std::unique_ptr<dun_filter_t, FilterDeleter>;

// The default window is 1 MiB and the default skip 20 MiB. The streams in these tests are a few
// thousand bytes, so the first window covers them whole unless a test passes smaller numbers.
Filter auto_detect(uint32_t window = 0x100000, uint32_t skip = 0x1400000, log_t *log = nullptr, uint8_t type = DUN_FILTER_TYPE_UNKNOWN) {
    return Filter(dun_filter_create(nullptr, type, window, skip, log));
}

struct Loc {
    uint32_t kind;
    // Signed because offsets count from the start of the current buffer: a header that began in an
    // earlier buffer has a negative one.
    int64_t offset;
    uint64_t length;
    bool operator==(const Loc &) const = default;
};

// Lets a failed comparison print the locations as readable triples instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Loc &l) {
    return out << "{" << l.kind << ", " << l.offset << ", " << l.length << "}";
}

// The locations of one buffer.
std::vector<Loc> find(dun_filter_t *filter, const uint8_t *data, uint64_t length) {
    // The array belongs to this function: the engine fills it, the entries are copied out, and it
    // is destroyed before returning. The result therefore stays valid after a temporary filter is
    // gone.
    array_t *locations = array_create(sizeof(dun_filter_location_t));
    dun_filter_find_next(filter, data, length, locations);
    std::vector<Loc> out;
    for (uint64_t i = 0; i < array_get_length(locations); i++) {
        const auto *l = static_cast<const dun_filter_location_t *>(array_get_element(locations, i));
        // The type is checked here and not kept in Loc, so this helper suits only streams whose
        // findings come from the "null" filter.
        EXPECT_EQ(l->type, DUN_FILTER_TYPE_NULL);
        out.push_back({l->kind, l->offset, l->length});
    }
    array_destroy(locations);
    return out;
}

// Buffers of a stream cut at the given lengths (the rest in the last).
std::vector<std::vector<Loc>> find_in_pieces(dun_filter_t *filter, const std::vector<uint8_t> &stream,
                                             const std::vector<uint64_t> &pieces) {
    // The same filter gets each piece in turn, so its state carries over. The result has one list
    // more than there are pieces, for the rest of the stream. The pieces must not add up to more
    // than the stream, or the unsigned length of the last buffer would wrap.
    std::vector<std::vector<Loc>> out;
    uint64_t at = 0;
    for (uint64_t piece : pieces) {
        out.push_back(find(filter, stream.data() + at, piece));
        at += piece;
    }
    out.push_back(find(filter, stream.data() + at, stream.size() - at));
    return out;
}

std::vector<uint8_t> filler(size_t n) { return std::vector<uint8_t>(n, 0x11); }

constexpr uint32_t META = DUN_FILTER_LOCATION_META, PARTIAL = DUN_FILTER_LOCATION_PARTIAL,
                   BOUNDARY = DUN_FILTER_LOCATION_BOUNDARY;

TEST(FilterEngine, HeaderSplitOverTwoAndThreeBuffers) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = filler(1000);
    // The header starts at 1000 and takes 100 bytes, followed by 400 bytes of data, so the next
    // header is due at 1500.
    append(stream, Header{.h = 100, .d = 400});
    stream.resize(1500, 0x22);
    append(stream, Header{.h = 64});
    stream.resize(2000, 0x22);
    {
        Filter f = auto_detect();
        // The first buffer ends 10 bytes into the header and can report only a partial. The second
        // starts at 1010, which puts the headers at 1000 - 1010 = -10 and 1500 - 1010 = 490.
        const auto found = find_in_pieces(f.get(), stream, {1010});
        EXPECT_EQ(found[0], (std::vector<Loc>{{PARTIAL, 1000, 10}}));
        // The second buffer has the header at -10, and the next one right after the data.
        EXPECT_EQ(found[1], (std::vector<Loc>{{META, -10, 100}, {META, 490, 64}}));
    }
    {
        Filter f = auto_detect();
        const auto found = find_in_pieces(f.get(), stream, {1010, 5});
        EXPECT_EQ(found[0], (std::vector<Loc>{{PARTIAL, 1000, 10}}));
        // The middle buffer lies wholly inside the header. The offset still points to the header's
        // start, but the length counts just the 5 bytes this buffer holds. The third buffer starts
        // at 1015, giving -15 and 485.
        EXPECT_EQ(found[1], (std::vector<Loc>{{PARTIAL, -10, 5}}));
        EXPECT_EQ(found[2], (std::vector<Loc>{{META, -15, 100}, {META, 485, 64}}));
    }
}

TEST(FilterEngine, WindowAndSkip) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = filler(1500);
    append(stream, Header{});   // in the skipped stretch
    stream.resize(3500, 0x11);
    append(stream, Header{});   // in the second window
    stream.resize(6000, 0x11);
    // A window of 0 turns scanning off, so neither header is found.
    EXPECT_EQ(find(auto_detect(0).get(), stream.data(), stream.size()), std::vector<Loc>{});
    // Bytes 0 to 999 are scanned, 1000 to 2999 skipped and 3000 to 3999 scanned again. The header
    // at 1500 is missed and the one at 3500 is found.
    EXPECT_EQ(find(auto_detect(1000, 2000).get(), stream.data(), stream.size()), (std::vector<Loc>{{META, 3500, 32}}));
    EXPECT_EQ(find(auto_detect().get(), stream.data(), stream.size()),
              (std::vector<Loc>{{META, 1500, 32}, {META, 3500, 32}}));
    // Split into buffers, the window and the skip carry over from one to the next.
    Filter f = auto_detect(1000, 2000);
    // Five pieces of 700 end at 3500, exactly where the second header starts, so the last buffer
    // has it at offset 0. The first window ends inside the second piece and the skip ends inside
    // the fifth.
    const auto found = find_in_pieces(f.get(), stream, {700, 700, 700, 700, 700});
    EXPECT_EQ(found[5], (std::vector<Loc>{{META, 3500 - 3500, 32}}));
    for (int i = 0; i < 5; i++) EXPECT_TRUE(found[i].empty()) << i;
}

TEST(FilterEngine, AdjacentHeadersMergeIntoOneRegion) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = filler(100);
    append(stream, Header{});
    append(stream, Header{.h = 40, .d = 10});
    stream.resize(182, 0x22);
    append(stream, Header{});
    stream.resize(400, 0x11);
    // The first header covers 100 to 131 and the second 132 to 171, so they join into 32 + 40 = 72
    // bytes. Ten bytes of data lie between 172 and 182, which keeps the third header apart.
    EXPECT_EQ(find(auto_detect().get(), stream.data(), stream.size()), (std::vector<Loc>{{META, 100, 72}, {META, 182, 32}}));
}

TEST(FilterEngine, RejectedMagicReleasesTheFilterAndScanningGoesOn) {
    Framework framework({null_filter(), random_filter()});
    std::vector<uint8_t> stream = filler(100);
    append(stream, Header{.h = 5});   // rejected: scanning resumes one byte after the magic
    stream.resize(300, 0x11);
    append(stream, Header{});
    stream.resize(400, 0x11);
    append(stream, Header{.magic = "RANDHDR!"});
    stream.resize(500, 0x11);
    // The counters are shared by the tests, so they are reset before the filter object is made.
    creates = 0;
    destroys = 0;
    {
        Filter f = auto_detect();
        // By the time the scan reaches 400 the object has settled on "null", so the other filter's
        // header there is not reported.
        EXPECT_EQ(find(f.get(), stream.data(), stream.size()), (std::vector<Loc>{{META, 300, 32}}));
        EXPECT_EQ(creates.load(), 2);   // selected for the rejected magic, released, selected again
        EXPECT_EQ(destroys.load(), 1);
    }
    EXPECT_EQ(destroys.load(), 2);
    // The other filter's header is found by an object that has not settled on "null".
    std::vector<uint8_t> tail(stream.begin() + 350, stream.end());
    array_t *locations = array_create(sizeof(dun_filter_location_t));
    Filter other = auto_detect();
    // The engine is called directly because find() expects locations of the "null" type.
    dun_filter_find_next(other.get(), tail.data(), tail.size(), locations);
    // An assertion that stops the test, because the next line reads element 0.
    ASSERT_EQ(array_get_length(locations), 1u);
    EXPECT_EQ(static_cast<dun_filter_location_t *>(array_get_element(locations, 0))->type, DUN_FILTER_TYPE_RANDOM);
    array_destroy(locations);
}

TEST(FilterEngine, BoundaryAndPadShowUpInTheBufferThatHoldsThem) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = filler(100);
    // The header at 100 is 32 bytes long and its 2000 bytes of data end at 2132. The marker offset
    // counts from the header, 100 + 2032 = 2132, and the 8 bytes of pad there push the next header
    // to 2140.
    append(stream, Header{.d = 2000, .flags = kBoundary | kPad, .marker_offset = 2032, .marker_length = 8, .extra = 8});
    stream.resize(2140, 0x11);
    append(stream, Header{});
    stream.resize(3000, 0x11);
    Filter f = auto_detect();
    const auto found = find_in_pieces(f.get(), stream, {1000, 1000});
    EXPECT_EQ(found[0], (std::vector<Loc>{{META, 100, 32}}));
    EXPECT_TRUE(found[1].empty());
    // The pad and the next header are one region.
    EXPECT_EQ(found[2], (std::vector<Loc>{{BOUNDARY, 132, 0}, {META, 132, 40}}));
}

TEST(FilterEngine, DirectedAndDisabledFilters) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = filler(100);
    append(stream, Header{});
    stream.resize(200, 0x11);
    CapturedLog log;
    Filter directed = auto_detect(0x100000, 0x1400000, log.get(), DUN_FILTER_TYPE_TAR);
    // The message is expected before any buffer is given, so the type is checked when the filter
    // is created. The object then finds the "null" header by itself.
    EXPECT_EQ(log.count("Directed filter type is not registered. Filter type is set to \"auto detect\"."), 1u);
    EXPECT_EQ(find(directed.get(), stream.data(), stream.size()), (std::vector<Loc>{{META, 100, 32}}));

    Filter disabled = auto_detect();
    // Clearing the bit of the only registered filter leaves auto detection nothing to try.
    dun_filter_set_enabled_mask(disabled.get(), ~bit(DUN_FILTER_TYPE_NULL));
    EXPECT_EQ(find(disabled.get(), stream.data(), stream.size()), std::vector<Loc>{});
    // A directed filter is tried whatever its bit.
    Filter null_directed = auto_detect(0x100000, 0x1400000, nullptr, DUN_FILTER_TYPE_NULL);
    dun_filter_set_enabled_mask(null_directed.get(), ~bit(DUN_FILTER_TYPE_NULL));
    EXPECT_EQ(find(null_directed.get(), stream.data(), stream.size()), (std::vector<Loc>{{META, 100, 32}}));
}

TEST(FilterEngine, OutOfOrderReportsAreLoggedNotFollowed) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = filler(100);
    // The next header would be before this one's end: out of order.
    append(stream, Header{.h = 64, .extra = static_cast<uint32_t>(-100)});
    stream.resize(300, 0x11);
    // Declared before the filter, so it is destroyed after it and the log pointer handed over
    // stays valid for the filter's whole life.
    CapturedLog log;
    Filter f = auto_detect(0x100000, 0x1400000, log.get());
    // The header itself is still reported in full; only the position it gives for the next one is
    // dropped, and that is logged once.
    EXPECT_EQ(find(f.get(), stream.data(), stream.size()), (std::vector<Loc>{{META, 100, 64}}));
    EXPECT_EQ(log.count("Filter encountered unexpected meta-data. No data loss occurred. Meta-data is out of order."), 1u);
}

}  // namespace
}  // namespace filter_test
