// dunmere/lib/dun_dnp4_menu_server.cpp: the menus of one DNP4 store: matching what is
// offered, asking for what the pool lacks, and building the BLOB from the blocklets in order.
//
// Up to the pending limit of menus are queued. Each one's blocklet request goes out when it
// arrives, so the peer keeps sending data while earlier menus are stored; the replies come
// back in the order they were asked for, which is the order they are stored in.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_stitch_master.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_stream.h"
#include "dunmere/lib/dun_tag_calculator.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_work_ring.h"

struct dun_dnp4_store_request {
    uint32_t head_guard;
    dun_dnp4_menu_request_t menu;                 // owns the tag and the blocklets
    std::vector<dun_dnp4_menu_entry_t> entries;   // one per blocklet
    std::vector<uint8_t> entered;                 // 1 where this menu's key entered the in-flight table
    uint32_t position;                            // next blocklet to store
    uint32_t outstanding;                         // blocklets whose data is still to come
    int32_t result;
    uint32_t tail_guard;

    bool flag(uint16_t bit) const { return (menu.flags & bit) != 0; }
    uint64_t count() const { return menu.count; }
};

namespace {

constexpr unsigned kDnp4CheckWorkers = 3;
// The wait for a peer's cancel looks for a termination this often.
constexpr uint64_t kDrainRoundMs = 250;

}  // namespace

// Received blocklets checked in runs. The session thread reads the oldest menu's replies
// ahead into the slots of a work ring and queues their checks (expanding and hashing); it
// adds a blocklet to the store only after its check passed, in menu order: no other session
// can match a blocklet before its bytes were found to agree with its hash. A slot holds one
// reply's bytes; the window is what the ring holds: the oldest menu's replies read and not
// yet stored.
//
// The ring hands out the checks in runs because the hashes of a run are taken together on the
// vector lanes, several times cheaper a blocklet than one by one. A worker is woken for each
// whole run waiting, so that the session thread only reads and stores while the workers expand
// and hash: on a first backup the checks are about half of what the session thread would do
// for each blocklet. The session thread makes a run itself when no worker has taken it and none
// is woken for it: the menu's last replies, fewer than a run, or a run that came in while every
// worker was at work. A check that fails is the slot's result, for the store to act on, never
// the ring's failure.
class DunDnp4Checks {
public:
    struct Slot {
        std::vector<uint8_t> bytes;
        const void *menu = nullptr;                  // the menu whose reply it holds
        dun_parsed_blocklet_t *blocklet = nullptr;   // the offered record, merged with the reply
        uint64_t position = 0;
        bool passed = false;                         // the check's result, once made
    };

    DunDnp4Checks(int64_t hash_function, uint64_t capacity, unsigned workers)
        : hash_function_(hash_function),
          width_(sg_function_width(static_cast<uint32_t>(hash_function))),
          scratch_(workers + 1),
          ring_(kDnp4CheckSlots, kDnp4CheckRun, [this](Slot *const *slots, size_t n, bool, unsigned thread) {
              check_run(slots, n, thread == Ring::kHelper ? scratch_.back() : scratch_[thread]);
              return n;
          }) {
        TRM_ASSERT(width_ != 0 && width_ <= kDnp4DigestRoom, "Unexpected hash width.");
        for (Scratch &scratch : scratch_) scratch.signature = sg_create(hash_function);
        ring_.each_slot([capacity](Slot &slot) { slot.bytes.resize(capacity); });
        ring_.set_wake_batch(kDnp4CheckRun);
        ring_.start(workers, "dnp4_check");
    }

    ~DunDnp4Checks() {
        ring_.stop_and_join();
        for (Scratch &scratch : scratch_) sg_destroy(scratch.signature);
    }

    DunDnp4Checks(const DunDnp4Checks &) = delete;
    DunDnp4Checks &operator=(const DunDnp4Checks &) = delete;

    // A slot for the next reply, or NULL when every slot is in the window. A slot taken and
    // not filled is given again.
    Slot *take() { return ring_.full() ? nullptr : ring_.reserve(); }

    // Queues the check of the slot take() gave, filled; the slot joins the window.
    void check(Slot *slot) {
        slot->passed = false;
        newest_ = slot;
        ring_.submit();
    }

    const Slot *newest() { return size() == 0 ? nullptr : newest_; }
    const Slot *oldest() {
        return ring_.with_oldest([](const Slot *slot) { return slot; });
    }
    uint64_t size() { return ring_.look().in_ring; }

    // Whether the menu whose replies the window holds has more of them to come than were read;
    // set after each pass of reading ahead.
    void set_to_come(bool yes) { to_come_ = yes; }

    // Whether the oldest slot's check is better left until more replies are in: it is not
    // made yet, the window holds less than a run, and more of the menu's replies are to come.
    bool gathering() {
        if (!to_come_) return false;
        const Ring::Look seen = ring_.look();
        return seen.in_ring > 0 && seen.in_ring < kDnp4CheckRun && seen.finished == 0;
    }

    // Whether the session thread had better read more replies than wait for the oldest slot's
    // check: a worker has it or is woken to, more of the menu's replies are to come (so input
    // will come) and the window has room for them.
    bool checked_elsewhere() { return to_come_ && !ring_.full() && ring_.oldest_with_worker(); }

    // The oldest slot's check, with the run queued from it, made on this thread when no worker
    // has taken it yet, else waited for; whether it passed.
    bool finish_oldest() {
        const Slot *slot = ring_.wait_oldest_making();
        TRM_ASSERT(slot != nullptr, "No blocklet check to finish.");
        return slot->passed;
    }

    // Takes the oldest slot, checked, out of the window.
    void release_oldest() {
        ring_.with_oldest([](Slot *slot) { slot->blocklet->data = nullptr; });   // the slot's bytes are reused
        ring_.release();
    }

    // Empties the window once no worker reads a slot of it; before `menu` is freed when the
    // window holds its replies.
    void drop(const void *menu) {
        const Slot *front = oldest();
        if (front == nullptr || (menu != nullptr && front->menu != menu)) return;
        ring_.give_back_all([](Slot &slot) { slot.blocklet->data = nullptr; });
        ring_.rewind();
    }

private:
    using Ring = trm::WorkRing<Slot>;

    // Blocklets of 32 KiB at the most: 4 MiB of replies read ahead, room for the session thread
    // to read on while the workers check the runs before. A run fills the widest lanes (16
    // hashes at once).
    static constexpr size_t kDnp4CheckSlots = 128;
    static constexpr size_t kDnp4CheckRun = 16;
    static constexpr size_t kDnp4DigestRoom = 64;

    // What one thread's checks keep from run to run.
    struct Scratch {
        std::vector<uint8_t> plain[kDnp4CheckRun];   // a run's expanded bytes
        sgf_t *signature = nullptr;
    };

    // Readies one slot's bytes for hashing: a compressed block is checked and expanded into
    // `plain`. The bytes to hash, or NULL when the block is unsound.
    static const uint8_t *expanded(const dun_parsed_blocklet_t *b, std::vector<uint8_t> *plain) {
        dun_parsed_blocklet_check(b);
        if ((b->flags & DUN_PARSED_BLOCKLET_COMPRESSED) == 0) return static_cast<const uint8_t *>(b->data);
        const uint64_t size = b->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
        if (plain->size() < size) plain->resize(size);
        uint64_t decoded = 0;
        // The expansion checks the block as it reads it (dun_parsed_blocklet_verify).
        errstack_t *error =
            dun_parsed_blocklet_expand_checked(b, plain->data(), size, &decoded);
        if (error != nullptr) {
            es_destroy(error);
            return nullptr;
        }
        if (decoded <= DUN_PARSED_BLOCKLET_PREFIX_BYTES || decoded != size || dun_get_le32(plain->data()) != b->length) {
            return nullptr;
        }
        return plain->data() + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
    }

    // Checks a run of slots as one blocklet's check does (the block sound, its expansion of the
    // offered length, the bytes agreeing with the hash), hashing the run's bytes together on the
    // vector lanes.
    void check_run(Slot *const *taken, size_t n, Scratch &scratch) const {
        sg_many_record_t records[kDnp4CheckRun];
        size_t of[kDnp4CheckRun];
        uint8_t digests[kDnp4CheckRun][kDnp4DigestRoom];
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            taken[i]->passed = false;
            const dun_parsed_blocklet_t *b = taken[i]->blocklet;
            const uint8_t *bytes = expanded(b, &scratch.plain[i]);
            if (bytes == nullptr || dun_blocklet_hash_get_width(&b->hash) != width_) continue;
            if (b->length == 0) {   // nothing for the lanes to take
                sg_digest(scratch.signature, bytes, 0, digests[i]);
                taken[i]->passed = memcmp(digests[i], dun_blocklet_hash_get_data(&b->hash), width_) == 0;
                continue;
            }
            records[m] = {bytes, b->length, digests[i]};
            of[m++] = i;
        }
        sg_many(static_cast<uint32_t>(hash_function_), records, m);
        for (size_t k = 0; k < m; ++k) {
            const size_t i = of[k];
            taken[i]->passed = memcmp(digests[i], dun_blocklet_hash_get_data(&taken[i]->blocklet->hash), width_) == 0;
        }
    }

    const int64_t hash_function_;
    const uint64_t width_;
    std::vector<Scratch> scratch_;   // one a worker, and last the session thread's
    const Slot *newest_ = nullptr;   // session thread only: the slot last queued
    bool to_come_ = false;           // session thread only
    Ring ring_;                      // last: its workers start once everything above is set
};

struct dun_dnp4_menu_server {
    uint32_t head_guard;
    uint32_t pending_limit;
    std::deque<dun_dnp4_store_request_t *> pending;   // oldest first
    dun_session_handle_t *session;                    // not owned
    dun_store_parsed_handle_t *store;                 // made on the first stored menu
    dun_dnp4_match_t *match;
    dun_tag_calculator_t *calculator;
    int64_t tag_algorithm;
    dun_stitch_master_t *stitch_master;               // NULL when the BLOB tag is the data's hash
    std::vector<uint8_t> data;                        // one blocklet's data as received
    uint64_t hash_width;
    uint64_t tag_width;
    // Keys (hash and big-endian length) of the blocklets unfinished menus offer: a later offer
    // of the same blocklet is answered as matched, since the earlier menu brings its data.
    std::unordered_set<std::string> in_flight;
    std::unique_ptr<DunDnp4Checks> checks;               // made when the first blocklet arrives
    trm_observe_t *observe;
    uint32_t stream_state;
    uint32_t store_state;
    dun_blob_tag_t tag;
    uint64_t menus;
    uint64_t stitches;
    uint64_t processed;
    std::atomic<uint64_t> pre_dedup;   // read by observers on other threads
    uint64_t replies;
    uint64_t requested;
    uint64_t stored;
    dun_store_stream_options_t options;
    uint64_t counts[8];
    uint32_t version;
    sgf_t *signature;
    uint64_t cancels;
    bool pages_prepared;   // new cluster bodies' pages are made present on another thread
    uint32_t tail_guard;
};

namespace {

errstack_t *sequence_error(const char *text) {
    return es_create(DUN_ERROR_UNCODED, "Invalid DNP4 server command sequence. %s", text);
}

std::string key_of(const dun_parsed_blocklet_t &blocklet) {
    const uint64_t width = dun_blocklet_hash_get_width(&blocklet.hash);
    std::string key(reinterpret_cast<const char *>(dun_blocklet_hash_get_data(&blocklet.hash)), width);
    const auto length = static_cast<uint32_t>(blocklet.length);
    const char tail[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
    key.append(tail, 4);
    return key;
}

void check_request(const dun_dnp4_store_request_t *request) {
    TRM_ASSERT(request != nullptr, "NULL store request.");
    TRM_ASSERT(request->head_guard == DUN_DNP4_STORE_REQUEST_GUARD_HEAD, "MAG1 store request.");
    TRM_ASSERT(request->tail_guard == DUN_DNP4_STORE_REQUEST_GUARD_TAIL, "MAG2 store request.");
}

// The menu's keys leave the in-flight table, its replies read ahead are dropped, and the menu
// is freed.
void forget(dun_dnp4_menu_server_t *server, dun_dnp4_store_request_t *request) {
    if (server->checks != nullptr) server->checks->drop(request);
    dun_dnp4_menu_server_forget(server, request);
    dun_dnp4_store_request_destroy(request);
}

void drop_pending(dun_dnp4_menu_server_t *server) {
    while (!server->pending.empty()) {
        dun_dnp4_store_request_t *request = server->pending.front();
        server->pending.pop_front();
        forget(server, request);
    }
}

void set_observation(trm_observe_t *observe, const char *name, bool yes) {
    if (observe != nullptr) trm_observe_set(observe, name, yes ? "Yes" : "No", 0);
}

// The reply to a menu: its entries as they stand, the tag when given, the statistics when
// given (else zeros, which the peer cannot tell from a query's).
errstack_t *send_reply(transaction_t *transaction, log_t *log, const dun_dnp4_store_request_t *request, bool last,
                       errstack_t *error, const dun_blob_tag_t *tag, const dun_statistics_operation_t *statistics) {
    dun_dnp4_menu_reply_t reply;
    dun_dnp4_menu_reply_initialise(&reply);
    reply.last = last;
    reply.first = request->menu.first;
    reply.count = request->count();
    reply.entries = const_cast<dun_dnp4_menu_entry_t *>(request->entries.data());
    reply.tag = const_cast<dun_blob_tag_t *>(tag);
    reply.error = error;
    if (statistics != nullptr) {
        reply.statistics.input_bytes = statistics->input_bytes;
        reply.statistics.unique_bytes = statistics->unique_bytes;
        reply.statistics.unique_compressed_bytes = statistics->unique_compressed_bytes;
    }
    // The record only borrows what it points at.
    return dun_dnp4_menu_reply_write(transaction, DUN_DNP4_CHANNEL_MENU, &reply, log);
}

// A query, or a menu refused before it was queued: answered at once with its own tag, then
// forgotten.
errstack_t *answer_at_once(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                           dun_dnp4_store_request_t *request, errstack_t *error) {
    errstack_t *sent = nullptr;
    if (!tr_has_error(transaction)) {
        sent = send_reply(transaction, log, request, request->flag(DUN_DNP4_MENU_LAST), error, request->menu.tag,
                          nullptr);
    }
    forget(server, request);
    return es_keep_first(error, sent);
}

// Checks a store menu against the stream state and moves the state on.
errstack_t *advance_stream(dun_dnp4_menu_server_t *server, const dun_dnp4_store_request_t *request) {
    const bool open = request->flag(DUN_DNP4_MENU_OPEN);
    switch (server->stream_state) {
        case DUN_DNP4_STREAM_IDLE:
        case DUN_DNP4_STREAM_FINISHED:
            if (!open) return sequence_error("Only idle server streams may be opened.");
            server->stream_state = DUN_DNP4_STREAM_OPEN;
            break;
        case DUN_DNP4_STREAM_OPEN:
            if (open) return sequence_error("Server stream is already open.");
            break;
        default:
            if (!request->flag(DUN_DNP4_MENU_LAST) || open || request->flag(DUN_DNP4_MENU_TAG) || request->count() != 0) {
                return sequence_error("Server stream is tagged.");
            }
            break;
    }
    if (request->flag(DUN_DNP4_MENU_TAG)) {
        TRM_ASSERT(server->stream_state == DUN_DNP4_STREAM_OPEN, "Invalid DNP4 server state.");
        server->stream_state = DUN_DNP4_STREAM_TAGGED;
    }
    if (request->flag(DUN_DNP4_MENU_LAST)) server->stream_state = DUN_DNP4_STREAM_FINISHED;
    return nullptr;
}

errstack_t *read_menu(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log, uint32_t command,
                      uint32_t length) {
    auto *request = new dun_dnp4_store_request_t{};
    request->head_guard = DUN_DNP4_STORE_REQUEST_GUARD_HEAD;
    request->tail_guard = DUN_DNP4_STORE_REQUEST_GUARD_TAIL;
    request->result = DUN_DNP4_RESULT_OK;
    dun_dnp4_menu_request_initialise(&request->menu);
    if (errstack_t *error =
            dun_dnp4_menu_request_read(transaction, DUN_DNP4_CHANNEL_MENU, command, length, log, &request->menu)) {
        dun_dnp4_store_request_destroy(request);
        return error;
    }
    ++server->menus;
    const uint64_t n = request->count();
    request->entries.assign(n, dun_dnp4_menu_entry_t{DUN_DNP4_ENTRY_NEW, 0});
    request->entered.assign(n, 0);

    for (uint64_t i = 0; i < n; ++i) {
        if (dun_blocklet_hash_get_width(&request->menu.blocklets[i].hash) != server->hash_width) {
            return answer_at_once(server, transaction, log, request, dun_dnp4_error("Incorrect hash length."));
        }
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (server->in_flight.insert(key_of(request->menu.blocklets[i])).second) {
            request->entered[i] = 1;
        } else {
            request->entries[i] = {DUN_DNP4_ENTRY_MATCHED, 0};
        }
    }
    // The session's parsed store keeps a cluster checked out between its adds, and the view
    // lends a cluster to one holder at a time: the store hands its clusters back first.
    errstack_t *released = server->store != nullptr ? dun_handle_store_parsed_flush(server->store, log) : nullptr;
    if (released != nullptr) return answer_at_once(server, transaction, log, request, released);
    if (errstack_t *error =
            dun_dnp4_match_blocklets(server->match, log, request->menu.blocklets, n, 0, request->entries.data())) {
        return answer_at_once(server, transaction, log, request, error);
    }
    if (!request->flag(DUN_DNP4_MENU_STORE)) return answer_at_once(server, transaction, log, request, nullptr);
    if (errstack_t *error = advance_stream(server, request)) {
        return answer_at_once(server, transaction, log, request, error);
    }

    for (const dun_dnp4_menu_entry_t &entry : request->entries) {
        if (entry.code != DUN_DNP4_ENTRY_MATCHED) ++request->outstanding;
    }
    set_observation(server->observe, "Skip Compression", request->flag(DUN_DNP4_MENU_SKIP_COMPRESSION));
    set_observation(server->observe, "Compressed Blocklets Enabled", request->flag(DUN_DNP4_MENU_COMPRESSED_ENABLED));
    server->pending.push_back(request);
    uint64_t sent = 0;
    errstack_t *error = dun_dnp4_store_request_send(request, server->version, transaction, log, &sent);
    server->requested += sent;
    return error;
}

errstack_t *read_cancel(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log, uint32_t length) {
    errstack_t *reason = nullptr;
    if (errstack_t *error = dun_dnp4_read_cancel_body(transaction, DUN_DNP4_CHANNEL_MENU, length, &reason)) return error;
    errstack_t *replied = dun_dnp4_menu_server_cancel(server, transaction, log);
    return es_keep_first(replied, reason);
}

// A stored menu in the pool's statistics: its blocklets' bytes, its entries, and those matched
// by hash.
void count_menu(dun_dnp4_menu_server_t *server, log_t *log, const dun_dnp4_store_request_t *request) {
    uint64_t bytes = 0;
    uint64_t by_hash = 0;
    for (uint64_t i = 0; i < request->count(); ++i) {
        bytes += request->menu.blocklets[i].length;
        if (request->entries[i].code == DUN_DNP4_ENTRY_MATCHED) ++by_hash;
    }
    dun_statistics_t *statistics = dun_dnp4_pool_statistics(server->session);
    dun_statistics_add2(statistics, log, DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, static_cast<int64_t>(bytes),
                        DUN_STAT_REPLICATE_BLOCKLETS_RECEIVED, static_cast<int64_t>(request->count()));
    dun_statistics_add(statistics, log, DUN_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, static_cast<int64_t>(by_hash));
}

// A failed stitch may have written part of its range: the BLOB cannot be completed.
bool stitch_failed(const dun_dnp4_menu_server_t *server) {
    return server->stitch_master != nullptr && (dun_stitch_master_is_cancelled(server->stitch_master) ||
                                                dun_stitch_master_has_error(server->stitch_master));
}

// The parsed store, made on the first stored menu or stitch.
errstack_t *open_parsed_store(dun_dnp4_menu_server_t *server, log_t *log) {
    if (server->store != nullptr) return nullptr;
    TRM_ASSERT(server->store_state == DUN_DNP4_STORE_NONE || server->store_state == DUN_DNP4_STORE_STORED,
               "Invalid DNP4 store state.");
    if (errstack_t *error = dun_handle_store_parsed_create(server->session, &server->options, log, &server->store)) {
        return error;
    }
    server->store_state = DUN_DNP4_STORE_OPEN;
    // A stored BLOB fills new clusters as fast as the data comes: their bodies' pages are made
    // present on another thread.
    if (!server->pages_prepared) {
        dun_cluster_body_prepare_start();
        server->pages_prepared = true;
    }
    return nullptr;
}

// Writes a range of a stored BLOB at the store's position. A stitch lands where the BLOB
// stands, so the menus before it must be stored first; a store whose BLOB tag is the data's
// hash cannot stitch (7).
errstack_t *stitch_range(dun_dnp4_menu_server_t *server, log_t *log, const dun_dnp4_stitch_request_t *request,
                         uint64_t *stitched, bool *corrupt) {
    if (server->stitch_master == nullptr) return es_create(DUN_ERROR_NOT_SUPPORTED,
                                                           "Dunmere feature is not supported.");
    if (!server->pending.empty()) return sequence_error("A stitch must follow the replies of the menus before it.");
    if (server->store_state == DUN_DNP4_STORE_TAGGED) return sequence_error("Server stream is tagged.");
    if (server->store_state == DUN_DNP4_STORE_STORED) return sequence_error("The BLOB is stored already.");
    if (stitch_failed(server)) return dun_dnp4_error("An earlier stitch failed.");
    if (dun_blob_tag_get_length(&request->tag) != server->tag_width) {
        return dun_dnp4_error("Incorrect BLOB tag length.");
    }
    if (errstack_t *error = open_parsed_store(server, log)) return error;
    auto *store = static_cast<dun_store_parsed_t *>(server->store->local_parsed_store);
    // The range's length is the peer's word: the BLOB may not end past what a stream stores.
    const uint64_t end =
        std::max(dun_store_parsed_get_length(store), dun_stitch_master_get_deferred_end(server->stitch_master));
    if (errstack_t *error = dun_store_stream_check_end(end, request->length)) return error;
    // The source is read by the retrieve queue's workers, which would wait for a cluster this
    // thread holds.
    if (errstack_t *error = dun_handle_store_parsed_flush(server->store, log)) return error;
    errstack_t *error = dun_stitch_master_stitch(server->stitch_master, store,
                                                 server->calculator, log, &request->tag, request->flag != 0,
                                                 request->offset, request->length, stitched, corrupt);
    if (error != nullptr) dun_stitch_master_cancel(server->stitch_master);
    return error;
}

// A stitch request: answered with the stitched length and whether a corrupt source was
// written, or with its error; the peer may go on or cancel.
errstack_t *read_stitch(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log, uint32_t length) {
    dun_dnp4_stitch_request_t request{};
    if (errstack_t *error = dun_dnp4_stitch_request_read(transaction, DUN_DNP4_CHANNEL_MENU, length, &request)) {
        return error;
    }
    ++server->menus;
    ++server->stitches;
    uint64_t stitched = 0;
    bool corrupt = false;
    errstack_t *failed = stitch_range(server, log, &request, &stitched, &corrupt);
    errstack_t *sent =
        dun_dnp4_stitch_reply_write(transaction, DUN_DNP4_CHANNEL_MENU, stitched, corrupt ? 1 : 0, failed);
    if (failed != nullptr) es_destroy(failed);
    if (sent == nullptr) sent = tr_flush_e(transaction, DUN_DNP4_CHANNEL_MENU);
    return sent;
}

// Reads and drops one blocklet reply.
errstack_t *discard_reply(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log) {
    dun_parsed_blocklet_t blocklet{};
    blocklet.data = server->data.data();
    dun_dnp4_blocklet_reply_t reply{0, nullptr, &blocklet};
    errstack_t *error =
        dun_dnp4_blocklet_reply_read(transaction, DUN_DNP4_CHANNEL_BLOCKLET, server->data.size(), &reply, nullptr, log);
    if (reply.error != nullptr) es_destroy(reply.error);
    return error;
}

uint64_t unmatched_from(const dun_dnp4_store_request_t *request, uint64_t from) {
    uint64_t n = 0;
    for (uint64_t i = from; i < request->count(); ++i) n += request->entries[i].code != DUN_DNP4_ENTRY_MATCHED ? 1 : 0;
    return n;
}

// A blocklet the matcher found was gone when it was to be referred to. Every reply already
// asked for is on its way: take them all, then ask again from the failed blocklet on.
errstack_t *retry(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log, errstack_t *failure) {
    DUN_LOG(log, 4, "%s Retrying.", es_text(failure, ES_LAYOUT_SERIAL));
    es_destroy(failure);
    // The replies read ahead are dropped and asked for again with the rest.
    const uint64_t read = server->checks != nullptr ? server->checks->size() : 0;
    if (server->checks != nullptr) server->checks->drop(nullptr);
    for (dun_dnp4_store_request_t *request : server->pending) {
        // The oldest menu's failed blocklet is already new again but was never asked for.
        uint64_t waiting = unmatched_from(request, request->position);
        if (request == server->pending.front()) waiting -= std::min(waiting, 1 + read);
        for (uint64_t i = 0; i < waiting; ++i) {
            if (errstack_t *error = discard_reply(server, transaction, log)) return error;
        }
    }
    uint64_t again = 0;
    for (dun_dnp4_store_request_t *request : server->pending) {
        uint64_t sent = 0;
        errstack_t *error = dun_dnp4_store_request_send(request, server->version, transaction, log, &sent);
        again += sent;
        if (error != nullptr) return error;
    }
    server->requested += again;
    dun_statistics_add(dun_dnp4_pool_statistics(server->session), log, DUN_STAT_REPLICATION_RESENDS,
                       static_cast<int64_t>(again));
    return nullptr;
}

// Takes the received blocklet into the offered one, which must describe the same data. The
// lengths must agree whatever the compression: the bytes hashed are the offered length, and
// only the received reply's bytes are in the data buffer.
errstack_t *merge_blocklet(dun_parsed_blocklet_t *offered, const dun_parsed_blocklet_t *received) {
    if (!dun_blocklet_hash_equal(&offered->hash, &received->hash)) {
        return dun_dnp4_error("Incompatible hashes during replicate.");
    }
    if (received->data == nullptr) return dun_dnp4_error("Received blocklet missing blocklet data.");
    const bool offered_compressed = (offered->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
    const bool received_compressed = (received->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
    if (offered_compressed && received_compressed && offered->compressed_length != received->compressed_length) {
        return dun_dnp4_error("Incompatible blocklet compressed lengths during replication.");
    }
    if (offered->length != received->length) return dun_dnp4_error("Incompatible blocklet lengths during replication.");
    constexpr uint32_t kTaken = 0x01 | DUN_PARSED_BLOCKLET_COMPRESSED | DUN_PARSED_BLOCKLET_INCOMPRESSIBLE |
                                DUN_PARSED_BLOCKLET_SKIPPED_FILTER;
    offered->data = received->data;
    offered->flags = (offered->flags & ~kTaken) | (received->flags & kTaken);
    offered->compressed_length = received_compressed ? received->compressed_length : 0;
    if ((offered->flags & DUN_PARSED_BLOCKLET_META_DATA) != 0) offered->input_length = received->input_length;
    // Lengths the peer sends need not fit together; such a record is refused, not stored.
    if (errstack_t *error = dun_parsed_blocklet_validate(offered)) {
        es_destroy(error);
        return dun_dnp4_error("Incompatible blocklet lengths during replication.");
    }
    return nullptr;
}

// Before waiting for the peer the store writes what it batches; what it found wrong so far
// fails the menu being stored.
errstack_t *flush_before_wait(dun_dnp4_menu_server_t *server, log_t *log, dun_dnp4_store_request_t *request) {
    errstack_t *error = dun_handle_store_parsed_flush(server->store, log);
    if (error != nullptr) request->result = DUN_DNP4_RESULT_STORE_DATA;
    return error;
}

// Reads the next blocklet reply into `buffer` and takes it into the offer; its bytes are checked
// against its hash later.
errstack_t *receive_blocklet(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                             dun_dnp4_store_request_t *request, dun_parsed_blocklet_t *offered,
                             std::vector<uint8_t> *buffer) {
    if (tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) < 8) {
        if (errstack_t *error = flush_before_wait(server, log, request)) return error;
    }
    uint32_t command = 0;
    uint32_t length = 0;
    if (errstack_t *error =
            dun_dnp4_blocklet_reply_read_header(transaction, DUN_DNP4_CHANNEL_BLOCKLET, &command, &length)) {
        return error;
    }
    if (tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) < length) {
        if (errstack_t *error = flush_before_wait(server, log, request)) return error;
    }
    dun_parsed_blocklet_t received{};
    received.data = buffer->data();
    dun_dnp4_blocklet_reply_t reply{0, nullptr, &received};
    if (errstack_t *error = dun_dnp4_blocklet_reply_read_body(transaction, DUN_DNP4_CHANNEL_BLOCKLET, buffer->size(),
                                                              &reply, nullptr, command, length, log)) {
        return error;
    }
    ++server->replies;
    if (reply.error != nullptr) {
        request->result = DUN_DNP4_RESULT_RETRIEVE;
        return reply.error;
    }
    if (errstack_t *error = merge_blocklet(offered, &received)) {
        request->result = DUN_DNP4_RESULT_PROTOCOL;
        return error;
    }
    return nullptr;
}

// Reads the oldest menu's replies that have arrived, as far as the slots go, and queues their
// checks.
errstack_t *read_ahead(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                       dun_dnp4_store_request_t *request) {
    if (server->checks == nullptr) {
        const dun_settings_t *settings = dun_session_handle_get_settings(server->session);
        server->checks = std::make_unique<DunDnp4Checks>(dun_settings_get_hash_function(settings), server->data.size(),
                                                      kDnp4CheckWorkers);
    }
    DunDnp4Checks &checks = *server->checks;
    const DunDnp4Checks::Slot *newest = checks.newest();
    uint64_t next = newest != nullptr ? newest->position + 1 : request->position;
    for (;;) {
        while (next < request->count() && request->entries[next].code == DUN_DNP4_ENTRY_MATCHED) ++next;
        checks.set_to_come(next < request->count());
        if (next >= request->count() || tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) == 0) return nullptr;
        DunDnp4Checks::Slot *slot = checks.take();
        if (slot == nullptr) return nullptr;
        dun_parsed_blocklet_t *offered = &request->menu.blocklets[next];
        if (errstack_t *error = receive_blocklet(server, transaction, log, request, offered, &slot->bytes)) {
            return error;
        }
        slot->menu = request;
        slot->blocklet = offered;
        slot->position = next;
        checks.check(slot);
        ++next;
    }
}

errstack_t *tag_blob(dun_dnp4_menu_server_t *server, log_t *log, dun_dnp4_store_request_t *request) {
    TRM_ASSERT(server->store_state == DUN_DNP4_STORE_NONE || server->store_state == DUN_DNP4_STORE_OPEN,
               "Invalid store DNP state.");
    if (stitch_failed(server)) return dun_dnp4_error("An earlier stitch failed.");
    if (server->stitch_master != nullptr && !dun_stitch_master_is_flushed(server->stitch_master)) {
        // Closes the cached sources; nothing is deferred here.
        errstack_t *error = dun_handle_store_parsed_flush(server->store, log);
        if (error == nullptr) {
            error = dun_stitch_master_flush(server->stitch_master,
                                            static_cast<dun_store_parsed_t *>(server->store->local_parsed_store),
                                            server->calculator, log);
        }
        if (error != nullptr) {
            dun_stitch_master_cancel(server->stitch_master);
            return error;
        }
    }
    if (request->menu.stream_length != dun_handle_store_parsed_get_maximum(server->store)) {
        request->result = DUN_DNP4_RESULT_LENGTH;
        return dun_dnp4_error("Unexpected BLOB length.");
    }
    if (server->tag_algorithm != DUN_SETTINGS_TAG_HASH) {
        if (errstack_t *error = dun_tag_calculator_finish(server->calculator, server->store, log, &server->tag)) {
            return error;
        }
    } else {
        // The tag of the data can only come from the side that saw the data.
        const dun_blob_tag_t *offered = request->menu.tag;
        if (offered == nullptr) return dun_dnp4_error("Missing BLOB tag.");
        if (dun_blob_tag_get_length(offered) != server->tag_width) return dun_dnp4_error("Incorrect BLOB tag length.");
        dun_blob_tag_set(&server->tag, dun_blob_tag_get_data(offered), dun_blob_tag_get_length(offered));
    }
    server->store_state = DUN_DNP4_STORE_TAGGED;
    return nullptr;
}

// Stores one blocklet by its entry's code; advances nothing.
errstack_t *store_blocklet(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                           dun_dnp4_store_request_t *request, bool full_check, bool *wait) {
    dun_dnp4_menu_entry_t &entry = request->entries[request->position];
    dun_parsed_blocklet_t *blocklet = &request->menu.blocklets[request->position];
    if (entry.code == DUN_DNP4_ENTRY_MATCHED) {
        bool found = false;
        if (errstack_t *error = dun_dnp4_add_by_reference(server->store, blocklet, entry.value, &found, log)) {
            request->result = DUN_DNP4_RESULT_STORE_HASH;
            return error;
        }
        if (found) return nullptr;
        ++request->outstanding;
        entry = {DUN_DNP4_ENTRY_NEW, 0};
        if (errstack_t *error = retry(server, transaction, log,
                                      dun_dnp4_error("Replicating by hash failed. Requesting data."))) {
            return error;
        }
        *wait = true;   // the data now has to come
        return nullptr;
    }
    if (errstack_t *error = read_ahead(server, transaction, log, request)) return error;
    DunDnp4Checks &checks = *server->checks;
    const DunDnp4Checks::Slot *oldest = checks.oldest();
    // With nothing read, a run still coming in, or the oldest run with a worker while more
    // replies can be read, the session waits for more input.
    if (oldest == nullptr || checks.gathering() || checks.checked_elsewhere()) {
        *wait = true;
        return nullptr;
    }
    TRM_ASSERT(oldest->position == request->position && oldest->blocklet == blocklet, "Replies out of order.");
    --request->outstanding;
    // A worker expanded and hashed the bytes in full: the store need not hash them again.
    bool hashed = checks.finish_oldest();
    if (!hashed) {
        // Bytes that fail the check on receipt end the session as such; bytes that pass it and
        // still contradict their hash go to the store unhashed, which refuses them and cancels
        // the store.
        if (!dun_parsed_blocklet_verify(log, blocklet, server->signature, full_check)) {
            checks.release_oldest();
            return es_create(DUN_ERROR_CONNECTION_LOST, "Blocklet hash or CRC does not match contents.");
        }
    }
    auto add = hashed ? dun_handle_store_parsed_add_hashed : dun_handle_store_parsed_add;
    errstack_t *error = nullptr;
    switch (entry.code) {
        case DUN_DNP4_ENTRY_NEW:
        case DUN_DNP4_ENTRY_CORRUPT_COPY:
            error = add(server->store, log, blocklet, false);
            break;
        case DUN_DNP4_ENTRY_BUDGET_LIMITED:
            error = add(server->store, log, blocklet, true);
            break;
        default:
            TRM_ASSERT(false, "Impossible code path.");
    }
    checks.release_oldest();
    if (error != nullptr) request->result = DUN_DNP4_RESULT_STORE_DATA;
    return error;
}

// Stores the BLOB of a last menu under its tag.
errstack_t *finish_blob(dun_dnp4_menu_server_t *server, log_t *log, dun_dnp4_store_request_t *request) {
    if (server->store_state != DUN_DNP4_STORE_TAGGED) {
        if (errstack_t *error = tag_blob(server, log, request)) return error;
    }
    TRM_ASSERT(server->store_state == DUN_DNP4_STORE_TAGGED, "BLOB not tagged.");
    dun_handle_store_parsed_get_counts(server->store, server->counts);
    if (errstack_t *error = dun_handle_store_parsed_finish_tag(server->store, log, &server->tag)) {
        request->result = DUN_DNP4_RESULT_FINALISE;
        return error;
    }
    server->store_state = DUN_DNP4_STORE_STORED;
    server->stored = 1;
    return nullptr;
}

// Everything of the oldest menu from its position on; completion once it reached the end.
errstack_t *process_oldest(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                           dun_dnp4_store_request_t *request, bool full_check, bool *complete) {
    if (server->store == nullptr) {
        if (server->version <= 4) server->options.store.skip_compression = request->flag(DUN_DNP4_MENU_SKIP_COMPRESSION);
        if (errstack_t *error = open_parsed_store(server, log)) return error;
        // Data that passed no data filter: its new blocklets and the BLOB say so.
        if (server->version >= 5 ? server->options.store.skipped_filter
                                 : request->flag(DUN_DNP4_MENU_SKIPPED_FILTER)) {
            auto *engine = static_cast<dun_store_parsed_t *>(server->store->local_parsed_store);
            engine->options.filter_skipped = true;
            dun_store_parsed_set_blob_flag(engine, log, DUN_BLOB_FLAG_SKIPPED_FILTER, true);
        }
    }
    if (stitch_failed(server)) return dun_dnp4_error("An earlier stitch failed.");
    while (request->position < request->count()) {
        const uint64_t noted = dun_handle_store_parsed_get_length(server->store);
        bool wait = false;
        if (errstack_t *error = store_blocklet(server, transaction, log, request, full_check, &wait)) return error;
        if (wait) {
            if (request->entries[request->position].code == DUN_DNP4_ENTRY_MATCHED ||
                tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) == 0) {
                return nullptr;
            }
            continue;
        }
        const dun_parsed_blocklet_t &blocklet = request->menu.blocklets[request->position];
        if (server->tag_algorithm == DUN_SETTINGS_TAG_HASH_OF_HASHES) {
            dun_tag_calculator_add_blocklet(server->calculator, &blocklet.hash, blocklet.unfiltered_length, noted);
        }
        ++server->processed;
        server->pre_dedup += blocklet.input_length;
        if (ms_is_terminating()) return es_create(DUN_ERROR_TERMINATING, "Transaction has been canceled.");
        ++request->position;
    }
    if (request->flag(DUN_DNP4_MENU_TAG)) {
        if (errstack_t *error = tag_blob(server, log, request)) return error;
    }
    if (request->flag(DUN_DNP4_MENU_LAST)) {
        if (errstack_t *error = finish_blob(server, log, request)) return error;
    }
    *complete = true;
    return nullptr;
}

// The oldest menu's failure: its reply carries the error (and the menu's result text), and
// it is forgotten.
void fail_front(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log, errstack_t *error) {
    dun_dnp4_store_request_t *request = server->pending.front();
    server->pending.pop_front();
    if (!tr_has_error(transaction)) {
        if (request->result != DUN_DNP4_RESULT_OK) dun_dnp4_menu_result_push(error, request->result);
        errstack_t *sent = send_reply(transaction, log, request, false, error, nullptr, nullptr);
        if (sent != nullptr) es_destroy(sent);
    }
    forget(server, request);
}

// Stores what it can of the oldest menu and replies once it is complete or has failed.
errstack_t *process_front(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log, bool full_check) {
    dun_dnp4_store_request_t *request = server->pending.front();
    bool complete = false;
    errstack_t *error = process_oldest(server, transaction, log, request, full_check, &complete);
    if (error == nullptr && complete) {
        server->pending.pop_front();
        if (!tr_has_error(transaction)) {
            dun_statistics_operation_t statistics;
            dun_statistics_operation_initialise(&statistics);
            dun_handle_store_parsed_get_statistics(server->store, &statistics);
            if (server->observe != nullptr) dun_dnp4_observe_operation_statistics(server->observe, &statistics);
            const bool tagged = request->flag(DUN_DNP4_MENU_LAST) || request->flag(DUN_DNP4_MENU_TAG);
            error = send_reply(transaction, log, request, request->flag(DUN_DNP4_MENU_LAST), nullptr,
                               tagged ? &server->tag : nullptr, &statistics);
            if (error == nullptr) count_menu(server, log, request);
        }
        forget(server, request);
    } else if (error != nullptr) {
        fail_front(server, transaction, log, error);
    }
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------

errstack_t *dun_dnp4_menu_server_create(dun_session_handle_t *session, trm_observe_t *observe, log_t *log,
                                        uint32_t pending_limit, uint64_t data_buffer_size, uint32_t version,
                                        const dun_store_stream_options_t *options, dun_dnp4_menu_server_t **out) {
    *out = nullptr;
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    dun_tag_calculator_t *calculator = nullptr;
    if (errstack_t *error = dun_tag_calculator_create(settings, log, &calculator)) return error;
    auto *server = new dun_dnp4_menu_server_t{};
    server->head_guard = DUN_DNP4_MENU_SERVER_GUARD_HEAD;
    server->tail_guard = DUN_DNP4_MENU_SERVER_GUARD_TAIL;
    server->pending_limit = pending_limit;
    server->session = session;
    server->match = dun_dnp4_match_create(session);
    server->calculator = calculator;
    server->tag_algorithm = dun_tag_calculator_get_algorithm(calculator);
    // The protocol's stitches are written at once: nothing is deferred.
    if (server->tag_algorithm != DUN_SETTINGS_TAG_HASH) server->stitch_master = dun_stitch_master_create(session, 0, 1);
    server->data.resize(data_buffer_size);
    server->hash_width = dun_settings_get_hash_width(settings);
    server->tag_width = dun_session_handle_get_tag_length(session);
    server->in_flight.reserve(static_cast<size_t>(pending_limit) * DUN_DNP4_IN_FLIGHT_PER_MENU);
    server->observe = observe;
    dun_blob_tag_initialise(&server->tag, nullptr, 0);
    server->options = *options;
    server->version = version;
    server->signature = sg_create(dun_settings_get_hash_function(settings));
    *out = server;
    return nullptr;
}

void dun_dnp4_menu_server_check(const dun_dnp4_menu_server_t *server) {
    TRM_ASSERT(server != nullptr, "NULL menu server.");
    TRM_ASSERT(server->head_guard == DUN_DNP4_MENU_SERVER_GUARD_HEAD, "MAG1 menu server.");
    TRM_ASSERT(server->tail_guard == DUN_DNP4_MENU_SERVER_GUARD_TAIL, "MAG2 menu server.");
}

errstack_t *dun_dnp4_menu_server_step(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                                      bool full_check) {
    dun_dnp4_menu_server_check(server);
    errstack_t *error = nullptr;
    const uint64_t cancels = server->cancels;
    while (error == nullptr && server->pending.size() < server->pending_limit &&
           tr_available(transaction, DUN_DNP4_CHANNEL_MENU) > 0) {
        uint32_t command = 0;
        uint32_t length = 0;
        error = dun_dnp4_read_header(transaction, DUN_DNP4_CHANNEL_MENU, &command, &length);
        if (error != nullptr) break;
        switch (command) {
            case DUN_DNP4_MENU_REQUEST_V2:
            case DUN_DNP4_MENU_REQUEST:
                error = read_menu(server, transaction, log, command, length);
                break;
            case DUN_DNP4_CANCEL:
                error = read_cancel(server, transaction, log, length);
                break;
            case DUN_DNP4_STITCH_REQUEST:
                error = read_stitch(server, transaction, log, length);
                break;
            default:
                error = dun_dnp4_error("Unexpected command received.");
                break;
        }
        // After a cancel the session has nothing more to read.
        if (server->cancels != cancels) return error;
        if (error == nullptr && ms_is_terminating()) error = es_create(DUN_ERROR_TERMINATING,
                                                                       "Transaction has been canceled.");
    }
    if (error == nullptr) error = dun_dnp4_menu_server_process(server, transaction, log, full_check);
    if (error == nullptr || tr_has_error(transaction)) return error;
    const int32_t code = es_get_code(error);
    if (code == DUN_ERROR_CONNECTION_LOST || code == DUN_ERROR_PROTOCOL) return error;
    // A terminating process waits for no cancel, which the peer sends only once a reply has told
    // it of the failure and which could hold the process for the whole wait: the session ends
    // its transfer instead (dun_dnp4_session_run).
    if (ms_is_terminating()) return error;

    // The peer learns of the failure from a reply and answers with a cancel; until then
    // whatever it still sends is read and dropped. The wait for it is cut into rounds so that
    // a termination meanwhile ends it.
    errstack_t *drained = nullptr;
    uint64_t silent_since = dt_monotonic_ms();
    while (drained == nullptr && server->cancels == cancels) {
        if (tr_available(transaction, DUN_DNP4_CHANNEL_MENU) == 0 &&
            tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) == 0) {
            if (tr_eot_received(transaction) || tr_channel_ended(transaction, DUN_DNP4_CHANNEL_MENU)) {
                drained = dun_dnp4_error("Unexpected EOC");
                break;
            }
            if (ms_is_terminating()) break;
            const uint64_t silent = dt_monotonic_ms() - silent_since;
            if (silent >= uint64_t{DUN_DNP4_CANCEL_WAIT_SECONDS} * 1000) {
                drained = dun_dnp4_error("Timeout waiting for cancel request.");
                break;
            }
            const uint64_t left = uint64_t{DUN_DNP4_CANCEL_WAIT_SECONDS} * 1000 - silent;
            bool ready = false;
            drained = tr_wait_input(transaction, static_cast<int64_t>(std::min(left, kDrainRoundMs)) * 1000, &ready);
            if (ready) silent_since = dt_monotonic_ms();
            continue;
        }
        if (tr_available(transaction, DUN_DNP4_CHANNEL_MENU) > 0) {
            uint32_t command = 0;
            uint32_t length = 0;
            drained = dun_dnp4_read_header(transaction, DUN_DNP4_CHANNEL_MENU, &command, &length);
            if (drained != nullptr) break;
            if (command == DUN_DNP4_MENU_REQUEST || command == DUN_DNP4_MENU_REQUEST_V2) {
                dun_dnp4_menu_request_t dropped;
                dun_dnp4_menu_request_initialise(&dropped);
                drained = dun_dnp4_menu_request_read(transaction, DUN_DNP4_CHANNEL_MENU, command, length, log, &dropped);
                dun_dnp4_menu_request_clear(&dropped);
            } else if (command == DUN_DNP4_CANCEL) {
                drained = read_cancel(server, transaction, log, length);
            } else {
                drained = dun_dnp4_error("Unexpected command received.");
            }
        }
        const uint64_t waiting = tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET);
        if (waiting > 0) tr_skip(transaction, DUN_DNP4_CHANNEL_BLOCKLET, waiting);
    }
    return es_keep_first(error, drained);
}

errstack_t *dun_dnp4_menu_server_process(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                                         bool full_check) {
    dun_dnp4_menu_server_check(server);
    if (server->pending.empty()) {
        // Blocklet replies come only for blocklets a pending menu asked for.
        if (tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) > 0)
            return dun_dnp4_error("Unexpected command received.");
        return nullptr;
    }
    errstack_t *error = process_front(server, transaction, log, full_check);
    if (server->store != nullptr && !dun_handle_store_parsed_is_ended(server->store)) {
        errstack_t *flushed = dun_handle_store_parsed_flush(server->store, log);
        if (flushed != nullptr && error == nullptr) {
            // The store checks blocklets after taking them: what it found wrong fails the next
            // menu, whose reply the peer waits for. With none pending the store, failed for
            // good, fails the next menu itself.
            if (server->pending.empty()) {
                es_destroy(flushed);
            } else {
                server->pending.front()->result = DUN_DNP4_RESULT_STORE_DATA;
                fail_front(server, transaction, log, flushed);
                error = flushed;
            }
        } else {
            error = es_keep_first(error, flushed);
        }
    }
    return error;
}

void dun_dnp4_menu_server_forget(dun_dnp4_menu_server_t *server, const dun_dnp4_store_request_t *request) {
    // Only the keys that entered the table leave it: a later offer of the same blocklet did
    // not enter, and the earlier menu may still be pending.
    for (uint64_t i = 0; i < request->count(); ++i) {
        if (request->entered[i] != 0) server->in_flight.erase(key_of(request->menu.blocklets[i]));
    }
}

bool dun_dnp4_menu_server_next_is_matched(const dun_dnp4_menu_server_t *server) {
    dun_dnp4_menu_server_check(server);
    if (server->pending.empty()) return false;
    const dun_dnp4_store_request_t *request = server->pending.front();
    // A menu at its end still has its completion to do, which needs no data either; nor does a
    // blocklet whose reply was read ahead, unless a run of replies is still being gathered or
    // more replies can be read while a worker checks it.
    if (request->position >= request->count()) return true;
    if (request->entries[request->position].code == DUN_DNP4_ENTRY_MATCHED) return true;
    const DunDnp4Checks::Slot *oldest = server->checks != nullptr ? server->checks->oldest() : nullptr;
    return oldest != nullptr && oldest->menu == request && oldest->position == request->position &&
           !server->checks->gathering() && !server->checks->checked_elsewhere();
}

errstack_t *dun_dnp4_menu_server_cancel(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log) {
    dun_dnp4_menu_server_check(server);
    DUN_LOG(log, 4, "DNP server cancelled.");
    drop_pending(server);
    errstack_t *error = dun_dnp4_write_cancel_reply(transaction, DUN_DNP4_CHANNEL_MENU);
    ++server->cancels;
    return error;
}

errstack_t *dun_dnp4_menu_server_reset(dun_dnp4_menu_server_t *server, log_t *log) {
    dun_dnp4_menu_server_check(server);
    drop_pending(server);
    if (server->stitch_master != nullptr && !dun_stitch_master_is_cancelled(server->stitch_master) &&
        !dun_stitch_master_is_flushed(server->stitch_master)) {
        dun_stitch_master_cancel(server->stitch_master);
    }
    errstack_t *error = nullptr;
    if (server->store != nullptr) {
        // A session that did not store its BLOB leaves nothing of it behind.
        if (!dun_handle_store_parsed_is_ended(server->store)) error = dun_handle_store_parsed_cancel(server->store, log);
        error = es_keep_first(error, dun_handle_store_parsed_destroy(server->store));
        server->store = nullptr;
    }
    return error;
}

void dun_dnp4_menu_server_destroy(dun_dnp4_menu_server_t *server, log_t *log) {
    if (server == nullptr) return;
    dun_dnp4_menu_server_check(server);
    TRM_ASSERT(server->store == nullptr, "Store parsed not NULL");
    TRM_ASSERT(server->pending.empty(), "Queue not empty");
    dun_dnp4_match_destroy(server->match);
    if (server->pages_prepared) dun_cluster_body_prepare_stop();
    dun_stitch_master_destroy(server->stitch_master, log);
    sg_destroy(server->signature);
    dun_tag_calculator_destroy(server->calculator);
    server->head_guard = ~DUN_DNP4_MENU_SERVER_GUARD_HEAD;
    server->tail_guard = ~DUN_DNP4_MENU_SERVER_GUARD_TAIL;
    delete server;
}

errstack_t *dun_dnp4_menu_server_observe_total(void *context, char *buffer) {
    const auto *server = static_cast<const dun_dnp4_menu_server_t *>(context);
    snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(server->pre_dedup.load()));
    return nullptr;
}

const dun_blob_tag_t *dun_dnp4_menu_server_get_tag(const dun_dnp4_menu_server_t *server) {
    dun_dnp4_menu_server_check(server);
    return server->store_state >= DUN_DNP4_STORE_TAGGED ? &server->tag : nullptr;
}

bool dun_dnp4_menu_server_is_done(const dun_dnp4_menu_server_t *server) {
    dun_dnp4_menu_server_check(server);
    return server->stored != 0 || server->cancels != 0;
}

bool dun_dnp4_menu_server_has_room(const dun_dnp4_menu_server_t *server) {
    return server->pending.size() < server->pending_limit;
}

uint64_t dun_dnp4_menu_server_get_pre_dedup_bytes(const dun_dnp4_menu_server_t *server) {
    return server->pre_dedup.load();
}
uint64_t dun_dnp4_menu_server_get_requested(const dun_dnp4_menu_server_t *server) { return server->requested; }
uint32_t dun_dnp4_menu_server_get_stream_state(const dun_dnp4_menu_server_t *server) { return server->stream_state; }

// ---------------------------------------------------------------------------------------

errstack_t *dun_dnp4_store_request_send(dun_dnp4_store_request_t *request, uint32_t version,
                                        transaction_t *transaction, log_t *log, uint64_t *count) {
    check_request(request);
    *count = 0;
    if (unmatched_from(request, request->position) == 0) return nullptr;
    return dun_dnp4_blocklet_request_write(transaction, DUN_DNP4_CHANNEL_BLOCKLET, version, false,
                                           request->flag(DUN_DNP4_MENU_COMPRESSED_ENABLED), request->menu.tag,
                                           request->menu.blocklets, request->entries.data(), request->count(),
                                           request->position, log, count);
}

void dun_dnp4_store_request_destroy(dun_dnp4_store_request_t *request) {
    if (request == nullptr) return;
    check_request(request);
    dun_dnp4_menu_request_clear(&request->menu);
    request->head_guard = DUN_DNP4_STORE_REQUEST_DEAD;
    request->tail_guard = DUN_DNP4_STORE_REQUEST_DEAD;
    delete request;
}

void dun_dnp4_menu_result_push(errstack_t *error, int32_t code) {
    const char *text = nullptr;
    switch (code) {
        case DUN_DNP4_RESULT_NONE:
            TRM_ASSERT(false, "Parsing \"None\" menu result");
            return;
        case DUN_DNP4_RESULT_OK:
            return;
        case DUN_DNP4_RESULT_STORE_DATA: text = "Unable to store data."; break;
        case DUN_DNP4_RESULT_STORE_HASH: text = "Unable to store hash."; break;
        case DUN_DNP4_RESULT_RETRIEVE: text = "Unable to retrieve blocklet."; break;
        case DUN_DNP4_RESULT_PROTOCOL: text = "Protocol error."; break;
        case DUN_DNP4_RESULT_LENGTH: text = "Unexpected BLOB length."; break;
        case DUN_DNP4_RESULT_FINALISE: text = "Unable to finalise BLOB."; break;
        default:
            TRM_ASSERT(false, "Parsing \"Unknown\" menu result");
            return;
    }
    TRM_ASSERT(error != nullptr, "Cannot push to empty stack");
    es_push(error, "%s", text);
}
