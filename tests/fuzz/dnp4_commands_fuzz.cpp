// Fuzzes the readers of the DNP4 commands, of both ends of a session: the bytes of one
// channel as a peer sent them and ended its transaction, read command after command by one
// reader until it fails or the channel is empty. What a reader hands back must hold what the
// protocol allows (hash widths, counts, data within its buffer).
//
// Input: a selector byte (which reader, modulo their number), then the channel's bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "dunmere/lib/dun_dnp4_client.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kDataRoom = 1 << 16;

void dnp4_fuzz_check(bool holds, const char *what) {
    if (holds) return;
    fprintf(stderr, "reader handed back %s\n", what);
    abort();
}

void dnp4_fuzz_check_blocklet(const dun_parsed_blocklet_t &b) {
    const uint64_t width = dun_blocklet_hash_get_width(&b.hash);
    dnp4_fuzz_check(width >= 1 && width <= 32, "a hash width outside 1 to 32");
}

// One command through the reader `which` on `t`; an error ends the input.
errstack_t *dnp4_fuzz_read(uint32_t which, transaction_t *t, std::vector<uint8_t> &data) {
    switch (which) {
    case 0: {
        uint32_t flags = 0;
        uint16_t version = 0;
        return dun_dnp4_read_version(t, 6, &flags, &version);
    }
    case 1: {
        uint32_t pending = 0, count = 0, kind = 0;
        return dun_dnp4_read_server_config(t, 6, &pending, &count, &kind);
    }
    case 2: {
        bool skip = false;
        uint16_t version = 0;
        uint32_t pending = 0, count = 0;
        uint64_t set = 0;
        dun_blob_tag_t *tag = nullptr;
        errstack_t *error = dun_dnp4_read_pull_request(t, 6, &skip, &version, &pending, &count, &set, &tag);
        if (tag != nullptr) {
            dnp4_fuzz_check(dun_blob_tag_get_length(tag) <= 32, "a tag longer than 32 bytes");
            dun_blob_tag_destroy(tag);
        }
        return error;
    }
    case 3: {
        uint16_t version = 0;
        bool flag = false;
        return dun_dnp4_read_pull_reply(t, 6, &version, &flag);
    }
    case 4: {
        dun_dnp4_tag_request_t request{};
        errstack_t *error = dun_dnp4_tag_request_read(t, 3, &request);
        dun_dnp4_tag_request_clear(&request);
        return error;
    }
    case 5: {
        dun_dnp4_tag_reply_t reply{};
        errstack_t *error = dun_dnp4_tag_reply_read(t, 3, &reply);
        dun_dnp4_tag_reply_clear(&reply);
        return error;
    }
    case 6:
    case 10:
    case 12: {
        uint32_t command = 0, length = 0;
        if (errstack_t *error = dun_dnp4_read_header(t, 4, &command, &length)) return error;
        if (which == 6) {
            dun_dnp4_menu_request_t menu;
            dun_dnp4_menu_request_initialise(&menu);
            errstack_t *error = dun_dnp4_menu_request_read(t, 4, command, length, nullptr, &menu);
            dnp4_fuzz_check(menu.count <= DUN_DNP4_MENU_COUNT_MAX, "a menu above the largest");
            for (uint64_t i = 0; i < menu.count; ++i) dnp4_fuzz_check_blocklet(menu.blocklets[i]);
            dun_dnp4_menu_request_clear(&menu);
            return error;
        }
        if (which == 10) {
            dun_dnp4_stitch_request_t stitch{};
            return dun_dnp4_stitch_request_read(t, 4, length, &stitch);
        }
        errstack_t *reason = nullptr;
        errstack_t *error = dun_dnp4_read_cancel_body(t, 4, length, &reason);
        if (reason != nullptr) es_destroy(reason);
        return error;
    }
    case 7: {
        dun_dnp4_menu_reply_t reply;
        dun_dnp4_menu_reply_initialise(&reply);
        errstack_t *error = dun_dnp4_menu_reply_read(t, 4, nullptr, &reply);
        dnp4_fuzz_check(reply.count <= DUN_DNP4_MENU_COUNT_MAX, "a reply above the largest menu");
        dun_dnp4_menu_reply_clear(&reply);
        return error;
    }
    case 8: {
        dun_dnp4_blocklet_request_t request{};
        errstack_t *error = dun_dnp4_blocklet_request_read(t, 5, nullptr, &request);
        dnp4_fuzz_check(request.count <= DUN_DNP4_MENU_COUNT_MAX, "a request above the largest menu");
        for (uint64_t i = 0; i < request.count; ++i) dnp4_fuzz_check_blocklet(request.blocklets[i]);
        dun_dnp4_blocklet_request_clear(&request);
        return error;
    }
    case 9: {
        dun_parsed_blocklet_t blocklet{};
        blocklet.data = data.data();
        dun_dnp4_blocklet_reply_t reply{0, nullptr, &blocklet};
        errstack_t *error = dun_dnp4_blocklet_reply_read(t, 5, kDataRoom, &reply, nullptr, nullptr);
        if (error == nullptr && reply.error == nullptr) {
            const uint64_t d = dun_dnp4_blocklet_data_length(&blocklet);
            dnp4_fuzz_check(d > 0 && d <= kDataRoom, "data outside its buffer");
            dnp4_fuzz_check_blocklet(blocklet);
        }
        if (reply.error != nullptr) es_destroy(reply.error);
        return error;
    }
    case 11: {
        dun_dnp4_stitch_reply_t reply{};
        errstack_t *error = dun_dnp4_stitch_reply_read(t, 4, &reply);
        dun_dnp4_stitch_reply_clear(&reply);
        return error;
    }
    case 13:
        return dun_dnp4_send_cancel(t, nullptr);
    case 14: {
        uint16_t version = 0;
        return dun_dnp4_read_server_version(t, &version);
    }
    default: {
        uint32_t pending = 0, count = 0, kind = 0;
        return dun_dnp4_client_read_server_config(t, &pending, &count, &kind);
    }
    }
}

// The channel each reader reads.
uint32_t dnp4_fuzz_channel(uint32_t which) {
    static const uint8_t channels[] = {6, 6, 6, 6, 3, 3, 4, 4, 5, 5, 4, 4, 4, 4, 0, 6};
    return channels[which];
}

}  // namespace

KESTRAN_FUZZ_INITIALISE

// The two ends of one connection, kept while their transactions stay sound: an input ends
// with both ends' marks and a reset, which drops whatever a reader left unread.
struct Dnp4FuzzPair {
    clientsv_t *peer = nullptr;
    clientsv_t *near = nullptr;
    transaction_t *far = nullptr;
    transaction_t *t = nullptr;

    void open() {
        kestran_fuzz::PeerListener::get().connect(&peer, &near);
        far = tr_create(peer);
        t = tr_create(near);
    }
    void close() {
        tr_destroy(t);
        tr_destroy(far);
        cs_destroy(near);
        cs_destroy(peer);
        t = far = nullptr;
    }
    // Both ends' marks and a reset; false when a transaction has failed on the way.
    bool finish() {
        errstack_t *error = tr_has_error(t) || tr_has_error(far) ? es_create(1, "failed") : nullptr;
        if (error == nullptr) error = tr_send_eot_e(t);
        if (error == nullptr) error = tr_wait_eot_e(far);
        if (error == nullptr) error = tr_reset_e(far);
        if (error == nullptr) error = tr_reset_e(t);
        if (error == nullptr) return true;
        es_destroy(error);
        return false;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 1) return 0;
    static Dnp4FuzzPair pair;
    if (pair.t == nullptr) pair.open();
    const uint32_t which = input[0] % 16;
    const uint32_t channel = dnp4_fuzz_channel(which);
    errstack_t *error = tr_write_e(pair.far, channel, input + 1, size - 1);
    if (error == nullptr) error = tr_send_eot_e(pair.far);
    if (error == nullptr) error = tr_wait_eot_e(pair.t);
    if (error != nullptr) {
        es_print(error);
        abort();
    }
    static std::vector<uint8_t> data(kDataRoom);
    for (int command = 0; command < 64 && tr_available(pair.t, channel) > 0; ++command) {
        error = dnp4_fuzz_read(which, pair.t, data);
        if (error != nullptr) break;
        if (which == 13 || which >= 14) break;   // these read one answer
    }
    if (error != nullptr) es_destroy(error);
    // The cancel wrote on the peer's channel 4; the reset drops it too.
    if (!pair.finish()) pair.close();
    return 0;
}
