// dunmere/lib/dun_dnp4_client.cpp: the DNP4 client stream. The buffer keeps the bytes the
// parser has not cut yet; each write appends to it, cuts, offers the blocklets menu by menu,
// and moves the uncut tail to the front once no menu is in flight, so that equal writes
// settle on one allocation and no blocklet is copied unless the server asks for it. While
// the exchange thread finishes the last menu of a write, the next write's bytes go behind
// the tail when they fit (cut there, with the menu's blocklets left in place); when they do
// not, the tail and they go to a second buffer, and the two take turns. The second buffer
// holds at most the stream's spare limit: a write that would need more waits for the menu in
// flight and goes behind the tail in the one buffer. Both buffers grow with some room to
// spare, so that writes of one size settle on one allocation each whatever the tail; a
// finished stream leaves them to the next stream on its connection, and they are mapped from
// the system, so that they go back to it with the connection instead of staying with the
// heap, where buffers of other sizes would not fit them again.
//
// A caller that hands its buffer over has its bytes cut where they lie: the uncut tail of the
// write before goes into the headroom in front of them, and the memory goes back to the
// caller once it is neither the buffer nor what the menu in flight points into. A write that
// copies after such a one first brings the tail back into the stream's own buffer.
//
// A blocklet request is answered through a ring of slots, each with a compressed block of
// the store's largest blocklet: workers take the request's blocklets in order, each into
// the slot of its position, as long as the caller has written the reply that used that slot
// before; the caller writes reply k as soon as slot k is ready. Nothing is allocated per
// blocklet, and the memory stays bounded by the ring whatever the request's size.
#include "dunmere/lib/dun_dnp4_client.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/trm_work_ring.h"

struct dun_dnp4_compressor {
    struct Slot {
        dun_parsed_blocklet_t blocklet;
        uint32_t compression = 0;
        uint32_t header_kind = 0;
        block_t *output = nullptr;
        errstack_t *error = nullptr;
    };

    std::vector<block_t *> working;   // each worker's prefixed form of the blocklet it compresses
    // The request being served (the caller's thread only): its blocklets are
    // menu[wanted[0 .. jobs - 1]], and `next` the first not yet in the ring.
    const dun_parsed_blocklet_t *menu = nullptr;
    const uint64_t *wanted = nullptr;
    uint64_t jobs = 0;
    uint64_t next = 0;
    uint64_t replied = 0;   // blocklets whose reply has gone
    uint32_t compression = 0;
    uint32_t header_kind = 0;
    block_t *caller_working = nullptr;    // the caller's own, when it compresses beside the workers
    std::atomic<bool> cancelled{false};   // the request ended early: what is left is not compressed
    trm::WorkRing<Slot> ring;

    explicit dun_dnp4_compressor(size_t slots);
};

// The exchange thread: it finishes the menu handed to it (its requests and its reply) while
// the caller's thread goes on with the next write; the caller waits for it before it touches
// the connection or the bytes the menu points at.
struct dun_dnp4_exchange {
    std::mutex mutex;
    std::condition_variable wake;   // the thread: a menu handed over, or the end
    std::condition_variable done;   // the caller: the menu handed over is finished
    trm_thread_t *thread = nullptr;
    dun_dnp4_client_t *stream = nullptr;
    uint64_t handed = 0;            // menus handed over
    uint64_t finished = 0;          // menus finished
    bool stopping = false;
    dun_blob_tag_t *snapshot = nullptr;     // the running tag as the menu went out
    errstack_t *error = nullptr;            // the first error of a menu, for the caller
    dun_statistics_operation_t statistics;  // the last counters a reply carried

    dun_dnp4_exchange() { dun_statistics_operation_initialise(&statistics); }
};

// The feeder thread: it cuts and offers the handed writes (dun_dnp4_client_write_handed) one
// at a time while the caller's thread goes on and fills the next buffer. The caller hands a
// write over once the one before is done, and waits for it before anything else touches the
// stream. Memory the stream gives back while the feeder works waits here for the caller's
// thread, which gives it back: the owner of the memory sees one thread.
struct dun_dnp4_feeder {
    std::mutex mutex;
    std::condition_variable wake;   // the thread: a write handed over, or the end
    std::condition_variable done;   // the caller: the write handed over is done
    trm_thread_t *thread = nullptr;
    dun_dnp4_client_t *stream = nullptr;
    bool busy = false;              // a write handed over and not done
    bool stopping = false;
    dun_handed_memory_t memory{};   // the write handed over
    uint64_t headroom = 0;
    uint64_t length = 0;
    errstack_t *error = nullptr;    // the first error of a write, for the caller
    std::vector<dun_handed_memory_t> returned;   // memory to give back on the caller's thread

    dun_dnp4_feeder() { returned.reserve(16); }
};

namespace {

constexpr char kVersionPrefix[] = "DNP4Server_V";
constexpr uint64_t kMenuArrayMinimum = 1024;
constexpr uint64_t kSlotsPerWorker = 16;
constexpr uint64_t kReplyGatherBytes = 0x40000;   // a blocklet request's replies, written this much at a time

// A buffer that must hold `needed` bytes is made a sixteenth larger: the uncut tail in front
// of a write varies from write to write by less than a blocklet.
uint64_t buffer_size_for(uint64_t needed) { return needed + needed / 16; }

uint8_t *buffer_alloc(uint64_t size) { return static_cast<uint8_t *>(trm_mem_try_alloc_mapped(size)); }

// The buffers the last stream on the connection left: the larger becomes the buffer when it
// holds `initial` bytes (else a new one is made), the other the spare. False when no buffer
// could be made.
bool take_parked_buffers(dun_dnp4_client_t *stream, uint64_t initial) {
    dun_client_t *client = stream->client;
    uint8_t *kept[2] = {static_cast<uint8_t *>(client->parked_buffers[0]),
                        static_cast<uint8_t *>(client->parked_buffers[1])};
    uint64_t sizes[2] = {client->parked_sizes[0], client->parked_sizes[1]};
    client->parked_buffers[0] = client->parked_buffers[1] = nullptr;
    client->parked_sizes[0] = client->parked_sizes[1] = 0;
    if (sizes[1] > sizes[0]) {
        std::swap(kept[0], kept[1]);
        std::swap(sizes[0], sizes[1]);
    }
    if (kept[0] != nullptr && sizes[0] >= initial) {
        stream->buffer = kept[0];
        stream->capacity = sizes[0];
    } else {
        if (kept[0] != nullptr) trm_mem_free(kept[0]);
        stream->buffer = buffer_alloc(initial);
        stream->capacity = initial;
    }
    stream->spare = kept[1];
    stream->spare_capacity = sizes[1];
    return stream->buffer != nullptr;
}

// The stream's buffers stay with the connection for its next stream, so that a backup of
// many BLOBs maps and faults in its buffers once.
void park_buffers(dun_dnp4_client_t *stream) {
    dun_client_t *client = stream->client;
    uint8_t *buffers[2] = {stream->buffer, stream->spare};
    const uint64_t sizes[2] = {stream->capacity, stream->spare_capacity};
    for (int i = 0; i < 2; ++i) {
        if (client->parked_buffers[i] != nullptr) trm_mem_free(client->parked_buffers[i]);
        client->parked_buffers[i] = buffers[i];
        client->parked_sizes[i] = buffers[i] != nullptr ? sizes[i] : 0;
    }
    stream->buffer = stream->spare = nullptr;
}

// A requested blocklet as it goes out: compressed into `output` when that pays, otherwise
// marked incompressible. A blocklet longer than the blocks were sized for (the store's
// maximum) goes as it is. Touches nothing shared: the workers run it.
errstack_t *prepare_blocklet(dun_parsed_blocklet_t *record, uint32_t compression, uint32_t header_kind,
                             block_t *working, block_t *output) {
    if (compression != 0 &&
        record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES + COMPRESS_HEADER_BYTES <= block_get_length(output)) {
        return dun_parsed_blocklet_compress(record, compression, header_kind, working, output, nullptr);
    }
    record->flags |= DUN_PARSED_BLOCKLET_INCOMPRESSIBLE;
    return nullptr;
}

}  // namespace

// The ring's slots take the request's blocklets in order, each as the reply of the one before
// its slot has gone. Workers sleeping while the replies are written are woken together once
// half the ring waits, so that each wake-up gives them several blocklets to compress. A
// worker's failure stays in its slot, for the caller to return when it comes to the slot.
dun_dnp4_compressor::dun_dnp4_compressor(size_t slots)
    : ring(slots, [this](Slot &slot, bool, unsigned thread) {
          if (!cancelled.load(std::memory_order_relaxed)) {
              block_t *own = thread == trm::WorkRing<Slot>::kHelper ? caller_working : working[thread];
              slot.error = prepare_blocklet(&slot.blocklet, slot.compression, slot.header_kind, own, slot.output);
          }
          return false;
      }) {
    ring.set_wake_batch(slots / 2);
}

namespace {

void compressor_destroy(dun_dnp4_compressor *c) {
    c->ring.stop_and_join();
    for (block_t *working : c->working) block_destroy(working);
    c->ring.each_slot([](dun_dnp4_compressor::Slot &slot) {
        if (slot.output != nullptr) block_destroy(slot.output);
        if (slot.error != nullptr) es_destroy(slot.error);
    });
    delete c;
}

// Workers and their slots, sized like the stream's own work blocks; NULL when no thread could
// be started (the caller's thread compresses then).
dun_dnp4_compressor *compressor_create(const dun_dnp4_client_t *stream, uint32_t threads) {
    auto *c = new dun_dnp4_compressor(threads * kSlotsPerWorker);
    c->working.resize(threads);
    for (block_t *&working : c->working) working = block_create_alloc(block_get_length(stream->work_block));
    c->ring.each_slot([stream](dun_dnp4_compressor::Slot &slot) {
        slot.output = block_create_alloc(block_get_length(stream->compressed_block));
    });
    // Started as the package's own threads are: their stacks, and a thread record each.
    if (c->ring.start(threads, "dnp4_compress_", TRM_THREAD_STACK_SIZE, true) == 0) {
        compressor_destroy(c);
        return nullptr;
    }
    return c;
}

// The next blocklet of the request into the ring, behind the others.
void compressor_submit_next(dun_dnp4_compressor *c) {
    dun_dnp4_compressor::Slot *slot = c->ring.reserve();
    slot->blocklet = c->menu[c->wanted[c->next++]];
    slot->compression = c->compression;
    slot->header_kind = c->header_kind;
    c->ring.submit_helped();
}

// Hands a request's blocklets to the workers, as many as the ring holds.
void compressor_start(dun_dnp4_compressor *c, const dun_dnp4_client_t *stream, uint64_t jobs) {
    c->menu = stream->flight;
    c->wanted = stream->wanted;
    c->compression = stream->compression;
    c->header_kind = stream->header_kind;
    c->caller_working = stream->work_block;
    c->next = c->replied = 0;
    c->jobs = jobs;
    // Each request from the first slot: requests shorter than the ring touch only the output
    // blocks of their first slots.
    c->ring.rewind();
    while (c->next < c->jobs && !c->ring.full()) compressor_submit_next(c);
}

// The request's blocklet `job` once prepared. The thread that writes the replies prepares
// blocklets too: `job` when no worker has taken it yet, and while a worker prepares it, the
// next one waiting, rather than sleep until a worker wakes it for each blocklet. It waits only
// when the workers hold every blocklet it could take. An error of a worker is the caller's to
// return.
errstack_t *compressor_take(dun_dnp4_compressor *c, uint64_t job, dun_parsed_blocklet_t **record) {
    TRM_ASSERT(job == c->replied, "DNP4 blocklet %llu taken out of order.", (unsigned long long)job);
    dun_dnp4_compressor::Slot *slot = c->ring.wait_oldest_helping();
    TRM_ASSERT(slot != nullptr, "DNP4 blocklet %llu not in the ring.", (unsigned long long)job);
    errstack_t *error = slot->error;
    slot->error = nullptr;
    *record = &slot->blocklet;
    return error;
}

// The reply of the oldest blocklet has gone: its slot takes the next one.
void compressor_release(dun_dnp4_compressor *c) {
    c->ring.release();
    c->replied++;
    if (c->next < c->jobs) compressor_submit_next(c);
}

// Ends the request, also when the caller stopped early: no blocklet of it is compressed any
// more, and the ones being compressed are waited for before the menu or the buffer may change.
void compressor_finish(dun_dnp4_compressor *c) {
    c->cancelled.store(true, std::memory_order_relaxed);
    while (dun_dnp4_compressor::Slot *slot = c->ring.wait_oldest_helping()) {
        if (slot->error != nullptr) es_destroy(slot->error);
        slot->error = nullptr;
        c->ring.release();
    }
    c->cancelled.store(false, std::memory_order_relaxed);
    c->jobs = c->next = c->replied = 0;
}

errstack_t *unexpected_tag() { return es_create(DUN_DNP4_ERROR, "Unexpected BLOB tag."); }

// Ends a thread of the stream (the exchange or the feeder) once its work in hand is done.
template <typename Worker>
void stop_worker(Worker *w) {
    {
        std::lock_guard<std::mutex> hold(w->mutex);
        w->stopping = true;
    }
    w->wake.notify_all();
    if (w->thread != nullptr) trm_thread_join(w->thread);
}

// A thread of the stream in `slot`, started with its first use; NULL when it cannot start
// (`threads` then becomes 0, and the caller's thread does its work).
template <typename Worker>
Worker *started_worker(dun_dnp4_client_t *stream, Worker *&slot, uint32_t &threads, void (*work)(void *),
                       const char *name, void (*destroy)(Worker *)) {
    if (slot == nullptr && threads > 0) {
        auto *w = new Worker;
        w->stream = stream;
        w->thread = trm_thread_create(work, w, "%s", name);
        if (w->thread == nullptr) {
            destroy(w);
            threads = 0;
            return nullptr;
        }
        slot = w;
    }
    return slot;
}

transaction_t *transaction_of(const dun_dnp4_client_t *stream) { return dun_client_get_connection(stream->client); }

// One parcel of input, or nothing when the process is told to terminate (*arrived false).
// Once the peer's end of transaction is in, nothing more can come: no wait then.
errstack_t *wait_input(transaction_t *transaction, bool *arrived) {
    *arrived = false;
    if (tr_eot_received(transaction)) return nullptr;
    return tr_wait_input(transaction, -1, arrived);
}

// Bytes waiting on the channel, or its end (a peer that ends a channel it must still use
// leaves the readers to report the short command).
bool channel_has_input(transaction_t *transaction, uint32_t channel) {
    return tr_available(transaction, channel) > 0 || tr_channel_ended(transaction, channel);
}

errstack_t *terminated() {
    errstack_t *error = dun_error_set_code_10017();
    return error != nullptr ? error : es_create(DUN_ERROR_TERMINATING, "DNP4 stream stopped waiting for the server.");
}

// The tag of the running signature, tag-width bytes of it.
dun_blob_tag_t *running_tag(const dun_dnp4_client_t *stream) {
    if (stream->signature == nullptr) return nullptr;
    const uint64_t width = std::min<uint64_t>(stream->tag_width, sg_width(stream->signature));
    return dun_blob_tag_create(sg_final_result(stream->signature), width);
}

// Whether the function can compress blocklets here.
bool usable_compression(int64_t function) {
    return function >= 1 && function <= COMPRESS_HIGHEST && compress_type_is_usable(static_cast<uint32_t>(function));
}

void choose_compression(dun_dnp4_client_t *stream, const dun_settings_t *settings, bool skip_source_compression) {
    stream->compression = 0;
    const int64_t function = dun_settings_get_integer(settings, DUN_SETTING_CompressionFunction);
    // Only the forms 2 and 3 of the compression header exist; a server that names another form
    // (or none, in a short configuration) gets its blocklets uncompressed.
    if (stream->header_kind != 2 && stream->header_kind != 3) return;
    if (stream->skip_compression || skip_source_compression || function == 0) return;
    if (dun_settings_get_integer(settings, DUN_SETTING_ClusterRunSize) != 0) return;
    if (usable_compression(function)) {
        stream->compression = static_cast<uint32_t>(function);
    } else if ((dun_client_get_compression_set(stream->client) & (uint64_t{1} << COMPRESS_LZ_JB)) != 0) {
        stream->compression = COMPRESS_LZ_JB;
    }
    if (stream->compression == 0) return;
    const uint64_t work = compress_header_length(stream->header_kind) +
                          static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
    stream->work_block = block_create_alloc(work);
    stream->compressed_block = block_create_alloc(work + DUN_PARSED_BLOCKLET_PREFIX_BYTES);
}

bool menu_append(dun_dnp4_client_t *stream, const dun_parsed_blocklet_t &blocklet) {
    if (stream->menu_fill == stream->menu_capacity) {
        const uint64_t grown = stream->menu_capacity * 2;
        if (!trm_mem_try_realloc(&stream->menu, grown * sizeof(dun_parsed_blocklet_t))) return false;
        stream->menu_capacity = grown;
    }
    stream->menu[stream->menu_fill++] = blocklet;
    return true;
}

errstack_t *exchange_wait(dun_dnp4_client_t *stream);

// Memory goes back to its owner on the caller's thread: while the feeder works (it drives the
// stream only then), through the feeder, whose caller gives it back at its next call.
void give_back(dun_dnp4_client_t *stream, dun_handed_memory_t *handed) {
    if (handed->memory == nullptr) return;
    const dun_handed_memory_t taken = *handed;
    *handed = {};
    if (dun_dnp4_feeder *f = stream->feeder) {
        std::lock_guard<std::mutex> hold(f->mutex);
        if (f->busy) {
            f->returned.push_back(taken);
            return;
        }
    }
    taken.release(taken.memory, taken.user);
}

// The error path of a write: the server hears why (unless the link is gone or the server
// itself found the menus inconsistent) and the stream fails. A menu in flight is finished
// first; the first error is the one returned.
errstack_t *fail_write(dun_dnp4_client_t *stream, errstack_t *error) {
    error = es_keep_first(error, exchange_wait(stream));
    transaction_t *transaction = transaction_of(stream);
    const int32_t code = es_get_code(error);
    if (!tr_has_error(transaction) && code != DUN_ERROR_CONNECTION_LOST && code != DUN_ERROR_PROTOCOL) {
        if (errstack_t *cancel = dun_dnp4_send_cancel(transaction, error)) es_destroy(cancel);
    }
    stream->menu_fill = 0;
    stream->state = DUN_DNP4_CLIENT_FAILED;
    return error;
}

// Menu indexes of the requested blocklets, in request order. A request asks in menu order, so
// one pass over the menu serves it: each match is sought after the one before it, and a hash
// not found after it is skipped. Each request starts its pass at the menu's beginning: when a
// blocklet the server had matched is gone as it refers to it, the server asks again from that
// blocklet on, before what it asked for first.
errstack_t *match_request(dun_dnp4_client_t *stream, const dun_dnp4_blocklet_request_t &request, uint64_t *matched) {
    *matched = 0;
    uint64_t cursor = 0;
    if (request.count > stream->wanted_capacity) {
        if (!trm_mem_try_realloc(&stream->wanted, request.count * sizeof(uint64_t))) {
            return dun_error_out_of_memory("7A4C19E2", false, request.count * sizeof(uint64_t));
        }
        stream->wanted_capacity = request.count;
    }
    for (uint64_t r = 0; r < request.count; ++r) {
        const dun_blocklet_hash_t *hash = &request.blocklets[r].hash;
        for (uint64_t i = cursor; i < stream->flight_fill; ++i) {
            if (dun_blocklet_hash_equal(&stream->flight[i].hash, hash)) {
                stream->wanted[(*matched)++] = i;
                cursor = i + 1;
                break;
            }
        }
    }
    return nullptr;
}

bool compresses(const dun_dnp4_client_t *stream) { return stream->compression != 0 && !stream->skip_compression; }

// The workers, started at the first request that has blocklets to compress.
dun_dnp4_compressor *compressor_of(dun_dnp4_client_t *stream) {
    if (stream->compressor == nullptr && compresses(stream) && stream->compression_threads > 0) {
        stream->compressor = compressor_create(stream, stream->compression_threads);
        // Without threads the caller's thread does the work, as it does with none asked for.
        if (stream->compressor == nullptr) stream->compression_threads = 0;
    }
    return compresses(stream) ? stream->compressor : nullptr;
}

// Answers one blocklet request from the menu in flight: the replies go in request order,
// each as soon as its blocklet is ready.
errstack_t *serve_request(dun_dnp4_client_t *stream) {
    transaction_t *transaction = transaction_of(stream);
    dun_dnp4_blocklet_request_t request{};
    errstack_t *error = dun_dnp4_blocklet_request_read(transaction, DUN_DNP4_CHANNEL_BLOCKLET, stream->log, &request);
    if (error != nullptr) return error;
    stream->blocklet_requests++;
    stream->requested += request.count;
    uint64_t matched = 0;
    error = match_request(stream, request, &matched);
    dun_dnp4_compressor *workers = matched > 0 && error == nullptr ? compressor_of(stream) : nullptr;
    if (workers != nullptr) compressor_start(workers, stream, matched);
    // The replies' parcels go out a few together (the flush below writes the rest): one
    // system call for several of them.
    if (error == nullptr && matched > 0) error = tr_set_send_gather(transaction, kReplyGatherBytes);
    dun_dnp4_blocklet_reply_t reply{};
    reply.flags = dun_dnp4_blocklet_reply_flags(request.bit0 != 0, request.bit1 != 0);
    for (uint64_t k = 0; k < matched && error == nullptr; ++k) {
        dun_parsed_blocklet_t own;
        dun_parsed_blocklet_t *record = &own;
        if (workers != nullptr) {
            error = compressor_take(workers, k, &record);
        } else {
            own = stream->flight[stream->wanted[k]];
            error = prepare_blocklet(&own, compresses(stream) ? stream->compression : 0, stream->header_kind,
                                     stream->work_block, stream->compressed_block);
        }
        if (error != nullptr) break;
        reply.blocklet = record;
        error = dun_dnp4_blocklet_reply_write(transaction, DUN_DNP4_CHANNEL_BLOCKLET, stream->version, &reply, nullptr,
                                              stream->log);
        if (error == nullptr) stream->blocklet_replies++;
        if (workers != nullptr) compressor_release(workers);
    }
    if (workers != nullptr) compressor_finish(workers);
    if (error == nullptr && request.count > 0) error = tr_flush_e(transaction, DUN_DNP4_CHANNEL_BLOCKLET);
    if (matched > 0) error = es_keep_first(error, tr_set_send_gather(transaction, 0));
    dun_dnp4_blocklet_request_clear(&request);
    return error;
}

// Serves blocklet requests until the menu reply is next.
errstack_t *serve_requests(dun_dnp4_client_t *stream) {
    transaction_t *transaction = transaction_of(stream);
    for (;;) {
        if (!channel_has_input(transaction, DUN_DNP4_CHANNEL_BLOCKLET) &&
            !channel_has_input(transaction, DUN_DNP4_CHANNEL_MENU)) {
            bool arrived = false;
            if (errstack_t *error = wait_input(transaction, &arrived)) return error;
            if (!arrived && !tr_eot_received(transaction)) return terminated();
        }
        if (tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) == 0) return nullptr;
        if (errstack_t *error = serve_request(stream)) return error;
    }
}

// Keeps, checks or makes the stream's tag from a menu reply. `own` is the running tag as the
// menu went out (NULL without a signature).
errstack_t *check_tag(dun_dnp4_client_t *stream, dun_dnp4_menu_reply_t *reply, bool tag_menu,
                      const dun_blob_tag_t *own) {
    if (reply->tag != nullptr) {
        // The tag is copied out at its width: another width is no tag of this store.
        if (dun_blob_tag_get_length(reply->tag) != stream->tag_width) return unexpected_tag();
        if (stream->tag != nullptr) return dun_blob_tag_equal(stream->tag, reply->tag) ? nullptr : unexpected_tag();
        // A hash of hashes is known here as well as there; a stitch adds blocklets this stream
        // never saw, and the other kinds are not computed from the menus.
        if (stream->tag_kind == DUN_SETTINGS_TAG_HASH_OF_HASHES && !stream->stitched && own != nullptr &&
            !dun_blob_tag_equal(own, reply->tag)) {
            return unexpected_tag();
        }
        stream->tag = reply->tag;
        reply->tag = nullptr;
        return nullptr;
    }
    if ((tag_menu || reply->last) && stream->tag == nullptr) {
        if (own == nullptr) return unexpected_tag();
        stream->tag = dun_blob_tag_create(dun_blob_tag_get_data(own), dun_blob_tag_get_length(own));
    }
    return nullptr;
}

// The requests and the reply of the menu in flight; `own` (the running tag as the menu went
// out) is the stream's to free. The reply's counters go to `statistics`.
errstack_t *complete_menu(dun_dnp4_client_t *stream, bool tag_menu, dun_blob_tag_t *own,
                          dun_statistics_operation_t *statistics) {
    transaction_t *transaction = transaction_of(stream);
    errstack_t *error = serve_requests(stream);
    dun_dnp4_menu_reply_t reply;
    dun_dnp4_menu_reply_initialise(&reply);
    if (error == nullptr) error = dun_dnp4_menu_reply_read(transaction, DUN_DNP4_CHANNEL_MENU, stream->log, &reply);
    if (error == nullptr && reply.error != nullptr) {
        error = reply.error;
        reply.error = nullptr;
    }
    if (error == nullptr) {
        stream->menu_replies++;
        if (reply.statistics.valid != 0) dun_statistics_operation_copy(statistics, &reply.statistics);
        error = check_tag(stream, &reply, tag_menu, own);
    }
    dun_dnp4_menu_reply_clear(&reply);
    if (own != nullptr) dun_blob_tag_destroy(own);
    stream->flight_fill = 0;
    return error;
}

void exchange_work(void *argument) {
    auto *x = static_cast<dun_dnp4_exchange *>(argument);
    std::unique_lock<std::mutex> hold(x->mutex);
    for (;;) {
        x->wake.wait(hold, [&] { return x->stopping || x->finished < x->handed; });
        if (x->stopping) return;
        dun_blob_tag_t *own = x->snapshot;
        x->snapshot = nullptr;
        hold.unlock();
        errstack_t *error = complete_menu(x->stream, false, own, &x->statistics);
        hold.lock();
        x->error = es_keep_first(x->error, error);
        x->finished++;
        x->done.notify_all();
    }
}

void exchange_destroy(dun_dnp4_exchange *x) {
    stop_worker(x);
    if (x->snapshot != nullptr) dun_blob_tag_destroy(x->snapshot);
    if (x->error != nullptr) es_destroy(x->error);
    delete x;
}

// The exchange thread, started with the first menu handed over; NULL when it cannot start
// (the caller's thread finishes every menu then).
dun_dnp4_exchange *exchange_of(dun_dnp4_client_t *stream) {
    return started_worker(stream, stream->exchange, stream->exchange_threads, exchange_work, "dnp4_exchange",
                          exchange_destroy);
}

bool exchange_pending(const dun_dnp4_client_t *stream) {
    dun_dnp4_exchange *x = stream->exchange;
    if (x == nullptr) return false;
    std::lock_guard<std::mutex> hold(x->mutex);
    return x->finished < x->handed;
}

// Waits for the menu handed over, if any: its counters are the stream's again, its error is
// the caller's to return, and a handed memory that only it pointed into goes back.
errstack_t *exchange_wait(dun_dnp4_client_t *stream) {
    dun_dnp4_exchange *x = stream->exchange;
    errstack_t *error = nullptr;
    if (x != nullptr) {
        std::unique_lock<std::mutex> hold(x->mutex);
        x->done.wait(hold, [&] { return x->finished == x->handed; });
        if (x->statistics.valid != 0) {
            dun_statistics_operation_copy(&stream->statistics, &x->statistics);
            dun_statistics_operation_initialise(&x->statistics);
        }
        error = x->error;
        x->error = nullptr;
    }
    give_back(stream, &stream->retired);
    return error;
}

// One menu of the blocklets collected goes out; its requests and reply are served here, or,
// when `hand_over`, by the exchange thread while the caller goes on.
errstack_t *offer_menu(dun_dnp4_client_t *stream, bool tag_menu, bool last, bool hand_over) {
    if (errstack_t *error = exchange_wait(stream)) return error;
    transaction_t *transaction = transaction_of(stream);
    std::swap(stream->menu, stream->flight);
    std::swap(stream->menu_capacity, stream->flight_capacity);
    stream->flight_fill = stream->menu_fill;
    stream->menu_fill = 0;
    dun_blob_tag_t *current = running_tag(stream);
    dun_dnp4_menu_request_t menu;
    dun_dnp4_menu_request_initialise(&menu);
    menu.flags = dun_dnp4_menu_flags(true, stream->skip_compression,
                                     stream->state == DUN_DNP4_CLIENT_ACTIVE && stream->offered == 0, tag_menu, last,
                                     stream->compression != 0, false);
    menu.first = stream->offered;
    menu.blocklets = stream->flight;
    menu.count = stream->flight_fill;
    menu.tag = current;
    menu.stream_length = stream->stream_length;
    errstack_t *error =
        dun_dnp4_menu_request_write(transaction, DUN_DNP4_CHANNEL_MENU, &menu, stream->version, stream->log, nullptr);
    if (error != nullptr) {
        if (current != nullptr) dun_blob_tag_destroy(current);
        stream->flight_fill = 0;
        return error;
    }
    stream->menus++;
    stream->offered += stream->flight_fill;
    stream->flight_buffer = stream->buffer;
    if (hand_over && !tag_menu && !last) {
        if (dun_dnp4_exchange *x = exchange_of(stream)) {
            {
                std::lock_guard<std::mutex> hold(x->mutex);
                x->snapshot = current;
                x->handed++;
            }
            x->wake.notify_one();
            return nullptr;
        }
    }
    return complete_menu(stream, tag_menu, current, &stream->statistics);
}

void check_write(const dun_dnp4_client_t *stream, const void *data, uint64_t length, uint32_t type) {
    switch (type) {
        case DUN_DNP4_WRITE_DATA:
        case DUN_DNP4_WRITE_PARSE_ALL:
        case DUN_DNP4_WRITE_TAG:
            TRM_ASSERT(stream->state == DUN_DNP4_CLIENT_ACTIVE, "Invalid store DNP4 state.");
            break;
        case DUN_DNP4_WRITE_FINISH:
            TRM_ASSERT(stream->state == DUN_DNP4_CLIENT_ACTIVE ||
                           (stream->state == DUN_DNP4_CLIENT_TAGGED && length == 0),
                       "Invalid store DNP4 state.");
            break;
        default:
            TRM_FAIL("Unexpected write type.");
    }
    TRM_ASSERT(length == 0 || data != nullptr, "Missing data to store.");
    TRM_ASSERT(length != 0 || type != DUN_DNP4_WRITE_DATA, "Zero blocks are only on parse all data or tag or finish.");
}

// Moves the uncut bytes to the front of the buffer; nothing may be in flight.
void compact(dun_dnp4_client_t *stream) {
    if (stream->start == 0) return;
    memmove(stream->buffer, stream->buffer + stream->start, stream->fill - stream->start);
    stream->fill -= stream->start;
    stream->start = 0;
}

// The uncut bytes move to the front of the spare buffer, which becomes the buffer: the menu
// in flight keeps the other one. A spare too small for them and `length` more (no more than
// the spare limit) is made anew with room to spare, up to that limit.
errstack_t *switch_buffer(dun_dnp4_client_t *stream, uint64_t length) {
    const uint64_t uncut = stream->fill - stream->start;
    const uint64_t needed = uncut + length;
    if (needed > stream->spare_capacity) {
        const uint64_t size = std::min(buffer_size_for(needed), std::max(stream->spare_limit, needed));
        uint8_t *grown = buffer_alloc(size);
        if (grown == nullptr) return dun_error_out_of_memory("3B8E6D10", false, size);
        if (stream->spare != nullptr) trm_mem_free(stream->spare);
        stream->spare = grown;
        stream->spare_capacity = size;
    }
    memcpy(stream->spare, stream->buffer + stream->start, uncut);
    std::swap(stream->buffer, stream->spare);
    std::swap(stream->capacity, stream->spare_capacity);
    stream->fill = uncut;
    stream->start = 0;
    return nullptr;
}

// With nothing in flight, the uncut bytes go to the front of the larger of the two buffers,
// so that a write too large for the spare grows neither of them when the spare holds it.
errstack_t *settle(dun_dnp4_client_t *stream) {
    if (stream->spare_capacity > stream->capacity) return switch_buffer(stream, 0);
    compact(stream);
    return nullptr;
}

// Takes the new bytes into the buffer, growing it with room to spare when they do not fit.
errstack_t *take(dun_dnp4_client_t *stream, const void *data, uint64_t length) {
    if (length == 0) return nullptr;
    const uint64_t needed = stream->fill + length;
    if (needed > stream->capacity) {
        const uint64_t size = buffer_size_for(needed);
        if (!trm_mem_try_realloc(&stream->buffer, size)) return dun_error_out_of_memory("5D0C2E71", false, size);
        stream->capacity = size;
    }
    uint8_t *fresh = stream->buffer + stream->fill;
    memcpy(fresh, data, length);
    if (stream->shift != 0) dun_add_to_words(fresh, length, static_cast<uint16_t>(stream->shift));
    if (stream->tag_kind == DUN_SETTINGS_TAG_HASH && stream->signature != nullptr) {
        sg_block(stream->signature, fresh, length);
    }
    return nullptr;
}

// The stream's own buffer is the buffer again, empty.
void return_to_own(dun_dnp4_client_t *stream) {
    stream->buffer = stream->own;
    stream->capacity = stream->own_capacity;
    stream->own = nullptr;
    stream->own_capacity = 0;
    stream->fill = stream->start = 0;
}

// The handed memory the buffer lies in gives way to the next: it goes back at once, unless
// the menu in flight points into it. A memory retired before cannot be in flight then.
void retire_held(dun_dnp4_client_t *stream) {
    if (exchange_pending(stream) && stream->flight_buffer == stream->buffer) {
        give_back(stream, &stream->retired);
        stream->retired = stream->held;
        stream->held = {};
        return;
    }
    give_back(stream, &stream->held);
}

// Before a write that copies: the uncut bytes go from the handed memory to the front of the
// stream's own buffer, once no menu is in flight, and the memory goes back.
errstack_t *leave_held(dun_dnp4_client_t *stream) {
    if (stream->held.memory == nullptr) return nullptr;
    if (errstack_t *error = exchange_wait(stream)) return error;
    const uint64_t uncut = stream->fill - stream->start;
    if (uncut > stream->own_capacity) {
        const uint64_t size = buffer_size_for(uncut);
        if (!trm_mem_try_realloc(&stream->own, size)) return dun_error_out_of_memory("1C6F4B08", false, size);
        stream->own_capacity = size;
    }
    memcpy(stream->own, stream->buffer + stream->start, uncut);
    give_back(stream, &stream->held);
    return_to_own(stream);
    stream->fill = uncut;
    return nullptr;
}

// Cuts the buffer's uncut bytes and the `length` new ones behind them, and offers the
// blocklets menu by menu.
errstack_t *cut_and_offer(dun_dnp4_client_t *stream, uint64_t length, uint32_t type) {
    const bool final = type != DUN_DNP4_WRITE_DATA;
    const bool tagging = type == DUN_DNP4_WRITE_TAG;
    const bool finishing = type == DUN_DNP4_WRITE_FINISH;
    dun_blob_parser_set_offset(stream->blob_parser, stream->stream_length);
    uint8_t *uncut = stream->buffer + stream->start;
    if (errstack_t *error = dun_blob_parser_parse(stream->blob_parser, uncut, stream->fill - stream->start, length, final)) {
        return fail_write(stream, error);
    }
    stream->fill += length;
    stream->stream_length += length;

    for (;;) {
        bool more = false;
        dun_parsed_blocklet_t blocklet;
        while (stream->menu_fill < std::max<uint64_t>(stream->menu_count, 1) &&
               (more = dun_blob_parser_next(stream->blob_parser, &blocklet))) {
            if (!menu_append(stream, blocklet)) {
                return fail_write(stream, dun_error_out_of_memory("61E3A0C4", false, stream->menu_capacity * 2));
            }
            if (stream->tag_kind == DUN_SETTINGS_TAG_HASH_OF_HASHES && stream->signature != nullptr) {
                sg_block(stream->signature, dun_blocklet_hash_get_data(&blocklet.hash),
                         dun_blocklet_hash_get_width(&blocklet.hash));
            }
        }
        if (stream->menu_fill == 0 && !tagging && !finishing) break;
        if (errstack_t *error = offer_menu(stream, tagging && !more, finishing && !more, !final)) {
            return fail_write(stream, error);
        }
        if (!more) break;
    }

    // The blocklet held back for the next write may still be hashing: the bytes stay until it is.
    dun_blob_parser_wait(stream->blob_parser);
    const uint64_t consumed = std::min(dun_blob_parser_finish(stream->blob_parser), stream->fill - stream->start);
    stream->start += consumed;
    if (!exchange_pending(stream)) {
        give_back(stream, &stream->retired);
        // A handed memory keeps its tail where it is: the next write copies it anyway.
        if (stream->held.memory == nullptr) compact(stream);
    }
    if (tagging || finishing) {
        // A server whose last or tag reply named no tag, for a store that cannot name one
        // itself, leaves the stream without one: that is the server's fault, not ours.
        if (stream->tag == nullptr) return fail_write(stream, unexpected_tag());
        stream->state = tagging ? DUN_DNP4_CLIENT_TAGGED : DUN_DNP4_CLIENT_FINISHED;
    }
    return nullptr;
}

errstack_t *parse_version(const std::string &text, uint16_t *version) {
    const size_t prefix = sizeof kVersionPrefix - 1;
    if (text.size() < prefix || strncasecmp(text.c_str(), kVersionPrefix, prefix) != 0) {
        return es_create(DUN_DNP4_ERROR, "Incompatible DNP4 version \"%s\".", text.c_str());
    }
    uint64_t value = 0;
    if (const char *message = trm_string_parse_uint64(text.c_str() + prefix, &value)) {
        return es_create(DUN_ERROR_UNCODED, "%s", message);
    }
    if (value > UINT16_MAX) return es_create(DUN_ERROR_UNCODED,
                                             "The value %s is larger than %u.", text.c_str() + prefix, UINT16_MAX);
    *version = static_cast<uint16_t>(value);
    return nullptr;
}

errstack_t *check_version(uint16_t version) {
    if (version == 0 || version > DUN_DNP4_VERSION_OFFERED) {
        return es_create(DUN_DNP4_ERROR, "Incompatible DNP4 version.");
    }
    if (version < 3) return es_create(DUN_DNP4_ERROR, "DNP4 store unsupported by remote server.");
    return nullptr;
}

}  // namespace

blocklet_parser_t *dun_dnp4_blocklet_parser_from_settings(const dun_settings_t *settings) {
    // The store's own parser is built the same way: minimum and maximum unless the function is
    // the fixed one, the mean always.
    return dun_settings_create_parser(settings);
}

errstack_t *dun_dnp4_client_read_server_config(transaction_t *transaction, uint32_t *pending, uint32_t *menu_count,
                                               uint32_t *header_kind) {
    *pending = DUN_DNP4_CLIENT_PENDING_COUNT;
    *menu_count = DUN_DNP4_CLIENT_MENU_COUNT;
    *header_kind = DUN_DNP4_CLIENT_HEADER_KIND;
    if (!channel_has_input(transaction, DUN_DNP4_CHANNEL_CONTROL)) {
        bool arrived = false;
        if (errstack_t *error = wait_input(transaction, &arrived)) return error;
    }
    if (tr_available(transaction, DUN_DNP4_CHANNEL_CONTROL) == 0) return nullptr;
    return dun_dnp4_read_server_config(transaction, DUN_DNP4_CHANNEL_CONTROL, pending, menu_count, header_kind);
}

errstack_t *dun_dnp4_read_server_version(transaction_t *transaction, uint16_t *version) {
    *version = 0;
    // The answer is short; a server that sends more is not a DNP4 server, and its text is not
    // held beyond the limit.
    while (!tr_channel_ended(transaction, 0)) {
        if (tr_available(transaction, 0) > DUN_DNP4_CLIENT_ANSWER_LIMIT) break;
        bool arrived = false;
        if (errstack_t *error = wait_input(transaction, &arrived)) return error;
        if (!arrived && !tr_eot_received(transaction)) return terminated();
    }
    const uint64_t waiting = tr_available(transaction, 0);
    if (waiting > DUN_DNP4_CLIENT_ANSWER_LIMIT) return es_create(DUN_DNP4_ERROR, "Oversized command received.");
    std::string text(waiting, '\0');
    if (waiting > 0) text.resize(tr_read(transaction, 0, text.data(), waiting));
    if (errstack_t *error = tr_get_error(transaction)) return es_copy(error);
    text.resize(strnlen(text.c_str(), text.size()));
    if (strcasecmp(text.c_str(), "Cancelled") == 0) {
        return es_create(DUN_ERROR_TERMINATING, "DNP4 cancelled by target server");
    }
    return parse_version(text, version);
}

errstack_t *dun_dnp4_client_create(dun_client_t *client, uint8_t filter_mode, bool skip_compression,
                                   bool skip_source_compression, bool option_byte_1, uint64_t shift, log_t *log,
                                   uint64_t initial_buffer, dun_dnp4_client_t **out) {
    *out = nullptr;
    const dun_settings_t *settings = dun_client_get_settings(client);
    transaction_t *transaction = dun_client_get_connection(client);
    auto *stream = static_cast<dun_dnp4_client_t *>(trm_mem_alloc(sizeof(dun_dnp4_client_t)));
    memset(stream, 0, sizeof *stream);
    stream->client = client;
    stream->skip_compression = skip_compression;
    stream->shift = shift;
    stream->log = log;
    stream->menu_count = DUN_DNP4_CLIENT_MENU_COUNT;
    stream->header_kind = DUN_DNP4_CLIENT_HEADER_KIND;
    stream->state = DUN_DNP4_CLIENT_CREATED;
    dun_statistics_operation_initialise(&stream->statistics);
    if (!take_parked_buffers(stream, std::max<uint64_t>(initial_buffer, 1))) {
        if (stream->spare != nullptr) trm_mem_free(stream->spare);
        trm_mem_free(stream);
        return dun_error_out_of_memory("0B7E55A2", false, initial_buffer);
    }
    stream->spare_limit = DUN_DNP4_CLIENT_SPARE_LIMIT;
    stream->menu = static_cast<dun_parsed_blocklet_t *>(trm_mem_alloc(kMenuArrayMinimum * sizeof(dun_parsed_blocklet_t)));
    stream->menu_capacity = kMenuArrayMinimum;
    stream->flight = static_cast<dun_parsed_blocklet_t *>(trm_mem_alloc(kMenuArrayMinimum * sizeof(dun_parsed_blocklet_t)));
    stream->flight_capacity = kMenuArrayMinimum;
    stream->wanted = static_cast<uint64_t *>(trm_mem_alloc(kMenuArrayMinimum * sizeof(uint64_t)));
    stream->wanted_capacity = kMenuArrayMinimum;
    // One worker for each processor the process may run on but the caller's, up to a bound.
    // The blocklets' MD5 is a large part of what the caller's thread would do for a write
    // whose blocklets the server mostly holds already: hashing threads take it off that
    // thread, which then only cuts (one keeps up with the cutting; a second covers for a busy
    // processor).
    stream->compression_threads = trm_thread_workers_beside_caller(DUN_DNP4_CLIENT_COMPRESSION_THREADS);
    stream->exchange_threads = trm_thread_workers_beside_caller(1);
    stream->hash_threads = trm_thread_workers_beside_caller(DUN_DNP4_CLIENT_HASH_THREADS);
    stream->feeder_threads = trm_thread_workers_beside_caller(1);

    stream->blocklet_parser = dun_dnp4_blocklet_parser_from_settings(settings);
    stream->tag_width = dun_settings_get_tag_width(settings);
    stream->tag_kind = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BLOBTag));
    if (stream->tag_kind == DUN_SETTINGS_TAG_HASH || stream->tag_kind == DUN_SETTINGS_TAG_HASH_OF_HASHES) {
        stream->signature = sg_create(dun_settings_get_hash_function(settings));
    }

    errstack_t *error = dun_blob_parser_create_hashing(settings, stream->blocklet_parser, nullptr, 0, log, filter_mode,
                                                       nullptr, stream->hash_threads, &stream->blob_parser);
    if (error != nullptr && stream->hash_threads > 0) {
        // Without its threads the parser hashes on the caller's thread.
        es_destroy(error);
        stream->hash_threads = 0;
        error = dun_blob_parser_create(settings, stream->blocklet_parser, nullptr, 0, log, filter_mode, nullptr,
                                       &stream->blob_parser);
    }
    if (error == nullptr) {
        stream->cut_threads = dun_blob_parser_set_cut_threads(
            stream->blob_parser, trm_thread_workers_beside_caller(DUN_DNP4_CLIENT_CUT_THREADS),
            DUN_DNP4_CLIENT_CUT_SEGMENT);
    }
    if (error == nullptr) {
        const uint32_t flags = (option_byte_1 ? 0x1u : 0u) | (skip_compression ? 0x2u : 0u);
        error = dun_dnp4_write_version(transaction, DUN_DNP4_CHANNEL_CONTROL, flags, DUN_DNP4_VERSION_OFFERED);
        if (error == nullptr) error = tr_write_string_end_e(transaction, 0, "DNP4Server");
        if (error == nullptr) stream->state = DUN_DNP4_CLIENT_ACTIVE;
    }
    uint16_t version = 0;
    bool refused = false;
    if (error == nullptr) {
        error = dun_dnp4_read_server_version(transaction, &version);
        refused = error != nullptr && es_get_code(error) == DUN_ERROR_TERMINATING;
    }
    if (error == nullptr) error = check_version(version);
    if (!tr_has_error(transaction)) {
        if (errstack_t *reset = tr_reset_channel(transaction, 0)) error = es_keep_first(error, reset);
    }
    stream->version = version;
    if (error == nullptr) {
        uint32_t pending = 0;
        uint32_t menu_count = 0;
        uint32_t header_kind = 0;
        error = dun_dnp4_client_read_server_config(transaction, &pending, &menu_count, &header_kind);
        if (error == nullptr) {
            stream->menu_count = menu_count;
            stream->header_kind = header_kind < 4 ? header_kind : DUN_DNP4_CLIENT_HEADER_KIND;
            choose_compression(stream, settings, skip_source_compression);
        }
    }
    if (error != nullptr) {
        // A server that answered "Cancelled" runs no session that a cancel could end: it would
        // never answer one. The same holds when this process is told to end.
        if (refused) stream->state = DUN_DNP4_CLIENT_CANCELLED;
        if (stream->state == DUN_DNP4_CLIENT_ACTIVE) {
            if (errstack_t *aborted = dun_dnp4_client_abort(stream)) es_destroy(aborted);
        }
        dun_dnp4_client_destroy(stream);
        return error;
    }
    *out = stream;
    return nullptr;
}

namespace {

errstack_t *feeder_settle(dun_dnp4_client_t *stream);

errstack_t *write_copied(dun_dnp4_client_t *stream, const void *data, uint64_t length, uint32_t type) {
    check_write(stream, data, length, type);
    const bool final = type != DUN_DNP4_WRITE_DATA;
    stream->menu_fill = 0;
    if (errstack_t *error = leave_held(stream)) return fail_write(stream, error);
    // While a menu is in flight the new bytes go behind the uncut ones where they fit, else
    // into the spare buffer; before the last data its exchange ends first.
    bool settled = false;
    if (final || !exchange_pending(stream)) {
        settled = true;
    } else if (stream->fill + length > stream->capacity) {
        // A write that cut no blocklet left the menu in flight in the spare buffer; a write
        // the spare may not hold goes behind the tail once the menu is done.
        if (stream->flight_buffer == stream->spare || stream->fill - stream->start + length > stream->spare_limit) {
            settled = true;
        } else if (errstack_t *error = switch_buffer(stream, length)) {
            return fail_write(stream, error);
        }
    }
    if (settled) {
        if (errstack_t *error = exchange_wait(stream)) return fail_write(stream, error);
        if (errstack_t *error = settle(stream)) return fail_write(stream, error);
    }
    // The menu in flight may point at what the filters lifted out or moved (the parser's own
    // memory, which the next parse frees or overwrites): it is finished first then.
    if (!settled && dun_blob_parser_holds_blocklets(stream->blob_parser)) {
        if (errstack_t *error = exchange_wait(stream)) return fail_write(stream, error);
    }
    if (errstack_t *error = take(stream, data, length)) return fail_write(stream, error);
    return cut_and_offer(stream, length, type);
}

}  // namespace

errstack_t *dun_dnp4_client_write(dun_dnp4_client_t *stream, const void *data, uint64_t length, uint32_t type) {
    if (errstack_t *error = feeder_settle(stream)) return error;
    return write_copied(stream, data, length, type);
}

namespace {

errstack_t *write_copied(dun_dnp4_client_t *stream, const void *data, uint64_t length, uint32_t type);

// A handed write on the thread that drives the stream (the caller's, or the feeder). On a
// failure the memory is not the stream's.
errstack_t *write_handed_now(dun_dnp4_client_t *stream, dun_handed_memory_t handed, uint64_t headroom,
                             uint64_t length) {
    void *memory = handed.memory;
    auto *base = static_cast<uint8_t *>(memory);
    const uint64_t uncut = stream->fill - stream->start;
    // A shift changes the bytes it is given, which stay the caller's until the write is done;
    // a tail the headroom cannot hold goes with them into the stream's own buffer.
    if (stream->shift != 0 || uncut > headroom) {
        errstack_t *error = write_copied(stream, base + headroom, length, DUN_DNP4_WRITE_DATA);
        if (error == nullptr) give_back(stream, &handed);
        return error;
    }
    stream->menu_fill = 0;
    // The menu in flight may point at what the filters lifted out or moved: it is finished
    // before the parse that frees or overwrites it.
    if (dun_blob_parser_holds_blocklets(stream->blob_parser)) {
        if (errstack_t *error = exchange_wait(stream)) return fail_write(stream, error);
    }
    uint8_t *front = base + headroom - uncut;
    memcpy(front, stream->buffer + stream->start, uncut);
    if (stream->held.memory != nullptr) {
        retire_held(stream);
    } else {
        stream->own = stream->buffer;
        stream->own_capacity = stream->capacity;
    }
    stream->held = handed;
    stream->buffer = front;
    stream->capacity = uncut + length;
    stream->fill = uncut;
    stream->start = 0;
    if (stream->tag_kind == DUN_SETTINGS_TAG_HASH && stream->signature != nullptr) {
        sg_block(stream->signature, base + headroom, length);
    }
    errstack_t *error = cut_and_offer(stream, length, DUN_DNP4_WRITE_DATA);
    if (error != nullptr && stream->held.memory == memory) {
        // The stream has failed and keeps nothing of the memory: no hashing thread reads it
        // once the parser is idle, and no menu is in flight after the failure.
        dun_blob_parser_wait(stream->blob_parser);
        stream->held = {};
        return_to_own(stream);
    }
    return error;
}

void feeder_work(void *argument) {
    auto *f = static_cast<dun_dnp4_feeder *>(argument);
    std::unique_lock<std::mutex> hold(f->mutex);
    for (;;) {
        f->wake.wait(hold, [&] { return f->stopping || f->busy; });
        if (f->stopping) return;
        dun_handed_memory_t memory = f->memory;
        const uint64_t headroom = f->headroom;
        const uint64_t length = f->length;
        hold.unlock();
        errstack_t *error = write_handed_now(f->stream, memory, headroom, length);
        hold.lock();
        // The caller was told the write was taken: the memory of a failed one goes back too.
        if (error != nullptr) f->returned.push_back(memory);
        f->error = es_keep_first(f->error, error);
        f->busy = false;
        f->done.notify_all();
    }
}

void feeder_destroy(dun_dnp4_feeder *f) {
    stop_worker(f);
    if (f->error != nullptr) es_destroy(f->error);
    for (const dun_handed_memory_t &memory : f->returned) memory.release(memory.memory, memory.user);
    delete f;
}

// The feeder thread, started with the first handed write; NULL when it cannot start (the
// caller's thread does the writes then).
dun_dnp4_feeder *feeder_of(dun_dnp4_client_t *stream) {
    return started_worker(stream, stream->feeder, stream->feeder_threads, feeder_work, "dnp4_feeder", feeder_destroy);
}

// Waits until the feeder has done the write handed over, if any.
void feeder_wait(const dun_dnp4_client_t *stream) {
    dun_dnp4_feeder *f = stream->feeder;
    if (f == nullptr) return;
    std::unique_lock<std::mutex> hold(f->mutex);
    f->done.wait(hold, [&] { return !f->busy; });
}

// Waits for the feeder, gives back the memory that waits for this thread, and takes the
// feeder's error, the caller's to return.
errstack_t *feeder_settle(dun_dnp4_client_t *stream) {
    dun_dnp4_feeder *f = stream->feeder;
    if (f == nullptr) return nullptr;
    std::vector<dun_handed_memory_t> returned;
    errstack_t *error = nullptr;
    {
        std::unique_lock<std::mutex> hold(f->mutex);
        f->done.wait(hold, [&] { return !f->busy; });
        returned.swap(f->returned);
        f->returned.reserve(16);
        error = f->error;
        f->error = nullptr;
    }
    for (const dun_handed_memory_t &memory : returned) memory.release(memory.memory, memory.user);
    return error;
}

}  // namespace

errstack_t *dun_dnp4_client_write_handed(dun_dnp4_client_t *stream, void *memory, uint64_t headroom, uint64_t length,
                                         dun_handed_release_fn release, void *user) {
    if (errstack_t *error = feeder_settle(stream)) return error;
    check_write(stream, memory, length, DUN_DNP4_WRITE_DATA);
    const dun_handed_memory_t handed{memory, release, user};
    dun_dnp4_feeder *f = feeder_of(stream);
    if (f == nullptr) {
        errstack_t *error = write_handed_now(stream, handed, headroom, length);
        return error;
    }
    {
        std::lock_guard<std::mutex> hold(f->mutex);
        f->memory = handed;
        f->headroom = headroom;
        f->length = length;
        f->busy = true;
    }
    f->wake.notify_one();
    return nullptr;
}

errstack_t *dun_dnp4_client_stitch(dun_dnp4_client_t *stream, const dun_blob_tag_t *source, uint32_t flags,
                                   uint64_t offset, uint64_t length, uint64_t *stitched_length, uint8_t *flag) {
    *stitched_length = 0;
    *flag = 0;
    if (errstack_t *error = feeder_settle(stream)) return error;
    TRM_ASSERT(stream->state == DUN_DNP4_CLIENT_ACTIVE, "Invalid store DNP4 state.");
    if (errstack_t *error = dun_dnp4_client_write(stream, nullptr, 0, DUN_DNP4_WRITE_PARSE_ALL)) return error;
    transaction_t *transaction = transaction_of(stream);
    errstack_t *error =
        dun_dnp4_stitch_request_write(transaction, DUN_DNP4_CHANNEL_MENU, flags & 0xFF, source, offset, length);
    if (error == nullptr) error = tr_flush_e(transaction, DUN_DNP4_CHANNEL_MENU);
    if (error != nullptr) {
        stream->state = DUN_DNP4_CLIENT_FAILED;
        return error;
    }
    stream->menus++;
    stream->stitch_requests++;
    dun_dnp4_stitch_reply_t reply{};
    if ((error = dun_dnp4_stitch_reply_read(transaction, DUN_DNP4_CHANNEL_MENU, &reply)) != nullptr) {
        stream->state = DUN_DNP4_CLIENT_FAILED;
        return error;
    }
    stream->stitch_replies++;
    if (reply.error != nullptr) {
        error = es_copy(reply.error);
        dun_dnp4_stitch_reply_clear(&reply);
        stream->state = DUN_DNP4_CLIENT_FAILED;
        return error;
    }
    *stitched_length = reply.stitched_length;
    *flag = reply.flag ? 1 : 0;
    stream->stream_length += reply.stitched_length;
    stream->stitched = true;
    dun_dnp4_stitch_reply_clear(&reply);
    return nullptr;
}

errstack_t *dun_dnp4_client_tag(dun_dnp4_client_t *stream) {
    if (errstack_t *error = feeder_settle(stream)) return error;
    TRM_ASSERT(stream->state == DUN_DNP4_CLIENT_ACTIVE, "Invalid DNP4 stream state.");
    return dun_dnp4_client_write(stream, nullptr, 0, DUN_DNP4_WRITE_TAG);
}

errstack_t *dun_dnp4_client_finish(dun_dnp4_client_t *stream) {
    if (errstack_t *error = feeder_settle(stream)) return error;
    if (dun_dnp4_client_is_done(stream)) return nullptr;
    return dun_dnp4_client_write(stream, nullptr, 0, DUN_DNP4_WRITE_FINISH);
}

void dun_dnp4_client_get_tag(const dun_dnp4_client_t *stream, void *destination) {
    feeder_wait(stream);
    TRM_ASSERT(stream->tag != nullptr, "DNP4 client stream is not tagged #3.");
    memcpy(destination, dun_blob_tag_get_data(stream->tag), dun_blob_tag_get_length(stream->tag));
}

bool dun_dnp4_client_has_tag(const dun_dnp4_client_t *stream) {
    feeder_wait(stream);
    return stream->tag != nullptr;
}

errstack_t *dun_dnp4_client_abort(dun_dnp4_client_t *stream) {
    if (errstack_t *error = feeder_settle(stream)) return error;
    TRM_ASSERT(stream->state == DUN_DNP4_CLIENT_ACTIVE, "Stream must be active.");
    // A menu in flight is finished first; when it failed, that failure ends the stream.
    if (errstack_t *failed = exchange_wait(stream)) return fail_write(stream, failed);
    errstack_t *error = dun_dnp4_send_cancel(transaction_of(stream), nullptr);
    stream->state = error == nullptr ? DUN_DNP4_CLIENT_CANCELLED : DUN_DNP4_CLIENT_FAILED;
    return error;
}

errstack_t *dun_dnp4_client_get_statistics(const dun_dnp4_client_t *stream, dun_statistics_operation_t *destination) {
    feeder_wait(stream);
    if (stream->statistics.valid == 0) return es_create(DUN_ERROR_NOT_SUPPORTED, "Dunmere feature is not supported.");
    dun_statistics_operation_copy(destination, &stream->statistics);
    return nullptr;
}

bool dun_dnp4_client_is_done(const dun_dnp4_client_t *stream) {
    feeder_wait(stream);
    return stream->state == DUN_DNP4_CLIENT_FINISHED || stream->state == DUN_DNP4_CLIENT_CANCELLED ||
           stream->state == DUN_DNP4_CLIENT_FAILED;
}

bool dun_dnp4_client_is_active(const dun_dnp4_client_t *stream) {
    feeder_wait(stream);
    return stream->state == DUN_DNP4_CLIENT_ACTIVE;
}

uint64_t dun_dnp4_client_get_length(const dun_dnp4_client_t *stream) {
    feeder_wait(stream);
    return stream->stream_length;
}

void dun_dnp4_client_get_counts(const dun_dnp4_client_t *stream, dun_dnp4_client_counts_t *counts) {
    feeder_wait(stream);
    *counts = dun_dnp4_client_counts_t{stream->stream_length, stream->menus, stream->blocklet_requests,
                                       stream->offered, stream->requested};
}

void dun_dnp4_client_destroy(dun_dnp4_client_t *stream) {
    feeder_wait(stream);
    TRM_ASSERT(stream->state != DUN_DNP4_CLIENT_ACTIVE, "Stream must not be active.");
    if (stream->blob_parser != nullptr) dun_blob_parser_destroy(stream->blob_parser);
    if (stream->blocklet_parser != nullptr) blocklet_parser_destroy(stream->blocklet_parser);
    if (stream->signature != nullptr) {
        TRM_ASSERT(stream->tag_kind <= DUN_SETTINGS_TAG_HASH_OF_HASHES, "Invalid state for BLOB signature function.");
        sg_destroy(stream->signature);
    }
    if (stream->tag != nullptr) dun_blob_tag_destroy(stream->tag);
    if (stream->exchange != nullptr) exchange_destroy(stream->exchange);
    if (stream->compressor != nullptr) compressor_destroy(stream->compressor);
    if (stream->wanted != nullptr) trm_mem_free(stream->wanted);
    if (stream->work_block != nullptr) block_destroy(stream->work_block);
    if (stream->compressed_block != nullptr) block_destroy(stream->compressed_block);
    if (stream->menu != nullptr) trm_mem_free(stream->menu);
    if (stream->flight != nullptr) trm_mem_free(stream->flight);
    // Nothing is in flight any more: handed memory goes back, and the stream's own buffer
    // stays with the connection.
    give_back(stream, &stream->retired);
    if (stream->held.memory != nullptr) {
        give_back(stream, &stream->held);
        return_to_own(stream);
    }
    if (stream->feeder != nullptr) feeder_destroy(stream->feeder);
    park_buffers(stream);
    trm_mem_free(stream);
}
