// bench/dunmere/store_session_bench.h: what the loopback store-server benchmarks share: errors
// printed and told apart from success, rates printed as the best and the median, bytes that
// compress by half, a session handle on a virtual server signed on with SHA-None "bench", and
// a protocol-0 StreamBLOB store in 1 MiB writes.
#pragma once
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

namespace store_session_bench {

constexpr uint64_t MiB = 1048576;

// True when there is no error; otherwise the error is printed after `what` and freed.
inline bool ok(errstack_t *error, const char *what) {
    if (error == nullptr) return true;
    std::fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best and the median of `rates` (MB/s), `what` left-aligned in `width` columns.
inline void report(const char *what, std::vector<double> rates, int width = 34) {
    if (rates.empty()) return;
    std::sort(rates.begin(), rates.end());
    std::printf("  %-*s best %8.1f MB/s   median %8.1f MB/s\n", width, what, rates.back(), rates[rates.size() / 2]);
}

// Half-compressible bytes: a run of repeats after every random stretch; a new seed, new bytes.
inline void fill_half_compressible(std::string &data, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < data.size(); ++i) {
        if ((i / 512) % 2 == 0) {
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(x >> 16);
        } else {
            data[i] = static_cast<char>((i / 4096) ^ seed);
        }
    }
}

// A started session handle on `virtual_server` of the store server at host:port.
struct RemoteSession {
    dun_credential_t *credential = nullptr;
    dun_connect_info_t *info = nullptr;
    dun_handle_t *handle = nullptr;
    dun_session_handle_t *session = nullptr;

    // False (the failure printed) when a step fails; what was made is left for the exit.
    bool open(const char *host, uint16_t port, const char *virtual_server) {
        if (!ok(dun_credential_create_from_strings("SHA-None", "bench", &credential), "credential")) return false;
        info = dun_connect_info_create();
        info->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info->host, host);
        rope_set_string(info->virtual_server, virtual_server);
        info->port = port;
        info->credential = credential;
        handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "bench", nullptr);
        return ok(dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, nullptr),
                  "connect") &&
               ok(dun_session_handle_create(handle, nullptr, &session), "session") &&
               ok(dun_session_handle_start(session), "start");
    }

    // Ends the session, closes and frees everything; false when a step failed (printed).
    bool close() {
        bool good = ok(dun_session_handle_finish(session), "session finish");
        good = ok(dun_session_handle_destroy(session, nullptr), "session destroy") && good;
        good = ok(dun_handle_close_and_disconnect(handle, nullptr, nullptr), "close") && good;
        dun_handle_destroy(handle);
        dun_connect_info_destroy(info);
        dun_credential_destroy(credential);
        *this = RemoteSession{};
        return good;
    }
};

// `size` bytes at `data` stored as one BLOB through a protocol-0 StreamBLOB store in 1 MiB
// writes; its tag in `tag` (16 bytes). False when a step failed (printed).
inline bool store_stream(dun_session_handle_t *session, const char *data, uint64_t size, std::string *tag) {
    tag->assign(16, '\0');
    dun_store_stream_handle_t *stream = nullptr;
    bool good = ok(dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream),
                   "store");
    for (uint64_t at = 0; good && at < size; at += MiB) {
        good = ok(dun_store_stream_handle_write(stream, nullptr, data + at, std::min(MiB, size - at), false), "write");
    }
    good = good && ok(dun_store_stream_handle_finish(stream, nullptr, tag->data()), "finish");
    if (stream != nullptr) ok(dun_store_stream_handle_destroy(stream, nullptr), "destroy");
    return good;
}

}  // namespace store_session_bench
