// tests/dunmere/lib/delete_blob_fixture.h: the parsed store's real pool, opened by a local store
// handle with a session (for the session-handle entry points and the server half of
// DeleteBLOB) beside the fixture's own session for retrieve streams, and the three ways a delete reaches the pool: straight on
// a transaction, through the local session handle, and over a DeleteBLOB transaction pair
// whose server half works on the local session.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_delete.h"
#include "dunmere/lib/dun_trans_open.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"
#include "tests/support/transaction_pair.h"
#include "tests/dunmere/lib/local_handle_util.h"

namespace delete_blob_test {

using dunmere_test::Error;
using store_parsed_test::ParsedStream;
using store_parsed_test::StoreResult;

enum class Route { Transaction, Handle, Wire };

inline const char *route_name(Route route) {
    switch (route) {
        case Route::Transaction: return "local transaction";
        case Route::Handle: return "local session handle";
        case Route::Wire: return "DeleteBLOB";
    }
    return "?";
}

// An error kept as its code and text (nothing when the call worked).
struct Outcome {
    bool failed = false;
    int32_t code_ = 0;
    std::string text_;
    Outcome() = default;
    explicit Outcome(errstack_t *error) {
        Error owned(error);
        failed = static_cast<bool>(owned);
        code_ = owned.code();
        if (failed) text_ = owned.text();
    }
    explicit operator bool() const { return failed; }
    int32_t code() const { return code_; }
    const std::string &text() const { return text_; }
};

// A delete's result: its error and the deletion statistics it handed back.
struct Deleted {
    Outcome error;
    dun_statistics_operation_t statistics{};
    std::string server_log;   // the wire route: what the server half logged
};

class DeleteBlobFixture : public retrieve_stream_test::RetrieveStreamFixture {
protected:
    // The pool the base opened is closed again and opened by the local handle, which owns it
    // from then on; the fixture's own session works on it beside the handle's.
    void SetUp() override {
        RetrieveStreamFixture::SetUp();
        if (pool == nullptr) return;
        detach();
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
        dun_pool_local_ops(&ops_);
        dun_local_pool_set_ops(&ops_);
        ASSERT_NO_FATAL_FAILURE(attach_handle());
        attach();
    }
    void TearDown() override {
        detach();
        detach_handle();
        dun_local_pool_set_ops(nullptr);
        RetrieveStreamFixture::TearDown();
    }
    // Closes the pool and opens it again (clusters are then read from their files).
    void reopen_all() {
        detach();
        detach_handle();
        ASSERT_NO_FATAL_FAILURE(attach_handle());
        attach();
    }
    void attach_handle() {
        info_ = dun_connect_info_create();
        rope_set_string(info_->local_store_path, root.c_str());
        handle_ = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "delete", nullptr);
        Error connected(dun_handle_connect(handle_, info_));
        ASSERT_FALSE(connected) << connected.text();
        Error opened(dun_handle_open(handle_, DUN_OPEN_RECOVER_FOREGROUND, 0, log.get()));
        ASSERT_FALSE(opened) << opened.text();
        Error made(dun_session_handle_create(handle_, nullptr, &local_));
        ASSERT_FALSE(made) << made.text();
        pool = dun_session_handle_get_dunmere(local_);
    }
    void detach_handle() {
        if (local_ != nullptr) {
            Error finished(dun_session_handle_destroy(local_, nullptr));
            EXPECT_FALSE(finished) << finished.text();
        }
        local_ = nullptr;
        dunmere_test::close_local_handle(handle_, info_);
        pool = nullptr;
    }

    static dun_delete_request_t request_for(const dun_blob_tag_t &tag, uint32_t amount, bool no_compact = false,
                                            bool wait = true) {
        dun_delete_request_t request{};
        request.tag = tag;
        request.amount = amount;
        request.no_compact = no_compact ? 1 : 0;
        request.wait = wait ? 1 : 0;
        return request;
    }

    // Deletes by the route; amount 0 is a delete-all.
    Deleted remove(Route route, const dun_delete_request_t &request) {
        Deleted d;
        dun_statistics_operation_initialise(&d.statistics);
        const bool all = request.amount == 0;
        switch (route) {
            case Route::Transaction: {
                dun_transaction_t *transaction = begin();
                d.error = Outcome(all ? dun_delete_blob_all(transaction, log.get(), &request, &d.statistics)
                                    : dun_delete_blob(transaction, log.get(), &request, &d.statistics));
                finish(transaction);
                break;
            }
            case Route::Handle:
                d.error = Outcome(all ? dun_handle_delete_blob_all(local_, log.get(), &request, &d.statistics)
                                    : dun_handle_delete_blob(local_, log.get(), &request, &d.statistics));
                break;
            case Route::Wire: {
                kestran::test::TransactionPair pair;
                transaction_t *client_end = pair.client.release();
                dun_client_t *client = dun_client_create_connected(
                    pair.connections.client.release(), client_end, rope_create("test"),
                    dun_server_features_create(nullptr, version_t{}, "DUN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS"),
                    rope_create(""), 0, dun_settings_create());
                dunmere_test::CapturedLog server_log;
                int served = -1;
                std::thread server(
                    [&] { served = dun_trans_delete_blob_server(pair.server.get(), server_log.get(), local_); });
                d.error = Outcome(dun_trans_delete_blob(client, all, &request, &d.statistics));
                server.join();
                EXPECT_EQ(served, 0);
                for (const auto &line : server_log.lines()) d.server_log += line.text + "\n";
                if (errstack_t *dropped = dun_client_drop(client)) es_destroy(dropped);
                dun_client_destroy(client);
                break;
            }
        }
        return d;
    }

    // The reference counts of the tag's records, in the tree's order.
    std::vector<uint32_t> record_counts(const dun_blob_tag_t &tag) {
        std::vector<uint32_t> counts;
        dun_blob_iterator_t *it = dun_blob_tree_iterate_tag(dun_dunmere_get_blob_tree(pool), tag.bytes,
                                                            DUN_BLOB_LOCK_UNLOCKED, DUN_BLOB_ITERATOR_FORWARD);
        for (;;) {
            dun_blob_header_t *header = nullptr;
            Error error(dun_blob_iterator_next_header(it, log.get(), &header, nullptr));
            EXPECT_FALSE(error) << error.text();
            if (error || header == nullptr) break;
            counts.push_back(dun_blob_header_get_blob_reference_count(header));
            dun_blob_header_destroy(header);
        }
        dun_blob_iterator_destroy(it);
        return counts;
    }

    // The cluster count of each data blocklet of a stored stream (-1: not in its cluster).
    std::vector<int64_t> blocklet_counts(const ParsedStream &stream, const StoreResult &stored) {
        std::vector<int64_t> counts;
        for (size_t i = 0; i < stream.blocklets.size() && i < stored.clusters.size(); ++i) {
            if (stored.clusters[i] == 0) continue;
            dun_cluster_blocklet_entry_t entry{};
            counts.push_back(read_record(stored.clusters[i], &stream.blocklets[i].hash, &entry)
                                 ? static_cast<int64_t>(entry.reference_count)
                                 : -1);
        }
        return counts;
    }

    dun_local_pool_ops_t ops_{};
    dun_connect_info_t *info_ = nullptr;
    dun_handle_t *handle_ = nullptr;
    dun_session_handle_t *local_ = nullptr;
};

}  // namespace delete_blob_test
