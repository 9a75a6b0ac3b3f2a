// ReplicateBLOBV2, the client's side.
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_replicate_blob.h"
#include "dunmere/lib/dun_trans_replicate_reply.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// These words are the wire form of the type, and the server compares them exactly, so a change
// here needs the same change there. It serves both ends of the copy.
const char *v2_type_text(uint32_t type) {
    TRM_ASSERT(type == DUN_REPLICATE_TYPE_BLOB || type == DUN_REPLICATE_TYPE_FILE,
               "Unknown source replicate_blob_v2 type.");
    return type == DUN_REPLICATE_TYPE_BLOB ? "BLOB" : "File";
}

// Most significant byte first, always eight bytes: 512 becomes 00 00 00 00 00 00 02 00. The
// explicit length is needed because the value may contain zero bytes.
std::string v2_be64(uint64_t value) {
    char bytes[8];
    dun_put_be64(bytes, value);
    return std::string(bytes, sizeof bytes);
}

// The four-byte form of the same: 512 becomes 00 00 02 00. The server reads any other length as 0.
std::string v2_be32(uint32_t value) {
    char bytes[4];
    dun_put_be32(bytes, value);
    return std::string(bytes, sizeof bytes);
}

const char *v2_yes_no(bool flag) { return flag ? "Yes" : "No"; }

}  // namespace

// source and options must not be null, since they are read without a test; target, out_tag and
// observer may be. The request is written in one go, the answer awaited, and then the tag and any
// observations are read.
errstack_t *dun_trans_replicate_blob_v2(transaction_t *transaction, uint32_t source_type,
                                        const dun_replicate_file_t *source, uint32_t target_type,
                                        const dun_replicate_file_t *target, const dun_replicate_v2_options_t *options,
                                        std::string *out_tag, trm_observe_t *observer) {
    transaction_t *t = transaction;
    const char *source_text = v2_type_text(source_type);
    const char *target_text = v2_type_text(target_type);
    dun_trans_replicate_observe_options(observer, !options->dont_update_references, options->dont_compress);
    // The channel number, not the order of writing, tells the server what a field is, which is why
    // 16 may stand before 13. A null target still fills its channels, with an empty name, zeros
    // and "No"; the server turns the zero block size into 512. The chain stops at the first failed
    // write.
    bool sent = dun_trans_write_text(t, 0, "ReplicateBLOBV2") && dun_trans_write_text(t, 1, source_text) &&
                dun_trans_write_text(t, 2, source->name) && dun_trans_write_text(t, 3, v2_be64(source->offset)) &&
                dun_trans_write_text(t, 4, v2_be64(source->length)) &&
                dun_trans_write_text(t, 5, v2_yes_no(source->direct)) &&
                dun_trans_write_text(t, 6, v2_be32(source->block_size)) &&
                dun_trans_write_text(t, 7, v2_be64(source->modification_time)) &&
                dun_trans_write_text(t, 8, target_text) &&
                dun_trans_write_text(t, 9, target != nullptr ? target->name : std::string()) &&
                dun_trans_write_text(t, 10, v2_be64(target != nullptr ? target->offset : 0)) &&
                dun_trans_write_text(t, 11, v2_yes_no(target != nullptr && target->direct)) &&
                dun_trans_write_text(t, 12, v2_be32(target != nullptr ? target->block_size : 0)) &&
                dun_trans_write_text(t, 16, v2_yes_no(target != nullptr && target->sync)) &&
                dun_trans_write_text(t, 13, observer != nullptr ? "RequestObservation" : "") &&
                dun_trans_write_text(t, 14, options->dont_update_references ? "DontUpdateRefcounts" : "") &&
                dun_trans_write_text(t, 15, options->dont_compress ? "DontCompress" : "") &&
                dun_trans_write_text(t, 17, v2_yes_no(options->skip_dedupe)) &&
                dun_trans_write_text(t, 18, v2_be32(options->store_option)) &&
                dun_trans_write_text(t, 19, v2_yes_no(options->check_data)) &&
                dun_trans_write_text(t, 20, v2_be32(options->filter)) &&
                dun_trans_write_text(t, 21, v2_yes_no(options->store_option_flag)) &&
                dun_trans_write_text(t, 22, v2_yes_no(options->differencing));
    if (!sent) return dun_trans_lost(t);
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(t, &lost);
    // A lost connection leaves no reply to read, so the error goes straight back.
    if (lost) return error;
    std::string tag;
    // The tag channel is read before error is examined, so *out_tag is assigned even when the
    // server answered with an error. Callers should look at the returned error before using the
    // tag.
    if (!dun_trans_read_text(t, 3, DUN_TRANS_SHORT_FIELD, tag)) return dun_trans_client_done(t, error);
    if (out_tag != nullptr) *out_tag = tag;
    // Observations are read only after a success, because the server's reply step sends none with
    // an error. Channel 4 matches the one the server half passes to that step.
    if (error == nullptr && observer != nullptr) error = dun_trans_observe_receive(observer, t, 4);
    return dun_trans_client_done(t, error);
}

