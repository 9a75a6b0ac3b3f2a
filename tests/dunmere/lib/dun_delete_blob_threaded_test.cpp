// A delete of a tag that a restore is reading: refused at once without the wait flag; with it
// the delete waits until the restore has read every byte and let the tag go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "tests/dunmere/lib/delete_blob_fixture.h"

namespace delete_blob_test {
namespace {

class DeleteBusyBlob : public DeleteBlobFixture {};

TEST_F(DeleteBusyBlob, WaitsForARestoreOnlyWhenAsked) {
    ParsedStream stream;
    parse_random(&stream, 256 * 1024, 12);
    store_stream(stream, options(), 1);
    const dun_blob_tag_t tag = tag_for(1);

    dun_retrieve_stream_t *restore = nullptr;
    Error opened(open_stream(1, DUN_RETRIEVE_STREAM_DIRECT, &restore));
    ASSERT_FALSE(opened) << opened.text();

    // The last argument is the wait flag. The refusal must leave the reference in place, since the
    // second delete needs it.
    Deleted refused = remove(Route::Transaction, request_for(tag, 1, false, false));
    EXPECT_EQ(refused.error.code(), DUN_ERROR_ACCESS) << refused.error.text();
    EXPECT_EQ(record_counts(tag), std::vector<uint32_t>{1});

    // Atomic because this thread reads it while the deleter may be writing it. The outcome beside
    // it is a plain object and is looked at only after the join.
    std::atomic<bool> done{false};
    Outcome waited;
    std::thread deleter([&] {
        dunmere_test::CapturedLog own;
        dun_transaction_t *transaction = nullptr;
        Outcome begun(dun_transaction_create(pool, own.get(), &transaction));
        // An Outcome is true when it holds an error, so this branch is the failed start.
        if (begun) {
            waited = std::move(begun);
        } else {
            const dun_delete_request_t request = request_for(tag, 1, false, true);
            waited = Outcome(dun_delete_blob(transaction, own.get(), &request, nullptr));
            Outcome finished(dun_transaction_finish(transaction, own.get()));
            EXPECT_FALSE(finished) << finished.text();
        }
        done = true;
    });
    // From here to the join the checks are EXPECT: an ASSERT would return with the thread still
    // joinable, which ends the program.
    std::vector<uint8_t> bytes(dun_retrieve_stream_get_length(restore));
    uint64_t count = 0;
    Error read(dun_retrieve_stream_read(restore, log.get(), bytes.data(), bytes.size(), &count));
    EXPECT_FALSE(read) << read.text();
    bytes.resize(count);
    EXPECT_EQ(bytes, stream.data);
    // Checked with all bytes read but the stream still open. Closing it is what lets the deleter
    // go on, so the close must come before the join, or the test would hang.
    EXPECT_FALSE(done.load()) << "the delete did not wait for the restore";
    close_stream(restore);
    deleter.join();
    EXPECT_FALSE(waited) << waited.text();
    EXPECT_TRUE(record_counts(tag).empty());
}

}  // namespace
}  // namespace delete_blob_test
