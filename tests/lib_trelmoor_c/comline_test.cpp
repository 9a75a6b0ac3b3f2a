// Command-line parameter strings: parsing with caret reports, writing back, dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/comline.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

using trelmoor_test::RecordingHandler;

namespace {

// Owns one parameter object for the length of a test. Copying is forbidden because two owners
// would destroy the same object twice.
struct Comline {
    comline_t *object = comline_create();
    ~Comline() { comline_destroy(object); }
    Comline() = default;
    Comline(const Comline &) = delete;
    Comline &operator=(const Comline &) = delete;

    // The report, or "" when the line parsed.
    std::string parse(const std::string &line, bool command_line = false) {
        // The 7 and the pointer to this wrapper are stored by a successful parse, and ParseTable
        // reads them back. A null report means success.
        rope_t *report = cl_par(object, line.c_str(), 7, this, command_line);
        if (report == nullptr) return "";
        std::string text = rope_get_data(report);
        rope_destroy(report);
        return text;
    }
    std::string unparse() const {
        // The rope must be empty, since cl_unp asserts on one that already holds text.
        rope_t *rope = rope_create(nullptr);
        cl_unp(object, rope);
        std::string text = rope_get_data(rope);
        rope_destroy(rope);
        return text;
    }
};

std::string take(rope_t *rope) {
    std::string text = rope_get_data(rope);
    rope_destroy(rope);
    return text;
}

struct ParseCase {
    const char *line;
    bool command_line;
    const char *unparsed;   // the object written back; "" when the parse fails
    const char *report;     // "" when the parse succeeds
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesOrReports) {
    const ParseCase &c = GetParam();
    Comline line;
    EXPECT_EQ(line.parse(c.line, c.command_line), c.report) << c.line;
    // After a failed parse nothing is written back, not even the arguments before the fault: "prog
    // +9x" leaves no trace of prog.
    EXPECT_EQ(line.unparse(), c.unparsed) << c.line;
    if (c.report[0] == '\0') {
        EXPECT_EQ(comline_get_number(line.object), 7);
        EXPECT_EQ(comline_get_pointer(line.object), &line);
    } else {
        EXPECT_EQ(comline_get_pointer(line.object), nullptr) << "a failed parse leaves the object reset";
    }
}

// Unnamed arguments take the names 0 to 9 in turn, so the eleventh has no place. A repeated name
// takes the later sign but keeps its value if the later one is empty: "+Ahello +A" stays
// "+Ahello". Words starting with two dashes are passed over. On the OS command line digits move up
// by one, +1x becoming +2x, which is why 9 is refused there. Unprintable characters are shown as
// "?" so the carets stay in line.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTable,
    ::testing::Values(
        ParseCase{"a b \"c d\"", false, "=0a =1b \"=2c d\"", ""},
        ParseCase{"+Ahello -b =Cx", false, "+Ahello -B =Cx", ""},
        ParseCase{"+Ahello +A", false, "+Ahello", ""},
        ParseCase{"-Ax +Ay", false, "+Ay", ""},
        ParseCase{"  a   --verbose  b ", false, "=0a =1b", ""},
        ParseCase{"+1x", true, "+2x", ""},
        ParseCase{"+1x", false, "+1x", ""},
        ParseCase{"prog +9x", true, "", "prog +9x\n      ^\nArguments -9 and +9 can't be specified on the OS command line.\n"},
        ParseCase{"a\tb", false, "", "a?b\n ^\nNon-printable character in command line.\n"},
        ParseCase{"\x01" "a\tb c", false, "", "?a?b c\n^ ^\nNon-printable characters in command line.\n"},
        ParseCase{"1 2 3 4 5 6 7 8 9 10 11 12", false, "",
                  "1 2 3 4 5 6 7 8 9 10 11 12\n                     ^\nToo many unnamed arguments (max is 10).\n"},
        ParseCase{"\"+Aa b\"x", false, "",
                  "\"+Aa b\"x\n       ^\nArguments must be separated by one or more spaces.\n"},
        ParseCase{"a \"b c", false, "", "a \"b c\n      ^\nMissing closing double quote.\n"},
        ParseCase{"+? x +", false, "",
                  "+? x +\n ^\nArgument name character expected.\n      ^\nArgument name character expected.\n"}));

TEST(Comline, WrittenLineParsesBackToTheSameObject) {
    Comline first;
    cl_set(first.object, 'A', COMLINE_ON, "a b");
    cl_set(first.object, 'Q', COMLINE_OFF, "");
    // Only the value is set, so the sign remains "not given" and is written as "=".
    cl_set_value(first.object, '0', "unnamed");
    cl_set_value(first.object, 'Z', "x\"y");
    const std::string line = first.unparse();
    // Digits come before letters, whatever the order of the calls. A value with a space puts
    // quotes round the whole argument, sign included; a quote inside a value without spaces is
    // written as it is.
    EXPECT_EQ(line, "=0unnamed \"+Aa b\" -Q =Zx\"y");
    Comline second;
    EXPECT_EQ(second.parse(line), "");
    EXPECT_EQ(take(comline_dump(second.object)), take(comline_dump(first.object)));
}

TEST(Comline, AccessorsDumpAndSummary) {
    Comline line;
    // The lower-case q is stored under Q; the checks below ask for the capital.
    ASSERT_EQ(line.parse("f1 f2 +V -q =Tvalue"), "");
    EXPECT_EQ(cl_g_b(line.object, 'V'), COMLINE_ON);
    EXPECT_TRUE(cl_is(line.object, 'V'));
    EXPECT_FALSE(cl_is(line.object, 'Q'));
    // X was not given, so the answer is the default passed in, shown with both values.
    EXPECT_TRUE(cl_ihb(line.object, 'X', true));
    EXPECT_FALSE(cl_ihb(line.object, 'X', false));
    EXPECT_STREQ(cl_get_value(line.object, 'T'), "value");
    EXPECT_TRUE(cl_value_empty(line.object, 'V'));
    // A default fills only the half that is missing: T had a value but no sign, V a sign but no
    // value.
    cl_set_default(line.object, 'T', COMLINE_ON, "other");   // sign taken, value kept
    cl_set_default(line.object, 'V', COMLINE_OFF, "text");   // sign kept, value taken
    EXPECT_EQ(line.unparse(), "=0f1 =1f2 -Q +Tvalue +Vtext");
    // One character for each parameter that is set, with a letter in lower case when its sign is
    // minus.
    EXPECT_EQ(take(comline_summary(line.object)), "01qTV");
    EXPECT_EQ(take(comline_dump(line.object)),
              "--<Start of command line parameters dump>--\n"
              "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n"
              "   =0: \"f1\"\n   =1: \"f2\"\n   -Q: \"\"\n   +T: \"value\"\n   +V: \"text\"\n"
              "--<End of command line parameters dump>--\n");
    comline_t *copy = comline_copy(line.object);
    EXPECT_EQ(take(comline_dump(copy)), take(comline_dump(line.object)));
    // Resetting the original shows that the copy holds its own values.
    comline_reset(line.object);
    EXPECT_EQ(line.unparse(), "");
    EXPECT_STREQ(cl_get_value(copy, 'T'), "value");
    comline_destroy(copy);
}

TEST(Comline, NameMapping) {
    EXPECT_EQ(cl_cti('0'), 0);
    EXPECT_EQ(cl_cti('9'), 9);
    // Letters follow the ten digits, so A is 10 and Z is 35, and 36 is the first index without a
    // name.
    EXPECT_EQ(cl_cti('A'), 10);
    EXPECT_EQ(cl_cti('Z'), 35);
    EXPECT_EQ(comline_name_of_index(35), 'Z');
    EXPECT_EQ(comline_name_of_index(3), '3');
    EXPECT_EQ(comline_sign_char(COMLINE_ON), '+');
    EXPECT_EQ(comline_sign_char(COMLINE_OFF), '-');
    EXPECT_EQ(comline_sign_char(COMLINE_NOT_GIVEN), '=');
}

TEST(Comline, CallerFaultsAssert) {
    Comline line;
    // The recorder collects the assertion messages and lets the calls go on. Each faulty call adds
    // one, so the expected list follows the order of the calls.
    RecordingHandler recorder;
    cl_cti('a');
    cl_cti('!');
    comline_name_of_index(36);
    comline_sign_char('x');
    cl_s_b(line.object, 'A', 'x');
    // The bad sign just above was not stored, so A still has none and the question has no answer.
    cl_is(line.object, 'A');
    cl_set(line.object, 'B', COMLINE_ON, "two \"words\"");
    rope_t *out = rope_create("x");
    cl_unp(line.object, out);
    rope_destroy(out);
    // A fresh empty rope, so that this time the complaint is about the value of B: quoting cannot
    // express spaces and double quotes together.
    out = rope_create(nullptr);
    cl_unp(line.object, out);
    rope_destroy(out);
    EXPECT_EQ(RecordingHandler::messages(),
              (std::vector<std::string>{"comline.cl_cti: Bad function result.",
                                        "comline.cl_cti: Bad parameter name argument!", "Bad parameter number.",
                                        "Bad sign.", "cl_s_b: Sign argument has bad value.",
                                        "cl_is: Parameter has unspecified value.",
                                        "cl_unp: Argument rope is non-empty.",
                                        "cl_unp: Parameter string contains both spaces and double quotes."}));
}

}  // namespace
