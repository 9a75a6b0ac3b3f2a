// BLOB tags: lengths, set, equality, text and serialised forms, the width check and the
// re-encryption through two ciphers.
#include "dunmere/lib/dun_blob_tag.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/encrypt.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {

namespace {

// Returns n bytes that rise by one from first, wrapping after 0xFF. Neighbouring bytes always
// differ, so a shifted or cut-off copy fails a comparison. With first 0xE0 and n 32 the last byte
// is exactly 0xFF.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Copies the text into a string before the local buffer goes away. DUN_BLOB_TAG_TEXT_SIZE has to
// hold the widest tag, 64 digits and the terminator.
std::string tag_text_of(const dun_blob_tag_t *tag) {
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(tag, text);
    return text;
}

TEST(BlobTag, EmptyAndWidestTagsWork) {
    dun_blob_tag_t empty;
    dun_blob_tag_initialise(&empty, nullptr, 0);
    EXPECT_EQ(tag_text_of(&empty), "");
    // Room for the widest serialised form: one length byte and 32 tag bytes. The empty tag needs
    // only the length byte, which is 0.
    uint8_t serial[33];
    uint64_t written = 0;
    dun_blob_tag_serialise(&empty, serial, dun_blob_tag_get_serialised_length(&empty), &written);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(serial[0], 0);
    // Tags from create or clone are given back with destroy, while tags in local storage pair
    // initialise with finalise.
    dun_blob_tag_t *other_empty = dun_blob_tag_create(nullptr, 0);
    EXPECT_TRUE(dun_blob_tag_equal(&empty, other_empty));
    dun_blob_tag_destroy(other_empty);

    const std::vector<uint8_t> bytes = counting(32, 0xE0);
    dun_blob_tag_t *widest = dun_blob_tag_create(bytes.data(), 32);
    EXPECT_EQ(dun_blob_tag_get_length(widest), 32u);
    EXPECT_EQ(memcmp(dun_blob_tag_get_data(widest), bytes.data(), 32), 0);
    EXPECT_EQ(tag_text_of(widest).size(), 64u);
    dun_blob_tag_serialise(widest, serial, 33, &written);
    // Left uninitialised on purpose: a successful deserialise sets up the tag itself, so back is
    // finalised at the end like the others.
    dun_blob_tag_t back;
    uint64_t consumed = 0;
    Error error = dun_blob_tag_deserialise(&back, serial, sizeof serial, &consumed);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(consumed, 33u);
    EXPECT_TRUE(dun_blob_tag_equal(&back, widest));
    dun_blob_tag_t *copy = dun_blob_tag_clone(widest);
    EXPECT_TRUE(dun_blob_tag_equal(copy, widest));
    dun_blob_tag_destroy(copy);
    dun_blob_tag_destroy(widest);
    dun_blob_tag_finalise(&back);
    dun_blob_tag_finalise(&empty);
}

// Googletest runs suites whose names end in DeathTest before the others. Creating, initialising
// and setting a tag each refuse 33 bytes, one more than the maximum of 32, and they end the
// process instead of returning an error.
TEST(BlobTagDeathTest, ThirtyThreeBytesAreRefused) {
    const std::vector<uint8_t> bytes = counting(33);
    dun_blob_tag_t tag;
    EXPECT_DEATH(dun_blob_tag_initialise(&tag, bytes.data(), 33), "BLOB tag larger than maximum BLOB tag width\\.");
    EXPECT_DEATH(dun_blob_tag_create(bytes.data(), 33), "BLOB tag larger than maximum BLOB tag width\\.");
    // The refused initialise ran in a child process, so tag is still raw here and needs a valid
    // start before set can be tried on it.
    dun_blob_tag_initialise(&tag, bytes.data(), 20);
    EXPECT_DEATH(dun_blob_tag_set(&tag, bytes.data(), 33), "BLOB tag width larger than the maximum tag width\\.");
    EXPECT_DEATH(dun_blob_tag_check(nullptr), "Tag is NULL\\.");
    dun_blob_tag_finalise(&tag);
    // Finalising spoils the starting magic number, so a later check recognises the dead tag.
    // Reading it is still allowed because the struct is a local that remains in scope.
    EXPECT_DEATH(dun_blob_tag_check(&tag), "Incorrect starting magic number\\.");
}

TEST(BlobTag, SettingAShorterTagZeroesTheTail) {
    const std::vector<uint8_t> old_bytes = counting(20, 0x80);
    const std::vector<uint8_t> new_bytes = counting(16, 0x10);
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, old_bytes.data(), 20);
    dun_blob_tag_set(&tag, new_bytes.data(), 16);
    EXPECT_EQ(dun_blob_tag_get_length(&tag), 16u);
    EXPECT_EQ(memcmp(tag.bytes, new_bytes.data(), 16), 0);
    // The old tag held 0x90 to 0x93 in these four places. They lie beyond the new length of 16, so
    // only looking at the bytes directly shows that they were cleared.
    for (int i = 16; i < 20; ++i) EXPECT_EQ(tag.bytes[i], 0) << i;
    // NULL bytes: zeros of the new length.
    dun_blob_tag_set(&tag, nullptr, 4);
    EXPECT_EQ(tag_text_of(&tag), "00000000");
    dun_blob_tag_finalise(&tag);
}

TEST(BlobTag, EqualityNeedsTheSameLength) {
    const std::vector<uint8_t> bytes = counting(20);
    dun_blob_tag_t short_tag;
    dun_blob_tag_t long_tag;
    dun_blob_tag_initialise(&short_tag, bytes.data(), 16);
    dun_blob_tag_initialise(&long_tag, bytes.data(), 20);
    // Both tags start with the same 16 bytes, so only the length tells them apart. The byte-wise
    // function on the next line is given 16 as its length and therefore finds them equal.
    EXPECT_FALSE(dun_blob_tag_equal(&short_tag, &long_tag));
    EXPECT_TRUE(dun_blob_tag_bytes_equal(short_tag.bytes, long_tag.bytes, 16));
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {1, 2, 4};
    EXPECT_EQ(dun_blob_tag_bytes_compare(a, b, 3), -1);
    EXPECT_EQ(dun_blob_tag_bytes_compare(b, a, 3), 1);
    // The arrays differ only in the third byte, 3 against 4, so comparing two bytes gives 0.
    EXPECT_EQ(dun_blob_tag_bytes_compare(a, b, 2), 0);
    dun_blob_tag_finalise(&short_tag);
    dun_blob_tag_finalise(&long_tag);
}

TEST(BlobTag, TextIsUpperCaseHexHighNibbleFirst) {
    const uint8_t bytes[] = {0x01, 0xAB};
    // Two bytes make four digits, plus the terminator. The byte 0x01 keeps its leading zero, so
    // every byte takes exactly two characters.
    char text[5];
    dun_bytes_to_ascii(bytes, 2, text);
    EXPECT_STREQ(text, "01AB");
}

// Serialised records as a file or a peer may hand them over.
struct SerialCase {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string entry;   // the refusal's last entry
};

TEST(BlobTag, MalformedSerialisedTagsAreRefusedAndLeaveTheTagAlone) {
    // The first byte states the tag length. 0x21 is 33, and its 40 bytes are enough for such a
    // record, so only the width limit can refuse it. The 255 case breaks both rules and reports
    // the width, which shows that the limit is checked before the remaining bytes. The empty case
    // has no length byte to read at all.
    const SerialCase cases[] = {
        {"length 5, one byte present", {0x05, 0x11}, "Buffer length is too small."},
        {"nothing at all", {}, "Buffer length is too small."},
        {"length 33", std::vector<uint8_t>(40, 0x21),
         "Serialised BLOB tag of 33 bytes exceeds the maximum tag width of 32 bytes."},
        {"length 255", {0xFF, 0x00}, "Serialised BLOB tag of 255 bytes exceeds the maximum tag width of 32 bytes."},
    };
    const std::vector<uint8_t> before = counting(16, 0x40);
    for (const SerialCase &c : cases) {
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, before.data(), 16);
        // An arbitrary marker: finding 99 afterwards proves that a refusal does not write the
        // consumed count, just as it leaves the tag's length and bytes alone.
        uint64_t consumed = 99;
        Error error = dun_blob_tag_deserialise(&tag, c.bytes.data(), c.bytes.size(), &consumed);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error.code(), -1) << c.name;
        EXPECT_EQ(error.entries().back(), c.entry) << c.name;
        EXPECT_EQ(consumed, 99u) << c.name;
        EXPECT_EQ(dun_blob_tag_get_length(&tag), 16u) << c.name;
        EXPECT_EQ(memcmp(tag.bytes, before.data(), 16), 0) << c.name;
        dun_blob_tag_finalise(&tag);
    }
    // The short record's full text.
    dun_blob_tag_t tag;
    // The record claims 5 bytes but only 1 follows. The tag passed in is never initialised, and
    // since the call is refused it is not finalised either.
    const uint8_t short_record[] = {0x05, 0x11};
    uint64_t consumed = 0;
    Error error = dun_blob_tag_deserialise(&tag, short_record, 2, &consumed);
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Internal reference #0BF1BD20", "Buffer length is too small."}));
}

TEST(BlobTag, WidthCheckNamesHexCharacters) {
    Settings settings = new_settings();
    ASSERT_EQ(dun_settings_get_tag_width(settings.get()), 16u);
    // The settings expect 16 bytes and the tag has 20. The message counts hex characters, two per
    // byte, hence 32 and 40. The specific entry comes first and the general one about the argument
    // last.
    const std::vector<uint8_t> bytes = counting(20);
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, bytes.data(), 20);
    Error error = dun_blob_tag_check_width(&tag, settings.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), 10000);
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"The tag argument is not the correct length. Expecting 32 "
                                                         "characters, got 40.",
                                                         "The tag argument contained an error."}));
    dun_blob_tag_set(&tag, bytes.data(), 16);
    EXPECT_FALSE(Error(dun_blob_tag_check_width(&tag, settings.get())));
    dun_blob_tag_finalise(&tag);
}

TEST(BlobTag, BlobNotFoundNamesTheTag) {
    const uint8_t bytes[] = {0xDE, 0xAD};
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, bytes, 2);
    // The error already has its own text when the tag's entry is added, so the new entry is looked
    // up at the back of the list.
    Error error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "Looking up a BLOB.");
    dun_error_add_blob_not_found(error.get(), &tag);
    EXPECT_EQ(error.entries().back(), "BLOB DEAD is not in the dunmere.");
    dun_blob_tag_finalise(&tag);
}

TEST(BlobTag, RecryptRunsBothCiphers) {
    const uint8_t key_a[16] = {1};
    const uint8_t key_b[32] = {2};
    // 32 bytes are two whole AES blocks, so CBC needs no padding and the output is as long as the
    // input.
    const std::vector<uint8_t> plain = counting(32);
    encrypt_t *a = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_ENCRYPT, key_a, sizeof key_a);
    encrypt_t *b = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_ENCRYPT, key_b, sizeof key_b);
    uint8_t out[32];
    uint64_t length = 0;
    // The call returns the same length pointer it was given, after storing the output length
    // there.
    EXPECT_EQ(dun_blob_tag_recrypt(plain.data(), 32, a, b, out, sizeof out, &length), &length);
    EXPECT_EQ(length, 32u);
    // Undo with the two ciphers in the other order.
    encrypt_t *undo_b = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_DECRYPT, key_b, sizeof key_b);
    encrypt_t *undo_a = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_DECRYPT, key_a, sizeof key_a);
    uint8_t back[32];
    // The data went through a and then b, so b has to be undone first. Passing undo_a first would
    // not give the plain bytes back.
    dun_blob_tag_recrypt(out, 32, undo_b, undo_a, back, sizeof back, &length);
    EXPECT_EQ(memcmp(back, plain.data(), 32), 0);
    // One cipher encrypts and the other decrypts, a mix that ends the process. It happens in the
    // child, so all four ciphers are still intact here and have to be destroyed.
    EXPECT_DEATH(dun_blob_tag_recrypt(plain.data(), 32, a, undo_a, out, sizeof out, &length),
                 "Encrypt objects are in different crypt action\\.");
    for (encrypt_t *e : {a, b, undo_a, undo_b}) encrypt_destroy(e);
}

}  // namespace
}  // namespace dunmere_test
