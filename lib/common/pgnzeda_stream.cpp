// lib/common/pgnzeda_stream.cpp: a file's contents through its store connection. Writes
// grow one BLOB of at most segment_size bytes until it is full, the stream jumps, or the
// file is flushed; reads ask the appliance which BLOB holds each extent and keep the last
// answer and the open retrieve for the next read.
#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_failure_point.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgnconfig.h"
#include "inc/common/pgnracache.h"
#include "inc/common/pgnzeda.h"

namespace {

constexpr uint64_t kStoreFlags = ZEDA2_FLAG_FILTER_METADATA | 0x200;
constexpr uint64_t kRetrieveBuffered = 0x40000;

// Whole milliseconds, with the fraction cut off: 1.9 ms counts as 1. A negative difference gives
// 0, since converting it to an unsigned type would be undefined.
uint64_t elapsed_ms(double start) {
    double ms = (pgnzeda_monotonic_seconds() - start) * 1000.0;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// A memory buffer of the API over caller bytes, destroyed on every path.
struct ApiBuffer {
    pgn::image_handle &ih;
    _zeda2_buffer_t *buffer = nullptr;
    zeda2_error_t status = 0;   // first failure of create and attach

    // Creates the API buffer and attaches the caller's bytes. A constructor cannot return the
    // failure, so users must check status before they use buffer. The bytes have to stay in place
    // while the buffer is in use.
    ApiBuffer(pgn::image_handle &owner, const void *data, uint64_t length) : ih(owner) {
        auto [created, text] = timed_zeda_call(ih, ZC_BUFFER_CREATE, PGN_SOURCE_LOCATION, zeda2_buffer_create,
                                               uint64_t{0}, &buffer);
        if (created != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, created, text.c_str(), "ZEDA buffer create failed.");
            status = created;
            // With a null pointer, destroy leaves alone a buffer whose creation failed. After a
            // failed attach the pointer stays, because that buffer still has to be destroyed.
            buffer = nullptr;
            return;
        }
        auto [attached, attach_text] = timed_zeda_call(ih, ZC_BUFFER_ATTACH_MEMORY, PGN_SOURCE_LOCATION,
                                                       zeda2_buffer_attach_memory, buffer, data, length, uint64_t{0});
        if (attached != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, attached, attach_text.c_str(), "ZEDA buffer attach failed.");
            status = attached;
        }
    }
    // The destroy's status (0 when there was no buffer).
    zeda2_error_t destroy() {
        if (buffer == nullptr) return 0;
        auto [destroyed, text] = timed_zeda_call(ih, ZC_BUFFER_DESTROY, PGN_SOURCE_LOCATION, zeda2_buffer_destroy,
                                                 buffer, uint64_t{0});
        // Cleared so that the destructor does nothing after an explicit destroy. Callers that need
        // the status call destroy themselves, as the destructor discards it.
        buffer = nullptr;
        if (destroyed != 0) log_zeda_error(PGN_SOURCE_LOCATION, destroyed, text.c_str(), "ZEDA buffer destroy failed.");
        return destroyed;
    }
    ~ApiBuffer() { destroy(); }
};

}  // namespace

// ---- zeda_tag_buffer -------------------------------------------------------------------

zeda_tag_buffer &zeda_tag_buffer::operator=(const zeda_tag_buffer &other) {
    // The first byte holds the tag's length and the tag follows, so 1 + length bytes are copied.
    // The self-assignment test also keeps memcpy from getting overlapping ranges.
    if (this != &other) {
        resize(other.length());
        std::memcpy(data(), other.data(), 1u + other.length());
    }
    return *this;
}

// Prepares room for a tag and writes its length byte; the tag's own bytes are left to the caller.
// A tag of 16 bytes needs no heap memory, while one of 20 takes 21 bytes there.
void zeda_tag_buffer::resize(uint8_t length) {
    if (length == this->length() && (length > 16) == static_cast<bool>(heap_)) return;
    heap_.reset();
    if (length > 16) heap_ = std::make_unique<uint8_t[]>(1u + length);
    data()[0] = length;
}

// Reads the length from the tag's first byte, so the buffer is sized before the bytes are copied.
// The argument must not point into this buffer, as resize may free it.
void zeda_tag_buffer::set(const _zeda2_tag_t *tag) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(tag);
    resize(bytes[0]);
    std::memcpy(data(), bytes, 1u + bytes[0]);
}

bool zeda_tag_buffer::operator==(const zeda_tag_buffer &other) const {
    return length() == other.length() && std::memcmp(data(), other.data(), 1u + length()) == 0;
}

// ---- Writing ---------------------------------------------------------------------------

zeda2_error_t start_zeda_store(pgn::image_handle &ih) {
    // Needs a started session with no store open. On failure z.store is null again, so the caller
    // can finish the session without tripping its assert.
    pgnzeda_info_t &z = *ih.zeda_info;
    COM_ASSERT(z.store == nullptr && z.session_started);
    auto [status, text] = timed_zeda_call(ih, ZC_STORE_CREATE, PGN_SOURCE_LOCATION, zeda2_store_create, z.session,
                                          uint64_t{0}, &z.store);
    if (status != 0) {
        log_zeda_error(PGN_SOURCE_LOCATION, status, text.c_str(), "ZEDA store create failed.");
        z.store = nullptr;
    } else {
        uint64_t flags = kStoreFlags;
        if (ih.io_path == pgn::image_handle::kIoPathQuillon) flags |= ZEDA2_FLAG_DNP;
        auto [started, start_text] = timed_zeda_call(ih, ZC_STORE_START, PGN_SOURCE_LOCATION, zeda2_store_start,
                                                     z.store, flags);
        if (started != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, started, start_text.c_str(), "ZEDA store start failed.");
            status = started;
        }
    }
    // Reached with a store when its start failed. It was not started, so it is destroyed directly,
    // without the finish that pgnzeda_destroy may add.
    if (status != 0 && z.store != nullptr) {
        auto [destroyed, text2] = timed_zeda_call(ih, ZC_STORE_DESTROY, PGN_SOURCE_LOCATION, zeda2_store_destroy,
                                                  z.store, uint64_t{0});
        if (destroyed != 0) log_zeda_error(PGN_SOURCE_LOCATION, destroyed, text2.c_str(), "ZEDA store destroy failed.");
        z.store = nullptr;
    }
    // Starts again with each store, so the time logged by finish_blob_in_image_gp belongs to one
    // BLOB.
    ih.store_seconds = 0;
    return status;
}

namespace {

// Memory the store gives back goes to the file's spares, which have room for it.
void spare_returned(void *memory, void *user) { static_cast<pgnzeda_info_t *>(user)->spares.push_back(memory); }

// Makes sure a block of `size` bytes waits among the spares, to give in exchange for one handed
// over; false when none can be had. A new one goes under the others: its pages are untouched
// and cost nothing until it is taken, which the blocks the store gives back spare it.
bool keep_spare(pgnzeda_info_t &z, uint64_t size) {
    // The spares are interchangeable only when they have one size, so a new size empties the list
    // first.
    if (size != z.spare_size) {
        for (void *memory : z.spares) std::free(memory);
        z.spares_made -= z.spares.size();
        z.spares.clear();
        z.spare_size = size;
    }
    if (!z.spares.empty()) return true;
    try {
        // Room for every block in the exchange and the cache's own first one.
        z.spares.reserve(z.spares_made + 2);
    } catch (const std::bad_alloc &) {
        // Failure here is not an error for the write: hand_over_chunk answers false and the bytes
        // are copied instead.
        return false;
    }
    void *memory = pgn_cache_block_alloc(size);
    if (memory == nullptr) return false;
    // The reserve above relies on this count. With 3 blocks made, it asks for room for 5: those 3,
    // the new one and the cache's first.
    ++z.spares_made;
    z.spares.push_back(memory);
    return true;
}

// Memory handed over with the bytes, and what the caller takes in exchange.
struct Handed {
    void *memory;
    uint64_t size;
    uint64_t headroom;
    void **replacement;
};

// Stores one chunk that is the whole of a handed memory's bytes; false when it must be copied
// instead (no block to give in exchange). The block given in exchange is taken after the call:
// the one the store gave back during it, whose pages are present, when it gave one back.
bool hand_over_chunk(pgn::image_handle &ih, const Handed &handed, uint64_t chunk, zeda2_error_t *failed) {
    pgnzeda_info_t &z = *ih.zeda_info;
    // The spare is secured before the store gets the memory, because afterwards the caller must be
    // given some block in exchange.
    if (!keep_spare(z, handed.size)) return false;
    const double start = pgnzeda_monotonic_seconds();
    auto [stored, text] = timed_zeda_call(ih, ZC_STORE_BUFFER, PGN_SOURCE_LOCATION, zeda2_store_hand_over, z.store,
                                          handed.memory, handed.headroom, chunk, spare_returned,
                                          static_cast<void *>(&z), uint64_t{0});
    ih.store_call_ms += elapsed_ms(start);
    // Returns true although the store failed, so that the caller does not try the same bytes again
    // by copying. The replacement is untouched and the caller keeps its own block.
    if (stored != 0) {
        log_zeda_error(PGN_SOURCE_LOCATION, stored, text.c_str(), "ZEDA buffer store failed.");
        *failed = stored;
        return true;
    }
    *handed.replacement = z.spares.back();
    // Taken off the list, since from here on the caller owns the block.
    z.spares.pop_back();
    return true;
}

// The write of pgnzeda_write_gp, and of pgnzeda_hand_over_gp with `handed`.
int write_stream(pgn::image_handle &ih, const void *data, uint64_t length, uint64_t offset, uint64_t *bytes_written,
                 const Handed *handed) {
    COM_ASSERT(ih.zeda_info);
    pgnzeda_info_t &z = *ih.zeda_info;
    // A retrieve left open by an earlier read must go first, because finish_blob_in_image_gp
    // asserts that there is none. The started session is kept and used for the store.
    if (z.retrieve != nullptr) finish_zeda_retrieve(ih);
    // Done before any byte is stored, so a later read asks the server again even when this write
    // fails halfway.
    tag_cache_invalidate(z.tag_cache, offset, length);
    // Going back is refused unless seek_back_allowed is set; where it is, a backward offset is
    // treated like any other jump.
    if (offset < z.next_offset && !z.seek_back_allowed) {
        PGN_LOG(LOG_LEVEL_ERROR, "ZEDA seek back from offset %lu not allowed.\n",
                static_cast<unsigned long>(z.next_offset));
        return MI_STS_EINTERNAL;
    }
    // A BLOB covers one contiguous range of the file, so a jump in either direction ends the
    // current one. With no bytes in it, only the position moves.
    if (offset != z.next_offset) {
        if (z.blob_bytes != 0) {
            PGN_LOG(LOG_LEVEL_INFO, "ZEDA seek from offset %lu to %lu, finish processing BLOB.\n",
                    static_cast<unsigned long>(z.next_offset), static_cast<unsigned long>(offset));
            if (int rc = finish_blob_in_image_gp(ih)) return rc;
        }
        z.next_offset = offset;
    }
    *bytes_written = 0;
    if (length == 0) return 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // Not zero at this point, because a BLOB that reaches segment_size is finished further
        // down, which sets blob_bytes back to 0.
        const uint64_t room = z.segment_size - z.blob_bytes;
        // With a segment size of 100 and 90 bytes in the BLOB, a write of 30 becomes a chunk of
        // 10, which completes that BLOB, and a chunk of 20 in a new one.
        const uint64_t chunk = length < room ? length : room;
        COM_ASSERT(chunk != 0);
        if (!z.session_started) {
            if (zeda2_error_t status = start_zeda_session(ih)) return zeda_status_to_mi(status);
        }
        if (z.store == nullptr) {
            if (zeda2_error_t status = start_zeda_store(ih)) {
                // start_zeda_store has cleared z.store by now, as finish_zeda_session demands.
                if (z.session_started) finish_zeda_session(ih);
                return zeda_status_to_mi(status);
            }
        }
        zeda2_error_t failed = 0;
        zeda2_error_t destroyed = 0;
        // Handed bytes that all fit in this BLOB go with their memory; any others are copied.
        const bool whole = handed != nullptr && *bytes_written == 0 && chunk == length;
        // The copying path runs when the bytes are not handed over whole or no spare could be had.
        // A failed hand-over skips it and arrives at the check of failed below.
        if (!whole || !hand_over_chunk(ih, *handed, chunk, &failed)) {
            ApiBuffer buffer(ih, bytes, chunk);
            failed = buffer.status;
            if (failed == 0) {
                const double start = pgnzeda_monotonic_seconds();
                auto [stored, text] = timed_zeda_call(ih, ZC_STORE_BUFFER, PGN_SOURCE_LOCATION, zeda2_store_buffer,
                                                      z.store, buffer.buffer, chunk, uint64_t{0});
                ih.store_call_ms += elapsed_ms(start);
                if (stored != 0) {
                    log_zeda_error(PGN_SOURCE_LOCATION, stored, text.c_str(), "ZEDA buffer store failed.");
                    failed = stored;
                }
            }
            // Destroyed explicitly so that the status is seen; the destructor would drop it.
            destroyed = buffer.destroy();
        }
        // Nothing of this chunk has been counted yet, so *bytes_written tells the caller how far
        // the earlier chunks got.
        if (failed != 0) return zeda_status_to_mi(failed);
        // The store took the chunk: it is counted even when the buffer's destroy failed.
        // Left uncounted, a second try of these bytes would land behind them in the same
        // BLOB and shift everything after them.
        bytes += chunk;
        length -= chunk;
        z.next_offset += chunk;
        z.blob_bytes += chunk;
        *bytes_written += chunk;
        ih.ingest_data_bytes += chunk;
        COM_ASSERT(z.blob_bytes <= z.segment_size);
        // A full BLOB is finished before the destroy status is looked at. Left full, it would
        // leave no room, and the next write would fail the assert on chunk.
        const int finished = z.blob_bytes == z.segment_size ? finish_blob_in_image_gp(ih) : 0;
        if (destroyed != 0) return zeda_status_to_mi(destroyed);
        if (finished != 0) return finished;
    }
    return 0;
}

}  // namespace

int pgnzeda_write_gp(pgn::image_handle &ih, const void *data, uint64_t length, uint64_t offset,
                     uint64_t *bytes_written) {
    return write_stream(ih, data, length, offset, bytes_written, nullptr);
}

// Writes the length bytes that lie headroom bytes into memory and lets the store keep the memory
// itself where possible. The caller continues with *replacement, which is the same block if the
// bytes were copied or the store refused them.
int pgnzeda_hand_over_gp(pgn::image_handle &ih, void *memory, uint64_t size, uint64_t headroom, uint64_t length,
                         uint64_t offset, uint64_t *bytes_written, void **replacement) {
    *replacement = memory;
    const Handed handed{memory, size, headroom, replacement};
    auto *bytes = static_cast<uint8_t *>(memory) + headroom;
    const int rc = write_stream(ih, bytes, length, offset, bytes_written, &handed);
    // A failure after the store took the bytes (the full BLOB's finish): the caller keeps its
    // bytes, as after any failed write, in the block it takes. The handed one is still the
    // store's or a spare: readable.
    if (rc != 0 && *replacement != memory) std::memcpy(static_cast<uint8_t *>(*replacement) + headroom, bytes, length);
    return rc;
}

// Closes the current BLOB: obtains and holds its tag, collects statistics, finishes and destroys
// the store, finishes the session, then reports the range. The teardown runs to its end even when
// an early step fails, so the next write can open a fresh store.
int finish_blob_in_image_gp(pgn::image_handle &ih) {
    pgnzeda_info_t &z = *ih.zeda_info;
    COM_ASSERT(z.store != nullptr && z.retrieve == nullptr);
    // next_offset is the end of the BLOB: with next_offset at 300 and 100 bytes in it, the BLOB
    // began at 200. Both values are taken now because blob_bytes is reset below.
    const uint64_t first_offset = z.next_offset - z.blob_bytes;
    const uint64_t length = z.blob_bytes;
    zeda_tag_buffer tag(static_cast<uint8_t>(z.tag_length));

    int result = 0;
    const double start = pgnzeda_monotonic_seconds();
    auto [tagged, tag_text] = timed_zeda_call(ih, ZC_STORE_TAG, PGN_SOURCE_LOCATION, zeda2_store_tag, z.store,
                                              uint64_t{0}, tag.tag());
    ih.store_call_ms += elapsed_ms(start);
    const bool have_tag = tagged == 0;
    if (!have_tag) {
        log_zeda_error(PGN_SOURCE_LOCATION, tagged, tag_text.c_str(), "ZEDA store tag failed.");
        // The failure is remembered rather than returned, as the store and session still have to
        // be closed.
        result = zeda_status_to_mi(tagged);
    } else {
        result = manage_tag(ih, tag.tag(), MI_ZEDA_HOLD_TAG);
        failure_point_check("pgnzeda_hold_tag_post", "hold_tag");
    }

    _zeda2_link_stat_t link{};
    auto [linked, link_text] = timed_zeda_call(ih, ZC_STORE_GET_LINK_STATISTICS, PGN_SOURCE_LOCATION,
                                               zeda2_store_get_link_statistics, z.store, uint64_t{0}, &link);
    if (linked != 0) {
        log_zeda_error(PGN_SOURCE_LOCATION, linked, link_text.c_str(), "ZEDA get link statistics failed.");
        // Statistics are informative only: a failed query counts as zeros and does not fail the
        // BLOB.
        link = {};
    }
    // The guard avoids dividing by zero before any time is recorded. Example: 2048000 bytes in 2
    // seconds give 1000 KB/sec.
    const double write_rate = ih.write_seconds > 0 ? ih.bytes_written / ih.write_seconds / 1024 : 0;
    const double include_rate = ih.include_seconds > 0 ? ih.bytes_included / ih.include_seconds / 1024 : 0;
    PGN_LOG(LOG_LEVEL_DEBUG,
            "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, KB/sec %.1f, Bytes "
            "virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, Bytes actual_rx=%llu, ZEDA time "
            "(ms)=%.1f\n",
            ih.name.c_str(), static_cast<unsigned long long>(ih.bytes_written), write_rate,
            static_cast<unsigned long long>(ih.bytes_included), include_rate,
            static_cast<unsigned long long>(link.virtual_tx), static_cast<unsigned long long>(link.actual_tx),
            static_cast<unsigned long long>(link.virtual_rx), static_cast<unsigned long long>(link.actual_rx),
            1000.0 * ih.store_seconds);
    // The array keeps both virtual counts before both actual ones, unlike the log line above,
    // which pairs them by direction.
    ih.link_statistics[0] = link.virtual_tx;
    ih.link_statistics[1] = link.virtual_rx;
    ih.link_statistics[2] = link.actual_tx;
    ih.link_statistics[3] = link.actual_rx;

    auto [finished, finish_text] = timed_zeda_call(ih, ZC_STORE_FINISH, PGN_SOURCE_LOCATION, zeda2_store_finish,
                                                   z.store, uint64_t{0});
    zeda2_error_t finish_status = finished;
    if (finished != 0) log_zeda_error(PGN_SOURCE_LOCATION, finished, finish_text.c_str(), "ZEDA store finish failed.");

    if (ih.flags & pgn::image_handle::kFlagOperationStatistics) {
        // Asked for after the finish but before the destroy, while the store object still exists.
        _zeda2_operation_statistics_t op{};
        auto [counted, count_text] = timed_zeda_call(ih, ZC_STORE_GET_OPERATION_STATISTICS, PGN_SOURCE_LOCATION,
                                                     zeda2_store_get_operation_statistics, z.store, uint64_t{0}, &op);
        if (counted != 0)
            log_zeda_error(PGN_SOURCE_LOCATION, counted, count_text.c_str(), "ZEDA get operation statistics failed.");
        PGN_LOG(LOG_LEVEL_DEBUG,
                "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, Bytes unique_compressed=%llu\n",
                ih.name.c_str(), static_cast<unsigned long long>(op.input),
                static_cast<unsigned long long>(op.unique_precompressed),
                static_cast<unsigned long long>(op.unique_compressed));
        ih.operation_statistics[0] = op.input;
        ih.operation_statistics[1] = op.unique_precompressed;
        ih.operation_statistics[2] = op.unique_compressed;
    }

    const zeda2_error_t destroyed = pgnzeda_destroy(ih, z.store);
    // The finish's own failure takes precedence; the destroy's counts only when there was none.
    if (destroyed != 0 && finish_status == 0) finish_status = destroyed;
    z.store = nullptr;
    // next_offset stays where it is, so the next write starts a new BLOB right behind this one.
    z.blob_bytes = 0;

    // The session is finished with each BLOB; the next write or read starts it again.
    const zeda2_error_t session_status = finish_zeda_session(ih);
    if (finish_status != 0 || session_status != 0) {
        // Only a tag the store handed out was held, so only that one is dropped again.
        if (have_tag) manage_tag(ih, tag.tag(), MI_ZEDA_DROP_TAG);
        return zeda_status_to_mi(finish_status != 0 ? finish_status : session_status);
    }
    // A missing or unheld tag ends here, so the range is reported only when the tag is held and
    // both finishes succeeded.
    if (result != 0) return result;
    return pgnzeda_blob_report(ih, tag.tag(), first_offset, length);
}

// ---- Reading ---------------------------------------------------------------------------

void tag_cache_invalidate(zeda_tag_cache &cache, uint64_t offset, uint64_t length) {
    // A change matters when it ends beyond the extent's start. For an extent starting at 100, a
    // change of [20, 100) keeps it, while one reaching 101 drops it. A change past the extent's
    // end drops it too, and one of length 0 drops nothing.
    const uint64_t larger = cache.extent_start > offset ? cache.extent_start : offset;
    if (offset + length > larger) {
        cache.extent_length = 0;
        cache.extent_tag.release();
    }
}

// Finds what lies at offset: a tag with an offset into its BLOB, an empty tag for a sparse region,
// or an available length of 0 for the end. *tag points into the file's own cache, so the next miss
// or invalidation changes what it refers to.
int get_extent_from_server(pgn::image_handle &ih, uint64_t offset, zeda_tag_buffer **tag, uint64_t *blob_offset,
                           uint64_t *available) {
    zeda_tag_cache &cache = ih.zeda_info->tag_cache;
    *blob_offset = *available = 0;
    *tag = &cache.extent_tag;
    // A sparse extent has an empty tag but a length, so the tag alone does not show whether
    // something is cached.
    const bool holds = !cache.extent_tag.empty() || cache.extent_length != 0;
    const char *label = "hit";
    // The subtraction comes after the test against the start, so it cannot wrap. An extent of
    // length 0 matches nothing.
    if (!(holds && offset >= cache.extent_start && offset - cache.extent_start < cache.extent_length)) {
        label = "miss";
        mi_zeda_get_extent_req request{};
        request.handle = ih.fh;
        request.offset = offset;
        mi_zeda_get_extent_rsp reply{};
        int sent = miSendRequest(ih.mi_client, MI_ZEDA_GET_EXTENT, &request, &reply);
        if (sent != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_ZEDA_GET_EXTENT) send failed: %d\n", sent);
            mi_free_reply(MI_ZEDA_GET_EXTENT, &reply);
            return sent;
        }
        if (reply.status != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "Received error(%d) from server.\n", reply.status);
            int status = reply.status;
            mi_free_reply(MI_ZEDA_GET_EXTENT, &reply);
            return status;
        }
        // The end of the file is a success with *available still 0. It is not cached, so the next
        // call asks the server again.
        if (reply.length == 0) {
            mi_free_reply(MI_ZEDA_GET_EXTENT, &reply);
            return 0;
        }
        // A missing tag and an empty one both mean a sparse region.
        const std::string text = reply.tag ? reply.tag : "";
        if (!text.empty()) {
            PGN_LOG(LOG_LEVEL_TRACE, "Get extent for offset %#lx returned tag %s. Offset %#lx, length %#lx.\n",
                    static_cast<unsigned long>(offset), text.c_str(), static_cast<unsigned long>(reply.blob_offset),
                    static_cast<unsigned long>(reply.length));
            int converted = 0;
            process_admin_alert(ih, zeda_call_names[ZC_ASCII_TO_TAG], PGN_SOURCE_LOCATION,
                                ih.zeda_info->profile[ZC_ASCII_TO_TAG], [&] {
                                    try {
                                        // Converted into a separate buffer first, so text that
                                        // fails to parse leaves the cached tag as it was, still
                                        // matching the cached extent.
                                        zeda_tag_buffer fresh;
                                        zeda_tag_from_text(fresh, text);
                                        cache.extent_tag = fresh;
                                    } catch (const std::system_error &e) {
                                        // Caught inside the callable and turned into a status, so
                                        // a bad tag leaves this function as an ordinary error and
                                        // the reply is still freed.
                                        converted = zeda_status_to_mi(static_cast<zeda2_error_t>(e.code().value()));
                                    }
                                });
            if (converted != 0) {
                mi_free_reply(MI_ZEDA_GET_EXTENT, &reply);
                return converted;
            }
        } else {
            PGN_LOG(LOG_LEVEL_TRACE, "Get extent for offset %#lx returned a sparse region with length %#lx.\n",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(reply.length));
            cache.extent_tag.release();
        }
        // The extent is cached from the requested offset onwards. If a request at 1000 yields BLOB
        // offset 200 and length 500, a later one at 1100 is a hit with BLOB offset 300 and 400
        // bytes available.
        cache.extent_start = offset;
        cache.extent_blob_offset = reply.blob_offset;
        cache.extent_length = reply.length;
        mi_free_reply(MI_ZEDA_GET_EXTENT, &reply);
    }
    *blob_offset = cache.extent_blob_offset + (offset - cache.extent_start);
    *available = cache.extent_start + cache.extent_length - offset;
    if (!cache.extent_tag.empty())
        PGN_LOG(LOG_LEVEL_DEBUG, "Tag cache %s. Requested image offset %#lx, BLOB start offset %#lx. Available length %#lx.\n",
                label, static_cast<unsigned long>(offset), static_cast<unsigned long>(*blob_offset),
                static_cast<unsigned long>(*available));
    else
        PGN_LOG(LOG_LEVEL_DEBUG, "Tag cache %s. Requested image offset %#lx, sparse extent. Available length %#lx.\n",
                label, static_cast<unsigned long>(offset), static_cast<unsigned long>(*available));
    return 0;
}

// Failures are only logged, since the data was already delivered by the reads. The session stays
// started, and the tag is released together with the retrieve it described.
void finish_zeda_retrieve(pgn::image_handle &ih) {
    pgnzeda_info_t &z = *ih.zeda_info;
    COM_ASSERT(z.retrieve != nullptr);
    auto [finished, text] = timed_zeda_call(ih, ZC_RETRIEVE_FINISH, PGN_SOURCE_LOCATION, zeda2_retrieve_finish,
                                            z.retrieve, uint64_t{0});
    if (finished != 0) log_zeda_error(PGN_SOURCE_LOCATION, finished, text.c_str(), "ZEDA retrieve finish failed.");
    pgnzeda_destroy(ih, z.retrieve);
    z.retrieve = nullptr;
    z.retrieve_tag.release();
}

namespace {

// Opens a retrieve for one tag in the started session. On failure z.retrieve is null again, so the
// next read can try afresh.
zeda2_error_t start_zeda_retrieve(pgn::image_handle &ih, zeda_tag_buffer &tag) {
    pgnzeda_info_t &z = *ih.zeda_info;
    COM_ASSERT(z.retrieve == nullptr && z.session_started);
    auto [status, text] = timed_zeda_call(ih, ZC_RETRIEVE_CREATE, PGN_SOURCE_LOCATION, zeda2_retrieve_create,
                                          z.session, uint64_t{0}, &z.retrieve);
    if (status != 0) {
        log_zeda_error(PGN_SOURCE_LOCATION, status, text.c_str(), "ZEDA retrieve create failed.");
        z.retrieve = nullptr;
        return status;
    }
    const pgnconfig_settings settings = pgnconfig_get();
    // Buffered reading is requested when the setting asks for it, and also when there is no read
    // cache.
    const uint64_t flags = settings.server_read_buffered > 0 || settings.read_cache_size == 0 ? kRetrieveBuffered : 0;
    auto [started, start_text] = timed_zeda_call(ih, ZC_RETRIEVE_START, PGN_SOURCE_LOCATION, zeda2_retrieve_start,
                                                 z.retrieve, tag.tag(), flags);
    if (started == 0) {
        // Remembered so that retrieve_extent_from_blob can tell whether the open retrieve serves
        // the next extent as well.
        z.retrieve_tag = tag;
        return 0;
    }
    log_zeda_error(PGN_SOURCE_LOCATION, started, start_text.c_str(), "ZEDA retrieve start failed.");
    auto [destroyed, text2] = timed_zeda_call(ih, ZC_RETRIEVE_DESTROY, PGN_SOURCE_LOCATION, zeda2_retrieve_destroy,
                                              z.retrieve, uint64_t{0});
    if (destroyed != 0) log_zeda_error(PGN_SOURCE_LOCATION, destroyed, text2.c_str(), "ZEDA retrieve destroy failed.");
    z.retrieve = nullptr;
    return started;
}

}  // namespace

// Returns the byte count and a mapped status; the count is 0 on every failure. The session and
// retrieve may still be open after an error, and pgnzeda_read_gp closes them.
std::pair<uint64_t, int> retrieve_extent_from_blob(pgn::image_handle &ih, zeda_tag_buffer &tag, uint64_t blob_offset,
                                                   void *data, uint64_t length) {
    pgnzeda_info_t &z = *ih.zeda_info;
    if (!z.session_started) {
        if (zeda2_error_t status = start_zeda_session(ih)) return {0, zeda_status_to_mi(status)};
    }
    // Consecutive extents from the same BLOB reuse the open retrieve with a new seek; another tag
    // needs a new one.
    if (z.retrieve != nullptr && !(z.retrieve_tag == tag)) finish_zeda_retrieve(ih);
    if (z.retrieve == nullptr) {
        if (zeda2_error_t status = start_zeda_retrieve(ih, tag)) return {0, zeda_status_to_mi(status)};
    }
    uint64_t remaining = 0, retrieved = 0;
    auto [sought, seek_text] = timed_zeda_call(ih, ZC_RETRIEVE_SEEK, PGN_SOURCE_LOCATION, zeda2_retrieve_seek,
                                               z.retrieve, blob_offset, uint64_t{0}, &remaining);
    if (sought != 0) {
        log_zeda_error(PGN_SOURCE_LOCATION, sought, seek_text.c_str(), "ZEDA retrieve seek failed.");
        return {0, zeda_status_to_mi(sought)};
    }
    ApiBuffer buffer(ih, data, length);
    zeda2_error_t failed = buffer.status;
    if (failed == 0) {
        // The seek reported how much the BLOB holds from this position. Asking for no more than
        // that lets the check below demand the exact count, and the caller sees a short BLOB as
        // fewer bytes than it wanted.
        const uint64_t want = remaining < length ? remaining : length;
        const double start = pgnzeda_monotonic_seconds();
        auto [read, text] = timed_zeda_call(ih, ZC_RETRIEVE_BUFFER, PGN_SOURCE_LOCATION, zeda2_retrieve_buffer,
                                            z.retrieve, buffer.buffer, want, uint64_t{0}, &retrieved, &remaining);
        ih.store_call_ms += elapsed_ms(start);
        if (read != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, read, text.c_str(), "ZEDA buffer retrieve failed.");
            failed = read;
            retrieved = 0;
        } else if (retrieved != want) {
            // A store that hands back other than it was asked for broke the protocol.
            PGN_LOG(LOG_LEVEL_ERROR, "ZEDA retrieve returned %llu bytes, %llu expected.\n",
                    static_cast<unsigned long long>(retrieved), static_cast<unsigned long long>(want));
            failed = ZEDA2_STATUS_PROTOCOL_ERROR;
            retrieved = 0;
        } else {
            PGN_LOG(LOG_LEVEL_DEBUG, "bytes retrieved %lld \n", static_cast<long long>(retrieved));
        }
    }
    zeda2_error_t destroyed = buffer.destroy();
    // A failed destroy turns a good read into an error, unless an earlier failure is already
    // recorded.
    if (failed == 0 && destroyed != 0) failed = destroyed;
    if (failed != 0) return {0, zeda_status_to_mi(failed)};
    return {retrieved, 0};
}

// Reads extent by extent until the request is filled, the file ends or a step fails. On an error
// *bytes_read keeps the count of the extents read before it.
int pgnzeda_read_gp(pgn::image_handle &ih, void *data, uint64_t length, uint64_t offset, uint64_t *bytes_read) {
    COM_ASSERT(ih.zeda_info);
    pgnzeda_info_t &z = *ih.zeda_info;
    // Bytes of an unfinished BLOB are not known to the server yet, so the writer must have
    // finished it before a read.
    COM_ASSERT(z.store == nullptr);
    *bytes_read = 0;
    if (length == 0) return 0;
    auto *out = static_cast<uint8_t *>(data);
    int status = 0;
    for (;;) {
        zeda_tag_buffer *tag = nullptr;
        uint64_t blob_offset = 0, available = 0;
        status = get_extent_from_server(ih, offset, &tag, &blob_offset, &available);
        if (status != 0) break;
        if (available == 0) {
            PGN_LOG(LOG_LEVEL_DEBUG, "Got zero length extent, bailing out.\n");
            // The end of the file leaves status at 0, so a short count with success tells the
            // caller about it.
            break;
        }
        const uint64_t n = length < available ? length : available;
        uint64_t got = n;
        if (!tag->empty()) {
            auto [read, rc] = retrieve_extent_from_blob(ih, *tag, blob_offset, out, n);
            if (rc != 0) {
                status = rc;
                break;
            }
            // The appliance's extent promised n bytes of this BLOB. A store that holds fewer
            // has lost part of the file: that is an error, never its end, or a restore
            // would end early with a truncated image and no word of it. Only an extent of
            // length 0 ends the file.
            if (read == 0) {
                PGN_LOG(LOG_LEVEL_ERROR, "Unexpected zero length read, bailing out.\n");
                status = MI_STS_EPROTO;
                break;
            }
            if (read < n) {
                PGN_LOG(LOG_LEVEL_ERROR,
                        "ZEDA retrieve returned %llu bytes of an extent of %llu at offset %#lx, bailing out.\n",
                        static_cast<unsigned long long>(read), static_cast<unsigned long long>(n),
                        static_cast<unsigned long>(offset));
                status = MI_STS_EPROTO;
                break;
            }
            got = read;
        } else {
            // A sparse region has no BLOB behind it; its bytes read as zeros without a call to the
            // store.
            std::memset(out, 0, n);
        }
        out += got;
        offset += got;
        *bytes_read += got;
        length -= got;
        // A filled request returns with the retrieve and session left open for the next sequential
        // read. The end of the file and errors leave the loop and close both below.
        if (length == 0) return 0;
    }
    // The retrieve goes first, because finish_zeda_session asserts that none is open.
    if (z.retrieve != nullptr) finish_zeda_retrieve(ih);
    if (z.session_started) finish_zeda_session(ih);
    return status;
}

// ---- Stitching -------------------------------------------------------------------------

int pgnzeda_include_in_image_gp(pgn::image_handle &source, uint64_t source_offset, uint64_t length,
                                pgn::image_handle &target, uint64_t target_offset, uint64_t *bytes_included) {
    // Adds a range of the source file to the target's BLOB by naming the source's tag, so the data
    // itself is not read here. It shares next_offset, blob_bytes and the open store with
    // write_stream, so stitched and written ranges can follow each other in one BLOB.
    COM_ASSERT(source.zeda_info && target.zeda_info);
    pgnzeda_info_t &t = *target.zeda_info;
    COM_ASSERT(t.retrieve == nullptr);
    if (target_offset < t.next_offset) {
        PGN_LOG(LOG_LEVEL_ERROR, "ZEDA seek back from offset %#lx not allowed\n", static_cast<unsigned long>(t.next_offset));
        return MI_STS_EINVAL;
    }
    // As with a write, a gap ends the current BLOB, which can cover only one contiguous range.
    if (target_offset > t.next_offset) {
        if (t.blob_bytes != 0) {
            PGN_LOG(LOG_LEVEL_INFO, "ZEDA gap from offset %#lx to %#lx found. Finish processing\n",
                    static_cast<unsigned long>(t.next_offset), static_cast<unsigned long>(target_offset));
            if (int rc = finish_blob_in_image_gp(target)) return rc;
        }
        t.next_offset = target_offset;
    }
    *bytes_included = 0;
    while (length > 0) {
        zeda_tag_buffer *tag = nullptr;
        uint64_t blob_offset = 0, available = 0;
        if (int rc = get_extent_from_server(source, source_offset, &tag, &blob_offset, &available)) {
            PGN_LOG(LOG_LEVEL_ERROR, "Couldn't get the ZEDA source tag for image %s and offset %#lx \n",
                    source.name.c_str(), static_cast<unsigned long>(source_offset));
            return rc;
        }
        // Stitching needs a tag to refer to, so a sparse region is refused just like the end of
        // the source.
        if (available == 0 || tag->empty()) {
            PGN_LOG(LOG_LEVEL_ERROR, "No data available in source image %s at offset %#lx \n", source.name.c_str(),
                    static_cast<unsigned long>(source_offset));
            return MI_STS_EINVAL;
        }
        uint64_t n = length < available ? length : available;
        // A piece must fit in the request, the source's extent and the target's BLOB. With 500
        // bytes asked for, 300 available and room for 200, this round takes 200.
        if (t.segment_size - t.blob_bytes < n) n = t.segment_size - t.blob_bytes;
        COM_ASSERT(n != 0);
        if (!t.session_started) {
            if (zeda2_error_t status = start_zeda_session(target)) return zeda_status_to_mi(status);
        }
        if (t.store == nullptr) {
            if (zeda2_error_t status = start_zeda_store(target)) {
                // The failed start has left no store behind, so the session can be finished.
                if (t.session_started) finish_zeda_session(target);
                return zeda_status_to_mi(status);
            }
        }
        // A copy of its own, independent of the source's tag cache, which the pointer refers to.
        zeda_tag_buffer source_tag = *tag;
        _zeda2_buffer_t *buffer = nullptr;
        zeda2_error_t failed = 0;
        auto [created, text] = timed_zeda_call(target, ZC_BUFFER_CREATE, PGN_SOURCE_LOCATION, zeda2_buffer_create,
                                               uint64_t{0}, &buffer);
        if (created != 0) {
            log_zeda_error(PGN_SOURCE_LOCATION, created, text.c_str(), "ZEDA buffer create failed.");
            failed = created;
            buffer = nullptr;
        }
        if (failed == 0) {
            auto [attached, t2] = timed_zeda_call(target, ZC_BUFFER_ATTACH_TAG, PGN_SOURCE_LOCATION,
                                                  zeda2_buffer_attach_tag, buffer, source_tag.tag(), uint64_t{0});
            if (attached != 0) log_zeda_error(PGN_SOURCE_LOCATION, attached, t2.c_str(), "ZEDA buffer attach failed.");
            failed = attached;
        }
        if (failed == 0) {
            // The tag stands for the whole source BLOB, so the buffer is moved to the place where
            // this extent begins before n bytes are stored from it.
            auto [sought, t3] = timed_zeda_call(target, ZC_BUFFER_SEEK, PGN_SOURCE_LOCATION, zeda2_buffer_seek, buffer,
                                                blob_offset, uint64_t{0});
            if (sought != 0) log_zeda_error(PGN_SOURCE_LOCATION, sought, t3.c_str(), "ZEDA buffer seek on tag failed.");
            failed = sought;
        }
        if (failed == 0) {
            const double start = pgnzeda_monotonic_seconds();
            auto [stored, t4] = timed_zeda_call(target, ZC_STORE_BUFFER, PGN_SOURCE_LOCATION, zeda2_store_buffer,
                                                t.store, buffer, n, uint64_t{0});
            target.store_call_ms += elapsed_ms(start);
            if (stored != 0) log_zeda_error(PGN_SOURCE_LOCATION, stored, t4.c_str(), "ZEDA buffer store failed.");
            failed = stored;
        }
        // Detach and destroy run whenever the buffer exists, even after a failure above, so it is
        // not leaked. The first failure is the one that is kept.
        if (buffer != nullptr) {
            auto [detached, t5] = timed_zeda_call(target, ZC_BUFFER_DETACH, PGN_SOURCE_LOCATION, zeda2_buffer_detach,
                                                  buffer, uint64_t{0});
            if (detached != 0) log_zeda_error(PGN_SOURCE_LOCATION, detached, t5.c_str(), "ZEDA buffer detach failed.");
            if (failed == 0) failed = detached;
            auto [destroyed, t6] = timed_zeda_call(target, ZC_BUFFER_DESTROY, PGN_SOURCE_LOCATION, zeda2_buffer_destroy,
                                                   buffer, uint64_t{0});
            if (destroyed != 0) log_zeda_error(PGN_SOURCE_LOCATION, destroyed, t6.c_str(), "ZEDA buffer destroy failed.");
            if (failed == 0) failed = destroyed;
        }
        if (failed != 0) return zeda_status_to_mi(failed);
        source_offset += n;
        length -= n;
        t.next_offset += n;
        t.blob_bytes += n;
        *bytes_included += n;
        target.ingest_synth_bytes += n;
        PGN_LOG(LOG_LEVEL_DEBUG, "Bytes stitched in this iteration %lu. Total bytes stitched in this call so far %llu\n",
                static_cast<unsigned long>(n), static_cast<unsigned long long>(*bytes_included));
        COM_ASSERT(t.blob_bytes <= t.segment_size);
        // A full BLOB is finished at once, so the next round has room again. One that is only
        // partly filled stays open for the next include or write, or until pgnzeda_disconnect_gp
        // finishes it.
        if (t.blob_bytes == t.segment_size) {
            int rc = finish_blob_in_image_gp(target);
            if (rc != 0 || length == 0) return rc;
        }
    }
    return 0;
}
