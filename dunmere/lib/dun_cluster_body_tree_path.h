// dunmere/lib/dun_cluster_body_tree_path.h: where a cluster's body file lies. Bodies live in
// a tree of fixed depth below "<root>/cluster_bodies/", so that no directory holds more than
// `furcation` entries: with x = cluster - 1, directory level L (depth-1 down to 1) is named
// "%02lu_%04lu" after its level and the digit (x / furcation^L) mod furcation, and the file is
// "%04lu" with the level-0 digit and ".dat" (or ".tmp" while a body is being written), cut to
// 8 characters, so a five-figure digit gives "12345.da" and "12345.tm". Nothing else in the
// store builds body paths.
//
// Settings verification makes furcation^depth at least MaxClusterCount, so a cluster number
// never wraps round the tree.
#pragma once
#include <stdint.h>

#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_object.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;

enum : uint32_t {
    DUN_CLUSTER_BODY_TREE_PATH_GUARD_HEAD = 0x6124A7F2,
    DUN_CLUSTER_BODY_TREE_PATH_GUARD_TAIL = 0x5CCA247A,
    DUN_CLUSTER_BODY_TREE_PATH_DEAD_HEAD = 0x9EDB580D,
};

#define DUN_CLUSTER_BODY_TREE_DIRECTORY "cluster_bodies"

namespace dun {

class ClusterBodyTreePath : public trm::Object, private trm::Uncopyable {
public:
    // Reads ClusterTreeFurcation and ClusterTreeDepth once. Directory work is counted in the
    // statistics (DUN_STAT_OPEN_COUNT).
    ClusterBodyTreePath(const char *root_directory, dun_statistics_t *statistics, const dun_settings_t *settings);
    ~ClusterBodyTreePath() override;

    // The bodies directory and the cluster's directory levels (no trailing '/' below the
    // bodies directory).
    void directory_path(uint32_t cluster, trm_file_path_t *path) const;
    // Appends the level-0 file name.
    void file_name(uint32_t cluster, bool temporary, trm_file_path_t *path) const;
    // directory_path, then file_name: the one way to name a body file.
    void body_path(uint32_t cluster, bool temporary, trm_file_path_t *path) const;

    // Makes sure the root and bodies directories exist, warning about each one re-created.
    errstack_t *ensure_root_directories(log_t *log);
    // The directories a cluster number above every prepared one needs: called for each new
    // number in ascending order, it creates a directory only where a level's digit changes,
    // and syncs the directory holding each one it creates. A missing parent re-creates the
    // whole chain (create_directories).
    errstack_t *prepare_directory(log_t *log, uint32_t cluster);
    // Re-creates the cluster's whole directory chain, syncing the parent of every level.
    errstack_t *create_directories(log_t *log, uint32_t cluster);
    errstack_t *sync_directory(log_t *log, const char *path);

    // The highest cluster number with a body file (".dat" or ".tmp"), 0 for an empty tree.
    // Foreign entries are logged as Warnings and skipped; an empty highest directory falls
    // back to the next lower one.
    errstack_t *find_highest_cluster_number(log_t *log, uint32_t *number);
    // The level-0 scan of one directory (ending in '/'): base + highest digit + 1, or 0.
    errstack_t *find_highest_cluster_number_file(log_t *log, const char *directory, uint64_t base, uint32_t *number);
    // The digit a directory entry at `level` (or a level-0 file entry) stands for, or -1 for a
    // foreign entry, which is logged with its full path.
    int64_t parse_directory_name(log_t *log, const char *parent, const char *name, uint32_t level) const;
    int64_t parse_file_name(log_t *log, const char *parent, const char *name) const;
    // Every cluster with a temporary body file (its ".tmp", or with a five-figure digit its cut
    // name ".tm"), in ascending order, found by a walk of the whole tree. Foreign entries are
    // skipped without a word: the walk only looks for what a cut may have left.
    errstack_t *find_temporaries(log_t *log, std::vector<uint32_t> *clusters);

    const char *root_directory() const;
    const char *bodies_directory() const;   // ends in '/'
    uint32_t furcation() const;
    uint32_t depth() const;
    void check() const;

private:
    errstack_t *ensure_directory(log_t *log, const char *path, bool report_missing);
    errstack_t *search_level(log_t *log, const char *directory, uint32_t level, uint64_t base, uint32_t *number);
    int64_t parse_directory_digit(const char *name, uint32_t level) const;
    int64_t parse_file_digit(const char *name) const;
    // The digit of a temporary body file's name, or -1.
    int64_t parse_temporary_digit(const char *name) const;
    errstack_t *collect_temporaries(log_t *log, const char *directory, uint32_t level, uint64_t base,
                                    std::vector<uint32_t> *clusters);

    uint32_t guard_head_;
    trm_file_path_t root_;
    trm_file_path_t bodies_;
    dun_statistics_t *statistics_;
    uint32_t furcation_;
    uint32_t depth_;
    uint32_t guard_tail_;
};

}  // namespace dun
