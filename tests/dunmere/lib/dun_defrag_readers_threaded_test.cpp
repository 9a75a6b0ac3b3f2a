// tests/dunmere/lib/dun_defrag_readers_threaded_test.cpp: a defragmentation requested through a
// session handle while another session reads a BLOB of the sub-tree through a retrieve stream,
// as the store server runs them: the swap waits for the reader's operation, and the reader gets
// its bytes whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blob_tree_defrag.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "tests/dunmere/lib/engine_wait_util.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"

namespace retrieve_stream_test {
namespace {

using dunmere_test::eventually;

class DefragBesideReaders : public RetrieveStreamFixture {
protected:
    dun_blob_tree_t *tree() { return dun_dunmere_get_blob_tree(pool); }
};

// The copy is held up at one BLOB (the test holds its Write lock) so that a retrieve stream of
// another BLOB opens while the copy is made, outside the defragmentation's operations. The
// swap then waits until that stream has been closed, and the stream reads every byte right.
TEST_F(DefragBesideReaders, TheSwapWaitsForAnOpenRetrieveStream) {
    ParsedStream held_data, read_data;
    parse_random(&held_data, 40000, 81);
    parse_random(&read_data, 300000, 82);
    store_stream(held_data, options(), 1);
    store_stream(read_data, options(), 2);

    const dun_blob_tag_t held = tag_for(1);
    dun_blob_tree_lock_tag(tree(), held.bytes, DUN_BLOB_LOCK_WRITE);

    // The request comes through a session of its own, as the store server's defrag request does.
    dun_session_handle_t maintenance_session = session_;
    maintenance_session.local_transaction = begin();
    std::atomic<bool> done{false};
    errstack_t *defragged = nullptr;
    std::thread maintenance([&] {
        defragged = dun_handle_defrag(&maintenance_session, log.get(), 0);
        done = true;
    });
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree(), 0);
    EXPECT_TRUE(eventually([&] { return dun_blob_bplus_tree_defrag_running(sub_tree) || done.load(); }));

    dun_retrieve_stream_t *stream = nullptr;
    Error opened(open_stream(2, DUN_RETRIEVE_STREAM_DIRECT, &stream));
    EXPECT_FALSE(opened) << opened.text();
    std::vector<uint8_t> bytes(read_data.data.size());
    uint64_t first = 0;
    if (stream != nullptr) {
        Error read(dun_retrieve_stream_read(stream, log.get(), bytes.data(), bytes.size() / 2, &first));
        EXPECT_FALSE(read) << read.text();
    }
    // The copy goes on, and then the swap waits for the stream's operation.
    dun_blob_tree_unlock_tag(tree(), held.bytes, DUN_BLOB_LOCK_WRITE);
    const bool swap_waits =
        eventually([&] { return dun_access_get_blocked_count(dun_dunmere_get_access(pool)) == 1 || done.load(); });
    EXPECT_TRUE(swap_waits && !done.load()) << "the swap did not wait for the open stream";

    if (stream != nullptr) {
        uint64_t rest = 0;
        Error read(dun_retrieve_stream_read(stream, log.get(), bytes.data() + first, bytes.size() - first, &rest));
        EXPECT_FALSE(read) << read.text();
        EXPECT_EQ(first + rest, read_data.data.size());
        EXPECT_TRUE(bytes == read_data.data);
        close_stream(stream);
    }
    maintenance.join();
    Error result(defragged);
    EXPECT_FALSE(result) << result.text();
    finish(maintenance_session.local_transaction);
    // Both BLOBs read back from the swapped-in copy.
    EXPECT_TRUE(read_back(1) == held_data.data);
    EXPECT_TRUE(read_back(2) == read_data.data);
}

}  // namespace
}  // namespace retrieve_stream_test
