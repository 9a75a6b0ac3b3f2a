// Fuzzes the store client's side of a connection against a hostile server, from the server's
// first byte: the greeting, Hello, SelectServer, Authenticate, SelectCompression,
// SelectDifference and Open through a remote handle, then a session with one piece of work:
// a store (over StreamBLOB, or DNP4 as the plug-in stores), a retrieve over StreamBLOB, or a
// query of a BLOB's length; then Close and End. Every answer comes from the script, whatever
// the client asked; each call must come back with its result, and nothing may end the process.
//
// Input: a control byte (bits 0-1 the credential: "None" without a password, SHA-AES,
// SHA256-AES256, SHA-None; bits 2-3 the work: store, DNP4 store, retrieve, query), a
// big-endian u16 n and n bytes of the server's greeting text, then a script of the server's
// parcels (tests/fuzz/fuzz_peer.h).
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/fuzz_store.h"

namespace {

void client_fuzz_drop(errstack_t *error) {
    if (error != nullptr) es_destroy(error);
}

std::atomic<bool> client_fuzz_accepted{false};

// The hostile server: takes the client's connection, sends everything, shuts its writing
// half and reads what the client sends until the client closes.
void client_fuzz_serve(const uint8_t *greeting, size_t greeting_size, const uint8_t *script, size_t script_size) {
    clientsv_t *connection = nullptr;
    trm_socket_t *listener = kestran_fuzz::PeerListener::get().socket();
    if (errstack_t *error = cs_accept(listener, 10000, nullptr, &connection)) kestran_fuzz::store_failed(error);
    client_fuzz_accepted = true;
    if (greeting_size > 0) cs_write(connection, greeting, static_cast<int64_t>(greeting_size));
    kestran_fuzz::send_script(connection, script, script_size);
    kestran_fuzz::end_writing(connection);
    char sink[4096];
    while (cs_read(connection, sink, sizeof sink) > 0) {
    }
    cs_destroy(connection);
}

void client_fuzz_work(uint32_t work, dun_session_handle_t *session) {
    static const std::string data(100000, 'k');
    const std::string tag(16, 't');
    switch (work) {
    case 0:
    case 1: {
        dun_store_stream_handle_t *stream = nullptr;
        errstack_t *error =
            dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, work == 1, nullptr, &stream);
        if (error == nullptr) error = dun_store_stream_handle_write(stream, nullptr, data.data(), data.size(), false);
        std::string got(32, '\0');
        if (error == nullptr) error = dun_store_stream_handle_finish(stream, nullptr, got.data());
        client_fuzz_drop(error);
        if (stream != nullptr) client_fuzz_drop(dun_store_stream_handle_destroy(stream, nullptr));
        break;
    }
    case 2: {
        dun_retrieve_stream_handle_t *stream = nullptr;
        errstack_t *error =
            dun_handle_retrieve_stream_create(session, nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream);
        std::vector<char> buffer(65536);
        for (int reads = 0; error == nullptr && reads < 16 && !dun_handle_retrieve_stream_at_end(stream); ++reads) {
            uint64_t count = 0;
            error = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), buffer.size(), &count);
        }
        client_fuzz_drop(error);
        if (stream != nullptr) client_fuzz_drop(dun_handle_retrieve_stream_finish(stream, nullptr));
        break;
    }
    default: {
        bool exists = false;
        uint64_t length = 0;
        client_fuzz_drop(dun_handle_query_blob_length(session, nullptr, tag.data(), tag.size(), &exists, &length));
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_store();
    kestran_fuzz::PeerListener::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t control = data[0];
    const size_t greeting = std::min<size_t>(size_t{data[1]} << 8 | data[2], size - 3);
    const uint8_t *script = data + 3 + greeting;
    const size_t script_size = size - 3 - greeting;
    client_fuzz_accepted = false;
    std::thread server(client_fuzz_serve, data + 3, greeting, script, script_size);

    static const char *const methods[] = {"None", "SHA-AES", "SHA256-AES256", "SHA-None"};
    const char *method = methods[control & 3];
    dun_credential_t *credential = nullptr;
    client_fuzz_drop(dun_credential_create_from_strings(method, (control & 3) == 0 ? "" : "secret", &credential));
    dun_connect_info_t *info = dun_connect_info_create();
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "fuzz", nullptr);
    info->type = DUN_HANDLE_TYPE_REMOTE;
    rope_set_string(info->host, kestran_fuzz::PeerListener::get().host().c_str());
    rope_set_string(info->virtual_server, "default");
    info->port = kestran_fuzz::PeerListener::get().port();
    info->credential = credential;
    const uint32_t work = (control >> 2) & 3;
    info->differencing_protocol = work == 1 ? 4 : 0;
    os_t *out = os_create();
    errstack_t *error = credential != nullptr
                            ? dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, out)
                            : es_create(1, "no credential");
    if (error == nullptr) {
        dun_session_handle_t *session = nullptr;
        error = dun_session_handle_create(handle, nullptr, &session);
        if (error == nullptr) error = dun_session_handle_start(session);
        if (error == nullptr) {
            client_fuzz_work(work, session);
            error = dun_session_handle_finish(session);
        }
        if (session != nullptr) client_fuzz_drop(dun_session_handle_destroy(session, nullptr));
    }
    client_fuzz_drop(dun_handle_close_and_disconnect(handle, nullptr, error));
    dun_handle_destroy(handle);
    info->credential = nullptr;
    dun_connect_info_destroy(info);
    if (credential != nullptr) dun_credential_destroy(credential);
    os_destroy(out);
    if (!client_fuzz_accepted) {
        // The client never connected: the server still waits for someone.
        clientsv_t *waker = nullptr;
        const kestran_fuzz::PeerListener &l = kestran_fuzz::PeerListener::get();
        if (errstack_t *e = cs_connect(l.host().c_str(), l.port(), 10000, nullptr, nullptr, &waker)) {
            kestran_fuzz::store_failed(e);
        }
        cs_destroy(waker);
    }
    server.join();
    return 0;
}
