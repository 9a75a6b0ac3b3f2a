// Library start and stop. Each case runs in a forked child: starting and stopping the library
// changes process-wide state, and the program identity is set once per process. The child
// first stops the error-stack package that this test program started for itself, so that the
// library's start finds every package stopped, and forgets any identity an earlier test set.
#include <gtest/gtest.h>

#include <pcre.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "lib_trelmoor_c/usebanks.h"
#include "lib_trelmoor_c/version.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

void report_line(int fd, const std::string &line) {
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
}

// Runs `body` in a child with every package stopped; the child reports lines to the parent.
std::string in_fresh_process(const std::function<void(int)> &body) {
    kestran::test::TempDir dir("trellib");
    const std::string map_count = dir / "max_map_count";
    std::ofstream(map_count) << "65530\n";
    const auto result = trelmoor_test::run_in_child([&](int fd) {
        es_finalise();
        trm_program_forget_for_tests();
        // Hosts below the banks' vm.max_map_count minimum get the stand-in value.
        mem_thin_set_max_map_count_file(map_count.c_str());
        body(fd);
        return 0;
    });
    EXPECT_TRUE(result.exited(0)) << result.output;
    return result.output;
}

}  // namespace

TEST(Trellib, StartStopStartKeepsTheIdentity) {
    const std::string output = in_fresh_process([](int fd) {
        trm_program_info_t record;
        trm_program_init(&record);
        record.program_name = "Zed";
        record.syslog_identifier = "ZEDA_QFS";
        trm_program_set(&record);

        report_line(fd, "start " + std::to_string(trellib_initialise()));
        report_line(fd, "tls " + std::to_string(std::string(trm_secure_socket_version()).find("OpenSSL") != std::string::npos));
        report_line(fd, "mutex users " + std::to_string(trm_mutex_package_users()));
        // The regular-expression library allocates through the library's allocator.
        const char *message = nullptr;
        int offset = 0;
        pcre *re = pcre_compile("^a+b$", 0, &message, &offset, nullptr);
        report_line(fd, "regexp " + std::to_string(re != nullptr && pcre_exec(re, nullptr, "aab", 3, 0, 0, nullptr, 0) >= 0));
        pcre_free(re);
        report_line(fd, "stop " + std::to_string(trellib_finalise()));
        report_line(fd, "mutex users " + std::to_string(trm_mutex_package_users()));
        report_line(fd, "start " + std::to_string(trellib_initialise()));
        report_line(fd, std::string("name ") + trm_program_name() + " " + trm_program_syslog_identifier());
        const bool stopped = trellib_finalise();
        report_line(fd, "stop " + std::to_string(stopped) + " " + std::to_string(trellib_is_initialised()));
    });
    EXPECT_EQ(output,
              "start 1\ntls 1\nmutex users 1\nregexp 1\nstop 1\nmutex users 0\nstart 1\nname Zed ZEDA_QFS\n"
              "stop 1 0\n");
}

TEST(Trellib, AFailedStepStopsWhatWasStarted) {
    for (unsigned step : {1u, 5u, 10u, 13u}) {
        const std::string output = in_fresh_process([step](int fd) {
            trellib_fail_step_for_tests(step);
            report_line(fd, "start " + std::to_string(trellib_initialise()));
            report_line(fd, "state " + std::to_string(trellib_is_initialised()) + " " +
                           std::to_string(usebanks_is_initialised()) + " " + std::to_string(trm_mutex_package_users()));
            // Every package stopped again: a new start finds nothing left running (a second
            // start of the error stacks or the banks would be an assertion).
            report_line(fd, "start " + std::to_string(trellib_initialise()));
            report_line(fd, "stop " + std::to_string(trellib_finalise()));
        });
        EXPECT_EQ(output, "start 0\nstate 0 0 0\nstart 1\nstop 1\n") << "failing step " << step;
    }
}

TEST(Trellib, StopReportsLeakedErrorStacks) {
    const std::string output = in_fresh_process([](int fd) {
        trellib_initialise();
        errstack_t *leaked = es_create(7, "left behind");
        (void)leaked;
        trelmoor_test::clear_syslog();
        trellib_finalise();
        bool dumped = false;
        for (const auto &line : trelmoor_test::captured_syslog()) {
            dumped = dumped || (line.text.find("AN ERROR STACK LEAK HAS OCCURRED") != std::string::npos &&
                                line.text.find("left behind") != std::string::npos);
        }
        report_line(fd, "dumped " + std::to_string(dumped));
    });
    EXPECT_EQ(output, "dumped 1\n");
}

TEST(Trellib, StartingTwiceIsAnAssertion) {
    const std::string output = in_fresh_process([](int fd) {
        trellib_initialise();
        {
            trelmoor_test::RecordingHandler handler;
            report_line(fd, "again " + std::to_string(trellib_initialise()));
            const auto messages = trelmoor_test::RecordingHandler::messages();
            report_line(fd, messages.empty() ? "none" : messages.front());
        }
        report_line(fd, "still " + std::to_string(trellib_is_initialised()));
        trellib_finalise();
    });
    EXPECT_EQ(output, "again 0\nlibtrelmoorc is already initialised.\nstill 1\n");
}

TEST(TrellibDeathTest, StoppingWhileStoppedAborts) {
    ASSERT_FALSE(trellib_is_initialised());
    EXPECT_DEATH(trellib_finalise(), "libtrelmoorc has not been initialised.");
    EXPECT_DEATH(trellib_require_initialised(), "libtrelmoorc has not been initialised.");
}

TEST(Trellib, UnderlinedBanner) {
    const std::string output = in_fresh_process([](int fd) {
        trm_program_info_t record;
        trm_program_init(&record);
        record.program_name = "Zed";
        record.version = version_pack(0, 1, 2, 3);
        record.slot_separator = '.';
        record.build_date = dt_pack(2024, 0, 5, 0, 0, 0);
        trm_program_set(&record);
        rope_t *banner = trm_program_banner(true);
        report_line(fd, rope_get_data(banner));
        rope_destroy(banner);
        trm_program_info_t second;
        trm_program_init(&second);
        second.program_name = "Other";
        trm_program_set(&second);   // only the first record counts
        report_line(fd, trm_program_name());
    });
    EXPECT_EQ(output, "Zed V1.2.3 (05-Jan-2024)\n------------------------\nZed\n");
}

// The default identity has no build date: the banner says so instead of ending the process.
TEST(Trellib, BannerWithoutBuildDate) {
    const std::string output = in_fresh_process([](int fd) {
        rope_t *version = rope_create(nullptr);
        trm_program_version_text(version);
        report_line(fd, std::string(rope_get_data(version)) + "\n");
        rope_destroy(version);
        rope_t *banner = trm_program_banner(false);
        report_line(fd, rope_get_data(banner));
        rope_destroy(banner);
    });
    EXPECT_NE(output.find("(unknown)\n"), std::string::npos) << output;
    EXPECT_NE(output.find(" (unknown)", output.find('\n')), std::string::npos) << output;
}

TEST(Trellib, VersionAndBuildBanner) {
    EXPECT_STREQ(trellib_version(), "1.0");
    EXPECT_NE(std::string(trellib_build_banner()).find("DLL V1.0"), std::string::npos);
}
