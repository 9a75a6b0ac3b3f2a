// Token readers and the name/value reader over input streams attached to texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/parse.h"
#include "lib_trelmoor_c/parse_name_value.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_char.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

using net_test::Error;

namespace {

// An input stream over a text kept alive with it.
class Input {
public:
    // Members are initialised in declaration order, so text_ already owns the characters when the
    // body attaches the stream. The pointer comes from the member because the parameter has been
    // moved from by then. No length is passed, so a text with a zero byte inside cannot be read to
    // its end.
    explicit Input(std::string text) : text_(std::move(text)), stream_(is_create()) {
        is_attach_string(stream_, text_.c_str());
    }
    // The body of a destructor runs before the members go, so the stream is destroyed while the
    // text it was attached to still exists.
    ~Input() { is_destroy(stream_); }
    is_t *get() { return stream_; }
    operator is_t *() { return stream_; }   // NOLINT: handed to the readers as is
    // Consumes everything up to the end of the stream, so it belongs after the last read of a
    // test; a second call returns an empty string. Comparing the result shows exactly where the
    // reader before it stopped.
    std::string rest() {
        std::string out;
        while (!is_eof(stream_)) out += static_cast<char>(is_next(stream_));
        return out;
    }

private:
    std::string text_;
    is_t *stream_;
};

// Output rope for the name and value readers, created with the object and destroyed with it.
// text() copies the characters out, so a string already taken does not change when the rope is
// filled again.
struct ParseRope {
    rope_t *rope = rope_create(nullptr);
    ~ParseRope() { rope_destroy(rope); }
    std::string text() const { return rope_get_data(rope); }
};

// Record slot for the pa_field_ functions, which receive the address of the pointer. A null rope
// means that the field has not appeared yet; the first accepted value puts a rope there, and a
// second call on the same slot is refused. The slot destroys whatever rope it ends up with.
struct Slot {
    rope_t *rope = nullptr;
    ~Slot() {
        if (rope != nullptr) rope_destroy(rope);
    }
};

// Name lookup handed to the reader. Numbers from 1 up mark known fields, which may appear once; -1
// marks an unknown name, which the reader still returns and lets repeat. No number here exceeds
// the 2 or 4 that the tests pass when creating the reader.
int64_t field_of(const char *name) {
    if (strcmp(name, "host") == 0) return 1;
    if (strcmp(name, "port") == 0) return 2;
    return -1;
}

}  // namespace

TEST(NameValue, SeparatorSplitsNameAndValue) {
    Input in("name = value  \t\nother value\n");
    parse_name_value_t *reader = parse_name_value_create(in, &field_of, 4);
    parse_name_value_set_separator(reader, '=');
    ParseRope name, value;
    // Starts at a number that field_of cannot return, so the -1 expected below must have been
    // written by the reader.
    int64_t field = 7;
    Error ok = parse_name_value_read(reader, name.rope, value.rope, &field);
    ASSERT_FALSE(ok) << ok.text();
    EXPECT_EQ(name.text(), "name");
    EXPECT_EQ(value.text(), "value");
    EXPECT_EQ(field, -1);
    EXPECT_EQ(is_peek(in), '\n');   // the line feed is left for the caller
    is_advance(in);
    // The text "other value" holds no '=', so there is no place to split it. The reader reports
    // the missing separator instead of splitting at the blank.
    Error missing = parse_name_value_read(reader, name.rope, value.rope, &field);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.code(), -1);
    EXPECT_EQ(missing.entries(), std::vector<std::string>{"Tuple separator not found on line 2."});
    parse_name_value_destroy(reader);
}

TEST(NameValue, KnownFieldTwiceIsRefusedNamingTheLaterLine) {
    Input in("# settings\nhost a\nfoo 1\nfoo 2\nhost b\nport 9\n");
    // The reader does not pass over comments or leading blanks itself, so the stream has to stand
    // on the first character of a name before each read.
    parse_skip_comments(in);
    parse_name_value_t *reader = parse_name_value_create(in, &field_of, 2);
    ParseRope name, value;
    std::vector<int64_t> fields;
    Error error;
    while (!is_eof(in)) {
        int64_t field = 0;
        error = parse_name_value_read(reader, name.rope, value.rope, &field);
        // Leaves before the push, so the refused host adds no entry and fields keeps the three
        // accepted lines: 1 for host, then -1 twice for foo.
        if (error) break;
        fields.push_back(field);
        // Moves past the line feed that the reader left behind, and past comments, so that the
        // next turn starts on a name or finds the end of the input.
        parse_skip_comments(in);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.entries(), std::vector<std::string>{"Field host on line 5 has been specified twice."});
    // Unknown names repeat freely.
    EXPECT_EQ(fields, (std::vector<int64_t>{1, -1, -1}));
    // After the refusal, the line kept for field 1 is that of the repeat, 5, and not 2 where host
    // first appeared. Field 2 was not reached and gives 0, which is free to mean "not seen"
    // because lines count from 1.
    EXPECT_EQ(parse_name_value_line_of(reader, 1), 5u);
    EXPECT_EQ(parse_name_value_line_of(reader, 2), 0u);
    parse_name_value_destroy(reader);
}

TEST(NameValue, MissingPartsAreNamed) {
    struct Case {
        const char *text;
        char separator;
        const char *message;
    };
    for (const Case &c : {Case{" name value", ' ', "Expecting a name and a value on line 1."},
                          Case{"name\n", ' ', "Expecting a value after the name on line 1."},
                          Case{"name =", '=', "Expecting a value after the name on line 1."},
                          Case{"", ' ', "Expecting a name and a value on line 1."}}) {
        Input in(c.text);
        parse_name_value_t *reader = parse_name_value_create(in, &field_of, 2);
        parse_name_value_set_separator(reader, c.separator);
        ParseRope name, value;
        int64_t field = 0;
        Error error = parse_name_value_read(reader, name.rope, value.rope, &field);
        EXPECT_EQ(error.text(), c.message) << c.text;
        parse_name_value_destroy(reader);
    }
}

// Unlike the reader object, this function skips comments, empty lines and leading blanks by
// itself. The name ends at the first blank, while the value runs to the end of the line without
// its trailing blank, so "the value" keeps its inner space.
TEST(NameValue, FreeStandingLineReader) {
    Input in("# comment\n\n  key   the value \nlonely\n");
    ParseRope name, value;
    Error ok = parse_name_value_line(in, true, name.rope, value.rope);
    ASSERT_FALSE(ok) << ok.text();
    EXPECT_EQ(name.text(), "key");
    EXPECT_EQ(value.text(), "the value");
    Error bad = parse_name_value_line(in, true, name.rope, value.rope);
    EXPECT_EQ(bad.entries(),
              (std::vector<std::string>{"Expecting a value after the name on this line.", "Error on line 4."}));
    Input empty("   \n# nothing\n");
    Error none = parse_name_value_line(empty, false, name.rope, value.rope);
    EXPECT_EQ(none.entries(), std::vector<std::string>{"Expecting a name and a value."});
}

// In "aab" the first 'a' matches and the second does not match 'b'. That second 'a' is consumed
// without being tried as a new beginning, so the 'b' after it meets the start of the pattern and
// fails. The result is false at the end of the input, although "ab" occurs in the text.
TEST(Parse, SkipPastRestartsAfterAMismatch) {
    Input a("aab");
    EXPECT_FALSE(parse_skip_past(a, "ab"));
    EXPECT_TRUE(is_eof(a));
    Input b("xxabyz");
    EXPECT_TRUE(parse_skip_past(b, "ab"));
    // A successful search consumes the match as well, leaving the stream on the character after
    // it.
    EXPECT_EQ(b.rest(), "yz");
}

TEST(Parse, ExpectedTextsAndCharacters) {
    Input in("  # note\nkeyword ksy");
    Error keyword = parse_expect_keyword(in, "keyword", false);
    EXPECT_FALSE(keyword);
    parse_skip_white(in);
    // Here 'k' matches and is consumed, then 's' meets 'e'. The message therefore names the part
    // still missing, "ey", along with the whole text.
    Error partial = parse_expect_string(in, "key", false);
    EXPECT_EQ(partial.entries(), std::vector<std::string>{"Expecting \"ey\" (to complete \"key\") on line 2."});
    EXPECT_EQ(in.rest(), "sy");   // what matched stays consumed
    Input c("x");
    // In these readers true leaves the line number out of the message and false puts it in, the
    // reverse of the flag of parse_name_value_line.
    Error ch = parse_expect_char(c, 'y', true);
    EXPECT_EQ(ch.entries(), std::vector<std::string>{"Expecting \"y\"."});
    // Succeeds on the same stream because the failed attempt before it left the 'x' in place.
    EXPECT_FALSE(Error(parse_expect_char(c, 'x', true)));
}

TEST(Parse, AlternativesPreferTheFirstCompleteWord) {
    Input none("None");
    uint32_t index = 0;
    // Both words match "No", and the first is then complete, so reading stops there and "ne" stays
    // in the stream. A word that begins another one hides it. The index counts from 1.
    Error ok = pa_alt_2(none, "No", "None", false, &index);
    ASSERT_FALSE(ok);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(none.rest(), "ne");

    Input maybe("Maybe");
    Error bad = pa_alt_2(maybe, "No", "None", false, &index);
    EXPECT_EQ(bad.entries(), std::vector<std::string>{"Expecting one of \"No\", \"None\" on line 1."});
    EXPECT_EQ(maybe.rest(), "Maybe");   // the mismatching character is not consumed

    Input three("  # c\nblue!");
    Error chosen = pa_alt_3(three, "red", "green", "blue", true, &index);
    EXPECT_TRUE(chosen);   // pa_alt_3 does not skip comments
    parse_skip_comments(three);
    // Finds "blue" once the comment has been skipped separately. The third alternative gives index
    // 3.
    Error after = pa_alt_3(three, "red", "green", "blue", true, &index);
    EXPECT_FALSE(after);
    EXPECT_EQ(index, 3u);
    Input two("  yes");
    // This variant does skip leading blanks. The index held 3 before the call, so the 1 checked
    // below was written by it.
    Error skipped = parse_expect_one_of_two(two, "yes", "no", true, &index);
    EXPECT_FALSE(skipped);
    EXPECT_EQ(index, 1u);
}

TEST(Parse, DecimalNumbers) {
    // A digits count of 0 takes as many digits as there are; any other count takes exactly that
    // many. Rows that succeed are checked for value and rest, rows that fail for message.
    struct Case {
        const char *text;
        uint32_t digits;
        bool ok;
        uint32_t value;
        const char *message;
        const char *rest;
    };
    // With a count of 4, "20201" gives 2020 and leaves the "1". The largest accepted number is
    // 4294967295, 2^32 - 1, and one more is refused. Leading zeros do not switch to octal, so
    // "007" is 7.
    const Case cases[] = {
        {"20201", 4, true, 2020, "", "1"},
        {"20", 4, false, 0, "Not enough decimal digits (expecting 4 digits).", ""},
        {"4294967295x", 0, true, 4294967295u, "", "x"},
        {"4294967296", 0, false, 0, "Decimal number is too large (>=2^32).", ""},
        {"x1", 0, false, 0, "Expecting a decimal digit.", "x1"},
        {"007", 0, true, 7, "", ""},
    };
    for (const Case &c : cases) {
        Input in(c.text);
        // No row expects 99, so finding it after a failure shows that the output was not touched.
        uint32_t value = 99;
        Error error = pa_decimal_u32(in, c.digits, true, &value);
        EXPECT_EQ(!error, c.ok) << c.text << ": " << error.text();
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(in.rest(), c.rest) << c.text;
        } else {
            EXPECT_EQ(error.text(), c.message) << c.text;
            EXPECT_EQ(value, 99u) << c.text;   // nothing written on failure
        }
    }
    Input suffixed("\nx");
    uint32_t value = 0;
    is_advance(suffixed);
    EXPECT_EQ(Error(pa_decimal_u32(suffixed, 0, false, &value)).text(), "Expecting a decimal digit on line 2.");
}

TEST(Parse, HexadecimalNumbers) {
    struct Case {
        const char *text;
        uint32_t digits;
        int case_option;
        bool ok;
        uint32_t value;
        const char *message;
    };
    // The case option refuses a letter of the wrong case outright, while digits pass under each
    // option tried. "100000000" is 2^32, one above the largest value that fits. With a count of 4,
    // "12345" stops after 0x1234 and "12" is too short.
    const Case cases[] = {
        {"ff", 0, TRM_HEX_LOWER, true, 0xFF, ""},
        {"A", 0, TRM_HEX_LOWER, false, 0, "Expecting a lower case hexadecimal digit."},
        {"a", 0, TRM_HEX_UPPER, false, 0, "Expecting an upper case hexadecimal digit."},
        {"g", 0, TRM_HEX_EITHER, false, 0, "Expecting a mixed case hexadecimal digit."},
        {"DeadBeef", 0, TRM_HEX_EITHER, true, 0xDEADBEEF, ""},
        {"100000000", 0, TRM_HEX_EITHER, false, 0, "Hexadecimal number is too large (>=2^32)."},
        {"12", 4, TRM_HEX_UPPER, false, 0, "Too few hexadecimal digits. Expecting (upper case) hexadecimal digits)."},
        {"12345", 4, TRM_HEX_UPPER, true, 0x1234, ""},
    };
    for (const Case &c : cases) {
        Input in(c.text);
        uint32_t value = 0;
        Error error = pa_hex_u32(in, c.digits, c.case_option, true, &value);
        EXPECT_EQ(!error, c.ok) << c.text << ": " << error.text();
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(error.text(), c.message) << c.text;
        }
    }
}

// The field functions take their value as an argument; the stream serves to supply the line number
// for messages.
TEST(Parse, RecordFields) {
    Input in("x\n");
    is_advance(in);
    is_advance(in);   // line 2 for the messages
    {
        Slot slot;
        EXPECT_FALSE(Error(pa_field_string(in, false, &slot.rope, "first")));
        EXPECT_STREQ(rope_get_data(slot.rope), "first");
        // The refused repeat leaves the first text in the slot, so an earlier value survives the
        // error.
        EXPECT_EQ(Error(pa_field_string(in, false, &slot.rope, "second")).text(),
                  "Error on line 2, field has already appeared in this record.");
        EXPECT_STREQ(rope_get_data(slot.rope), "first");
    }
    {
        Slot slot;
        bool flag = false;
        // The upper case "YES" is accepted although the message spells the word "Yes".
        EXPECT_FALSE(Error(pa_field_yes_no(in, true, &slot.rope, "YES", &flag)));
        EXPECT_TRUE(flag);
        // A fresh slot is needed, since the first one is filled and would bring the message about
        // a repeated field instead.
        Slot other;
        EXPECT_EQ(Error(pa_field_yes_no(in, true, &other.rope, "maybe", &flag)).text(),
                  "Error, field must have a value of either \"Yes\" or \"No\".");
    }
    {
        Slot slot;
        uint32_t value = 0;
        // The word is stored as 2^32 - 1, the same number that the largest decimal text gives.
        EXPECT_FALSE(Error(pa_field_u32_unlimited(in, true, &slot.rope, "unlimited", &value)));
        EXPECT_EQ(value, 4294967295u);
        // The text "5" is a valid number, so this error can only come from the slot being filled
        // already.
        Error twice = pa_field_u32_unlimited(in, true, &slot.rope, "5", &value);
        ASSERT_TRUE(twice);
        EXPECT_NE(twice.text().find("field has already appeared in this record"), std::string::npos);
        Slot number;
        // The whole text has to be a number. The digits of "12x" are not taken on their own,
        // unlike in pa_decimal_u32, which stops at the 'x' and succeeds.
        Error bad = pa_field_u32(in, true, &number.rope, "12x", &value);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad.entries().back(), "Parsing error on line 2.");
        Slot good;
        EXPECT_FALSE(Error(pa_field_u32(in, true, &good.rope, "1062", &value)));
        EXPECT_EQ(value, 1062u);
    }
    {
        // A single wildcard and an IPv6 address with a prefix length pass, but two addresses
        // joined by a comma do not. Lists are accepted by pa_field_ip_address instead.
        Slot a, b, c;
        EXPECT_FALSE(Error(pa_field_ip_chars(in, true, &a.rope, "*")));
        EXPECT_FALSE(Error(pa_field_ip_chars(in, true, &b.rope, "fe80::1/64")));
        EXPECT_EQ(Error(pa_field_ip_chars(in, false, &c.rope, "10.0.0.1,10.0.0.2")).text(),
                  "Invalid IP address on line 2.");
    }
}

TEST(Parse, IpAddressFieldsAreCheckedAsFilterLists) {
    Input in("");
    struct Case {
        const char *text;
        bool ok;
    };
    // The refused texts each break one rule: 256 does not fit in an octet, an IPv4 prefix has at
    // most 32 bits, "1:2:3" has too few groups without a "::", and two commas in a row enclose an
    // empty entry. A plain host name is accepted, and a list may mix IPv4 and IPv6.
    for (const Case &c : {Case{"10.1.2.*", true}, Case{"10.0.0.0/8,192.168.1.5", true}, Case{"host-name", true},
                          Case{"fe80::1/64", true}, Case{"10.0.0.0/8,fe80::/10", true}, Case{"10.0.0.256", false},
                          Case{"10.0.0.1/33", false}, Case{"1:2:3", false}, Case{"10.0.0.1,,10.0.0.2", false}}) {
        // Created anew in each turn, because a slot filled by an accepted text would make the next
        // one fail as a repeat.
        Slot slot;
        Error error = pa_field_ip_address(in, true, &slot.rope, c.text);
        EXPECT_EQ(!error, c.ok) << c.text << ": " << error.text();
        if (!c.ok) {
            EXPECT_EQ(error.entries().back(), "Parsing error on line 1.") << c.text;
        }
    }
}
