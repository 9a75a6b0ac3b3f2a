// Stores of the store client API without a server: what every call refuses before it touches a
// store - flags, missing arguments, missing or corrupted stores - and the calls this client
// does not offer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "tests/dunmere/api/zeda_test_util.h"

namespace zeda_test {

namespace {

using ZedaStoreCalls = InitialisedApi;

// Every call with a store: a NULL store and one whose guards are gone are "Invalid handle";
// flags outside a call's own are refused first.
TEST_F(ZedaStoreCalls, StoresAreCheckedAfterTheFlags) {
    // This store never comes from zeda2_store_create. It is a zeroed struct on the stack whose
    // tail guard is right and whose head guard carries the dead value, so a call that looked only
    // at the tail would take it for a live store.
    _zeda2_store_t corrupted;
    memset(&corrupted, 0, sizeof corrupted);
    corrupted.head_guard = ZEDA2_STORE_DEAD_HEAD;
    corrupted.tail_guard = ZEDA2_STORE_GUARD_TAIL;
    // The tag takes 17 bytes: the first holds the size, 16, and the 16 bytes after it are the room
    // for the tag itself.
    std::string tag(17, '\0');
    tag[0] = 16;
    auto *p_tag = reinterpret_cast<_zeda2_tag_t *>(tag.data());
    uint64_t figure = 0;
    _zeda2_link_stat_t link{};
    _zeda2_operation_statistics_t statistics{};
    _zeda2_buffer_t *buffer = nullptr;
    Text text;
    // The buffer has to exist for the zeda2_store_buffer checks after the loop, so that the store
    // is the only bad handle there; without it the test stops here.
    ASSERT_EQ(zeda2_buffer_create(0, &buffer, text.out()), 0u);
    struct Call {
        const char *name;
        std::function<zeda2_error_t(_zeda2_store_t *, uint64_t, char **)> run;
        // A bit that this call does not accept. It is kept per row because it differs: 0x4 for
        // start, 0x8 for start_shift and 0x1 for the rest.
        uint64_t refused_flag;
    };
    // Each lambda brings a different signature down to store, flags and text. The other arguments
    // are filled in with valid values, so a refusal can only come from the flags or the store.
    // Several lambdas capture locals by reference, so the table must not outlive them.
    const std::vector<Call> calls = {
        {"start", [](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_start(s, f, t); }, 0x4},
        {"start_shift", [](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_start_shift(s, 3, f, t); },
         0x8},
        {"seek", [](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_seek(s, 0, f, t); }, 0x1},
        {"get_length",
         [&](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_get_length(s, f, &figure, t); }, 0x1},
        {"tell", [&](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_tell(s, f, &figure, t); }, 0x1},
        {"tag", [&](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_tag(s, f, p_tag, t); }, 0x1},
        {"cancel", [](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_cancel(s, f, t); }, 0x1},
        {"finish", [](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_finish(s, f, t); }, 0x1},
        {"link statistics",
         [&](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_get_link_statistics(s, f, &link, t); }, 0x1},
        {"operation statistics",
         [&](_zeda2_store_t *s, uint64_t f, char **t) {
             return zeda2_store_get_operation_statistics(s, f, &statistics, t);
         },
         0x1},
        {"increment reference count",
         [&](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_increment_reference_count(s, p_tag, 1, f, t); },
         0x1},
        {"destroy", [](_zeda2_store_t *s, uint64_t f, char **t) { return zeda2_store_destroy(s, f, t); }, 0x1},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        // Both the store and the flag are wrong here, so the status tells which check runs first:
        // "Invalid argument" means the flags, "Invalid handle" would mean the store.
        EXPECT_EQ(call.run(nullptr, call.refused_flag, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
        EXPECT_NE(text.str().find("Invalid flag encountered"), std::string::npos) << text.str();
        // With the flags now acceptable, the same NULL store gets as far as the handle check.
        EXPECT_EQ(call.run(nullptr, 0, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
        EXPECT_EQ(text.str(), "NULL store context passed.");
        EXPECT_EQ(call.run(&corrupted, 0, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
        EXPECT_EQ(text.str(), "Corrupted store context passed.");
    }
    // The buffer call checks the store and the buffer before its flags.
    EXPECT_EQ(zeda2_store_buffer(nullptr, buffer, 0, 0x4, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
    EXPECT_EQ(zeda2_store_buffer(&corrupted, buffer, 0, 0, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
    zeda2_buffer_destroy(buffer, 0, nullptr);
}

// Missing results and arguments, and what this client does not offer.
TEST_F(ZedaStoreCalls, ArgumentsAndCallsNotOffered) {
    Text text;
    // The session is NULL as well, yet the message names the result pointer, so that pointer is
    // checked before the session.
    EXPECT_EQ(zeda2_store_create(nullptr, 0, nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(text.str().find("\"p_zeda_store\""), std::string::npos) << text.str();
    _zeda2_store_t *store = nullptr;
    EXPECT_EQ(zeda2_store_create(nullptr, 0x1, &store, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    // Only a failure is required here, not a particular status; the store stays NULL, so there is
    // nothing to destroy.
    EXPECT_NE(zeda2_store_create(nullptr, 0, &store, text.out()), 0u);
    EXPECT_EQ(store, nullptr);
    // Starts at a value other than zero so that the clearing by zeda2_store_tell below can be
    // seen.
    uint64_t figure = 7;
    // Store and result are both NULL, and the missing result is what gets reported. The tell calls
    // below show the same order: once a result is given, the status changes to "Invalid handle".
    EXPECT_EQ(zeda2_store_get_length(nullptr, 0, nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(text.str().find("\"blob_length\""), std::string::npos) << text.str();
    EXPECT_EQ(zeda2_store_tell(nullptr, 0, nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(text.str().find("\"blob_offset\""), std::string::npos) << text.str();
    EXPECT_EQ(zeda2_store_tell(nullptr, 0, &figure, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
    EXPECT_EQ(figure, 0u) << "the result is cleared before the store is checked";
    // Every pointer is NULL, yet the answer is "Feature unsupported" and not a complaint about an
    // argument.
    EXPECT_EQ(zeda2_store_read_buffer(nullptr, nullptr, 0, 0, nullptr, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(text.str().find("Dunmere feature is not supported."), std::string::npos) << text.str();
    // All three calls run before the loop body does, so the text could only hold the last message;
    // that is why only the statuses are compared.
    for (zeda2_error_t status : {zeda2_store_file(nullptr, "/tmp/x", nullptr, 0, 0, text.out()),
                                 zeda2_store_file_shift(nullptr, "/tmp/x", nullptr, 0, 0, 0, text.out()),
                                 zeda2_store_file_mtime(nullptr, "/tmp/x", 1, nullptr, 0, 0, text.out())}) {
        EXPECT_EQ(status, ZEDA2_STATUS_INVALID_HANDLE);
    }
    // The time is 2^63, one more than a signed 64-bit integer can hold. The store is NULL here
    // too, so the time is checked before the store, while the time of 1 above passes and ends in
    // "Invalid handle".
    EXPECT_EQ(zeda2_store_file_mtime(nullptr, "/tmp/x", 0x8000000000000000ull, nullptr, 0, 0, text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(text.str().find("Invalid file_mtime supplied."), std::string::npos) << text.str();
}

}  // namespace
}  // namespace zeda_test
