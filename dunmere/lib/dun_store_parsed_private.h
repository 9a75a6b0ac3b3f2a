// dunmere/lib/dun_store_parsed_private.h: the parsed store's steps shared by its source files.
#pragma once
#include <stdio.h>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_store_parsed.h"

typedef struct dun_cycle_lock dun_cycle_lock_t;

inline bool store_parsed_hole_fill(const dun_parsed_blocklet_t *blocklet) {
    return (blocklet->flags & DUN_STORE_PARSED_HOLE_FILL) != 0;
}

// The hash in hexadecimal, for messages.
inline const char *store_parsed_hash_text(const dun_blocklet_hash_t *hash, char (&text)[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1]) {
    const uint64_t width = dun_blocklet_hash_get_width(hash);
    const uint8_t *data = dun_blocklet_hash_get_data(hash);
    for (uint64_t i = 0; i < width; i++) snprintf(text + 2 * i, 3, "%02x", data[i]);
    text[2 * width] = '\0';
    return text;
}

// The cluster held, if any (at most one of the three is).
dun_cluster_t *store_parsed_held(const dun_store_parsed_t *store);
void store_parsed_forget(dun_store_parsed_t *store, const dun_cluster_t *cluster);
// The matcher took the held cluster over.
void store_parsed_forget_all(dun_store_parsed_t *store);
// After the matcher: when the cluster it hands back is not the one it was given, it took the
// held clusters over, and the one it hands back (if any) is held as the lookup cluster.
void store_parsed_adopt(dun_store_parsed_t *store, dun_cluster_t *given, dun_cluster_t *current);
// The cluster record flags of a new blocklet.
uint32_t store_parsed_record_flags(const dun_store_parsed_t *store, const dun_parsed_blocklet_t *blocklet,
                                   bool not_indexed, bool budget_limited);
// The cluster checked out (for writing: complete), reusing the held one when it has that number.
errstack_t *store_parsed_checkout(dun_store_parsed_t *store, log_t *log, uint32_t number, bool write,
                                  dun_cluster_t **out);

// Hands a cluster back (released to the cache, or committed as a filled new cluster) after
// moving its byte totals into the operation statistics; the store forgets it.
errstack_t *dun_store_parsed_put_cluster(dun_store_parsed_t *store, log_t *log, dun_cluster_t *cluster, bool release);
errstack_t *dun_store_parsed_lock_hash(dun_store_parsed_t *store, log_t *log, const dun_blocklet_hash_t *hash,
                                       dun_cycle_lock_t *lock);
errstack_t *dun_store_parsed_reuse_cluster(dun_store_parsed_t *store, log_t *log, dun_cycle_lock_t *lock,
                                           const dun_blocklet_hash_t *hash, bool *matched, dun_cluster_t **cluster);
errstack_t *dun_store_parsed_get_new_cluster(dun_store_parsed_t *store, log_t *log, bool search,
                                             dun_cycle_lock_t *lock, bool *lookup_context,
                                             const dun_parsed_blocklet_t *blocklet, dun_cluster_t **out,
                                             bool *matched, bool *relocked);
errstack_t *dun_store_parsed_append(dun_store_parsed_t *store, log_t *log, uint32_t cluster, uint32_t pattern,
                                    const dun_blocklet_hash_t *hash, uint64_t length, uint64_t unfiltered_length,
                                    uint8_t flags);
errstack_t *dun_store_parsed_add_duplicate(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                           dun_cluster_t *cluster, uint32_t n);
errstack_t *dun_store_parsed_store_new(dun_store_parsed_t *store, log_t *log, dun_cycle_lock_t *lock,
                                       bool lookup_context, bool not_indexed, bool budget_limited, bool quiet,
                                       const dun_parsed_blocklet_t *blocklet);
// Compares a candidate record with the blocklet: with data through the matcher's comparison
// (bytes too with verify by data), without data by hash and length. *n may move.
errstack_t *dun_store_parsed_confirm_match(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                           dun_cluster_t *cluster, int32_t *n, bool *confirmed);
