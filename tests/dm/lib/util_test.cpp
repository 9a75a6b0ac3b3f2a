// Tests of the transport library's base: result-code names, the log hook and its level
// filters, MD5, the string helpers and the lock wrappers.
#include "dm/inc/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dm/inc/pthread_locks.h"

namespace {

// One message as a hook received it. The text is formatted and the file name copied at once,
// because the argument list is valid only during the call.
struct Logged {
    int level;
    std::string file;
    int line;
    std::string text;
};
// The hooks are plain functions with no argument for user data, so they collect into globals. Two
// lists let a test tell which hook was called.
std::vector<Logged> g_logged;
std::vector<Logged> g_logged_second;

void capture(std::vector<Logged> &into, int level, const char *file, int line,
             const char *format, va_list args) {
    // Longer messages are cut to 1023 characters and the terminator.
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    into.push_back({level, file, line, text});
}
void hook(int level, const char *file, int line, const char *format, va_list args) {
    capture(g_logged, level, file, line, format, args);
}
void second_hook(int level, const char *file, int line, const char *format, va_list args) {
    capture(g_logged_second, level, file, line, format, args);
}

// The log switches are process-wide; every test starts from "off, no hook".
class LibLog : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Runs before and after each test of the fixture, so a hook or switch set by one test does not
    // reach tests elsewhere in the process.
    static void reset() {
        lib_log_hook = nullptr;
        lib_verbose = lib_extra_debug = lib_trace_level = 0;
        g_logged.clear();
        g_logged_second.clear();
    }
};

TEST(LibErrName, NamesEveryFamilyAndNothingBetween) {
    struct Case { int code; const char *name; };
    // The table holds both ends of each family and the codes just outside them, such as -511 as
    // the last file error and -512 as undefined.
    const Case cases[] = {
        {-501, "FILE_ERR_NOMEM"},        {-511, "FILE_ERR_NOSPC"},
        {-601, "PCACHE_ERR_NOMEM"},      {-603, "PCACHE_ERR_PGSTATE"},
        {-701, "XCOMM_ERR_NOMEM"},       {-715, "XCOMM_ERR_BADMSG"},
        {-727, "XCOMM_ERR_PARTIAL_WRITE"}, {-729, "XCOMM_ERR_CONN_REFUSED"},
        {-730, "XCOMM_ERR_CLOSED"},      {-801, "DM_ERR_NOMEM"},
        {-813, "DM_ERR_INVALID_LEN"},    {-814, "DM_ERR_INVALID_ARGS"},
        {0, "undefined"},   {-500, "undefined"}, {-512, "undefined"}, {-600, "undefined"},
        {-604, "undefined"}, {-700, "undefined"}, {-731, "undefined"}, {-815, "undefined"},
        {-1, "undefined"},
    };
    for (const Case &c : cases) EXPECT_STREQ(lib_err_name(c.code), c.name) << c.code;
    // Positive codes are taken as errno values and get the system's text.
    EXPECT_STREQ(lib_err_name(ENOENT), strerror(ENOENT));

    int named = 0;
    for (int code = -900; code < 0; ++code)
        if (strcmp(lib_err_name(code), "undefined") != 0) ++named;
    // 11 file, 3 page cache, 30 communication and 14 DM codes make 58. The count also catches a
    // name missing inside a family, and has to change when a code is added.
    EXPECT_EQ(named, 58);
}

TEST(LibErrName, FileErrorFromErrno) {
    EXPECT_EQ(lib_file_err_from_errno(ENOMEM), FILE_ERR_NOMEM);
    EXPECT_EQ(lib_file_err_from_errno(ENOSPC), FILE_ERR_NOSPC);
    EXPECT_EQ(lib_file_err_from_errno(EIO), FILE_ERR_AIO);
}

TEST_F(LibLog, NothingHappensWithoutAHook) {
    // With the switches on, the missing hook is the only thing left to stop the messages; the
    // calls must return without going through the null pointer.
    lib_verbose = lib_trace_level = 1;
    lib_log_debug("f", 1, "x");
    lib_log_error("f", 1, 1, "x");
    lib_log_trace("f", 1, 1, "x");
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(LibLog, EachFunctionGivesItsLevel) {
    stdmsg_init(nullptr, nullptr, hook);
    // Without these two switches the verbose and trace calls below would be dropped and the count
    // would be 3, not 5.
    lib_verbose = 1;
    lib_trace_level = 1;
    lib_log_debug("a.c", 10, "debug %d", 1);
    lib_log_debug2("a.c", 11, "debug2");
    lib_log_info("a.c", 12, "info %s", "x");
    lib_log_verbose("a.c", 13, "verbose");
    lib_log_trace("a.c", 14, 1, "trace");
    ASSERT_EQ(g_logged.size(), 5u);
    EXPECT_EQ(g_logged[0].level, 7);
    EXPECT_EQ(g_logged[0].text, "debug 1");
    EXPECT_EQ(g_logged[0].file, "a.c");
    EXPECT_EQ(g_logged[0].line, 10);
    EXPECT_EQ(g_logged[1].level, 7);
    EXPECT_EQ(g_logged[2].level, 6);
    EXPECT_EQ(g_logged[2].text, "info x");
    EXPECT_EQ(g_logged[3].level, 7);
    // Trace gets a level of its own, one past the 7 shared by the debug and verbose calls.
    EXPECT_EQ(g_logged[4].level, 8);
}

TEST_F(LibLog, ErrorSeverityMapsToLevel) {
    stdmsg_init(nullptr, nullptr, hook);
    const int severities[] = {1, 3, 2, 0, 4, -1};
    // Paired with severities by position: 1 and 3 give 3, 2 gives 5, and the values outside 1 to 3
    // fall back to 4.
    const int levels[] = {3, 3, 5, 4, 4, 4};
    for (int s : severities) lib_log_error("e.c", 1, s, "sev");
    ASSERT_EQ(g_logged.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(g_logged[i].level, levels[i]) << severities[i];
}

TEST_F(LibLog, TraceAndVerboseFollowTheirSwitches) {
    stdmsg_init(nullptr, nullptr, hook);
    // Detail 0 is not above a trace level of 0, so a comparison alone would let it through; a
    // level of 0 has to switch tracing off altogether.
    lib_log_trace("t.c", 1, 0, "level 0 passes nothing");
    lib_log_trace("t.c", 1, 1, "level 0 passes nothing");
    lib_log_verbose("t.c", 1, "verbose off");
    EXPECT_TRUE(g_logged.empty());
    lib_trace_level = 1;
    // Detail 2 is above the level of 1 and is dropped, while detail 1 below equals it and passes.
    lib_log_trace("t.c", 1, 2, "detail above the level");
    EXPECT_TRUE(g_logged.empty());
    lib_log_trace("t.c", 1, 1, "shown");
    EXPECT_EQ(g_logged.size(), 1u);
}

TEST_F(LibLog, SecondHookReplacesFirst) {
    stdmsg_init(nullptr, nullptr, hook);
    // There is one slot for the hook, so a second call replaces the first hook instead of adding
    // to it.
    stdmsg_init(nullptr, nullptr, second_hook);
    lib_log_info("i.c", 2, "to the second");
    EXPECT_TRUE(g_logged.empty());
    ASSERT_EQ(g_logged_second.size(), 1u);
    EXPECT_EQ(g_logged_second[0].text, "to the second");
}

TEST(LibLogDeath, LogFileNamesAreRefused) {
    char name[] = "x.log";
    // Each call passes just one name, so each of the two conditions is seen to fail by itself.
    EXPECT_DEATH(stdmsg_init(name, nullptr, hook), "log_fname == nullptr");
    EXPECT_DEATH(stdmsg_init(nullptr, name, hook), "out_fname == nullptr");
}

TEST(LibSettings, DefaultsAndStores) {
    // The settings are process-wide, so these defaults hold only while no earlier test has left a
    // change behind; the last two lines put them back for the same reason.
    EXPECT_EQ(lib_get_read_ahead_mb(), 16);
    EXPECT_EQ(lib_get_data_checksums(), 0);
    lib_set_read_ahead_mb(64);
    lib_set_data_checksums(1);
    EXPECT_EQ(lib_get_read_ahead_mb(), 64);
    EXPECT_EQ(lib_get_data_checksums(), 1);
    lib_set_read_ahead_mb(16);
    lib_set_data_checksums(0);
}

std::string md5_text(const std::string &data) {
    unsigned char digest[16];
    md5_buffer(data.data(), static_cast<int>(data.size()), digest);
    // 32 hexadecimal digits and the terminator.
    char text[33];
    EXPECT_EQ(md5_hex(digest, text), 0);
    return text;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case { const char *input; const char *digest; };
    // The lengths matter as well as the texts: 62 bytes leave no room in a 64-byte block for the
    // padding and the length field, so a second block is needed, and 80 bytes exceed one block
    // before any padding.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) EXPECT_EQ(md5_text(c.input), c.digest) << c.input;
}

TEST(Md5, PiecewiseUpdatesMatchOneShotAndEmptyUpdatesChangeNothing) {
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    const std::string whole = md5_text(data);

    // Pieces that straddle the 64-byte blocks in every way, with empty and negative
    // updates between them.
    const int pieces[] = {1, 63, 64, 65, 0, 127, -5, 3, 200, 477};
    md5_ctx_t ctx;
    md5_init(&ctx);
    size_t at = 0;
    for (int n : pieces) {
        md5_update(&ctx, data.data() + at, n);
        // Empty and negative pieces do not move the position, just as they must not change the
        // digest.
        if (n > 0) at += static_cast<size_t>(n);
    }
    ASSERT_EQ(at, data.size());
    unsigned char digest[16];
    md5_final(&ctx, digest);
    char text[33];
    md5_hex(digest, text);
    EXPECT_EQ(whole, text);
}

TEST(Md5, HexRefusesNullPointers) {
    unsigned char digest[16] = {0xAB};
    char text[33] = "unchanged";
    EXPECT_EQ(md5_hex(nullptr, text), -1);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(md5_hex(digest, nullptr), -1);
    EXPECT_EQ(md5_hex(digest, text), 0);
    EXPECT_EQ(strlen(text), 32u);
    // The first byte, 0xAB, comes out high digit first and in lower case.
    EXPECT_EQ(std::string(text, 2), "ab");
}

TEST(LibStrlcpy, CopiesWhatFitsAndAlwaysTerminates) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The result is the length the full copy needs with its terminator, 5 + 1 for "hello",
    // whatever the buffer's size. The standard strlcpy leaves the terminator out of its count.
    EXPECT_EQ(lib_strlcpy(buf, "hello", 0), 6u);
    EXPECT_EQ(buf[0], 'x');   // size 0 writes nothing

    EXPECT_EQ(lib_strlcpy(buf, "hello", sizeof buf), 6u);
    EXPECT_STREQ(buf, "hello");

    // 13 characters and the terminator make 14. A result above the buffer's size of 8 tells the
    // caller that the text was cut, here to 7 characters.
    EXPECT_EQ(lib_strlcpy(buf, "a longer text", sizeof buf), 14u);
    EXPECT_STREQ(buf, "a longe");
    EXPECT_EQ(buf[7], '\0');
}

TEST(LibStrerror, CopiesTheTextAndReturnsTheNumber) {
    char buf[256];
    EXPECT_EQ(lib_strerror(ENOENT, buf, sizeof buf), ENOENT);
    EXPECT_STREQ(buf, strerror(ENOENT));
    errno = EACCES;
    // An error number of 0 stands for the current errno, and a null buffer of size 0 is accepted
    // when only the number is wanted.
    EXPECT_EQ(lib_strerror(0, nullptr, 0), EACCES);
    char tiny[4];
    lib_strerror(ENOENT, tiny, sizeof tiny);
    EXPECT_EQ(tiny[3], '\0');
    EXPECT_EQ(std::string(tiny), std::string(strerror(ENOENT)).substr(0, 3));
}

TEST(LibPrevPrime, Table) {
    // The result is the largest prime not above the input, so 3 gives 3, except that both 1 and 2
    // give 1. The squares 9, 25, 49 and 121 would pass for primes if trial division stopped short
    // of the square root.
    const int in[] = {1, 2, 3, 4, 9, 16, 25, 16384, 49, 121};
    const int out[] = {1, 1, 3, 3, 7, 13, 23, 16381, 47, 113};
    for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
        EXPECT_EQ(lib_prev_prime(in[i]), out[i]) << in[i];
}

TEST(LibAtomic, CompareAndSwapAndCounters) {
    uint64_t v = 5;
    EXPECT_EQ(lib_cas64(&v, 4, 9), 5u);   // no match: unchanged, the value found returned
    EXPECT_EQ(v, 5u);
    // The value found before the swap is returned on success too, so a caller detects success by
    // comparing the result with the value it expected.
    EXPECT_EQ(lib_cas64(&v, 5, 9), 5u);
    EXPECT_EQ(v, 9u);
    lib_atomic_inc64(&v);
    lib_atomic_dec64(&v);
    lib_atomic_dec64(&v);
    EXPECT_EQ(v, 8u);
}

TEST(OstLocks, MutexIsRecursive) {
    pthread_mutex_t m;
    ost_mutex_init(&m);
    // What another thread's try-lock finds: 0 when free (it unlocks again), EBUSY when held.
    auto try_elsewhere = [&m] {
        int rc = -1;
        std::thread other([&] {
            rc = pthread_mutex_trylock(&m);
            if (rc == 0) pthread_mutex_unlock(&m);
        });
        // Waiting for the thread to end makes its write to rc visible here before the value is
        // returned.
        other.join();
        return rc;
    };
    EXPECT_EQ(try_elsewhere(), 0);
    ost_mutex_lock(&m);
    ost_mutex_lock(&m);   // the holder takes it again without blocking
    EXPECT_EQ(try_elsewhere(), EBUSY);
    ost_mutex_unlock(&m);
    // Two locks need two unlocks; after the first one the count is still 1.
    EXPECT_EQ(try_elsewhere(), EBUSY) << "held until the last unlock";
    ost_mutex_unlock(&m);
    EXPECT_EQ(try_elsewhere(), 0);
    ost_mutex_destroy(&m);
}

// The pattern wants the function's name ahead of the failed condition, so a failure in
// ost_mutex_init would not satisfy the test.
TEST(OstLocksDeath, FailedThreadCallEndsTheProcess) {
    // Unlocking a recursive mutex the thread does not hold fails with EPERM.
    EXPECT_DEATH(
        {
            pthread_mutex_t m;
            ost_mutex_init(&m);
            ost_mutex_unlock(&m);
        },
        "ost_mutex_unlock.*err == 0");
}

}  // namespace
