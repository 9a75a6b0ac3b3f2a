// Dump, the client's side: the request for each dump type and the text it brings back.
#include "dunmere/lib/dun_trans_dump.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_dump_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"

// Runs one dump on the server and copies the text that comes back into the caller's stream. The
// typed functions turn flags, numbers and lists into argument strings and end in dun_trans_dump,
// which sends the request, alternates between draining channel 0 and receiving more until the
// server's end, and then reads the error and the diagnostics tuple. An argument's place in its
// vector fixes its channel, the first being 3, so each vector must keep the order the server's
// handler reads. Errors are returned as a stack, with null for success.
errstack_t *dun_trans_dump(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, const char *type,
                           const std::vector<std::string> *arguments) {
    TRM_ASSERT(arguments == nullptr || arguments->size() <= DUN_TRANS_DUMP_MAX_ARGUMENTS, "Too many arguments.");
    bool sent = dun_trans_write_text(transaction, 0, "Dump");
    for (size_t i = 0; sent && arguments != nullptr && i < arguments->size(); ++i) {
        // The third argument, i = 2, goes to channel 5.
        sent = dun_trans_write_text(transaction, DUN_TRANS_DUMP_FIRST_ARGUMENT + static_cast<uint32_t>(i),
                                    (*arguments)[i]);
    }
    // The type must follow the arguments: the server starts work once it has the type and then
    // takes the arguments that are there, without waiting for more.
    if (!sent || !dun_trans_write_text(transaction, kDumpTypeChannel, type)) return dun_trans_lost(transaction);
    // No end of transaction follows the request until the server's: its channels go out now, the
    // type last.
    const uint32_t last = DUN_TRANS_DUMP_FIRST_ARGUMENT + (arguments != nullptr ? static_cast<uint32_t>(arguments->size()) : 0);
    // With three arguments `last` is 6 and the loop flushes channels 0, 3, 4 and 5; without
    // arguments it flushes channel 0 alone. The cancel channel is skipped because it has to stay
    // open for a later "Cancel".
    for (uint32_t channel = 0; channel < last; ++channel) {
        if (channel == kDumpTypeChannel || channel == kDumpCancelChannel) continue;
        if (dun_trans_failed(tr_flush_e(transaction, channel))) return dun_trans_lost(transaction);
    }
    if (dun_trans_failed(tr_flush_e(transaction, kDumpTypeChannel))) return dun_trans_lost(transaction);

    // Keeps the cancel to one send, since the terminating state can still hold on later passes.
    bool cancel_sent = false;
    char chunk[16384];
    for (;;) {
        // Checked before each step too: a step may wait for the server for as long as the dump
        // runs.
        if (!cancel_sent && ms_is_terminating()) {
            // The loop is not left after the cancel: text already on its way and the server's end
            // must still be read before the reply can be.
            cancel_sent = true;
            if (!dun_trans_write_text(transaction, kDumpCancelChannel, "Cancel") ||
                dun_trans_failed(tr_flush_e(transaction, kDumpCancelChannel))) {
                return dun_trans_lost(transaction);
            }
        }
        const uint64_t waiting = tr_available(transaction, 0);
        if (waiting > 0) {
            uint64_t left = waiting;
            // Takes what has arrived in pieces of the buffer's size: 40000 waiting bytes are
            // copied as 16384, 16384 and 7232.
            while (left > 0) {
                const uint64_t n = tr_read(transaction, 0, chunk, left < sizeof chunk ? left : sizeof chunk);
                // A read that gives nothing would otherwise repeat forever, as `left` would not
                // shrink.
                if (n == 0) break;
                os_write_bytes(output, chunk, n);
                left -= n;
            }
        } else if (tr_eot_received(transaction)) {
            // Reached when no text is waiting, so text that arrived together with the server's end
            // is still copied out first.
            break;
        } else if (dun_trans_failed(tr_receive_e(transaction))) {
            return dun_trans_lost(transaction);
        }
    }
    // The client ends its side after the server has, and the server waits for this before it
    // resets the transaction.
    if (dun_trans_failed(tr_send_eot_e(transaction))) return dun_trans_lost(transaction);
    // The error sits on channels 1 and 2 here, because channel 0 carries the text.
    errstack_t *error = dun_trans_receive_reply(transaction, 1, 2);
    if (tr_has_error(transaction)) return error;
    std::string tuple;
    if (!dun_trans_read_text(transaction, kDumpTupleChannel, DG_TEXT_SIZE, tuple)) {
        return dun_trans_client_done(transaction, error);
    }
    if (!tuple.empty() && diagnostics != nullptr) {
        // Parsed into a local tuple first, so malformed text leaves the caller's diagnostics
        // untouched.
        dg_tuple_t received;
        dg_init(&received);
        if (dg_parse(&received, tuple.c_str())) {
            dg_add(diagnostics, &received);
        } else if (error == nullptr) {
            // A bad tuple becomes the result when the server reported no error; otherwise the
            // server's own error is kept.
            error = es_create(DUN_ERROR_CONNECTION_LOST, "Received invalid diagnostic tuple from the server.");
        }
    }
    return dun_trans_client_done(transaction, error);
}

namespace {

// The server compares a flag exactly with its "on" word, and reads anything else as off, so a
// misspelt word here would silently turn the flag off.
const char *dump_word(bool on, const char *yes, const char *no) { return on ? yes : no; }

// Joins the values in decimal without spaces: 3, 17 and 4 give "3,17,4". No values give an empty
// text, which the server refuses for "BLOBList" but accepts for "ClusterTable".
std::string dump_list(const std::vector<uint32_t> &values) {
    std::string text;
    for (uint32_t value : values) {
        if (!text.empty()) text += ",";
        text += std::to_string(value);
    }
    return text;
}

}  // namespace

// The tag goes out as raw bytes, and the server rejects it unless its length is the session's tag
// length.
errstack_t *dun_trans_dump_tag(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                               const std::string &tag, bool list_meta_data, bool cluster_info) {
    const std::vector<std::string> arguments = {tag, dump_word(list_meta_data, "ListMetaData", "DontListMetaData"),
                                                dump_word(cluster_info, "ClusterInfo", "NoClusterInfo")};
    return dun_trans_dump(output, diagnostics, transaction, "Tag", &arguments);
}

errstack_t *dun_trans_dump_blobs_report(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                        const std::string &tag) {
    const std::vector<std::string> arguments = {tag};
    return dun_trans_dump(output, diagnostics, transaction, "BLOBSReport", &arguments);
}

// The minimum travels as decimal text on channel 5, behind the two flags.
errstack_t *dun_trans_dump_all_blocklets(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         bool dump_data, bool list_meta_data, uint32_t minimum_references) {
    const std::vector<std::string> arguments = {dump_word(dump_data, "DumpData", "DontDumpData"),
                                                dump_word(list_meta_data, "ListMetaData", "DontListMetaData"),
                                                std::to_string(minimum_references)};
    return dun_trans_dump(output, diagnostics, transaction, "All-Blocklets", &arguments);
}

// At least one cluster is needed; with an empty vector the server answers with
// DUN_ERROR_BAD_VALUE.
errstack_t *dun_trans_dump_blob_list(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                     const std::vector<uint32_t> &clusters) {
    const std::vector<std::string> arguments = {dump_list(clusters)};
    return dun_trans_dump(output, diagnostics, transaction, "BLOBList", &arguments);
}

errstack_t *dun_trans_dump_blob_tree(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, bool nodes) {
    const std::vector<std::string> arguments = {dump_word(nodes, "NODES-YES", "NODES-NO")};
    return dun_trans_dump(output, diagnostics, transaction, "BLOB-Tree", &arguments);
}

errstack_t *dun_trans_dump_blocklet(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                    const std::string &hash, uint32_t cluster, bool dump_data, bool list_meta_data) {
    // `hash` is binary and travels as hexadecimal, two digits a byte. The buffer has one character
    // more than the digits need, which the resize drops again: 20 bytes take a buffer of 41 and
    // send 40 characters.
    std::string text(hash.size() * 2 + 1, '\0');
    dun_bytes_to_ascii(hash.data(), hash.size(), text.data());
    text.resize(hash.size() * 2);
    const std::vector<std::string> arguments = {text, std::to_string(cluster),
                                                dump_word(dump_data, "DumpData", "DontDumpData"),
                                                dump_word(list_meta_data, "ListMetaData", "DontListMetaData")};
    return dun_trans_dump(output, diagnostics, transaction, "Blocklet", &arguments);
}

// There is no hash in front here, so the flags sit on channels 4 and 5, one lower than for
// "Blocklet".
errstack_t *dun_trans_dump_cluster(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                   uint32_t cluster, bool dump_data, bool list_meta_data) {
    const std::vector<std::string> arguments = {std::to_string(cluster),
                                                dump_word(dump_data, "DumpData", "DontDumpData"),
                                                dump_word(list_meta_data, "ListMetaData", "DontListMetaData")};
    return dun_trans_dump(output, diagnostics, transaction, "Cluster", &arguments);
}

errstack_t *dun_trans_dump_cluster_stats(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         bool all) {
    const std::vector<std::string> arguments = {dump_word(all, "YES", "NO")};
    return dun_trans_dump(output, diagnostics, transaction, "ClusterStats", &arguments);
}

// An empty `clusters` still sends its argument, as empty text on channel 4, and the server takes
// that as no list given.
errstack_t *dun_trans_dump_cluster_table(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         bool entire_table, const std::vector<uint32_t> &clusters) {
    const std::vector<std::string> arguments = {dump_word(entire_table, "DumpEntireTable", "DontDumpEntireTable"),
                                                dump_list(clusters)};
    return dun_trans_dump(output, diagnostics, transaction, "ClusterTable", &arguments);
}

errstack_t *dun_trans_dump_cycle(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, uint32_t cycle,
                                 bool list_cycle_data, bool dump_cycle_cache) {
    const std::vector<std::string> arguments = {std::to_string(cycle),
                                                dump_word(list_cycle_data, "ListCycleData", "DontListCycleData"),
                                                dump_word(dump_cycle_cache, "DumpCycleCache", "DontDumpCycleCache")};
    return dun_trans_dump(output, diagnostics, transaction, "Cycle", &arguments);
}

// Unlike dun_trans_dump_blocklet, this sends the hash just as given. The server passes it on as a
// C string, so it must not contain a zero byte.
errstack_t *dun_trans_dump_find_blocklet(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                         const std::string &hash) {
    const std::vector<std::string> arguments = {hash};
    return dun_trans_dump(output, diagnostics, transaction, "Find-Blocklet", &arguments);
}

errstack_t *dun_trans_dump_index_tree(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                      bool dump_array, bool dump_graph, uint32_t value) {
    const std::vector<std::string> arguments = {dump_word(dump_array, "DumpArray", "NoDumpArray"),
                                                dump_word(dump_graph, "DumpGraph", "NoDumpGraph"),
                                                std::to_string(value)};
    return dun_trans_dump(output, diagnostics, transaction, "Index-Tree", &arguments);
}

// With `reset` the word sent is "ResetMetrics", which the server hands to its metrics dumper as
// the reset flag.
errstack_t *dun_trans_dump_metrics(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction, bool reset) {
    const std::vector<std::string> arguments = {dump_word(reset, "ResetMetrics", "NoResetMetrics")};
    return dun_trans_dump(output, diagnostics, transaction, "Metrics", &arguments);
}

// `type` is not checked on this side; a name the server does not know comes back as
// DUN_ERROR_NOT_SUPPORTED.
errstack_t *dun_trans_dump_plain(os_t *output, dg_tuple_t *diagnostics, transaction_t *transaction,
                                 const char *type) {
    return dun_trans_dump(output, diagnostics, transaction, type, nullptr);
}

