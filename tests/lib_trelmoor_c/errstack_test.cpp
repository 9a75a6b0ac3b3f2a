// Error stacks: entries, layouts, parsing, the keep operations, the frame pool.
#include <gtest/gtest.h>

#include <errno.h>
#include <string>
#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_error_stack_wrap.h"
#include "lib_trelmoor_c/trm_program.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using trelmoor_test::RecordingHandler;

// Entries come out innermost first, index 0 being the one given to es_create. They are copied into
// strings, so the list outlives the stack.
std::vector<std::string> entries(const errstack_t *stack) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < es_get_count(stack); ++i) {
        out.push_back(es_get_entry(stack, i));
    }
    return out;
}

// A is the innermost entry and C the outermost; the caller must destroy the stack.
errstack_t *abc() {
    errstack_t *s = es_create(50005, "A");
    es_push(s, "B");
    es_push(s, "C");
    return s;
}

// Every test leaves the pool as it found it.
class ErrorStack : public ::testing::Test {
protected:
    void SetUp() override { frames_ = es_frames_in_use(); }
    // The count is compared with the one saved at the start and not with zero, so a test fails
    // only for stacks it leaked itself. Death tests do their work in a child process, whose stacks
    // do not show up here.
    void TearDown() override { EXPECT_EQ(es_frames_in_use(), frames_); }
    uint64_t frames_ = 0;
};

// An entry holds at most 255 characters. A longer text keeps its first 252 and gets three dots,
// which makes 255 again; a text of exactly 255 is kept whole.
TEST_F(ErrorStack, EntryCutAt255) {
    struct Case {
        size_t length;
        std::string stored;
    } cases[] = {
        {0, ""},
        {254, std::string(254, 'e')},
        {255, std::string(255, 'e')},
        {256, std::string(252, 'e') + "..."},
        {1000, std::string(252, 'e') + "..."},
    };
    for (const Case &c : cases) {
        // The text goes in as an argument to "%s", so its length alone is tested and nothing in it
        // is read as a format.
        errstack_t *s = es_create(1, "%s", std::string(c.length, 'e').c_str());
        EXPECT_EQ(es_get_entry(s, 0), c.stored) << c.length;
        es_destroy(s);
    }
}

// A run may mix carriage returns and newlines: the four in the first case give one blank. Runs at
// either end also leave a blank; they are not trimmed away.
TEST_F(ErrorStack, LineBreakRunsBecomeOneBlank) {
    struct Case {
        const char *text, *stored;
    } cases[] = {
        {"a\r\n\r\nb", "a b"},
        {"\nleading", " leading"},
        {"trailing\r", "trailing "},
        {"x\ny\rz", "x y z"},
    };
    for (const Case &c : cases) {
        errstack_t *s = es_create(1, "%s", c.text);
        EXPECT_STREQ(es_get_entry(s, 0), c.stored);
        es_destroy(s);
    }
    // The cut comes first, the compaction after it.
    errstack_t *s = es_create(1, "%s\r\n", std::string(254, 'x').c_str());
    // The text is 254 + 2 = 256 characters, one too many, so it is cut to 252 and three dots.
    // Compacting first would have left 255 characters, which fit, and no dots.
    EXPECT_EQ(es_get_entry(s, 0), std::string(252, 'x') + "...");
    es_destroy(s);
}

// Layouts 1, 3 and 4 start with the outermost entry, layouts 2 and 7 with the innermost. Layout 4
// is layout 1 without the final newline, and layout 2 is the form es_parse reads back.
TEST_F(ErrorStack, Layouts) {
    struct Case {
        int layout;
        std::string text;
    } cases[] = {
        {1, "C\n     B\n       A\n"},
        {2, "A\n-\nB\n-\nC"},
        {3, "C B A"},
        {4, "C\n     B\n       A"},
        {7, "ABC\n"},
    };
    errstack_t *s = abc();
    for (const Case &c : cases) {
        char buffer[100];
        uint64_t written = 99;
        es_format(s, buffer, sizeof buffer, &written, c.layout);
        EXPECT_EQ(std::string(buffer), c.text) << c.layout;
        EXPECT_EQ(written, c.text.size()) << c.layout;
        if (c.layout <= 4) {
            EXPECT_EQ(std::string(es_text(s, c.layout)), c.text) << c.layout;
        }
    }
    es_destroy(s);
}

// The length includes the terminator, so 10 bytes carry 9 characters. In layout 2 the 16-character
// entry, its 3-character separator and the terminator need 20 bytes: at 19 the separator is
// dropped whole, at 20 it just fits. In layout 7 the two entries and the terminator take 16 + 4 +
// 1 = 21, and the newline needs a 22nd.
TEST_F(ErrorStack, FormatStopsAtTheBufferEnd) {
    errstack_t *s = es_create(1, "%s", "0123456789abcdef");
    es_push(s, "next");
    struct Case {
        uint64_t length;
        int layout;
        std::string text;
    } cases[] = {
        {10, 1, "next\n    "},       // the indentation is text: as much as fits
        {5, 1, "next"},              // room for the entry only; the separator is left out
        {6, 2, "01234"},
        {19, 2, "0123456789abcdef"},   // "\n-\n" does not fit whole: left out, and the rest with it
        {20, 2, "0123456789abcdef\n-\n"},
        {21, 7, "0123456789abcdefnext"},     // the final newline needs its own room
        {22, 7, "0123456789abcdefnext\n"},
        {1, 3, ""},
    };
    for (const Case &c : cases) {
        // The vector has four bytes more than es_format is told of. They are filled with '#', so a
        // write just past the stated length shows up in the last check.
        std::vector<char> buffer(c.length + 4, '#');
        uint64_t written = 99;
        es_format(s, buffer.data(), c.length, &written, c.layout);
        EXPECT_EQ(std::string(buffer.data()), c.text) << c.length << "/" << c.layout;
        EXPECT_EQ(written, c.text.size());
        EXPECT_EQ(buffer[c.length], '#') << "wrote past the end";
    }
    es_destroy(s);
}

// The entry pushed last is printed first in layout 1, so the cut falls inside it.
TEST_F(ErrorStack, TenByteBufferGetsNineCharacters) {
    errstack_t *s = abc();
    es_push(s, "a longer outer entry");
    char buffer[10];
    uint64_t written = 0;
    es_format(s, buffer, sizeof buffer, &written, 1);
    EXPECT_EQ(written, 9u);
    EXPECT_STREQ(buffer, "a longer ");
    es_destroy(s);
}

TEST_F(ErrorStack, TextCapacity) {
    for (int layout = 1; layout <= 4; ++layout) {
        EXPECT_EQ(es_text_capacity(layout), 5180u);
    }
    // A number that is not a text layout has capacity 0.
    EXPECT_EQ(es_text_capacity(0), 0u);
    EXPECT_EQ(es_text_capacity(5), 0u);
    // Twenty full entries in layout 1 do not fit: the text is cut at the capacity.
    errstack_t *s = es_create(1, "%s", std::string(300, 'z').c_str());
    for (int i = 1; i < 20; ++i) {
        es_push(s, "%s", std::string(300, 'z').c_str());
    }
    // The entries alone come to 20 * 255 = 5100 characters, and newlines and indentation push
    // layout 1 beyond the capacity. The text stops at 5180 - 1, leaving room for the terminator.
    EXPECT_EQ(strlen(es_text(s, 1)), 5179u);
    // One line needs only 19 blanks between the entries, 5119 characters in total, so nothing is
    // cut.
    EXPECT_EQ(strlen(es_text(s, 3)), 20u * 255u + 19u);
    es_destroy(s);
}

TEST_F(ErrorStack, ParseRoundTrip) {
    errstack_t *s = abc();
    // The newline in the argument becomes a blank when the entry is stored. An entry therefore
    // cannot contain the separator "\n-\n", and dashes inside it do not split it on parsing.
    es_push(s, "with - dash and %s", "\n-");
    errstack_t *parsed = es_parse(2, es_text(s, 2));
    ASSERT_NE(parsed, nullptr);
    // The text form does not carry the code, so a parsed stack starts with -1. The code has to be
    // set before es_equal, which compares codes as well as entries.
    EXPECT_EQ(es_get_code(parsed), -1);
    EXPECT_EQ(entries(parsed), entries(s));
    es_set_code(parsed, es_get_code(s));
    EXPECT_TRUE(es_equal(parsed, s));
    es_destroy(parsed);
    es_destroy(s);
}

// Empty text still gives one empty entry, and so does nothing before or between separators, but a
// separator at the very end opens no further entry. Pieces go through the same line break and
// length rules as created entries.
TEST_F(ErrorStack, ParseEdges) {
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {""}},
        {"A\n-\n", {"A"}},
        {"\n-\nB", {"", "B"}},
        {"A\n-\n\n-\nC", {"A", "", "C"}},
        {"line\nbreak", {"line break"}},
        {std::string(300, 'L'), {std::string(252, 'L') + "..."}},
    };
    for (const Case &c : cases) {
        errstack_t *s = es_parse(2, c.text.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(entries(s), c.entries) << c.text;
        es_destroy(s);
    }
}

TEST_F(ErrorStack, ParseOfAPeersTextNeverAsserts) {
    // More pieces than a stack holds: the first twenty are kept.
    std::string text = "0";
    for (int i = 1; i < 30; ++i) {
        text += "\n-\n" + std::to_string(i);
    }
    RecordingHandler recorder;
    errstack_t *s = es_parse(2, text.c_str());
    // Surplus pieces in parsed text are dropped silently, whereas pushing onto a full stack
    // asserts. Entry 19 is "19", which shows that the front of the text was kept.
    EXPECT_TRUE(RecordingHandler::reports().empty());
    ASSERT_EQ(es_get_count(s), 20u);
    EXPECT_STREQ(es_get_entry(s, 19), "19");
    es_destroy(s);
}

// Layout 1 is known but cannot be parsed, while 9 is no layout at all; the messages differ, and
// both calls return null, so there is nothing to destroy.
TEST_F(ErrorStack, ParseOfOtherLayoutsAsserts) {
    RecordingHandler recorder;
    EXPECT_EQ(es_parse(1, "x"), nullptr);
    EXPECT_EQ(es_parse(9, "x"), nullptr);
    EXPECT_EQ(RecordingHandler::messages(),
              (std::vector<std::string>{"Unimplemented deserialisation.", "Unknown error stack text format."}));
}

// A null stack loses to a real one in all three operations. Otherwise "with" prefers the stack
// that has code 50005 and "without" the one that lacks it, and a goes first when the code does not
// decide: 50000 against 50001 keeps a either way.
TEST_F(ErrorStack, KeepMatrix) {
    enum Kept { kNone, kA, kB };
    struct Case {
        const char *operation;
        int a_code;   // 0: NULL
        int b_code;
        Kept kept;
    } cases[] = {
        {"first", 0, 0, kNone},
        {"first", 0, 7, kB},
        {"first", 7, 0, kA},
        {"first", 7, 8, kA},
        {"with", 0, 50005, kB},
        {"with", 50005, 0, kA},
        {"with", 50005, 50005, kA},
        {"with", 50000, 50005, kB},
        {"with", 50005, 50000, kA},
        {"with", 50000, 50001, kA},
        {"without", 0, 50005, kB},
        {"without", 50005, 50005, kA},
        {"without", 50005, 50000, kB},
        {"without", 50000, 50005, kA},
        {"without", 50000, 50001, kA},
    };
    for (const Case &c : cases) {
        errstack_t *a = c.a_code ? es_create(c.a_code, "a") : nullptr;
        errstack_t *b = c.b_code ? es_create(c.b_code, "b") : nullptr;
        std::string op = c.operation;
        errstack_t *kept = op == "first" ? es_keep_first(a, b)
                           : op == "with" ? es_keep_with_code(a, b, 50005)
                                          : es_keep_without_code(a, b, 50005);
        // The name is copied to a string because the kept stack is destroyed before the loop ends.
        std::string which = kept == nullptr ? "none" : es_get_entry(kept, 0);
        EXPECT_EQ(which, c.kept == kNone ? "none" : (c.kept == kA ? "a" : "b"))
            << op << " " << c.a_code << " " << c.b_code;
        if (kept != nullptr) {
            es_destroy(kept);
        }
        // The keep call takes over both stacks and must destroy the loser. Checking after each row
        // ties a leak to its case, where TearDown would only report the total.
        EXPECT_EQ(es_frames_in_use(), frames_) << "the other stack is destroyed";
    }
}

// The errno value selects the code, for example ENOENT gives 50005 and EACCES 50000. In the errno
// forms the system's text is the innermost entry and the message follows; in the reference forms
// the reference is innermost and the system's text comes after it.
TEST_F(ErrorStack, ErrnoAndReferenceForms) {
    errstack_t *s = es_create_errno_value(ENOENT, "Opening %s", "x.dat");
    EXPECT_EQ(es_get_code(s), 50005);
    EXPECT_EQ(entries(s), (std::vector<std::string>{"No such file or directory.", "Opening x.dat"}));
    es_destroy(s);

    // The form without a value argument reads errno itself, so errno is set directly before the
    // call.
    errno = ENOSPC;
    s = es_create_errno("Writing");
    EXPECT_EQ(es_get_code(s), 50007);
    EXPECT_EQ(entries(s), (std::vector<std::string>{"No space left on device.", "Writing"}));
    es_destroy(s);

    s = es_create_reference_value(EACCES, "#D41231BA");
    EXPECT_EQ(es_get_code(s), 50000);
    EXPECT_EQ(entries(s), (std::vector<std::string>{"Internal reference #D41231BA.", "Permission denied."}));
    es_destroy(s);

    errno = EINVAL;
    s = es_create_reference("#0000ABCD");
    EXPECT_EQ(es_get_code(s), 50003);
    EXPECT_EQ(entries(s), (std::vector<std::string>{"Internal reference #0000ABCD.", "Invalid argument."}));
    es_destroy(s);
}

TEST_F(ErrorStack, CreateOrPushCopyEqual) {
    errstack_t *s = es_create_or_push(nullptr, 50004, "first");
    // With a stack already there, the same pointer comes back with an entry added, and the code
    // passed in (1) is ignored.
    EXPECT_EQ(es_create_or_push(s, 1, "second"), s);
    EXPECT_EQ(es_get_code(s), 50004);
    errstack_t *copy = es_copy(s);
    EXPECT_TRUE(es_equal(copy, s));
    // First only the code differs, then, with the code put back, only the entries do, so each is
    // shown to break equality by itself.
    es_set_code(copy, 50005);
    EXPECT_FALSE(es_equal(copy, s));
    es_set_code(copy, 50004);
    es_push(copy, "third");
    EXPECT_FALSE(es_equal(copy, s));
    EXPECT_EQ(es_get_code_or_zero(nullptr), 0);
    EXPECT_EQ(es_get_code_or_zero(s), 50004);
    es_destroy(copy);
    es_destroy(s);
}

TEST_F(ErrorStack, FullStackRefusesTheEntry) {
    errstack_t *s = es_create(1, "0");
    for (int i = 1; i < 20; ++i) {
        es_push(s, "%d", i);
    }
    {
        // The recorder lives only inside this block, so it covers the one push that must be
        // refused.
        RecordingHandler recorder;
        es_push(s, "twenty-one");
        EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"Error stack full!"}));
    }
    EXPECT_EQ(es_get_count(s), 20u);
    EXPECT_STREQ(es_get_entry(s, 19), "19");
    es_destroy(s);
}

// Each case damages a stack on purpose and expects the next call on it to stop the process: use
// after destroy, a cleared tail guard, and a count of 21 where 20 is the limit.
TEST_F(ErrorStack, GuardChecks) {
    EXPECT_DEATH(es_check(nullptr), "Error stack is NULL\\.");
    EXPECT_DEATH(
        {
            errstack_t *s = es_create(1, "x");
            es_destroy(s);
            es_get_code(s);
        },
        "Error stack magic1\\.");
    EXPECT_DEATH(
        {
            errstack_t *s = es_create(1, "x");
            s->tail_guard = 0;
            es_push(s, "y");
        },
        "Error stack magic2\\.");
    EXPECT_DEATH(
        {
            errstack_t *s = es_create(1, "x");
            s->count = 21;
            es_check(s);
        },
        "Error stack too deep\\.");
}

TEST_F(ErrorStack, NewlineInAnEntryIsDamage) {
    errstack_t *s = es_create(1, "x");
    // es_create would have turned the newline into a blank, so it is written straight into the
    // entry to stand for memory damage.
    s->entries[0][0] = '\n';
    char buffer[64];
    uint64_t written;
    RecordingHandler recorder;
    es_format(s, buffer, sizeof buffer, &written, 3);
    EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"Newline character found in error stack entry."}));
    // The earlier message is removed so that the next comparison sees only the two about null
    // arguments.
    RecordingHandler::reports().clear();
    es_format(s, buffer, sizeof buffer, nullptr, 3);
    es_format(s, nullptr, sizeof buffer, &written, 3);
    EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"NULL stored pointer.", "NULL buffer."}));
    es_destroy(s);
}

// The first dump must find nothing, so this test needs a pool with no live stacks at its start.
// Dumping does not release the stack: the test still destroys it, and only then is the result
// false again.
TEST_F(ErrorStack, LeakDumpLogsEachLiveStack) {
    trelmoor_test::clear_syslog();
    EXPECT_FALSE(es_leak_dump());
    errstack_t *s = abc();
    EXPECT_TRUE(es_leak_dump());
    auto lines = trelmoor_test::captured_syslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_WARNING);
    const char *identifier = trm_program_syslog_tag(trm_program_syslog_identifier());
    // The tag may be null, and a std::string cannot be compared with a null pointer, so the text
    // "(null)" is expected in that case.
    EXPECT_EQ(lines[0].identifier, identifier ? identifier : "(null)");
    EXPECT_EQ(lines[0].text,
              "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
              "es_leak_dump: Dumping errstack\nC\n     B\n       A\n");
    es_destroy(s);
    EXPECT_FALSE(es_leak_dump());
}

TEST_F(ErrorStack, FinaliseWithALiveStackReportsItOnce) {
    // The package is stopped in a child process, leaving this process's pool alone. Stopping must
    // log the live stack once and bring the frame count to 0; after a restart a one-entry stack
    // takes 2 frames.
    EXPECT_EXIT(
        {
            trelmoor_test::clear_syslog();
            es_create(1, "left behind");
            es_finalise();
            auto lines = trelmoor_test::captured_syslog();
            bool ok = lines.size() == 1 && lines[0].text.find("left behind") != std::string::npos &&
                      es_frames_in_use() == 0;
            es_initialise();   // the package starts again after a stop
            errstack_t *again = es_create(2, "again");
            ok = ok && es_frames_in_use() == 2;
            es_destroy(again);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ErrorStack, InitialiseTwiceAsserts) {
    // The package is already running, as the other tests create stacks without starting it, so one
    // more call is enough.
    EXPECT_DEATH(es_initialise(), "errstack package already initialised\\.");
}

TEST_F(ErrorStack, HighWaterWarningOnce) {
    trelmoor_test::clear_syslog();
    std::vector<errstack_t *> stacks;
    const uint64_t high_water = 73728;
    // A one-entry stack takes two frames, so from an even count the fill lands exactly on 73728,
    // the number the message must name. The warning comes once per pool, so no earlier test in
    // this process may have passed the mark.
    ASSERT_EQ(frames_ % 2, 0u);
    while (es_frames_in_use() < high_water + 100) {
        stacks.push_back(es_create(1, "x"));
    }
    auto lines = trelmoor_test::captured_syslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_WARNING);
    EXPECT_EQ(lines[0].text, "Error stack high water mark hit: 73728.");
    for (errstack_t *s : stacks) {
        es_destroy(s);
    }
    // The pointers are dead after the loop above; left in the vector, they would be destroyed a
    // second time at the end.
    stacks.clear();
    // Passing the mark again in the same pool says nothing.
    while (es_frames_in_use() < high_water + 2) {
        stacks.push_back(es_create(1, "x"));
    }
    // The captured log was not cleared in between, so one line means that the second fill added
    // none.
    EXPECT_EQ(trelmoor_test::captured_syslog().size(), 1u);
    // A frame is 256 bytes.
    EXPECT_EQ(es_bytes_in_use(), es_frames_in_use() * 256);
    for (errstack_t *s : stacks) {
        es_destroy(s);
    }
}

// A take of two frames from an odd count passes the mark without landing on it: the warning
// names the count in use, not the mark.
TEST_F(ErrorStack, HighWaterWarningNamesTheCountPastTheMark) {
    // Restarting the package and leaving stacks behind are confined to the child, so the fixture's
    // count in this process still matches.
    const auto result = trelmoor_test::run_in_child([](int fd) {
        es_finalise();
        es_initialise();   // a fresh pool that has not warned yet
        trelmoor_test::clear_syslog();
        // One entry takes 2 frames and the push a third. Adding 2 at a time from 3 reaches 73727
        // and then 73729, stepping over 73728.
        errstack_t *odd = es_create(1, "x");
        es_push(odd, "y");
        std::vector<errstack_t *> stacks;
        while (es_frames_in_use() < 73728) {
            stacks.push_back(es_create(1, "x"));
        }
        for (const auto &line : trelmoor_test::captured_syslog()) {
            trelmoor_test::report(fd, line.text + "\n");
        }
        // The count after the loop is reported too, to show that the number in the warning is the
        // real one.
        trelmoor_test::report(fd, std::to_string(es_frames_in_use()) + "\n");
        return 0;
    });
    EXPECT_TRUE(result.exited(0));
    EXPECT_EQ(result.output, "Error stack high water mark hit: 73729.\n73729\n");
}

TEST_F(ErrorStack, PoolExhaustionAsserts) {
    EXPECT_DEATH(
        {
            for (;;) {
                // Nothing is destroyed, so the loop can only end through the assertion when the
                // pool runs out.
                es_create(1, "x");
            }
        },
        "Error stack memory exhausted\\.");
}

TEST_F(ErrorStack, PrintWritesLayoutOneToStandardError) {
    errstack_t *s = abc();
    testing::internal::CaptureStderr();
    es_print(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "C\n     B\n       A\n");
    es_destroy(s);
}

TEST_F(ErrorStack, ExceptionClassCarriesTheStack) {
    errstack_t *returned = nullptr;
    try {
        try {
            throw trm::ErrorStack(50004, "read %d bytes", 3);
        } catch (trm::ErrorStack &e) {
            e.push("while reading the header");
            e.set_code(50015);
            // The bare throw passes on the same object, which was caught by reference, so the
            // outer handler sees the pushed entry and the new code.
            throw;
        }
    } catch (trm::ErrorStack &e) {
        EXPECT_STREQ(e.what(), "while reading the header read 3 bytes");
        // take hands the stack over to the test, so it outlives the exception and has to be
        // destroyed here.
        returned = e.take();
    }
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(es_get_code(returned), 50015);
    es_destroy(returned);

    // Released with a stack still held: destroyed with it.
    try {
        // The constructor chosen by the FromErrno tag reads errno, so it is set just before; EPIPE
        // maps to code 50015.
        errno = EPIPE;
        throw trm::ErrorStack(trm::ErrorStack::FromErrno{}, "sending");
    } catch (const trm::ErrorStack &e) {
        EXPECT_EQ(e.code(), 50015);
        // get only lends the stack, so the test does not destroy it. The exception does so on its
        // release, and TearDown would notice if it did not.
        EXPECT_EQ(entries(e.get()), (std::vector<std::string>{"Broken pipe.", "sending"}));
    }
}

TEST_F(ErrorStack, ExceptionAroundNullAsserts) {
    // The cast selects the constructor that takes over an existing stack.
    EXPECT_DEATH(trm::ErrorStack(static_cast<errstack_t *>(nullptr)), "Null error stack\\.");
}

}  // namespace
