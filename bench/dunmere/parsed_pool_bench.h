// bench/dunmere/parsed_pool_bench.h: what the parsed-blocklet benchmarks share: a local handle
// and session on a pool created by dunmere/pool, and a BLOB of random 32 KiB blocklets stored
// straight into the pool's clusters.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"

namespace parsed_pool_bench {

using Clock = std::chrono::steady_clock;
// Must stay a multiple of 8, because RandomBlocklets::next() fills its buffer in steps of 8 bytes.
constexpr uint32_t kBlocklet = 32768;

// The cast is unchecked, so the session must be one whose transaction really is a
// dun_transaction_t. Connection gets its sessions from a handle of the local type.
inline dun_transaction_t *transaction_of(dun_session_handle_t *session) {
    return static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
}

// There is no destructor: whoever calls open() must call close(). `pool` is borrowed from the
// session's transaction, so it is not released here and must not be used after close().
struct Connection {
    dun_connect_info_t *info = nullptr;
    dun_handle_t *handle = nullptr;
    dun_session_handle_t *session = nullptr;
    dun_dunmere_t *pool = nullptr;

    // The order is fixed by what each step needs: the path goes into the info before connecting,
    // the session needs an open handle, and the pool is reached through the session's transaction.
    void open(const std::string &root) {
        info = dun_connect_info_create();
        rope_set_string(info->local_store_path, root.c_str());
        handle = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "bench", nullptr);
        dun_bench_check(dun_handle_connect(handle, info), "connect");
        dun_bench_check(dun_handle_open(handle, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr), "open");
        dun_bench_check(dun_session_handle_create(handle, nullptr, &session), "session");
        pool = dun_transaction_get_dunmere(transaction_of(session));
    }
    // Undoes open() backwards: the session is finished while its handle is still open, and the
    // handle is closed before it is destroyed.
    void close() {
        dun_bench_check(dun_session_handle_destroy(session, nullptr), "session finish");
        dun_bench_check(dun_handle_close_and_disconnect(handle, nullptr, nullptr), "close");
        dun_handle_destroy(handle);
        dun_connect_info_destroy(info);
    }
};

// The same sequence of random blocklets each time, with their MD5; the last `zero_tail` bytes
// of each are zero (data that compresses).
struct RandomBlocklets {
    std::mt19937_64 random{42};
    std::vector<uint8_t> data = std::vector<uint8_t>(kBlocklet);
    // At most kBlocklet, since next() subtracts it from the buffer size. With 16384, the second
    // half of each blocklet is zero.
    size_t zero_tail = 0;
    sgf_t *md5 = sg_create(dun_settings_hash_function_to_algorithm(0));
    uint8_t digest[16] = {};

    RandomBlocklets() = default;
    // Copying is forbidden because two objects would hold the same `md5` and both destroy it.
    RandomBlocklets(const RandomBlocklets &) = delete;
    RandomBlocklets &operator=(const RandomBlocklets &) = delete;
    ~RandomBlocklets() { sg_destroy(md5); }
    // Replaces both `data` and `digest`, so the caller must be done with the previous blocklet.
    // The whole buffer is drawn before the tail is cleared: each call uses 32768 / 8 = 4096
    // numbers whatever the tail, and the random parts stay the same for different tails.
    void next() {
        for (size_t i = 0; i < data.size(); i += 8) {
            const uint64_t v = random();
            memcpy(&data[i], &v, 8);
        }
        memset(data.data() + data.size() - zero_tail, 0, zero_tail);
        // Comes after the tail is cleared, so that the digest matches the bytes that are stored.
        sg_digest(md5, data.data(), data.size(), digest);
    }
};

// Starts the library for a benchmark program.
inline void start_library() {
    trm_program_info_t identity;
    dun_param_fill(&identity);
    // The identity is set before the library is initialised. If that fails the program ends here,
    // so callers need not test a result.
    trm_program_set(&identity);
    if (!trellib_initialise()) exit(1);
    dun_register_object_types();
}

// An empty pool under `root` (what is there is removed) with the settings.
inline void create_pool(const std::string &root, const dun_settings_t *settings) {
    dun_bench_check(dun_pool_remove_tree(root), "remove");
    // The slash is added here, so `root` can be given without one.
    dun_bench_check(dun_pool_create((root + "/").c_str(), settings, nullptr), "create");
}

// The BLOB: random blocklets, each in the cluster the view gives it.
inline void store_blob(Connection &c, uint64_t bytes, const std::vector<uint8_t> &tag, size_t zero_tail = 0) {
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction_of(c.session));
    dun_blob_t *blob = nullptr;
    dun_bench_check(dun_blob_tree_new_blob(c.pool->blob_tree, nullptr, 16, false, &blob), "new BLOB");
    RandomBlocklets source;
    source.zero_tail = zero_tail;
    // The length is rounded up to whole blocklets: 100000 bytes give offsets 0, 32768, 65536 and
    // 98304, so four blocklets or 131072 bytes. The source starts afresh in each call, so two
    // calls with the same arguments produce the same content.
    for (uint64_t offset = 0; offset < bytes; offset += kBlocklet) {
        source.next();
        const std::vector<uint8_t> &data = source.data;
        const uint8_t *digest = source.digest;
        dun_blocklet_hash_t hash;
        dun_blocklet_hash_initialise(&hash, digest, 16);
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        dun_bench_check(dun_cluster_view_allocate_cluster(view, nullptr, &hash, false, &cluster, &matched), "allocate");
        // The blocklet is added whatever the allocation put in `matched`. A refusal ends the
        // program, since the BLOB could not be completed.
        if (!dun_cluster_add_blocklet(cluster, c.pool->statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(), kBlocklet,
                                      kBlocklet, &hash, 0, 1, nullptr)) {
            fprintf(stderr, "add failed\n");
            exit(1);
        }
        // Bytes a store added are counted when the store hands the cluster back; these were not.
        dun_cluster_reset_totals(cluster);
        // Read before the release, while this function still holds the cluster; the BLOB refers to
        // it by number.
        const uint32_t number = dun_cluster_get_number(cluster);
        dun_bench_check(dun_cluster_view_release_cluster(view, cluster, 0), "release");
        dun_bench_check(dun_blob_append_blocklet(blob, offset, number, 0, digest, 16, kBlocklet, kBlocklet, 0, nullptr),
              "append");
    }
    // The clusters are handed back before the BLOB that refers to them is saved and put in the
    // tree.
    dun_bench_check(dun_cluster_view_return_clusters(view, nullptr), "return clusters");
    dun_bench_check(dun_blob_save(blob, nullptr), "save");
    // Only a raw pointer is passed, with no length, so `tag` must hold at least as many bytes as
    // the pool's tags have.
    dun_blob_set_tag(blob, tag.data());
    // Cleared once all the blocklets are appended and before the store, so the BLOB enters the
    // tree without the partial mark.
    dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
    dun_bench_check(dun_blob_tree_store_blob(c.pool->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr), "store");
    dun_blob_destroy(blob);
}

}  // namespace parsed_pool_bench
