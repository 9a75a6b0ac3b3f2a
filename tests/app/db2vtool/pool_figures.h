// tests/app/db2vtool/pool_figures.h: what a closed pool holds, read by opening it in this
// process (whose store libraries are started): the pool's own statistics of what it stores,
// the same figures counted by a walk of every BLOB and every cluster, and the bytes of its
// cluster bodies on disk. For the tests that cut the appliance and then hold the pool to
// what a fresh one keeps.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_body_tree_path.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_compact.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"

namespace db2vtool::test {

// The figures a pool's statistics keep of what it stores, or that a walk counts: distinct
// BLOB tags, the bytes and the number of referenced blocklets in the clusters, and the BLOB
// references with the bytes they stand for.
struct PoolStored {
    int64_t blobs = 0, bytes = 0, blocklets = 0, input_blobs = 0, input_bytes = 0;
    auto tied() const { return std::tie(blobs, bytes, blocklets, input_blobs, input_bytes); }
    bool operator==(const PoolStored &other) const { return tied() == other.tied(); }
    std::string text() const {
        std::ostringstream out;
        out << blobs << " BLOBs, " << bytes << " bytes and " << blocklets << " blocklets stored; " << input_blobs
            << " BLOB references standing for " << input_bytes << " bytes";
        return out.str();
    }
};

struct PoolFigures {
    std::string failure;   // empty when the open, the compaction, the walks and the close worked
    bool unclean = false;  // the open found an unclean shutdown
    PoolStored statistics;
    PoolStored walked;
    uint64_t partial = 0;                      // uncommitted BLOBs (flagged "Partial" or "Cancelled")
    std::map<std::string, uint64_t> by_tag;    // the references of each tag (upper-case hexadecimal)
    uint64_t bodies = 0;                       // bytes of the cluster body files, after the close
    std::string text() const {
        std::ostringstream out;
        out << "statistics: " << statistics.text() << "; walk: " << walked.text() << "; " << partial
            << " uncommitted BLOBs; cluster bodies " << bodies << " bytes";
        return out.str();
    }
};

// Once everything is deleted and the pool compacted, its cluster bodies may keep a few blocks
// more than a fresh pool's: the clusters left empty.
constexpr uint64_t kPoolEmptyClusterBodies = 16 * 1024;

inline std::string pool_figures_error(errstack_t *error) {
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

// The bytes of every file under the pool's cluster body tree.
inline uint64_t pool_body_bytes(const std::string &root) {
    uint64_t bytes = 0;
    std::error_code ec;
    const std::string bodies = root + DUN_DUNMERE_CLUSTERS + "/" + DUN_CLUSTER_BODY_TREE_DIRECTORY;
    for (auto it = std::filesystem::recursive_directory_iterator(bodies, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_size);
    }
    return bytes;
}

namespace pool_figures_detail {

inline void discard_log(void *, int, const char *, const char *, const char *, const char *, int, const char *) {}

inline std::string hex(const uint8_t *bytes, uint64_t width) {
    std::string text;
    for (uint64_t i = 0; i < width; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// Every BLOB, in tag order: the committed ones count, the uncommitted ones are only counted.
inline void walk_blobs(dun_dunmere_t *pool, log_t *log, PoolFigures &figures) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    dun_blob_iterator_t *all = dun_blob_tree_iterate_all(tree, nullptr, DUN_BLOB_LOCK_READ);
    std::string last;
    for (;;) {
        dun_blob_t *blob = nullptr;
        if (errstack_t *error = dun_blob_iterator_next(all, log, &blob)) {
            figures.failure += "BLOB walk: " + pool_figures_error(error);
            break;
        }
        if (blob == nullptr) break;
        uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
        dun_blob_get_tag(blob, tag);
        const std::string name = hex(tag, dun_blob_get_tag_width(blob));
        const auto references = static_cast<int64_t>(dun_blob_get_blob_reference_count(blob));
        if (name != last) ++figures.walked.blobs;
        last = name;
        figures.walked.input_blobs += references;
        figures.walked.input_bytes += references * static_cast<int64_t>(dun_blob_get_length(blob));
        figures.by_tag[name] += static_cast<uint64_t>(references);
        dun_blob_destroy(blob);
    }
    dun_blob_iterator_destroy(all);
    dun_blob_iterator_t *cancelled = dun_blob_tree_iterate_cancelled(tree, DUN_BLOB_LOCK_READ);
    for (;;) {
        dun_blob_t *blob = nullptr;
        if (errstack_t *error = dun_blob_iterator_next(cancelled, log, &blob)) {
            figures.failure += "walk of uncommitted BLOBs: " + pool_figures_error(error);
            break;
        }
        if (blob == nullptr) break;
        ++figures.partial;
        dun_blob_destroy(blob);
    }
    dun_blob_iterator_destroy(cancelled);
}

// Every cluster: its blocklets with a reference.
inline errstack_t *walk_clusters(dun_transaction_t *transaction, log_t *log, PoolStored &walked) {
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    dun_cluster_iterator_t *it = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create(view, &it)) return error;
    errstack_t *error = nullptr;
    for (;;) {
        uint32_t number = 0;
        if ((error = dun_cluster_iterator_next(it, &number)) != nullptr || number == 0) break;
        dun_cluster_t *cluster = nullptr;
        if ((error = dun_cluster_view_get_cluster(view, log, number, 0, &cluster)) != nullptr) break;
        const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
        for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(cluster); ++i) {
            if (dun_cluster_blocklets_get_reference_count(table, i) == 0) continue;
            ++walked.blocklets;
            walked.bytes += dun_cluster_blocklets_get_second_length(table, i);
        }
        if ((error = dun_cluster_view_release_cluster(view, cluster, 0)) != nullptr) break;
    }
    dun_cluster_iterator_destroy(it);
    return error;
}

}  // namespace pool_figures_detail

// Opens the pool at `root` (closed), compacts it when asked, and reads what it holds.
inline PoolFigures read_pool_figures(const std::string &root, bool compact) {
    PoolFigures figures;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log, &pool_figures_detail::discard_log, nullptr);
    dun_dunmere_t *pool = nullptr;
    if (errstack_t *error = dun_pool_open(root.c_str(), log, &pool, &figures.unclean)) {
        figures.failure = "open: " + pool_figures_error(error);
        log_destroy(log);
        return figures;
    }
    dun_transaction_t *transaction = nullptr;
    errstack_t *error = dun_transaction_create(pool, log, &transaction);
    if (error == nullptr) {
        if (compact) {
            bool cancelled = false;
            if (errstack_t *compacted = dun_compact_run(transaction, &cancelled, log)) {
                figures.failure += "compaction: " + pool_figures_error(compacted);
            }
        }
        error = pool_figures_detail::walk_clusters(transaction, log, figures.walked);
        error = es_keep_first(error, dun_transaction_finish(transaction, log));
    }
    if (error != nullptr) figures.failure += "cluster walk: " + pool_figures_error(error);
    pool_figures_detail::walk_blobs(pool, log, figures);
    const dun_statistics_t *statistics = dun_dunmere_get_statistics(pool);
    figures.statistics.blobs = dun_statistics_get(statistics, DUN_STAT_DATA_BLOBS);
    figures.statistics.bytes = dun_statistics_get(statistics, DUN_STAT_DATA_BYTES);
    figures.statistics.blocklets = dun_statistics_get(statistics, DUN_STAT_DATA_BLOCKLETS);
    figures.statistics.input_blobs = dun_statistics_get(statistics, DUN_STAT_INPUT_BLOBS);
    figures.statistics.input_bytes = dun_statistics_get(statistics, DUN_STAT_INPUT_BYTES);
    if (errstack_t *closed = dun_dunmere_close(pool, true, log)) figures.failure += "close: " + pool_figures_error(closed);
    dun_dunmere_destroy(pool);
    log_destroy(log);
    figures.bodies = pool_body_bytes(root);
    return figures;
}

}  // namespace db2vtool::test
