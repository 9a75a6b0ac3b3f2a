// The local query iterator and the handle query iterator.
#include "dunmere/lib/dun_query_iterator.h"

#include <string.h>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_query_all.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

// Walks the BLOBs of a pool one entry per call, either directly in a local BLOB tree or through
// batches of records fetched over a client connection. The local iterator takes the next unique
// tag from a tree walk and then queries the tree for that tag's figures. The handle iterator wraps
// a local iterator or a queue of remote records, depending on the session type, and refills the
// queue starting at the last tag it gave out. The end of a walk is an empty tag without an error,
// so callers test the error first and the tag second.
struct dun_query_iterator {
    uint32_t head_guard;
    // Borrowed: each step begins an operation on it and destroying the iterator leaves it alone,
    // so it must outlive the iterator.
    dun_transaction_t *transaction;
    dun_blob_iterator_t *tags;
    uint32_t tail_guard;
};

// Exactly one of local and remote is set, according to the session type. The fields after them
// steer the remote fetches and play no part in a local walk.
struct dun_handle_query_iterator {
    uint32_t head_guard;
    dun_session_handle_t *session;
    dun_query_iterator_t *local;
    dun_blob_attr_queue_t *remote;
    // Set once a batch came back shorter than asked for. The queue may still hold records then, so
    // this alone does not end the walk.
    uint8_t end_reached;
    // The last tag given out, or the caller's start tag before the first fetch. Empty means the
    // next fetch starts at the beginning.
    std::string last_tag;
    uint32_t batch;
    uint32_t tail_guard;
};

// An empty tag is the end mark, so both iterators clear the entry before any step that can fail or
// find nothing; an old entry can't pass for a new one.
void dun_query_entry_clear(dun_query_entry_t *entry) {
    entry->tag.clear();
    dun_query_blob_result_init(&entry->figures);
}

namespace {

void query_iterator_check(const dun_query_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "Query iterator is NULL.");
    TRM_ASSERT(iterator->head_guard == DUN_QUERY_ITERATOR_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(iterator->tail_guard == DUN_QUERY_ITERATOR_GUARD_TAIL, "Magic2.");
}

dun_query_iterator_t *query_iterator_make(dun_transaction_t *transaction, const void *start_tag) {
    dun_transaction_check(transaction);
    // Raw memory will do because the struct has only plain fields and each is set here. The handle
    // iterator contains a std::string and therefore needs new and delete.
    auto *iterator = static_cast<dun_query_iterator_t *>(trm_mem_alloc(sizeof(dun_query_iterator_t)));
    iterator->head_guard = DUN_QUERY_ITERATOR_GUARD_HEAD;
    iterator->transaction = transaction;
    iterator->tags = dun_blob_tree_iterate_unique(dun_dunmere_get_blob_tree(dun_transaction_get_dunmere(transaction)),
                                                  start_tag, DUN_BLOB_LOCK_UNLOCKED);
    iterator->tail_guard = DUN_QUERY_ITERATOR_GUARD_TAIL;
    return iterator;
}

// Pops the queue's front into the entry (the entry cleared when the queue is empty).
void query_entry_pop(dun_blob_attr_queue_t *queue, dun_query_entry_t *entry) {
    dun_query_entry_clear(entry);
    if (queue->empty()) return;
    dun_blob_attr_t *attributes = queue->front();
    // From here the record belongs to this function alone, which destroys it after copying its
    // figures.
    queue->pop_front();
    uint64_t width = 0;
    const uint8_t *tag = dun_blob_attr_get_tag(attributes, &width);
    // Copied with an explicit width, since a tag is binary and may contain zero bytes.
    entry->tag.assign(reinterpret_cast<const char *>(tag), width);
    dun_query_blob_result_t &figures = entry->figures;
    figures.reference_count = dun_blob_attr_get_reference_count(attributes);
    figures.length = dun_blob_attr_get_length(attributes);
    figures.flags = dun_blob_attr_get_flags(attributes);
    figures.unique_clusters = dun_blob_attr_get_unique_clusters(attributes);
    figures.lowest_cluster = dun_blob_attr_get_lowest_cluster(attributes);
    figures.highest_cluster = dun_blob_attr_get_highest_cluster(attributes);
    figures.address = dun_blob_attr_get_position(attributes);
    dun_blob_attr_destroy(attributes);
}

// The start length is used for a remote session only. A local start tag is passed on without a
// length, so it must have the pool's tag width.
dun_handle_query_iterator_t *handle_query_iterator_make(dun_session_handle_t *session, log_t *log,
                                                        const void *start_tag, uint64_t start_length) {
    dun_session_handle_check(session);
    // The empty braces leave both sources null and end_reached 0; the check at the end relies on
    // this to see that just one source was set.
    auto *iterator = new dun_handle_query_iterator_t{};
    iterator->head_guard = DUN_HANDLE_QUERY_ITERATOR_GUARD_HEAD;
    iterator->session = session;
    iterator->batch = DUN_QUERY_ITERATOR_BATCH;
    iterator->tail_guard = DUN_HANDLE_QUERY_ITERATOR_GUARD_TAIL;
    const uint32_t type = dun_session_handle_get_type(session);
    if (type == DUN_SESSION_HANDLE_LOCAL) {
        dun_transaction_t *transaction = dun_session_handle_get_transaction(session);
        iterator->local = start_tag == nullptr ? dun_query_iterator_create_all(transaction, log)
                                               : dun_query_iterator_create_from(transaction, log, start_tag);
    } else {
        TRM_ASSERT(type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
        iterator->remote = new dun_blob_attr_queue_t;
        // The start tag is stored as if it had been the last one given out: the first batch starts
        // at it, and a first record carrying that very tag is passed over.
        if (start_tag != nullptr) iterator->last_tag.assign(static_cast<const char *>(start_tag), start_length);
    }
    dun_handle_query_iterator_check(iterator);
    return iterator;
}

}  // namespace

dun_query_iterator_t *dun_query_iterator_create_all(dun_transaction_t *transaction, log_t *log) {
    // Only a walk over all BLOBs is counted; dun_query_iterator_create_from adds nothing to the
    // statistics.
    dun_statistics_add(dun_dunmere_get_statistics(dun_transaction_get_dunmere(transaction)), log,
                       DUN_STAT_OP_QUERY_ALL_BLOB_COUNT, 1);
    return query_iterator_make(transaction, nullptr);
}

dun_query_iterator_t *dun_query_iterator_create_from(dun_transaction_t *transaction, log_t *log,
                                                     const void *start_tag) {
    (void)log;
    return query_iterator_make(transaction, start_tag);
}

// Runs each step as an operation of its own, so none stays open between calls and BLOBs may come
// or go meanwhile. The walk supplies the tag, and a second look-up sums the figures over the tag's
// instances.
errstack_t *dun_query_iterator_next(dun_query_iterator_t *iterator, log_t *log, dun_query_entry_t *entry) {
    query_iterator_check(iterator);
    dun_query_entry_clear(entry);
    if (errstack_t *error = dun_transaction_begin_operation(iterator->transaction, log, nullptr,
                                                            DUN_ACCESS_SHARED_READ, DUN_ACCESS_KIND_NONE,
                                                            DUN_ACCESS_BLOCK)) {
        return error;
    }
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(dun_transaction_get_dunmere(iterator->transaction));
    errstack_t *error = nullptr;
    for (;;) {
        dun_blob_header_t *header = nullptr;
        error = dun_blob_iterator_next_header(iterator->tags, log, &header, nullptr);
        // A null header without an error is the end of the walk; the entry stays cleared.
        if (error != nullptr || header == nullptr) break;
        // The header only shows that the walk has moved on. The tag is read from the iterator, not
        // from the header.
        dun_blob_header_destroy(header);
        const uint8_t *tag = dun_blob_iterator_get_tag(iterator->tags);
        const uint64_t width = dun_blob_iterator_get_tag_width(iterator->tags);
        bool found = false;
        uint64_t references = 0;
        uint64_t length = 0;
        uint32_t flags = 0;
        uint32_t unique = 0;
        uint32_t lowest = 0;
        uint32_t highest = 0;
        uint64_t position = ~uint64_t{0};
        error = dun_blob_tree_query_blob(tree, tag, DUN_BLOB_LOCK_UNLOCKED, log, &found, &references, &length, &flags,
                                         &unique, &lowest, &highest, &position);
        if (error != nullptr) break;
        // Deleted since the walk passed it.
        if (!found) continue;
        entry->tag.assign(reinterpret_cast<const char *>(tag), width);
        dun_query_blob_result_t &figures = entry->figures;
        // The sum has 64 bits and the field 32. A sum of 0x100000005 would be cut to 5 by the cast
        // alone, so it is capped at 0xFFFFFFFF.
        figures.reference_count = references > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(references);
        figures.length = length;
        figures.flags = flags;
        figures.unique_clusters = unique;
        figures.lowest_cluster = lowest;
        figures.highest_cluster = highest;
        figures.address = position;
        break;
    }
    // Every break above leads here, with an entry, at the end or with an error, so the operation
    // is closed once in each case.
    dun_transaction_end_operation(iterator->transaction);
    return error;
}

void dun_query_iterator_destroy(dun_query_iterator_t *iterator) {
    if (iterator == nullptr) return;
    query_iterator_check(iterator);
    dun_blob_iterator_destroy(iterator->tags);
    iterator->head_guard = DUN_QUERY_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = DUN_QUERY_ITERATOR_DEAD_TAIL;
    trm_mem_free(iterator);
}

void dun_handle_query_iterator_check(const dun_handle_query_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "Query handle iterator is NULL.");
    TRM_ASSERT(iterator->head_guard == DUN_HANDLE_QUERY_ITERATOR_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(iterator->tail_guard == DUN_HANDLE_QUERY_ITERATOR_GUARD_TAIL, "Magic2.");
    TRM_ASSERT(iterator->local != nullptr || iterator->remote != nullptr,
               "dun_handle_query_iterator_check: Null iterator.");
    TRM_ASSERT(iterator->local == nullptr || iterator->remote == nullptr,
               "dun_handle_query_iterator_check: Query iterator is mixed.");
}

dun_handle_query_iterator_t *dun_handle_query_iterator_create_all(dun_session_handle_t *session, log_t *log) {
    return handle_query_iterator_make(session, log, nullptr, 0);
}

dun_handle_query_iterator_t *dun_handle_query_iterator_create_from(dun_session_handle_t *session, log_t *log,
                                                                   const void *start_tag, uint64_t start_length) {
    // A null tag would make the shared constructor start a walk from the beginning, so it is
    // refused here.
    TRM_ASSERT(start_tag != nullptr, "NULL start tag.");
    return handle_query_iterator_make(session, log, start_tag, start_length);
}

errstack_t *dun_handle_query_iterator_next(dun_handle_query_iterator_t *iterator, log_t *log,
                                           dun_query_entry_t *entry) {
    dun_handle_query_iterator_check(iterator);
    dun_query_entry_clear(entry);
    if (iterator->local != nullptr) {
        if (errstack_t *error = dun_query_iterator_next(iterator->local, log, entry)) return error;
    } else {
        // Fetches only when the queue is used up and the previous batch was full; a short batch
        // has already shown that nothing follows.
        if (iterator->remote->empty() && !iterator->end_reached) {
            dun_client_t *client = dun_session_handle_get_client(iterator->session);
            // An empty last_tag is passed as null to ask for the beginning. A failure returns
            // before last_tag or end_reached changes.
            if (errstack_t *error = dun_trans_query_all_blobs(
                    dun_client_get_connection(client), iterator->last_tag.empty() ? nullptr : iterator->last_tag.data(),
                    iterator->last_tag.size(), iterator->batch, iterator->remote)) {
                return error;
            }
            // With a batch of 3 and tags A, B, C, D, the first fetch brings A, B, C and the second
            // C, D, which is short and ends the fetching. If C were the last tag, the second fetch
            // would bring C alone; dropping it empties the queue, and the next pop leaves the
            // entry cleared as the end mark.
            if (iterator->remote->size() < iterator->batch) iterator->end_reached = 1;
        }
        query_entry_pop(iterator->remote, entry);
        // A batch starts at the tag the previous one ended with: that record repeats. Tags are
        // compared byte for byte: two different tags never count as one.
        if (!entry->tag.empty() && entry->tag == iterator->last_tag) query_entry_pop(iterator->remote, entry);
        // At the end of the walk the old tag is kept, as an empty one would mean starting over.
        if (!entry->tag.empty()) iterator->last_tag = entry->tag;
    }
    return dun_error_set_code_10017();
}

void dun_handle_query_iterator_set_batch(dun_handle_query_iterator_t *iterator, uint32_t batch) {
    dun_handle_query_iterator_check(iterator);
    // With a batch of 1, the fetch after tag C would bring only C again, which is dropped as the
    // repeat, and the walk would seem to end there.
    TRM_ASSERT(batch >= 2, "A batch of %u records cannot move past its start tag.", batch);
    // Takes effect at the next fetch; records already queued are still given out.
    iterator->batch = batch;
}

void dun_handle_query_iterator_destroy(dun_handle_query_iterator_t *iterator) {
    if (iterator == nullptr) return;
    dun_handle_query_iterator_check(iterator);
    if (iterator->local != nullptr) dun_query_iterator_destroy(iterator->local);
    if (iterator->remote != nullptr) {
        // The queue holds plain pointers, so deleting it alone would leak the records not yet
        // given out.
        dun_blob_attr_queue_clear(iterator->remote);
        delete iterator->remote;
    }
    // The guards are overwritten only after the check and the release of the source, since the
    // check needs them intact.
    iterator->tail_guard = DUN_HANDLE_QUERY_ITERATOR_DEAD_TAIL;
    iterator->head_guard = DUN_HANDLE_QUERY_ITERATOR_DEAD_HEAD;
    delete iterator;
}
