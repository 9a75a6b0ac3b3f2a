// Object types, the program identity and banner, and the small helpers: index cache mode
// lines, range merging, saturated sums, cluster list files and sets of threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_setting.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_trans_tunnel.h"
#include "dunmere/lib/dun_trans_write_file.h"
#include "lib_trelmoor_c/objtable.h"
#include "lib_trelmoor_c/trm_program.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

using kestran::test::TempDir;

namespace {

// The code checks the table that maps guard words to type names, the program's identity and
// version text, and a group of small helper functions. Names are looked up by a scan of the whole
// table, and a word that is not there gives a marker text, so a failed comparison shows which name
// was missing. Helpers that print are given a captured stream whose text is compared exactly. The
// thread tests share a set of names under a lock.
std::string registered_name(uint32_t word) {
    for (uint64_t i = 0; i < ot_chk(); ++i) {
        uint32_t w = 0;
        char name[64];
        // An entry that cannot be fetched is skipped and does not end the scan. The return makes a
        // std::string from the buffer, which is local to this pass.
        if (ot_get(i, &w, name, sizeof name) && w == word) return name;
    }
    return "<none>";
}

TEST(ObjectTypes, TheStoreTypesAreNamed) {
    EXPECT_EQ(registered_name(0xD320F02A), "settings");
    EXPECT_EQ(registered_name(0x664B4441), "settings_array");
    EXPECT_EQ(registered_name(DUN_SETTING_GUARD_HEAD), "setting");
    EXPECT_EQ(registered_name(DUN_STATISTICS_GUARD_HEAD), "statistics");
    EXPECT_EQ(registered_name(DUN_STATISTICS_OPERATION_GUARD_HEAD), "statistics operation");
    EXPECT_EQ(registered_name(0xD5247490), "BLOB tag");
    EXPECT_EQ(dun_object_type_name(0), std::string("dunmere"));
    EXPECT_EQ(dun_object_type_name(DUN_OBJECT_TYPE_COUNT - 1), std::string("write file"));
    // The counters are read just before the repeated call, so the check holds however many types
    // the process has registered already.
    const uint64_t entries = ot_chk();
    const uint64_t duplicates = ot_duplicates();
    dun_register_object_types();
    EXPECT_EQ(ot_chk(), entries) << "registering again adds nothing";
    EXPECT_EQ(ot_duplicates(), duplicates);
}

// Every type whose object this library makes is registered under the first guard word its
// module writes, each word once. Three names of the list have no object here ("DNP", "tag list
// file", "upgrade cluster header") and so no word to register.
TEST(ObjectTypes, EveryTypeWithAnObjectIsRegisteredUnderItsModulesWord) {
    std::set<std::string> wordless;
    std::set<uint32_t> words;
    for (uint64_t i = 0; i < DUN_OBJECT_TYPE_COUNT; ++i) {
        const uint32_t word = dun_object_type_word(i);
        const std::string name = dun_object_type_name(i);
        // A word of 0 marks a type that has no object. Such names are collected and compared as a
        // set below, so a type that loses its word by mistake is noticed.
        if (word == 0) {
            wordless.insert(name);
            continue;
        }
        // The insert reports false for a word seen before, which would mean that two types cannot
        // be told apart by their guard.
        EXPECT_TRUE(words.insert(word).second) << name << " shares its word";
        EXPECT_EQ(registered_name(word), name) << std::hex << word;
    }
    EXPECT_EQ(wordless, (std::set<std::string>{"DNP", "tag list file", "upgrade cluster header"}));
    // The loop above compares the type list with the registry only. These rows use the constants
    // of the modules themselves, so a guard word changed in a module but not in the list fails
    // here.
    const std::pair<uint32_t, const char *> modules[] = {
        {DUN_CONNECTION_GUARD_HEAD, "connection"},
        {DUN_RETRIEVE_QUEUE_ENTRY_GUARD_HEAD, "retrieve queue entry"},
        {DUN_RETRIEVE_QUEUE_THREAD_GUARD_HEAD, "retrieve queue thread"},
        {DUN_TUNNEL_SERVER_GUARD_HEAD, "transaction tunnel server"},
        {DUN_TUNNEL_CLIENT_GUARD_HEAD, "transaction tunnel client"},
        {DUN_WRITE_FILE_STAT_GUARD_HEAD, "write file"},
        {DUN_TRANS_WRITE_FILE_GUARD_HEAD, "transaction write file"},
        {DUN_STORE_STREAM_HANDLE_GUARD_HEAD, "store stream handle"},
        {DUN_RETRIEVE_QUEUE_GUARD_HEAD, "retrieve queue"},
    };
    for (const auto &[word, name] : modules) EXPECT_EQ(registered_name(word), name) << std::hex << word;
}

TEST(Identity, ParameterBlockVersionTextAndBanner) {
    trm_program_info_t record;
    dun_param_fill(&record);
    EXPECT_STREQ(record.program_name, "Dunmere");
    EXPECT_STREQ(record.server_noun, "server");
    // The bytes 0x0A, 0x02 and 0x00 are the 10, 2 and 0 that the version text below prints as
    // V10.2.0.
    EXPECT_EQ(record.version, 0x000A0200u);
    EXPECT_EQ(record.build_date, 0xC6B60000u);
    EXPECT_STREQ(record.revision, "58088");
    EXPECT_EQ(record.number, 2000u);
    EXPECT_EQ(record.count, 10u);
    EXPECT_STREQ(record.second_data_file_name, "0dunmere.bom");
    dun_param_check();

    // The call is given no length, so the buffer must have the full size named by this constant.
    char text[DUN_VERSION_TEXT_SIZE];
    dun_version_text(text);
    EXPECT_STREQ(text, "V10.2.0 (27-Nov-2019) r58088");
    // This is the revision text of the record, "58088", as a number.
    EXPECT_EQ(dun_revision_number(), 58088u);
    CapturedStream out;
    dun_version_banner(out.get(), true);
    const std::string line = "Dunmere Developer V10.2.0 (27-Nov-2019) r58088";
    // The underline has as many dashes as the line has characters, so it follows any change in the
    // version text.
    EXPECT_EQ(out.text(), line + "\n" + std::string(line.size(), '-') + "\n");
}

TEST(SmallHelpers, IndexCacheModeLines) {
    // Mode 1 prints nothing at all, not even an empty line, and modes 2 and 3 share one text.
    const std::pair<int64_t, const char *> cases[] = {{0, "Accessing index directly on disk.\n"},
                                                      {1, ""},
                                                      {2, "Loading entire index into memory.\n"},
                                                      {3, "Loading entire index into memory.\n"},
                                                      {4, "Accessing index directly on ramdisk.\n"}};
    for (const auto &[mode, line] : cases) {
        CapturedStream out;
        dun_misc_index_cache_mode_line(out.get(), mode);
        EXPECT_EQ(out.text(), line) << mode;
    }
}

TEST(SmallHelpers, MergeRanges) {
    struct Case {
        // Each range is given as start and length; gap is the largest hole between the two that
        // may still be bridged.
        uint64_t a, la, b, lb, gap;
        int merged;
        uint64_t start, length;
    };
    // [0, 100) and [150, 250) are 50 apart: a gap of 50 joins them into [0, 250), 49 does not.
    // Without a merge the result is the first range as passed, even if it is the later one, as in
    // the fourth case. In the last case the second range lies inside the first, so the length
    // stays 300 and does not shrink to the inner end.
    const Case cases[] = {
        {0, 100, 150, 100, 50, 1, 0, 250}, {0, 100, 150, 100, 49, 0, 0, 100},
        {150, 100, 0, 100, 50, 1, 0, 250}, {150, 100, 0, 100, 49, 0, 150, 100},
        {0, 300, 100, 50, 0, 1, 0, 300},
    };
    for (const Case &c : cases) {
        uint64_t start = 0;
        uint64_t length = 0;
        EXPECT_EQ(dun_misc_merge_ranges(c.a, c.la, c.b, c.lb, c.gap, &start, &length), c.merged);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
    }
}

TEST(SmallHelpers, SaturatedSumsAndOrder) {
    // In 32 bits this sum would wrap to 0 and slip under the limit. The expected 10 shows that the
    // overflow is caught.
    EXPECT_EQ(dun_add_saturated(4294967295u, 1, 10), 10u);
    EXPECT_EQ(dun_add_saturated(3, 4, 10), 7u);
    EXPECT_EQ(dun_add_saturated(6, 4, 10), 10u);
    // 4000000000 does not fit a signed 32-bit integer. A comparison by signed subtraction would
    // put it before 1.
    std::vector<uint32_t> values = {5, 4000000000u, 1, 5};
    qsort(values.data(), values.size(), 4, dun_compare_u32);
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 5, 5, 4000000000u}));
}

struct ArrayDeleter {
    void operator()(array_t *a) const {
        if (a != nullptr) array_destroy(a);
    }
};

TEST(SmallHelpers, ClusterListFiles) {
    TempDir dir("dunmere-clusters");
    struct Case {
        const char *name;
        std::string text;
        std::vector<uint32_t> numbers;
        std::string report;
        bool fails;
    };
    const Case cases[] = {
        {"good", "3\n1\n4294967295\n", {3, 1, 4294967295u}, "", false},
        {"bad lines", "5\n\n  7 \t\nx\n", {}, "S: Error parsing cluster number (\"x\") at line 4: Parse error.\n", true},
        {"out of range", "0\n", {}, "S: Error parsing cluster number (\"0\") at line 1: Out of range.\n", true},
        {"empty", "\n\n", {}, "", false},
    };
    for (const Case &c : cases) {
        kestran::test::write_file(dir / "list.txt", c.text);
        CapturedStream out;
        dun_error_counts_t counts{0, 0};
        // The pointer starts as a value that is neither null nor a real array, so the call itself
        // has to write null when there is nothing to return.
        array_t *numbers = reinterpret_cast<array_t *>(1);
        Error error(dun_misc_read_cluster_list(out.get(), &counts, (dir / "list.txt").c_str(), &numbers));
        std::unique_ptr<array_t, ArrayDeleter> owner(numbers);
        EXPECT_EQ(static_cast<bool>(error), c.fails) << c.name << ": " << error.text();
        if (c.fails) {
            EXPECT_TRUE(error.has("Invalid entries in cluster list file.")) << c.name;
        }
        EXPECT_EQ(out.text(), c.report) << c.name;
        EXPECT_EQ(counts.errors, c.fails ? 1u : 0u) << c.name;
        if (c.numbers.empty()) {
            EXPECT_EQ(numbers, nullptr) << c.name;
        } else {
            // This must stop the test, because the next lines read through the pointer.
            ASSERT_NE(numbers, nullptr) << c.name;
            const auto *p = static_cast<const uint32_t *>(array_get_data(numbers));
            EXPECT_EQ(std::vector<uint32_t>(p, p + array_get_length(numbers)), c.numbers) << c.name;
        }
    }
    array_t *none = nullptr;
    // A missing file is an error of the call itself; here neither a stream nor counters are
    // supplied, and the result stays null.
    EXPECT_TRUE(Error(dun_misc_read_cluster_list(nullptr, nullptr, (dir / "absent.txt").c_str(), &none)));
    EXPECT_EQ(none, nullptr);
}

struct ThreadNames {
    std::mutex mutex;
    std::set<std::string> names;
};

// Runs in each started thread. The name is read from the thread itself, and the lock guards only
// the insert, since std::set does not allow inserts from several threads at once.
void record_name(void *argument) {
    auto *names = static_cast<ThreadNames *>(argument);
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(names->mutex);
    names->names.insert(name);
}

TEST(SmallHelpers, StartThreads) {
    ThreadNames names;
    ASSERT_FALSE(Error(dun_misc_start_threads(record_name, &names, "scan", 3)));
    // The set is read without the lock, so the test depends on the call returning only after all
    // three threads have finished. The numbering starts at 0.
    EXPECT_EQ(names.names, (std::set<std::string>{"scan_0", "scan_1", "scan_2"}));
}

TEST(SmallHelpersDeathTest, ThreadCountsAreBounded) {
    // The null argument is never used, since the check ends the process before a thread could run
    // record_name.
    EXPECT_DEATH(dun_misc_start_threads(record_name, nullptr, "scan", 1001), "Thread count boundary check.");
    // Eleven characters are refused even for a single thread. Linux allows 15 characters in a
    // thread name, and the underscore and number still have to fit behind the base name.
    EXPECT_DEATH(dun_misc_start_threads(record_name, nullptr, "elevenchars", 1), "Thread name length check.");
}

}  // namespace
}  // namespace dunmere_test
