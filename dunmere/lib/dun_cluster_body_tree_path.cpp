// The layout of the cluster body tree: paths, names found on disk, directory preparation and
// the highest cluster number with a body.
#include "dunmere/lib/dun_cluster_body_tree_path.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/dirread.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_error.h"

namespace {

// Turns cluster numbers into paths below the bodies directory and turns names found there back
// into numbers. Both directions treat the number less one as a value in base furcation_, with the
// highest digit in the top directory and digit 0 in the file name. The path methods do not touch
// the disk, so prepare_directory or create_directories has to run before a file is made at such a
// path. The searches go down the tree carrying a base, the sum of the digits passed so far times
// their powers, and add 1 at the leaf. Failures travel as errstack_t pointers, with null for
// success.
constexpr uint32_t kBodyTreeMaxFurcation = 0x10000;
constexpr uint64_t kBodyTreeHighestX = 0xFFFFFFFEull;   // x of cluster 0xFFFFFFFF
// Level-0 names are formatted into 9 bytes: at most 8 characters survive.
constexpr size_t kBodyTreeFileNameBytes = 9;

// The digit of x at level i, by i successive divisions.
uint32_t body_tree_digit(uint64_t x, uint32_t level, uint32_t furcation) {
    TRM_ASSERT(level <= 100, "Digit arg.");
    TRM_ASSERT(furcation >= 1 && furcation <= kBodyTreeMaxFurcation, "Base arg.");
    // With furcation 100 and x 12345, level 0 gives 45, level 1 gives 123 % 100 = 23 and level 2
    // gives 1.
    for (uint32_t i = 0; i < level; ++i) x /= furcation;
    return static_cast<uint32_t>(x % furcation);
}

// furcation^level, held at a value above every cluster number once it passes them.
uint64_t body_tree_power(uint32_t furcation, uint32_t level) {
    uint64_t power = 1;
    // The test runs before the multiplication, so power is at most 0xFFFFFFFE when multiplied by a
    // 32-bit furcation and the product fits 64 bits. With furcation 1 it stays 1 and the level
    // ends the loop.
    for (uint32_t i = 0; i < level && power <= kBodyTreeHighestX; ++i) power *= furcation;
    return power;
}

void body_tree_directory_name(char *buffer, size_t size, uint32_t level, uint32_t digit) {
    // The widths are minimums: level 2 with digit 23 gives "02_0023", while digit 12345 widens the
    // name to "02_12345". parse_directory_digit accepts both lengths, so a change of format has to
    // be made there as well.
    snprintf(buffer, size, "%02lu_%04lu", static_cast<unsigned long>(level), static_cast<unsigned long>(digit));
}

// A decimal made of digits only, below the limit; -1 otherwise.
int64_t body_tree_decimal(const char *text, size_t length, uint64_t limit) {
    if (length == 0) return -1;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication
        // by 10 and a long run of digits cannot overflow 64 bits. Leading zeros are fine: "0045"
        // gives 45.
        if (value > 0xFFFFFFFFull) return -1;
    }
    return value < limit ? static_cast<int64_t>(value) : -1;
}

bool body_tree_ends_with(const char *name, size_t length, const char *suffix) {
    const size_t n = strlen(suffix);
    // The length test comes first because a name shorter than the suffix would make memcmp start
    // before the name.
    return length >= n && memcmp(name + length - n, suffix, n) == 0;
}

void body_tree_log_foreign(log_t *log, const char *parent, const char *name) {
    // A null log means silence; search_level passes one when it reads a directory again.
    if (log == nullptr) return;
    std::string full(parent);
    if (!full.empty() && full.back() != '/') full += '/';
    full += name;
    DUN_LOG(log, LOG_LEVEL_WARNING, "Found foreign file \"%s\" in repository. Ignored.", full.c_str());
}

// One directory's entries, closed however the walk ends.
class BodyTreeDirectory {
public:
    BodyTreeDirectory() : reader_(dirread_create()) { rope_init_string(&name_, nullptr); }
    ~BodyTreeDirectory() {
        // Still open here means the walk returned early. A destructor cannot return the close
        // error, so it is destroyed.
        if (open_) {
            if (errstack_t *error = dirread_close(reader_)) es_destroy(error);
        }
        dirread_destroy(reader_);
        rope_fini(&name_);
    }
    BodyTreeDirectory(const BodyTreeDirectory &) = delete;
    BodyTreeDirectory &operator=(const BodyTreeDirectory &) = delete;

    errstack_t *open(log_t *log, const char *path) {
        errstack_t *error = dun_wrapper_dirread_open(log, 1, reader_, path);
        // Set only by a successful open, so the destructor does not close a reader that failed to
        // open.
        open_ = error == nullptr;
        return error;
    }
    // The next entry's name and kind; *end at the end of the directory.
    errstack_t *next(log_t *log, bool *end, int *type) {
        // Empties the rope before the read so that no part of the previous name remains.
        rope_truncate(&name_, 0);
        return dun_wrapper_dirread_next(log, 1, reader_, &name_, end, type);
    }
    // The text belongs to the rope, which next() empties; a caller that needs a name for longer
    // must copy it, as search_level does with best_name.
    const char *name() const { return rope_get_data(&name_); }
    errstack_t *close(log_t *log) {
        // Cleared before the close, so a failing close is not repeated by the destructor.
        open_ = false;
        return dun_wrapper_dirread_close(log, 1, reader_);
    }

private:
    dirread_t *reader_;
    rope_t name_;
    bool open_ = false;
};

std::string body_tree_with_slash(const char *path) {
    std::string text(path);
    // Exactly one slash is added when none is there, and empty text becomes "/".
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

}  // namespace

namespace dun {

ClusterBodyTreePath::ClusterBodyTreePath(const char *root_directory, dun_statistics_t *statistics,
                                         const dun_settings_t *settings)
    : guard_head_(DUN_CLUSTER_BODY_TREE_PATH_GUARD_HEAD),
      statistics_(statistics),
      furcation_(static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterTreeFurcation))),
      depth_(static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterTreeDepth))),
      guard_tail_(DUN_CLUSTER_BODY_TREE_PATH_GUARD_TAIL) {
    trm_file_path_initialise(&root_, root_directory);
    // Starts as a second copy of the root path, to which the directory name is then appended;
    // root_ itself stays unchanged.
    trm_file_path_initialise(&bodies_, root_directory);
    trm_file_path_append_directory(&bodies_, DUN_CLUSTER_BODY_TREE_DIRECTORY);
}

ClusterBodyTreePath::~ClusterBodyTreePath() {
    check();
    // The dead value differs from the live one, so check() no longer accepts the object once
    // destruction has begun.
    guard_head_ = DUN_CLUSTER_BODY_TREE_PATH_DEAD_HEAD;
    trm_file_path_finalise(&root_);
    trm_file_path_finalise(&bodies_);
}

void ClusterBodyTreePath::check() const {
    // The two guards stand before and after the other data members, so a mismatch points to a bad
    // object pointer or to memory overwritten at that end.
    TRM_ASSERT(guard_head_ == DUN_CLUSTER_BODY_TREE_PATH_GUARD_HEAD, "Cluster body tree path MAG1.");
    TRM_ASSERT(guard_tail_ == DUN_CLUSTER_BODY_TREE_PATH_GUARD_TAIL, "Cluster body tree path MAG2.");
}

const char *ClusterBodyTreePath::root_directory() const {
    check();
    return trm_file_path_get(&root_);
}

const char *ClusterBodyTreePath::bodies_directory() const {
    check();
    return trm_file_path_get(&bodies_);
}

uint32_t ClusterBodyTreePath::furcation() const { return furcation_; }
uint32_t ClusterBodyTreePath::depth() const { return depth_; }

void ClusterBodyTreePath::directory_path(uint32_t cluster, trm_file_path_t *path) const {
    check();
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    TRM_ASSERT(path != nullptr, "NULL file path object.");
    // Replaces whatever the caller's path held, whereas file_name only appends.
    trm_file_path_set(path, trm_file_path_get(&bodies_));
    const uint64_t x = static_cast<uint64_t>(cluster) - 1;
    char name[32];
    // Goes from the top level down to 1; level 0 is the file. With furcation 100 and depth 3,
    // cluster 12346 has x 12345 and gets "02_0001", then "01_0023". Depth 1 adds no directory. The
    // depth must be at least 1, since the subtraction is unsigned.
    for (uint32_t level = depth_ - 1; level >= 1; --level) {
        body_tree_directory_name(name, sizeof name, level, body_tree_digit(x, level, furcation_));
        trm_file_path_append(path, name);
    }
}

void ClusterBodyTreePath::file_name(uint32_t cluster, bool temporary, trm_file_path_t *path) const {
    check();
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    TRM_ASSERT(path != nullptr, "NULL file path object.");
    char name[32];
    snprintf(name, sizeof name, "%04lu%s",
             static_cast<unsigned long>(body_tree_digit(static_cast<uint64_t>(cluster) - 1, 0, furcation_)),
             temporary ? ".tmp" : ".dat");
    // Ends the text after 8 characters. "0045.dat" is already that long and stays whole;
    // "12345.dat" becomes "12345.da", the form parse_file_digit looks for.
    name[kBodyTreeFileNameBytes - 1] = '\0';
    trm_file_path_append(path, name);
}

void ClusterBodyTreePath::body_path(uint32_t cluster, bool temporary, trm_file_path_t *path) const {
    // Must come before file_name, because it resets the path. Cluster 12346 with furcation 100 and
    // depth 3 ends in "02_0001/01_0023/0045.dat".
    directory_path(cluster, path);
    file_name(cluster, temporary, path);
}

errstack_t *ClusterBodyTreePath::sync_directory(log_t *log, const char *path) {
    check();
    return dun_wrapper_sync_directory(statistics_, log, 1, path);
}

errstack_t *ClusterBodyTreePath::ensure_directory(log_t *log, const char *path, bool report_missing) {
    bool exists = false;
    // Looking first makes the call repeatable: a directory that is already there is a success,
    // with no warning and no creation.
    if (errstack_t *error = dun_wrapper_directory_exists(statistics_, log, path, &exists)) return error;
    if (exists) return nullptr;
    if (report_missing) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                path, "CFC22D9F");
    }
    rope_t directory;
    rope_init_string(&directory, body_tree_with_slash(path).c_str());
    errstack_t *error = sysop_dir_create(log, 0, &directory);
    rope_fini(&directory);
    // Counts the attempt whether or not it succeeded, so it stands before the return for success.
    if (statistics_ != nullptr) dun_statistics_add(statistics_, log, DUN_STAT_OPEN_COUNT, 1);
    if (error == nullptr) return nullptr;
    es_push(error, "Internal reference #3F0CC7B7.");
    es_push(error, "Error re-creating directory \"%s\".", path);
    return dun_wrapper_map_error(error, 1);
}

errstack_t *ClusterBodyTreePath::ensure_root_directories(log_t *log) {
    check();
    // The root comes first because the bodies directory lies inside it.
    if (errstack_t *error = ensure_directory(log, trm_file_path_get(&root_), true)) return error;
    return ensure_directory(log, trm_file_path_get(&bodies_), true);
}

errstack_t *ClusterBodyTreePath::create_directories(log_t *log, uint32_t cluster) {
    check();
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    if (errstack_t *error = ensure_directory(log, trm_file_path_get(&root_), false)) return error;
    if (errstack_t *error = ensure_directory(log, trm_file_path_get(&bodies_), false)) return error;
    const uint64_t x = static_cast<uint64_t>(cluster) - 1;
    std::string parent = trm_file_path_get(&bodies_);
    std::string path = parent;
    char name[32];
    for (uint32_t level = depth_ - 1; level >= 1; --level) {
        body_tree_directory_name(name, sizeof name, level, body_tree_digit(x, level, furcation_));
        path = body_tree_with_slash(parent.c_str()) + name;
        if (errstack_t *error = ensure_directory(log, path.c_str(), false)) return error;
        // Runs even when the directory was already there, so an entry made earlier but not yet
        // synced is covered too. The parent is synced before the walk moves a level down.
        if (errstack_t *error = sync_directory(log, parent.c_str())) return error;
        parent = path;
    }
    return nullptr;
}

errstack_t *ClusterBodyTreePath::prepare_directory(log_t *log, uint32_t cluster) {
    check();
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    // A cluster that does not start a leaf directory shares the one of cluster - 1.
    if (cluster != 1 && (static_cast<uint64_t>(cluster) - 1) % furcation_ != 0) return nullptr;
    // Cluster 1 has no predecessor to compare digits with: x is 0 and x - 1 would wrap round. The
    // flag makes every level be created and, by short circuit, keeps x - 1 from being used.
    const bool first = cluster == 1;
    const uint64_t x = static_cast<uint64_t>(cluster) - 1;
    std::string parent = trm_file_path_get(&bodies_);
    char name[32];
    errstack_t *error = nullptr;
    for (uint32_t level = depth_ - 1; level >= 1 && error == nullptr; --level) {
        const uint32_t digit = body_tree_digit(x, level, furcation_);
        body_tree_directory_name(name, sizeof name, level, digit);
        const std::string path = body_tree_with_slash(parent.c_str()) + name;
        // With furcation 100 and depth 3, cluster 201 has x 200: level 2 stays 0 and level 1 goes
        // from 1 to 2, so one directory is made. Cluster 10001 has x 10000, compared with 9999:
        // level 2 goes from 0 to 1 and level 1 from 99 to 0, so both are made.
        if (first || digit != body_tree_digit(x - 1, level, furcation_)) {
            error = sysop_file_create_kind(log, 0, path.c_str(), FT_DIRECTORY);
            if (statistics_ != nullptr) dun_statistics_add(statistics_, log, DUN_STAT_OPEN_COUNT, 1);
            // A directory that already exists is what was wanted, so the error is dropped and the
            // walk goes on to the lower levels.
            if (error != nullptr && es_get_code(error) == TRM_ERROR_EXISTS) {
                es_destroy(error);
                error = nullptr;
            } else if (error != nullptr) {
                // Adds context only. The error code is tested again after the loop to detect a
                // missing parent, so it must still be the one from the creation.
                es_push(error, "Error creating cluster directory.");
            } else {
                error = sync_directory(log, parent.c_str());
            }
        }
        // Moves down even when this level was not created, since the next name is built on it.
        parent = path;
    }
    if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) {
        // A directory above the new one is gone: build the whole chain again.
        es_destroy(error);
        // Handles NOT_FOUND by starting from the root, since there is no telling here how many
        // levels are gone; levels that still exist are passed over.
        return create_directories(log, cluster);
    }
    return dun_wrapper_map_error(error, 1);
}

int64_t ClusterBodyTreePath::parse_directory_digit(const char *name, uint32_t level) const {
    const size_t length = strlen(name);
    // Seven characters hold a four-figure digit and eight a five-figure one. The test also
    // guarantees that the fixed positions read below lie inside the name.
    if (length != 7 && length != 8) return -1;
    if (name[2] != '_') return -1;
    // The level in the name must match the depth at which it was found, so "01_0023" is foreign in
    // a level-2 directory. A part that is not a number gives -1, which equals no level.
    if (body_tree_decimal(name, 2, 0x100000000ull) != static_cast<int64_t>(level)) return -1;
    return body_tree_decimal(name + 3, length - 3, furcation_);
}

int64_t ClusterBodyTreePath::parse_file_digit(const char *name) const {
    const size_t length = strlen(name);
    if (length != 8) return -1;
    size_t suffix = 0;
    if (body_tree_ends_with(name, length, ".dat") || body_tree_ends_with(name, length, ".tmp")) {
        suffix = 4;
    } else if (furcation_ > 9999 && body_tree_ends_with(name, length, ".da")) {
        suffix = 3;   // ".dat" cut short after a five-figure digit
    } else {
        return -1;
    }
    // The limit makes a digit of furcation_ or more foreign: with furcation 100, "0100.dat" gives
    // -1, as it would belong to the next leaf.
    return body_tree_decimal(name, length - suffix, furcation_);
}

int64_t ClusterBodyTreePath::parse_directory_name(log_t *log, const char *parent, const char *name,
                                                  uint32_t level) const {
    check();
    // The parsing is kept apart from the logging so that collect_temporaries can use the same
    // rules silently.
    const int64_t digit = parse_directory_digit(name, level);
    if (digit < 0) body_tree_log_foreign(log, parent, name);
    return digit;
}

int64_t ClusterBodyTreePath::parse_file_name(log_t *log, const char *parent, const char *name) const {
    check();
    const int64_t digit = parse_file_digit(name);
    if (digit < 0) body_tree_log_foreign(log, parent, name);
    return digit;
}

errstack_t *ClusterBodyTreePath::find_highest_cluster_number_file(log_t *log, const char *directory, uint64_t base,
                                                                  uint32_t *number) {
    check();
    *number = 0;
    BodyTreeDirectory reader;
    if (errstack_t *error = reader.open(log, directory)) return error;
    // Starts below digit 0, so "0000.dat" counts as a body, while the -1 of a foreign name never
    // raises it.
    int64_t highest = -1;
    for (;;) {
        bool end = false;
        int type = 0;
        if (errstack_t *error = reader.next(log, &end, &type)) return error;
        if (end) break;
        if (type != FT_FILE) {
            body_tree_log_foreign(log, directory, reader.name());
            continue;
        }
        const int64_t digit = parse_file_name(log, directory, reader.name());
        if (digit > highest) highest = digit;
    }
    if (errstack_t *error = reader.close(log)) return error;
    if (highest >= 0 && base + static_cast<uint64_t>(highest) <= kBodyTreeHighestX) {
        *number = static_cast<uint32_t>(base + static_cast<uint64_t>(highest) + 1);
    }
    return nullptr;
}

errstack_t *ClusterBodyTreePath::search_level(log_t *log, const char *directory, uint32_t level, uint64_t base,
                                              uint32_t *number) {
    TRM_ASSERT(level != 0, "Call find_highest_cluster_number_file() instead.");
    TRM_ASSERT(level < depth_, "Depth too high.");
    *number = 0;
    // The number of clusters below one subdirectory of this level: with furcation 100, 10000 at
    // level 2 and 100 at level 1.
    const uint64_t power = body_tree_power(furcation_, level);
    uint64_t limit = 0xFFFFFFFFull;
    // Foreign entries are reported on the first reading of a directory only.
    log_t *report = log;
    for (;;) {
        BodyTreeDirectory reader;
        // The directory is read afresh for each fallback, so just the best name has to be kept
        // rather than a list.
        if (errstack_t *error = reader.open(log, directory)) return error;
        uint64_t candidates = 0;
        int64_t best = -1;
        std::string best_name;
        for (;;) {
            bool end = false;
            int type = 0;
            if (errstack_t *error = reader.next(log, &end, &type)) return error;
            if (end) break;
            if (type != FT_DIRECTORY) {
                body_tree_log_foreign(report, directory, reader.name());
                continue;
            }
            const int64_t digit = parse_directory_name(report, directory, reader.name(), level);
            // After a fallback, limit is the digit that proved empty, so that one and those above
            // it are passed over.
            if (digit < 0 || static_cast<uint64_t>(digit) >= limit) continue;
            if (base + static_cast<uint64_t>(digit) * power > kBodyTreeHighestX) {
                body_tree_log_foreign(report, directory, reader.name());   // beyond every cluster number
                continue;
            }
            // Counts what is still eligible in this reading; a count of 1 later shows that no
            // lower subdirectory is left to try.
            ++candidates;
            if (digit > best) {
                best = digit;
                best_name = reader.name();
            }
        }
        // Closed before going down, so the recursion does not hold a directory open at each level.
        if (errstack_t *error = reader.close(log)) return error;
        if (candidates == 0) return nullptr;
        const std::string child = body_tree_with_slash(directory) + best_name + "/";
        // With furcation 100, best 1 at level 2 gives base 10000, best 23 at level 1 gives 12300,
        // and file "0045.dat" then yields 12300 + 45 + 1 = 12346.
        const uint64_t child_base = base + static_cast<uint64_t>(best) * power;
        // The child gets log rather than report, because it is being read for the first time even
        // when this directory is not.
        errstack_t *error = level == 1 ? find_highest_cluster_number_file(log, child.c_str(), child_base, number)
                                       : search_level(log, child.c_str(), level - 1, child_base, number);
        // A number of 0 can stand for "no body found" because cluster numbers start at 1. An error
        // ends the search at once instead of trying a lower subdirectory.
        if (error != nullptr || *number != 0 || candidates == 1) return error;
        // The highest subdirectory held no body: try the next lower one.
        limit = static_cast<uint64_t>(best);
        report = nullptr;
    }
}

int64_t ClusterBodyTreePath::parse_temporary_digit(const char *name) const {
    const size_t length = strlen(name);
    if (length != kBodyTreeFileNameBytes - 1) return -1;
    // A five-figure digit leaves ".tm" of the suffix.
    const size_t suffix = body_tree_ends_with(name, length, ".tmp") ? 4 : body_tree_ends_with(name, length, ".tm") ? 3 : 0;
    if (suffix == 0 || (suffix == 3 && furcation_ <= 9999)) return -1;
    // "0045.tmp" leaves four figures and "12345.tm" five; the digit must still be below
    // furcation_.
    return body_tree_decimal(name, length - suffix, furcation_);
}

errstack_t *ClusterBodyTreePath::collect_temporaries(log_t *log, const char *directory, uint32_t level, uint64_t base,
                                                     std::vector<uint32_t> *clusters) {
    BodyTreeDirectory reader;
    if (errstack_t *error = reader.open(log, directory)) return error;
    const uint64_t power = body_tree_power(furcation_, level);
    // Children are gathered first and visited after the close, so the directory is not held open
    // during the recursion. Their order is that of the directory, and find_temporaries sorts the
    // result.
    std::vector<std::pair<std::string, uint64_t>> children;
    for (;;) {
        bool end = false;
        int type = 0;
        if (errstack_t *error = reader.next(log, &end, &type)) return error;
        if (end) break;
        if (level == 0) {
            const int64_t digit = type == FT_FILE ? parse_temporary_digit(reader.name()) : -1;
            // The bound keeps the sum plus 1 within 32 bits, so the cast cannot wrap to cluster 0.
            if (digit >= 0 && base + static_cast<uint64_t>(digit) <= kBodyTreeHighestX) {
                clusters->push_back(static_cast<uint32_t>(base + static_cast<uint64_t>(digit) + 1));
            }
        } else if (type == FT_DIRECTORY) {
            const int64_t digit = parse_directory_digit(reader.name(), level);
            if (digit >= 0 && base + static_cast<uint64_t>(digit) * power <= kBodyTreeHighestX) {
                children.emplace_back(body_tree_with_slash(directory) + reader.name() + "/",
                                      base + static_cast<uint64_t>(digit) * power);
            }
        }
    }
    if (errstack_t *error = reader.close(log)) return error;
    for (const auto &[child, child_base] : children) {
        if (errstack_t *error = collect_temporaries(log, child.c_str(), level - 1, child_base, clusters)) return error;
    }
    return nullptr;
}

errstack_t *ClusterBodyTreePath::find_temporaries(log_t *log, std::vector<uint32_t> *clusters) {
    check();
    clusters->clear();
    errstack_t *error = collect_temporaries(log, trm_file_path_get(&bodies_), depth_ - 1, 0, clusters);
    // Sorted even after an error, when the list holds whatever was collected before the failure;
    // the caller must look at the error before treating it as complete.
    std::sort(clusters->begin(), clusters->end());
    return error;
}

errstack_t *ClusterBodyTreePath::find_highest_cluster_number(log_t *log, uint32_t *number) {
    check();
    *number = 0;
    const char *bodies = trm_file_path_get(&bodies_);
    // With depth 1 the body files lie directly in the bodies directory, and search_level does not
    // accept level 0.
    if (depth_ <= 1) return find_highest_cluster_number_file(log, bodies, 0, number);
    return search_level(log, bodies, depth_ - 1, 0, number);
}

}  // namespace dun
