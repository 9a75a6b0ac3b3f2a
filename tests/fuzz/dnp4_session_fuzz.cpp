// Fuzzes the storing side of a DNP4 session: a hostile client's transaction (the version
// announcement, menus, blocklet replies, stitches, cancels, tag requests, on any channel and
// in any order, with any lengths) against the "DNP4Server" transaction on a local session of
// a real pool in a temporary folder (one for the run), over a loopback transaction. The
// session must end with 0 or 2, whatever arrives.
//
// Input: a script of the client's parcels (tests/fuzz/fuzz_peer.h). The keyword itself is
// taken by the server loop before the session runs, so the script holds what follows it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "dunmere/lib/dun_dnp4_server.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/fuzz_store.h"

namespace {

kestran_fuzz::LocalStore &dnp4_fuzz_store() {
    static kestran_fuzz::LocalStore *made = new kestran_fuzz::LocalStore;
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_store();
    kestran_fuzz::PeerListener::get();
    dnp4_fuzz_store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    clientsv_t *peer = nullptr;
    clientsv_t *near = nullptr;
    kestran_fuzz::PeerListener::get().connect(&peer, &near);
    kestran_fuzz::send_script(peer, data, size);
    kestran_fuzz::end_writing(peer);
    transaction_t *t = tr_create(near);
    const int result = dun_dnp4_server_run(dnp4_fuzz_store().session(), t, kestran_fuzz::quiet_log());
    if (result != 0 && result != 2) {
        fprintf(stderr, "the session ended with %d\n", result);
        abort();
    }
    tr_destroy(t);
    cs_destroy(near);
    cs_destroy(peer);
    return 0;
}
