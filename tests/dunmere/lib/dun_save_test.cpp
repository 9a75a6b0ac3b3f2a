// The predefined settings sets: what each puts into a settings object, the header text, the
// file names and the help texts.
#include "dunmere/lib/dun_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/trm_program.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

using namespace dunmere_test;

namespace {

// The header carries the date twice, so the expected text is built from the program's own build
// date and holds for a build made on any day. The text is returned as a std::string, so callers
// don't depend on the local buffer.
std::string save_test_build_date() {
    char date[DT_TEXT_SIZE];
    return dt_format_date(trm_program_build_date(), date);
}

// The settings of the "empty" set, as documented for it.
const std::pair<uint32_t, int64_t> kSaveTestEmpty[] = {
    {DUN_SETTING_MaxClusterCount, 1},          {DUN_SETTING_ClusterAllocateBatchCount_, 1},
    {DUN_SETTING_ClusterHeaderCacheSize, 1 << 20}, {DUN_SETTING_ClusterHeaderBufferSize, 1 << 20},
    {DUN_SETTING_ClusterHeaderIndexBufferSize, 512}, {DUN_SETTING_ClusterHeaderMinReadSize_, 1},
    {DUN_SETTING_ClusterBodyCacheSize, 16 << 20}, {DUN_SETTING_ClusterTableCacheSize_, 1024},
    {DUN_SETTING_ClusterQueueSize, 16 << 20},   {DUN_SETTING_RetrieveQueueThreadCount, 1},
    {DUN_SETTING_ClusterQueueThreadCount, 1},   {DUN_SETTING_ClusterHeaderFileCount, 1},
    {DUN_SETTING_IndexFileCount, 1},            {DUN_SETTING_ClusterHeaderFileBlocksPerRun, 1},
    {DUN_SETTING_IndexFileCyclesPerRun, 1},     {DUN_SETTING_IndexCacheMode, 0},
    {DUN_SETTING_IndexCycleWriteCacheSize_, 1024}, {DUN_SETTING_ClusterBodyQuarantineQuota, 0},
};

// A settings object with changes the sets must keep or replace.
Settings save_test_changed() {
    // Each call builds a new object with the same values, so a second call can serve as the
    // reference for an object that a test has handed to the code under test.
    Settings s = new_settings();
    // MaxDisk is not in kSaveTestEmpty, so this value must survive the "empty" set.
    dun_settings_set_integer(s.get(), DUN_SETTING_MaxDisk, 123456789);
    // This and IndexCacheMode are in the table with 1 and 0. Starting from 999 and 2 shows that
    // the set really writes them, even where the wanted value might also be the default.
    dun_settings_set_integer(s.get(), DUN_SETTING_MaxClusterCount, 999);
    dun_settings_set_integer(s.get(), DUN_SETTING_IndexCacheMode, 2);
    return s;
}

// The first spelling is checked against the table and then becomes the reference. The later
// spellings, and the check without a header, must match it in full.
TEST(PredefinedSettings, EmptyInAnyCase) {
    Settings reference;
    for (const char *name : {"empty", "Empty", "EMPTY"}) {
        // A fresh object for every spelling: reusing one would let a spelling that sets nothing
        // pass on the values left by the one before.
        Settings s = save_test_changed();
        Rope header(rope_create(nullptr));
        ASSERT_FALSE(Error(dun_save_render_predefined(name, header.get(), s.get()))) << name;
        // The id is printed on a mismatch, since the values alone would not tell which setting is
        // wrong.
        for (const auto &[id, value] : kSaveTestEmpty) EXPECT_EQ(dun_settings_get_integer(s.get(), id), value) << id;
        EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_MaxDisk), 123456789) << "not in the set: kept";
        // The header gives the set's own lower-case name, whichever spelling was asked for.
        EXPECT_NE(std::string(rope_get_data(header.get())).find("predefined \"empty\" settings."), std::string::npos);
        if (reference == nullptr) {
            reference = std::move(s);
        } else {
            // Comparing all settings also catches a difference in one that the table does not
            // list.
            EXPECT_TRUE(dun_settings_compare(reference.get(), s.get(), DUN_SETTINGS_COMPARE_ALL, nullptr)) << name;
        }
    }
    // The check the client API runs leaves the same values and no text.
    Settings checked = save_test_changed();
    ASSERT_FALSE(Error(dun_save_check_predefined_settings("EMPTY", checked.get())));
    EXPECT_TRUE(dun_settings_compare(reference.get(), checked.get(), DUN_SETTINGS_COMPARE_ALL, nullptr));
}

// "default" brings every changed setting back, MaxDisk included, where "empty" leaves MaxDisk at
// 123456789. An unknown name fails with code -1 and must leave both the rope and the settings as
// they were.
TEST(PredefinedSettings, DefaultAndUnknownNames) {
    Settings s = save_test_changed();
    Settings defaults = new_settings();
    ASSERT_FALSE(Error(dun_save_check_predefined_settings("Default", s.get())));
    EXPECT_TRUE(dun_settings_compare(defaults.get(), s.get(), DUN_SETTINGS_COMPARE_ALL, nullptr));

    Settings untouched = save_test_changed();
    Rope rope(rope_create(nullptr));
    Error error(dun_save_render_predefined("nope", rope.get(), untouched.get()));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.text(), "The predefined settings name \"nope\" is not recognized.");
    EXPECT_EQ(rope_get_length(rope.get()), 0u);
    // The reference is built anew because the object under test was itself passed to the failing
    // call.
    Settings reference = save_test_changed();
    EXPECT_TRUE(dun_settings_compare(reference.get(), untouched.get(), DUN_SETTINGS_COMPARE_ALL, nullptr));
    // "server" is refused here although dun_save_predefined accepts it: it names a config
    // template, with no values to put into a settings object.
    EXPECT_EQ(Error(dun_save_check_predefined_settings("server", untouched.get())).code(), -1)
        << "the server template is no settings set";
}

// The "empty" header is compared in full. For "default" only the parts that differ are looked for:
// the summary line and the name in the modification log.
TEST(PredefinedSettings, TheHeaderText) {
    const std::string date = save_test_build_date();
    const std::string rule(78, '#');
    const std::string expected = rule + "\n#\n# Dunmere Settings File\n# -----------------------\n# Date       : " + date +
                                 "\n# Purpose    : This file contains settings that can be used to tune the\n"
                                 "#              behavior of the Dunmere.\n"
                                 "#\n"
                                 "# This file may be copied, changed and handed on freely. It is provided as\n"
                                 "# it is, without warranty of any kind.\n"
                                 "#\n"
                                 "#\n"
                                 "# Summary\n# -------\n"
                                 "# This settings file can be used to create a Dunmere which is optimized\n"
                                 "# for the empty dunmere.\n"
                                 "#\n"
                                 "# Settings Types\n# --------------\n"
                                 "# There are three types of dunmere settings:\n"
                                 "# - Create time settings: can only be set upon dunmere creation.\n"
                                 "# - Restart settings: cannot be changed on a remote dunmere. You must stop\n"
                                 "#   the dunmere server accessing the dunmere and change the settings\n"
                                 "#   locally before restarting the server.\n"
                                 "# - Run time settings: can be changed while a server is running, and take\n"
                                 "#   effect immediately.\n"
                                 "#\n"
                                 "# Modification Log\n# ----------------\n# " +
                                 date + " Embedded in the Dunmere as the predefined \"empty\" settings.\n#\n" + rule +
                                 "\n\n";
    Rope saved(rope_create(nullptr));
    ASSERT_FALSE(Error(dun_save_predefined("empty", false, saved.get())));
    // The string is built with the rope's length, so stray bytes after the text, even a zero byte,
    // would fail the comparison.
    EXPECT_EQ(std::string(rope_get_data(saved.get()), rope_get_length(saved.get())), expected);

    Rope other(rope_create(nullptr));
    ASSERT_FALSE(Error(dun_save_predefined("DEFAULT", false, other.get())));
    EXPECT_NE(std::string(rope_get_data(other.get())).find("\n# for best all round performance.\n"),
              std::string::npos);
    EXPECT_NE(std::string(rope_get_data(other.get())).find("the predefined \"default\" settings.\n"), std::string::npos);

    // The server template writes nothing; an unknown name writes nothing and fails.
    Rope server(rope_create(nullptr));
    EXPECT_FALSE(Error(dun_save_predefined("Server", false, server.get())));
    EXPECT_EQ(rope_get_length(server.get()), 0u);
    // The rope from the "server" call can be used again only because that call left it empty:
    // dun_save_predefined aborts on a rope that already holds text.
    EXPECT_EQ(Error(dun_save_predefined("nope", false, server.get())).code(), -1);
    EXPECT_EQ(rope_get_length(server.get()), 0u);
}

// The default name is the working directory, a slash and the file name: "server" in either case
// gives dunmere_config.txt, the settings sets give dunmere_settings.txt.
TEST(PredefinedSettings, DefaultFileNames) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Only the first pair spells out its type; the list's element type is deduced from it, and the
    // bare braces that follow convert to it.
    for (const auto &[name, file] : {std::pair<const char *, const char *>{"server", "dunmere_config.txt"},
                                     {"SERVER", "dunmere_config.txt"},
                                     {"default", "dunmere_settings.txt"},
                                     {"empty", "dunmere_settings.txt"}}) {
        // A new rope for each name, as the function aborts if the rope already has content.
        Rope rope(rope_create(nullptr));
        dun_save_default_file_name(name, rope.get());
        EXPECT_EQ(std::string(rope_get_data(rope.get())), std::string(cwd) + "/" + file) << name;
    }
    // With the working directory gone, the bare name (in a child: the directory changes).
    kestran::test::TempDir dir("dunmere-save");
    const std::string gone = dir / "gone";
    mkdir(gone.c_str(), 0700);
    const trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int fd) {
        // The order matters: the child enters the directory first and then removes it from under
        // itself, so its working directory no longer has a path. Returning 2 keeps a failed setup
        // apart from a wrong name.
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 2;
        rope_t *rope = rope_create(nullptr);
        dun_save_default_file_name("default", rope);
        trelmoor_test::report(fd, rope_get_data(rope));
        rope_destroy(rope);
        return 0;
    });
    // Checked before the output, so that a child that failed early is not reported as a wrong file
    // name.
    ASSERT_TRUE(result.exited(0));
    EXPECT_EQ(result.output, "dunmere_settings.txt");
}

TEST(PredefinedSettings, HelpTexts) {
    const std::string sets = "   The available predefined settings are:\n"
                             "      default                       - balance between speed and reduction for\n"
                             "                                      best performance.\n"
                             "      empty                         - an empty dunmere that can contain no\n"
                             "                                      data, but consumes little memory.\n";
    EXPECT_EQ(text_of(dun_save_predefined_help()), sets);
    // The longer help is the settings help with the server part added after it, and its last line
    // has no newline.
    EXPECT_EQ(text_of(dun_save_predefined_help_with_server()),
              sets + "   The available predefined server config is:\n"
                     "      server                        - default server config template.");
}

// Each statement runs in a child process that must die with a message matching the pattern, so the
// parent's rope is unchanged and serves two checks. The dots are escaped because the pattern is a
// regular expression.
TEST(PredefinedSettingsDeathTest, RopesInTheWrongState) {
    Rope full(rope_create("x"));
    EXPECT_DEATH((void)dun_save_predefined("empty", false, full.get()), "Rope is not NULL\\.");
    EXPECT_DEATH(dun_save_default_file_name("empty", full.get()), "File name is not empty\\.");
    EXPECT_DEATH(dun_save_default_file_name("empty", nullptr), "Rope is NULL\\.");
}

}  // namespace
