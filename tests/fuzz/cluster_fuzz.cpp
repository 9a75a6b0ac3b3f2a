// Fuzzes what a cluster reads from disk: a header block loaded over a sound body, a body attached
// (with repair) to a sound header, and a header rebuilt from a body alone. The header's digests
// are recomputed over the mutated bytes, so the load itself is reached. Nothing may assert, read
// out of bounds or leave a cluster that fails its full check; whatever loads must verify, read,
// compact and write back.
//
// Input: byte 0 picks the case (0 header block, 1 body with repair, 2 body without repair, 3
// header reconstruction); the rest is the header block from its byte 64 on, or the body.
#include <string.h>

#include <algorithm>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ClusterFuzzPool {
    dun_settings_t *settings;
    dun_states_t *states;
    uint64_t block_size;
    Bytes block;   // a sound header block
    Bytes body;    // its body as written
};

ClusterFuzzPool *g_cluster_fuzz = nullptr;

Bytes cluster_fuzz_text(uint32_t seed, size_t length) {
    Bytes out(length);
    for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>("fuzzed cluster words "[(i + seed) % 21]);
    return out;
}

Bytes cluster_fuzz_noise(uint32_t seed, size_t length) {
    Bytes out(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

void cluster_fuzz_add(dun_cluster_t *cluster, const Bytes &data, uint32_t references) {
    uint8_t digest[16];
    sf_md5_buffer(data.data(), data.size(), digest);
    dun_blocklet_hash_t hash;
    dun_blocklet_hash_initialise(&hash, digest, 16);
    dun_cluster_add_blocklet(cluster, nullptr, DUN_CLUSTER_OWN_COMPRESSION, data.data(),
                             static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), &hash, 0,
                             references, nullptr);
}

// Small clusters (16 KiB bodies, blocklets of at most 2 KiB) so that many inputs run quickly.
void cluster_fuzz_start() {
    auto *p = new ClusterFuzzPool;
    p->settings = dun_settings_create();
    dun_settings_set_integer(p->settings, DUN_SETTING_MinimumBlockletLength, 128);
    dun_settings_set_integer(p->settings, DUN_SETTING_MeanBlockletLength, 512);
    dun_settings_set_integer(p->settings, DUN_SETTING_MaximumBlockletLength, 2048);
    dun_settings_set_integer(p->settings, DUN_SETTING_ClusterBodySize, 16384);
    p->states = dun_states_create();
    p->block_size = dun_cluster_header_serialised_size(p->settings, p->states);
    dun_cluster_t *cluster = dun_cluster_create(3, true, p->settings, p->states);
    cluster_fuzz_add(cluster, cluster_fuzz_noise(1, 700), 1);
    cluster_fuzz_add(cluster, cluster_fuzz_text(2, 1500), 2);
    cluster_fuzz_add(cluster, cluster_fuzz_noise(3, 300), 0);
    const Bytes missing = cluster_fuzz_noise(4, 16);
    dun_cluster_add_placeholder_blocklet(cluster, nullptr, 1000, missing.data(), false, 1);
    cluster_fuzz_add(cluster, cluster_fuzz_text(5, 900), 1);
    dun_blocklet_hash_t old;
    dun_blocklet_hash_initialise(&old, cluster_fuzz_noise(6, 16).data(), 16);
    dun_cluster_header_add_tail_entry(dun_cluster_get_header(cluster), 400, 400, &old, 0);
    dun_cluster_pad_body(cluster);
    const dun_cluster_body_t *body = dun_cluster_get_body(cluster);
    p->body.assign(dun_cluster_body_get_data(body), dun_cluster_body_get_data(body) + dun_cluster_body_get_size(body));
    p->block.assign(p->block_size, 0);
    dun_cluster_serialise_header(cluster, p->block.data() + 64);
    dun_cluster_destroy(cluster);
    g_cluster_fuzz = p;
}

// Seals a mutated block again as a writer would, so the load is reached.
void cluster_fuzz_reseal(Bytes *block) {
    uint8_t *summary = block->data() + 64;
    sf_md5_buffer(summary, 88, summary + 88);
    uint32_t count = 0;
    memcpy(&count, summary + 4, 4);
    const uint64_t table = 168;
    if (table + 4 * uint64_t{count} + 32 > block->size()) return;
    uint8_t *counts = block->data() + table;
    sf_md5_buffer(counts, 4 * uint64_t{count}, counts + 4 * uint64_t{count});
    uint8_t *main = counts + 4 * uint64_t{count} + 16;
    uint8_t *end = block->data() + block->size() - 16;
    sf_md5_buffer(main, static_cast<uint64_t>(end - main), end);
}

dun_cluster_body_t *cluster_fuzz_body(const uint8_t *data, size_t size) {
    if (size == 0) return dun_cluster_body_create_empty();
    dun_cluster_body_t *body = nullptr;
    if (dun_cluster_body_create(nullptr, "00000000", size, &body) != nullptr) abort();
    if (size != 0) memcpy(dun_cluster_body_get_data(body), data, size);
    return body;
}

// What a sound cluster must take: a full check, a verification, reading every blocklet, a
// compaction, and a header block that verifies again.
void cluster_fuzz_exercise(dun_cluster_t *cluster) {
    const ClusterFuzzPool *p = g_cluster_fuzz;
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    dun_cluster_context_t *context = dun_cluster_context_create(p->settings);
    if (errstack_t *error = dun_cluster_verify(cluster, nullptr, context, true)) es_destroy(error);
    std::vector<uint8_t> out(4096);
    for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(cluster); i++) {
        dun_cluster_blocklet_request_t request = {out.data(), out.size(), i, 0, 0, 0};
        if (errstack_t *error = dun_cluster_read_blocklets(cluster, nullptr, trm_compress_set_all(), context, &request, 1)) {
            es_destroy(error);
        }
    }
    dun_cluster_context_destroy(context);
    uint64_t freed = 0;
    if (errstack_t *error = dun_cluster_compact(cluster, nullptr, &freed, nullptr)) es_destroy(error);
    Bytes block(p->block_size, 0);
    dun_cluster_serialise_header(cluster, block.data() + 64);
    const char *failed = nullptr;
    if (dun_cluster_verify_serialised_header(p->settings, p->states, nullptr, block.data() + 64, &failed) !=
        dun_cluster_get_number(cluster)) {
        abort();
    }
}

void cluster_fuzz_attach(const uint8_t *block, const uint8_t *body, size_t body_size, bool repair) {
    const ClusterFuzzPool *p = g_cluster_fuzz;
    dun_cluster_t *cluster = dun_cluster_create(0, false, p->settings, p->states);
    errstack_t *error = dun_cluster_load_header(cluster, block + 64);
    if (error == nullptr) {
        dun_cluster_body_t *attached = cluster_fuzz_body(body, body_size);
        error = dun_cluster_complete(cluster, nullptr, attached, repair);
        if (error != nullptr) {
            dun_cluster_body_destroy(attached);
            dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
        } else {
            cluster_fuzz_exercise(cluster);
        }
    }
    if (error != nullptr) es_destroy(error);
    dun_cluster_destroy(cluster);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_library();
    trm_metrics_initialise();
    cluster_fuzz_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const ClusterFuzzPool *p = g_cluster_fuzz;
    const uint8_t mode = data[0] % 4;
    const uint8_t *rest = data + 1;
    // Bodies up to twice what a body holds: longer ones are cut by the completion anyway.
    const size_t length = std::min<size_t>(size - 1, 2 * 16384 + 512);
    switch (mode) {
    case 0: {
        Bytes block = p->block;
        memcpy(block.data() + 64, rest, std::min<size_t>(length, block.size() - 64));
        cluster_fuzz_reseal(&block);
        const char *failed = nullptr;
        if (dun_cluster_verify_serialised_header(p->settings, p->states, nullptr, block.data() + 64, &failed) != 0) {
            cluster_fuzz_attach(block.data(), p->body.data(), p->body.size(), true);
        }
        break;
    }
    case 1:
    case 2: cluster_fuzz_attach(p->block.data(), rest, length, mode == 1); break;
    case 3: {
        dun_cluster_t *cluster = dun_cluster_create(0, false, p->settings, p->states);
        errstack_t *error = dun_cluster_reconstruct_header(nullptr, 5, cluster_fuzz_body(rest, length), cluster, nullptr);
        if (error == nullptr) {
            cluster_fuzz_exercise(cluster);
        } else {
            es_destroy(error);
        }
        dun_cluster_destroy(cluster);
        break;
    }
    }
    return 0;
}
