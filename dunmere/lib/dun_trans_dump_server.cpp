// Dump, the server's side: the request read, the dump type found and run against the
// connection's session handle.
#include "dunmere/lib/dun_trans_dump.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_dump.h"
#include "dunmere/lib/dun_dump_context.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_dump_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_string.h"

namespace {

// Answers one Dump request: it reads the type, looks it up in a table, collects that type's
// arguments and calls its handler, which checks them and calls the dumper. The dumpers get a
// shared context that holds the output stream on channel 0 and the diagnostics. Handlers return an
// error stack or null, and dun_trans_dump_server alone sends, logs and destroys it, so a refused
// dump does not drop the connection. The last function goes the other way and fetches a report
// from a remote server as a client. This constant ends the check for unexpected data, one channel
// above the last argument.
constexpr uint32_t kDumpLastChannel = 10;

// What one dump handler works with on the server.
struct dump_request {
    transaction_t *transaction;
    log_t *log;
    dun_session_handle_t *session;
    // Null until dun_trans_dump_server has created it, which happens before a handler runs.
    dun_dump_context_t *context;
    // Slot 0 is channel 3. Slots past the type's argument count stay empty.
    std::string argument[DUN_TRANS_DUMP_MAX_ARGUMENTS];   // channels 3 to 9
};

// Takes the channel number, not the index: channel 5 is argument[2]. There is no range check, so
// callers must pass 3 to 9.
const std::string &dump_arg(const dump_request &request, uint32_t channel) {
    return request.argument[channel - DUN_TRANS_DUMP_FIRST_ARGUMENT];
}

// Publishes a value for whoever watches the connection; a context without an observer is skipped.
void dump_observe(const dump_request &request, const char *name, const std::string &value) {
    trm_observe_t *observer = dun_dump_context_get_observer(request.context);
    if (observer != nullptr) trm_observe_set(observer, name, value.c_str(), 0);
}

// A decimal u32 argument; a bad one is code 8 with the parser's message and `what`.
errstack_t *dump_number(const std::string &text, const char *what, uint32_t *value) {
    // The parser returns null for success and a message for failure. The message goes in first and
    // `what` is pushed after it as the context.
    if (const char *message = trm_string_parse_uint32(text.c_str(), value)) {
        errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "%s", message);
        es_push(error, "%s", what);
        return error;
    }
    return nullptr;
}

// A blocklet hash in hexadecimal: an even count of hexadecimal digits, at most 64 bytes.
errstack_t *dump_hash(const std::string &text, std::string &hash) {
    // Stays null as long as the text is good, and so decides below between converting and failing.
    const char *message = nullptr;
    if (text.empty() || text.size() % 2 != 0 || text.size() > 128) {
        message = "The hash text must be an even number of hexadecimal digits, at most 128.";
    } else {
        for (char c : text) {
            // The cast matters because isxdigit is undefined for a negative char.
            if (!isxdigit(static_cast<unsigned char>(c))) message = "The hash text holds a character that is not a hexadecimal digit.";
        }
    }
    if (message == nullptr) {
        // `hash` is changed only after the whole text has passed, so an error leaves it as it was.
        hash.clear();
        for (size_t i = 0; i < text.size(); i += 2) {
            uint64_t byte = 0;
            // The parser's result needs no check, since both characters are known to be
            // hexadecimal digits. The text "0aff" gives the two bytes 0a and ff.
            trm_string_parse_hex64_bytes(text.c_str() + i, 2, &byte);
            hash += static_cast<char>(byte);
        }
        return nullptr;
    }
    errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "%s", message);
    es_push(error, "Error parsing received blocklet hash.");
    return error;
}

// A flag argument: on when it is the first of its two words.
bool dump_flag(const dump_request &request, uint32_t channel, const char *on) {
    // An argument the client left out is empty and therefore reads as off.
    return dump_arg(request, channel) == on;
}

// The session's local transaction for the dumpers that read the store; none for another session.
dun_transaction_t *dump_transaction(const dump_request &request) {
    // Callers pass the null on to their dumper, so a dumper has to expect a missing transaction.
    if (dun_session_handle_get_type(request.session) != DUN_SESSION_HANDLE_LOCAL) return nullptr;
    return dun_session_handle_get_transaction(request.session);
}

// Handlers: each checks its arguments as the type asks and hands them to its dumper.
errstack_t *dump_tag(dump_request &request) {
    const std::string &tag = dump_arg(request, 3);
    const uint64_t width = dun_session_handle_get_tag_length(request.session);
    // The tag is raw bytes here, so its size is compared directly with the session's width, before
    // it is converted to text.
    if (tag.size() != width) {
        return es_create(DUN_ERROR_BAD_VALUE, "Tag width was %lu but should be %lu.", (unsigned long)tag.size(),
                         (unsigned long)width);
    }
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_bytes_to_ascii(tag.data(), tag.size(), text);
    dump_observe(request, "BLOB Tag", text);
    const bool list_meta_data = dump_flag(request, 4, "ListMetaData");
    const bool cluster_info = dump_flag(request, 5, "ClusterInfo");
    dun_transaction_t *transaction = dump_transaction(request);
    // Without a local transaction there is no operation to open, and the dumper is called with
    // null in its place.
    if (transaction == nullptr) {
        return dun_dump_tag(request.context, nullptr, tag.data(), width, list_meta_data, cluster_info);
    }
    // The dumper runs inside a shared read operation. If the operation cannot begin, the function
    // returns without ending it.
    if (errstack_t *error = dun_transaction_begin_operation(transaction, request.log, nullptr, DUN_ACCESS_SHARED_READ,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK)) {
        return error;
    }
    errstack_t *error = dun_dump_tag(request.context, transaction, tag.data(), width, list_meta_data, cluster_info);
    // The dump's result is held in `error` so that the operation ends whether the dump succeeded
    // or failed.
    dun_transaction_end_operation(transaction);
    return error;
}

errstack_t *dump_blobs_report(dump_request &request) {
    const std::string &tag = dump_arg(request, 3);
    const uint64_t width = dun_session_handle_get_tag_length(request.session);
    // An empty tag is valid and asks for all BLOBs; a tag that is given must have the full width.
    if (!tag.empty() && tag.size() != width) {
        return es_create(DUN_ERROR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                         (unsigned long)width);
    }
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    if (!tag.empty()) dun_bytes_to_ascii(tag.data(), tag.size(), text);
    // The buffer is filled just for a tag that was given, and the same test picks null here, so
    // unset text is never passed.
    return dun_dump_blobs_report(request.context, request.session, tag.empty() ? nullptr : text);
}

errstack_t *dump_all_blocklets(dump_request &request) {
    const std::string &minimum = dump_arg(request, 5);
    uint32_t value = 0;
    if (const char *message = trm_string_parse_uint32(minimum.c_str(), &value)) {
        errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "%s", message);
        // Does not use dump_number because the message also quotes the text received.
        es_push(error, "Error parsing received received minimum reference count (%s).", minimum.c_str());
        return error;
    }
    return dun_dump_all_blocklets(request.context, dump_transaction(request), dump_flag(request, 3, "DumpData"),
                                  dump_flag(request, 4, "ListMetaData"), value);
}

errstack_t *dump_blob_list(dump_request &request) {
    const std::string &list = dump_arg(request, 3);
    // Checked before the array is created, so this return has nothing to release.
    if (list.empty()) return es_create(DUN_ERROR_BAD_VALUE, "Didn't receive any cluster number arguments.");
    array_t *clusters = array_create(sizeof(uint32_t));
    errstack_t *error = dun_trans_parse_u32_list(clusters, list.c_str());
    // Runs only when the list parsed. Both outcomes then reach array_destroy, because the array
    // belongs to this function.
    if (error == nullptr) error = dun_dump_blob_list(request.context, dump_transaction(request), clusters);
    array_destroy(clusters);
    return error;
}

errstack_t *dump_blob_tree_stats(dump_request &request) {
    return dun_dump_blob_tree_stats(request.context, dump_transaction(request));
}

errstack_t *dump_blob_tree_free_list(dump_request &request) {
    return dun_dump_blob_tree_free_list(request.context, dump_transaction(request));
}

errstack_t *dump_blob_tree(dump_request &request) {
    return dun_dump_blob_tree(request.context, dump_transaction(request), dump_flag(request, 3, "NODES-YES"));
}

errstack_t *dump_blocklet(dump_request &request) {
    // Published before parsing, so a value that is then refused can still be seen on the observer.
    dump_observe(request, "Cluster Number", dump_arg(request, 4));
    dump_observe(request, "Blocklet Hash", dump_arg(request, 3));
    uint32_t cluster = 0;
    if (errstack_t *error = dump_number(dump_arg(request, 4), "Error parsing received cluster number.", &cluster)) {
        return error;
    }
    // The cluster number is checked first: when both it and the hash are bad, the client hears
    // about the number.
    std::string hash;
    if (errstack_t *error = dump_hash(dump_arg(request, 3), hash)) return error;
    return dun_dump_blocklet(request.context, dump_transaction(request), hash.data(), hash.size(), cluster,
                             dump_flag(request, 5, "DumpData"), dump_flag(request, 6, "ListMetaData"));
}

errstack_t *dump_cluster(dump_request &request) {
    dump_observe(request, "Cluster Number", dump_arg(request, 3));
    uint32_t cluster = 0;
    if (errstack_t *error = dump_number(dump_arg(request, 3), "Error parsing received cluster number.", &cluster)) {
        return error;
    }
    return dun_dump_cluster(request.context, dump_transaction(request), cluster, dump_flag(request, 4, "DumpData"),
                            dump_flag(request, 5, "ListMetaData"));
}

errstack_t *dump_cluster_stats(dump_request &request) {
    // The type's name matches in any letter case, but the word "YES" does not: "yes" reads as off.
    return dun_dump_cluster_stats(request.context, dump_transaction(request), dump_flag(request, 3, "YES"));
}

errstack_t *dump_cluster_cache(dump_request &request) {
    return dun_dump_cluster_cache(request.context, dump_transaction(request));
}

errstack_t *dump_cluster_cache_index(dump_request &request) {
    return dun_dump_cluster_cache_index(request.context, dump_transaction(request));
}

errstack_t *dump_cluster_queue(dump_request &request) {
    return dun_dump_cluster_queue(request.context, dump_transaction(request));
}

errstack_t *dump_cluster_table(dump_request &request) {
    const std::string &list = dump_arg(request, 4);
    const bool entire = dump_flag(request, 3, "DumpEntireTable");
    // The observer gets a readable label for an empty list, while the dumper gets an empty array.
    dump_observe(request, "Cluster Number", list.empty() ? std::string("All Clusters") : list);
    dump_observe(request, "Dump Cache?", entire ? "Yes" : "No");
    array_t *clusters = array_create(sizeof(uint32_t));
    // Unlike dump_blob_list, an empty list is no error here and skips the parser.
    errstack_t *error = list.empty() ? nullptr : dun_trans_parse_u32_list(clusters, list.c_str());
    if (error == nullptr) error = dun_dump_cluster_table(request.context, dump_transaction(request), entire, clusters);
    array_destroy(clusters);
    return error;
}

errstack_t *dump_cluster_header_log(dump_request &request) {
    return dun_dump_cluster_header_log(request.context, dump_transaction(request));
}

errstack_t *dump_cluster_header_index(dump_request &request) {
    return dun_dump_cluster_header_index(request.context, dump_transaction(request));
}

errstack_t *dump_cycle(dump_request &request) {
    dump_observe(request, "Cycle Number", dump_arg(request, 3));
    uint32_t cycle = 0;
    // A cycle number that does not parse ends the request here, before the dumper is called.
    if (errstack_t *error = dump_number(dump_arg(request, 3), "Error parsing received cycle number.", &cycle)) {
        return error;
    }
    return dun_dump_cycle(request.context, dump_transaction(request), cycle, dump_flag(request, 4, "ListCycleData"),
                          dump_flag(request, 5, "DumpCycleCache"));
}

errstack_t *dump_find_blocklet(dump_request &request) {
    // The text is handed over unchecked, without the tests dump_hash makes for "Blocklet", and the
    // dumper receives it as a C string.
    return dun_dump_find_blocklet(request.context, dump_transaction(request), dump_arg(request, 3).c_str());
}

errstack_t *dump_index_tree(dump_request &request) {
    const std::string &text = dump_arg(request, 5);
    uint32_t value = 0;
    // The parser's own message is dropped in favour of one that quotes the text.
    if (trm_string_parse_uint32(text.c_str(), &value) != nullptr) {
        return es_create(DUN_ERROR_BAD_VALUE, "'%s' is not a valid uint32.", text.c_str());
    }
    return dun_dump_index_tree(request.context, dump_transaction(request), dump_flag(request, 3, "DumpArray"),
                               dump_flag(request, 4, "DumpGraph"), value);
}

errstack_t *dump_metrics(dump_request &request) {
    // The one handler that needs neither the session nor a transaction: the context and the reset
    // flag are enough.
    return dun_dump_metrics(request.context, dump_flag(request, 3, "ResetMetrics"));
}

errstack_t *dump_retrieve_queue(dump_request &request) {
    return dun_dump_retrieve_queue(request.context, dump_transaction(request));
}

errstack_t *dump_work_queue(dump_request &request) {
    return dun_dump_work_queue(request.context, dump_transaction(request));
}

struct dump_type {
    const char *name;
    // Must not exceed DUN_TRANS_DUMP_MAX_ARGUMENTS, because dump_run fills that many slots of a
    // fixed array.
    uint32_t arguments;    // channels 3 and up
    bool channel_check;    // the channels above the last argument, up to 10, must be empty
    bool any_case;         // the name matches in any letter case
    // Returns null on success; otherwise the error stack passes to the caller, who destroys it.
    errstack_t *(*run)(dump_request &request);
};

// A new type needs a row here, and its count must reach the highest channel its handler reads:
// "Blocklet" has 4 and reads channels 3 to 6. With a count too low, the handler would find an
// empty argument. The order of the rows does not matter, since no two names match the same text.
const dump_type kDumpTypes[] = {
    {"Tag", 3, true, false, dump_tag},
    {"BLOBSReport", 1, true, false, dump_blobs_report},
    {"All-Blocklets", 3, true, false, dump_all_blocklets},
    {"BLOBList", 1, true, false, dump_blob_list},
    {"BLOB-Tree-Stats", 0, false, false, dump_blob_tree_stats},
    {"BLOB-Tree-Free-List", 0, false, false, dump_blob_tree_free_list},
    {"BLOB-Tree", 1, true, false, dump_blob_tree},
    {"Blocklet", 4, true, false, dump_blocklet},
    {"Cluster", 3, true, false, dump_cluster},
    {"ClusterStats", 1, true, true, dump_cluster_stats},
    {"ClusterCache", 0, true, false, dump_cluster_cache},
    {"ClusterCacheIndex", 0, false, false, dump_cluster_cache_index},
    {"ClusterQueue", 0, false, false, dump_cluster_queue},
    {"ClusterTable", 2, true, false, dump_cluster_table},
    {"ClusterHeaderLog", 0, false, false, dump_cluster_header_log},
    {"ClusterHeaderIndex", 0, false, false, dump_cluster_header_index},
    {"Cycle", 3, true, false, dump_cycle},
    {"Find-Blocklet", 1, true, false, dump_find_blocklet},
    {"Index-Tree", 3, true, false, dump_index_tree},
    {"Metrics", 1, true, false, dump_metrics},
    {"RetrieveQueue", 0, false, false, dump_retrieve_queue},
    {"WorkQueue", 0, false, false, dump_work_queue},
};

const dump_type *dump_find_type(const std::string &name) {
    for (const dump_type &type : kDumpTypes) {
        // "clusterstats" finds its row, while "metrics" finds none, because that row asks for the
        // exact name.
        if (type.any_case ? strcasecmp(type.name, name.c_str()) == 0 : name == type.name) return &type;
    }
    return nullptr;
}

// Reads the type's arguments and runs it.
errstack_t *dump_run(dump_request &request, const std::string &name) {
    const dump_type *type = dump_find_type(name);
    // An unknown type is an ordinary error for the client, not a failure of the connection.
    if (type == nullptr) return es_create(DUN_ERROR_NOT_SUPPORTED, "Dump type \"%s\" is unknown.", name.c_str());
    // The client writes its arguments before the type, so they are all here once the type
    // channel has ended; a channel it left out never ends before the end of transaction, which
    // it sends only after the server's: nothing more is waited for.
    for (uint32_t i = 0; i < type->arguments; ++i) {
        std::string &argument = request.argument[i];
        const uint32_t channel = DUN_TRANS_DUMP_FIRST_ARGUMENT + i;
        uint64_t n = tr_available(request.transaction, channel);
        // A longer argument is cut to this limit, which also bounds the memory a request can
        // claim.
        if (n > DUN_TRANS_SHORT_FIELD) n = DUN_TRANS_SHORT_FIELD;
        argument.resize(n);
        // Sized first to give the read its buffer, then again to the count actually read. An
        // argument that did not arrive stays empty, and the handler decides what that means: a
        // number fails to parse, a flag is off.
        if (n > 0) argument.resize(tr_read(request.transaction, channel, argument.data(), n));
    }
    if (type->channel_check) {
        // Starts right behind the type's own arguments: "Tag" with three checks channels 6 to 10,
        // "ClusterCache" with none checks 3 to 10.
        for (uint32_t channel = DUN_TRANS_DUMP_FIRST_ARGUMENT + type->arguments; channel <= kDumpLastChannel;
             ++channel) {
            if (tr_available(request.transaction, channel) > 0) {
                return es_create(DUN_ERROR_NOT_SUPPORTED, "Dump type %s received unexpected data on channel %u.",
                                 type->name, channel);
            }
        }
    }
    return type->run(request);
}

}  // namespace

// Returns 0 whenever the reply got through, even if the dump itself failed; 2 tells the loop that
// the connection is no longer usable.
int dun_trans_dump_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    // Lives on the stack and is given to the context by address, so the context is destroyed
    // before this function returns.
    dg_tuple_t diagnostics;
    dg_init(&diagnostics);
    dump_request request{transaction, log, session, nullptr, {}};
    request.context = dun_dump_context_create(tr_get_ostream(transaction, 0), &diagnostics, log, transaction);
    std::string name;
    // The keyword channel was read by the loop; the type comes last of the request.
    bool ok = dun_trans_read_text(transaction, kDumpTypeChannel, DUN_TRANS_SHORT_FIELD, name);
    if (ok) {
        trm_observe_set(tr_get_observer(transaction), "Dump Type", name.c_str(), 0);
        errstack_t *error = dump_run(request, name);
        // Pushes out text still held in the stream, so that it goes ahead of the tuple, the error
        // and the end of transaction.
        os_flush(tr_get_ostream(transaction, 0));
        char tuple[DG_TEXT_SIZE];
        // Taken after the dump so that it holds what the dump added, and sent for a failed dump
        // too.
        dg_tup(&diagnostics, tuple);
        ok = !tr_has_error(transaction) && dun_trans_write_text(transaction, kDumpTupleChannel, tuple) &&
             dun_trans_send_error_e(transaction, error, 1, 2);
        // The error is owned here, so it is logged and destroyed even if sending it failed.
        if (error != nullptr) {
            dun_trans_log_error(log, error);
            es_destroy(error);
        }
        // The server must end first. The client keeps reading until it sees that end and then
        // sends its own, so waiting before sending would leave both sides waiting for each other.
        ok = ok && !dun_trans_failed(tr_send_eot_e(transaction)) && !dun_trans_failed(tr_wait_eot_e(transaction)) &&
             dun_trans_reset(transaction);
    }
    // Also reached when the type could not be read, so the context is released on that path as
    // well.
    dun_dump_context_destroy(request.context);
    return ok ? 0 : 2;
}

// Gets the report of a remote session by running the client half over the connection of the
// session's client. The request carries the tag as raw bytes, so the hexadecimal text is decoded
// first; a null `tag_text` leaves it empty, which stands for all BLOBs.
errstack_t *dun_trans_dump_blobs_report_handle(dun_session_handle_t *session, rope_t *output, const char *tag_text,
                                               log_t *log) {
    (void)log;
    std::string tag;
    if (tag_text != nullptr) {
        const size_t n = strlen(tag_text);
        // Two digits make one byte: "4a6f" gives 4a and 6f. The length of the result is checked by
        // the server, not here.
        for (size_t i = 0; i + 1 < n; i += 2) {
            uint64_t byte = 0;
            if (trm_string_parse_hex64_bytes(tag_text + i, 2, &byte) != nullptr) {
                // Returns before the stream exists, so there is nothing to detach or destroy.
                return es_create(DUN_ERROR_BAD_VALUE, "The tag \"%s\" is not hexadecimal.", tag_text);
            }
            tag += static_cast<char>(byte);
        }
    }
    transaction_t *transaction = dun_client_get_connection(dun_session_handle_get_client(session));
    os_t *stream = os_create();
    os_attach_rope(stream, output);
    // The text goes into the caller's rope through the attached stream. The null means the
    // server's diagnostics tuple is read but not kept.
    errstack_t *error = dun_trans_dump_blobs_report(stream, nullptr, transaction, tag);
    // The order matters: flush while the rope is still attached so that buffered text reaches it,
    // then detach, so that the stream is destroyed without the caller's rope. This is done after a
    // failed dump too, so text received before the failure stays in `output`.
    os_flush(stream);
    os_det(stream, output);
    os_destroy(stream);
    return error;
}
