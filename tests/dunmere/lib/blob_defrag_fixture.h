// tests/dunmere/lib/blob_defrag_fixture.h: a BLOB tree with what a defragmentation needs of its
// pool (the access object and a local transaction over it), and a model of the stored BLOBs:
// each tag's BLOB reference count and serialised blocklet list, read back after a swap.
#pragma once
#include <map>
#include <new>
#include <string>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_tree_defrag.h"
#include "dunmere/lib/dun_blob_tree_defrag_sub_tree.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/blob_tree_fixture.h"

namespace blob_tree_test {

// What a BLOB reads back as.
struct DefragBlob {
    uint32_t references = 0;
    std::string lists;   // its blocklet list, serialised
    bool operator==(const DefragBlob &other) const = default;
};
using DefragModel = std::map<Tag, DefragBlob>;

class DefragFixture : public BlobTreeFixture {
protected:
    void TearDown() override {
        drop_pool();
        BlobTreeFixture::TearDown();
    }
    // The pool around tree_ and a transaction on it.
    void make_pool() {
        pool_ = dun_dunmere_create(dir_.path().c_str());
        BTREE_TEST_OK(dun_access_create(&pool_->access, lg_));
        pool_->blob_tree = tree_;
        memset(&transaction_, 0, sizeof transaction_);
        transaction_.head_guard = DUN_TRANSACTION_GUARD_HEAD;
        transaction_.tail_guard = DUN_TRANSACTION_GUARD_TAIL;
        transaction_.pool = pool_;
        transaction_.read_only = true;
    }
    // Another transaction on the pool, for a thread of its own.
    dun_transaction_t transaction() const {
        dun_transaction_t other = transaction_;
        other.observe = nullptr;
        other.lock = nullptr;
        return other;
    }
    // `work` inside an operation of the transaction, waiting for admission.
    template <typename Work>
    void in_operation(dun_transaction_t *other, uint32_t mode, Work work) {
        Error begun(dun_transaction_begin_operation(other, lg_, nullptr, mode, DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
        ASSERT_FALSE(begun) << begun.text();
        work();
        dun_transaction_end_operation(other);
    }
    void drop_pool() {
        if (pool_ == nullptr) return;
        if (transaction_.observe != nullptr) trm_observe_destroy(transaction_.observe);
        transaction_.observe = nullptr;
        dun_access_destroy(pool_->access);
        pool_->access = nullptr;
        pool_->blob_tree = nullptr;
        dun_dunmere_destroy(pool_);
        pool_ = nullptr;
    }
    errstack_t *defrag(uint32_t id) { return dun_blob_tree_defrag_sub_tree(&transaction_, lg_, id); }
    void cancel_transaction() {
        BTREE_TEST_OK(trm_observe_create(&transaction_.observe));
        trm_observe_set(transaction_.observe, DUN_PROGRESS_CANCEL_OBSERVATION, "TRUE", 0);
    }
    dun_blob_bplus_tree_t *sub(uint32_t id) { return dun_blob_tree_get_sub_tree(tree_, id); }
    uint64_t heap_size(uint32_t id) {
        uint64_t bytes = 0;
        Error measured(dun_blob_bplus_tree_get_size(sub(id), &bytes));
        EXPECT_FALSE(measured) << measured.text();
        return bytes;
    }

    // The BLOB of the tag as it reads back; references 0 when it is not found.
    DefragBlob read_blob(const Tag &t) {
        DefragBlob seen;
        dun_blob_t *blob = nullptr;
        Error found(dun_blob_tree_find_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, false, DUN_BLOB_TREE_COMPLETE, lg_,
                                            nullptr, &blob));
        EXPECT_FALSE(found) << found.text();
        if (blob == nullptr) return seen;
        seen.references = dun_blob_get_blob_reference_count(blob);
        dun_blob_blocklet_list_t *list = nullptr;
        Error listed(dun_blob_get_blocklet_list(blob, lg_, &list));
        EXPECT_FALSE(listed) << listed.text();
        if (list != nullptr) {
            block_t *bytes = dun_blob_blocklet_list_serialise(list);
            seen.lists.assign(static_cast<const char *>(block_get_address(bytes)), block_get_length(bytes));
            block_destroy(bytes);
            dun_blob_blocklet_list_destroy(list);
        }
        dun_blob_destroy(blob);
        return seen;
    }
    // Stores a BLOB in the sub-tree and records it in the model.
    void store_blob(uint32_t id, const Tag &t, Content content, uint32_t references = 1) {
        BTREE_TEST_OK(store(id, t, content, references));
        model_[t] = read_blob(t);
    }
    // The BLOB's reference count set to `references` through a header update; the model given
    // (by default the fixture's) follows.
    errstack_t *set_references(const Tag &t, uint32_t references, DefragModel *model = nullptr) {
        dun_blob_t *blob = nullptr;
        errstack_t *error = dun_blob_tree_find_blob(tree_, t.data(), DUN_BLOB_LOCK_WRITE, false,
                                                    DUN_BLOB_TREE_COMPLETE, lg_, nullptr, &blob);
        if (error != nullptr || blob == nullptr) return error;
        dun_blob_replace_reference_counts(blob, lg_, references, references);
        error = dun_blob_update_header(blob, false, true, lg_);
        dun_blob_destroy(blob);
        if (error == nullptr) (model != nullptr ? *model : model_)[t].references = references;
        return error;
    }
    errstack_t *delete_blob(const Tag &t, DefragModel *model = nullptr) {
        dun_blob_t *blob = nullptr;
        errstack_t *error = dun_blob_tree_find_blob(tree_, t.data(), DUN_BLOB_LOCK_WRITE, false,
                                                    DUN_BLOB_TREE_COMPLETE, lg_, nullptr, &blob);
        if (error != nullptr || blob == nullptr) return error;
        error = dun_blob_tree_delete_blob(tree_, blob, lg_);
        dun_blob_destroy(blob);
        if (error == nullptr) (model != nullptr ? *model : model_).erase(t);
        return error;
    }
    // Every BLOB of the model reads back as the model has it.
    void expect_model() {
        for (const auto &[t, expected] : model_) {
            const DefragBlob seen = read_blob(t);
            EXPECT_EQ(seen.references, expected.references) << "tag " << int(t[0]) << "/" << int(t.back());
            EXPECT_TRUE(seen.lists == expected.lists) << "tag " << int(t[0]) << "/" << int(t.back());
        }
    }

    dun_dunmere_t *pool_ = nullptr;
    dun_transaction_t transaction_{};
    DefragModel model_;
};

}  // namespace blob_tree_test
