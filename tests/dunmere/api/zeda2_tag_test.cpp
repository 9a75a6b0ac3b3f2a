// API tags: creation, hexadecimal text both ways, and the never-failing internal forms.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "tests/dunmere/api/zeda_test_util.h"

namespace zeda_test {

namespace {

// A tag of the API, destroyed at the end.
class Tag {
public:
    // A failed create is recorded and the test goes on, since gtest's ASSERT_ macros return from
    // the function and can't be used in a constructor. tag_ then stays NULL and the destructor
    // skips it.
    explicit Tag(uint32_t length) {
        Text text;
        EXPECT_EQ(zeda2_tag_create(&tag_, length, text.out()), 0u) << text.str();
    }
    ~Tag() {
        if (tag_ != nullptr) zeda2_tag_destroy(tag_, nullptr);
    }
    // Two copies would each destroy the same tag.
    Tag(const Tag &) = delete;
    Tag &operator=(const Tag &) = delete;
    _zeda2_tag_t *get() const { return tag_; }
    // Byte 0 holds the tag's length and the tag proper starts at byte 1, so a Tag(20) spans 21
    // bytes.
    uint8_t *bytes() const { return zeda2_tag_bytes(tag_); }

private:
    _zeda2_tag_t *tag_ = nullptr;
};

using ZedaTag = InitialisedApi;

// The length is kept in a single byte, so 255 is the largest that fits. A request for 256 must be
// refused and leave the caller's pointer NULL.
TEST_F(ZedaTag, LengthsUpTo255) {
    Tag widest(255);
    EXPECT_EQ(widest.bytes()[0], 255);
    Text text;
    _zeda2_tag_t *tag = nullptr;
    EXPECT_EQ(zeda2_tag_create(&tag, 256, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested.");
    EXPECT_EQ(tag, nullptr);
    EXPECT_EQ(zeda2_tag_create(nullptr, 16, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_tag_create() failed: Parameter \"p_tag\" is NULL.");
    // NULL is refused here, not ignored as free() would do.
    EXPECT_EQ(zeda2_tag_destroy(nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
}

TEST_F(ZedaTag, TextOfATwentyByteTag) {
    Tag tag(20);
    // The bytes run from 0xA0 to 0xA0 + 19 = 0xB3, so the text shows both the order of the bytes
    // and that letters come out in upper case.
    for (int i = 0; i < 20; ++i) tag.bytes()[1 + i] = static_cast<uint8_t>(0xA0 + i);
    char text[48];
    // With the buffer full of '#', a terminator or a stray digit behind the fortieth character
    // would show.
    memset(text, '#', sizeof text);
    Text error;
    *error.out() = strdup("stale");
    ASSERT_EQ(zeda2_tag_to_ascii(tag.get(), text, 41, error.out()), 0u);
    EXPECT_TRUE(error.empty()) << "success clears the text pointer";
    EXPECT_EQ(std::string(text, 40), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    EXPECT_EQ(text[40], '#') << "nothing is written behind the digits";
    // Forty bytes are exactly enough, two digits for each of the 20 bytes, because no terminator
    // is written. One byte less is refused.
    EXPECT_EQ(zeda2_tag_to_ascii(tag.get(), text, 40, error.out()), 0u);
    EXPECT_EQ(zeda2_tag_to_ascii(tag.get(), text, 39, error.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(error.str(), "zeda2_tag_to_ascii() failed: ASCII output buffer too short, require at least 40 bytes.");
}

// Texts read into a twenty-byte tag.
struct AsciiCase {
    const char *name;
    std::string text;
    const char *refusal;   // NULL: read
};

TEST_F(ZedaTag, TextIntoATag) {
    const std::string lower = "00112233445566778899aabbccddeeff01234567";
    const AsciiCase cases[] = {
        {"40 lower-case digits", lower, nullptr},
        {"40 upper-case digits", "00112233445566778899AABBCCDDEEFF01234567", nullptr},
        {"38 digits", lower.substr(0, 38), "zeda2_ascii_to_tag() failed: Input length too short, require 40 bytes."},
        {"42 digits", lower + "89", "zeda2_ascii_to_tag() failed: Input length too long, require 40 bytes."},
        {"a G", "G" + lower.substr(1),
         "zeda2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
    };
    for (const AsciiCase &c : cases) {
        SCOPED_TRACE(c.name);
        Tag tag(20);
        // Filling starts behind the length byte, so the tag still counts as 20 bytes long. The
        // pattern 0x5A shows whether a refused text has touched any of them.
        memset(tag.bytes() + 1, 0x5A, 20);
        Text text;
        const zeda2_error_t status =
            zeda2_ascii_to_tag(c.text.data(), static_cast<uint32_t>(c.text.size()), tag.get(), text.out());
        if (c.refusal != nullptr) {
            EXPECT_EQ(status, ZEDA2_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(text.str(), c.refusal);
            for (int i = 1; i <= 20; ++i) EXPECT_EQ(tag.bytes()[i], 0x5A) << "a refusal writes nothing";
            continue;
        }
        ASSERT_EQ(status, 0u) << text.str();
        // Digits 2(i - 1) and the one after it make byte i. Digits 0 and 1 give byte 1, digits 20
        // and 21 ("aa") give byte 11, and digits 38 and 39 ("67") give byte 20.
        EXPECT_EQ(tag.bytes()[1], 0x00);
        EXPECT_EQ(tag.bytes()[11], 0xAA);
        EXPECT_EQ(tag.bytes()[20], 0x67);
        // And back: the same bytes.
        char again[40];
        // The array has no room for a terminator, so it is passed on with its size and must not be
        // used as a C string.
        ASSERT_EQ(zeda2_tag_to_ascii(tag.get(), again, sizeof again, text.out()), 0u);
        Tag copy(20);
        ASSERT_EQ(zeda2_ascii_to_tag(again, sizeof again, copy.get(), text.out()), 0u);
        // The 21 bytes compared include the length byte.
        EXPECT_EQ(memcmp(copy.bytes(), tag.bytes(), 21), 0);
    }
    Tag tag(20);
    Text text;
    EXPECT_EQ(zeda2_ascii_to_tag(nullptr, 40, tag.get(), text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_ascii_to_tag() failed: Parameter \"p_ascii\" is NULL.");
}

TEST_F(ZedaTag, InternalFormsFillWithZerosInsteadOfFailing) {
    Tag tag(2);
    zeda2_tag_from_hex("abCD", 4, tag.get());
    EXPECT_EQ(tag.bytes()[1], 0xAB);
    EXPECT_EQ(tag.bytes()[2], 0xCD);
    // The bad digit belongs to the second byte, yet the first is cleared too: one bad digit makes
    // the whole tag zeros.
    zeda2_tag_from_hex("abXD", 4, tag.get());
    EXPECT_EQ(tag.bytes()[1], 0);
    EXPECT_EQ(tag.bytes()[2], 0);
    // The call before left this byte at zero, so it is set to 1 first; otherwise a call that wrote
    // nothing would pass.
    tag.bytes()[1] = 1;
    zeda2_tag_from_hex("ab", 2, tag.get());
    EXPECT_EQ(tag.bytes()[1], 0) << "text of the wrong length";

    tag.bytes()[1] = 0x0F;
    tag.bytes()[2] = 0xF0;
    // The fifth byte is the literal's terminator. The calls below are told of four bytes at most,
    // and EXPECT_STREQ relies on that terminator.
    char out[5] = "????";
    zeda2_tag_to_hex(tag.get(), out, 4);
    EXPECT_STREQ(out, "0FF0");
    zeda2_tag_to_hex(tag.get(), out, 3);
    // The zeros are NUL bytes, not '0' digits. Only the three bytes offered are cleared, so the
    // fourth keeps its '0' from "0FF0". The literal is split because "\00" would be read as one
    // octal escape.
    EXPECT_EQ(std::string(out, 4), std::string("\0\0\0" "0", 4)) << "an output too short is all zeros";
}

}  // namespace
}  // namespace zeda_test
