// ReplicateBLOBV2, the server's side: the request read and checked, and the replication handed
// to the connection's session handle.
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_replicate_blob.h"
#include "dunmere/lib/dun_trans_replicate_reply.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Serves as the block size when a request gives 0, and as both the smallest size and the step for
// direct access.
constexpr uint32_t kV2DefaultBlock = 512;
constexpr uint32_t kV2LargestDirectBlock = 256 * 1024;

// The server's reading rules: an integer only when its bytes wait (else 0), a "Yes"/"No" of at
// most five bytes.
struct V2Reader {
    // Failures are collected in ok, which is never set back to true, so the caller can read a
    // whole run of fields and test once at the end. Until that test the values may be empty or 0
    // and must not be acted on.
    transaction_t *t;
    bool ok = true;

    std::string text(uint32_t channel, uint64_t limit) {
        std::string out;
        if (!dun_trans_read_text(t, channel, limit, out)) ok = false;
        return out;
    }
    uint64_t u64(uint32_t channel) {
        const std::string bytes = text(channel, 8);
        // The length must be exactly eight. An absent or short field gives 0 without clearing ok,
        // so it cannot be told from a 0 that was sent.
        return bytes.size() == 8 ? dun_get_be64(bytes.data()) : 0;
    }
    uint32_t u32(uint32_t channel) {
        const std::string bytes = text(channel, 4);
        return bytes.size() == 4 ? dun_get_be32(bytes.data()) : 0;
    }
    bool yes(uint32_t channel) { return text(channel, 5) == "Yes"; }
};

// Without direct access any size passes. With it 512 and 262144 pass, 768 fails because 256 is
// left over, and 262656 is a multiple of 512 but above the limit. A size of 0 would divide evenly,
// hence the separate lower bound.
errstack_t *v2_check_direct_block(bool direct, uint32_t block_size) {
    if (!direct) return nullptr;
    if (block_size % kV2DefaultBlock != 0 || block_size < kV2DefaultBlock || block_size > kV2LargestDirectBlock) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "The value %ld is not a multiple of %d between %lu and %s.", (long)block_size,
                         (int)kV2DefaultBlock, (unsigned long)kV2DefaultBlock, "256K");
    }
    return nullptr;
}

// A missing remote client gives the same error as a server without the feature. The copy calls
// further down rely on this check, as they use the client without testing it again.
errstack_t *v2_check_feature(dun_client_t *client) {
    if (client == nullptr ||
        !dun_server_features_has(dun_client_get_server_features(client), DUN_SERVER_FEATURES_REPLICATE_BLOB_V2)) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Replicate file not supported.");
    }
    return nullptr;
}

}  // namespace

// Reads the whole request, fills in defaults, runs the checks in order until one sets error, then
// picks one of three copies by the types of the two ends. Malformed requests return 2 unanswered,
// while refused ones get an error through the shared reply step.
int dun_trans_replicate_blob_v2_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                                       dun_client_t *client, const rope_t *file_root) {
    transaction_t *t = transaction;
    if (dun_trans_failed(tr_wait_eot_e(t))) return 2;
    V2Reader read{t};
    const std::string source_type = read.text(1, DUN_TRANS_SHORT_FIELD);
    dun_replicate_file_t source;
    source.name = read.text(2, 4096);
    source.offset = read.u64(3);
    source.length = read.u64(4);
    source.direct = read.yes(5);
    source.block_size = read.u32(6);
    source.modification_time = read.u64(7);
    const std::string target_type = read.text(8, DUN_TRANS_SHORT_FIELD);
    dun_replicate_file_t target;
    target.name = read.text(9, 4096);
    target.offset = read.u64(10);
    target.direct = read.yes(11);
    target.block_size = read.u32(12);
    const bool observations = read.text(13, DUN_TRANS_SHORT_FIELD) == "RequestObservation";
    const bool dont_compress = read.text(15, DUN_TRANS_SHORT_FIELD) == "DontCompress";
    target.sync = read.yes(16);
    // The store of a file as a BLOB: skip de-dupe, check data and the filter selection. The
    // store option value and flag and the differencing option are carried but not used by
    // the protocol-0 store that runs it.
    dun_store_filter_options_t filter;
    dun_store_filter_options_init(&filter);
    dun_store_options_t store;
    dun_store_options_init(&store);
    store.skip_compression = dont_compress;
    store.skip_deduplication = read.yes(17);
    // The value is dropped here and for channels 21 and 22, but the read still counts: if it
    // fails, ok is cleared and the request is rejected.
    read.u32(18);
    store.check_data = read.yes(19);
    // Only the low eight bits are kept, so 0x101 selects 1. A result of 0 leaves the filter type
    // that the initialiser chose.
    const uint8_t filter_type = static_cast<uint8_t>(read.u32(20));
    if (filter_type != 0) filter.filter_type = filter_type;
    read.yes(21);
    read.yes(22);
    // The single test for all the reads above. Nothing has been opened or allocated for the copy
    // yet, so returning is enough.
    if (!read.ok) return 2;
    const bool source_blob = source_type == "BLOB";
    const bool target_blob = target_type == "BLOB";
    // An unknown type word is logged here and ends the connection; the peer gets no error text.
    if ((!source_blob && source_type != "File") || (!target_blob && target_type != "File")) {
        DUN_LOG(log, LOG_LEVEL_ERROR, "Unknown replication type \"%s\" or \"%s\".", source_type.c_str(),
                target_type.c_str());
        return 2;
    }
    // Block size, offset and sync belong to a file target, so whatever was sent for a BLOB is
    // replaced. The 512 also lets a BLOB target marked direct pass the block check below.
    if (target_blob) {
        target.block_size = kV2DefaultBlock;
        target.offset = 0;
        target.sync = false;
    }
    // Must come before the direct block checks, which would refuse 0.
    if (source.block_size == 0) source.block_size = kV2DefaultBlock;
    if (target.block_size == 0) target.block_size = kV2DefaultBlock;
    trm_observe_t *observer = tr_get_observer(t);
    if (observer != nullptr) dun_trans_replicate_observe_options(observer, true, dont_compress);
    std::string new_tag;
    errstack_t *error = v2_check_direct_block(source.direct, source.block_size);
    if (error == nullptr) error = v2_check_direct_block(target.direct, target.block_size);
    // With this pair refused, a BLOB source below can only mean a file target, so the first branch
    // of the copy need not test the target type.
    if (error == nullptr && source_blob && target_blob) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED, "DNP3 has been removed and can no longer be selected.");
    }
    if (error == nullptr) error = v2_check_feature(client);
    // A file source stays inside this server's file area.
    if (error == nullptr && !source_blob) {
        std::string path;
        // The name is replaced by the path resolved under file_root, and only when that succeeded;
        // otherwise error stops the copy. The target name is passed on as it came, since it
        // belongs to the other server.
        error = dun_file_area_path(file_root, source.name, false, path);
        if (error == nullptr) {
            source.name = path;
            source.area = file_root;
        }
    }
    if (error == nullptr && source_blob) {
        const uint64_t width = dun_session_handle_get_tag_length(session);
        // For a BLOB source the name holds the raw tag, which must have the store's tag width. The
        // message counts two characters to a byte: a width of 24 and a name of 20 bytes read as 48
        // expected and 40 received.
        if (source.name.size() != width) {
            error = es_create(DUN_ERROR_TAG_ARGUMENT,
                              "The tag argument is not the correct length.\nExpecting %lu characters, got %lu.",
                              (unsigned long)(2 * width), (unsigned long)(2 * source.name.size()));
            es_push(error, "The tag argument contained an error.");
        } else {
            error = dun_write_file_from_blob(session, client, log, source.name.data(), source.name.size(),
                                             source.offset, source.length, &target, observer);
        }
    } else if (error == nullptr && !target_blob) {
        error = dun_write_file_from_file(session, client, log, &source, &target, observer);
    } else if (error == nullptr) {
        uint64_t stored = 0;
        error = dun_write_file_to_blob(client, log, &source, &filter, &store, new_tag, &stored, observer);
    }
    // No source tag is passed, so errors go out without one added. The tag channel is written only
    // for a BLOB target, as a file target has no new tag to report.
    return dun_trans_replicate_reply(t, log, error, nullptr, 4, observations, 3, new_tag, target_blob);
}
