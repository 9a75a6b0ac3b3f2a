// The local branches of the handle layer on a real pool: StoreFromTag on a local store stream,
// the store by reference with a count, the session operations, and the final hash check, the
// position and the refused shared-memory read of a local retrieve stream.
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/dunmere/lib/store_blob_util.h"
#include "tests/support/sample_data.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::sample_random_string;

uint32_t references_of(dun_session_handle_t *session, const std::string &tag) {
    dun_query_blob_result_t figures;
    ErrorStack error = dun_handle_query_blob(session, nullptr, tag.data(), tag.size(), &figures);
    EXPECT_FALSE(error) << error.text();
    return figures.reference_count;
}

// A new BLOB made of a head written, a range of another BLOB written by reference, and a tail,
// reads back as those bytes; the shared-memory calls refused on the way change nothing.
TEST(HandleLocal, StoreFromTagOnALocalStreamReadsBackEqual) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    const std::string source = sample_random_string(300000, 11);
    const std::string source_tag = store_peer::store_blob(store.session(), source, 65536);
    const std::string head = sample_random_string(70000, 12);
    const std::string tail = sample_random_string(1234, 13);

    dun_store_stream_handle_t *stream = nullptr;
    ErrorStack made =
        dun_store_stream_handle_create(store.session(), nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    // A local stream has no shared memory to read from: both shared-memory calls answer 7, and
    // the stream goes on storing.
    store_blob_util_expect_shared_memory_refused(stream, "7EA3F829", "D3F35864",
                                                 "The shared memory interface is not supported in local mode.");
    ErrorStack written = dun_store_stream_handle_write(stream, nullptr, head.data(), head.size(), false);
    ASSERT_FALSE(written) << written.text();
    uint64_t stored = 0;
    bool corrupt = true;
    ErrorStack referred = dun_store_stream_handle_write_from_blob(stream, nullptr, source_tag.data(), source_tag.size(),
                                                                  false, 1000, 150001, &stored, &corrupt);
    ASSERT_FALSE(referred) << referred.text();
    EXPECT_EQ(stored, 150001u);
    EXPECT_FALSE(corrupt);
    written = dun_store_stream_handle_write(stream, nullptr, tail.data(), tail.size(), false);
    ASSERT_FALSE(written) << written.text();
    uint64_t maximum = 0;
    ErrorStack measured = dun_store_stream_handle_get_maximum(stream, &maximum);
    EXPECT_FALSE(measured);
    EXPECT_EQ(maximum, head.size() + 150001 + tail.size());
    std::string tag(16, '\0');
    ErrorStack finished = dun_store_stream_handle_finish(stream, nullptr, tag.data());
    ASSERT_FALSE(finished) << finished.text();
    ErrorStack destroyed = dun_store_stream_handle_destroy(stream, nullptr);
    EXPECT_FALSE(destroyed) << destroyed.text();

    EXPECT_EQ(store_peer::read_blob(store.session(), tag, 65536), head + source.substr(1000, 150001) + tail);
    EXPECT_EQ(store_peer::read_blob(store.session(), source_tag, 65536), source);
}

// A source tag of the wrong width is refused; a source the pool does not hold fails the store
// (the stitch may be deferred to the finish) and nothing is kept.
TEST(HandleLocal, StoreFromAnUnknownTagFailsTheStore) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    dun_store_stream_handle_t *stream = nullptr;
    ErrorStack made =
        dun_store_stream_handle_create(store.session(), nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    const std::string head = sample_random_string(5000, 14);
    ErrorStack written = dun_store_stream_handle_write(stream, nullptr, head.data(), head.size(), false);
    ASSERT_FALSE(written) << written.text();
    uint64_t stored = 0;
    bool corrupt = false;
    // A source tag of another width is refused before it reaches the pool.
    const std::string wide(40, 'W');
    ErrorStack refused = dun_store_stream_handle_write_from_blob(stream, nullptr, wide.data(), wide.size(), false, 0,
                                                                 100, &stored, &corrupt);
    EXPECT_EQ(refused.code(), DUN_ERROR_TAG_ARGUMENT) << refused.text();
    EXPECT_EQ(stored, 0u);
    errstack_t *error = dun_store_stream_handle_write_from_blob(stream, nullptr, std::string(16, 'M').data(), 16, false,
                                                                0, 100, &stored, &corrupt);
    std::string tag(16, '\0');
    if (error == nullptr) error = dun_store_stream_handle_finish(stream, nullptr, tag.data());
    ErrorStack failed(error);
    EXPECT_EQ(failed.code(), DUN_ERROR_BLOB_NOT_FOUND) << failed.text();
    ErrorStack destroyed = dun_store_stream_handle_destroy(stream, nullptr);
    EXPECT_EQ(store.statistic(DUN_STAT_INPUT_BLOBS), 0);
}

// The count reaches the pool: a BLOB stored once and then by reference with 3 holds 4
// references; 0 only checks it is there. Unknown tags and tags of another width are refused.
TEST(HandleLocal, StoreByReferenceCarriesTheCount) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    dun_session_handle_t *session = store.session();
    const std::string data = sample_random_string(100000, 21);
    const std::string tag = store_peer::store_blob(session, data, 65536);
    ASSERT_EQ(references_of(session, tag), 1u);
    struct Case {
        std::string tag;
        uint32_t count;
        int32_t code;
        uint32_t references;   // afterwards
        uint64_t input;        // bytes the statistics record gains
    } cases[] = {
        {tag, 3, 0, 4, 3 * data.size()},
        {tag, 0, 0, 4, 0},
        {std::string(16, 'M'), 2, DUN_ERROR_BLOB_NOT_FOUND, 4, 0},
        {tag.substr(0, 15), 2, DUN_ERROR_TAG_ARGUMENT, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        dun_statistics_operation_t statistics;
        dun_statistics_operation_initialise(&statistics);
        ErrorStack error =
            dun_handle_store_parsed_tag(session, nullptr, c.tag.data(), c.tag.size(), 0, nullptr, c.count, &statistics);
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_EQ(references_of(session, tag), c.references);
        EXPECT_EQ(statistics.input_bytes, c.input);
    }
    EXPECT_EQ(store_peer::read_blob(session, tag, 65536), data);
}

// The session operations of a local session: statistics, the observer, the retrieve queue, and
// the finish after an error, which a lost connection leaves alone.
TEST(HandleLocal, SessionOperations) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    dun_session_handle_t *session = store.session();
    dun_dunmere_t *pool = dun_session_handle_get_dunmere(session);
    ASSERT_NE(pool, nullptr);

    const int64_t before = store.statistic(DUN_STAT_INPUT_BLOBS);
    dun_session_handle_add_statistic(session, nullptr, DUN_STAT_INPUT_BLOBS, 5);
    EXPECT_EQ(store.statistic(DUN_STAT_INPUT_BLOBS), before + 5);

    trm_observe_t *observe = nullptr;
    ASSERT_FALSE(ErrorStack(trm_observe_create(&observe)));
    dun_session_handle_set_observe(session, observe);
    EXPECT_EQ(dun_transaction_get_observe(dun_session_handle_get_transaction(session)), observe);
    dun_session_handle_set_observe(session, nullptr);
    trm_observe_destroy(observe);

    EXPECT_NE(dun_session_handle_get_retrieve_queue(session), nullptr);
    EXPECT_EQ(dun_session_handle_get_retrieve_queue(session), dun_dunmere_get_retrieve_queue(pool));

    dunmere_test::CapturedStream out;
    dun_error_counts_t counts{};
    ErrorStack after_lost = dun_session_handle_finish_after_error(
        session, es_create(DUN_ERROR_CONNECTION_LOST, "The connection is gone."), out.get(), &counts);
    EXPECT_FALSE(after_lost);
    ErrorStack after_bad = dun_session_handle_finish_after_error(session, es_create(6, "Bad data."), out.get(), &counts);
    EXPECT_FALSE(after_bad) << after_bad.text();
    EXPECT_EQ(counts.severe, 1u);
    EXPECT_EQ(counts.errors, 1u);
    EXPECT_NE(out.text().find("S: The connection is gone."), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("E: Bad data."), std::string::npos) << out.text();
    EXPECT_FALSE(ErrorStack(dun_session_handle_finish_after_error(session, nullptr, nullptr, nullptr)));
}

// In a pool that names BLOBs by their content's hash the final hash check of a local stream
// also checks the BLOB's own tag: a wrong hash flags it "Possibly Corrupt", a right one clears
// the flag again.
TEST(HandleLocal, FinalHashCheckKeepsTheCorruptFlagTrue) {
    store_peer::LocalStore store("/hashed/", [](dun_settings_t *settings) {
        dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_HASH);
    });
    ASSERT_EQ(store.failure(), "");
    const std::string data = sample_random_string(50000, 31);
    const std::string tag = store_peer::store_blob(store.session(), data, 65536);
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made =
        dun_handle_retrieve_stream_create(store.session(), nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    EXPECT_FALSE(dun_handle_retrieve_stream_get_blob_flag(stream, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    const std::string wrong(16, 'W');
    ErrorStack bad = dun_handle_retrieve_stream_check_final_hash(stream, nullptr, wrong.data(), wrong.data(), 16);
    EXPECT_EQ(bad.code(), DUN_ERROR_CORRUPT) << bad.text();
    EXPECT_TRUE(dun_handle_retrieve_stream_get_blob_flag(stream, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    ErrorStack good = dun_handle_retrieve_stream_check_final_hash(stream, nullptr, tag.data(), tag.data(), 16);
    EXPECT_FALSE(good) << good.text();
    EXPECT_FALSE(dun_handle_retrieve_stream_get_blob_flag(stream, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    // The hash of the data may be right while the caller expected another BLOB.
    ErrorStack other = dun_handle_retrieve_stream_check_final_hash(stream, nullptr, tag.data(), wrong.data(), 16);
    EXPECT_EQ(other.code(), DUN_ERROR_CORRUPT);
    EXPECT_FALSE(dun_handle_retrieve_stream_get_blob_flag(stream, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

// A local retrieve stream reads and seeks through the engine, its position following; the
// shared-memory read, which only a colocated remote stream carries, is refused with nothing
// read and the stream reads on.
TEST(HandleLocal, RetrieveStreamPositionAndTheRefusedSharedRead) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    const std::string data = sample_random_string(70000, 47);
    const std::string tag = store_peer::store_blob(store.session(), data, 65536);
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made =
        dun_handle_retrieve_stream_create(store.session(), nullptr, tag.data(), tag.size(), 0, 0, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    EXPECT_EQ(dun_handle_retrieve_stream_get_length(stream), data.size());
    std::string buffer(1000, '\0');
    uint64_t got = 1;
    store_blob_util_expect_not_supported(
        dun_handle_retrieve_stream_read_shared(stream, "/kestran-seg", 1, 0, 100, &got), "84E041AC",
        "The shared memory interface is not supported in local mode.");
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(dun_handle_retrieve_stream_tell(stream), 0u);
    ErrorStack read = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), buffer.size(), &got);
    ASSERT_FALSE(read) << read.text();
    EXPECT_EQ(buffer, data.substr(0, 1000));
    EXPECT_EQ(dun_handle_retrieve_stream_tell(stream), 1000u);
    ErrorStack sought = dun_handle_retrieve_stream_seek(stream, nullptr, data.size() - 10);
    ASSERT_FALSE(sought) << sought.text();
    EXPECT_EQ(dun_handle_retrieve_stream_tell(stream), data.size() - 10);
    ErrorStack tail = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), buffer.size(), &got);
    ASSERT_FALSE(tail) << tail.text();
    EXPECT_EQ(buffer.substr(0, got), data.substr(data.size() - 10));
    EXPECT_TRUE(dun_handle_retrieve_stream_at_end(stream));
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

}  // namespace
