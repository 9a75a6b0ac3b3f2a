// tests/dunmere/lib/retrieve_stream_fixture.h: the parsed store's real pool with a retrieve
// queue and a local session handle over a transaction of its own, for reading BLOBs stored
// through the parsed store back through retrieve streams.
#pragma once
#include <string>
#include <vector>

#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_retrieve_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace retrieve_stream_test {

using dunmere_test::Error;
using store_parsed_test::ParsedStream;

class RetrieveStreamFixture : public store_parsed_test::StoreParsedFixture {
protected:
    void SetUp() override {
        StoreParsedFixture::SetUp();
        if (pool != nullptr) attach();
    }
    void TearDown() override {
        detach();
        StoreParsedFixture::TearDown();
    }
    // Workers of the retrieve queue.
    virtual int64_t queue_threads() const { return 2; }

    // The retrieve queue (unless the pool's open made one) and the session.
    void attach() {
        if (dun_dunmere_get_retrieve_queue(pool) == nullptr) {
            queue_settings_ = dun_settings_create();
            dun_settings_copy(pool->settings, queue_settings_);
            dun_settings_set_integer(queue_settings_, DUN_SETTING_RetrieveQueueThreadCount, queue_threads());
            Error queued(dun_retrieve_queue_create(queue_settings_, nullptr, &pool->retrieve_queue));
            ASSERT_FALSE(queued) << queued.text();
        }
        session_ = dun_session_handle_t{};
        session_.head_guard = DUN_SESSION_HANDLE_GUARD_HEAD;
        session_.tail_guard = DUN_SESSION_HANDLE_GUARD_TAIL;
        session_.type = DUN_SESSION_HANDLE_LOCAL;
        session_.local_transaction = begin();
    }
    void detach() {
        if (session_.local_transaction != nullptr) {
            finish(static_cast<dun_transaction_t *>(session_.local_transaction));
            session_.local_transaction = nullptr;
        }
        if (queue_settings_ != nullptr) {
            dun_retrieve_queue_destroy(pool->retrieve_queue);
            pool->retrieve_queue = nullptr;
            dun_settings_destroy(queue_settings_);
            queue_settings_ = nullptr;
        }
    }
    // Closes the pool and opens it again: clusters are then read from their files.
    void reopen() {
        ASSERT_NO_FATAL_FAILURE(close_pool());
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
        attach();
    }
    // Closes the fixture's pool (its session first).
    void close_pool() {
        detach();
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
    }
    // Opens the pool at `directory` as the fixture's own, with its session.
    void open_pool(const std::string &directory) {
        root = directory + "/";
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
        attach();
    }

    dun_session_handle_t *session() { return &session_; }
    dun_settings_t *settings() { return pool->settings; }

    errstack_t *open_stream(uint64_t tag_seed, uint32_t mode, dun_retrieve_stream_t **out) {
        const dun_blob_tag_t tag = tag_for(tag_seed);
        return dun_retrieve_stream_create(session(), log.get(), tag.bytes, tag.length, mode, nullptr, out);
    }
    void close_stream(dun_retrieve_stream_t *stream) {
        Error error(dun_retrieve_stream_destroy(stream));
        EXPECT_FALSE(error) << error.text();
    }

    // The BLOB's bytes read back through a retrieve stream of the fixture's own session.
    std::vector<uint8_t> read_back(uint64_t tag_seed) {
        dun_retrieve_stream_t *stream = nullptr;
        Error opened(open_stream(tag_seed, DUN_RETRIEVE_STREAM_DIRECT, &stream));
        EXPECT_FALSE(opened) << opened.text();
        std::vector<uint8_t> bytes;
        if (stream == nullptr) return bytes;
        bytes.resize(dun_retrieve_stream_get_length(stream));
        uint64_t count = 0;
        Error read(dun_retrieve_stream_read(stream, log.get(), bytes.data(), bytes.size(), &count));
        EXPECT_FALSE(read) << read.text();
        bytes.resize(count);
        close_stream(stream);
        return bytes;
    }

    // Deletes the BLOB's one reference without compacting: its clusters wait for compaction.
    void delete_without_compaction(uint64_t tag_seed) {
        dun_delete_request_t request{};
        request.tag = tag_for(tag_seed);
        request.amount = 1;
        request.no_compact = 1;
        request.wait = 1;
        dun_transaction_t *transaction = begin();
        Error deleted(dun_delete_blob(transaction, log.get(), &request, nullptr));
        ASSERT_FALSE(deleted) << deleted.text();
        finish(transaction);
    }

    // A BLOB to be deleted (192 KiB) and one kept beside it: the first half of the other followed
    // by 64 KiB of its own, so that the two share blocklets.
    void parse_gone_and_kept(ParsedStream *gone, ParsedStream *kept) {
        parse_random(gone, 192 * 1024, 31);
        kept->data.assign(gone->data.begin(), gone->data.begin() + (96 << 10));
        const std::vector<uint8_t> tail = kestran::test::sample_random(64 << 10, 32);
        kept->data.insert(kept->data.end(), tail.begin(), tail.end());
        parse(kept);
    }

    // Every blocklet of the stored stream is still in its cluster, with a reference.
    void expect_blocklets_held(const ParsedStream &stream, const store_parsed_test::StoreResult &stored) {
        for (size_t i = 0; i < stream.blocklets.size(); ++i) {
            dun_cluster_blocklet_entry_t entry{};
            ASSERT_TRUE(read_record(stored.clusters[i], &stream.blocklets[i].hash, &entry)) << "blocklet " << i;
            EXPECT_GE(entry.reference_count, 1u) << "blocklet " << i;
        }
    }

    // Adds 1 to the byte at `offset` of the body file of a cluster.
    void damage_cluster(uint32_t cluster, off_t offset) {
        const std::string path = cluster_body_test::cluster_body_file(root, cluster);
        ASSERT_FALSE(path.empty()) << "no body file for cluster " << cluster;
        cluster_body_test::damage_byte(path, offset);
    }

    dun_session_handle_t session_{};
    dun_settings_t *queue_settings_ = nullptr;
};

}  // namespace retrieve_stream_test
