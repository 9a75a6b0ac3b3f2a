// The library's registrations: the 14 rows in order with their values, start-up without a
// fatal check or an unknown name, the DisabledFilters text over the real names, the shared
// operations, and the filter types a stream is created with (directed, auto detect, disabled).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/low/low_log.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/libfilter/zeda_filter_test_util.h"

namespace zeda_filter_test {
namespace {

using dunmere_test::text_of;

// One expected registration. magic is a std::string so that zero bytes count in the comparison.
// magic_offset is not compared with a field of the registration: it is what get_magic_offset must
// return, signed because that call answers -1 when it has no usable buffer.
struct Row {
    const char *name;
    const char *version;
    uint8_t type;
    uint8_t meta_format;
    std::string magic;
    uint32_t header_length;
    int64_t magic_offset;
};

std::vector<Row> expected_rows() {
    using std::string;
    // Row order is part of the expectation, since callers match row i with registration i and with
    // descriptor table entry i. Magics holding zero bytes need the explicit length: built from the
    // bare literal, the netappdump magic would be empty and the commvault one 7 bytes instead of
    // 8.
    return {
        {"tar", "POSIX 1003.1-1990", 10, 1, "ustar", 512, 257},
        {"commvault", "v6.1.0", 11, 1, string("TAGHD01\0", 8), 96, 0},
        {"networker", "V7.3", 12, 1, "NETWORKER", 512, 10},
        {"tsm", "v5.3", 13, 2, string("\x5A\x4D\x4E\x50\x00\x00\x00\x05", 8), 65535, 0},
        {"hpdp", "V6.0", 14, 1, "nNBSABCD", 120, 0},
        {"rman2K", "10.2.0.1.0", 15, 1, string("\x06\x62\x00\x00", 4), 32768, 0},
        {"rman4K", "10.2.0.1.0", 16, 1, string("\x06\x82\x00\x00", 4), 32768, 0},
        {"rman8K", "10.2.0.1.0", 17, 1, string("\x06\xA2\x00\x00", 4), 32768, 0},
        {"rman16K", "10.2.0.1.0", 18, 1, string("\x06\xC2\x00\x00", 4), 32768, 0},
        {"rman32K", "10.2.0.1.0", 19, 1, string("\x06\xE2\x00\x00", 4), 32768, 0},
        {"cpio_newc", "SVR4", 20, 1, "070701", 2048, 0},
        {"netappdump", "7.2.4", 21, 1, string("\x00\x00\xEA\x6C", 4), 1024, 24},
        {"mtf", "1.x", 22, 1, "STAN", 55, 0},
        {"luminex", "v1.0.1.6", 26, 1, "LUMINEX1", 24, 12},
    };
}

TEST(FilterLibrary, RegistersTheFourteenFiltersInOrder) {
    trelmoor_test::RecordingHandler fatal;
    trelmoor_test::clear_syslog();
    // Started only after the fatal recorder is in place and the syslog is cleared, so whatever the
    // checks below find was produced by this start-up.
    Library library;
    EXPECT_TRUE(trelmoor_test::RecordingHandler::reports().empty());
    for (const auto &line : trelmoor_test::captured_syslog()) {
        EXPECT_EQ(line.text.find("Unrecognized filter"), std::string::npos) << line.text;
    }
    const std::vector<Row> rows = expected_rows();
    // An assertion, not an expectation, because the loop indexes both lists by the same i and
    // dereferences each registration.
    ASSERT_EQ(dun_filter_registration_count(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const dun_filter_registration_t *r = dun_filter_registration_get(i);
        const Row &row = rows[i];
        EXPECT_STREQ(r->name, row.name);
        EXPECT_STREQ(r->version, row.version) << row.name;
        EXPECT_EQ(r->type, row.type) << row.name;
        EXPECT_EQ(r->meta_format, row.meta_format) << row.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(r->magic), r->magic_length), row.magic) << row.name;
        EXPECT_EQ(r->header_length, row.header_length) << row.name;
        EXPECT_STREQ(dun_filter_type_name(row.type), row.name);
        EXPECT_TRUE(dun_filter_is_selectable(r->name));
    }
    // 65535 is the tsm row's header length, the largest in the table.
    EXPECT_EQ(dun_filter_largest_header_length(), 65535u);
    EXPECT_TRUE(dun_filter_scanners_exist());
}

// Each filter's magic offset for a find the filter can use, -1 without a buffer; every
// operation refuses absent arguments; nothing reports additional information.
TEST(FilterLibrary, SharedOperations) {
    const std::vector<Row> rows = expected_rows();
    // No Library is started here: the descriptors are called straight from the table, so the
    // operations are tested without the framework.
    const zeda_filter_descriptor_fn *table = zeda_filter_descriptor_table();
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_NE(table[i], nullptr);
        Direct filter(table[i]);
        const dun_filter_registration_t &r = filter.registration();
        // Calls made through r use this state, while filter.magic_offset and filter.advance use
        // the one inside Direct.
        uint64_t state = 0;
        // "NETWORKER" after ten bytes with no blanks between.
        const Bytes buffer = filler(400);
        // Position 300 exceeds the largest expected offset, tar's 257, so a header starting that
        // far back still lies inside the buffer (300 - 257 = 43).
        EXPECT_EQ(filter.magic_offset(buffer, 300), rows[i].magic_offset) << rows[i].name;
        EXPECT_EQ(r.get_magic_offset(filter.context(), nullptr, &state, 300, nullptr, 400), -1) << rows[i].name;
        dun_filter_marker_t marker;
        EXPECT_EQ(r.additional_information(filter.context(), nullptr, &state, 0, 100, &marker), DUN_FILTER_ERROR);
        EXPECT_EQ(filter.advance(1000), 0u) << rows[i].name;
        dun_filter_header_result_t result = fresh_result();
        EXPECT_EQ(r.process_header(filter.context(), nullptr, &state, nullptr, 0, buffer.data(), 400),
                  DUN_FILTER_ERROR)
            << rows[i].name;
        // The result is valid this time, so the refusal must come from the null buffer alone.
        EXPECT_EQ(r.process_header(filter.context(), nullptr, &state, &result, 0, nullptr, 400), DUN_FILTER_ERROR)
            << rows[i].name;
        // Filters that keep a context refuse to work without one.
        const bool has_context = filter.context() != nullptr;
        // Tar, commvault, cpio_newc and mtf run without a context; the other ten rows must create
        // one.
        const bool expects_context = !(rows[i].type == DUN_FILTER_TYPE_TAR || rows[i].type == DUN_FILTER_TYPE_COMMVAULT ||
                                       rows[i].type == DUN_FILTER_TYPE_CPIO_NEWC || rows[i].type == DUN_FILTER_TYPE_MTF);
        EXPECT_EQ(has_context, expects_context) << rows[i].name;
        if (has_context) {
            EXPECT_EQ(r.process_header(nullptr, nullptr, &state, &result, 0, buffer.data(), 400), DUN_FILTER_ERROR)
                << rows[i].name;
            EXPECT_EQ(r.advance_offsets(nullptr, nullptr, &state, 10), DUN_FILTER_ERROR) << rows[i].name;
            EXPECT_EQ(r.get_magic_offset(nullptr, nullptr, &state, 300, buffer.data(), 400), -1) << rows[i].name;
        } else {
            // A null context is the normal case for these filters, so the same call that fails
            // above must succeed here.
            EXPECT_EQ(r.advance_offsets(nullptr, nullptr, &state, 10), 0u) << rows[i].name;
        }
        // Destroying a null context succeeds. The filter's real context is still released by
        // Direct when the iteration ends.
        EXPECT_EQ(r.destroy(nullptr, nullptr, &state), 0u);
    }
    // The table ends with a null entry right after the last row.
    EXPECT_EQ(table[rows.size()], nullptr);
}

// Type 10 gives 1 << 10 = 1024. The 64-bit width matters because callers complement the result and
// need bits 32 to 63 set as well.
uint64_t bit(uint8_t type) { return uint64_t{1} << type; }

TEST(FilterLibrary, DisabledFiltersText) {
    Library library;
    // A set bit means enabled and a clear bit disabled, so all ones reads as nothing disabled.
    EXPECT_EQ(text_of(dun_filter_options_to_string(~uint64_t{0})), "None");
    const uint64_t tar_and_mtf = ~(bit(DUN_FILTER_TYPE_TAR) | bit(DUN_FILTER_TYPE_MTF));
    EXPECT_EQ(text_of(dun_filter_options_to_string(tar_and_mtf)), "tar, mtf");
    // Order, letter case and blanks around names must not change the mask.
    for (const char *text : {"tar, mtf", "mtf,tar", "TAR , MTF", " Tar,Mtf "}) {
        uint64_t mask = 0;
        Error error(dun_filter_parse_options(&mask, text));
        EXPECT_FALSE(error) << text << ": " << error.text();
        EXPECT_EQ(mask, tar_and_mtf) << text;
    }
    uint64_t all = 0;
    Error none_error(dun_filter_parse_options(&all, "all"));
    EXPECT_FALSE(none_error);
    uint64_t every_type = 0;
    for (const Row &row : expected_rows()) every_type |= bit(row.type);
    // "all" clears only the bits of registered types, 10 to 22 and 26, so the mask is not zero.
    EXPECT_EQ(all, ~every_type);
    EXPECT_EQ(text_of(dun_filter_options_to_string(all)), "All");
    EXPECT_EQ(text_of(dun_filter_options_to_string(~bit(DUN_FILTER_TYPE_RMAN16K) & ~bit(DUN_FILTER_TYPE_LUMINEX))),
              "rman16K, luminex");
    uint64_t mask = 0;
    // "rman" is only a prefix of five registered names; a name has to match whole.
    Error unknown(dun_filter_parse_options(&mask, "rman"));
    EXPECT_EQ(unknown.text(), "Unknown ISV Filter option \"rman\".");
    Error twice(dun_filter_parse_options(&mask, "cpio_newc, CPIO_NEWC"));
    EXPECT_EQ(twice.text(), "Filter \"cpio_newc\" exists more than once in the options list.");
}

// A small archive written with the ustar layout: two members.
Bytes small_tar() {
    Bytes out;
    for (int k = 0; k < 2; k++) {
        Bytes h(512, 0);
        put_text(h, 0, k == 0 ? "first" : "second");
        put_text(h, 100, "0000644");
        // Octal 1750 is 512 + 448 + 40 = 1000.
        put_text(h, 124, "00000001750");   // 1000 bytes
        h[156] = '0';
        put_text(h, 257, "ustar");
        put_text(h, 263, "00");
        // The checksum is summed with its own field taken as eight blanks, so this must come
        // before the sum and after every other field is written.
        put_text(h, 148, "        ");
        uint32_t sum = 0;
        for (uint8_t b : h) sum += b;
        char text[16];
        snprintf(text, sizeof text, "%06o", sum);
        put_text(h, 148, text);
        // The six digits fill bytes 148 to 153; this zero ends them and byte 155 keeps its blank.
        h[154] = 0;
        append(out, h);
        append(out, filler(1000, static_cast<uint8_t>(k)));
        // Pads 1000 data bytes to 1024, so a member takes 512 + 1024 = 1536 bytes and the next
        // header stays on a 512-byte boundary.
        out.resize(out.size() + 24, 0);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

TEST(FilterLibrary, StreamTypesSelectTheFilters) {
    Library library;
    const Bytes archive = small_tar();
    const uint8_t t = DUN_FILTER_TYPE_TAR;
    // Each member gives its header, a boundary where its data ends (512 + 1000 = 1512) and 24
    // bytes of padding. Normalising joins the first padding to the second header, 1512 + 24 =
    // 1536, into one 536-byte record, as engine_locations does with its own result. The closing
    // zero blocks add no location.
    const std::vector<Location> expected = normalised({meta(0, 512, t), cut(1512, t), meta(1512, 24, t),
                                                       meta(1536, 512, t), cut(3048, t), meta(3048, 24, t)});
    EXPECT_EQ(engine_locations(archive, DUN_FILTER_TYPE_UNKNOWN), expected);
    EXPECT_EQ(engine_locations(archive, DUN_FILTER_TYPE_TAR), expected);
    // A directed filter follows its own format only; the enabled mask binds auto detect only.
    EXPECT_TRUE(engine_locations(archive, DUN_FILTER_TYPE_CPIO_NEWC).empty());
    EXPECT_TRUE(engine_locations(archive, DUN_FILTER_TYPE_UNKNOWN, {}, nullptr, ~bit(t)).empty());
    EXPECT_EQ(engine_locations(archive, DUN_FILTER_TYPE_TAR, {}, nullptr, ~bit(t)), expected);
    // A type no filter registers falls back to auto detect.
    CapturedLog log;
    EXPECT_EQ(engine_locations(archive, DUN_FILTER_TYPE_RANDOM, {}, log.get()), expected);
    EXPECT_TRUE(log.has("Directed filter type is not registered. Filter type is set to \"auto detect\"."));

    // The BLOB parser asked for auto detect finds the tar filter.
    const Parsed parsed = parse_stream(archive);
    EXPECT_EQ(parsed.detected, t);
    // Putting the data blocklets and the recorded meta data back together must give the archive
    // byte for byte.
    EXPECT_EQ(parsed.rebuilt, archive);
}

}  // namespace
}  // namespace zeda_filter_test
