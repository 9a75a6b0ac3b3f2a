// tests/dunmere/lib/dun_retrieve_test_util.h: a real pool (created and opened by dunmere/pool)
// reached through a local store handle and session, with BLOBs stored straight into it:
// blocklets into clusters through the session's cluster view, BLOB records through the BLOB
// tree. The pool gets a retrieve queue of the chosen size, and BLOBs are read back through
// retrieve-parsed objects.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_parsed.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"
#include "tests/support/tempdir.h"
#include "tests/dunmere/lib/local_handle_util.h"

namespace retrieve_test {

using cluster_test::Bytes;
using dunmere_test::Error;

// One blocklet of a BLOB to store: data, or a pattern word repeated over `length` bytes.
struct Piece {
    Bytes data;
    uint32_t pattern = 0;
    uint32_t length = 0;
    bool is_pattern = false;
};

inline Piece data_piece(uint32_t seed, size_t length) { return Piece{cluster_test::random_bytes(seed, length), 0, 0, false}; }
inline Piece pattern_piece(uint32_t word, uint32_t length) { return Piece{{}, word, length, true}; }

// The bytes a pattern blocklet stands for: its word's four bytes (little-endian) repeated.
inline Bytes pattern_bytes(uint32_t word, uint32_t length) {
    Bytes out(length);
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
    return out;
}

// A stored BLOB: its tag and its bytes.
struct Stored {
    dun_blob_tag_t *tag = nullptr;
    Bytes bytes;
    std::vector<uint32_t> clusters;   // per blocklet; 0 for patterns
};

class RetrievePool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }

    // Creates and opens the pool; `threads` workers serve its retrieve queue.
    void open(int64_t threads, int64_t compression = 7) {
        threads_ = threads;
        trm::kvparam::initialise();
        kv_started_ = true;
        dun_settings_t *settings = dun_settings_create();
        dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 65536);
        // A small header cache: the pool makes every cluster object of the cache at open.
        dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
        dun_settings_set_integer(settings, DUN_SETTING_RetrieveMaxGapSize, 8192);
        dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, compression);
        adjust_settings(settings);
        Error created(dun_pool_create(root_.c_str(), settings, pool_log()));
        dun_settings_destroy(settings);
        ASSERT_FALSE(created) << created.text();
        fill_ops(&ops_);
        dun_local_pool_set_ops(&ops_);
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void connect() {
        info_ = dun_connect_info_create();
        rope_set_string(info_->local_store_path, root_.c_str());
        handle_ = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "retrieve", nullptr);
        Error connected(dun_handle_connect(handle_, info_));
        ASSERT_FALSE(connected) << connected.text();
        Error opened(dun_handle_open(handle_, DUN_OPEN_RECOVER_FOREGROUND, 0, pool_log()));
        ASSERT_FALSE(opened) << opened.text();
        session_ = new_session();
        ASSERT_NE(session_, nullptr);
        pool_ = dun_transaction_get_dunmere(transaction_of(session_));
        // The open made a queue by the pool's settings; this one's own copy of the settings
        // carries the worker count under test (0 included).
        dun_retrieve_queue_destroy(pool_->retrieve_queue);
        pool_->retrieve_queue = nullptr;
        if (queue_settings_ == nullptr) queue_settings_ = dun_settings_create();
        dun_settings_copy(pool_->settings, queue_settings_);
        dun_settings_set_integer(queue_settings_, DUN_SETTING_RetrieveQueueThreadCount, threads_);
        Error queued(dun_retrieve_queue_create(queue_settings_, nullptr, &pool_->retrieve_queue));
        ASSERT_FALSE(queued) << queued.text();
    }
    // Closes the pool (every session's clusters are written) and opens it again: the clusters
    // are then read from their files.
    void reopen() {
        disconnect();
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void disconnect() {
        for (dun_session_handle_t *s : extra_sessions_) Error finished(dun_session_handle_destroy(s, nullptr));
        extra_sessions_.clear();
        if (session_ != nullptr) {
            Error finished(dun_session_handle_destroy(session_, nullptr));
            EXPECT_FALSE(finished) << finished.text();
        }
        session_ = nullptr;
        if (pool_ != nullptr) {
            dun_retrieve_queue_destroy(pool_->retrieve_queue);
            pool_->retrieve_queue = nullptr;
        }
        pool_ = nullptr;
        dunmere_test::close_local_handle(handle_, info_);
    }
    void TearDown() override {
        disconnect();
        for (Stored *s : stored_) {
            dun_blob_tag_destroy(s->tag);
            delete s;
        }
        stored_.clear();
        dun_local_pool_set_ops(nullptr);
        if (queue_settings_ != nullptr) dun_settings_destroy(queue_settings_);
        queue_settings_ = nullptr;
        if (kv_started_) trm::kvparam::finalise();
    }

    dun_session_handle_t *new_session() {
        dun_session_handle_t *session = nullptr;
        Error made(dun_session_handle_create(handle_, nullptr, &session));
        EXPECT_FALSE(made) << made.text();
        return session;
    }
    // A further session, finished with the pool.
    dun_session_handle_t *extra_session() {
        dun_session_handle_t *session = new_session();
        extra_sessions_.push_back(session);
        return session;
    }
    static dun_transaction_t *transaction_of(dun_session_handle_t *session) {
        return static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
    }
    dun_cluster_view_t *view() { return dun_transaction_get_cluster_view(transaction_of(session_)); }
    virtual log_t *pool_log() { return nullptr; }
    // The pool's settings before it is created, and the local-pool hook record it is reached by.
    virtual void adjust_settings(dun_settings_t *) {}
    virtual void fill_ops(dun_local_pool_ops_t *ops) { dun_pool_local_ops(ops); }

    // A blocklet into a cluster with room (reference count 1).
    uint32_t put_blocklet(const Bytes &data, const dun_blocklet_hash_t &hash) {
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        Error error(dun_cluster_view_allocate_cluster(view(), nullptr, &hash, false, &cluster, &matched));
        EXPECT_FALSE(error) << error.text();
        if (cluster == nullptr) return 0;
        EXPECT_TRUE(dun_cluster_add_blocklet(cluster, pool_->statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(),
                                             static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                             &hash, 0, 1, nullptr));
        const uint32_t number = dun_cluster_get_number(cluster);
        error = dun_cluster_view_release_cluster(view(), cluster, 0);
        EXPECT_FALSE(error) << error.text();
        return number;
    }

    // Stores the pieces as one BLOB whose records keep `hash_width` bytes of each hash (16: full
    // hashes). Where `share` gives a cluster for a piece, the piece is the blocklet stored
    // there already and is not stored again.
    Stored &store(uint32_t tag_seed, const std::vector<Piece> &pieces, uint64_t hash_width = 16,
                  const Stored *share = nullptr) {
        auto *s = new Stored;
        stored_.push_back(s);
        dun_blob_t *blob = nullptr;
        Error error(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, hash_width, false, &blob));
        EXPECT_FALSE(error) << error.text();
        uint64_t offset = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const Piece &p = pieces[i];
            const Bytes bytes = p.is_pattern ? pattern_bytes(p.pattern, p.length) : p.data;
            const dun_blocklet_hash_t hash = cluster_test::hash_of(bytes);
            uint32_t cluster = 0;
            if (!p.is_pattern) {
                cluster = share != nullptr && i < share->clusters.size() && share->clusters[i] != 0
                              ? share->clusters[i]
                              : put_blocklet(bytes, hash);
            }
            const auto length = static_cast<uint32_t>(bytes.size());
            error = dun_blob_append_blocklet(blob, offset, cluster, p.is_pattern ? p.pattern : 0, hash.digest,
                                             hash_width, length, length,
                                             p.is_pattern ? uint32_t{DUN_BLOB_BLOCKLET_FLAG_PATTERN} : 0u, nullptr);
            EXPECT_FALSE(error) << error.text();
            offset += length;
            s->bytes.insert(s->bytes.end(), bytes.begin(), bytes.end());
            s->clusters.push_back(cluster);
        }
        Error returned(dun_cluster_view_return_clusters(view(), nullptr));
        EXPECT_FALSE(returned) << returned.text();
        Error saved(dun_blob_save(blob, nullptr));
        EXPECT_FALSE(saved) << saved.text();
        std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0);
        for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(tag_seed * 13 + i);
        dun_blob_set_tag(blob, tag.data());
        dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
        Error committed(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr));
        EXPECT_FALSE(committed) << committed.text();
        dun_blob_destroy(blob);
        s->tag = dun_blob_tag_create(tag.data(), tag.size());
        return *s;
    }

    // Reads the whole BLOB through a retrieve-parsed object, listing `list` blocklets at a time
    // and filling buffers of `buffer` bytes; with `data_only` the meta-data blocklets are left
    // out. The error of the first failing call, if any.
    errstack_t *read_all(dun_session_handle_t *session, const Stored &s, uint64_t buffer, Bytes *out,
                         uint64_t list = 64, uint64_t job_value = DUN_RETRIEVE_READ_PLAIN, bool data_only = false) {
        dun_retrieve_parsed_t *object = nullptr;
        if (errstack_t *error = dun_retrieve_parsed_create(session, false, s.tag, job_value, false, &object, nullptr)) {
            return error;
        }
        errstack_t *error = nullptr;
        std::vector<uint8_t> space(buffer);
        array_t *parsed = array_create(sizeof(dun_parsed_blocklet_t));
        while (error == nullptr && dun_retrieve_parsed_has_more(object)) {
            array_set_length(parsed, 0);
            error = dun_retrieve_parsed_get_blocklets(object, list, parsed, nullptr);
            uint64_t done = 0;
            while (error == nullptr && done < array_get_length(parsed)) {
                array_t *rest = array_create(sizeof(dun_parsed_blocklet_t));
                array_append_many(rest, array_get_element(parsed, done), array_get_length(parsed) - done);
                uint64_t count = 0;
                error = dun_retrieve_parsed_fill(object, space.data(), space.size(), rest, &count, nullptr);
                if (error == nullptr && count == 0) error = es_create(8, "Buffer holds no blocklet.");
                for (uint64_t i = 0; error == nullptr && i < count; ++i) {
                    auto *p = static_cast<dun_parsed_blocklet_t *>(array_get_element(rest, i));
                    if (data_only && (p->flags & DUN_PARSED_BLOCKLET_META_DATA) != 0) continue;
                    const auto *bytes = static_cast<const uint8_t *>(p->data);
                    out->insert(out->end(), bytes, bytes + p->length);
                }
                array_destroy(rest);
                done += count;
            }
        }
        array_destroy(parsed);
        dun_retrieve_parsed_destroy(object, nullptr);
        return error;
    }

    // The body file of a cluster of this (small) pool.
    std::string body_file(uint32_t cluster) { return cluster_body_test::cluster_body_file(root_, cluster); }
    static void damage(const std::string &path, off_t offset) { cluster_body_test::damage_byte(path, offset); }
    bool blob_flag(const Stored &s, uint32_t flag) {
        bool found = false;
        uint64_t sum = 0, length = 0, address = 0;
        uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
        Error error(dun_blob_tree_query_blob(pool_->blob_tree, dun_blob_tag_get_data(s.tag), DUN_BLOB_LOCK_READ,
                                             nullptr, &found, &sum, &length, &flags, &unique, &lowest, &highest,
                                             &address));
        EXPECT_FALSE(error) << error.text();
        return found && (flags & flag) != 0;
    }

    kestran::test::TempDir dir_{"dunmere-retrieve"};
    std::string root_ = dir_ / "pool/";
    dun_local_pool_ops_t ops_{};
    dun_connect_info_t *info_ = nullptr;
    dun_handle_t *handle_ = nullptr;
    dun_session_handle_t *session_ = nullptr;
    std::vector<dun_session_handle_t *> extra_sessions_;
    dun_dunmere_t *pool_ = nullptr;
    std::vector<Stored *> stored_;
    bool kv_started_ = false;
    int64_t threads_ = 0;
    dun_settings_t *queue_settings_ = nullptr;
};

}  // namespace retrieve_test
