// The request record of StreamBLOB's asynchronous reads, both directions.
#include <string.h>

#include <algorithm>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// The fixed part after the size word (56) and the empty error record's length value (4).
constexpr uint32_t kTransRequestFixed = 56;
// The 56 bytes counted from the size word on, plus the 4 that an empty error record still takes.
constexpr uint32_t kTransRequestSmallest = 60;
// dun_trans_request_write holds the key below this limit; the reader bounds a key by the record's
// announced size instead.
constexpr uint32_t kTransRequestKeyLimit = 0x3FFFFFFF;

// Shared by the size checks of dun_trans_request_read: `is` is what the record has room for,
// `needs` what its content asks for.
errstack_t *trans_request_too_small(const char *what, uint64_t is, uint64_t needs) {
    return es_create(DUN_ERROR_BAD_VALUE, "The %s parameter is too small, it is %lu, needs to be at least %lu.", what,
                     is, needs);
}

}  // namespace

// Sends the size word, the fixed fields, for a shared buffer the segment type and key, and last
// the error record. dun_trans_request_read takes them in this same order, so a change of layout
// has to be made in both.
errstack_t *dun_trans_request_write(transaction_t *transaction, uint32_t channel,
                                    const dun_trans_request_record_t *record, const std::string &key,
                                    errstack_t *error) {
    const bool shared = record->buffer_kind == DUN_STREAM_BUFFER_SHARED;
    // Below 2^30 the key's length fits the 32-bit length word without losing bits.
    TRM_ASSERT(key.size() < kTransRequestKeyLimit, "Key too long.");
    // The size counts its own word: 4 + 4 for the kind + six fields of 8 is 56. A shared buffer
    // with a 10-byte key gives 56 + 8 + 10 = 74, plus the length of the error record.
    const uint64_t size = kTransRequestFixed + (shared ? 8 + key.size() : 0) + dun_trans_error_record_length(error);
    uint8_t fixed[68];
    dun_put_be32(fixed, static_cast<uint32_t>(size));
    dun_put_be32(fixed + 4, record->buffer_kind);
    dun_put_be64(fixed + 8, record->buffer_length);
    dun_put_be64(fixed + 16, record->buffer_offset);
    dun_put_be64(fixed + 24, record->blob_offset);
    dun_put_be64(fixed + 32, record->length);
    dun_put_be64(fixed + 40, record->token);
    dun_put_be64(fixed + 48, record->delivered);
    uint64_t n = 56;
    if (shared) {
        dun_put_be32(fixed + 56, record->segment_type);
        dun_put_be32(fixed + 60, static_cast<uint32_t>(key.size()));
        n = 64;
    }
    if (errstack_t *failed = tr_write_e(transaction, channel, fixed, n)) return failed;
    // An empty key is announced by its length word of 0 alone.
    if (shared && !key.empty()) {
        if (errstack_t *failed = tr_write_e(transaction, channel, key.data(), key.size())) return failed;
    }
    return dun_trans_write_error(transaction, channel, error);
}

// Every step runs only while `failed` is null, so the first failure stops the reading and falls
// through to the cleanup at the end. The caller passes an empty key and a null *error, and gets
// both back that way on failure; the record may then be partly filled.
errstack_t *dun_trans_request_read(transaction_t *transaction, uint32_t channel, dun_trans_request_record_t *record,
                                   std::string &key, errstack_t **error) {
    TRM_ASSERT(key.empty(), "p_shared_memory_key must be an empty rope.");
    TRM_ASSERT(error != nullptr && *error == nullptr, "pp_request_error must be a pointer to NULL.");
    *record = dun_trans_request_record_t{};
    uint32_t size = 0;
    errstack_t *failed = tr_read_u32(transaction, channel, &size);
    // Refusing less than 60 here also keeps the later subtractions from the unsigned size from
    // wrapping.
    if (failed == nullptr && size < kTransRequestSmallest) {
        failed = trans_request_too_small("request size", size, kTransRequestSmallest);
    }
    if (failed == nullptr) failed = tr_read_u32(transaction, channel, &record->buffer_kind);
    // The kind decides whether a shared part follows, so an unknown one has to stop the reading
    // here.
    if (failed == nullptr && record->buffer_kind != DUN_STREAM_BUFFER_PRIVATE &&
        record->buffer_kind != DUN_STREAM_BUFFER_SHARED) {
        failed = es_create(DUN_ERROR_BAD_VALUE, "Unknown buffer type 0x%x.", record->buffer_kind);
    }
    // The order of this list is the order on the wire, the one dun_trans_request_write lays out
    // from byte 8 to byte 55.
    for (uint64_t *field : {&record->buffer_length, &record->buffer_offset, &record->blob_offset, &record->length,
                            &record->token, &record->delivered}) {
        if (failed == nullptr) failed = tr_read_u64(transaction, channel, field);
    }
    // Starts at 56 because the size word counts itself. It is 64 bits wide so that adding a key
    // length near the 32-bit maximum cannot wrap.
    uint64_t consumed = kTransRequestFixed;
    if (failed == nullptr && record->buffer_kind == DUN_STREAM_BUFFER_SHARED) {
        // A shared record needs 68 bytes at least: with a size of 64, the message reports 4 bytes
        // where 8 are needed.
        if (size < kTransRequestSmallest + 8) {
            failed = trans_request_too_small("shared memory size", size - kTransRequestSmallest, 8);
        }
        if (failed == nullptr) failed = tr_read_u32(transaction, channel, &record->segment_type);
        if (failed == nullptr && (record->segment_type < 1 || record->segment_type > 3)) {
            failed = es_create(DUN_ERROR_BAD_VALUE, "Unknown buffer type 0x%x.", record->segment_type);
        }
        uint32_t k = 0;
        if (failed == nullptr) failed = tr_read_u32(transaction, channel, &k);
        // The key must leave room for the error record's length value, which the 60 already
        // includes. With a size of 100, 32 bytes are left, so a key of 33 is refused before any of
        // it is read.
        if (failed == nullptr && k > size - (kTransRequestSmallest + 8)) {
            failed = trans_request_too_small("shared memory key", size - (kTransRequestSmallest + 8), k);
        }
        bool complete = true;
        if (failed == nullptr) failed = dun_trans_read_announced(transaction, channel, k, key, &complete);
        // Data that ends early comes back as an incomplete read without an error, so it is turned
        // into one here.
        if (failed == nullptr && !complete) {
            failed = es_create(DUN_ERROR_CONNECTION_LOST, "Network transaction error.");
        }
        consumed += 8 + uint64_t{k};
    }
    uint32_t error_length = 0;
    if (failed == nullptr) failed = dun_trans_read_error_sized(transaction, channel, error, &error_length);
    consumed += error_length;
    // The error record's length is known only once it is read, so an overrun shows up here: a size
    // of 60 with an error record of 24 gives 80 and is refused.
    if (failed == nullptr && consumed > size) failed = trans_request_too_small("request size", size, consumed);
    if (failed == nullptr && consumed < size) {
        // Bytes of a longer record than this side knows: passed over as they arrive.
        bool complete = false;
        uint64_t skipped = 0;
        failed = tr_read_exact(transaction, channel, nullptr, size - consumed, &complete, &skipped);
        if (failed == nullptr && !complete) failed = es_create(DUN_ERROR_CONNECTION_LOST, "Network transaction error.");
    }
    // The error record may already have been read when a later step fails. It is freed here, so
    // that the caller has just the returned error to destroy.
    if (failed != nullptr) {
        if (*error != nullptr) es_destroy(*error);
        *error = nullptr;
        key.clear();
    }
    return failed;
}

// Builds the record that dun_trans_request_write sends from a live request. For a buffer that is
// not shared the key comes back empty and segment_type stays 0.
dun_trans_request_record_t dun_trans_request_describe(const dun_retrieve_stream_request_t *request, std::string &key) {
    dun_stream_buffer_t *buffer = dun_retrieve_stream_request_get_buffer(request);
    TRM_ASSERT(buffer != nullptr, "Request has no buffer.");
    dun_trans_request_record_t record{};
    record.buffer_kind = dun_stream_buffer_get_type(buffer);
    record.buffer_offset = dun_stream_buffer_get_offset(buffer);
    const uint64_t remaining = dun_stream_buffer_get_remaining(buffer);
    // The length is counted from the buffer's start, not from the offset: offset 100 with 400
    // bytes remaining gives 500.
    record.buffer_length = record.buffer_offset + remaining;
    record.blob_offset = dun_retrieve_stream_request_get_offset(request);
    record.length = dun_retrieve_stream_request_get_length(request);
    record.token = dun_retrieve_stream_request_get_token(request);
    // Capped so that the record never claims more bytes than the buffer has room for: 700
    // retrieved with 400 remaining is sent as 400.
    record.delivered = std::min(dun_retrieve_stream_request_get_retrieved(request), remaining);
    // The caller's string may hold the key of an earlier request.
    key.clear();
    if (record.buffer_kind == DUN_STREAM_BUFFER_SHARED) {
        record.segment_type = dun_stream_buffer_get_requested_kind(buffer);
        const rope_t *name = dun_stream_buffer_get_segment_name(buffer);
        key.assign(name->data, name->length);
    }
    return record;
}
