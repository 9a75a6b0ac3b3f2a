// Liberation over the wire: the test appliance runs as a child process serving a real pool made
// without reference counts; the client drives Liberate through a remote liberate handle on an
// API session.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_handle_liberate.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_liberate.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/api/appliance_api_session.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"

namespace {

using kestran::test::RunningAppliance;
using kestran::test::sample_random_string;

constexpr uint64_t kLiberateKiB = 1024;

struct LiberateError {
    explicit LiberateError(errstack_t *e) : error(e) {}
    ~LiberateError() {
        if (error != nullptr) es_destroy(error);
    }
    LiberateError(const LiberateError &) = delete;
    LiberateError &operator=(const LiberateError &) = delete;
    int32_t code() const { return error != nullptr ? es_get_code(error) : 0; }
    std::string text() const { return error != nullptr ? es_text(error, ES_LAYOUT_ONE_LINE) : std::string(); }
    errstack_t *error;
};

// Bytes the files under a directory take on disk.
uint64_t liberate_disk_usage(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_blocks) * 512;
    uint64_t total = 0;
    if (DIR *dir = ::opendir(path.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") total += liberate_disk_usage(path + "/" + name);
        }
        ::closedir(dir);
    }
    return total;
}

// An API connection with a started session to the child's store.
class LiberateClient : public zeda_test::ApplianceApiSession {
public:
    using ApplianceApiSession::ApplianceApiSession;

    transaction_t *connection() const { return dun_client_get_connection(dun_session_handle_get_client(session())); }

    void remove(const std::string &tag) {
        dun_delete_request_t request{};
        dun_blob_tag_initialise(&request.tag, tag.data(), tag.size());
        request.amount = 1;
        request.wait = 1;
        LiberateError error(dun_handle_delete_blob(session(), nullptr, &request, nullptr));
        EXPECT_EQ(error.error, nullptr) << error.text();
    }
};

// The API started for each test.
class LiberateOverTheWire : public zeda_test::InitialisedApi {};

// A small cluster header cache keeps the pool's open short.
const std::vector<std::string> kWithoutReferenceCounts{"store_pool_setting=ReferenceCounting_ 0",
                                                       "store_pool_setting=ClusterHeaderCacheSize 4194304"};
const std::vector<std::string> kWithReferenceCounts{"store_pool_setting=ClusterHeaderCacheSize 4194304"};

// Two generations, the first deleted: liberation frees its own blocklets and the disk space
// they took, and the second reads back.
void liberate_frees_the_deleted_generation(const RunningAppliance &appliance) {
    auto owned = std::make_unique<LiberateClient>(appliance);
    LiberateClient &client = *owned;
    const std::string shared = sample_random_string(256 * kLiberateKiB, 1);
    const std::string first = shared + sample_random_string(768 * kLiberateKiB, 2);
    const std::string second = shared + sample_random_string(256 * kLiberateKiB, 3);
    const std::string first_tag = client.store(first);
    const std::string second_tag = client.store(second);
    client.remove(first_tag);
    const uint64_t before = liberate_disk_usage(appliance.directory() + "/pool");

    dun_handle_liberate_t *handle = dun_handle_liberate_create(client.session());
    // A list naming a cluster twice is refused with 8 and the connection kept.
    array_t *twice = array_create(sizeof(uint32_t));
    const uint32_t one = 1;
    array_append(twice, &one);
    array_append(twice, &one);
    {
        LiberateError refused(dun_handle_liberate_start(handle, nullptr, twice, 0));
        EXPECT_EQ(refused.code(), 8) << refused.text();
    }
    array_destroy(twice);

    ASSERT_EQ(LiberateError(dun_handle_liberate_start(handle, nullptr, nullptr, 0)).error, nullptr);
    dun_liberate_status_t status{};
    ASSERT_EQ(LiberateError(dun_handle_liberate_get_status(handle, &status)).error, nullptr);
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_STATE], DUN_LIBERATE_STARTED);
    {
        LiberateError stopped(dun_handle_liberate_stop(handle));
        ASSERT_EQ(stopped.error, nullptr) << stopped.text();
    }
    // After stop the last status comes from the handle, without an exchange.
    ASSERT_EQ(LiberateError(dun_handle_liberate_get_status(handle, &status)).error, nullptr);
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_STATE], DUN_LIBERATE_IDLE);
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_PASS], 1u);
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_BLOBS], 1u);
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_SWEPT], status.slots[DUN_LIBERATE_SLOT_CLUSTERS]);
    dun_handle_liberate_destroy(handle);

    EXPECT_TRUE(client.retrieve(second_tag) == second);
    // The session's end writes the compacted clusters.
    owned.reset();
    EXPECT_LT(liberate_disk_usage(appliance.directory() + "/pool"), before);
    LiberateClient again(appliance);
    EXPECT_TRUE(again.retrieve(second_tag) == second);
}

void liberate_unknown_command_and_oversized_count(const RunningAppliance &appliance) {
    {
        LiberateClient client(appliance);
        transaction_t *t = client.connection();
        dun_client_t *c = dun_session_handle_get_client(client.session());
        ASSERT_EQ(LiberateError(dun_trans_liberate_start(c, nullptr, DUN_LIBERATE_OPTION_DEFER_COMPACTION)).error,
                  nullptr);
        // A word the server does not know: code 7, and the conversation goes on.
        ASSERT_EQ(dun_trans_failed(tr_write_u32(t, 1, 0x12345678)), false);
        ASSERT_EQ(dun_trans_failed(tr_end_channel_e(t, 1)), false);
        ASSERT_EQ(dun_trans_failed(tr_send_eot_e(t)), false);
        ASSERT_EQ(dun_trans_failed(tr_wait_eot_e(t)), false);
        errstack_t *peer = nullptr;
        ASSERT_EQ(dun_trans_failed(dun_trans_read_error(t, 1, &peer)), false);
        LiberateError unknown(peer);
        EXPECT_EQ(unknown.code(), 7);
        ASSERT_TRUE(dun_trans_reset(t));
        dun_liberate_status_t status{};
        ASSERT_EQ(LiberateError(dun_trans_liberate_stop(c, &status)).error, nullptr);
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_STATE], DUN_LIBERATE_IDLE);
    }
    {
        LiberateClient client(appliance);
        transaction_t *t = client.connection();
        // A count of a million clusters carried by 8 bytes: 8, then the connection is gone.
        uint8_t count[8] = {0, 0, 0, 0, 0, 0x0F, 0x42, 0x40};
        uint8_t option[2] = {0, 0};
        ASSERT_TRUE(dun_trans_write_text(t, 0, "Liberate"));
        ASSERT_TRUE(dun_trans_write_text(t, 3, std::string(reinterpret_cast<char *>(count), sizeof count)));
        ASSERT_TRUE(dun_trans_write_text(t, 2, std::string(reinterpret_cast<char *>(option), sizeof option)));
        ASSERT_EQ(dun_trans_failed(tr_send_eot_e(t)), false);
        ASSERT_EQ(dun_trans_failed(tr_wait_eot_e(t)), false);
        errstack_t *peer = nullptr;
        ASSERT_EQ(dun_trans_failed(dun_trans_read_error(t, 1, &peer)), false);
        LiberateError refused(peer);
        EXPECT_EQ(refused.code(), 8);
        ASSERT_TRUE(dun_trans_reset(t));
        dun_liberate_status_t status{};
        LiberateError dropped(dun_trans_liberate_status(dun_session_handle_get_client(client.session()), &status));
        EXPECT_EQ(dropped.code(), DUN_ERROR_CONNECTION_LOST) << dropped.text();
    }
}

void liberate_client_gone_mid_run(const RunningAppliance &appliance) {
    {
        LiberateClient client(appliance);
        client.store(sample_random_string(512 * kLiberateKiB, 4));
        dun_handle_liberate_t *handle = dun_handle_liberate_create(client.session());
        ASSERT_EQ(LiberateError(dun_handle_liberate_start(handle, nullptr, nullptr, 0)).error, nullptr);
        dun_handle_liberate_destroy(handle);   // never stopped: the connection goes with the client
    }
    // The server cancelled and joined the run: its operation is over, so another starts.
    LiberateClient client(appliance);
    dun_handle_liberate_t *handle = dun_handle_liberate_create(client.session());
    ASSERT_EQ(LiberateError(dun_handle_liberate_start(handle, nullptr, nullptr, 0)).error, nullptr);
    EXPECT_EQ(LiberateError(dun_handle_liberate_stop(handle)).error, nullptr);
    dun_handle_liberate_destroy(handle);
}

// One child serves them all, one after the other, each on connections of its own.
TEST_F(LiberateOverTheWire, OnAPoolWithoutReferenceCounts) {
    RunningAppliance appliance(RunningAppliance::in_child, kWithoutReferenceCounts);
    {
        SCOPED_TRACE("the deleted generation is freed");
        liberate_frees_the_deleted_generation(appliance);
    }
    {
        SCOPED_TRACE("an unknown command, an oversized count");
        liberate_unknown_command_and_oversized_count(appliance);
    }
    {
        SCOPED_TRACE("a client gone mid-run");
        liberate_client_gone_mid_run(appliance);
    }
}

TEST_F(LiberateOverTheWire, APoolWithReferenceCountsRefusesWithSevenAndKeepsTheConnection) {
    RunningAppliance appliance(RunningAppliance::in_child, kWithReferenceCounts);
    LiberateClient client(appliance);
    dun_handle_liberate_t *handle = dun_handle_liberate_create(client.session());
    LiberateError refused(dun_handle_liberate_start(handle, nullptr, nullptr, 0));
    EXPECT_EQ(refused.code(), 7) << refused.text();
    EXPECT_NE(refused.text().find("reference counts are disabled"), std::string::npos);
    dun_handle_liberate_destroy(handle);
    // The connection still serves the session.
    const std::string data = sample_random_string(64 * kLiberateKiB, 5);
    EXPECT_TRUE(client.retrieve(client.store(data)) == data);
}

}  // namespace
