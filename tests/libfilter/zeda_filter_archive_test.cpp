// Archives made at test time with GNU tar (ustar, and pax with a long name), cpio -H newc and
// pax, run through the engine and the BLOB parser with auto detect: headers and padding are
// meta-data, cuts fall at the members' ends, meta data and data rebuild the archive byte for
// byte, two archives of the same files under other names and times give the same data
// blocklets, and the results do not depend on where the stream is cut into buffers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "tests/libfilter/zeda_filter_test_util.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace zeda_filter_test {
namespace {

enum class Format { gnu_ustar, gnu_pax, cpio_newc, pax_ustar };

const char *format_name(Format f) {
    switch (f) {
    case Format::gnu_ustar: return "GNU tar ustar";
    case Format::gnu_pax: return "GNU tar pax";
    case Format::cpio_newc: return "cpio newc";
    case Format::pax_ustar: return "pax ustar";
    }
    return "?";
}

struct Member {
    std::string name;
    Bytes data;
};

// The same contents in every variant; the names (of other lengths) and times differ.
std::vector<Member> members(int variant, bool long_name) {
    const std::string p = variant == 0 ? "" : "renamed-copy-";
    std::vector<Member> out = {
        {p + "notes.txt", kestran::test::sample_text(9000, 5)},
        {p + "one", Bytes{'x'}},
        {p + "empty", Bytes{}},
        {p + "pages.db", kestran::test::sample_pages(70000, 6)},
        {p + "blob.bin", kestran::test::sample_random(40000, 7)},
        {p + "exact512", kestran::test::sample_random(512, 8)},
    };
    if (long_name) out.push_back({p + std::string(140, 'n') + ".long", kestran::test::sample_text(3000, 9)});
    return out;
}

void run(const std::string &command) {
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << command << " (scripts/install-deps.sh installs tar, cpio and pax)";
}

Bytes read_bytes(const std::string &path) {
    const std::string text = kestran::test::read_file(path);
    return Bytes(text.begin(), text.end());
}

// Writes the members with the variant's time and archives them with the tool.
Bytes make_archive(Format format, int variant) {
    kestran::test::TempDir dir("zeda-filter-archive");
    const std::string files = dir / "files";
    mkdir(files.c_str(), 0700);
    std::string names;
    for (const Member &m : members(variant, format == Format::gnu_pax)) {
        const std::string path = files + "/" + m.name;
        kestran::test::write_file(path, std::string(m.data.begin(), m.data.end()));
        const struct utimbuf times = {1600000000 + variant * 86400, 1600000000 + variant * 86400};
        utime(path.c_str(), &times);
        names += " '" + m.name + "'";
    }
    const std::string out = dir / "archive";
    switch (format) {
    case Format::gnu_ustar: run("tar --format=ustar -b 1 -cf '" + out + "' -C '" + files + "'" + names); break;
    case Format::gnu_pax: run("tar --format=pax -b 1 -cf '" + out + "' -C '" + files + "'" + names); break;
    case Format::cpio_newc:
        run("cd '" + files + "' && printf '%s\\n'" + names + " | cpio -o -H newc --quiet > '" + out + "'");
        break;
    case Format::pax_ustar: run("cd '" + files + "' && pax -w -x ustar -f '" + out + "'" + names); break;
    }
    return read_bytes(out);
}

// What the archive's layout says the filters must report: its headers (with their extended
// records), the cut after each member's data and the padding behind it, in archive order.
struct Layout {
    std::vector<Location> locations;   // normalised
    std::vector<int64_t> headers;      // where each header starts
    Bytes contents;                    // the members' data in order
};

uint64_t field(const Bytes &a, size_t at, size_t width, int base) {
    return strtoull(std::string(a.begin() + static_cast<ptrdiff_t>(at), a.begin() + static_cast<ptrdiff_t>(at + width)).c_str(),
                    nullptr, base);
}

Layout tar_layout(const Bytes &a) {
    Layout l;
    const uint8_t t = DUN_FILTER_TYPE_TAR;
    size_t p = 0;
    while (p + 512 <= a.size() && std::any_of(a.begin() + static_cast<ptrdiff_t>(p), a.begin() + static_cast<ptrdiff_t>(p + 512),
                                              [](uint8_t b) { return b != 0; })) {
        const uint64_t size = field(a, p + 124, 12, 8);
        const char type = static_cast<char>(a[p + 156]);
        const bool extended = type == 'x' || type == 'g';
        const uint64_t pad = (512 - size % 512) % 512;
        l.headers.push_back(static_cast<int64_t>(p));
        l.locations.push_back(meta(static_cast<int64_t>(p), extended ? 512 + size : 512, t));
        l.locations.push_back(cut(static_cast<int64_t>(p + 512 + size), t));
        if (pad != 0) l.locations.push_back(meta(static_cast<int64_t>(p + 512 + size), pad, t));
        if (!extended) l.contents.insert(l.contents.end(), a.begin() + static_cast<ptrdiff_t>(p + 512),
                                         a.begin() + static_cast<ptrdiff_t>(p + 512 + size));
        p += 512 + size + pad;
    }
    l.locations = normalised(l.locations);
    return l;
}

Layout cpio_layout(const Bytes &a) {
    Layout l;
    const uint8_t t = DUN_FILTER_TYPE_CPIO_NEWC;
    size_t p = 0;
    for (;;) {
        const uint64_t size = field(a, p + 54, 8, 16);
        const uint64_t name_size = field(a, p + 94, 8, 16);
        const std::string name(a.begin() + static_cast<ptrdiff_t>(p + 110),
                               a.begin() + static_cast<ptrdiff_t>(p + 110 + name_size - 1));
        const uint64_t header = (110 + name_size + 3) & ~uint64_t{3};
        const uint64_t end = p + header + size;
        l.headers.push_back(static_cast<int64_t>(p));
        l.locations.push_back(meta(static_cast<int64_t>(p), header, t));
        if (size != 0) l.locations.push_back(cut(static_cast<int64_t>(end), t));
        const uint64_t pad = (4 - size % 4) % 4;
        if (pad != 0) l.locations.push_back(meta(static_cast<int64_t>(end), pad, t));
        l.contents.insert(l.contents.end(), a.begin() + static_cast<ptrdiff_t>(p + header),
                          a.begin() + static_cast<ptrdiff_t>(end));
        p = end + pad;
        if (name == "TRAILER!!!") break;
    }
    l.locations = normalised(l.locations);
    return l;
}

Layout layout(Format format, const Bytes &archive) {
    return format == Format::cpio_newc ? cpio_layout(archive) : tar_layout(archive);
}

Bytes all_contents(int variant, Format format) {
    Bytes out;
    for (const Member &m : members(variant, format == Format::gnu_pax)) append(out, m.data);
    return out;
}

// The META locations as joined regions (offset, length), as the parser's records give them.
std::vector<std::pair<uint64_t, uint64_t>> regions_of(const std::vector<Location> &locations) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Location &l : locations) {
        if (l.kind != DUN_FILTER_LOCATION_META) continue;
        const uint64_t at = static_cast<uint64_t>(l.offset);
        if (!out.empty() && out.back().first + out.back().second == at) out.back().second += l.length;
        else out.push_back({at, l.length});
    }
    return out;
}

Bytes joined(const std::vector<Bytes> &blocklets) {
    Bytes out;
    for (const Bytes &b : blocklets) append(out, b);
    return out;
}

class ArchiveFixture : public ::testing::TestWithParam<Format> {
protected:
    Library library_;
};

TEST_P(ArchiveFixture, HeadersAndPaddingAreLiftedAndTheArchiveRebuilt) {
    const Format format = GetParam();
    const Bytes archive = make_archive(format, 0);
    ASSERT_FALSE(archive.empty());
    const Layout expected = layout(format, archive);
    // The layout walked over every member, and the members' data is what was archived.
    ASSERT_EQ(expected.contents, all_contents(0, format)) << format_name(format);

    EXPECT_EQ(engine_locations(archive, DUN_FILTER_TYPE_UNKNOWN), expected.locations) << format_name(format);
    const Parsed parsed = parse_stream(archive);
    EXPECT_EQ(parsed.detected, format == Format::cpio_newc ? DUN_FILTER_TYPE_CPIO_NEWC : DUN_FILTER_TYPE_TAR);
    EXPECT_EQ(parsed.regions, regions_of(expected.locations)) << format_name(format);
    EXPECT_TRUE(parsed.rebuilt == archive) << format_name(format);
    // What is left for the data blocklets is the members' data, then the archive's zero tail.
    const Bytes data = joined(parsed.data);
    ASSERT_GE(data.size(), expected.contents.size());
    EXPECT_TRUE(std::equal(expected.contents.begin(), expected.contents.end(), data.begin())) << format_name(format);
    EXPECT_TRUE(std::all_of(data.begin() + static_cast<ptrdiff_t>(expected.contents.size()), data.end(),
                            [](uint8_t b) { return b == 0; }));
}

// What the filters are for: the same files archived under other names and times give the
// same data blocklets (all but the last, which holds the archive's zero tail); unfiltered
// they do not.
TEST_P(ArchiveFixture, SameFilesUnderOtherNamesGiveTheSameDataBlocklets) {
    const Format format = GetParam();
    const Bytes first = make_archive(format, 0);
    const Bytes second = make_archive(format, 1);
    ASSERT_NE(first, second);
    const Parsed a = parse_stream(first);
    const Parsed b = parse_stream(second);
    ASSERT_GE(a.data.size(), 6u) << format_name(format);
    ASSERT_EQ(a.data.size(), b.data.size()) << format_name(format);
    for (size_t i = 0; i + 1 < a.data.size(); i++) EXPECT_TRUE(a.data[i] == b.data[i]) << format_name(format) << " " << i;
    const Parsed plain_a = parse_stream(first, {}, DUN_FILTER_TYPE_NONE);
    const Parsed plain_b = parse_stream(second, {}, DUN_FILTER_TYPE_NONE);
    size_t same = 0;
    for (const Bytes &x : plain_a.data) same += std::count(plain_b.data.begin(), plain_b.data.end(), x) != 0 ? 1 : 0;
    EXPECT_LT(same + 2, a.data.size()) << format_name(format);
}

// Cut into two buffers at each header and one byte either side, the archive gives the same
// meta-data regions and the same data blocklets as in one buffer. A cut inside the first
// header before the end of its magic hides that header from the scan (a header found by its
// magic must begin in the buffer the magic is found in); the archive still rebuilds exactly.
TEST_P(ArchiveFixture, BufferSplitsGiveTheSameResult) {
    const Format format = GetParam();
    const Bytes archive = make_archive(format, 0);
    const Layout expected = layout(format, archive);
    const Parsed whole = parse_stream(archive);
    const int64_t first_magic_end = format == Format::cpio_newc ? 6 : 262;
    for (const int64_t header : expected.headers) {
        for (const int64_t delta : {-1, 0, 1}) {
            const int64_t at = header + delta;
            if (at <= 0 || at >= static_cast<int64_t>(archive.size())) continue;
            const Parsed split = parse_stream(archive, {static_cast<size_t>(at)});
            EXPECT_TRUE(split.rebuilt == archive) << format_name(format) << " cut at " << at;
            if (at < first_magic_end) continue;
            EXPECT_EQ(split.regions, whole.regions) << format_name(format) << " cut at " << at;
            EXPECT_TRUE(split.data == whole.data) << format_name(format) << " cut at " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveFixture,
                         ::testing::Values(Format::gnu_ustar, Format::gnu_pax, Format::cpio_newc, Format::pax_ustar),
                         [](const ::testing::TestParamInfo<Format> &info) {
                             switch (info.param) {
                             case Format::gnu_ustar: return std::string("GnuTarUstar");
                             case Format::gnu_pax: return std::string("GnuTarPax");
                             case Format::cpio_newc: return std::string("CpioNewc");
                             case Format::pax_ustar: return std::string("PaxUstar");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace zeda_filter_test
