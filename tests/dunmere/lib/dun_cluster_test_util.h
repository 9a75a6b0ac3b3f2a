// tests/dunmere/lib/dun_cluster_test_util.h: what the cluster tests share: a pool's settings,
// states, statistics and a log read back by the test, generated blocklet data with its MD5
// (from OpenSSL, not from the code under test), and owners for clusters and bodies.
#pragma once
#include <openssl/evp.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/metrics_environment.h"

namespace cluster_test {

using dunmere_test::Error;
using Bytes = std::vector<uint8_t>;

struct StatesDeleter {
    void operator()(dun_states_t *s) const { dun_states_destroy(s); }
};
struct ClusterDeleter {
    void operator()(dun_cluster_t *c) const { dun_cluster_destroy(c); }
};
struct BodyDeleter {
    void operator()(dun_cluster_body_t *b) const { dun_cluster_body_destroy(b); }
};
struct ContextDeleter {
    void operator()(dun_cluster_context_t *c) const { dun_cluster_context_destroy(c); }
};
using States = std::unique_ptr<dun_states_t, StatesDeleter>;
using Cluster = std::unique_ptr<dun_cluster_t, ClusterDeleter>;
using Body = std::unique_ptr<dun_cluster_body_t, BodyDeleter>;
using Context = std::unique_ptr<dun_cluster_context_t, ContextDeleter>;

inline Bytes md5_of(const void *data, size_t length) {
    Bytes digest(16);
    unsigned int size = 0;
    EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}
inline Bytes md5_of(const Bytes &data) { return md5_of(data.data(), data.size()); }

inline dun_blocklet_hash_t hash_of(const Bytes &data) {
    dun_blocklet_hash_t hash;
    const Bytes digest = md5_of(data);
    dun_blocklet_hash_initialise(&hash, digest.data(), digest.size());
    return hash;
}

// Bytes that do not compress.
inline Bytes random_bytes(uint32_t seed, size_t length) {
    std::mt19937 generator(seed);
    Bytes out(length);
    for (uint8_t &b : out) b = static_cast<uint8_t>(generator());
    return out;
}

// Bytes that compress well and differ by seed.
inline Bytes text_bytes(uint32_t seed, size_t length) {
    std::string line = "cluster test line " + std::to_string(seed) + " holds repeating words; ";
    Bytes out(length);
    for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(line[i % line.size()]);
    return out;
}

// A body's bytes.
inline Bytes body_bytes(const dun_cluster_body_t *body) {
    const uint8_t *data = dun_cluster_body_get_data(body);
    return Bytes(data, data + dun_cluster_body_get_size(body));
}

inline uint32_t load_u32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u32(Bytes *bytes, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; i++) bytes->at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Settings, states, statistics and a log of one pool. `compressed` decides the capacity the
// pool keeps (it was created with compression on or off).
class Pool {
public:
    explicit Pool(bool compressed = true) : settings_(dunmere_test::new_settings()), states_(dun_states_create()),
                                             statistics_(dunmere_test::new_statistics()) {
        dun_states_set(states_.get(), DUN_STATES_INITIAL_COMPRESSION_FUNCTION, compressed ? 7 : 0);
        dun_states_set(states_.get(), DUN_STATES_INTEGRITY_TAG, 0x1234ABCD);
    }
    // Small clusters: 64 KiB bodies, blocklets of at most 4 KiB.
    static std::unique_ptr<Pool> small(bool compressed = true) {
        auto pool = std::make_unique<Pool>(compressed);
        pool->set(DUN_SETTING_MinimumBlockletLength, 256);
        pool->set(DUN_SETTING_MeanBlockletLength, 1024);
        pool->set(DUN_SETTING_MaximumBlockletLength, 4096);
        pool->set(DUN_SETTING_ClusterBodySize, 65536);
        return pool;
    }
    void set(uint32_t id, int64_t value) { dun_settings_set_integer(settings_.get(), id, value); }
    dun_settings_t *settings() const { return settings_.get(); }
    dun_states_t *states() const { return states_.get(); }
    dun_statistics_t *statistics() const { return statistics_.get(); }
    log_t *log() const { return log_.get(); }
    const dunmere_test::CapturedLog &captured() const { return log_; }
    int64_t stat(uint32_t number) const { return dun_statistics_get(statistics_.get(), number); }
    uint32_t maximum() const {
        return static_cast<uint32_t>(dun_settings_get_integer(settings_.get(), DUN_SETTING_MaximumBlockletLength));
    }

    Cluster cluster(uint32_t number = 7, bool complete = true) const {
        return Cluster(dun_cluster_create(number, complete, settings_.get(), states_.get()));
    }
    Context context() const { return Context(dun_cluster_context_create(settings_.get())); }
    uint64_t block_size() const { return dun_cluster_header_serialised_size(settings_.get(), states_.get()); }

    // Adds plain or compressible data; returns the entry number.
    uint32_t add(dun_cluster_t *c, const Bytes &data, uint32_t flags = 0, uint32_t references = 1,
                 uint32_t compression = DUN_CLUSTER_OWN_COMPRESSION, bool with_statistics = false) const {
        const dun_blocklet_hash_t hash = hash_of(data);
        EXPECT_TRUE(dun_cluster_add_blocklet(c, with_statistics ? statistics() : nullptr, compression, data.data(),
                                             static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                             &hash, flags, references, log()));
        return dun_cluster_get_blocklet_count(c) - 1;
    }

    // The cluster's header block, B bytes with the log's 64 left zero.
    Bytes serialise(dun_cluster_t *c) const {
        Bytes block(block_size(), 0);
        dun_cluster_serialise_header(c, block.data() + 64);
        return block;
    }

    // A copy of the cluster's body as it would be written (padded).
    Bytes written_body(dun_cluster_t *c) const {
        dun_cluster_pad_body(c);
        const dun_cluster_body_t *body = dun_cluster_get_body(c);
        return Bytes(dun_cluster_body_get_data(body), dun_cluster_body_get_data(body) + dun_cluster_body_get_size(body));
    }

    // The cluster as the cache would bring it back: header from its block, then the body.
    Cluster reload(const Bytes &block, const Bytes &body, bool repair, Error *error) const {
        Cluster c = cluster(0, false);
        *error = dun_cluster_load_header(c.get(), block.data() + 64);
        if (*error) return c;
        dun_cluster_body_t *attached = make_body(body);
        *error = dun_cluster_complete(c.get(), log(), attached, repair);
        if (*error) dun_cluster_body_destroy(attached);
        return c;
    }

    static dun_cluster_body_t *make_body(const Bytes &bytes) {
        dun_cluster_body_t *body = nullptr;
        Error error = dun_cluster_body_create(nullptr, "00000000", bytes.size(), &body);
        EXPECT_FALSE(error) << error.text();
        if (!bytes.empty()) memcpy(dun_cluster_body_get_data(body), bytes.data(), bytes.size());
        return body;
    }

    // Reads blocklet n decompressed and hash-checked.
    errstack_t *read(dun_cluster_t *c, uint32_t n, Bytes *out) const {
        out->assign(maximum(), 0);
        uint32_t length = 0;
        errstack_t *error = dun_cluster_copy_blocklet_data(c, log(), nullptr, n, out->data(), out->size(), &length);
        out->resize(length);
        return error;
    }

private:
    dunmere_test::Settings settings_;
    States states_;
    dunmere_test::Statistics statistics_;
    dunmere_test::CapturedLog log_;
};

}  // namespace cluster_test
