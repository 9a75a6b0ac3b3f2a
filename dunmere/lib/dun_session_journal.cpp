// The session journal: when a transaction's opened BLOBs and clusters may be recorded closed.
#include "dunmere/lib/dun_session_journal.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_journal.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/hash_table.h"

namespace {

// A table value: open (0) or closed and not yet known durable (1), and the counter's value
// when it last changed state.
struct SessionValue {
    uint64_t state;
    // For a cluster this is the number of its first open since it entered the table, kept through
    // closes and reopens; a BLOB gets a new one at each open and close.
    uint64_t sequence;
};
static_assert(sizeof(SessionValue) == 16, "a session journal table value is 16 bytes");

enum : uint64_t { kSessionOpen = 0, kSessionClosed = 1 };

// The tables keep their values right after the keys, with no alignment: values are copied in
// and out, never used in place.
SessionValue session_value(const void *stored) {
    SessionValue value;
    memcpy(&value, stored, sizeof value);
    return value;
}

void session_set_value(void *stored, const SessionValue &value) { memcpy(stored, &value, sizeof value); }

}  // namespace

// Tracks what has been opened in the journal and not yet recorded closed. A close only marks the
// table entry; the closing entry follows once the data is known to be on disk. Numbers from one
// counter order the events: with a BLOB opened at 0, its clusters at 1 and 2, and the BLOB closed
// at 3, the closed BLOB waits while cluster 1 or 2 is still tracked, as 3 is not below them. An
// entry enters a table only after a journal was taken, so code that handles entries may use the
// journal without a test.
struct dun_session_journal {
    uint32_t head_guard;
    uint64_t tag_width;
    // Callbacks into the cluster cache: whether a cluster has been written, whether modified data
    // is held, and the writing of given clusters.
    dun_session_journal_cache_t cache;
    // Not owned: it lends the journal and gets it back in dun_session_journal_finish.
    dun_master_journal_t *master;
    // Taken from the master journal at the first open: until then the session changes nothing
    // and has nothing to record, and a session that only reads never takes one.
    dun_journal_t *journal;
    // The number the next event gets. It goes back to 0 only when both tables are empty, as
    // numbers are compared just between tracked entries.
    uint64_t counter;
    // BLOBs and clusters now open, counted together; entries closed but still tracked are not in
    // it.
    uint64_t open_count;
    hash_table_t *blobs;      // tag bytes -> SessionValue
    hash_table_t *clusters;   // u32 cluster number -> SessionValue
    uint32_t tail_guard;
};

namespace {

// The keys of a table whose value passes `pick`, collected before the table changes.
template <typename Pick>
std::vector<std::vector<uint8_t>> session_keys(const hash_table_t *table, Pick pick) {
    std::vector<std::vector<uint8_t>> keys;
    uint64_t position = 0;
    hash_table_iterator_first(table, &position);
    void *data = nullptr;
    while (const auto *key = static_cast<const uint8_t *>(hash_table_iterator_next(table, &position, &data))) {
        if (pick(key, session_value(data))) {
            // Copies the key bytes, so the list stays valid while the caller removes those same
            // entries from the table.
            keys.emplace_back(key, key + hash_table_get_key_size(table));
        }
    }
    return keys;
}

uint32_t session_cluster_of(const uint8_t *key) {
    uint32_t cluster;
    // Copied rather than cast, because a key is plain bytes with no promised alignment.
    memcpy(&cluster, key, sizeof cluster);
    return cluster;
}

const uint32_t *session_cluster_numbers(const array_t *clusters) {
    // The element size is checked because the data is then read as an array of uint32_t; any other
    // size would give wrong numbers. The pointer belongs to the array and is good only while that
    // lives unchanged.
    TRM_ASSERT(array_get_element_size(clusters) == sizeof(uint32_t), "Not an array of cluster numbers.");
    return static_cast<const uint32_t *>(array_get_data(clusters));
}

// Records a closed entry for each cluster and drops it from the table.
void session_close_clusters(dun_session_journal_t *session, const std::vector<std::vector<uint8_t>> &keys) {
    for (const std::vector<uint8_t> &key : keys) {
        dun_journal_add_cluster_close(session->journal, session_cluster_of(key.data()));
        hash_table_remove(session->clusters, key.data());
    }
}

// Closed BLOBs that no tracked cluster is older than are durable: every cluster changed before
// their last change is on disk.
void session_retire_blobs(dun_session_journal_t *session) {
    // Open clusters count here as well as closed ones, since either may have data not yet on disk.
    uint64_t oldest = UINT64_MAX;
    uint64_t position = 0;
    void *data = nullptr;
    hash_table_iterator_first(session->clusters, &position);
    while (hash_table_iterator_next(session->clusters, &position, &data) != nullptr) {
        const uint64_t sequence = session_value(data).sequence;
        if (sequence < oldest) oldest = sequence;
    }
    const auto older = [oldest](const uint8_t *, const SessionValue &value) { return value.sequence < oldest; };
    for (const std::vector<uint8_t> &key : session_keys(session->blobs, older)) {
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, key.data(), key.size());
        dun_journal_add_blob_close(session->journal, &tag);
        hash_table_remove(session->blobs, key.data());
    }
}

// Flushes a full journal, but only when nothing is open. At that point the tracked clusters are
// all closed, so the flush can write and record every one of them and none is left to hold a BLOB
// back.
errstack_t *session_apply_size_rule(dun_session_journal_t *session, log_t *log) {
    if (session->open_count == 0 && dun_journal_is_full(session->journal)) return dun_session_journal_flush(session, log);
    return nullptr;
}

// The journal the opens are written to, taken at the session's first open. Taking one may
// mean a new journal file and a write of the states (the journal count), so a session that
// never changes anything (a retrieve) writes nothing here.
errstack_t *session_take_journal(dun_session_journal_t *session, log_t *log) {
    if (session->journal != nullptr) return nullptr;
    return dun_master_journal_get_journal(session->master, log, &session->journal);
}

void session_less_open(dun_session_journal_t *session, const char *message) {
    // Checked before the subtraction, as the unsigned count would wrap from 0 to its largest value
    // and the session would never again look idle.
    TRM_ASSERT(session->open_count > 0, "%s", message);
    --session->open_count;
}

const uint8_t *session_tag_key(const dun_session_journal_t *session, const dun_blob_tag_t *tag) {
    // The table reads exactly tag_width bytes from the key, so a shorter tag would be read past
    // its end and a longer one cut off.
    TRM_ASSERT(dun_blob_tag_get_length(tag) == session->tag_width, "BLOB tag has the wrong width for the journal.");
    return dun_blob_tag_get_data(tag);
}

}  // namespace

void dun_session_journal_check(const dun_session_journal_t *session) {
    TRM_ASSERT(session != nullptr, "Session journal is NULL.");
    TRM_ASSERT(session->head_guard == DUN_SESSION_JOURNAL_GUARD_HEAD, "Session journal MAG1.");
    TRM_ASSERT(session->tail_guard == DUN_SESSION_JOURNAL_GUARD_TAIL, "Session journal MAG2.");
}

// Takes no journal yet and returns NULL in each case; the log is not used. The master journal and
// whatever the cache's context refers to must outlive the session.
errstack_t *dun_session_journal_create(const dun_settings_t *settings, log_t *,
                                       const dun_session_journal_cache_t *cache, dun_master_journal_t *master,
                                       dun_session_journal_t **out) {
    *out = nullptr;
    auto *session = new dun_session_journal_t{};
    session->head_guard = DUN_SESSION_JOURNAL_GUARD_HEAD;
    session->tag_width = dun_settings_get_tag_width(settings);
    // The struct itself is copied, so the caller's may go away after the call.
    session->cache = *cache;
    session->master = master;
    session->blobs = hash_table_create(HASH_TABLE_LINEAR, 64, session->tag_width, sizeof(SessionValue));
    session->clusters = hash_table_create(HASH_TABLE_LINEAR, 1024, sizeof(uint32_t), sizeof(SessionValue));
    session->tail_guard = DUN_SESSION_JOURNAL_GUARD_TAIL;
    *out = session;
    return nullptr;
}

// Nothing may be open, and the session is freed even when returning the journal fails. It does not
// flush: closed entries still in the tables are dropped with them, so a caller who wants their
// closes recorded calls dun_session_journal_flush first.
errstack_t *dun_session_journal_finish(dun_session_journal_t *session, log_t *log) {
    dun_session_journal_check(session);
    TRM_ASSERT(session->open_count == 0, "Open entries in journal.");
    errstack_t *error = session->journal != nullptr
                            ? dun_master_journal_put_journal(session->master, log, session->journal, true)
                            : nullptr;
    hash_table_destroy(session->blobs);
    hash_table_destroy(session->clusters);
    session->head_guard = DUN_SESSION_JOURNAL_DEAD_HEAD;
    session->tail_guard = DUN_SESSION_JOURNAL_DEAD_TAIL;
    delete session;
    return error;
}

// Opening a BLOB that is already open is an assertion, while one closed but still tracked may be
// opened again without a second journal entry.
errstack_t *dun_session_journal_open_blob(dun_session_journal_t *session, log_t *log, const dun_blob_tag_t *tag) {
    dun_session_journal_check(session);
    const uint8_t *key = session_tag_key(session, tag);
    const void *present = hash_table_find(session->blobs, key);
    if (present == nullptr) {
        // The journal entry comes before the table entry. If either step fails, the BLOB is not
        // tracked and neither the counter nor the open count has moved.
        if (errstack_t *error = session_take_journal(session, log)) return error;
        if (errstack_t *error = dun_journal_add_blob_open(session->journal, log, tag)) return error;
    } else {
        // Reopened before its close reached the file: the opened entry there still stands.
        TRM_ASSERT(session_value(present).state != kSessionOpen, "BLOB is already open.");
    }
    const SessionValue value{kSessionOpen, session->counter++};
    hash_table_insert(session->blobs, key, &value);
    ++session->open_count;
    return nullptr;
}

// Besides closing the BLOB, this is where the session catches up: it records clusters the cache
// has written, then BLOBs that no longer wait for one. An error can come only from the flush at
// the end, when the close itself has already taken effect.
errstack_t *dun_session_journal_close_blob(dun_session_journal_t *session, log_t *log, const dun_blob_tag_t *tag) {
    dun_session_journal_check(session);
    const uint8_t *key = session_tag_key(session, tag);
    void *present = hash_table_find(session->blobs, key);
    TRM_ASSERT(present != nullptr && session_value(present).state == kSessionOpen, "BLOB is not open.");
    // The new number is higher than that of each cluster tracked so far, so the BLOB waits for all
    // of them, not just for its own.
    session_set_value(present, SessionValue{kSessionClosed, session->counter++});
    session_less_open(session, "Open count is too low.");
    // Clusters closed earlier that the cache has written meanwhile are durable now.
    session_close_clusters(session, session_keys(session->clusters, [session](const uint8_t *key,
                                                                              const SessionValue &value) {
                               // An open cluster is passed over even if the cache has written it,
                               // because more data may still be added.
                               return value.state == kSessionClosed &&
                                      session->cache.is_cluster_written(session->cache.context,
                                                                        session_cluster_of(key));
                           }));
    // Has to follow the removal of the written clusters: each one still in the table could keep
    // the oldest number low and hold the BLOBs back.
    session_retire_blobs(session);
    if (hash_table_get_count(session->blobs) == 0 && hash_table_get_count(session->clusters) == 0) session->counter = 0;
    return session_apply_size_rule(session, log);
}

// Opens a batch with one journal call for the new numbers. With 7 tracked as closed and 8 unknown,
// a list of 7 and 8 journals only 8; 7 turns open again under its old number, 8 gets the next one,
// and the open count rises by 2. A number listed twice trips the assertion on its second visit.
errstack_t *dun_session_journal_open_clusters(dun_session_journal_t *session, log_t *log, const array_t *clusters) {
    dun_session_journal_check(session);
    const uint32_t *numbers = session_cluster_numbers(clusters);
    const uint64_t count = array_get_length(clusters);
    array_t *fresh = array_create(sizeof(uint32_t));
    for (uint64_t i = 0; i < count; ++i) {
        if (hash_table_find(session->clusters, &numbers[i]) == nullptr) array_append(fresh, &numbers[i]);
    }
    errstack_t *error = nullptr;
    // A batch made up only of reopened clusters writes nothing, as their opened entries still
    // stand.
    if (array_get_length(fresh) != 0) {
        error = session_take_journal(session, log);
        if (error == nullptr) error = dun_journal_add_clusters_open(session->journal, log, fresh);
    }
    array_destroy(fresh);
    // The tables are changed only from here on, so a failed journal write leaves no cluster marked
    // open.
    if (error != nullptr) return error;
    for (uint64_t i = 0; i < count; ++i) {
        void *present = hash_table_find(session->clusters, &numbers[i]);
        if (present != nullptr) {
            // A reopened cluster keeps the number of its first open: the data it still holds
            // unwritten may be that old.
            SessionValue value = session_value(present);
            TRM_ASSERT(value.state == kSessionClosed, "Cluster is already open.");
            value.state = kSessionOpen;
            session_set_value(present, value);
        } else {
            const SessionValue value{kSessionOpen, session->counter++};
            hash_table_insert(session->clusters, &numbers[i], &value);
        }
        ++session->open_count;
    }
    return nullptr;
}

// Marks the cluster closed and keeps its number; the closing entry waits until the data is
// written. An error is that of the flush the size rule may start, and the cluster is closed all
// the same.
errstack_t *dun_session_journal_close_cluster(dun_session_journal_t *session, log_t *log, uint32_t cluster) {
    dun_session_journal_check(session);
    void *present = hash_table_find(session->clusters, &cluster);
    TRM_ASSERT(present != nullptr && session_value(present).state == kSessionOpen, "Cluster not open.");
    SessionValue value = session_value(present);
    value.state = kSessionClosed;
    session_set_value(present, value);
    session_less_open(session, "Open count too low.");
    return session_apply_size_rule(session, log);
}

errstack_t *dun_session_journal_close_clusters(dun_session_journal_t *session, log_t *log, const array_t *clusters) {
    dun_session_journal_check(session);
    const uint32_t *numbers = session_cluster_numbers(clusters);
    for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
        // The listed clusters must all be open, and a flush needs an open count of 0, so it can
        // start only at the last number, not halfway through the list.
        if (errstack_t *error = dun_session_journal_close_cluster(session, log, numbers[i])) return error;
    }
    return nullptr;
}

// Takes the news that these clusters have been written. It adds their closing entries but neither
// writes the journal nor looks at the BLOBs waiting for them; the next BLOB close or flush does
// that.
void dun_session_journal_clusters_written(dun_session_journal_t *session, const array_t *clusters) {
    dun_session_journal_check(session);
    const uint32_t *numbers = session_cluster_numbers(clusters);
    for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
        const void *present = hash_table_find(session->clusters, &numbers[i]);
        // A write of a cluster that is still open does not settle it, since it may change again;
        // one that is not tracked has nothing to record.
        if (present == nullptr || session_value(present).state != kSessionClosed) continue;
        dun_journal_add_cluster_close(session->journal, numbers[i]);
        hash_table_remove(session->clusters, &numbers[i]);
    }
}

// Makes closed clusters durable in a fixed order: first their data through the cache, then their
// closing entries, then the BLOBs, then the journal. A closing entry made before the data was
// written could vouch for data lost in a crash. Open clusters stay tracked and go on holding back
// later BLOBs.
errstack_t *dun_session_journal_flush(dun_session_journal_t *session, log_t *log) {
    dun_session_journal_check(session);
    const auto closed = [](const uint8_t *, const SessionValue &value) { return value.state == kSessionClosed; };
    const std::vector<std::vector<uint8_t>> keys = session_keys(session->clusters, closed);
    // If the cache holds nothing modified, the closed clusters have no data left to write and can
    // be recorded at once.
    if (!keys.empty() && session->cache.holds_modified(session->cache.context)) {
        array_t *numbers = array_create(sizeof(uint32_t));
        for (const std::vector<uint8_t> &key : keys) {
            const uint32_t cluster = session_cluster_of(key.data());
            array_append(numbers, &cluster);
        }
        errstack_t *error = session->cache.write_clusters(session->cache.context, log, numbers);
        array_destroy(numbers);
        // Leaves the tables as they were, so a later flush tries the same clusters again.
        if (error != nullptr) return error;
    }
    session_close_clusters(session, keys);
    session_retire_blobs(session);
    // Without a journal the session has opened nothing, so there is nothing to write.
    return session->journal != nullptr ? dun_journal_write_if_pending(session->journal, log) : nullptr;
}

// Zero means dun_session_journal_finish may be called, not that all closes have been recorded.
uint64_t dun_session_journal_get_open_count(const dun_session_journal_t *session) {
    dun_session_journal_check(session);
    return session->open_count;
}
