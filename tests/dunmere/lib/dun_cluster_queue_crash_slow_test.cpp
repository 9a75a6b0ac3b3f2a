// The cluster queue's write order under power cuts. A child grows three clusters round by round
// as the cluster cache writes them back (each body, then its header, through the queue), some
// bodies in place and some safely, in a header log so small that its appends rewrite and pass
// the guard; a flush and a states write end each round, which the child then reports. The power
// fails at a call the loop picks. After the cut every cluster's header, as the log gives it back,
// names only blocklets of the body the tree reads (no header names a body that did not reach the
// disk), every blocklet reads back as its hash says, and every blocklet of the rounds reported
// reads back as written.
//
// A second loop does the same with rewrites that give references back and then shrink a body
// or move its blocklets (compactions, a truncation, a body growing again after its truncation):
// after each cut every blocklet a durable header names reads back from the body as its hash
// says, and every blocklet reported written and never given back is still there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace cluster_queue_crash_test {
namespace {

using dunmere_test::CrashDir;
using dunmere_test::Error;
namespace crash = kestran::test::crash;

constexpr uint32_t kQueueCutClusters = 3;
constexpr int kQueueCutRounds = 6;
constexpr int kQueueCutPerRound = 2;   // blocklets each cluster gains a round

// Blocklet j of cluster c: the rounds add them in order.
cluster_test::Bytes queue_cut_blocklet(uint32_t c, uint32_t j) { return cluster_test::random_bytes(c * 1000 + j, 700 + 150 * (j % 3)); }

// Small clusters and a header log of a few entries in low space.
std::unique_ptr<cluster_test::Pool> queue_cut_pool() {
    std::unique_ptr<cluster_test::Pool> pool = cluster_test::Pool::small(false);
    const auto entries = [&](uint64_t n) { return static_cast<int64_t>(n * pool->block_size()); };
    pool->set(DUN_SETTING_ClusterHeaderMinimumCapacity, entries(1));
    pool->set(DUN_SETTING_ClusterHeaderLowSpaceThreshold, entries(8));
    pool->set(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, entries(2));
    pool->set(DUN_SETTING_ClusterHeaderBufferSize, entries(8));
    pool->set(DUN_SETTING_ClusterHeaderMinReadSize_, entries(2));
    pool->set(DUN_SETTING_RetrieveMaxGapSize, entries(2));
    pool->set(DUN_SETTING_ClusterHeaderFileCount, 2);
    pool->set(DUN_SETTING_ClusterHeaderFileBlocksPerRun, 8);
    pool->set(DUN_SETTING_OptimumBlockTransferSize, 4096);
    pool->set(DUN_SETTING_ClusterHeaderIndexBufferSize, 4096);
    pool->set(DUN_SETTING_ClusterQueueThreadCount, 2);
    return pool;
}

std::string queue_cut_root(const CrashDir &dir) { return dir / "pool/"; }
std::string queue_cut_states(const CrashDir &dir) { return dir / "pool/admin/states.dat"; }

// The body tree, a cluster pool and the header log of the pool at `root`.
struct QueueCutFiles {
    dun_cluster_body_tree_t *tree = nullptr;
    dun_cluster_pool_t *clusters = nullptr;
    dun_cluster_header_log_t *header_log = nullptr;
    log_t *log = nullptr;

    errstack_t *open(const cluster_test::Pool &pool, const std::string &root) {
        log = pool.log();
        errstack_t *error = dun_cluster_body_tree_create(&tree, nullptr, log, pool.settings(), pool.states(),
                                                         pool.statistics(), root.c_str());
        if (error == nullptr) error = dun_cluster_pool_create(pool.settings(), pool.states(), 16, log, &clusters);
        if (error == nullptr) {
            error = dun_cluster_header_log_open(tree, clusters, nullptr, log, pool.settings(), pool.states(),
                                                pool.statistics(), root.c_str(), &header_log);
        }
        return error;
    }
    ~QueueCutFiles() {
        if (header_log != nullptr) es_destroy_if(dun_cluster_header_log_close(header_log, log));
        if (clusters != nullptr) dun_cluster_pool_destroy(clusters, log);
        if (tree != nullptr) es_destroy_if(dun_cluster_body_tree_destroy(tree, log, false));
    }
    static void es_destroy_if(errstack_t *error) {
        if (error != nullptr) es_destroy(error);
    }
};

// Before the harness is armed: the pool's cluster files, empty.
void queue_cut_make(const CrashDir &dir) {
    std::unique_ptr<cluster_test::Pool> pool = queue_cut_pool();
    const std::string root = queue_cut_root(dir);
    for (const char *sub : {"", "admin"}) mkdir((root + sub).c_str(), 0700);
    ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, root.c_str())));
    ASSERT_FALSE(Error(
        dun_cluster_header_log_create(pool->statistics(), pool->settings(), pool->states(), pool->log(), root.c_str())));
    ASSERT_FALSE(Error(dun_states_write_file(pool->states(), nullptr, nullptr, queue_cut_states(dir).c_str(), true)));
}

int queue_cut_fail(int fd, const char *what, errstack_t *error) {
    if (fd >= 0) trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(error, ES_LAYOUT_LINES) + "\n");
    es_destroy(error);
    return 3;
}

// Writes a changed cluster back as the cluster cache does: its body, then its header.
errstack_t *queue_cut_write_back(const cluster_test::Pool &pool, dun_cluster_queue_t *queue, dun_cluster_t *cluster,
                                 bool safe) {
    dun_cluster_pad_body(cluster);
    dun_cluster_body_t *body = nullptr;
    errstack_t *error = dun_cluster_body_duplicate(dun_cluster_get_body(cluster), nullptr, "00000000", &body);
    if (error == nullptr) {
        error = dun_cluster_queue_write_body(queue, pool.log(), cluster, body, false, safe, true);
        if (error != nullptr) dun_cluster_body_destroy(body);
    }
    dun_cluster_next_sequence_number(cluster);
    if (error == nullptr) error = dun_cluster_queue_write_header(queue, cluster, true, pool.log());
    dun_cluster_set_clean(cluster);
    return error;
}

// What a round does to cluster c before its body and header are written, as the cluster cache
// would have changed it; *safe: the body is to be written safely.
using QueueCutStep = std::function<errstack_t *(const cluster_test::Pool &pool, dun_cluster_queue_t *queue,
                                                dun_cluster_t *cluster, uint32_t c, int round, bool *safe)>;

// The child: the rounds, each cluster changed by the step, then its body written and its header
// after it; "F r" once round r is flushed and the states written.
int queue_cut_workload(const CrashDir &dir, const crash::Plan &plan, int fd, int rounds, const QueueCutStep &step) {
    std::unique_ptr<cluster_test::Pool> pool = queue_cut_pool();
    if (errstack_t *error = dun_states_open(pool->states(), nullptr, nullptr, queue_cut_states(dir).c_str(), false)) {
        return queue_cut_fail(fd, "states", error);
    }
    crash::arm(plan);
    QueueCutFiles files;
    if (errstack_t *error = files.open(*pool, queue_cut_root(dir))) return queue_cut_fail(fd, "open", error);
    dun_cluster_queue_t *queue = nullptr;
    if (errstack_t *error = dun_cluster_queue_create(&queue, pool->log(), files.tree, files.header_log,
                                                     pool->statistics(), pool->settings(), pool->states())) {
        return queue_cut_fail(fd, "queue", error);
    }
    std::vector<cluster_test::Cluster> clusters;
    for (uint32_t c = 1; c <= kQueueCutClusters; ++c) clusters.push_back(pool->cluster(c, true));
    if (errstack_t *error = dun_cluster_body_tree_prepare(files.tree, pool->log(), kQueueCutClusters)) {
        return queue_cut_fail(fd, "prepare", error);
    }
    int code = 0;
    for (int round = 1; round <= rounds && code == 0; ++round) {
        for (uint32_t c = 1; c <= kQueueCutClusters && code == 0; ++c) {
            dun_cluster_t *cluster = clusters[c - 1].get();
            bool safe = false;
            errstack_t *error = step(*pool, queue, cluster, c, round, &safe);
            if (error == nullptr) error = queue_cut_write_back(*pool, queue, cluster, safe);
            if (error != nullptr) code = queue_cut_fail(fd, "write", error);
        }
        if (code != 0) break;
        if (errstack_t *error = dun_cluster_queue_flush(queue, pool->log())) {
            code = queue_cut_fail(fd, "flush", error);
        } else if (errstack_t *error = dun_states_write_file(pool->states(), nullptr, nullptr,
                                                             queue_cut_states(dir).c_str(), true)) {
            code = queue_cut_fail(fd, "states", error);
        } else if (fd >= 0) {
            trelmoor_test::report(fd, "F " + std::to_string(round) + "\n");
        }
    }
    dun_cluster_queue_destroy(queue, pool->log());
    return code;
}

// The growing loop's step: two blocklets more; every third round the body is written safely,
// the others in place.
errstack_t *queue_cut_grow(const cluster_test::Pool &pool, dun_cluster_queue_t *, dun_cluster_t *cluster, uint32_t c,
                           int round, bool *safe) {
    for (int i = 0; i < kQueueCutPerRound; ++i) {
        pool.add(cluster, queue_cut_blocklet(c, dun_cluster_get_blocklet_count(cluster)));
    }
    *safe = round % 3 == 0;
    return nullptr;
}

// The loop: the workload counted once, then cut where the loop says; `check` runs after each
// cut on what the child reported.
void queue_cut_loop(const std::string &name, const std::string &prefix, int rounds, uint64_t sample,
                    const std::function<QueueCutStep()> &make_step,
                    const std::function<void(crash::Loop &, const CrashDir &, const std::string &)> &check) {
    file_initialise();
    uint64_t calls = 0;
    {
        CrashDir dir(prefix + "-dry");
        queue_cut_make(dir);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            const int code = queue_cut_workload(dir, {dir.path(), 0, crash::Action::kill, 0}, -1, rounds, make_step());
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, static_cast<uint64_t>(rounds));
    }
    crash::Loop loop(name);
    for (const crash::Cut &cut : loop.cuts(calls, sample)) {
        CrashDir dir(prefix + "-cut");
        queue_cut_make(dir);
        trelmoor_test::Child worker([&](int fd) {
            return queue_cut_workload(dir, {dir.path(), cut.at, crash::Action::kill, cut.seed}, fd, rounds, make_step());
        });
        const trelmoor_test::ChildResult ended = worker.finish();
        loop.check(cut, [&] {
            // The queue's threads move the calls between runs, so a run may end before its cut.
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
            check(loop, dir, ended.output);
        });
    }
    file_finalise();
}

// The last round the child reported flushed; an error it reported fails the check.
int queue_cut_flushed(const std::string &output) {
    int flushed = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
        if (line.rfind("F ", 0) == 0) flushed = std::stoi(line.substr(2));
    }
    return flushed;
}

// The pool's settings, and its states as the cut left them, opened as after an unclean
// shutdown; none when the states do not open.
std::unique_ptr<cluster_test::Pool> queue_cut_reopened(const CrashDir &dir) {
    std::unique_ptr<cluster_test::Pool> pool = queue_cut_pool();
    Error opened(dun_states_open(pool->states(), pool->log(), nullptr, queue_cut_states(dir).c_str(), false));
    EXPECT_FALSE(opened) << opened.text();
    if (opened) return nullptr;
    dun_states_set(pool->states(), DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    return pool;
}

// After the cut, on a pool opened as after an unclean shutdown.
void queue_cut_check(const CrashDir &dir, const std::string &output) {
    const int flushed = queue_cut_flushed(output);
    std::unique_ptr<cluster_test::Pool> pool = queue_cut_reopened(dir);
    ASSERT_NE(pool, nullptr);
    QueueCutFiles files;
    ASSERT_FALSE(Error(files.open(*pool, queue_cut_root(dir))));
    for (uint32_t c = 1; c <= kQueueCutClusters; ++c) {
        dun_cluster_t *cluster = nullptr;
        ASSERT_FALSE(Error(dun_cluster_header_log_read(files.header_log, pool->log(), c, &cluster)));
        const uint32_t listed = dun_cluster_get_blocklet_count(cluster);
        EXPECT_GE(listed, static_cast<uint32_t>(flushed * kQueueCutPerRound)) << "cluster " << c << " lost blocklets";
        dun_cluster_body_t *body = dun_cluster_body_create_empty();
        Error read(dun_cluster_body_tree_read(files.tree, pool->log(), c, body));
        EXPECT_FALSE(read) << "cluster " << c << ": " << read.text();
        // As the cluster cache loads a body: a body newer than its header (written and synced, the
        // header not yet) is taken in by the salvage; a blocklet the header names and the body
        // lacks is corrupt.
        Error attached(dun_cluster_attach_body(cluster, pool->log(), nullptr, body, true, nullptr));
        EXPECT_FALSE(attached) << "cluster " << c << ": " << attached.text();
        if (attached) dun_cluster_body_destroy(body);
        EXPECT_EQ(attached ? 0u : dun_cluster_get_corrupt_count(cluster), 0u)
            << "cluster " << c << ": its header (" << listed << " blocklets) names blocklets its body lacks";
        // The blocklets of the rounds reported read back as written. A later one the header names
        // reads back as its hash says: a header rebuilt from a body whose write the cut tore
        // holds the torn element under the hash of what is there, never under the written one.
        for (uint32_t j = 0; !attached && j < listed; ++j) {
            cluster_test::Bytes got;
            Error fetched(pool->read(cluster, j, &got));
            EXPECT_FALSE(fetched) << "cluster " << c << " blocklet " << j << ": " << fetched.text();
            if (fetched) continue;
            dun_cluster_blocklet_entry_t entry{};
            dun_cluster_get_blocklet_entry(cluster, j, &entry);
            const dun_blocklet_hash_t read_hash = cluster_test::hash_of(got);
            EXPECT_TRUE(dun_blocklet_hash_equal(&entry.hash, &read_hash))
                << "cluster " << c << " blocklet " << j << " reads bytes that are not those of its hash";
            if (j < static_cast<uint32_t>(flushed * kQueueCutPerRound)) {
                EXPECT_EQ(got, queue_cut_blocklet(c, j)) << "cluster " << c << " blocklet " << j;
            }
        }
        dun_cluster_pool_put(files.clusters, cluster);
    }
}

TEST(ClusterQueuePowerCut, NoHeaderNamesABodyThatIsNotOnDisk) {
    queue_cut_loop("cluster-queue", "dunmere-queue", kQueueCutRounds, 16, [] { return QueueCutStep(queue_cut_grow); },
                   [](crash::Loop &, const CrashDir &dir, const std::string &output) { queue_cut_check(dir, output); });
}

// ---------------------------------------------------------------------------------------
// Rewrites that shrink a body or move its blocklets

// The plan of the rewrite loop: every round each cluster gains two blocklets, and some rounds
// first give references back. Cluster 1 gives back its two oldest blocklets and is compacted
// (the rest move forward); cluster 2 gives back its two newest and its body is truncated, then
// grows again in place; cluster 3 gives back one in the middle and is compacted. A rewrite of
// a name whose other blocklets another name keeps does the same to a cluster. Once, cluster 2
// first grows by two blocklets, written back in place, and then gives those back with its two
// newest before them, so that its truncation may meet the write of the longer body still
// queued (a store cancelled while a delete gives its blocklets back).
constexpr int kRewriteRounds = 7;

enum class RewriteStep { none, compact, truncate, grow_then_truncate };

struct RewriteBlocklet {
    uint32_t id;
    int added;      // round
    int released;   // round, 0 when never
};

// What round r does to cluster c before it adds: which of the blocklets still referenced (in
// body order) it gives back, and how the body follows.
RewriteStep rewrite_step(uint32_t c, int r, const std::vector<uint32_t> &live, std::vector<uint32_t> *gone) {
    gone->clear();
    if (c == 1 && (r == 3 || r == 6) && live.size() >= 2) {
        gone->assign(live.begin(), live.begin() + 2);
        return RewriteStep::compact;
    }
    if (c == 2 && (r == 4 || r == 5 || r == 7) && live.size() >= 2) {
        gone->assign(live.end() - 2, live.end());
        return r == 5 ? RewriteStep::grow_then_truncate : RewriteStep::truncate;
    }
    if (c == 3 && r == 5 && !live.empty()) {
        gone->push_back(live[live.size() / 2]);
        return RewriteStep::compact;
    }
    return RewriteStep::none;
}

// Every blocklet of cluster c the plan ever adds, with the rounds that add and give it back.
std::vector<RewriteBlocklet> rewrite_model(uint32_t c) {
    std::vector<RewriteBlocklet> all;
    std::vector<uint32_t> live;
    std::vector<uint32_t> gone;
    for (int r = 1; r <= kRewriteRounds; ++r) {
        // The blocklets a growth ahead of the truncation adds go in the same round.
        if (rewrite_step(c, r, live, &gone) == RewriteStep::grow_then_truncate) {
            for (int i = 0; i < kQueueCutPerRound; ++i) {
                const auto id = static_cast<uint32_t>(all.size());
                all.push_back({id, r, 0});
                live.push_back(id);
                gone.push_back(id);
            }
        }
        for (uint32_t id : gone) {
            all[id].released = r;
            live.erase(std::find(live.begin(), live.end(), id));
        }
        for (int i = 0; i < kQueueCutPerRound; ++i) {
            const auto id = static_cast<uint32_t>(all.size());
            all.push_back({id, r, 0});
            live.push_back(id);
        }
    }
    return all;
}

// Gives the references of the blocklets back and rebuilds the cluster as the cluster cache
// does: a compaction rewrites the body whole (safely); a truncation cuts an incomplete
// cluster's header and queues the cut of its body, and the body is then read back through the
// queue to let the cluster grow again. *safe: the body is to be written safely.
errstack_t *rewrite_apply(const cluster_test::Pool &pool, dun_cluster_queue_t *queue, dun_cluster_t *cluster,
                          RewriteStep step, const std::vector<uint32_t> &gone, uint32_t c, bool *safe) {
    *safe = false;
    for (uint32_t id : gone) {
        const dun_blocklet_hash_t hash = cluster_test::hash_of(queue_cut_blocklet(c, id));
        const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
        if (n < 0) return es_create(DUN_ERROR_INTERNAL, "blocklet %u of cluster %u is not there", id, c);
        dun_cluster_set_reference_count(cluster, pool.statistics(), pool.log(), static_cast<uint32_t>(n), 0);
    }
    if (step == RewriteStep::compact) {
        uint64_t freed = 0;
        *safe = true;
        return dun_cluster_compact(cluster, pool.statistics(), &freed, pool.log());
    }
    if (step != RewriteStep::truncate && step != RewriteStep::grow_then_truncate) return nullptr;
    dun_cluster_body_destroy(dun_cluster_take_body(cluster));
    dun_cluster_set_clean(cluster);
    uint64_t freed = 0;
    if (errstack_t *error = dun_cluster_truncate(cluster, pool.statistics(), &freed, pool.log())) return error;
    if (errstack_t *error = dun_cluster_queue_truncate_body(queue, pool.log(), cluster)) return error;
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    errstack_t *error = dun_cluster_queue_read_body(queue, pool.log(), cluster, body);
    if (error == nullptr) error = dun_cluster_complete(cluster, pool.log(), body, false);
    if (error != nullptr) dun_cluster_body_destroy(body);
    return error;
}

// The rewrite loop's step: the plan's give-backs and what follows them, then two blocklets more;
// a body rewritten whole, and every third round's, is written safely.
QueueCutStep rewrite_step_of() {
    auto live = std::make_shared<std::vector<std::vector<uint32_t>>>(kQueueCutClusters);
    auto added = std::make_shared<std::vector<uint32_t>>(kQueueCutClusters, 0);
    return [live, added](const cluster_test::Pool &pool, dun_cluster_queue_t *queue, dun_cluster_t *cluster,
                         uint32_t c, int round, bool *safe) -> errstack_t * {
        std::vector<uint32_t> &held = (*live)[c - 1];
        std::vector<uint32_t> gone;
        const RewriteStep step = rewrite_step(c, round, held, &gone);
        for (uint32_t id : gone) held.erase(std::find(held.begin(), held.end(), id));
        if (step == RewriteStep::grow_then_truncate) {
            for (int i = 0; i < kQueueCutPerRound; ++i) {
                gone.push_back((*added)[c - 1]);
                pool.add(cluster, queue_cut_blocklet(c, (*added)[c - 1]++));
            }
            if (errstack_t *error = queue_cut_write_back(pool, queue, cluster, false)) return error;
        }
        if (errstack_t *error = rewrite_apply(pool, queue, cluster, step, gone, c, safe)) return error;
        for (int i = 0; i < kQueueCutPerRound; ++i) {
            held.push_back((*added)[c - 1]);
            pool.add(cluster, queue_cut_blocklet(c, (*added)[c - 1]++));
        }
        *safe = *safe || round % 3 == 0;
        return nullptr;
    };
}

// After the cut, on the pool opened as after an unclean shutdown: every blocklet each durable
// header names reads back from the body as its hash says (a body shorter than its header, or
// one whose blocklets moved under an older header, fails here), and every blocklet of the
// rounds reported that no later round gave back is still named, referenced, and reads back as
// written.
// The temporary body files under the pool.
uint32_t rewrite_temporaries(const CrashDir &dir) {
    uint32_t found = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(queue_cut_root(dir) + "cluster_bodies")) {
        if (entry.path().extension() == ".tmp") ++found;
    }
    return found;
}

void rewrite_check(const CrashDir &dir, const std::string &output, crash::Loop *loop) {
    const int flushed = queue_cut_flushed(output);
    std::unique_ptr<cluster_test::Pool> pool = queue_cut_reopened(dir);
    ASSERT_NE(pool, nullptr);
    const uint32_t left = rewrite_temporaries(dir);
    if (left != 0) loop->tally("temporary bodies left by the cut", left);
    QueueCutFiles files;
    ASSERT_FALSE(Error(files.open(*pool, queue_cut_root(dir))));
    // The open settled them: each replaced its body or went.
    EXPECT_EQ(rewrite_temporaries(dir), 0u);
    for (uint32_t c = 1; c <= kQueueCutClusters; ++c) {
        dun_cluster_t *cluster = nullptr;
        ASSERT_FALSE(Error(dun_cluster_header_log_read(files.header_log, pool->log(), c, &cluster)));
        dun_cluster_body_t *read = dun_cluster_body_create_empty();
        Error failed(dun_cluster_body_tree_read(files.tree, pool->log(), c, read));
        EXPECT_FALSE(failed) << "cluster " << c << ": " << failed.text();
        const cluster_test::Bytes body = cluster_test::body_bytes(read);
        dun_cluster_body_destroy(read);
        const uint32_t listed = dun_cluster_get_blocklet_count(cluster);
        for (uint32_t j = 0; j < listed; ++j) {
            dun_cluster_blocklet_entry_t entry{};
            dun_cluster_get_blocklet_entry(cluster, j, &entry);
            if (entry.stored_length == 0) continue;
            const bool inside = uint64_t{entry.offset} + entry.stored_length <= body.size() &&
                                entry.stored_length == entry.length + 4 &&
                                cluster_test::load_u32(body.data() + entry.offset) == entry.length;
            EXPECT_TRUE(inside) << "cluster " << c << " blocklet " << j << " at " << entry.offset << " (+"
                                << entry.stored_length << ") is not in its body of " << body.size() << " bytes";
            if (!inside) continue;
            const cluster_test::Bytes data(body.begin() + entry.offset + 4,
                                           body.begin() + entry.offset + entry.stored_length);
            const dun_blocklet_hash_t found = cluster_test::hash_of(data);
            EXPECT_TRUE(dun_blocklet_hash_equal(&entry.hash, &found))
                << "cluster " << c << " blocklet " << j << " at " << entry.offset
                << " reads bytes that are not those of its hash";
        }
        for (const RewriteBlocklet &b : rewrite_model(c)) {
            if (b.added > flushed || b.released != 0) continue;
            const cluster_test::Bytes bytes = queue_cut_blocklet(c, b.id);
            const dun_blocklet_hash_t hash = cluster_test::hash_of(bytes);
            const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
            EXPECT_GE(n, 0) << "cluster " << c << " lost blocklet " << b.id << " of round " << b.added;
            if (n < 0) continue;
            dun_cluster_blocklet_entry_t entry{};
            dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(n), &entry);
            EXPECT_GT(entry.reference_count, 0u) << "cluster " << c << " blocklet " << b.id;
            const bool held = uint64_t{entry.offset} + entry.stored_length <= body.size() &&
                              std::equal(bytes.begin(), bytes.end(), body.begin() + entry.offset + 4);
            EXPECT_TRUE(held) << "cluster " << c << " blocklet " << b.id << " of round " << b.added
                              << " does not read back as written";
        }
        dun_cluster_pool_put(files.clusters, cluster);
    }
}

TEST(ClusterQueuePowerCut, ARewriteThatShrinksOrMovesABodyKeepsItsHeaderAndBodyTogether) {
    queue_cut_loop("cluster-queue-rewrites", "dunmere-rewrite", kRewriteRounds, 24, rewrite_step_of,
                   [](crash::Loop &loop, const CrashDir &dir, const std::string &output) {
                       rewrite_check(dir, output, &loop);
                   });
}

}  // namespace
}  // namespace cluster_queue_crash_test
