// The store client API's frame: statuses and their texts, store codes as statuses, the flag
// rules, initialise and finalise, the trace file, the handle registry and the checks, the
// fatal handler and the calls that are not offered yet.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_library.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/objtable.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/dunmere/api/status_table.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/support/tempdir.h"

namespace zeda_test {

using kestran::test::ScopedEnv;
using kestran::test::TempDir;

namespace {

// Status texts need no initialised API, so this is a plain TEST. The row's status is printed in
// hexadecimal when its text differs.
TEST(ZedaStatus, EveryStatusHasItsText) {
    for (const StatusText &row : kStatusTexts) {
        EXPECT_STREQ(zeda2_error_to_string(row.status), row.text) << std::hex << row.status;
    }
    EXPECT_STREQ(zeda2_error_to_string(ZEDA2_STATUS_UNKNOWN_ERROR), "Unknown error");
}

// Several store codes may share a status: 1 and 10000 both give 0x0EF751E4. Codes 0 and 13 both
// count as success, and the codes listed last, which have no status of their own, fall back to
// 0x0D9DB649.
TEST(ZedaStatus, StoreCodesAsStatuses) {
    const struct {
        // Signed, because a negative code such as -1 must be mapped as well.
        int32_t code;
        // The statuses are written as numbers, so a changed constant in the header would not slip
        // through by changing both sides.
        uint32_t status;
    } cases[] = {
        {0, 0},           {13, 0},          {1, 0x0EF751E4},  {10000, 0x0EF751E4}, {2, 0x0B7AB478},
        {50005, 0x0CFA5328}, {5, 0x0E80B2B3}, {6, 0x0752D529}, {10001, 0x0752D529}, {7, 0x03BDFF60},
        {8, 0x08853DB5},  {50003, 0x08853DB5}, {9, 0x0DA39414}, {10033, 0x0DA39414}, {11, 0x07203E55},
        {17, 0x033CA7FB}, {10008, 0x0FE07465}, {10009, 0x026D62D7}, {10013, 0x026D62D7}, {10010, 0x0EDDBF1F},
        {10018, 0x0A6CA85F}, {10014, 0x06E4BEE8}, {50007, 0x06E4BEE8}, {10015, 0x014E34CD}, {10017, 0x09E7552D},
        {10019, 0x0DAB673F}, {10021, 0x007BB498}, {50004, 0x007BB498}, {10031, 0x07B500FA}, {10023, 0x02D21900},
        {10024, 0x06A4AE82}, {10026, 0x0B81B927}, {10027, 0x096C29AB}, {50017, 0x096C29AB}, {10028, 0x0762569F},
        {10032, 0x0161E59C}, {50015, 0x00A8F065}, {50001, 0x09D80EF8}, {50012, 0x0140A3CA},
        // Codes without a status.
        {-1, 0x0D9DB649}, {18, 0x0D9DB649}, {10030, 0x0D9DB649}, {50018, 0x0D9DB649},
    };
    for (const auto &c : cases) EXPECT_EQ(zeda2_status_from_code(c.code), c.status) << c.code;
}

// The flag rules, in the order they are tested.
struct FlagCase {
    uint64_t flags;
    // The mask of flags that the calling function takes.
    uint64_t accepted;
    const char *text;   // NULL: accepted
};

// Forbidden pairs are tested before the accepted mask: 0x3 with nothing accepted still gets the
// text about the pair. 0x103 breaks two pair rules, 0x3 and 0x101, and gets the text of the first.
// The invalid-flag text names just the bits outside the mask, so 0x10008 with 0x10000 accepted
// reports 0x00000008, padded to at least eight digits.
TEST(ZedaFlags, RulesInOrder) {
    const FlagCase cases[] = {
        {0x3, 0, "f() failed: ZEDA2_FLAG_COLOCATED and ZEDA2_FLAG_DNP can not be specified together."},
        {0x103, ~0ull, "f() failed: ZEDA2_FLAG_COLOCATED and ZEDA2_FLAG_DNP can not be specified together."},
        {0x30, 0, "f() failed: ZEDA2_FLAG_FOREGROUND and ZEDA2_FLAG_BACKGROUND can not be specified together."},
        {0x101, 0x101, "f() failed: ZEDA2_FLAG_DNP and ZEDA2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
        {1ull << 61, ~0ull, "f() failed: ZEDA2_FLAG_FILTER_RANDOM must be specified with ZEDA2_FLAG_FILTER_METADATA."},
        {(1ull << 61) | 0x40, (1ull << 61) | 0x40, nullptr},
        {0x8, 0, "f() failed: Invalid flag encountered '0x00000008'."},
        {0x10008, 0x10000, "f() failed: Invalid flag encountered '0x00000008'."},
        {0x8000000000000000ull, 0x1, "f() failed: Invalid flag encountered '0x8000000000000000'."},
        {0x10000, 0x10000, nullptr},
        {0, 0, nullptr},
    };
    for (const FlagCase &c : cases) {
        Text text;
        // The name "f" stands for the calling function; it comes back at the front of each refusal
        // as "f() failed:".
        const zeda2_error_t status = zeda2_check_flags("f", c.flags, c.accepted, text.out());
        if (c.text == nullptr) {
            EXPECT_EQ(status, 0u) << std::hex << c.flags;
            EXPECT_TRUE(text.empty());
        } else {
            EXPECT_EQ(status, ZEDA2_STATUS_INVALID_ARGUMENT) << std::hex << c.flags;
            EXPECT_EQ(text.str(), c.text);
        }
    }
}

TEST(ZedaFrame, BeforeInitialiseNothingRunsAndNothingIsTraced) {
    TempDir dir("zeda-trace");
    const std::string trace = dir / "trace.txt";
    ScopedEnv env("ZEDA2_API_DEBUG_FILE", trace.c_str());
    Text text;
    // The handle is NULL too, yet the answer is about the missing initialise: that test comes
    // before the arguments are looked at.
    EXPECT_EQ(zeda2_connect(nullptr, 0, text.out()), ZEDA2_STATUS_API_NOT_INITIALIZED);
    EXPECT_EQ(text.str(), "zeda2_connect() called when API uninitialized.");
    _zeda2_tag_t *tag = nullptr;
    EXPECT_EQ(zeda2_tag_create(&tag, 16, text.out()), ZEDA2_STATUS_API_NOT_INITIALIZED);
    EXPECT_EQ(zeda2_finalize(text.out()), ZEDA2_STATUS_API_NOT_INITIALIZED);
    EXPECT_EQ(text.str(), "zeda2_finalize() called when API uninitialized.");
    EXPECT_EQ(zeda2_is_initialized(), ZEDA2_STATUS_API_NOT_INITIALIZED);
    // The version call has no status to return, so it answers with a readable text instead of
    // NULL.
    EXPECT_STREQ(zeda2_get_version_string(), "API uninitialized");
    // NULL text arguments are allowed everywhere.
    EXPECT_EQ(zeda2_open(nullptr, 0, nullptr), ZEDA2_STATUS_API_NOT_INITIALIZED);
    // Freeing a text does not ask for an initialised API: a NULL text is reported as a bad
    // argument, not as an uninitialised API.
    EXPECT_EQ(zeda2_error_text_free(nullptr), ZEDA2_STATUS_INVALID_ARGUMENT);
    // lines_of() gives no lines for a file that does not exist, so this holds whether the trace
    // was never created or stayed empty.
    EXPECT_TRUE(lines_of(trace).empty());
    EXPECT_FALSE(dun_library_is_initialised());
}

TEST(ZedaFrame, InitialiseStartsEverythingAndFinaliseStopsIt) {
    // The second round shows that finalise leaves the process in a state from which initialise
    // works again.
    for (int round = 0; round < 2; ++round) {
        Text text;
        ASSERT_EQ(zeda2_initialize(nullptr, text.out()), 0u) << text.str();
        EXPECT_TRUE(text.empty());
        // A NULL identity is replaced by this default.
        EXPECT_STREQ(zeda2_identity(), "ZEDA_API");
        EXPECT_EQ(zeda2_is_initialized(), 0u);
        EXPECT_TRUE(dun_library_is_initialised());
        EXPECT_TRUE(ot_is_registered(0xD5247490)) << "the store's object types";
        EXPECT_FALSE(usebanks_reserve_absent()) << "the reserve bank";
        struct sigaction action {};
        // With NULL as the new action, sigaction() just reads the current one. SIGPIPE has to be
        // ignored, because its default action ends the process when it writes to a connection the
        // other side has closed.
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN);
        const std::string version = zeda2_get_version_string();
        // rfind() with position 0 can match at the start alone, so this asks whether the version
        // begins with the program name.
        EXPECT_EQ(version.rfind(trm_program_name(), 0), 0u) << version;
        EXPECT_NE(version.find("V10.2.0"), std::string::npos) << version;
        EXPECT_LT(version.size(), 128u);

        EXPECT_EQ(zeda2_finalize(text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_is_initialized(), ZEDA2_STATUS_API_NOT_INITIALIZED);
        EXPECT_FALSE(dun_library_is_initialised());
        // A second finalise is refused like any call on an uninitialised API; it is not a silent
        // success.
        EXPECT_EQ(zeda2_finalize(text.out()), ZEDA2_STATUS_API_NOT_INITIALIZED);
    }
}

// An identity that is too long is no error: of the 200 characters the first 127 are kept and
// initialise succeeds.
TEST(ZedaFrame, IdentityIsCutTo127Characters) {
    const std::string long_identity(200, 'q');
    Text text;
    ASSERT_EQ(zeda2_initialize(long_identity.c_str(), text.out()), 0u) << text.str();
    EXPECT_EQ(std::string(zeda2_identity()), long_identity.substr(0, 127));
    EXPECT_EQ(zeda2_finalize(text.out()), 0u);
}

// The two leading numbers are matched but not captured, so the expected lines need not know them.
const std::regex kEnter(R"(\d+:\d+:(\w+)<-ENTER)");
// The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
// followed by a quote, which would end a plain one. Statuses are printed with at least seven
// digits, as in 0x0000000.
const std::regex kReturn(R"re(\d+:\d+:(\w+)->RETURN:"([^"]*)"\((0x[0-9A-F]{7,8})\))re");

// Reduces a trace line to the function name and, for a return, the status text and number.
// regex_match() must fit the whole line, so a line with anything extra counts as unknown.
std::string describe(const std::string &line) {
    std::smatch m;
    if (std::regex_match(line, m, kEnter)) return m[1].str() + " ENTER";
    if (std::regex_match(line, m, kReturn)) return m[1].str() + " RETURN " + m[2].str() + " " + m[3].str();
    // An unknown line is kept, marked with a question mark, so that the comparison fails and shows
    // it.
    return "?" + line;
}

TEST(ZedaFrame, TraceFileLines) {
    TempDir dir("zeda-trace");
    const std::string trace = dir / "trace.txt";
    std::vector<std::string> got;
    {
        ScopedEnv env("ZEDA2_API_DEBUG_FILE", trace.c_str());
        Text text;
        ASSERT_EQ(zeda2_initialize("traced", text.out()), 0u);
        // The repeated initialise leaves a RETURN line but no ENTER line, unlike the other calls
        // here, such as the failing zeda2_connect() below.
        EXPECT_EQ(zeda2_initialize("traced", text.out()), ZEDA2_STATUS_API_ALREADY_INITIALIZED);
        EXPECT_EQ(text.str(), "zeda2_initialize() called when API already initialized.");
        _zeda2_tag_t *tag = nullptr;
        EXPECT_EQ(zeda2_tag_create(&tag, 4, text.out()), 0u);
        EXPECT_EQ(zeda2_tag_destroy(tag, text.out()), 0u);
        EXPECT_EQ(zeda2_connect(nullptr, 0, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
        EXPECT_EQ(zeda2_finalize(text.out()), 0u);
        // The file is read after zeda2_finalize(), so the lines of that call are in it as well.
        for (const std::string &line : lines_of(trace)) got.push_back(describe(line));
    }
    const std::vector<std::string> expected = {
        "zeda2_initialize ENTER",
        "zeda2_initialize RETURN Success 0x0000000",
        "zeda2_initialize RETURN API already initialized 0xF9A52B2",
        "zeda2_tag_create ENTER",
        "zeda2_tag_create RETURN Success 0x0000000",
        "zeda2_tag_destroy ENTER",
        "zeda2_tag_destroy RETURN Success 0x0000000",
        "zeda2_connect ENTER",
        "zeda2_connect RETURN Invalid handle 0xF595427",
        "zeda2_finalize ENTER",
        "zeda2_finalize RETURN Success 0x0000000",
    };
    // Comparing the whole lists checks the order and also that no further lines were written.
    EXPECT_EQ(got, expected);
}

TEST(ZedaFrame, TracePathsThatAreNotWritten) {
    TempDir dir("zeda-trace");
    const std::string dotted = dir / "trace.";
    {
        ScopedEnv env("ZEDA2_API_DEBUG_FILE", dotted.c_str());
        Text text;
        ASSERT_EQ(zeda2_initialize("traced", text.out()), 0u);
        EXPECT_EQ(zeda2_finalize(text.out()), 0u);
    }
    EXPECT_TRUE(lines_of(dotted).empty());
    // An empty file would also give no lines, so access() is needed to show that none was created.
    EXPECT_NE(access(dotted.c_str(), F_OK), 0) << "a path ending in a full stop is never opened";
    {
        // The directory "missing" is never made, so the file can't be opened.
        ScopedEnv env("ZEDA2_API_DEBUG_FILE", (dir / "missing/trace.txt").c_str());
        Text text;
        ASSERT_EQ(zeda2_initialize("traced", text.out()), 0u) << "an unopenable trace file is no failure";
        EXPECT_EQ(zeda2_finalize(text.out()), 0u);
    }
}

// The NULL arguments show that the unsupported answer comes without complaint about the
// parameters. The text still carries the name of the function called, and
// zeda2_retrieve_request_next() has a wording of its own.
TEST_F(InitialisedApi, CallsNotOfferedYetRunTheFrameAndAnswerUnsupported) {
    Text text;
    EXPECT_EQ(zeda2_handle_create_local("/pool", 0, nullptr, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(text.str(), "zeda2_handle_create_local() failed: Dunmere feature is not supported.");
    EXPECT_EQ(zeda2_store_read_buffer(nullptr, nullptr, 0, 0, nullptr, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(zeda2_retrieve_request_next(nullptr, -1, nullptr, 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(text.str(), "zeda2_retrieve_request_next() failed: Asynchronous retrieve not supported.");
}

TEST_F(InitialisedApi, StoreErrorStacksAsStatusAndText) {
    // An arbitrary value that shows whether the call wrote to the status.
    zeda2_error_t status = 77;
    Text text;
    *text.out() = strdup("stale");
    zeda2_error_from_stack(nullptr, "zeda2_open", &status, text.out());
    EXPECT_EQ(status, 77u) << "a NULL stack leaves the status";
    EXPECT_TRUE(text.empty());

    // The code is given once, at es_create(); es_push() adds a message and no code. The status
    // therefore comes from 10021, whatever is pushed later.
    errstack_t *lost = es_create(10021, "Error connecting to store:1062.");
    es_push(lost, "Network connection lost.");
    zeda2_error_from_stack(lost, "zeda2_connect", &status, text.out());
    EXPECT_EQ(status, ZEDA2_STATUS_NETWORK_ERROR);
    // The message pushed last comes first, and the earlier one follows on a new line indented by
    // five spaces.
    EXPECT_EQ(text.str(), "zeda2_connect() failed: Network connection lost.\n     Error connecting to store:1062.");

    // The code alone decides: 13 is success, and its text is handed out all the same.
    zeda2_error_from_stack(es_create(13, "Nothing to do."), "zeda2_open", &status, text.out());
    // The status still held the network error from the call before, so 0 shows that success is
    // written too.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(text.str(), "zeda2_open() failed: Nothing to do.");
}

// A handle as the registry and the checks see it.
_zeda2_handle_t live_handle() {
    // Everything but the two guards is zero. The handle is a plain local object, not one made by
    // the API, so the tests must take it out of the registry themselves before it goes out of
    // scope.
    _zeda2_handle_t handle{};
    handle.head_guard = ZEDA2_HANDLE_GUARD_HEAD;
    handle.tail_guard = ZEDA2_HANDLE_GUARD_TAIL;
    return handle;
}

TEST_F(InitialisedApi, FinaliseIsRefusedWhileAHandleLives) {
    _zeda2_handle_t handle = live_handle();
    // Adding a handle also raises the count, and it is this count that finalise reports in its
    // refusal.
    zeda2_registry_add(&handle);
    EXPECT_EQ(zeda2_handle_count(), 1u);
    Text text;
    EXPECT_EQ(zeda2_finalize(text.out()), ZEDA2_STATUS_HANDLES_STILL_ALLOCATED);
    EXPECT_EQ(text.str(), "finalise_internal() failed: There are 1 allocated ZEDA handles.");
    EXPECT_EQ(zeda2_is_initialized(), 0u) << "the API stays usable";
    {
        // zeda2_check_handle() is called with the global lock held, here and in ObjectChecks. The
        // block releases the lock before the registry is changed again.
        zeda2_global_lock lock;
        EXPECT_EQ(zeda2_check_handle("f", &handle, text.out()), 0u) << text.str();
    }
    // Removing the handle and lowering the count are two separate steps. If the count stayed at 1,
    // the fixture's TearDown() would have its finalise refused.
    zeda2_registry_remove(&handle);
    zeda2_handle_count_release();
    EXPECT_EQ(zeda2_handle_count(), 0u);
}

TEST_F(InitialisedApi, ObjectChecks) {
    Text text;
    _zeda2_handle_t handle = live_handle();
    {
        zeda2_global_lock lock;
        EXPECT_EQ(zeda2_check_handle("f", nullptr, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
        EXPECT_EQ(text.str(), "f() failed: Invalid NULL handle.");
        // The guards are right this time, so it is the missing registration alone that makes the
        // handle invalid.
        EXPECT_EQ(zeda2_check_handle("f", &handle, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
        EXPECT_EQ(text.str(), "f() failed: Invalid handle.") << "not registered";
    }
    zeda2_registry_add(&handle);
    // Once the handle is registered, a single wrong guard is enough, and the text changes from
    // invalid to corrupted.
    handle.tail_guard = 0;
    {
        zeda2_global_lock lock;
        EXPECT_EQ(zeda2_check_handle("f", &handle, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
        EXPECT_EQ(text.str(), "f() failed: Corrupted ZEDA handle.");
    }
    zeda2_registry_remove(&handle);
    zeda2_handle_count_release();

    // The zeroed state counts as not started. The three idle checks then take the session through
    // its states, and only ZEDA2_SESSION_STARTED passes.
    _zeda2_session_t session{};
    session.head_guard = ZEDA2_SESSION_GUARD_HEAD;
    session.tail_guard = ZEDA2_SESSION_GUARD_TAIL;
    EXPECT_EQ(zeda2_check_session_idle("f", &session, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "f() failed: Session not started.");
    session.state = ZEDA2_SESSION_IN_OPERATION;
    EXPECT_EQ(zeda2_check_session_idle("f", &session, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "f() failed: Session still in operation.");
    session.state = ZEDA2_SESSION_STARTED;
    EXPECT_EQ(zeda2_check_session_idle("f", &session, text.out()), 0u);
    // The tail guard and the state are still good, so the refusal comes from the head guard alone.
    session.head_guard = ZEDA2_SESSION_DEAD_HEAD;
    EXPECT_EQ(zeda2_check_session("f", &session, text.out()), ZEDA2_STATUS_INVALID_SESSION);
    EXPECT_EQ(text.str(), "f() failed: Corrupted ZEDA session.");

    _zeda2_buffer_t buffer{};
    buffer.head_guard = ZEDA2_BUFFER_GUARD_HEAD;
    buffer.tail_guard = ZEDA2_BUFFER_GUARD_TAIL;
    // Both guards are right, so only the type word can cause the refusal; with
    // ZEDA2_BUFFER_DETACHED the same buffer passes.
    buffer.type = 7;
    EXPECT_EQ(zeda2_check_buffer("f", &buffer, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "f() failed: Corrupted buffer passed.") << "an unknown type word";
    buffer.type = ZEDA2_BUFFER_DETACHED;
    EXPECT_EQ(zeda2_check_buffer("f", &buffer, text.out()), 0u);

    // The store and retrieve checks take no function name, so their texts lack the "f() failed:"
    // in front.
    EXPECT_EQ(zeda2_check_store(nullptr, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
    EXPECT_EQ(text.str(), "NULL store context passed.");
    EXPECT_EQ(zeda2_check_retrieve(nullptr, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
    EXPECT_EQ(text.str(), "NULL retrieve context passed.");
    _zeda2_credential_t credential{};
    // The third argument is the parameter's name as the text quotes it. A credential of all zeros
    // is refused.
    EXPECT_EQ(zeda2_check_credential("f", &credential, "credential", text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "f() failed: Parameter \"credential\" is not valid.");

    // The length byte says 15 where 16 is expected. Only one byte follows it, so the check has to
    // decide by the length byte and must not read on.
    const uint8_t tag[] = {15, 0};
    // This check answers with an error stack instead of a status and text, and the test destroys
    // the stack it gets.
    errstack_t *wrong = zeda2_check_tag(reinterpret_cast<const _zeda2_tag_t *>(tag), 16);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(es_get_code(wrong), 10018);
    EXPECT_STREQ(es_get_entry(wrong, 0), "The specified tag was an incorrect length. Expected 16 characters.");
    es_destroy(wrong);
    errstack_t *null_tag = zeda2_check_tag(nullptr, 16);
    // A NULL tag has a code of its own, 8, apart from the 10018 of a wrong length.
    EXPECT_EQ(es_get_code(null_tag), 8);
    es_destroy(null_tag);
}

TEST(ZedaAssertionHandler, RegisteredOnceWithoutFlags) {
    // A lambda without captures converts to the plain function pointer the API takes.
    auto handler = [](uint64_t, uint64_t) {};
    EXPECT_EQ(zeda2_set_assertion_handler(handler, nullptr, 1), ZEDA2_STATUS_INVALID_ARGUMENT);
    const zeda2_error_t first = zeda2_set_assertion_handler(handler, nullptr, 0);
    // Registration lasts as long as the process, so a repeated run of the tests finds it already
    // done. Whichever answer comes first, the next call must say that it was already called.
    EXPECT_TRUE(first == 0 || first == ZEDA2_STATUS_ALREADY_CALLED);
    EXPECT_EQ(zeda2_set_assertion_handler(handler, nullptr, 0), ZEDA2_STATUS_ALREADY_CALLED);
}

// The application's handler, run by the fatal handler on the thread whose assertion failed.
// Ending just that thread lets the rest of the process see what the API makes of it.
void end_the_thread(uint64_t user_data, uint64_t) {
    // Written to stderr because the death test matches its pattern against what the child process
    // prints there.
    fprintf(stderr, "assertion handler called with %llu\n", static_cast<unsigned long long>(user_data));
    // pthread_exit() does not return, so control never goes back to the fatal handler, and the
    // process lives on.
    pthread_exit(nullptr);
}

void *fail_an_assertion(void *) {
    // This runs on a thread of its own, so that end_the_thread() ends this thread and not the one
    // that looks at the API afterwards.
    TRM_FAIL("Something impossible happened.");
    return nullptr;
}

// Each runs in a fresh process: the handler is registered once per process.
TEST(ZedaAssertionHandlerDeathTest, AFailedAssertionLeavesThePreviousInternalError) {
    // In this style gtest starts the test program anew for the child, so a handler registered in
    // the parent process is not there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child tells its outcomes apart by exit code: 3 when initialise fails, 4 when a call is
    // not refused as expected, 0 when both are. It joins the thread first, so the assertion has
    // failed before the API is asked. In the pattern, the two dots after zeda2_tag_create stand
    // for the parentheses, which a regular expression would treat as a group.
    EXPECT_EXIT(
        {
            zeda2_set_assertion_handler(end_the_thread, reinterpret_cast<void *>(uintptr_t{42}), 0);
            if (zeda2_initialize("asserting", nullptr) != 0) exit(3);
            pthread_t thread;
            pthread_create(&thread, nullptr, fail_an_assertion, nullptr);
            pthread_join(thread, nullptr);
            char *text = nullptr;
            _zeda2_tag_t *tag = nullptr;
            const bool refused = zeda2_is_initialized() == ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR &&
                                 zeda2_tag_create(&tag, 4, &text) == ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR;
            fprintf(stderr, "%s\n", text != nullptr ? text : "no text");
            exit(refused ? 0 : 4);
        },
        ::testing::ExitedWithCode(0),
        "assertion handler called with 42\n"
        "zeda2_tag_create.. called when a previous ZEDA API call caused an internal error or assertion failure.");
}

TEST(ZedaAssertionHandlerDeathTest, AFailedAssertionAbortsAfterTheHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Here the handler returns, and the process must still die after it. The user data is a number
    // carried in a pointer, so 7 arrives as "handler 7", which shows that the handler ran before
    // the end.
    EXPECT_DEATH(
        {
            zeda2_set_assertion_handler([](uint64_t data, uint64_t) { fprintf(stderr, "handler %llu\n",
                                                                             static_cast<unsigned long long>(data)); },
                                        reinterpret_cast<void *>(uintptr_t{7}), 0);
            zeda2_initialize("asserting", nullptr);
            TRM_FAIL("Something impossible happened.");
        },
        "handler 7");
}

}  // namespace
}  // namespace zeda_test
