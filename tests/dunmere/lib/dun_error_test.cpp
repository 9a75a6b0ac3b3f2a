// The store's error helpers: code classes, report lines, ready-made stacks, the block size
// and tag length checks, the word shift and the run-time and memory report lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {

namespace {

// The lists probe the edges of each class: 10013 to 10017 need a rollback while the neighbours
// 10012 and 10018 do not, and 10000 is the first severe code.
TEST(StoreErrors, CodeClasses) {
    for (int32_t code : {6, 11, 16, 10013, 10014, 10015, 10016, 10017}) {
        EXPECT_TRUE(dun_error_needs_rollback(code)) << code;
    }
    for (int32_t code : {0, 7, 9, 10012, 10018, 10021}) EXPECT_FALSE(dun_error_needs_rollback(code)) << code;
    EXPECT_TRUE(dun_error_is_connection_lost(10021));
    EXPECT_FALSE(dun_error_is_connection_lost(10020));
    EXPECT_TRUE(dun_error_is_severe(10000));
    EXPECT_FALSE(dun_error_is_severe(9999));
}

TEST(StoreErrors, ReportLinesAndLogLevels) {
    CapturedStream out;
    dun_error_counts_t counts{0, 0};
    errstack_t *error = es_create(9, "A setting is wrong.");
    dun_error_write_stack(out.get(), &counts, error);
    errstack_t *lost = es_create(10021, "Network connection lost.");
    // This variant takes the address of the pointer and leaves null behind. Code 10021 is above
    // the severe limit, so it raises only the severe count; errors stays at 1 from code 9.
    dun_error_write_stack_destroy(out.get(), &counts, &lost);
    EXPECT_EQ(lost, nullptr);
    EXPECT_EQ(counts.errors, 1u);
    EXPECT_EQ(counts.severe, 1u);
    const std::string text = out.text();
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(text.rfind("E: ", 0), 0u) << text;
    EXPECT_NE(text.find("A setting is wrong."), std::string::npos);
    EXPECT_NE(text.find("S: "), std::string::npos);

    CapturedLog log;
    // Writing and logging leave the stack with the caller, which is why error can be used again
    // here and both stacks are destroyed at the end.
    dun_error_log_stack(log.get(), error);
    errstack_t *severe = es_create(10009, "No room.");
    dun_error_log_stack(log.get(), severe);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(log.lines()[1].level, LOG_LEVEL_SEVERE);
    es_destroy(error);
    es_destroy(severe);
}

TEST(StoreErrors, ReadyMadeStacks) {
    Error unsupported(dun_error_not_supported("0BADF00D", "Local pools cannot be created."));
    EXPECT_EQ(unsupported.code(), 7);
    // Entries run from the specific to the general: reference, detail, then the message for the
    // code.
    EXPECT_EQ(unsupported.entries(), (std::vector<std::string>{"Internal reference #0BADF00D.",
                                                               "Local pools cannot be created.",
                                                               "This operation is not supported."}));
    Error memory(dun_error_out_of_memory(nullptr, true, 4096));
    EXPECT_EQ(memory.code(), 10008);
    ASSERT_EQ(memory.entries().size(), 4u);
    EXPECT_EQ(memory.entries()[0], "Internal reference #NULL.");
    // Only the prefix is compared, since the allocated total after it can differ from run to run.
    EXPECT_EQ(memory.entries()[1].rfind("Requested 4096 Allocated ", 0), 0u);
    EXPECT_EQ(memory.entries()[2], "Failure point triggered.");
    EXPECT_EQ(memory.entries()[3], "Out of memory.");
    EXPECT_FALSE(Error(dun_error_set_code_10017()));
}

TEST(StoreErrors, BlockSizes) {
    for (int64_t value : {512, 4096, 262144}) EXPECT_FALSE(Error(dun_check_block_size(value))) << value;
    // The values fail for different reasons: 768 is one and a half times 512, 262656 is 262144 +
    // 512 and so a multiple but too large, and -512 is a multiple but negative.
    for (int64_t value : {0, 511, 768, 262656, -512}) {
        Error error(dun_check_block_size(value));
        EXPECT_EQ(error.code(), 8) << value;
    }
    Error error(dun_check_block_size(768));
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"The value 768 is not a multiple of 512 between 512 and 256K."}));
}

TEST(StoreErrors, TagArgumentLength) {
    Settings s = new_settings();
    dun_settings_set_integer(s.get(), DUN_SETTING_HashFunction, 1);
    dun_settings_set_integer(s.get(), DUN_SETTING_BLOBTag, 0);
    EXPECT_FALSE(Error(dun_parse_tag_argument(20, s.get())));
    // The length goes in as bytes and is reported in hex characters, two per byte: 20 bytes make
    // the expected 40, and 16 bytes make 32.
    Error error(dun_parse_tag_argument(16, s.get()));
    EXPECT_EQ(error.code(), 10000);
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"The tag argument is not the correct length. Expecting 40 "
                                                         "characters, got 32.",
                                                         "The tag argument contained an error."}));
}

TEST(StoreErrors, AddToWords) {
    uint8_t bytes[] = {0xFF, 0xFF, 0x01};
    dun_add_to_words(bytes, sizeof bytes, 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x01}));
    // 0xFFFF + 1 wraps to 0 within its 16-bit word. The carry does not reach the next byte, and
    // the odd last byte forms no full word, so it stays 0x01.
    dun_add_to_words(bytes, sizeof bytes, 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0x00, 0x00, 0x01}));
    uint8_t more[] = {0x10, 0x00, 0xFE, 0x7F};
    // Words are taken low byte first: 0x0010 + 0x0102 = 0x0112 is stored as 12 01, and 0x7FFE +
    // 0x0102 = 0x8100 as 00 81.
    dun_add_to_words(more, sizeof more, 0x0102);
    EXPECT_EQ(std::vector<uint8_t>(more, more + 4), (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x81}));
}

TEST(StoreErrors, TimerAndMemoryReports) {
    CapturedStream out;
    dun_timer_t timer;
    dun_timer_start(&timer);
    uint64_t warnings = 0;
    dun_timer_report(out.get(), &warnings, &timer);
    dun_report_memory(out.get());
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("\nStarted at ", 0), 0u) << text;
    EXPECT_NE(text.find("\nEnded   at "), std::string::npos);
    // The leading "0." holds only while start and report are less than a second apart.
    EXPECT_NE(text.find("\nRunning time was 0."), std::string::npos);
    EXPECT_NE(text.find("Total memory malloced was "), std::string::npos);
    EXPECT_EQ(warnings, 0u);

    dun_timer_t skewed = timer;
    skewed.monotonic += 10000000;   // a monotonic start in the future: the clock went backwards
    // The text above was copied before this second report, so the stream has to be read again.
    dun_timer_report(out.get(), &warnings, &skewed);
    EXPECT_NE(out.text().find("W: Clock skew detected.\n"), std::string::npos);
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace dunmere_test
