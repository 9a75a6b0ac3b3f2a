// Fuzzes the store server's side of a connection from its first byte: the text greeting and
// its command prompt, then the transaction loop with every server half a client can reach
// (Hello, SelectServer, Authenticate, SelectCompression, SelectDifference, Open, Ping, Close,
// TransactionStart and Finish, QueryBLOB and its length, StreamBLOB with its commands,
// DNP4Server, End, refusals of the others). The virtual server accepts the security method
// "None", so that a script gets past Authenticate; the store is a real pool in a temporary
// folder. The connection handler runs on the fuzzer's thread over what the client sent, and
// must return whatever that was.
//
// Input: a byte n, then n bytes of greeting text (the client's lines, "DNTP-V1\r\n" among
// them), then a script of the client's parcels (tests/fuzz/fuzz_peer.h).
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "dunmere/lib/dun_server.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/server.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/fuzz_store.h"

namespace {

// One pool for the run, made at the first open and kept open by the server as a server
// keeps its stores (a pool made and opened for each input would cost far more than the
// input): an input may find BLOBs an earlier one stored.
struct StoreServer {
    store_peer::RealPools pool;
    dun_config_t *config = kestran_fuzz::one_vserver_config("None");
    dun_server_t *server = dun_server_create(config, kestran_fuzz::quiet_log());
    trm_server_t *master = server_create();

    StoreServer() {
        master->user_data = server;
        pool.install();
    }
};

StoreServer &store_server() {
    static StoreServer *made = new StoreServer;
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_store();
    kestran_fuzz::PeerListener::get();
    store_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t greeting = std::min<size_t>(data[0], size - 1);
    StoreServer &s = store_server();
    clientsv_t *peer = nullptr;
    clientsv_t *near = nullptr;
    kestran_fuzz::PeerListener::get().connect(&peer, &near);
    if (greeting > 0 && !cs_write(peer, data + 1, static_cast<int64_t>(greeting))) abort();
    kestran_fuzz::send_script(peer, data + 1 + greeting, size - 1 - greeting);
    kestran_fuzz::end_writing(peer);
    // The store stays open after a connection, as a server's does, for the next input.
    dun_server_connection_handler(s.master, near, kestran_fuzz::quiet_log());
    cs_destroy(near);
    cs_destroy(peer);
    return 0;
}
