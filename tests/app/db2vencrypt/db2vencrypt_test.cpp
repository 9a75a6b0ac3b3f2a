// db2vencrypt's refusals: a password is never taken from the command line, and a key or an
// input it cannot use ends it with status 1 and a message that repeats no password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/db2vtool/subprocess.h"

#ifndef DB2VENCRYPT_PROGRAM
#error "DB2VENCRYPT_PROGRAM names the program under test"
#endif

namespace {

using db2vtool::test::ProcessOptions;
using db2vtool::test::run_process;

TEST(Db2vencrypt, RefusesWhatItCannotUse) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;   // in standard error
    } table[] = {
        {"a password as argument", {"hunter2secret"}, "", 1, "not from the command line"},
        {"an unknown option", {"--password=hunter2secret"}, "", 1, "Usage: "},
        {"a missing key file", {"-k", "/nonexistent/public.pem"}, "hunter2secret\n", 1,
         "Could not read key file /nonexistent/public.pem."},
        {"a directory as key file", {"--key", "/"}, "hunter2secret\n", 1, "Could not read key file /."},
        {"no input", {"-k", "/nonexistent/public.pem"}, "", 1, "no password on standard input."},
        {"help", {"-h"}, "", 0, ""},
    };
    for (const auto &row : table) {
        std::vector<std::string> argv{DB2VENCRYPT_PROGRAM};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ProcessOptions options;
        options.input = row.input;
        const auto result = run_process(argv, options);
        EXPECT_EQ(result.status, row.status) << row.what;
        EXPECT_NE(result.err.find(row.message), std::string::npos) << row.what << ": " << result.err;
        EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << row.what;
        if (row.status != 0) { EXPECT_EQ(result.out, "") << row.what; }
    }
}

}  // namespace
