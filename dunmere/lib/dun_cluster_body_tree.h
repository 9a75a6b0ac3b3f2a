// dunmere/lib/dun_cluster_body_tree.h: the one gateway through which the store reads, writes,
// truncates and deletes cluster bodies. The tree keeps the highest cluster number whose
// directories exist (the prepared limit) and the clusters whose body files were preallocated
// but never written, counts every body operation, and hands the file work to an I/O strategy
// chosen by the pool type: the file system for "Normal" pools, nothing at all for "Analysis"
// pools.
//
// Durability: a body write returns once the file's bytes are on disk (data-synced); the
// directory entries it changed are synced in batches, when writing moves on to another
// directory and by dun_cluster_body_tree_sync. A body counts as durable only after a sync that
// follows its write. So do the names the tree changes otherwise (a temporary body put in place,
// a temporary file settled or removed).
//
// A rewrite of a whole body goes through a temporary file: the ".tmp" is written beside the
// ".dat" and stays there, the ".dat" untouched, until its caller has made the header that
// describes it durable; only then does dun_cluster_body_tree_replace put it in place (one
// rename over the ".dat"). So after any cut the pool holds the body its durable header
// describes: the ".dat" while that header is the old one, else the ".tmp" or the ".dat" it
// became. dun_cluster_body_tree_settle_temporaries decides which after a cut.
//
// A missing body reads as empty (with warnings) and successfully; the digests and hashes of
// the cluster's header catch what is gone.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cluster_body_tree_path.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_cluster_body dun_cluster_body_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct trm_quarantine trm_quarantine_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

enum : uint32_t {
    DUN_CLUSTER_BODY_TREE_GUARD_HEAD = 0x1111FD12,
    DUN_CLUSTER_BODY_TREE_GUARD_TAIL = 0xF1015DC1,
    DUN_CLUSTER_BODY_TREE_DEAD_HEAD = 0xEEEE02ED,
    DUN_CLUSTER_BODY_TREE_DEAD_TAIL = 0x0EFEA23E,
    DUN_CLUSTER_BODY_TREE_FS_GUARD_HEAD = 0xBA838B43,
    DUN_CLUSTER_BODY_TREE_FS_GUARD_TAIL = 0xBFCD35BC,
    DUN_CLUSTER_BODY_TREE_FS_DEAD_HEAD = 0x457C74BC,
    DUN_CLUSTER_BODY_TREE_FS_DEAD_TAIL = 0x4032CA43,
    DUN_CLUSTER_BODY_TREE_ANALYSIS_GUARD_HEAD = 0x23DEF381,
    DUN_CLUSTER_BODY_TREE_ANALYSIS_GUARD_TAIL = 0x545853B2,
    // Bytes that a random read past the end of a body returns.
    DUN_CLUSTER_BODY_TREE_FILL = 0xFE,
};

typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;

namespace dun {

// The file work behind the tree. A strategy's write and read operations may run on several
// threads at once for different clusters; no two run at once for one cluster.
class ClusterBodyTreeStrategy : public trm::Object, private trm::Uncopyable {
public:
    virtual bool supports_truncation() const = 0;
    virtual uint64_t body_size() const = 0;
    // On entry *size_delta is the new body length minus the length the file had; on return
    // it is the bytes not written (0 after a full write) and *disk_delta the change in bytes
    // on disk.
    virtual errstack_t *write_body(log_t *log, uint32_t cluster, bool temporary, const dun_cluster_body_t *body,
                                   int64_t *size_delta, int64_t *disk_delta) = 0;
    // Into the body's buffer, which holds body_size() bytes.
    virtual errstack_t *read_body(log_t *log, uint32_t cluster, dun_cluster_body_t *body, uint64_t *length) = 0;
    virtual errstack_t *read_random(log_t *log, uint32_t cluster, uint64_t offset, uint64_t length, void *buffer,
                                    uint64_t *bytes) = 0;
    // A missing file is code 5 (DUN_ERROR_BLOB_NOT_FOUND).
    virtual errstack_t *truncate_body(log_t *log, uint32_t cluster, uint64_t length) = 0;
    virtual errstack_t *delete_temporary(log_t *log, uint32_t cluster) = 0;
    // The ".tmp" in place of the ".dat", in one rename. A ".tmp" already gone beside a ".dat"
    // (a replacement made before) is success.
    virtual errstack_t *replace_body(log_t *log, uint32_t cluster) = 0;
    // The ".dat" or the ".tmp" as it stands, into the body's buffer (body_size() bytes): no
    // recovery rename; *missing when there is no such file.
    virtual errstack_t *load_body(log_t *log, uint32_t cluster, bool temporary, dun_cluster_body_t *body,
                                  uint64_t *length, bool *missing) = 0;
    virtual errstack_t *sync(log_t *log) = 0;
    virtual errstack_t *preserve_body(trm_quarantine_event_t *event, log_t *log, uint32_t cluster) = 0;
    virtual void apply_settings(log_t *log, const dun_settings_t *settings);
    virtual void describe(uint32_t cluster, rope_t *text) const = 0;
    virtual errstack_t *directory_prepared(log_t *log, uint32_t cluster);
};

// Each body in the file the tree layout names.
class FilesystemClusterBodyTreeStrategy final : public ClusterBodyTreeStrategy {
public:
    FilesystemClusterBodyTreeStrategy(ClusterBodyTreePath *path, dun_statistics_t *statistics,
                                      const dun_settings_t *settings, uint64_t body_size);
    ~FilesystemClusterBodyTreeStrategy() override;

    bool supports_truncation() const override;
    uint64_t body_size() const override;
    errstack_t *write_body(log_t *log, uint32_t cluster, bool temporary, const dun_cluster_body_t *body,
                           int64_t *size_delta, int64_t *disk_delta) override;
    errstack_t *read_body(log_t *log, uint32_t cluster, dun_cluster_body_t *body, uint64_t *length) override;
    errstack_t *read_random(log_t *log, uint32_t cluster, uint64_t offset, uint64_t length, void *buffer,
                            uint64_t *bytes) override;
    errstack_t *truncate_body(log_t *log, uint32_t cluster, uint64_t length) override;
    errstack_t *delete_temporary(log_t *log, uint32_t cluster) override;
    errstack_t *replace_body(log_t *log, uint32_t cluster) override;
    errstack_t *load_body(log_t *log, uint32_t cluster, bool temporary, dun_cluster_body_t *body, uint64_t *length,
                          bool *missing) override;
    errstack_t *sync(log_t *log) override;
    errstack_t *preserve_body(trm_quarantine_event_t *event, log_t *log, uint32_t cluster) override;
    void describe(uint32_t cluster, rope_t *text) const override;

private:
    void check() const;
    // The whole body into the file (".tmp" for a temporary write), data-synced; re-creates a
    // missing directory chain and writes once more.
    // `lent`: the target was made this body's length from the pool's reserve, to be written
    // in place.
    errstack_t *write_step(log_t *log, uint32_t cluster, const char *target, const uint8_t *data, uint64_t length,
                           bool temporary, int64_t *written, bool lent = false);
    errstack_t *load_file(log_t *log, const char *path, dun_cluster_body_t *body, uint64_t *length, bool *missing);
    bool file_missing(log_t *log, const char *path);
    // Whether the file is there and longer than `length` bytes.
    // The length of the file at `path`, 0 when it is missing or cannot be looked up.
    uint64_t file_length(log_t *log, const char *path);
    // Records the directory whose entries a write changed, syncing the one recorded before
    // when it differs.
    errstack_t *note_changed_directory(log_t *log, uint32_t cluster);

    uint32_t guard_head_;
    ClusterBodyTreePath *path_;   // not owned
    dun_statistics_t *statistics_;
    uint64_t body_size_;
    bool direct_;
    bool preallocate_;
    trm_mutex_t io_mutex_;
    trm_file_path_t pending_sync_;   // empty when no directory waits for its sync
    trm_mutex_t preserve_mutex_;
    uint32_t guard_tail_;
};

// Stores nothing: writes succeed, reads give a full body of unspecified bytes, random reads
// give nothing (the tree fills them with 0xFE).
class AnalysisClusterBodyTreeStrategy final : public ClusterBodyTreeStrategy {
public:
    explicit AnalysisClusterBodyTreeStrategy(uint64_t body_size);
    ~AnalysisClusterBodyTreeStrategy() override;

    bool supports_truncation() const override;
    uint64_t body_size() const override;
    errstack_t *write_body(log_t *log, uint32_t cluster, bool temporary, const dun_cluster_body_t *body,
                           int64_t *size_delta, int64_t *disk_delta) override;
    errstack_t *read_body(log_t *log, uint32_t cluster, dun_cluster_body_t *body, uint64_t *length) override;
    errstack_t *read_random(log_t *log, uint32_t cluster, uint64_t offset, uint64_t length, void *buffer,
                            uint64_t *bytes) override;
    errstack_t *truncate_body(log_t *log, uint32_t cluster, uint64_t length) override;
    errstack_t *delete_temporary(log_t *log, uint32_t cluster) override;
    errstack_t *replace_body(log_t *log, uint32_t cluster) override;
    errstack_t *load_body(log_t *log, uint32_t cluster, bool temporary, dun_cluster_body_t *body, uint64_t *length,
                          bool *missing) override;
    errstack_t *sync(log_t *log) override;
    errstack_t *preserve_body(trm_quarantine_event_t *event, log_t *log, uint32_t cluster) override;
    void describe(uint32_t cluster, rope_t *text) const override;

private:
    [[maybe_unused]] uint32_t guard_head_;
    uint64_t body_size_;
    [[maybe_unused]] uint32_t guard_tail_;
};

}  // namespace dun

// The quarantine manager, settings, states and statistics are borrowed. Makes sure the root
// and bodies directories exist and finds the highest cluster with a body (the prepared limit).
// PoolType_ 0 chooses the file system, 1 the analysis strategy, anything else is code 8.
errstack_t *dun_cluster_body_tree_create(dun_cluster_body_tree_t **out, trm_quarantine_t *quarantine, log_t *log,
                                         dun_settings_t *settings, dun_states_t *states, dun_statistics_t *statistics,
                                         const char *root_directory);
// Syncs first when asked; returns that sync's error. The tree is gone either way.
errstack_t *dun_cluster_body_tree_destroy(dun_cluster_body_tree_t *tree, log_t *log, bool sync_first);
void dun_cluster_body_tree_check(const dun_cluster_body_tree_t *tree);
// The check, and that the tree counts into statistics and has its bodies directory: what a
// pool's tree has (trees built for tests and benchmarks may count into none).
void dun_cluster_body_tree_check_deep(const dun_cluster_body_tree_t *tree);

// Creates the directories of every cluster number above the prepared limit up to `cluster`.
errstack_t *dun_cluster_body_tree_prepare(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster);
// The body must be empty; it comes back holding the bytes read.
errstack_t *dun_cluster_body_tree_read(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                       dun_cluster_body_t *body);
// `length` bytes at `offset` into the buffer; the bytes past what the body holds read as 0xFE.
// *bytes: the bytes that came from the body.
errstack_t *dun_cluster_body_tree_read_random(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                              uint64_t offset, uint64_t length, void *buffer, uint64_t *bytes);
bool dun_cluster_body_tree_supports_truncation(const dun_cluster_body_tree_t *tree);
uint64_t dun_cluster_body_tree_get_body_size(const dun_cluster_body_tree_t *tree);
// `disk_delta` (signed) is what the caller expects DUN_STAT_DISK to change by. A missing body
// is a warning, not an error.
errstack_t *dun_cluster_body_tree_truncate(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster, uint64_t length,
                                           int64_t disk_delta);
// A ".tmp" beside a ".dat" goes; one without a ".dat" becomes the ".dat". Only for a cluster
// that has no temporary body on its way (the cluster queue sees to that).
errstack_t *dun_cluster_body_tree_delete_temporary(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster);
// `temporary`: the body goes to the ".tmp" only, the ".dat" untouched until
// dun_cluster_body_tree_replace; otherwise the ".dat" is written in place. *size_delta as for
// the strategy.
errstack_t *dun_cluster_body_tree_write(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                        const dun_cluster_body_t *body, bool temporary, int64_t *size_delta);
// The ".tmp" a temporary write left, in place of the ".dat" (one rename, its directory marked
// for the next sync). Its caller has made the header that describes it durable first.
errstack_t *dun_cluster_body_tree_replace(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster);
// Which of a cluster's two body files its durable header describes, asked of the caller's
// judge when a cut left a ".tmp": the ".dat" (or NULL when there is none) and the ".tmp" as
// they stand. Returns true to keep the ".tmp".
typedef bool (*dun_cluster_body_tree_judge_fn)(void *context, log_t *log, uint32_t cluster,
                                                 const dun_cluster_body_t *body, const dun_cluster_body_t *temporary);
// After a cut: every ".tmp" in the tree either replaces its ".dat" or goes, as the judge says
// (a ".tmp" without a ".dat" always stays, as the ".dat"), each logged at Warning; then the
// directories changed are synced. *settled: how many were found.
errstack_t *dun_cluster_body_tree_settle_temporaries(dun_cluster_body_tree_t *tree, log_t *log,
                                                     dun_cluster_body_tree_judge_fn judge, void *context,
                                                     uint32_t *settled);
// Moves the body file into the quarantine event ("original cluster body %u") and leaves a
// freshly written file with the same bytes in its place.
errstack_t *dun_cluster_body_tree_preserve(dun_cluster_body_tree_t *tree, trm_quarantine_event_t *event, log_t *log,
                                           uint32_t cluster);
// Gives back the space the ".dat" holds beyond its length.
errstack_t *dun_cluster_body_tree_shrink_allocation(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster);
// Whether a ".dat" or ".tmp" exists; without `count_preallocated` an empty file allocated to
// the body size (preallocated, never written) does not count.
errstack_t *dun_cluster_body_tree_body_exists(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                              bool count_preallocated, bool *exists);
uint32_t dun_cluster_body_tree_get_prepared_limit(dun_cluster_body_tree_t *tree);
void dun_cluster_body_tree_set_prepared_limit(dun_cluster_body_tree_t *tree, uint32_t limit);
// A new array of u32: the clusters whose bodies were preallocated and not yet written.
array_t *dun_cluster_body_tree_get_preallocated(dun_cluster_body_tree_t *tree);
// Takes the cluster out of the preallocated set and deletes its ".dat" if it is still empty
// (never written); a missing or non-empty file is left as it is.
errstack_t *dun_cluster_body_tree_remove_preallocated(dun_cluster_body_tree_t *tree, log_t *log, uint32_t cluster);
// At open: deletes the empty, allocated bodies at the top of the prepared range, highest
// first, and lowers the prepared limit below them.
errstack_t *dun_cluster_body_tree_repair_preallocated(dun_cluster_body_tree_t *tree, log_t *log);
// Allocates `size` bytes to the ".dat" of each cluster from `first` on, one leaf directory per
// bulk call, and records them as preallocated. A failure (after one retry of a file that fails
// for another reason than space) removes again every file the call allocated.
errstack_t *dun_cluster_body_tree_preallocate(dun_cluster_body_tree_t *tree, log_t *log, uint32_t first,
                                              uint32_t count, uint64_t size);
// Syncs the directory whose entries changed since the last sync.
errstack_t *dun_cluster_body_tree_sync(dun_cluster_body_tree_t *tree, log_t *log);
// A new rope with the ".dat" path.
rope_t *dun_cluster_body_tree_get_body_path(const dun_cluster_body_tree_t *tree, uint32_t cluster);
void dun_cluster_body_tree_apply_settings(dun_cluster_body_tree_t *tree, log_t *log);
void dun_cluster_body_tree_describe(const dun_cluster_body_tree_t *tree, uint32_t cluster, rope_t *text);
// Creates root + "cluster_bodies/" for a new pool.
errstack_t *dun_cluster_body_tree_create_directory(dun_statistics_t *statistics, log_t *log, const char *root);
