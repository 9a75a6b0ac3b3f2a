// dm/lib/dm_file.cpp: the file operations of the remote file client: the 32 slots, open,
// read with read-ahead, write with space reservation and its acknowledgement, sync, close,
// delete, the stat record and attributes, and the operation table they all go through.
//
// A page holds a file's data at one place: a write copies the caller's bytes into it and is
// sent from there, keeping a reference until the server acknowledges it; a read reply lands
// in it. A page's digest (when data checksums are on) always describes its whole content,
// whoever wrote it last, so a read that finds the page changed behind the client's back
// fails and drops the page instead of returning what it holds.
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "dm/inc/pthread_locks.h"
#include "dm/lib/dm_client_internal.h"

namespace {

// Signed and 64 bits wide like the offsets it is combined with. Dividing by it and multiplying
// again rounds a non-negative offset down to the start of its page.
constexpr int64_t kPsz = DMC_PAGE_SIZE;
// Applies to the file name of an attribute request made by path, and is checked in xattr_request;
// the attribute name is bounded only by the payload limit.
constexpr size_t kXattrNameMax = 254;

// Reads and writes answer byte counts: a server's positive status must not pass for one.
int negative(int code) { return code > 0 ? -code : code; }

// A slot counts as open while its f is set. dm_client_file_put clears f, so a handle kept after
// its file was closed is refused here until the slot is taken again.
bool slot_ok(dmc_file_t *df) {
    if (df && df->f) return true;
    DMLOG(df ? df->dmc : nullptr, LIB_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", static_cast<void *>(df),
          df ? static_cast<void *>(df->f) : nullptr);
    return false;
}

// Runs from construction. add_to adds the elapsed time to a running total and keeps the total's
// tv_nsec within 0..999999999. Reads and writes call it only when they succeed, so failed calls
// add no time.
struct Stopwatch {
    struct timespec start;
    Stopwatch() { clock_gettime(CLOCK_MONOTONIC, &start); }
    void add_to(struct timespec &total) const {
        struct timespec now;
        // The monotonic clock is not moved by changes to the system time, so the difference cannot
        // go negative.
        clock_gettime(CLOCK_MONOTONIC, &now);
        total.tv_sec += now.tv_sec - start.tv_sec;
        total.tv_nsec += now.tv_nsec - start.tv_nsec;
        // One correction is enough: a normalized total plus a difference of under a second either
        // way lies between -1000000000 and 2000000000. Example: a total of 0.1 s, started at 5.9
        // and now 7.2, gives 2 s and -600000000 ns, which becomes 1 s and 400000000 ns.
        if (total.tv_nsec < 0) {
            total.tv_nsec += 1000000000;
            total.tv_sec--;
        } else if (total.tv_nsec >= 1000000000) {
            total.tv_nsec -= 1000000000;
            total.tv_sec++;
        }
    }
};

// A snapshot: the count may change as soon as the lock is dropped, so a caller must still handle a
// page allocation that fails.
uint32_t free_pages(pcache_t *pc) {
    ost_mutex_lock(&pc->lock);
    const uint32_t n = pc->free_cnt;
    ost_mutex_unlock(&pc->lock);
    return n;
}

// Slots leave at the head of the list and come back at the tail, so the one freed last is reused
// last. NULL means that all slots are taken.
dmc_file_t *dm_client_file_get(dm_client_t *dmc) {
    ost_mutex_lock(&dmc->lock);
    dmc_file_t *df = TAILQ_FIRST(&dmc->free_files);
    if (df) {
        TAILQ_REMOVE(&dmc->free_files, df, link);
        dmc->free_file_cnt--;
    }
    ost_mutex_unlock(&dmc->lock);
    return df;
}

int dm_client_file_put(dm_client_t *dmc, dmc_file_t *df) {
    if (!dmc || !df) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments dmc(%p), df(%p)\n", static_cast<void *>(dmc),
              static_cast<void *>(df));
        return DM_ERR_INVALID_ARGS;
    }
    ost_mutex_lock(&dmc->lock);
    // Both pointers are cleared under the lock and before the slot is listed, so a slot on the
    // free list fails slot_ok. The other fields keep their old values until the next open resets
    // them.
    df->f = nullptr;
    df->dmc = nullptr;
    TAILQ_INSERT_TAIL(&dmc->free_files, df, link);
    dmc->free_file_cnt++;
    ost_mutex_unlock(&dmc->lock);
    return 0;
}

// Processes completions until nothing is in flight, so that no acknowledgement is left to
// arrive for a file that is gone (or for the next file in its slot). The first failure, else
// the last wait's result.
int drain(dm_client_t *dmc) {
    int first = 0, last = 0;
    // A failed wait does not end the loop, because other requests may still be in flight. With
    // nothing in flight at the start the result is 0.
    while (xcomm_endp_has_work(&dmc->endp)) {
        last = dm_waitfor_io_msgs(dmc, 1);
        // A timeout is no failure here, but it stays in last: when the final wait timed out and
        // nothing failed before, that code is the result, and dm_client_file_close looks for it.
        if (last >= 0 || last == XCOMM_ERR_TIMEOUT) continue;
        DMLOG(dmc, LIB_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", last);
        if (first == 0) first = last;
        // A transport that failed is not waited on again: what it still holds is cancelled
        // and taken off the queue like the rest.
        if (last <= XCOMM_ERR_NOMEM && last > DM_ERR_NOMEM && dmc->endp.active_fds > 0) close_connection(dmc);
    }
    return first != 0 ? first : last;
}

// A file's pages are written out and unbound, its shadow file closed and its slot freed.
void release_file(dm_client_t *dmc, dmc_file_t *df) {
    // The order matters: the pages belong to df->f and must go before it is closed, and the slot
    // is listed last because another open may take it at once.
    pcache_flush_file(df->f, pcache_free, PCACHE_SYNC);
    file_io_close(df->f);
    dm_client_file_put(dmc, df);
}

void release_write_page(dm_client_t *dmc, dm_io_msg_t *req) {
    // The pointer is cleared before the reference is given back, so a second call for the same
    // request, or its later release, finds no page and does nothing.
    if (pcache_ent_t *pce = req->pce) {
        req->pce = nullptr;
        pcache_relpg(dmc->pc, pce, 0);
    }
}

// A request made by xcomm_msg_create with the dm header of cmd and the handle of df.
xcomm_msg_t *header_request(dm_client_t *dmc, dmc_file_t *df, int cmd, size_t size) {
    // size counts the header and whatever follows it. Only the header is written here; the caller
    // fills the rest. A delete passes no df, which leaves the handle zero. The caller owns the
    // result and gives it to dm_exchange.
    xcomm_msg_t *req = xcomm_msg_create(static_cast<int>(size));
    if (!req) return nullptr;
    dm_msg_hdr_t hdr{};
    hdr.cmd = static_cast<uint8_t>(cmd);
    if (df) dm_msg_hdr_set_handle(&hdr, df->rh);
    encode_dm_msg_hdr(&dmc->endp, dm_payload(req), &hdr);
    return req;
}

// A page of f holding the byte at pos, locked and referenced, once no read reply is still
// arriving in it. NULL when it is not cached and nothing in flight can bring it; a failed
// wait leaves its code in *err.
pcache_ent_t *dm_wait_page(dm_client_t *dmc, file_t *f, int64_t pos, int *err) {
    // Offset of the byte inside its page. A page answers the read only if usz, the count of bytes
    // it holds, is greater than this: with usz 100, offset 99 is there and offset 100 is not.
    const uint32_t within = static_cast<uint32_t>(pos % kPsz);
    // A page that holds no byte at pos (bound by a load of the empty shadow file, or written
    // only in part) does not answer the read.
    auto ready = [within](pcache_ent_t *p) { return !(p->state & PCE_AIO) && p->usz > within; };
    for (;;) {
        // The lookup comes before the in-flight test, so a page brought by the completion just
        // processed is found even when that was the last one.
        if (pcache_ent_t *pce = pcache_lookup_page(dmc->pc, f, pos, 1, 0)) {
            if (ready(pce)) return pce;
            // Reference and lock are given back before waiting, so that neither is held while
            // dm_waitfor_io_msgs processes completions. The next round looks the page up again, as
            // it may have been dropped meanwhile.
            pcache_freepg(dmc->pc, pce, 0);
            ost_mutex_unlock(&pce->mutex);
        }
        if (!xcomm_endp_has_work(&dmc->endp)) break;
        const int rc = dm_waitfor_io_msgs(dmc, 1);
        // A timeout only means another round. Any other failure ends the wait, and *err then tells
        // the caller not to send a new request for the page.
        if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) {
            DMLOG(dmc, LIB_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", rc);
            *err = rc;
            return nullptr;
        }
    }
    // One more lookup after the in-flight test, for a page that became ready between the two.
    pcache_ent_t *pce = pcache_lookup_page(dmc->pc, f, pos, 1, 0);
    if (!pce) return nullptr;
    if (ready(pce)) return pce;
    if (pce->state & PCE_AIO)
        DMLOG(dmc, LIB_LOG_WARNING, "unexpected pce state, offset=%llu\n", static_cast<unsigned long long>(pos));
    pcache_freepg(dmc->pc, pce, 0);
    ost_mutex_unlock(&pce->mutex);
    return nullptr;
}

// Sends the read requests that keep the read-ahead window ahead of a read of len bytes at off.
int dm_read_ra(dm_client_t *dmc, dmc_file_t *df, int64_t off, int len) {
    // The window runs from cl_ra_start, which dm_client_file_read moves forward as it copies, to
    // cl_ra_end, the end of what was already requested. Only the part beyond cl_ra_end is asked
    // for, and the call returns without waiting for the replies.
    const int64_t size = static_cast<int64_t>(df->stats.sz);
    const int64_t A = off / kPsz * kPsz;
    // At least one page, and one more than needed when len is a whole number of pages. With P for
    // the page size, len 1 gives P, len P gives 2P.
    int64_t S = (static_cast<int64_t>(len) + kPsz) / kPsz * kPsz;
    // The end can lie below the start when a backward seek moved the end and its read then failed,
    // so the sizes are compared only after that is ruled out.
    if (df->cl_ra_end > df->cl_ra_start && df->cl_ra_end - df->cl_ra_start > static_cast<int64_t>(dmc->cache_bytes) &&
        A >= df->cl_ra_start && df->cl_ra_end >= A + S)
        return 0;   // the window already exceeds the cache and covers this read
    // Requests are cut at page boundaries, so the window can end inside a page only at the end of
    // the file. The request loop below relies on this to keep one request to one page.
    assert(df->cl_ra_end % kPsz == 0 || df->cl_ra_end == size);
    assert(df->cl_ra_start % kPsz == 0);
    int64_t start;
    // The first read multiplies its request by ra_factor, and that head start lasts. Example with
    // reads of one page P and factor 2: the first read requests 0 to 4P, the second, at P, adds 4P
    // to 6P. Each further read gains a page until the window exceeds the cache.
    if (!df->ra_started) {
        start = A;
        df->cl_ra_end = A;
        df->ra_started = 1;
        S *= df->ra_factor;
    } else {
        // A read inside the window extends it at its end; a seek outside starts over at the read's
        // own page, without the factor. cl_ra_start is left alone here and follows once data was
        // copied.
        start = A >= df->cl_ra_start && A <= df->cl_ra_end ? df->cl_ra_end : A;
    }
    int64_t count = S;
    // Nothing is requested past the end of the file. With size 2.5P and a start of 2P, half a page
    // is left; a start at the size itself leaves 0 and sends nothing.
    if (start + count > size) count = size > start ? size - start : 0;
    for (int64_t pos = start; pos < start + count;) {
        // Up to the next page boundary or the end of the range, whichever comes first, so only the
        // file's last piece is shorter than a page.
        const int64_t n = std::min((pos / kPsz + 1) * kPsz, start + count) - pos;
        const int rc = dmc->ops.read(dmc, df, pos, 0, static_cast<int>(n));
        if (rc != 0) {
            DMLOG(dmc, LIB_LOG_ERROR, "off=%llu, len=%d failed [%d]\n", static_cast<unsigned long long>(pos),
                  static_cast<int>(n), rc);
            // The window ends at the first piece that was not sent, so the next read asks for it
            // again. pos is a page start here, which keeps the assertion above true.
            df->cl_ra_end = pos;
            return rc;
        }
        pos += n;
    }
    df->cl_ra_end = start + count;
    return 0;
}

// Shared by dm_client_file_write and dm_write_pages, because dm_client_file_write_sync goes
// straight to the latter. A zero length passes, even with a null buffer.
int check_write_args(dmc_file_t *df, const void *buf, int64_t off, int len) {
    if (!slot_ok(df)) return DM_ERR_INVALID_ARGS;
    if (!df->dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    // The signs are tested first, so the unsigned sum cannot wrap. The limit is inclusive: a write
    // may end exactly at DMC_MAX_OFFSET.
    if (off < 0 || len < 0 || static_cast<uint64_t>(off) + static_cast<uint64_t>(len) > DMC_MAX_OFFSET) {
        DMLOG(df->dmc, LIB_LOG_ERROR, "Invalid Offset: off=%llu\n", static_cast<unsigned long long>(off));
        return DM_ERR_INVALID_LEN;
    }
    if (!buf && len > 0) return DM_ERR_INVALID_ARGS;
    return 0;
}

// Cuts the write at page boundaries and sends one request per piece; with sync each piece is
// acknowledged before the next is sent. Returns len or a negative code. After a failure the
// earlier pieces stay sent. Without sync, success only means the pieces were queued: a refusal by
// the server appears later as the file's error.
int dm_write_pages(dmc_file_t *df, const void *buf, int64_t off, int len, int sync) {
    int rc = check_write_args(df, buf, off, len);
    if (rc < 0) return rc;
    dm_client_t *dmc = df->dmc;
    const auto *bytes = static_cast<const uint8_t *>(buf);
    for (int done = 0; done < len;) {
        const int64_t pos = off + done;
        const int64_t page_off = pos / kPsz * kPsz;
        const uint32_t within = static_cast<uint32_t>(pos - page_off);
        // Example with page size P: 30 bytes at offset P-10 become 10 bytes at the end of the
        // first page and 20 at the start of the second.
        const int n = static_cast<int>(std::min<int64_t>(len - done, kPsz - within));
        // Writes in flight hold references on their pages, so processing acknowledgements is what
        // frees some. With nothing in flight no page can come back that way, and the write gives
        // up.
        while (free_pages(dmc->pc) == 0) {
            if (!xcomm_endp_has_work(&dmc->endp)) {
                DMLOG(dmc, LIB_LOG_ERROR, "page allocation failed\n");
                return -ENOMEM;
            }
            rc = dm_waitfor_io_msgs(dmc, 1);
            if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) {
                DMLOG(dmc, LIB_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", rc);
                return rc;
            }
        }
        // The page comes back locked and referenced. The lock is held until its bytes, usz and
        // digest agree again; the reference passes to the write request.
        pcache_ent_t *pce = pcache_get_page_ra(dmc->pc, df->f, page_off, 1, DMC_READ_AHEAD_PAGES, PCACHE_SYNC);
        if (!pce) {
            DMLOG(dmc, LIB_LOG_ERROR, "page allocation failed\n");
            return -ENOMEM;
        }
        // Nothing of the file is known in front of this piece when the page's bytes end
        // before it: such a page is not left where reads would find that gap. It stays in
        // memory for the write, and a read fetches the whole page from the server, which has
        // the write by then.
        const bool gap = pce->usz < within;
        memcpy(pce->data + within, bytes + done, static_cast<size_t>(n));
        // usz only grows. With usz 50, 20 bytes at offset 40 raise it to 60, while 10 bytes at
        // offset 0 leave it at 50.
        if (pce->usz < within + static_cast<uint32_t>(n)) pce->usz = within + static_cast<uint32_t>(n);
        // Taken after the copy, still under the lock, and over the whole page rather than usz
        // bytes, because dm_client_file_read compares a digest of the same range.
        if (lib_get_data_checksums()) md5_buffer(reinterpret_cast<const char *>(pce->data), DMC_PAGE_SIZE, pce->digest);
        if (gap) pcache_free(dmc->pc, pce);
        // Copied for the trace line below: after the send the reference is no longer ours, and the
        // acknowledgement may already have given the page back.
        const uint32_t usz = pce->usz;
        // Unlocked before the send, since ops.write may process completions while it waits for a
        // message. From here the reference, not the lock, keeps the data in place.
        ost_mutex_unlock(&pce->mutex);
        // The request now owns the page's reference.
        rc = dmc->ops.write(dmc, df, pos, pce->data + within, n, sync, pce);
        // No page is released here: the reference went to ops.write, on its failure paths too.
        if (rc != 0) {
            DMLOG(dmc, LIB_LOG_ERROR, "remote write failed [%d]\n", rc);
            return negative(rc);
        }
        DMLOG(dmc, LIB_LOG_TRACE, "wrote f[%s] off[%lld] sz[%d]\n", df->f->name, static_cast<long long>(off),
              static_cast<int>(usz));
        done += n;
    }
    return len;
}

// ---- The operation table --------------------------------------------------------------------

int dm_rmt_open(dm_client_t *dmc, const char *name, dmc_file_t *df, int oflags) {
    if (!dmc || !name || !df || !df->f) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments dmc(%p), fname(%p), df(%p), df->f(%p)\n", static_cast<void *>(dmc),
              static_cast<const void *>(name), static_cast<void *>(df), df ? static_cast<void *>(df->f) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    if (oflags & DMC_RESERVE_OFLAGS) df->flags |= DMC_FILE_RESERVE;
    // The slot may have served another file, so its read-ahead window starts empty.
    df->cl_ra_start = df->cl_ra_end = 0;
    df->ra_started = 0;
    xcomm_msg_t *req = xcomm_msg_create(static_cast<int>(dm_open_req_msg_size(name)));
    if (!req) return DM_ERR_NOMEM;
    // The owner sent to the server is that of the local shadow file. After a successful open the
    // server's answer replaces the whole record.
    df->stats.uid = df->f->st.st_uid;
    df->stats.gid = df->f->st.st_gid;
    dm_open_req_t body{};
    body.hdr.cmd = DM_CMD_OPEN;
    body.hdr.id = df->id;
    body.stats = df->stats;
    body.flags = dm_open_flags(oflags);
    encode_dm_open_req(&dmc->endp, dm_payload(req), &body);
    dm_put_name(dm_payload(req) + DM_OPEN_REQ_SIZE, name, DM_OPEN_NAME_MAX);
    // The reply has the layout of the request, hence the same minimum size. On a negative result
    // dm_exchange has already released the request, so the early return must not release it again;
    // the other exchanges in this file follow the same rule.
    int rc = dm_exchange(dmc, req, DM_OPEN_REQ_SIZE, "short open reply");
    if (rc < 0) return rc;
    dm_open_req_t answer{};
    decode_dm_open_req(&dmc->endp, dm_payload(req->reply), &answer);
    // The status is tested before the slot number, so a refused open is reported with the server's
    // own code whatever id it carries.
    rc = answer.hdr.status;
    if (rc != 0) {
        DMLOG(dmc, LIB_LOG_WARNING, "dm_open_req[%s] failed - [%d]\n", df->f->name, rc);
    } else if (answer.hdr.id != df->id) {
        // The server echoes the slot it was given: every later request carries it, and its
        // answers are found by it.
        dm_release_exchange(dmc, req);
        return dm_bad_reply(dmc, "open reply for another file slot");
    } else {
        // The server's handle sits in the low 16 bits and the slot number above it: fh 5 in slot 3
        // gives 196613.
        df->rh = static_cast<uint32_t>(answer.hdr.fh) | (static_cast<uint32_t>(answer.hdr.id) << 16);
        df->stats = answer.stats;
        df->f->st.st_size = static_cast<off_t>(df->stats.sz);
        DMLOG(dmc, LIB_LOG_TRACE, "dm_open_req[%s] ok\n", df->f->name);
    }
    dm_release_exchange(dmc, req);
    return rc;
}

// Sends a bare header with the file's handle and waits for the answer. The result is the server's
// status if that is not 0, else the error recorded on the file, which is how a failed asynchronous
// write reaches the caller.
int dm_rmt_sync_or_close(dm_client_t *dmc, dmc_file_t *df, int cmd) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    xcomm_msg_t *req = header_request(dmc, df, cmd, DM_MSG_HDR_SIZE);
    if (!req) return DM_ERR_NOMEM;
    int rc = dm_exchange(dmc, req, DM_MSG_HDR_SIZE, "short reply");
    if (rc < 0) return rc;
    dm_msg_hdr_t answer{};
    decode_dm_msg_hdr(&dmc->endp, dm_payload(req->reply), &answer);
    if (answer.status != 0) {
        DMLOG(dmc, LIB_LOG_WARNING, "dm_close_req failed - [%d]\n", answer.status);
        rc = answer.status;
    } else {
        // Covers the writes whose acknowledgements were processed by now. The error is not cleared
        // here, so a later sync or close reports it again.
        rc = df->f->error;
        if (rc) DMLOG(dmc, LIB_LOG_WARNING, "file error found - [%d]\n", rc);
        DMLOG(dmc, LIB_LOG_TRACE, "dm_close_req ok\n");
    }
    dm_release_exchange(dmc, req);
    return rc;
}

int dm_rmt_close(dm_client_t *dmc, dmc_file_t *df) { return dm_rmt_sync_or_close(dmc, df, DM_CMD_CLOSE); }
// Flush sends DM_CMD_SYNC while sync sends DM_CMD_SYNC2; the two must not be swapped by going
// after their names.
int dm_rmt_flush(dm_client_t *dmc, dmc_file_t *df) { return dm_rmt_sync_or_close(dmc, df, DM_CMD_SYNC); }
int dm_rmt_sync(dm_client_t *dmc, dmc_file_t *df) { return dm_rmt_sync_or_close(dmc, df, DM_CMD_SYNC2); }

int dm_rmt_delete(dm_client_t *dmc, const char *name) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    // A delete works by name and needs no open file, so the header carries no handle and the name
    // follows directly behind it.
    xcomm_msg_t *req = header_request(dmc, nullptr, DM_CMD_DELETE, dm_delete_req_msg_size(name));
    if (!req) return DM_ERR_NOMEM;
    dm_put_name(dm_payload(req) + DM_MSG_HDR_SIZE, name, strlen(name));
    int rc = dm_exchange(dmc, req, DM_MSG_HDR_SIZE, "short reply");
    if (rc < 0) return rc;
    dm_msg_hdr_t answer{};
    decode_dm_msg_hdr(&dmc->endp, dm_payload(req->reply), &answer);
    rc = answer.status;
    if (rc != 0)
        DMLOG(dmc, LIB_LOG_WARNING, "dm_delete_req[%s] failed - [%d]\n", name, rc);
    else
        DMLOG(dmc, LIB_LOG_TRACE, "dm_delete_req[%s] ok\n", name);
    dm_release_exchange(dmc, req);
    return rc;
}

// Only sends the request; the data arrives through a completion, and dm_wait_page is what waits
// for it. The unnamed argument is not used.
int dm_rmt_read(dm_client_t *dmc, dmc_file_t *df, int64_t pos, int, int n) {
    df->rd_err = 0;
    dm_io_msg_t *m = nullptr;
    int rc = dm_take_request_msg(dmc, &m, LIB_LOG_ERROR);
    if (rc < 0) return rc;
    // Taking a message can process completions, and one of them may have recorded a read error for
    // this file. The new request is then given back unsent and that error returned.
    if (df->rd_err) {
        dm_release_io_msg(dmc, m);
        return df->rd_err;
    }
    dm_msg_hdr_t hdr{};
    hdr.cmd = DM_CMD_READ;
    dm_msg_hdr_set_len(&hdr, static_cast<uint32_t>(n));
    dm_msg_hdr_set_handle(&hdr, df->rh);
    hdr.off = static_cast<uint64_t>(pos);
    encode_dm_msg_hdr(&dmc->endp, m->hdr, &hdr);
    DMLOG(dmc, LIB_LOG_TRACE, "filename = %s, pce offset=%llu\n", df->f->name, static_cast<unsigned long long>(pos));
    rc = dm_send_msg(dmc, &m->msg);
    // A message that was sent belongs to the transport until its completion; only one that could
    // not be sent is returned to the pool here.
    if (rc < 0) dm_release_io_msg(dmc, m);
    return rc;
}

// Past the null check this takes over the caller's reference on pce, whether the write succeeds or
// not. data must point into that page, because it is sent from there without a copy.
int dm_rmt_write(dm_client_t *dmc, dmc_file_t *df, int64_t pos, void *data, int n, int sync, pcache_ent_t *pce) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    dm_io_msg_t *m = nullptr;
    int rc = dm_take_request_msg(dmc, &m, LIB_LOG_WARNING);
    if (rc < 0) {
        // No message carries the page yet, so the reference is given back directly.
        pcache_relpg(dmc->pc, pce, 0);
        return rc;
    }
    // From here the message carries the page's reference, and the failure paths below only release
    // the message.
    m->pce = pce;
    // Tested after the message was taken, since that may have processed an acknowledgement that
    // failed. Once a file carries an error, further writes to it are refused with that error.
    if (df->f->error) {
        rc = df->f->error;
        dm_release_io_msg(dmc, m);
        return rc;
    }
    dm_msg_hdr_t hdr{};
    hdr.cmd = DM_CMD_WRITE;
    dm_msg_hdr_set_len(&hdr, static_cast<uint32_t>(n));
    dm_msg_hdr_set_handle(&hdr, df->rh);
    hdr.off = static_cast<uint64_t>(pos);
    encode_dm_msg_hdr(&dmc->endp, m->hdr, &hdr);
    // The second segment is the page itself; the first stays the header. The header must survive
    // until the acknowledgement, because dm_io_wr_done reads slot and offset back from it.
    m->msg.sgl[1].iov_base = data;
    m->msg.sgl[1].iov_len = static_cast<size_t>(n);
    m->msg.sgl_ents = 2;
    // Queued is enough here. The outcome is recorded on the file when the acknowledgement is
    // processed.
    if (!sync) {
        rc = dm_send_msg(dmc, &m->msg);
        if (rc < 0) dm_release_io_msg(dmc, m);
        return rc;
    }
    rc = dm_send_msg_wait(dmc, &m->msg);
    if (rc < 0) {
        // Sent, perhaps received, never acknowledged: the write counts as failed.
        if (m->msg.status == XCOMM_MSG_CANCELLED) dm_io_wr_lost(dmc, m, rc);
        if (m->msg.reply) dm_release_msg(m->msg.reply);   // an answer that came before the connection went
        // The message goes back to the pool and must not keep pointing at a reply that was
        // released.
        m->msg.reply = nullptr;
        dm_release_io_msg(dmc, m);
        return rc;
    }
    xcomm_msg_t *reply = m->msg.reply;
    // Detached so that the reply is released once, below, and not along with the message.
    m->msg.reply = nullptr;
    dm_msg_hdr_t answer{};
    decode_dm_msg_hdr(&dmc->endp, static_cast<const uint8_t *>(reply->sgl[0].iov_base), &answer);
    rc = dm_io_wr_done(dmc, m, &answer);
    dm_release_msg(reply);
    dm_release_io_msg(dmc, m);
    // dm_io_wr_done returns 0 even when the server refused the write and leaves the refusal in the
    // file's error, so that is looked at first. It may also stem from another write of this file
    // acknowledged during the wait.
    return df->f->error ? df->f->error : rc;
}

int dm_rmt_noop(void) { return 0; }

// The checks and the request both attribute calls share; the request is left in *out.
int xattr_request(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr, int cmd,
                  const char *value, size_t len, xcomm_msg_t **out) {
    // Exactly one of the two must be given: an open file or a path. Both together and neither are
    // refused.
    if ((df != nullptr) == (fname != nullptr)) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments: df(%p), fname(%p)\n", static_cast<void *>(df),
              static_cast<const void *>(fname));
        return DM_ERR_INVALID_ARGS;
    }
    // Holds for a get as well: its value is the caller's buffer, so a null or empty one is refused
    // and cannot be used to ask for the length.
    if (!attr || !value || len == 0) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments: attr_name(%p), attr_value(%p),  value_len(%zd)\n",
              static_cast<const void *>(attr), static_cast<const void *>(value), static_cast<ssize_t>(len));
        return DM_ERR_INVALID_ARGS;
    }
    if (fname && strlen(fname) > kXattrNameMax) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)\n", static_cast<const void *>(fname),
              static_cast<int>(strlen(fname)));
        return DM_ERR_INVALID_ARGS;
    }
    if (df && !df->f) return DM_ERR_INVALID_ARGS;
    const bool set = cmd == DM_CMD_SET_XATTR;
    // A get asks for at most what its length field can say.
    const uint32_t value_len = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
    // A set carries its whole value, so an oversized length is refused before it enters the size
    // computation. A get sends only the length.
    if (set && len > XCOMM_MAX_PAYLOAD) return DM_ERR_INVALID_LEN;
    const size_t size = dm_xattr_req_msg_size(fname, attr, set ? value_len : 0);
    // The names count too: a value within the limit can still make the message too large.
    if (size > XCOMM_MAX_PAYLOAD) return DM_ERR_INVALID_LEN;
    xcomm_msg_t *req = xcomm_msg_create(static_cast<int>(size));
    if (!req) return DM_ERR_NOMEM;
    dm_xattr_req_t body{};
    body.hdr.cmd = static_cast<uint8_t>(cmd);
    if (df) {
        dm_msg_hdr_set_handle(&body.hdr, df->rh);
    } else {
        // Marks a request that names its file by path; the path then follows the fixed part.
        body.hdr.fh = DM_FH_BY_PATH;
        body.hdr.id = 0;
    }
    body.value_len = value_len;
    uint8_t *p = dm_payload(req);
    encode_dm_xattr_req(&dmc->endp, p, &body);
    p += DM_XATTR_REQ_SIZE;
    // The order is fixed part, path if there is one, attribute name, then the value for a set.
    // What is written must add up to the size computed above, since the message was created with
    // just that many bytes.
    if (fname) p += dm_put_name(p, fname, strlen(fname));
    p += dm_put_name(p, attr, strlen(attr));
    if (set) memcpy(p, value, len);
    *out = req;
    return 0;
}

int dm_rmt_get_xattr(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr, char *value,
                     size_t *len) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Argument: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    xcomm_msg_t *req = nullptr;
    // A null len is passed on as 0, which xattr_request refuses, so the uses of *len further down
    // have a valid pointer.
    int rc = xattr_request(dmc, df, fname, attr, DM_CMD_GET_XATTR, value, len ? *len : 0, &req);
    if (rc < 0) return rc;
    rc = dm_exchange(dmc, req, DM_XATTR_REQ_SIZE, "short get-attribute reply");
    if (rc < 0) return rc;
    const size_t reply_len = dm_payload_len(req->reply);
    dm_xattr_req_t answer{};
    const uint8_t *bytes = dm_payload(req->reply);
    decode_dm_xattr_req(&dmc->endp, bytes, &answer);
    rc = answer.hdr.status;
    if (rc != 0) {
        DMLOG(dmc, LIB_LOG_WARNING, "dm_get_xattr_req failed - [%d]\n", rc);
        // The buffer was too small: *len now says how much is needed. With a buffer of 16 and a
        // value of 40, *len becomes 40 and the buffer is left untouched.
        if (rc == DM_STATUS_XATTR_RANGE) *len = answer.value_len;
    } else {
        DMLOG(dmc, LIB_LOG_TRACE, "dm_get_xattr_req ok\n");
        // Both tests come before the copy. The reply must hold exactly the announced bytes, so
        // that the copy stays inside it, and no more than the caller's buffer takes. A value
        // length of 10 needs a reply of DM_XATTR_REQ_SIZE + 10 bytes.
        if (reply_len != DM_XATTR_REQ_SIZE + static_cast<size_t>(answer.value_len) || answer.value_len > *len) {
            dm_release_exchange(dmc, req);
            return dm_bad_reply(dmc, "get-attribute reply does not match its value length");
        }
        memcpy(value, bytes + DM_XATTR_REQ_SIZE, answer.value_len);
        *len = answer.value_len;
    }
    dm_release_exchange(dmc, req);
    return rc;
}

int dm_rmt_set_xattr(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr, const char *value,
                     size_t len) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    xcomm_msg_t *req = nullptr;
    int rc = xattr_request(dmc, df, fname, attr, DM_CMD_SET_XATTR, value, len, &req);
    if (rc < 0) return rc;
    // The reply must have the full attribute layout, although only the status in its header is
    // used.
    rc = dm_exchange(dmc, req, DM_XATTR_REQ_SIZE, "short set-attribute reply");
    if (rc < 0) return rc;
    dm_msg_hdr_t answer{};
    decode_dm_msg_hdr(&dmc->endp, dm_payload(req->reply), &answer);
    rc = answer.status;
    if (rc != 0)
        DMLOG(dmc, LIB_LOG_WARNING, "dm_set_xattr_req failed - [%d]\n", rc);
    else
        DMLOG(dmc, LIB_LOG_TRACE, "dm_set_xattr_req ok\n");
    dm_release_exchange(dmc, req);
    return rc;
}

// The local copy of a remote name under the shadow directory; false when the name could
// lead elsewhere (a ".." component) or does not fit.
bool shadow_path_of(const char *name, std::string &path) {
    // Looks at each component between slashes. Only exactly two dots are refused: "a/../b" fails,
    // while "a..b" and "..." pass. Doubled slashes give empty components, which are skipped.
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!end) break;
        p = end + 1;
    }
    char text[254];
    // Nothing separates the process id from the name, so the name brings its own slash: "/data/x"
    // in process 1234 gives shadow/1234/data/x under the root.
    const int n = snprintf(text, sizeof text, "%s/shadow/%lu%s", file_io_shadow_root(),
                           static_cast<unsigned long>(getpid()), name);
    // A cut-off path is refused, because it would name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
    path = text;
    return true;
}

}  // namespace

// The public calls, the read-ahead and the page writes reach these functions through dmc->ops, so
// the table must be filled before the first of them is used.
void dm_fill_ops(dm_client_ops_t *ops) {
    ops->open = dm_rmt_open;
    ops->close = dm_rmt_close;
    ops->flush = dm_rmt_flush;
    ops->sync = dm_rmt_sync;
    ops->del = dm_rmt_delete;
    ops->read = dm_rmt_read;
    ops->write = dm_rmt_write;
    ops->noop = dm_rmt_noop;
    ops->set_xattr = dm_rmt_set_xattr;
    ops->get_xattr = dm_rmt_get_xattr;
}

void dm_drop_page(dm_client_t *dmc, pcache_ent_t *pce) {
    // With usz 0 a reader that still gets hold of the page finds no byte in it and does not accept
    // it. The caller's reference is given back last; the page's mutex stays locked, and the caller
    // unlocks it.
    pce->usz = 0;
    pcache_free(dmc->pc, pce);
    pcache_freepg(dmc->pc, pce, 0);
}

// Settles one write. A negative result means that the reply does not belong to the request; a
// matching reply that carries a refusal still returns 0 and leaves its status as the file's error.
// The page's reference is given back either way.
int dm_io_wr_done(dm_client_t *dmc, dm_io_msg_t *req, const dm_msg_hdr_t *rhdr) {
    // The slot and page are the request's own: what the acknowledgement says of them is
    // only checked against it.
    dm_msg_hdr_t qhdr{};
    decode_dm_msg_hdr(&dmc->endp, req->hdr, &qhdr);
    dmc_file_t *df = &dmc->files[qhdr.id];
    int rc = 0;
    if (rhdr->cmd != DM_CMD_WRITE) {
        rc = DM_ERR_BADMSG;
    } else if (rhdr->id >= DMC_MAX_FILES || rhdr->id != qhdr.id) {
        DMLOG(dmc, LIB_LOG_ERROR, "cmd=%d, id=%d invalid\n", rhdr->cmd, rhdr->id);
        rc = DM_ERR_BADFILE;
    } else if (!df->f) {
        DMLOG(dmc, LIB_LOG_ERROR, "badfile, cmd=%d, off=%llu failed\n", rhdr->cmd,
              static_cast<unsigned long long>(rhdr->off));
        rc = DM_ERR_BADFILE;
    }
    // The file may already be gone, which is one of the cases that lead here, so its error is set
    // only if it is still there.
    if (rc < 0) {
        // An acknowledgement that does not answer the write leaves the write unconfirmed.
        if (df->f) file_io_set_error(df->f, rc);
        release_write_page(dmc, req);
        return rc;
    }
    if (rhdr->status != 0) {
        DMLOG(dmc, LIB_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", rhdr->cmd, static_cast<unsigned long long>(rhdr->off),
              rhdr->status);
        file_io_set_error(df->f, rhdr->status);
    }
    if (req->pce) {
        DMLOG(dmc, LIB_LOG_TRACE, "f[%s] off[%llu] sz[%d]\n", df->f->name, static_cast<unsigned long long>(qhdr.off),
              static_cast<int>(req->pce->usz));
        // Comes after the trace line, which still reads the page.
        release_write_page(dmc, req);
    } else {
        DMLOG(dmc, LIB_LOG_ERROR, "no pce found for [%s] off[%llu]\n", df->f->name,
              static_cast<unsigned long long>(qhdr.off));
        file_io_set_error(df->f, DM_ERR_NOPAGE);
    }
    return 0;
}

// Only records the failure: the page stays with the request and goes when the caller releases it.
// The slot is read back from the request's header, and a slot without a file has nothing to
// record.
void dm_io_wr_lost(dm_client_t *dmc, dm_io_msg_t *req, int code) {
    dm_msg_hdr_t qhdr{};
    decode_dm_msg_hdr(&dmc->endp, req->hdr, &qhdr);
    if (file_t *f = dmc->files[qhdr.id].f) file_io_set_error(f, code);
}

// ---- Files ------------------------------------------------------------------------------------

dmc_file_t *dm_client_file_open(dm_client_t *dmc, const char *name, int oflags, int *err) {
    // Takes a slot, creates and unlinks the local shadow file, then opens the file on the server;
    // a failure undoes the steps taken so far. On NULL the reason is in *err, if err was given.
    if (!dmc || !err || !name) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments dc(%p), errp(%p)\n", static_cast<void *>(dmc),
              static_cast<void *>(err));
        if (err) *err = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    *err = 0;
    dmc_file_t *df = dm_client_file_get(dmc);
    if (!df) {
        DMLOG(dmc, LIB_LOG_WARNING, "dm_client_file_get failed\n");
        *err = DM_ERR_NOFILES;
        return nullptr;
    }
    // Clears what the slot's last file left behind. With no space reserved yet, the first
    // non-empty write to a file with reservation waits for the server.
    df->rsv_left = 0;
    df->flags = 0;
    df->rd_err = 0;
    // 0 turns read-ahead off; dm_client_file_read then requests each page as it needs it.
    df->ra_factor = static_cast<uint32_t>(lib_get_read_ahead_mb());
    DMLOG(dmc, LIB_LOG_INFO, "Creating shadow file for file %s\n", name);
    df->f = file_io_open(0, O_RDWR | O_CREAT, err);
    if (!df->f && errno == EEXIST) df->f = file_io_open(0, O_RDWR, err);
    if (!df->f) {
        // Saved first, because the log call may change errno.
        const int saved = errno;
        DMLOG(dmc, LIB_LOG_WARNING, "file_io_open (%s) failed [%d] errno=%d:%s\n", "", *err, saved, strerror(saved));
        dm_client_file_put(dmc, df);
        return nullptr;
    }
    // The shadow file lives only while it is open.
    if (unlink(df->f->name) == 0) {
        DMLOG(dmc, LIB_LOG_INFO, "Deleting shadow file %s for file %s, status %d\n", df->f->name, name, 0);
    } else {
        // Failing to unlink is only logged; the open goes on with the file still in place.
        const int saved = errno;
        DMLOG(dmc, LIB_LOG_INFO, "Deleting shadow file %s for file %s failed, errno %d: %s\n", df->f->name, name, saved,
              strerror(saved));
    }
    *err = dmc->ops.open(dmc, name, df, oflags);
    if (*err == 0) {
        // Set only after the server accepted the file, since read, write, sync and close take a
        // null dmc for an unusable handle.
        df->dmc = dmc;
        DMLOG(dmc, LIB_LOG_DEBUG, "dc = %p, file name = %s\n", static_cast<void *>(dmc), name);
        return df;
    }
    // No data was read or written yet, so unlike release_file there are no pages to flush.
    file_io_close(df->f);
    dm_client_file_put(dmc, df);
    if (*err != DM_ERR_NOFILES)
        DMLOG(dmc, LIB_LOG_WARNING, "dm_rmt_open failed for %s, dm_error:%s\n", name, lib_err_name(*err));
    return nullptr;
}

// Requests the window ahead, then copies page by page, waiting for each page or fetching it.
// Returns the byte count, 0 at or past the end of the file, or a negative code. A failure on a
// later page fails the whole read, although earlier bytes are already in buf.
int dm_client_file_read(dmc_file_t *df, void *buf, int64_t off, int len, unsigned char *digest) {
    if (!slot_ok(df)) return DM_ERR_INVALID_ARGS;
    dm_client_t *dmc = df->dmc;
    if (!dmc || !dmc->pc) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments dc(%p), dc->pc(%p)\n", static_cast<void *>(dmc),
              dmc ? static_cast<void *>(dmc->pc) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    if (len > DMC_MAX_READ || len < 0 || off < 0) return DM_ERR_INVALID_LEN;
    if (!buf && len > 0) return DM_ERR_INVALID_ARGS;
    const int64_t size = static_cast<int64_t>(df->stats.sz);
    if (off >= size) return 0;
    // With size 1000, a read of 300 at 900 is cut to 100.
    if (off + len > size) len = static_cast<int>(size - off);
    const Stopwatch watch;
    // What earlier reads recorded is theirs; a retry asks again.
    df->rd_err = 0;
    auto fail = [&](int64_t at, int rc) {
        DMLOG(dmc, LIB_LOG_ERROR, "off=%llu, len=%d failed [%d]\n", static_cast<unsigned long long>(at), len, rc);
        return negative(rc);
    };
    if (df->ra_factor != 0) {
        const int rc = dm_read_ra(dmc, df, off, len);
        if (rc != 0) return negative(rc);
    }
    const bool checksums = lib_get_data_checksums() != 0;
    auto *out = static_cast<uint8_t *>(buf);
    for (int copied = 0; copied < len;) {
        const int64_t pos = off + copied;
        const int64_t page_off = pos / kPsz * kPsz;
        const uint32_t within = static_cast<uint32_t>(pos - page_off);
        int err = 0;
        pcache_ent_t *pce = dm_wait_page(dmc, df->f, pos, &err);
        if (!pce && err == 0) {
            // A page the server refused is not asked for again within the same read.
            if (df->rd_err) return fail(pos, df->rd_err);
            // Reached when the page is neither cached nor on its way, for example with read-ahead
            // off or after the page was evicted. The whole page is requested, even for a few
            // bytes.
            const int rc = dmc->ops.read(dmc, df, page_off, 0, DMC_PAGE_SIZE);
            if (rc != 0) return fail(pos, rc);
            pce = dm_wait_page(dmc, df->f, pos, &err);
            // Still no usable page after its reply: either the server refused it or the reply held
            // no byte at pos.
            if (!pce && err == 0) err = df->rd_err ? df->rd_err : DM_ERR_NOPAGE;
        }
        if (!pce) return fail(pos, err);
        // The page stays locked from this check to the copy below, so the bytes handed out are the
        // ones that were checked.
        if (checksums) {
            unsigned char now[16];
            md5_buffer(reinterpret_cast<const char *>(pce->data), DMC_PAGE_SIZE, now);
            char stored_hex[33], now_hex[33];
            md5_hex(now, now_hex);
            if (memcmp(now, pce->digest, sizeof now) != 0) {
                md5_hex(pce->digest, stored_hex);
                DMLOG(dmc, LIB_LOG_NOTICE,
                      "md5 digest did not match: file_name = %s, offset = %llu, exp_digest = %s, rec_digest = %s\n",
                      df->f->name, static_cast<unsigned long long>(within), stored_hex, now_hex);
                // The page is not served again: a later read fetches it anew.
                dm_drop_page(dmc, pce);
                ost_mutex_unlock(&pce->mutex);
                return fail(pos, DM_ERR_NOPAGE);
            }
            DMLOG(dmc, LIB_LOG_DEBUG, "file_name = %s, offset = %llu, data digest = %s\n", df->f->name,
                  static_cast<unsigned long long>(within), now_hex);
        }
        // At least 1, since dm_wait_page returns only pages with usz greater than within, so the
        // loop advances. With usz 300, within 100 and 500 bytes to go, 200 are copied and the next
        // round looks for the byte at offset 300.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(len - copied), pce->usz - within);
        memcpy(out + copied, pce->data + within, n);
        copied += static_cast<int>(n);
        pcache_freepg(dmc->pc, pce, 0);
        // The window now starts at the page of the next unread byte. dm_read_ra measures the
        // window from here, so reading on is what allows further requests.
        df->cl_ra_start = (off + copied) / kPsz * kPsz;
        ost_mutex_unlock(&pce->mutex);
    }
    // Covers just the bytes returned, after any cut at the end of the file. With checksums off the
    // caller's digest is left as it was.
    if (digest && checksums) md5_buffer(static_cast<const char *>(buf), len, digest);
    dmc->rd_bytes += static_cast<uint64_t>(len);
    watch.add_to(dmc->rd_time);
    return len;
}

// Chooses between waiting and queueing. A file opened with reservation queues writes while the
// space reserved for it lasts and sends the write that exceeds it synchronously. Other files are
// always queued.
int dm_client_file_write(dmc_file_t *df, const void *buf, int64_t off, int len) {
    int rc = check_write_args(df, buf, off, len);
    if (rc < 0) return rc;
    dm_client_t *dmc = df->dmc;
    const Stopwatch watch;
    // Megabytes to bytes: 64 gives 67108864.
    const uint64_t reserve = static_cast<uint64_t>(dmc->attrs.pref_reserve_mb) << 20;
    if (!(df->flags & DMC_FILE_RESERVE) || reserve == 0) {
        rc = dm_write_pages(df, buf, off, len, 0);
    } else if (static_cast<uint64_t>(len) > df->rsv_left) {
        // The reserved space is used up: this write waits for the server, which reserves
        // more. A write larger than both leaves nothing, never a wrapped-around amount.
        rc = dm_write_pages(df, buf, off, len, 1);
        if (rc >= 0) {
            // With 10 MB left and a reserve of 64 MB, a write of 30 MB leaves 44 MB; one of 100 MB
            // leaves 0. A failed write does not change the amount.
            const uint64_t have = df->rsv_left + reserve;
            df->rsv_left = have > static_cast<uint64_t>(len) ? have - static_cast<uint64_t>(len) : 0;
        }
    } else {
        rc = dm_write_pages(df, buf, off, len, 0);
        if (rc >= 0) df->rsv_left -= static_cast<uint64_t>(len);
    }
    if (rc < 0) {
        DMLOG(dmc, LIB_LOG_ERROR, "off=%llu, len=%d failed [rc=%d]\n", static_cast<unsigned long long>(off), len, rc);
        return rc;
    }
    dmc->wr_bytes += static_cast<uint64_t>(len);
    watch.add_to(dmc->wr_time);
    return rc;
}

// Bypasses the reservation accounting as well as the byte and time totals.
int dm_client_file_write_sync(dmc_file_t *df, const void *buf, int64_t off, int len) {
    return dm_write_pages(df, buf, off, len, 1);
}

// Does not wait for all writes in flight first; the result covers the errors recorded by the time
// the answer is handled.
int dm_client_file_sync(dmc_file_t *df) {
    if (!slot_ok(df)) return DM_ERR_INVALID_ARGS;
    if (!df->dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    return df->dmc->ops.sync(df->dmc, df);
}

// On any failure the file is given up: its slot is released without a close request to the server,
// and the caller must not use df again, not even to close it.
int dm_client_file_flush(dmc_file_t *df) {
    if (!slot_ok(df)) return DM_ERR_INVALID_ARGS;
    dm_client_t *dmc = df->dmc;
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    const int rc = dmc->ops.flush(dmc, df);
    if (rc != 0) {
        // Given up: nothing of it may still be in flight when its pages and slot go.
        drain(dmc);
        release_file(dmc, df);
    }
    return rc;
}

int dm_client_file_close(dmc_file_t *df) {
    if (!slot_ok(df)) return DM_ERR_INVALID_ARGS;
    dm_client_t *dmc = df->dmc;
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dc(NULL)\n");
        return DM_ERR_BADFILE;
    }
    // Comes before the close request, so that the errors of outstanding writes are on the file
    // when dm_rmt_close looks for them. Pages and slot are then released whatever the server
    // answers, so df is gone even when an error is returned.
    const int wait_rc = drain(dmc);
    const int rc = dmc->ops.close(dmc, df);
    release_file(dmc, df);
    // A wait that timed out outranks the server's answer; otherwise the close result comes first
    // and the wait's result is used only when that is 0.
    if (wait_rc == XCOMM_ERR_TIMEOUT) return wait_rc;
    return rc != 0 ? rc : wait_rc;
}

// Answers from the local record without asking the server. With a bad slot *out is left unchanged,
// and the caller gets no sign of it.
void dm_client_file_stat(dmc_file_t *df, struct stat *out) {
    if (!slot_ok(df) || !out) return;
    memcpy(out, &df->f->st, sizeof *out);
}

int dm_client_delete(dm_client_t *dmc, const char *name) {
    if (!dmc || !name) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments: dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    std::string path;
    if (!shadow_path_of(name, path)) {
        // Removing it locally could reach outside the shadow directory.
        DMLOG(dmc, LIB_LOG_WARNING, "no local copy of %s removed: the name leaves the shadow directory\n", name);
    } else {
        // The result is not used: what the caller gets is the server's answer to the delete, sent
        // afterwards in either case.
        file_io_delete(path.c_str());
        // The emptied directories above it go, up to the shadow directory itself.
        const size_t stop = strlen(file_io_shadow_root()) + strlen("/shadow");
        // With root /tmp stop is 11, the length of /tmp/shadow. From /tmp/shadow/1234/a/b the loop
        // removes /tmp/shadow/1234/a and /tmp/shadow/1234, then meets the slash at 11 and ends.
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > stop; slash = path.rfind('/')) {
            path.resize(slash);
            // rmdir refuses a directory that is not empty, so the climb ends at the first one
            // still in use.
            if (rmdir(path.c_str()) != 0) break;
        }
    }
    return dmc->ops.del(dmc, name);
}

int dm_client_set_xattr(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr, const char *value,
                        size_t len) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    // Give either df or fname, not both; xattr_request checks this and the sizes.
    return dmc->ops.set_xattr(dmc, df, fname, attr, value, len);
}

int dm_client_get_xattr(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr, char *value,
                        size_t *len) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    // On entry *len is the size of value; on success it is the length stored there, with no
    // terminating zero added.
    return dmc->ops.get_xattr(dmc, df, fname, attr, value, len);
}
