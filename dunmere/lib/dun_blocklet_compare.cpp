// dunmere/lib/dun_blocklet_compare.cpp: comparing two stored blocklets by data or by hash.
#include "dunmere/lib/dun_blocklet_compare.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Builds the error that both misses in compare_find share: a cluster that was not delivered and a
// cluster without the prefix. The `site` string ends up in the message, so a log shows whether the
// data read or the hash read failed.
errstack_t *compare_missing_blocklet(const char *site, uint32_t cluster, uint64_t prefix) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #%s.", site);
    es_push(error, "Cluster %u does not contain blocklet with partial hash %lx.", cluster,
            static_cast<unsigned long>(prefix));
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

// The cluster checked out through the view and the blocklet's number in it; on an error no
// cluster is held.
errstack_t *compare_find(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint64_t prefix, uint32_t access,
                         const char *site, dun_cluster_t **out, uint32_t *n) {
    *out = nullptr;
    dun_cluster_t *held = nullptr;
    if (errstack_t *error = dun_cluster_view_get_cluster(view, log, cluster, access, &held)) return error;
    if (held == nullptr) return compare_missing_blocklet(site, cluster, prefix);
    // A negative result means not found, so the sign is tested before the value is narrowed: -1
    // cast to uint32_t would pass as blocklet 4294967295.
    const int64_t found = dun_cluster_find_hash_prefix(held, prefix);
    if (found < 0) {
        // The cluster goes back here because `*out` is still null and the caller has nothing to
        // release. The missing-blocklet error is passed first, so it stays the reported one if the
        // release fails too.
        errstack_t *error = dun_cluster_view_release_cluster(view, held, 0);
        return es_keep_first(compare_missing_blocklet(site, cluster, prefix), error);
    }
    *out = held;
    *n = static_cast<uint32_t>(found);
    return nullptr;
}

// Adapts the reader's callback to dun_compare_blocklets: `context` is the dun_compare_reader_t set
// by dun_compare_reader_init, and the two keys are used as hash prefixes.
errstack_t *compare_reader_call(void *context, uint32_t hash_function, uint32_t first_cluster, uint64_t first_key,
                                uint32_t second_cluster, uint64_t second_key, log_t *log, bool *equal) {
    auto *reader = static_cast<dun_compare_reader_t *>(context);
    return dun_compare_blocklets(hash_function, reader->view, log, reader->by_data, first_cluster, first_key,
                                 second_cluster, second_key, equal);
}

}  // namespace

errstack_t *dun_compare_read_blocklet(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint64_t prefix,
                                      rope_t *rope) {
    if (rope->length != 0) return es_create(DUN_ERROR_UNUSABLE, "Rope is not empty.");
    dun_cluster_t *held = nullptr;
    uint32_t n = 0;
    // Asks for DUN_CLUSTER_CACHE_COMPLETE because the blocklet's data is copied below; the hash
    // read passes 0, since it uses only the blocklet's entry.
    if (errstack_t *error = compare_find(view, log, cluster, prefix, DUN_CLUSTER_CACHE_COMPLETE, "3EDE42C1", &held, &n))
        return error;
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(held, n, &entry);
    // The rope is sized first, as rope->data is the destination of the copy and entry.length its
    // capacity. Afterwards the length is set to the bytes really copied; if the copy fails it
    // keeps the entry's length, so the content must not be used.
    rope_set_length(rope, entry.length);
    uint32_t copied = 0;
    errstack_t *error = dun_cluster_copy_blocklet_data(held, log, nullptr, n, rope->data, entry.length, &copied);
    if (error == nullptr) rope_set_length(rope, copied);
    return es_keep_first(error, dun_cluster_view_release_cluster(view, held, 0));
}

errstack_t *dun_compare_read_hash(uint32_t signature, dun_cluster_view_t *view, log_t *log, uint32_t cluster,
                                  uint64_t prefix, uint8_t *buffer) {
    dun_cluster_t *held = nullptr;
    uint32_t n = 0;
    if (errstack_t *error = compare_find(view, log, cluster, prefix, 0, "62649B2E", &held, &n)) return error;
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(held, n, &entry);
    const uint64_t width = sg_function_width(signature);
    // The signature may be narrower than the stored hash but not wider. With a width of 16 and a
    // stored width of 32, the first 16 digest bytes are copied. The buffer's size is not passed
    // in, so the caller must provide at least `width` bytes.
    TRM_ASSERT(width <= entry.hash.width, "Hash width %lu is wider than the cluster's %lu.",
               static_cast<unsigned long>(width), static_cast<unsigned long>(entry.hash.width));
    memcpy(buffer, entry.hash.digest, width);
    return dun_cluster_view_release_cluster(view, held, 0);
}

// Chooses between two routes: whole data read into two ropes, or full hashes read into two stack
// buffers. `*equal` is cleared first, so it is false whenever an error is returned.
errstack_t *dun_compare_blocklets(uint32_t signature, dun_cluster_view_t *view, log_t *log, bool by_data,
                                  uint32_t cluster_a, uint64_t prefix_a, uint32_t cluster_b, uint64_t prefix_b,
                                  bool *equal) {
    *equal = false;
    if (cluster_a == cluster_b && prefix_a == prefix_b) {
        *equal = true;
        return nullptr;
    }
    if (by_data) {
        rope_t a;
        rope_t b;
        // Both ropes are initialised before the first read, so both can be finalised below even
        // when reading the first blocklet fails and the second is never tried.
        rope_init_length(&a, 0);
        rope_init_length(&b, 0);
        errstack_t *error = dun_compare_read_blocklet(view, log, cluster_a, prefix_a, &a);
        if (error == nullptr) error = dun_compare_read_blocklet(view, log, cluster_b, prefix_b, &b);
        if (error == nullptr) {
            // Two empty ropes would have equal lengths and a memcmp of zero bytes, and so count as
            // equal; the assertion keeps missing data from passing as a match.
            TRM_ASSERT(a.length != 0 && b.length != 0,
                       "dun_compare_blocklets.compare_blocklet_data: Missing blocklets.");
            *equal = a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
        }
        rope_fini(&a);
        rope_fini(&b);
        return error;
    }
    const uint64_t width = sg_function_width(signature);
    uint8_t a[DUN_BLOCKLET_HASH_MAX_WIDTH];
    uint8_t b[DUN_BLOCKLET_HASH_MAX_WIDTH];
    // dun_compare_read_hash gets a bare pointer, so the bound on the stack buffers has to be
    // checked here.
    TRM_ASSERT(width <= sizeof a, "Signature %u is too wide.", signature);
    if (errstack_t *error = dun_compare_read_hash(signature, view, log, cluster_a, prefix_a, a)) return error;
    if (errstack_t *error = dun_compare_read_hash(signature, view, log, cluster_b, prefix_b, b)) return error;
    *equal = memcmp(a, b, width) == 0;
    return nullptr;
}

void dun_compare_reader_init(dun_compare_reader_t *reader, dun_cluster_view_t *view, bool by_data) {
    // The context points at the structure itself, which is why it must stay in place: a copy would
    // still call back with the address of the first one.
    reader->reader.compare = compare_reader_call;
    reader->reader.context = reader;
    reader->view = view;
    reader->by_data = by_data;
}
