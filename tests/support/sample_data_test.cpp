// The two-generation database image: a range comes out the same however it is cut, and the
// second generation differs from the first by the rewritten pages and the shifted runs only.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/sample_data.h"

namespace {

using kestran::test::SampleImage;

constexpr uint64_t kPage = SampleImage::kPage;

std::string page_at(const std::vector<uint8_t> &bytes, uint64_t offset) {
    return std::string(reinterpret_cast<const char *>(bytes.data()) + offset, kPage);
}

// Streaming writers fill buffers at any offset and of any length: the bytes must not depend
// on how the image is cut.
TEST(SampleImage, AnyCutGivesTheSameBytes) {
    for (int generation : {1, 2}) {
        SCOPED_TRACE(generation);
        const SampleImage image(3 << 20, generation);
        const std::vector<uint8_t> whole = image.bytes();
        ASSERT_EQ(whole.size(), image.size());
        std::vector<uint8_t> pieces(whole.size());
        uint64_t at = 0, step = 1;
        while (at < whole.size()) {
            const uint64_t n = std::min<uint64_t>(whole.size() - at, step);
            image.fill(at, pieces.data() + at, n);
            at += n;
            step = step * 7 % 50021 + 1;   // odd lengths, across pages and insertions
        }
        EXPECT_TRUE(pieces == whole);
        EXPECT_TRUE(SampleImage(3 << 20, generation).bytes() == whole) << "the same seed gives the same image";
    }
    EXPECT_FALSE(SampleImage(1 << 20, 1, 5).bytes() == SampleImage(1 << 20, 1, 6).bytes());
}

// Generation 2, read along its insertions: before the first, the pages of generation 1 in
// place except the rewritten ones; each insertion moves what follows it by its length,
// which is never a whole number of pages; about 3 % of the pages are rewritten.
TEST(SampleImage, SecondGenerationIsTheFirstWithRewritesAndShiftedRuns) {
    const uint64_t size = 8 << 20;
    const SampleImage first(size, 1), second(size, 2);
    const std::vector<uint8_t> a = first.bytes(), b = second.bytes();
    ASSERT_EQ(second.insertions().size(), 4u);
    uint64_t shift = 0, rewritten = 0, kept = 0, pages = 0;
    for (const SampleImage::Insertion &s : second.insertions()) EXPECT_NE(s.length % kPage, 0u);
    for (uint64_t base = 0; base + kPage <= size; base += kPage) {
        // Where generation 1's page `base` lies in generation 2.
        shift = 0;
        bool inside = false;
        for (const SampleImage::Insertion &s : second.insertions()) {
            if (base + shift + kPage <= s.at) break;
            if (base + shift < s.at) inside = true;   // the insertion splits this page
            shift += s.length;
        }
        if (inside || base + shift + kPage > size) continue;
        ++pages;
        const bool same = page_at(a, base) == page_at(b, base + shift);
        EXPECT_EQ(same, !second.rewritten(base / kPage)) << "page " << base / kPage;
        (same ? kept : rewritten)++;
    }
    EXPECT_GT(pages, size / kPage * 9 / 10);
    EXPECT_GT(rewritten, pages / 100);
    EXPECT_LT(rewritten, pages * 6 / 100);
    // The inserted bytes are new.
    std::set<std::string> known;
    for (uint64_t at = 0; at + kPage <= size; at += kPage) known.insert(page_at(a, at));
    const SampleImage::Insertion &s = second.insertions()[1];
    EXPECT_EQ(known.count(page_at(b, s.at)), 0u);
}

// Pages look like a database's: mostly rows, some empty, none alike, and compressible text.
TEST(SampleImage, PagesCarryRowsAndFreeSpace) {
    const std::vector<uint8_t> bytes = SampleImage(4 << 20, 1).bytes();
    std::set<std::string> distinct;
    size_t empty = 0, zeros = 0;
    for (uint64_t at = 0; at < bytes.size(); at += kPage) {
        distinct.insert(page_at(bytes, at));
        uint16_t slots = 0;
        memcpy(&slots, bytes.data() + at + 20, 2);
        if (slots == 0) ++empty;
    }
    for (uint8_t byte : bytes) zeros += byte == 0;
    const size_t pages = bytes.size() / kPage;
    EXPECT_EQ(distinct.size(), pages);
    EXPECT_GT(empty, pages / 32);
    EXPECT_LT(empty, pages / 8);
    EXPECT_GT(zeros, bytes.size() / 10) << "free space between rows and slots";
    EXPECT_LT(zeros, bytes.size() / 2);
}

}  // namespace
