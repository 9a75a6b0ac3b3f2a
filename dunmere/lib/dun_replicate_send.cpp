// dunmere/lib/dun_replicate_send.cpp: the replication data sender (menus in flight, replies
// collected in order) and the blocklet server that answers the target's blocklet requests from
// the pool in retrieval jobs.
#include "dunmere/lib/dun_replicate_send.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_retrieve_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_parsed.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_observe.h"

// The blocklets offered in the menus still in flight, by the first 8 bytes of their hash. A
// target may ask only for these: anything else is refused.
struct dun_replicate_offered {
    // A multimap, because two different hashes can share their first 8 bytes and a BLOB can list
    // the same blocklet more than once. One entry is kept per listing, so a hash offered in two
    // menus stays requestable until both menus are answered.
    std::unordered_multimap<uint64_t, dun_parsed_blocklet_t> blocklets;

    void add(const dun_parsed_blocklet_t &b) { blocklets.emplace(dun_blocklet_hash_get_prefix(&b.hash), b); }
    // The prefix only narrows the search; the full hash decides. The pointer goes into the map and
    // is valid until that entry is removed, so callers copy the record if they keep it.
    const dun_parsed_blocklet_t *find(const dun_parsed_blocklet_t &wanted) const {
        auto range = blocklets.equal_range(dun_blocklet_hash_get_prefix(&wanted.hash));
        for (auto it = range.first; it != range.second; ++it) {
            if (dun_blocklet_hash_equal(&it->second.hash, &wanted.hash)) return &it->second;
        }
        return nullptr;
    }
    // Erases one entry, not all with this hash. With the same blocklet in menus A and B, the reply
    // to A leaves the entry for B in place. A hash that is not present is ignored.
    void remove(const dun_parsed_blocklet_t &b) {
        auto range = blocklets.equal_range(dun_blocklet_hash_get_prefix(&b.hash));
        for (auto it = range.first; it != range.second; ++it) {
            if (dun_blocklet_hash_equal(&it->second.hash, &b.hash)) {
                blocklets.erase(it);
                return;
            }
        }
    }
};

// One slice of a blocklet request: it is read by the retrieve queue as a unit, occupies one
// contiguous run of frames and is answered as a unit. The jobs queue owns it until
// dun_dnp4_blocklet_server_pop_job deletes it.
struct dun_dnp4_source_job {
    std::vector<dun_parsed_blocklet_t> blocklets;   // as offered; data points into the frames once read
    std::vector<dun_retrieve_blocklet_t> records;
    bool bit0 = false;
    bool bit1 = false;
    bool compressed_accepted = false;
    // Adds up the plain lengths of the blocklets and decides both when a new job begins and how
    // many frames this one needs.
    uint64_t bytes = 0;          // the requested lengths
    uint64_t offset = 0;         // of its frames in the region
    uint64_t span = 0;           // frames taken, in bytes; 0 until started
    uint64_t number = 0;         // the retrieve queue's job; 0 for a job without records
};

// Holds the job queue and the memory ring the retrievals write into. The first `started` jobs own
// frames and may have workers writing to them; the rest own nothing yet. Jobs start, finish and
// leave strictly from the front, which is what lets the ring be described by the oldest and newest
// started job alone.
struct dun_dnp4_blocklet_server {
    uint32_t head_guard;
    transaction_t *transaction;
    uint32_t channel;
    log_t *log;
    uint32_t version;
    uint64_t compression_set;
    dun_statistics_t *statistics;
    dun_session_handle_t *session;
    dun_retrieve_parsed_t *retrieve;   // not owned
    // Borrowed from the sender, which adds and removes entries while the server runs, so it must
    // outlive the server.
    const dun_replicate_offered *offered;
    // The first failure recorded, as the server's own copy. While it is set, no further retrieval
    // is started.
    errstack_t *error;
    uint8_t *region;
    uint64_t buffer_size;
    uint64_t maximum_length;
    // Once set, finished jobs are still waited for but no replies are written any more.
    bool stopping;
    uint32_t started;            // jobs at the head of the queue whose retrieval runs
    std::deque<dun_dnp4_source_job_t *> jobs;
    bool input_ended;
    uint64_t replies_sent;
    uint32_t tail_guard;
};

namespace {

// Catches a wrong or already destroyed pointer before the queue or the ring is touched. The public
// functions here call it first, directly or through the function they start with.
void blocklet_server_check(const dun_dnp4_blocklet_server_t *server) {
    TRM_ASSERT(server != nullptr, "NULL blocklet server.");
    TRM_ASSERT(server->head_guard == DUN_BLOCKLET_SERVER_GUARD_HEAD, "MAG1 blocklet server.");
    TRM_ASSERT(server->tail_guard == DUN_BLOCKLET_SERVER_GUARD_TAIL, "MAG2 blocklet server.");
}

// Rounds up to whole frames, counting 0 bytes as 1. So 0 bytes takes one frame and one byte more
// than a frame takes two. A started job therefore never has an empty span, which
// blocklet_server_place needs to tell a full ring from an empty one.
uint64_t blocklet_server_round(uint64_t n) {
    const uint64_t frames = (std::max<uint64_t>(n, 1) + DUN_BLOCKLET_SERVER_FRAME - 1) / DUN_BLOCKLET_SERVER_FRAME;
    return frames * DUN_BLOCKLET_SERVER_FRAME;
}

// Where frames for `need` bytes can go in the region, or false when they are not free. Jobs
// take and release frames in queue order, so the taken frames form one ring span from the
// oldest started job to the newest.
bool blocklet_server_place(const dun_dnp4_blocklet_server_t *server, uint64_t need, uint64_t *offset) {
    // With nothing running the whole ring is free, so placement restarts at 0 and the largest
    // contiguous run is available again.
    if (server->started == 0) {
        *offset = 0;
        return need <= server->buffer_size;
    }
    const dun_dnp4_source_job_t *oldest = server->jobs.front();
    const dun_dnp4_source_job_t *newest = server->jobs[server->started - 1];
    const uint64_t low = oldest->offset;
    const uint64_t high = newest->offset + newest->span;
    // The taken frames are one plain stretch, so the tail is tried first and then the gap before
    // the oldest job. In a ring of 8 frames with 2 to 6 taken, a need of 2 goes to 6; a need of 3
    // fits neither the 2 at the end nor the 2 at the start and has to wait, because a job is not
    // split across the end.
    if (high > low) {
        if (high + need <= server->buffer_size) {
            *offset = high;
            return true;
        }
        if (need <= low) {
            *offset = 0;
            return true;
        }
        // Not a failure: the caller leaves the job queued and tries again after an older job has
        // given its frames back.
        return false;
    }
    // Wrapped: the free frames lie between the newest and the oldest.
    if (high + need <= low) {
        *offset = high;
        return true;
    }
    // Also reached when high equals low. Spans are never empty, so that means the ring is full,
    // not empty.
    return false;
}

errstack_t *blocklet_server_refuse(const char *text, uint64_t value) {
    errstack_t *error = es_create(DUN_DNP4_ERROR, "%s", text);
    es_push(error, "Requested blocklet length %lu.", static_cast<unsigned long>(value));
    return error;
}

// Tells the target why the send stopped: one reply carrying the error, for the blocklet given.
void blocklet_server_send_error(dun_dnp4_blocklet_server_t *server, const dun_dnp4_source_job_t *job,
                                const dun_parsed_blocklet_t *blocklet, errstack_t *error) {
    // On a broken transaction a reply cannot get through, and without a blocklet there is nothing
    // to address it to.
    if (tr_has_error(server->transaction) || blocklet == nullptr) return;
    // Works on a copy with the data pointer cleared, so the reply carries the error and no bytes,
    // and the caller's record stays as it was.
    dun_parsed_blocklet_t record = *blocklet;
    record.data = nullptr;
    dun_dnp4_blocklet_reply_t reply{};
    reply.flags = job != nullptr ? dun_dnp4_blocklet_reply_flags(job->bit0, job->bit1) : 0;
    reply.error = error;
    reply.blocklet = &record;
    errstack_t *failure = dun_dnp4_blocklet_reply_write(server->transaction, server->channel, server->version, &reply,
                                                        server->statistics, server->log);
    if (failure == nullptr) failure = tr_flush_e(server->transaction, server->channel);
    // A failure to deliver the error is dropped, since the caller already holds the error that
    // matters and goes on to return it.
    if (failure != nullptr) es_destroy(failure);
}

void blocklet_server_free_job(dun_dnp4_source_job_t *job) { delete job; }

// Reads one blocklet request and cuts it into jobs. A request for a blocklet that was not
// offered, or longer than the store's largest blocklet, is refused before any job is queued.
errstack_t *blocklet_server_read_one(dun_dnp4_blocklet_server_t *server) {
    dun_dnp4_blocklet_request_t request{};
    errstack_t *error = dun_dnp4_blocklet_request_read(server->transaction, server->channel, server->log, &request);
    if (error != nullptr) return error;
    std::vector<dun_dnp4_source_job_t *> made;
    // Jobs of at most a quarter of the buffer, and no larger than DUN_BLOCKLET_SERVER_JOB_BYTES:
    // the first replies of a request leave as soon as its first job is read, while the workers
    // read the next.
    const uint64_t job_limit = std::min<uint64_t>(server->buffer_size / 4, DUN_BLOCKLET_SERVER_JOB_BYTES);
    // The current job is closed when the next blocklet would push it over job_limit. With a limit
    // of 100 and lengths 60, 30 and 20, the first two share a job of 90 and the third opens a new
    // one. A single blocklet above the limit gets a job to itself.
    dun_dnp4_source_job_t *job = nullptr;
    for (uint64_t i = 0; error == nullptr && i < request.count && !server->stopping; ++i) {
        const dun_parsed_blocklet_t &wanted = request.blocklets[i];
        if (wanted.length > server->maximum_length) {
            error = blocklet_server_refuse("Requested blocklet is longer than the largest blocklet.", wanted.length);
            blocklet_server_send_error(server, nullptr, &wanted, error);
            break;
        }
        const dun_parsed_blocklet_t *offered = server->offered != nullptr ? server->offered->find(wanted) : nullptr;
        // The hash alone is not enough: the length must agree too, because it determines how much
        // ring space is reserved and how large the answer is.
        if (offered == nullptr || offered->length != wanted.length) {
            error = blocklet_server_refuse("Requested blocklet was not offered.", wanted.length);
            blocklet_server_send_error(server, nullptr, &wanted, error);
            break;
        }
        if (job == nullptr || (job->bytes + offered->length > job_limit && !job->blocklets.empty())) {
            job = new dun_dnp4_source_job_t;
            job->bit0 = request.bit0 != 0;
            job->bit1 = request.bit1 != 0;
            job->compressed_accepted = request.compressed_accepted != 0;
            made.push_back(job);
        }
        // Queues the sender's own record rather than the one the target sent, so the cluster and
        // pattern used for reading come from this side. It is a copy, so a later removal from
        // `offered` does not affect the job.
        job->blocklets.push_back(*offered);
        job->bytes += offered->length;
    }
    dun_dnp4_blocklet_request_clear(&request);
    // The request is accepted as a whole or not at all: jobs already cut from it are deleted and
    // the queue stays as it was.
    if (error != nullptr) {
        for (dun_dnp4_source_job_t *j : made) blocklet_server_free_job(j);
        return error;
    }
    for (dun_dnp4_source_job_t *j : made) server->jobs.push_back(j);
    return nullptr;
}

}  // namespace

// On success the caller owns the server and must destroy it; on failure *out stays NULL and the
// error is returned. *out must be NULL on entry. The session, transaction, retrieve and offered
// objects are borrowed for the server's whole life.
errstack_t *dun_dnp4_blocklet_server_create(transaction_t *transaction, uint32_t channel, log_t *log,
                                            uint32_t version, uint64_t compression_set,
                                            dun_session_handle_t *session, dun_retrieve_parsed_t *retrieve,
                                            const dun_replicate_offered *offered, uint64_t buffer_size,
                                            uint64_t maximum_length, dun_dnp4_blocklet_server_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "Blocklet server NULL check.");
    auto *server = new dun_dnp4_blocklet_server_t{};
    server->head_guard = DUN_BLOCKLET_SERVER_GUARD_HEAD;
    server->transaction = transaction;
    server->channel = channel;
    server->log = log;
    server->version = version;
    server->compression_set = compression_set;
    server->statistics = dun_dnp4_pool_statistics(session);
    server->session = session;
    server->retrieve = retrieve;
    server->offered = offered;
    server->maximum_length = std::max<uint64_t>(maximum_length, 1);
    // At least four times the largest blocklet, whatever the caller asked for. A quarter of the
    // ring then holds any one blocklet, so every job fits an empty ring and none can stay queued
    // forever for lack of room. With a maximum of 1 MB and a requested buffer of 2 MB, the ring is
    // at least 4 MB.
    server->buffer_size = blocklet_server_round(std::max(buffer_size, 4 * server->maximum_length));
    server->region = static_cast<uint8_t *>(trm_mem_try_alloc_mapped(server->buffer_size));
    // Both guards are set before the allocation is tested, because the failure path goes through
    // destroy, which checks them.
    server->tail_guard = DUN_BLOCKLET_SERVER_GUARD_TAIL;
    if (server->region == nullptr) {
        errstack_t *error = es_create(DUN_ERROR_OUT_OF_MEMORY, "Unable to allocate %lu bytes for blocklet data.",
                                      static_cast<unsigned long>(server->buffer_size));
        dun_dnp4_blocklet_server_destroy(server);
        return error;
    }
    *out = server;
    return nullptr;
}

// Takes in the requests that are waiting, then starts as many jobs as the ring has room for. It is
// also worth calling with no new input, to start jobs that found no room earlier. The returned
// error belongs to the caller, and by then the server has been drained.
errstack_t *dun_dnp4_blocklet_server_read_requests(dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    errstack_t *error = nullptr;
    // Tested once per request, not per job, so a request that is cut into several jobs can take
    // the queue past the limit.
    while (server->jobs.size() < DUN_BLOCKLET_SERVER_JOB_LIMIT) {
        if (tr_available(server->transaction, server->channel) == 0) {
            server->input_ended = tr_channel_state(server->transaction, server->channel) == 1;
            break;
        }
        if ((error = blocklet_server_read_one(server)) != nullptr) break;
    }
    if (error == nullptr) error = dun_dnp4_blocklet_server_start_jobs(server);
    // Passing `started` lets the retrievals already running be answered before the target is told
    // of the failure.
    if (error != nullptr) return dun_dnp4_blocklet_server_fail(server, error, server->started);
    return nullptr;
}

// Gives queued jobs their frames and hands them to the retrieve queue, in order, until all run or
// the next one does not fit.
errstack_t *dun_dnp4_blocklet_server_start_jobs(dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    while (server->started < server->jobs.size()) {
        // An error recorded by the sender, such as a menu that could not be offered, stops new
        // reads here. The caller gets a copy, since the server keeps its own.
        if (server->error != nullptr && !server->stopping) return es_copy(server->error);
        dun_dnp4_source_job_t *job = server->jobs[server->started];
        const uint64_t need = blocklet_server_round(job->bytes);
        uint64_t offset = 0;
        // Stops at the first job that does not fit, even if a later, smaller one would. Starting
        // out of order would break both the single ring span and the order of the replies.
        if (!blocklet_server_place(server, need, &offset)) break;
        job->offset = offset;
        job->span = need;
        // Sized before the loop because the retrieve queue is given pointers to these records, and
        // the records point to the job's blocklets. Neither vector may grow until the job has been
        // waited for.
        job->records.resize(job->blocklets.size());
        uint8_t *at = server->region + offset;
        for (size_t i = 0; i < job->blocklets.size(); ++i) {
            dun_parsed_blocklet_t &b = job->blocklets[i];
            // Cluster 0 counts as a pattern even without the flag, because replicate_menu_flags
            // drops the flag when the target takes no pattern records. The blocklet then still has
            // to be filled from its pattern instead of being read from a cluster.
            const bool pattern = (b.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0 || b.cluster == 0;
            dun_retrieve_blocklet_set(&job->records[i], pattern ? 0 : b.cluster, pattern ? b.pattern : 0,
                                      pattern ? 0 : dun_blocklet_hash_get_prefix(&b.hash), at, b.length, &b, nullptr);
            b.data = at;
            // Blocklets lie back to back without padding; only the job as a whole is rounded to
            // frames. Lengths 60 and 30 sit at offsets 0 and 60 of the job's span.
            at += b.length;
        }
        // A blocklet stored compressed by an algorithm the target takes travels as its stored
        // block (the retrieval marks it compressed); every other one as its plain bytes.
        const uint64_t read_mode = job->compressed_accepted ? server->compression_set : DUN_RETRIEVE_READ_PLAIN;
        job->number = job->records.empty()
                          ? 0
                          : dun_retrieve_queue_add(dun_session_handle_get_retrieve_queue(server->session),
                                                   server->session, read_mode, job->records.data(),
                                                   job->records.size());
        ++server->started;
    }
    return nullptr;
}

// Waits for the oldest running job and sends its blocklets in the order they were requested. The
// job stays at the front, still holding its frames, so the caller must pop it afterwards whether
// or not this failed.
errstack_t *dun_dnp4_blocklet_server_finish_job(dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    TRM_ASSERT(server->started > 0, "No blocklet job is running.");
    dun_dnp4_source_job_t *job = server->jobs.front();
    errstack_t *error = job->number == 0
                            ? nullptr
                            : dun_retrieve_queue_wait(dun_session_handle_get_retrieve_queue(server->session), job->number);
    // Cleared so that the same retrieval is not waited for twice.
    job->number = 0;
    if (error != nullptr) {
        server->stopping = true;
        DUN_LOG(server->log, 1, "Blocklet reply %s [%lu]", "failed", static_cast<unsigned long>(job->blocklets.size()));
        return error;
    }
    // The wait above is needed even when stopping, because workers may still be writing into the
    // ring. Only the sending is skipped, and drain relies on that.
    if (server->stopping) return nullptr;
    const uint16_t flags = dun_dnp4_blocklet_reply_flags(job->bit0, job->bit1);
    for (dun_parsed_blocklet_t &b : job->blocklets) {
        dun_dnp4_blocklet_reply_t reply{};
        reply.flags = flags;
        reply.blocklet = &b;
        if ((error = dun_dnp4_blocklet_reply_write(server->transaction, server->channel, server->version, &reply,
                                                   server->statistics, server->log)) != nullptr) {
            return error;
        }
        ++server->replies_sent;
    }
    // One flush per job rather than per blocklet, so the replies of a job leave together.
    error = tr_flush_e(server->transaction, server->channel);
    DUN_LOG(server->log, 1, "Blocklet reply %s [%lu]", "sent", static_cast<unsigned long>(job->blocklets.size()));
    return error;
}

// Removes the front job and with it releases its frames, since the taken span is computed from the
// jobs still started. A started job must have been through finish_job first; otherwise its
// retrieval would write into frames given to another job and into deleted records.
void dun_dnp4_blocklet_server_pop_job(dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    TRM_ASSERT(!server->jobs.empty(), "No blocklet job to pop.");
    dun_dnp4_source_job_t *job = server->jobs.front();
    server->jobs.pop_front();
    if (server->started > 0) --server->started;
    blocklet_server_free_job(job);
}

// Finishes one job, then uses the freed frames to start more. At least one job must be started.
// The job is popped even after an error, so that the clean-up does not meet it again.
errstack_t *dun_dnp4_blocklet_server_step(dun_dnp4_blocklet_server_t *server) {
    errstack_t *error = dun_dnp4_blocklet_server_finish_job(server);
    dun_dnp4_blocklet_server_pop_job(server);
    if (error == nullptr) error = dun_dnp4_blocklet_server_start_jobs(server);
    if (error != nullptr) return dun_dnp4_blocklet_server_fail(server, error, 0);
    return nullptr;
}

// Ends the service. Up to `count` running jobs are still answered, then the error is sent for the
// first blocklet of the job now in front, the next one due. The rest is drained. The same error is
// handed back and stays the caller's; the server records only a copy.
errstack_t *dun_dnp4_blocklet_server_fail(dun_dnp4_blocklet_server_t *server, errstack_t *error, uint32_t count) {
    blocklet_server_check(server);
    // Replies already on their way go out first, then the target learns why the rest do not.
    for (uint32_t i = 0; i < count && server->started > 0 && !server->stopping; ++i) {
        errstack_t *failure = dun_dnp4_blocklet_server_finish_job(server);
        dun_dnp4_blocklet_server_pop_job(server);
        if (failure != nullptr) es_destroy(failure);
    }
    if (!server->jobs.empty() && !server->stopping) {
        const dun_dnp4_source_job_t *job = server->jobs.front();
        if (!job->blocklets.empty()) blocklet_server_send_error(server, job, &job->blocklets.front(), error);
    }
    dun_dnp4_blocklet_server_set_error(server, error);
    server->stopping = true;
    dun_dnp4_blocklet_server_drain(server);
    return error;
}

// Empties the queue without sending. Started jobs are waited for, the others are simply deleted.
// `stopping` must be set first, or finish_job would write replies.
void dun_dnp4_blocklet_server_drain(dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    server->stopping = true;
    while (!server->jobs.empty()) {
        if (server->started > 0) {
            errstack_t *error = dun_dnp4_blocklet_server_finish_job(server);
            if (error != nullptr) es_destroy(error);
        }
        dun_dnp4_blocklet_server_pop_job(server);
    }
}

// Keeps only the first error and copies it, so the caller still owns the one passed in. Repeated
// calls with the same error, as the send loop makes, change nothing.
void dun_dnp4_blocklet_server_set_error(dun_dnp4_blocklet_server_t *server, errstack_t *error) {
    blocklet_server_check(server);
    if (server->error == nullptr && error != nullptr) server->error = es_copy(error);
}

uint32_t dun_dnp4_blocklet_server_job_count(const dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    return static_cast<uint32_t>(server->jobs.size());
}

// Jobs still waiting for frames. The send loop calls read_requests while this is above zero, even
// when the target has sent nothing new.
uint32_t dun_dnp4_blocklet_server_unstarted_count(const dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    return static_cast<uint32_t>(server->jobs.size()) - server->started;
}

uint32_t dun_dnp4_blocklet_server_started_count(const dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    return server->started;
}

bool dun_dnp4_blocklet_server_input_ended(const dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    return server->input_ended;
}

// Counts blocklets written as replies, not jobs; replies that only carry an error are left out.
uint64_t dun_dnp4_blocklet_server_replies_sent(const dun_dnp4_blocklet_server_t *server) {
    blocklet_server_check(server);
    return server->replies_sent;
}

// Accepts NULL, and a server whose region was never allocated. The drain has to come before the
// region is freed, because running retrievals write into it.
void dun_dnp4_blocklet_server_destroy(dun_dnp4_blocklet_server_t *server) {
    if (server == nullptr) return;
    blocklet_server_check(server);
    dun_dnp4_blocklet_server_drain(server);
    if (server->region != nullptr) trm_mem_free(server->region);
    if (server->error != nullptr) es_destroy(server->error);
    server->head_guard = DUN_BLOCKLET_SERVER_DEAD_HEAD;
    server->tail_guard = DUN_BLOCKLET_SERVER_DEAD_TAIL;
    delete server;
}

// ---------------------------------------------------------------------------------------
// The sender

namespace {

// One menu sent and not yet answered.
struct ReplicateMenu {
    uint64_t first;
    std::vector<dun_parsed_blocklet_t> blocklets;
};

// Progress of one send, counted in blocklets. acknowledged <= offered <= total holds throughout,
// and `pending` equals the number of menus in `sent`.
struct dun_replicate_parsed_state {
    uint32_t head_guard = DUN_REPLICATE_PARSED_GUARD_HEAD;
    uint64_t total = 0;
    uint64_t acknowledged = 0;
    uint64_t offered = 0;
    uint32_t menus_sent = 0;
    uint32_t pending = 0;
    uint32_t replies = 0;
    // Grows when a menu is answered, not when it is sent, and includes blocklets the target
    // already had.
    uint64_t bytes_offered = 0;
    uint64_t blob_length = 0;
    dun_statistics_operation_t statistics;
    std::deque<ReplicateMenu> sent;
    uint32_t tail_guard = DUN_REPLICATE_PARSED_GUARD_TAIL;
};

// The flags a listed blocklet carries in a menu: meta data always, pattern where the target
// may take pattern records; the retrieve side's own bits stay here.
uint32_t replicate_menu_flags(uint32_t flags, bool patterns) {
    uint32_t out = flags & DUN_PARSED_BLOCKLET_META_DATA;
    if (patterns) out |= flags & DUN_PARSED_BLOCKLET_PATTERN;
    return out;
}

// Reads one menu reply and settles the oldest menu in flight. All checks come before any progress
// is recorded, so a rejected reply leaves the offsets, the queue and the offered set untouched.
// The error, if any, belongs to the caller.
errstack_t *replicate_collect(dun_replicate_parsed_state &state, dun_replicate_offered &offered,
                              transaction_t *transaction, dun_replicate_request_t *request, uint64_t tag_kind,
                              dun_statistics_t *statistics, trm_observe_t *observe, log_t *log) {
    dun_dnp4_menu_reply_t reply;
    dun_dnp4_menu_reply_initialise(&reply);
    errstack_t *error = dun_dnp4_menu_reply_read(transaction, DUN_DNP4_CHANNEL_MENU, log, &reply);
    if (error == nullptr) {
        ++state.replies;
        // Copied, because the reply is cleared before this function returns.
        if (reply.error != nullptr) {
            error = es_copy(reply.error);
        } else if (reply.first != state.acknowledged) {
            error = es_create(DUN_ERROR_SESSION, "Failed to verify offset.");
        } else if (reply.last && reply.tag == nullptr) {
            // The final reply must name the tag the target stored. Except with tag kind 2 it must
            // equal the source tag; with kind 2 the target's tag is accepted as it is.
            error = es_create(DUN_ERROR_SESSION, "Menu blob tag NULL.");
        } else if (reply.last && tag_kind != 2 && !dun_blob_tag_equal(reply.tag, &request->source_tag)) {
            error = es_create(DUN_ERROR_SESSION, "Failed to verify replicated BLOB tag.");
        } else if (state.sent.empty() || state.sent.front().first != reply.first) {
            // The counts must agree, since the loop below indexes the menu's blocklets by the
            // reply's entries.
            error = es_create(DUN_DNP4_ERROR, "Failed to reconcile offset.");
        } else if (state.sent.front().blocklets.size() != reply.count) {
            error = es_create(DUN_DNP4_ERROR, "Failed to reconcile blocklet count.");
        }
    }
    if (error == nullptr) {
        state.acknowledged += reply.count;
        ReplicateMenu &menu = state.sent.front();
        uint64_t matched = 0;
        uint64_t bytes = 0;
        for (uint64_t i = 0; i < reply.count; ++i) {
            // All entries count as sent and the matched ones also as sent by hash: a reply for 100
            // blocklets of which 80 matched adds 100 and 80.
            if (reply.entries[i].code == DUN_DNP4_ENTRY_MATCHED) ++matched;
            bytes += dun_dnp4_blocklet_data_length(&menu.blocklets[i]);
            // From here on a request for this blocklet is refused, unless another menu in flight
            // lists the same hash.
            offered.remove(menu.blocklets[i]);
        }
        state.bytes_offered += bytes;
        dun_statistics_add3(statistics, log, DUN_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, static_cast<int64_t>(bytes),
                            DUN_STAT_REPLICATE_BLOCKLETS_SENT, static_cast<int64_t>(reply.count),
                            DUN_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, static_cast<int64_t>(matched));
        if (trm_atomic_get32(&reply.statistics.valid) != 0) {
            state.statistics = reply.statistics;
            if (observe != nullptr) dun_dnp4_observe_operation_statistics(observe, &state.statistics);
        }
        state.sent.pop_front();
        // Frees a place under the pending limit, so the send loop can offer the next menu.
        --state.pending;
        if (state.acknowledged == state.total && reply.tag != nullptr) {
            dun_blob_tag_set(&request->result_tag, dun_blob_tag_get_data(reply.tag), dun_blob_tag_get_length(reply.tag));
        }
    }
    dun_dnp4_menu_reply_clear(&reply);
    return error;
}

}  // namespace

// Reports the running byte count as decimal text. The context is the state on
// dun_replicate_parsed_send's stack, which is why that function deregisters it before returning.
errstack_t *dun_replicate_parsed_observe_sent(void *context, char *buffer) {
    const auto *state = static_cast<const dun_replicate_parsed_state *>(context);
    snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(state->bytes_offered));
    return nullptr;
}

// Keeps a window of menus in flight while serving the target's blocklet requests on a second
// channel, all in one loop. With 1000 blocklets, menus of 100 and a limit of 3, blocklets 0 to 299
// are offered at once and each reply makes room for 100 more. It ends when all are acknowledged,
// returning NULL, or with an error the caller owns. A BLOB without blocklets sends no menu.
errstack_t *dun_replicate_parsed_send(dun_session_handle_t *session, transaction_t *transaction, uint32_t version,
                                      uint32_t menu_count, uint32_t pending_limit, uint64_t buffer_size,
                                      dun_replicate_request_t *request, bool skipped_filter, log_t *log,
                                      trm_observe_t *observe) {
    dun_replicate_request_check(request);
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    const uint64_t tag_kind = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BLOBTag));
    const uint64_t maximum =
        static_cast<uint64_t>(std::max<int64_t>(1, dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength)));
    // Neither value may be 0: an empty menu would not advance the offer, and a limit of 0 would
    // let no menu out at all.
    menu_count = std::clamp<uint32_t>(menu_count, 1, DUN_DNP4_MENU_COUNT_MAX);
    pending_limit = std::max<uint32_t>(pending_limit, 1);
    dun_statistics_t *statistics = dun_dnp4_pool_statistics(session);

    dun_retrieve_parsed_t *retrieve = nullptr;
    if (errstack_t *error = dun_retrieve_parsed_create(session, dun_session_handle_in_operation(session),
                                                       &request->source_tag, request->compression_set, true, &retrieve,
                                                       log)) {
        return error;
    }
    // Declared before the server, which keeps a pointer to it.
    dun_replicate_offered offered;
    dun_dnp4_blocklet_server_t *server = nullptr;
    errstack_t *error = dun_dnp4_blocklet_server_create(transaction, DUN_DNP4_CHANNEL_BLOCKLET, log, version,
                                                        request->compression_set, session, retrieve, &offered,
                                                        buffer_size, maximum, &server);
    if (error != nullptr) {
        dun_retrieve_parsed_destroy(retrieve, log);
        return error;
    }
    dun_replicate_parsed_state state;
    dun_statistics_operation_initialise(&state.statistics);
    state.total = dun_retrieve_parsed_get_blocklet_count(retrieve);
    state.blob_length = dun_retrieve_parsed_get_blob_length(retrieve);
    if (observe != nullptr) {
        trm_observe_add_observer(observe, &state);
        // Observation is optional: failing to register is dropped and does not stop the
        // replication.
        if (errstack_t *e = trm_observe(observe, dun_replicate_parsed_observe_sent, &state, "Pre-dedup Tx (bytes)", 0)) {
            es_destroy(e);
        }
    }
    const bool patterns = request->pattern_blocklets != 0;
    const bool compressed_enabled = request->compression_set != DUN_REPLICATE_NO_COMPRESSION;
    array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
    // Kept apart from `error` because a failed offer does not end the send at once. Menus already
    // in flight are still to be answered, and only then does it become the outcome.
    errstack_t *offer_error = nullptr;

    while (error == nullptr && state.acknowledged < state.total) {
        // Offer while the target has room.
        bool sent_any = false;
        while (offer_error == nullptr && state.pending < pending_limit && state.offered < state.total) {
            if ((offer_error = ms_check_terminate()) != nullptr) break;
            // The last menu may be shorter: with 200 of 250 offered and menus of 100, it takes the
            // remaining 50.
            const uint64_t n = std::min<uint64_t>(state.total - state.offered, menu_count);
            array_set_length(list, 0);
            offer_error = dun_retrieve_parsed_get_blocklets(retrieve, n, list, log);
            // A different count would put later offsets out of step and make the copy below read
            // the wrong amount.
            if (offer_error == nullptr && array_get_length(list) != n) {
                offer_error = es_create(DUN_ERROR_CORRUPT, "Blob blocklet count off.");
            }
            if (offer_error != nullptr) break;
            ReplicateMenu menu;
            menu.first = state.offered;
            menu.blocklets.resize(n);
            memcpy(static_cast<void *>(menu.blocklets.data()), array_get_data(list), n * sizeof(dun_parsed_blocklet_t));
            for (dun_parsed_blocklet_t &b : menu.blocklets) {
                b.flags = replicate_menu_flags(b.flags, patterns);
                // The retrieval's pointer and compressed length are not carried along. A job sets
                // the data pointer on its own copy once it has frames.
                b.data = nullptr;
                b.compressed_length = 0;
                offered.add(b);
            }
            dun_dnp4_menu_request_t record;
            dun_dnp4_menu_request_initialise(&record);
            // The menu starting at 0 is marked first and the one reaching the total is marked
            // last. A BLOB that fits one menu has both marks.
            record.flags = dun_dnp4_menu_flags(true, request->skip_compression != 0, state.offered == 0, false,
                                               state.offered + n == state.total, compressed_enabled, skipped_filter);
            record.first = state.offered;
            // Borrowed from the menu, so the record must be written before the menu is moved into
            // `sent`.
            record.blocklets = menu.blocklets.data();
            record.count = n;
            record.tag = &request->source_tag;
            record.stream_length = state.blob_length;
            uint64_t data_bytes = 0;
            offer_error = dun_dnp4_menu_request_write(transaction, DUN_DNP4_CHANNEL_MENU, &record, version, log,
                                                      &data_bytes);
            if (offer_error != nullptr) break;
            // Queued only after the write succeeded, so `sent` never holds a menu for which no
            // reply can be expected.
            state.sent.push_back(std::move(menu));
            ++state.menus_sent;
            state.offered += n;
            ++state.pending;
            sent_any = true;
        }
        // One flush for the whole batch of menus, and none when nothing new was written.
        if (sent_any && offer_error == nullptr) offer_error = tr_flush_e(transaction, DUN_DNP4_CHANNEL_MENU);
        if (offer_error != nullptr) {
            dun_dnp4_blocklet_server_set_error(server, offer_error);
            // With no menu in flight, or a broken transaction, no reply is left to wait for and
            // the send ends here. Clearing offer_error passes the ownership on, so the error is
            // not merged with itself after the loop.
            if (state.pending == 0 || tr_has_error(transaction)) {
                error = offer_error;
                offer_error = nullptr;
                break;
            }
        }
        // Serve the target's blocklet requests.
        if (dun_dnp4_blocklet_server_job_count(server) == 0 && tr_available(transaction, DUN_DNP4_CHANNEL_MENU) == 0 &&
            tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) == 0) {
            // Blocks only when no job is queued and both channels are empty; otherwise the loop
            // would sleep while there is work to do.
            bool ready = false;
            if ((error = tr_wait_input(transaction, -1, &ready)) != nullptr) break;
            // Waking without input is the moment to see whether the process is being stopped.
            if (!ready && (error = ms_check_terminate()) != nullptr) break;
        }
        // One job per pass, so a long request does not keep menus and replies waiting.
        if (dun_dnp4_blocklet_server_started_count(server) > 0) {
            if ((error = dun_dnp4_blocklet_server_step(server)) != nullptr) break;
        }
        if (dun_dnp4_blocklet_server_unstarted_count(server) > 0 ||
            tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) > 0) {
            // Requests are read before the menu replies, because collecting a reply withdraws its
            // blocklets and a request read after that would be refused.
            if ((error = dun_dnp4_blocklet_server_read_requests(server)) != nullptr) break;
        }
        // Collect the menu replies that have come.
        while (error == nullptr && tr_available(transaction, DUN_DNP4_CHANNEL_MENU) > 0) {
            error = replicate_collect(state, offered, transaction, request, tag_kind, statistics, observe, log);
        }
        // The last menu in flight has been answered, so the failed offer now becomes the outcome.
        if (error == nullptr && offer_error != nullptr && state.pending == 0) {
            error = offer_error;
            offer_error = nullptr;
        }
    }
    // Both are set when serving or collecting failed while a failed offer was still waiting for
    // its replies.
    if (offer_error != nullptr) error = es_keep_first(error, offer_error);
    array_destroy(list);

    // The target is told only while it still expects menus, that is before the last one was
    // offered, and only if the transaction works. If the cancel itself fails, its text is added to
    // the original error.
    if (error != nullptr && !tr_has_error(transaction) && state.offered < state.total) {
        if (errstack_t *failure = dun_dnp4_send_cancel(transaction, error)) {
            es_push(error, "%s", es_text(failure, ES_LAYOUT_ONE_LINE));
            es_destroy(failure);
        }
    }
    if (error == nullptr && !state.sent.empty()) error = es_create(DUN_DNP4_ERROR, "Replicate ended prematurely.");
    if (observe != nullptr) {
        // Publishes the final count before the state goes out of scope; failures are dropped here
        // too.
        if (errstack_t *e = trm_observe_update(observe)) es_destroy(e);
        if (errstack_t *e = trm_observe_deregister(observe, &state, "Pre-dedup Tx (bytes)", false, 0)) es_destroy(e);
        trm_observe_remove_observer(observe, &state);
    }
    // The server goes first: its destruction waits for running retrievals, and it holds pointers
    // to `retrieve` and `offered`.
    dun_dnp4_blocklet_server_destroy(server);
    dun_retrieve_parsed_destroy(retrieve, log);
    return error;
}
