// The rules that setting values must follow, with the messages that name the broken rule.
// One row per setting, in id order, says how its value is tested: not at all, against a range
// with the message that names it, or by a rule of its own where the test is more than a range
// (other settings, a registry, several steps). The settings file reader takes the newest value
// of each enumeration from the same rows.
#include <inttypes.h>
#include <stdarg.h>

#include <algorithm>
#include <string.h>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_private.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_file_path.h"

namespace {
// Nested, so that these generic names stay apart from other files' in a unity build.
namespace settings_rules {

constexpr int64_t kU32Max = 4294967295;
constexpr int64_t kI64Max = INT64_MAX;
constexpr int64_t kIndexCycleUnit = 524288;

// A size in the settings vocabulary ("512K"); the text lives as long as the object.
class SizeText {
public:
    explicit SizeText(int64_t value) { misc_size_exact_text(value, buffer_); }
    const char *c_str() const { return buffer_; }

private:
    char buffer_[MISC_TEXT_SIZE];
};

errstack_t *verify_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
errstack_t *verify_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *error = es_vcreate(DUN_ERROR_SETTING, format, args);
    va_end(args);
    return error;
}

bool within(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

int64_t setting(const dun_settings_t *settings, uint64_t id) { return dun_settings_get_integer(settings, id); }

// The capacity of a cluster tree, saturating where the product would overflow.
bool tree_holds(int64_t furcation, int64_t depth, int64_t clusters, int64_t *capacity) {
    int64_t product = 1;
    for (int64_t i = 0; i < depth; ++i) {
        if (__builtin_mul_overflow(product, furcation, &product)) {
            *capacity = kI64Max;
            return true;
        }
    }
    *capacity = product;
    return product >= clusters;
}

// ---- The rules of their own ----------------------------------------------------------------

errstack_t *blocklet_parser(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < 0 || v > UINT32_MAX || blocklet_parser_find_by_key(static_cast<uint32_t>(v)) == nullptr) {
        errstack_t *error = verify_fail("Internal reference #C46A19EC.");
        es_push(error, "Unknown blocklet parser.");
        return error;
    }
    return nullptr;
}

errstack_t *compression_function(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v >= 0 && v <= UINT32_MAX && compress_type_is_usable(static_cast<uint32_t>(v))) return nullptr;
    const char *description = v >= 0 && v <= UINT32_MAX ? compress_type_description(static_cast<uint32_t>(v)) : nullptr;
    return verify_fail("Unsupported compression function \"%s\".", description != nullptr ? description : "Unknown");
}

errstack_t *hash_function(const dun_settings_t *settings, uint64_t id) {
    if (dun_settings_hash_function_to_algorithm(setting(settings, id)) != DUN_SETTINGS_NO_SIGNATURE) return nullptr;
    return verify_fail("Unknown hash function.");
}

errstack_t *bitmap_runs_per_cycle(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 16)) return verify_fail("Bitmap runs per cycle must be between 1 and %ld.", 16l);
    if (v > 1 && setting(settings, DUN_SETTING_BitmapCompressionFunction_) == 0) {
        return verify_fail("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
    }
    return nullptr;
}

errstack_t *bitmap_compression_function(const dun_settings_t *settings, uint64_t id) {
    return setting(settings, id) != 11 ? nullptr : verify_fail("Unknown bitmap compression function.");
}

errstack_t *index_cycle_max_split(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < setting(settings, DUN_SETTING_IndexCycleMinSplitThreshold_)) {
        return verify_fail("The maximum index cycle split threshold must be greater or equal to the\nminimum split "
                           "threshold.");
    }
    return within(v, 5, 95) ? nullptr
                            : verify_fail("The maximum index cycle split threshold must be between %ld and %ld.", 5l, 95l);
}

errstack_t *index_max_size(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    const int64_t cycle = setting(settings, DUN_SETTING_IndexCycleSize_);
    if (!within(cycle, kIndexCycleUnit, 536870912)) {
        return verify_fail("The index cycle size must be at least %s and no more than %s.",
                           SizeText(kIndexCycleUnit).c_str(), SizeText(536870912).c_str());
    }
    if (v == 0) return nullptr;
    if (v < kIndexCycleUnit) {
        return verify_fail("The maximum index size must be at least %s.", SizeText(kIndexCycleUnit).c_str());
    }
    if (setting(settings, DUN_SETTING_DuplicateThreshold) != 0) {
        return verify_fail("You cannot use both a maximum index size and enable blocklet duplication.");
    }
    if (v % cycle != 0) return verify_fail("The maximum index size must be a multiple of %s.", SizeText(cycle).c_str());
    return nullptr;
}

errstack_t *cluster_body_size(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < 2 * setting(settings, DUN_SETTING_MaximumBlockletLength)) {
        return verify_fail("Average cluster body size must be at least twice the maximum blocklet length.");
    }
    if (v > 104857600) return verify_fail("Cluster body size must be less than or equal to %s.", SizeText(104857600).c_str());
    return nullptr;
}

// ClusterBodyCacheSize and ClusterQueueSize: room for two cluster bodies.
errstack_t *two_cluster_bodies(const dun_settings_t *settings, uint64_t id) {
    const int64_t minimum = 2 * setting(settings, DUN_SETTING_ClusterBodySize);
    if (setting(settings, id) >= minimum) return nullptr;
    return verify_fail(id == DUN_SETTING_ClusterBodyCacheSize ? "The cluster body cache size must be at least %s."
                                                              : "The cluster queue size must be at least %s.",
                       SizeText(minimum).c_str());
}

errstack_t *cluster_tree_depth(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 10)) return verify_fail("Cluster tree depth must be between 1 and %ld.", 10l);
    int64_t capacity = 0;
    const int64_t clusters = setting(settings, DUN_SETTING_MaxClusterCount);
    if (!tree_holds(setting(settings, DUN_SETTING_ClusterTreeFurcation), v, clusters, &capacity)) {
        return verify_fail("The cluster tree depth and furcation do not create a large enough tree (%ld) to\nhold the "
                           "maximum number of clusters (%ld).",
                           static_cast<long>(capacity), static_cast<long>(clusters));
    }
    return nullptr;
}

errstack_t *retrieve_max_gap(const dun_settings_t *settings, uint64_t id) {
    const int64_t low = setting(settings, DUN_SETTING_OptimumBlockTransferSize);
    const int64_t high = setting(settings, DUN_SETTING_ClusterBodySize);
    if (within(setting(settings, id), low, high)) return nullptr;
    return verify_fail("The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%ld), and "
                       "a maximum value of ClusterBodySize (%s).",
                       static_cast<long>(low), SizeText(high).c_str());
}

// RetrieveBufferSize and RetrieveStreamBufferSize.
errstack_t *retrieve_buffer(const dun_settings_t *settings, uint64_t id) {
    const int64_t minimum = dun_settings_get_minimum_buffer_size(settings);
    if (setting(settings, id) >= minimum) return nullptr;
    return verify_fail(id == DUN_SETTING_RetrieveBufferSize ? "The retrieve buffer size must be at least %s."
                                                            : "The retrieve stream buffer size must be at least %s.",
                       SizeText(minimum).c_str());
}

errstack_t *store_buffer(const dun_settings_t *settings, uint64_t id) {
    const int64_t minimum = std::max<int64_t>(3 * setting(settings, DUN_SETTING_MaximumBlockletLength), 102400) +
                            setting(settings, DUN_SETTING_OptimumBlockTransferSize);
    if (setting(settings, id) >= minimum) return nullptr;
    return verify_fail("The store buffer size must be at least %s.", SizeText(minimum).c_str());
}

errstack_t *deduplicate_threshold(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v == 0) return nullptr;
    const int64_t duplicate = setting(settings, DUN_SETTING_DuplicateThreshold);
    if (duplicate == 0) return verify_fail("Deduplicate threshold must be disabled if duplicate threshold is.");
    if (v >= duplicate) return verify_fail("Deduplicate threshold must be less than duplicate threshold.");
    if (v < 0) return verify_fail("Deduplicate threshold must be at least 1.");
    return nullptr;
}

errstack_t *optimum_block_transfer(const dun_settings_t *settings, uint64_t id) {
    errstack_t *error = dun_check_block_size(setting(settings, id));
    if (error != nullptr) {
        es_push(error, "Optimum block transfer size is not valid.");
        es_set_code(error, DUN_ERROR_SETTING);
    }
    return error;
}

// ClusterAllocateLowThreshold and ClusterAllocateHighThreshold.
errstack_t *cluster_allocation(const dun_settings_t *settings, uint64_t id) {
    if (setting(settings, id) == 0) return nullptr;
    errstack_t *error = verify_fail(id == DUN_SETTING_ClusterAllocateLowThreshold ? "Internal reference #67EEC50D."
                                                                                  : "Internal reference #AC90DAA6.");
    es_push(error, "Cluster allocation is not supported by this build.");
    return error;
}

errstack_t *replicate_source_buffer(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    const int64_t retrieve = setting(settings, DUN_SETTING_RetrieveStreamBufferSize);
    if (v < retrieve + 10485760) {
        return verify_fail("The replicate source buffer size must be at least %s greater than the retrieve stream buffer "
                           "size which is %s.",
                           SizeText(10485760).c_str(), SizeText(retrieve).c_str());
    }
    if (v < 10653696) return verify_fail("The replicate source buffer size must be at least %s.", SizeText(10653696).c_str());
    return nullptr;
}

errstack_t *blob_index_data_block(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (within(v, 256, 1073741824) && v % 4 == 0) return nullptr;
    return verify_fail("The %s strand data block size must be between %ld and %s, and a multiple of 4.", "BLOB index",
                       256l, SizeText(1073741824).c_str());
}

errstack_t *index_compact_tolerance(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 5, 10)) {
        return verify_fail("The compact index tolerance must be at least %ld and no more than %ld.", 5l, 10l);
    }
    // Each passes its own range, but a compact cycle cannot be filled beyond 100 %.
    if (v + setting(settings, DUN_SETTING_IndexCompactTarget_) <= 100) return nullptr;
    return verify_fail("The compact index target size plus its tolerance must be no more than 100%%.");
}

errstack_t *index_min_size(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < kIndexCycleUnit) {
        return verify_fail("The minimum index size must be at least %s.", SizeText(kIndexCycleUnit).c_str());
    }
    const int64_t maximum = setting(settings, DUN_SETTING_IndexMaxSize);
    if (maximum != 0 && v > maximum) {
        return verify_fail("The minimum index size must be less than or equal to the maximum index\nsize.");
    }
    // A cycle size of 0 passes its own rule; no size is a multiple of it.
    const int64_t cycle = setting(settings, DUN_SETTING_IndexCycleSize_);
    if (cycle <= 0 || v % cycle != 0) {
        return verify_fail("The minimum index size must be a multiple of %s.", SizeText(cycle).c_str());
    }
    return nullptr;
}

errstack_t *minimum_filter_blocklet_length(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < 0) return verify_fail("The minimum filter blocklet length must be at least 1.");
    const int64_t maximum = setting(settings, DUN_SETTING_MaximumBlockletLength);
    if (v > maximum) {
        return verify_fail("The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet length "
                           "(%s).",
                           SizeText(maximum).c_str());
    }
    return nullptr;
}

errstack_t *index_cycle_size(const dun_settings_t *settings, uint64_t id) {
    if (setting(settings, id) % kIndexCycleUnit == 0) return nullptr;
    return verify_fail("The index cycle size must be a multiple of %s.", SizeText(kIndexCycleUnit).c_str());
}

errstack_t *cluster_table_cache(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < 1024) {
        return verify_fail("The cluster table cache size must be at least %ld bytes and less than %s.", 1024l,
                           SizeText(INT64_C(8192) << 50).c_str());
    }
    const int64_t block = setting(settings, DUN_SETTING_ClusterTableBlockSize);
    if (v / 2 < block) {
        return verify_fail("The cluster table cache size must be at least twice the cluster table block size, which is %s.",
                           SizeText(block).c_str());
    }
    return nullptr;
}

errstack_t *cluster_table_reuse_threshold(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 2097024)) {
        return verify_fail("The cluster table reuse threshold must be at least %ld and less than or equal to %ld.", 1l,
                           2097024l);
    }
    const int64_t block = std::min<int64_t>(setting(settings, DUN_SETTING_ClusterTableBlockSize), 262144);
    const int64_t clusters = (block - 16) * 8;
    if (v > clusters) {
        return verify_fail("The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
                           "clusters), which is %lu.",
                           static_cast<unsigned long>(clusters < 0 ? 0 : clusters));
    }
    return nullptr;
}

// IndexFileCyclesPerRun and ClusterHeaderFileBlocksPerRun: both pairs are tested for either id.
errstack_t *files_per_run(const dun_settings_t *settings, uint64_t id) {
    if ((setting(settings, DUN_SETTING_ClusterHeaderFileBlocksPerRun) != 1 &&
         setting(settings, DUN_SETTING_ClusterHeaderFileCount) == 1) ||
        (setting(settings, DUN_SETTING_IndexFileCyclesPerRun) != 1 && setting(settings, DUN_SETTING_IndexFileCount) == 1)) {
        return verify_fail("The cluster header file blocks per run and index file cycles per run settings may only be larger "
                           "than one if the corresponding file count is also larger than one.");
    }
    if (setting(settings, id) < 1) {
        return verify_fail("The cluster header file blocks per run and index file cycles per run settings  must be at least "
                           "%ld and no more than %ld.",
                           1l, kI64Max);
    }
    return nullptr;
}

errstack_t *blocklet_index_frequency(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 256)) {
        return verify_fail("The blocklet index frequency must be at least %ld and less than or equal to %ld.", 1l, 256l);
    }
    return (v & (v - 1)) == 0 ? nullptr : verify_fail("The blocklet index frequency must be a power of 2.");
}

errstack_t *blob_budget_operations(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    return v < 0 ? verify_fail("The BLOB budget mask has invalid bits set.")
                 : dun_blob_budget_check_mask(static_cast<uint64_t>(v));
}

errstack_t *cluster_header_buffer(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1048576, 1073741824)) {
        return verify_fail("Cluster header buffer size must be between %ld and %ld.", 1048576l, 1073741824l);
    }
    if (v > setting(settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
        return verify_fail("ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
    }
    return nullptr;
}

// ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold, tested together.
errstack_t *cluster_header_thresholds(const dun_settings_t *settings, uint64_t) {
    const int64_t low = setting(settings, DUN_SETTING_ClusterHeaderLowSpaceThreshold);
    const int64_t critical = setting(settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold);
    const int64_t round_up = setting(settings, DUN_SETTING_ClusterHeaderRoundUpSize_);
    errstack_t *error = nullptr;
    if (!within(round_up, 512, 2048)) {
        error = verify_fail("Cluster header log round up size must be between %ld and %ld.", 512l, 2048l);
    } else if (!within(low, 1048576, 107374182400)) {
        error = verify_fail("Cluster header low space threshold must be between %ld and %ld.", 1048576l, 107374182400l);
    } else if (!within(critical, 1048576, 107374182400)) {
        error = verify_fail("Cluster header critical space threshold must be between %ld and %ld.", 1048576l,
                            107374182400l);
    } else if (critical >= low) {
        error = verify_fail("Cluster header critical space threshold must be lower than the cluster header low space "
                            "threshold.");
    }
    if (error != nullptr) {
        es_push(error, "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
                       "settings is invalid.");
    }
    return error;
}

errstack_t *cluster_header_index_buffer(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (v < setting(settings, DUN_SETTING_OptimumBlockTransferSize)) {
        return verify_fail("Cluster header index buffer size must not be smaller than the optimum block size.");
    }
    return v <= 104857600 ? nullptr
                          : verify_fail("Cluster header index buffer size must not be greater than %ld.", 104857600l);
}

errstack_t *cluster_header_minimum_capacity(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1048576, 107374182400)) {
        return verify_fail("Cluster header minimum capacity must be between %ld and %ld.", 1048576l, 107374182400l);
    }
    if (v <= setting(settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
        return verify_fail("ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold "
                           "settings.");
    }
    return nullptr;
}

errstack_t *cluster_header_min_read(const dun_settings_t *settings, uint64_t id) {
    if (within(setting(settings, id), 0, setting(settings, DUN_SETTING_ClusterHeaderBufferSize))) return nullptr;
    return verify_fail("Cluster header min read size must be between 0 and cluster header buffer size.");
}

errstack_t *store_compact_clusters(const dun_settings_t *settings, uint64_t id) {
    if (setting(settings, id) != 1 || setting(settings, DUN_SETTING_ClusterTableReuseClusters_) == 1) return nullptr;
    return verify_fail("StoreCompactClusters cannot be enabled with cluster reuse disabled.");
}

errstack_t *scrub_types(const dun_settings_t *settings, uint64_t id) {
    const int64_t v = setting(settings, id);
    return v < 0 ? verify_fail("The verify scrub type is invalid.") : dun_verify_scrub_types_check(static_cast<uint64_t>(v));
}

errstack_t *blob_tree_repair_batch_blocks(const dun_settings_t *settings, uint64_t id) {
    // A block size of 0 breaks its own rule; it must not divide here.
    const int64_t block = setting(settings, DUN_SETTING_BLOBIndexDataBlockSize_);
    const int64_t limit = block > 0 ? kU32Max / block : 0;
    if (within(setting(settings, id), 1, limit)) return nullptr;
    return verify_fail("%s must be a value between %ld and %ld.", dun_settings_get_name(id), 1l, static_cast<long>(limit));
}

// S3Endpoint, S3Region, S3Bucket and S3ObjectPrefix.
errstack_t *s3_text(const dun_settings_t *settings, uint64_t id) {
    if (rope_is_empty(dun_settings_get_string_rope(settings, id)) || setting(settings, DUN_SETTING_PoolType_) == 2) {
        return nullptr;
    }
    return verify_fail("S3 settings must not be set unless PoolType is set to \"S3\".");
}

errstack_t *ini_file_path(const dun_settings_t *settings, uint64_t id) {
    const rope_t *text = dun_settings_get_string_rope(settings, id);
    if (rope_is_empty(text) || (!rope_contains_nul(text) && pathname_is_valid(rope_get_data(text)))) return nullptr;
    return verify_fail("INIFilePath must be a syntactically valid path to a file.");
}

// ---- The table ----------------------------------------------------------------------------

enum class Kind : uint8_t {
    kMissing,            // a row left unwritten (refused when this file compiles)
    kAny,                // every value passes
    kRange,              // low..high
    kRangeOrUnlimited,   // -1 ("Unlimited"), or low..high
    kRangeOrDisabled,    // 0 ("Disabled"), or low..high
    kRule,               // a rule of its own
};

// What fills a range's message, in order.
enum class Says : uint8_t {
    kNothing,
    kHigh,              // high
    kLowHigh,           // low, high
    kLowSize,           // low as a size text
    kHighSize,          // high as a size text
    kLowHighSize,       // low, high as a size text
    kLowPastHighSize,   // low, the first value above high as a size text
    kName,              // the setting's name
    kNameLowHigh,       // the setting's name, low, high
    kValue,             // the value tested
    kHighValue,         // high, the value tested
};

using Check = errstack_t *(*)(const dun_settings_t *settings, uint64_t id);

struct Rule {
    uint32_t id = 0;
    Kind kind = Kind::kMissing;
    int64_t low = 0;
    int64_t high = 0;
    const char *message = nullptr;   // for any value out of range, or below low when `above` is set
    Says says = Says::kNothing;
    const char *above = nullptr;     // for a value above high, where that has a message of its own
    Says above_says = Says::kNothing;
    Check check = nullptr;           // kRule
    // Enumerations: the highest value that any version of this program has given a meaning,
    // and the settings file reader's message for a value above it.
    int64_t newest = -1;
    const char *unknown = nullptr;

    constexpr Rule or_above(const char *text, Says form) const {
        Rule rule = *this;
        rule.above = text;
        rule.above_says = form;
        return rule;
    }
    constexpr Rule or_unlimited() const {
        Rule rule = *this;
        rule.kind = Kind::kRangeOrUnlimited;
        return rule;
    }
    constexpr Rule or_disabled() const {
        Rule rule = *this;
        rule.kind = Kind::kRangeOrDisabled;
        return rule;
    }
    constexpr Rule known_up_to(int64_t value, const char *text) const {
        Rule rule = *this;
        rule.newest = value;
        rule.unknown = text;
        return rule;
    }
};

constexpr Rule range(uint32_t id, int64_t low, int64_t high, const char *message, Says says = Says::kNothing) {
    Rule rule;
    rule.id = id;
    rule.kind = Kind::kRange;
    rule.low = low;
    rule.high = high;
    rule.message = message;
    rule.says = says;
    return rule;
}

constexpr Rule at_least(uint32_t id, int64_t low, const char *message, Says says = Says::kNothing) {
    return range(id, low, kI64Max, message, says);
}

constexpr Rule at_most(uint32_t id, int64_t high, const char *message, Says says = Says::kNothing) {
    return range(id, INT64_MIN, high, message, says);
}

// Enabled (1) or Disabled (0).
constexpr Rule switch_of(uint32_t id, const char *message, Says says = Says::kNothing) {
    return range(id, 0, 1, message, says);
}

constexpr Rule rule(uint32_t id, Check check) {
    Rule rule;
    rule.id = id;
    rule.kind = Kind::kRule;
    rule.check = check;
    return rule;
}

constexpr Rule any(uint32_t id) {
    Rule rule;
    rule.id = id;
    rule.kind = Kind::kAny;
    return rule;
}

// A deprecated setting has no effect, so its value is not tested (dun_settings_verify does not
// reach these rows).
constexpr Rule deprecated(uint32_t id) { return any(id); }

constexpr const char *kSwitchMessage = "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".";
constexpr const char *kGrowthMessage =
    "The cluster header and index file growth must be at least %ld and no more than %ld.";
constexpr const char *kFileCountMessage =
    "The cluster header and index file count must be at least %ld and no more than %ld.";
constexpr const char *kBudgetCountMessage = "The BLOB budget read and write counts must either be \"Unlimited\", or be "
                                            "at least %ld and less than or equal to %ld.";
constexpr const char *kQueueThreadsMessage = "The number of cluster queue write threads must be between 1 and %ld.";
constexpr const char *kRunsMessage = "Cluster blocklet runs are not supported. Cannot open a dunmere that has the "
                                     "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero.";

using enum Says;

constexpr Rule kRules[DUN_SETTINGS_COUNT] = {
    deprecated(DUN_SETTING_DeprecatedLogLevel),
    rule(DUN_SETTING_BlockletParser, blocklet_parser).known_up_to(7, "Unknown blocklet parser."),
    rule(DUN_SETTING_MinimumBlockletLength, dun_settings_check_blocklet_lengths),
    rule(DUN_SETTING_MeanBlockletLength, dun_settings_check_blocklet_lengths),
    rule(DUN_SETTING_MaximumBlockletLength, dun_settings_check_blocklet_lengths),
    rule(DUN_SETTING_CompressionFunction, compression_function).known_up_to(COMPRESS_HIGHEST, "Unknown compression function."),
    rule(DUN_SETTING_HashFunction, hash_function).known_up_to(11, "Unknown hash function."),
    range(DUN_SETTING_BLOBTag, 0, 2, "Unknown BLOB tag algorithm.").known_up_to(2, "Unknown BLOB tag algorithm."),
    range(DUN_SETTING_ReferenceCounting_, 0, 1, "Unknown reference counting mode."),
    deprecated(DUN_SETTING_BitmapBitsPerBlocklet_),
    rule(DUN_SETTING_BitmapRunsPerCycle_, bitmap_runs_per_cycle),
    range(DUN_SETTING_BitmapSetBitCount_, 1, 10, "Bitmap set bit count must be between 1 and %ld.", kHigh),
    rule(DUN_SETTING_BitmapCompressionFunction_, bitmap_compression_function)
        .known_up_to(3, "Unknown bitmap compression function."),
    range(DUN_SETTING_IndexCacheMode, 0, 4, "Unknown index cache mode.").known_up_to(4, "Unknown index cache mode."),
    deprecated(DUN_SETTING_IndexInitialWidth),
    range(DUN_SETTING_IndexCycleMinSplitThreshold_, 5, 95,
          "The minimum index cycle split threshold must be betweeen %ld and %ld.", kLowHigh),
    rule(DUN_SETTING_IndexCycleMaxSplitThreshold_, index_cycle_max_split),
    deprecated(DUN_SETTING_IndexReadCacheSize),
    deprecated(DUN_SETTING_IndexReadCacheCycleCount_),
    range(DUN_SETTING_IndexCycleWriteCacheSize_, 1024, 524288, "The index cycle write cache must be at least %s.", kLowSize)
        .or_above("The index cycle write cache must be less than or equal to %s.", kHighSize),
    rule(DUN_SETTING_IndexMaxSize, index_max_size),
    range(DUN_SETTING_IndexSiftMethod_, 1, 6, "Unknown index sift method.").known_up_to(6, "Unknown index sift method."),
    range(DUN_SETTING_IndexSiftStrength_, 1, 100, "The index sift strength must be between %ld and %ld.", kLowHigh),
    rule(DUN_SETTING_ClusterBodySize, cluster_body_size),
    range(DUN_SETTING_ClusterFatBlockletPercent_, 50, 100, "Cluster fat blocklet percent must be between %ld and %ld.",
          kLowHigh),
    at_least(DUN_SETTING_ClusterHeaderCacheSize, 1048576, "The cluster header cache size must be at least %s.", kLowSize),
    rule(DUN_SETTING_ClusterBodyCacheSize, two_cluster_bodies),
    rule(DUN_SETTING_ClusterQueueSize, two_cluster_bodies),
    range(DUN_SETTING_ClusterQueueThreadCount, 1, 128, kQueueThreadsMessage, kHigh),
    deprecated(DUN_SETTING_ClusterCacheLookupCount_),
    range(DUN_SETTING_ClusterTreeFurcation, 1, 65536, "Cluster tree furcation must be between 1 and %ld.", kHigh),
    rule(DUN_SETTING_ClusterTreeDepth, cluster_tree_depth),
    rule(DUN_SETTING_RetrieveMaxGapSize, retrieve_max_gap),
    deprecated(DUN_SETTING_VerifyLastSize_),
    at_least(DUN_SETTING_DeleteBufferSize_, 1, "The delete buffer size must be at least %s.", kLowSize),
    rule(DUN_SETTING_RetrieveBufferSize, retrieve_buffer),
    rule(DUN_SETTING_StoreBufferSize, store_buffer),
    at_least(DUN_SETTING_VerifyBufferSize_, 1, "The verify buffer size must be at least %s.", kLowSize),
    deprecated(DUN_SETTING_RetrieveImplementation_),
    deprecated(DUN_SETTING_RetrieveThreadCount),
    deprecated(DUN_SETTING_RetrieveThreadBufferSize),
    at_least(DUN_SETTING_MaxDisk, 0, "Max disk parameter must be non-negative."),
    at_least(DUN_SETTING_IndexMutexCount_, 1, "Index mutex count must be at least 1."),
    at_least(DUN_SETTING_IndexSweepCount_, 0, "Index sweep count must be non-negative (zero disables)."),
    at_least(DUN_SETTING_IndexSweepDelay_, 0, "Index sweep delay must be non-negative."),
    range(DUN_SETTING_DuplicateThreshold, 2, 1000000000, "Duplicate threshold must be between 2 and %ld.", kHigh)
        .or_disabled(),
    rule(DUN_SETTING_DeduplicateThreshold, deduplicate_threshold),
    deprecated(DUN_SETTING_DiskReserveSize_),
    deprecated(DUN_SETTING_DeprecatedClusterTableCacheSize_),
    deprecated(DUN_SETTING_DeadlockDetection_),
    range(DUN_SETTING_BlockletTenureThreshold_, 1, kU32Max, "Blocklet tenure threshold must be between 1 and %ld.", kHigh),
    range(DUN_SETTING_PoolType_, 0, 1, "Unknown pool type.").known_up_to(2, "Unknown pool type."),
    switch_of(DUN_SETTING_DirectIO, "Unknown Direct I/O mode."),
    rule(DUN_SETTING_OptimumBlockTransferSize, optimum_block_transfer),
    at_least(DUN_SETTING_BlockletBufferSize, 1, "The blocklet buffer size must be at least %s.", kLowSize),
    deprecated(DUN_SETTING_ClusterTableSetSize_),
    deprecated(DUN_SETTING_DeprecatedClusterTableReuseThreshold_),
    switch_of(DUN_SETTING_ClusterTableReuseClusters_, "Unknown cluster reuse setting."),
    deprecated(DUN_SETTING_ClusterTableFlushThreshold_),
    range(DUN_SETTING_BLOBTenureThreshold_, 1, kU32Max, "BLOB tenure threshold must be between 1 and %ld.", kHigh),
    range(DUN_SETTING_MaxClusterCount, 1, kU32Max, "Max cluster count must be between 1 and %ld.", kHigh),
    rule(DUN_SETTING_ClusterAllocateLowThreshold, cluster_allocation),
    rule(DUN_SETTING_ClusterAllocateHighThreshold, cluster_allocation),
    switch_of(DUN_SETTING_AutomaticRepopulateIndex_,
              "Automatic repopulate index must be either 0 (disabled) or 1 (enabled)."),
    rule(DUN_SETTING_ReplicateSourceBufferSize, replicate_source_buffer),
    at_least(DUN_SETTING_ReplicateTargetBufferSize, 10485760, "The replicate target buffer size must be at least %s.",
             kLowSize),
    deprecated(DUN_SETTING_DNP3FirstMenuCount_),
    deprecated(DUN_SETTING_DNP3NextMenuCount_),
    deprecated(DUN_SETTING_DNP3BlockletSequenceCount_),
    switch_of(DUN_SETTING_ClusterCacheAgingAlgorithm_, "Invalid cache algorithm, must be \"LRU\" or \"LFU\"."),
    // Deprecated, yet tested: a value other than 0 announces a store layout this program cannot open.
    range(DUN_SETTING_ClusterRunSize, 0, 0, kRunsMessage),
    range(DUN_SETTING_VerifyThreadCount, 1, 32, "Verify thread count must be between 1 and %ld.", kHigh),
    deprecated(DUN_SETTING_VerifyUncleanShutdown),
    range(DUN_SETTING_BLOBIndexBplusNodeSize_, 1024, 1073741824,
          "The BLOB index B+ node size must be between %ld and %s.", kLowHighSize),
    range(DUN_SETTING_BLOBIndexBplusInternalCacheSize_, 10, kU32Max,
          "The BLOB index B+ tree internal node cache size must be at least %ld and no more than %ld.", kLowHigh),
    range(DUN_SETTING_BLOBIndexBplusLeafCacheSize_, 3, kU32Max,
          "The BLOB index B+ tree leaf node cache size must be at least %ld and no more than %ld.", kLowHigh),
    rule(DUN_SETTING_BLOBIndexDataBlockSize_, blob_index_data_block),
    range(DUN_SETTING_IndexCompactTarget_, 85, 95,
          "The compact index target size must be at least %ld and no more than %ld.", kLowHigh),
    rule(DUN_SETTING_IndexCompactTolerance_, index_compact_tolerance),
    rule(DUN_SETTING_IndexMinSize, index_min_size),
    switch_of(DUN_SETTING_IndexLoadBackground, "Unknown index load background setting."),
    range(DUN_SETTING_ClusterHeaderFileCount, 1, 255, kFileCountMessage, kLowHigh),
    at_least(DUN_SETTING_ClusterHeaderFileGrowth, 0, kGrowthMessage, kLowHigh),
    range(DUN_SETTING_IndexFileCount, 1, 255, kFileCountMessage, kLowHigh),
    at_least(DUN_SETTING_IndexFileGrowth, 0, kGrowthMessage, kLowHigh),
    switch_of(DUN_SETTING_IndexDiskCache, "Unknown index disk cache setting."),
    deprecated(DUN_SETTING_Journal),
    range(DUN_SETTING_JournalFileSize_, 10240, 1048576,
          "The journal file size must be at least %ld and no more than %ld.", kLowHigh),
    range(DUN_SETTING_BitmapSize_, 1024, 536870912,
          "The index cycle bitmap size must be at least %ld and no more than %ld, or \"Disabled\".", kLowHigh)
        .or_disabled(),
    rule(DUN_SETTING_MinimumFilterBlockletLength, minimum_filter_blocklet_length),
    any(DUN_SETTING_DisabledFilters),
    range(DUN_SETTING_ClusterAllocateBatchCount_, 1, 128,
          "The cluster allocate batch count must be at least %ld and no more than %ld.", kLowHigh),
    deprecated(DUN_SETTING_DNP3PendingMenuCount_),
    rule(DUN_SETTING_IndexCycleSize_, index_cycle_size),
    range(DUN_SETTING_ClusterTableBlockSize, 17, 262144,
          "The cluster table block size must be at least %ld bytes and less than %s.", kLowPastHighSize),
    range(DUN_SETTING_ClusterTableFlushPercent_, 1, 100,
          "The cluster table flush percentage must be at least %ld%% and less than or equal to %ld%%.", kLowHigh),
    rule(DUN_SETTING_ClusterTableCacheSize_, cluster_table_cache),
    rule(DUN_SETTING_ClusterTableReuseThreshold_, cluster_table_reuse_threshold),
    deprecated(DUN_SETTING_IndexDiskCacheBufferSize_),
    deprecated(DUN_SETTING_IndexNewCacheSize),
    deprecated(DUN_SETTING_IndexNewCacheCycleCount_),
    deprecated(DUN_SETTING_DistributedDirectAccess_),
    deprecated(DUN_SETTING_GuestClusterBodyCacheSize),
    rule(DUN_SETTING_IndexFileCyclesPerRun, files_per_run),
    rule(DUN_SETTING_ClusterHeaderFileBlocksPerRun, files_per_run),
    rule(DUN_SETTING_BlockletIndexFrequency, blocklet_index_frequency),
    range(DUN_SETTING_RetrieveQueueThreadCount, 1, 128, kQueueThreadsMessage, kHigh),
    switch_of(DUN_SETTING_BLOBStoresFullHash, "Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash."),
    deprecated(DUN_SETTING_DNP3MenuBatchCount_),
    deprecated(DUN_SETTING_DNP3BlockletsPerRoundCount_),
    rule(DUN_SETTING_BLOBBudgetOperations, blob_budget_operations),
    at_least(DUN_SETTING_BLOBBudgetWindow, 16384,
             "The BLOB budget window size must be at least %ld and less than or equal to %ld.", kLowHigh),
    at_least(DUN_SETTING_BLOBBudgetReadCount, 0, kBudgetCountMessage, kLowHigh).or_unlimited(),
    at_least(DUN_SETTING_BLOBBudgetWriteCount, 0, kBudgetCountMessage, kLowHigh).or_unlimited(),
    deprecated(DUN_SETTING_ClusterHeaderCache2Enabled),
    deprecated(DUN_SETTING_ClusterHeaderCache2Size),
    deprecated(DUN_SETTING_ClusterHeaderCache2FileCount),
    deprecated(DUN_SETTING_ClusterHeaderCache2BlocksPerRun),
    deprecated(DUN_SETTING_ClusterHeaderCache2BufferSize),
    any(DUN_SETTING_BLOBHeaderVersion_),
    range(DUN_SETTING_DNP4MenuCount_, 1, 32768, "The menu count must be between %ld and %ld.", kLowHigh),
    range(DUN_SETTING_DNP4PendingMenuCount_, 1, 32, "The pending menu count must be between %ld and %ld.", kLowHigh),
    deprecated(DUN_SETTING_BLOBIndexDataMinAlloc_),
    deprecated(DUN_SETTING_BLOBIndexDataMinAllocPercent_),
    deprecated(DUN_SETTING_BLOBIndexDataMaxAlloc_),
    range(DUN_SETTING_BLOBIndexDataGrowthBlocks_, 0, kU32Max,
          "BLOB index data growth blocks must not be less than zero, value is %ld.", kValue)
        .or_above("BLOB index data growth blocks must be no more than %ld, value is %ld.", kHighValue),
    range(DUN_SETTING_BLOBIndexDataFreeListPrefBlocks_, 0, kU32Max,
          "BLOB index data free list preferred blocks must not be less than zero, value is %ld.", kValue)
        .or_above("BLOB index data free list preferred blocks must be no more than %ld, value is %ld.", kHighValue),
    range(DUN_SETTING_MaxClusterRunSize, 0, 0, kRunsMessage),
    range(DUN_SETTING_ClusterHeaderVersion_, 1, 2, "Unsupported cluster header version.")
        .known_up_to(2, "Unknown cluster header version."),
    rule(DUN_SETTING_ClusterHeaderBufferSize, cluster_header_buffer),
    range(DUN_SETTING_ClusterHeaderRatio, 105, 500, "Cluster header ratio must be between %ld and %ld.", kLowHigh),
    rule(DUN_SETTING_ClusterHeaderLowSpaceThreshold, cluster_header_thresholds),
    rule(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, cluster_header_thresholds),
    rule(DUN_SETTING_ClusterHeaderIndexBufferSize, cluster_header_index_buffer),
    rule(DUN_SETTING_ClusterHeaderMinimumCapacity, cluster_header_minimum_capacity),
    range(DUN_SETTING_ClusterHeaderRoundUpSize_, 512, 2048, "Cluster header log round up size must be between %ld and %ld.",
          kLowHigh),
    switch_of(DUN_SETTING_ClusterHeaderExtraChecking,
              "Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking."),
    at_least(DUN_SETTING_ClusterHeaderIndexFileGrowth, 0, kGrowthMessage, kLowHigh),
    rule(DUN_SETTING_ClusterHeaderMinReadSize_, cluster_header_min_read),
    switch_of(DUN_SETTING_ClusterHeaderLogRollOverDump_,
              "Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\"."),
    at_least(DUN_SETTING_StoreMaximumBLOBsToExamine, -1,
             "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""),
    switch_of(DUN_SETTING_VerifyBlockletsOnRead_,
              "Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\"."),
    range(DUN_SETTING_CompactClustersBatchCount_, 1, kU32Max,
          "CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than %lu.", kHigh),
    any(DUN_SETTING_FilterScanWindow),
    at_most(DUN_SETTING_FilterSkipLength, kU32Max, "The must filter skip length must be most %ld.", kHigh),
    deprecated(DUN_SETTING_ReferenceCountJournalFileSize),
    deprecated(DUN_SETTING_ReferenceCountJournalBufferSize),
    deprecated(DUN_SETTING_ReferenceCountJournalWriteThreshold),
    any(DUN_SETTING_SharedMemoryModificationCheck),
    at_least(DUN_SETTING_ReferenceCountVerifyCacheSize, 1048576,
             "The reference count verify buffer size must be between %ld and %ld.", kLowHigh),
    range(DUN_SETTING_CompactThreadCount, 1, 32, "Compact thread count must be between 1 and %ld.", kHigh),
    rule(DUN_SETTING_RetrieveStreamBufferSize, retrieve_buffer),
    deprecated(DUN_SETTING_IndexLoadBufferSize),
    switch_of(DUN_SETTING_ReplicateDeferBlobTreeFlush, kSwitchMessage, kName),
    switch_of(DUN_SETTING_StoreBlobReferenceCountsInHeap, kSwitchMessage, kName),
    // Negative values, taken unsigned, lie above the range too.
    range(DUN_SETTING_ClusterBodyQuarantineQuota, 0, 109951162777600,
          "ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".", kHighSize),
    rule(DUN_SETTING_StoreCompactClusters, store_compact_clusters),
    switch_of(DUN_SETTING_UpdateReplicatedBlobReferenceCounts, kSwitchMessage, kName),
    at_least(DUN_SETTING_WorkQueueThreadCount, 1, "The number of work queue threads must be between 1 and %ld.", kHigh),
    range(DUN_SETTING_WorkQueueThrottlePercent, 0, 100, "Work queue throttle percent must be between %ld and %ld.",
          kLowHigh),
    rule(DUN_SETTING_ScrubTypes, scrub_types),
    range(DUN_SETTING_ScrubInterval, 1, kU32Max, "Verify scrub clusters interval must be between %ld and %ld.", kLowHigh),
    at_least(DUN_SETTING_RetrieveStreamRequestLimit, 0, "RetrieveStreamRequestLimit must be a non-negative value."),
    at_least(DUN_SETTING_VerifyBLOBsThreadCount, 0, "Verify BLOBs thread count must be between %ld and %ld.", kLowHigh),
    at_least(DUN_SETTING_VerifyBLOBsBatchSize, 1, "Verify BLOBs batch size must be between %ld and %ld.", kLowHigh),
    range(DUN_SETTING_BLOBTreeMaximumSubTrees, 1, kU32Max, "%s must be a value between %ld and %ld.", kNameLowHigh),
    at_least(DUN_SETTING_RetrieveStreamNetworkBufferSize, -1,
             "RetrieveStreamNetworkBufferSize must be a non-negative value."),
    at_least(DUN_SETTING_DeferredBLOBStitchCount, 0, "DeferredBLOBStitchCount must be a positive value or \"Disabled\"."),
    at_least(DUN_SETTING_DeferredBLOBStitchSources, 0,
             "DeferredBLOBStitchSources must be a positive value or \"Disabled\"."),
    at_least(DUN_SETTING_VerifyReferencesOnlineBatchSize, 1, "Verify references online batch size must be greater than 0."),
    at_least(DUN_SETTING_VerifyBlockletsThreadCount, 1, "VerifyBlockletsThreadCount must be between %ld and %ld.",
             kLowHigh),
    switch_of(DUN_SETTING_CompactBlockletsWithSuspectReferences, kSwitchMessage, kName),
    range(DUN_SETTING_ClusterQueueMaxHeaderAppendBatch, 1, kU32Max,
          "ClusterQueueMaxHeaderAppendBatch must be between %ld and %ld.", kLowHigh),
    switch_of(DUN_SETTING_FileAffinities, kSwitchMessage, kName),
    at_least(DUN_SETTING_CachedBLOBStitchSources, 0, "CachedBLOBStitchSources must be a positive value or \"Disabled\"."),
    rule(DUN_SETTING_BLOBTreeRepairBatchBlocks, blob_tree_repair_batch_blocks),
    rule(DUN_SETTING_S3Endpoint, s3_text),
    rule(DUN_SETTING_S3Region, s3_text),
    rule(DUN_SETTING_S3Bucket, s3_text),
    rule(DUN_SETTING_S3ObjectPrefix, s3_text),
    deprecated(DUN_SETTING_ClusterBodyRetention),
    at_least(DUN_SETTING_S3RequestTimeout, 1, "S3RequestTimeout value %ld, must be greater than 0.", kValue),
    deprecated(DUN_SETTING_S3ScanThreadCount),
    deprecated(DUN_SETTING_S3DeleteThreadCount),
    deprecated(DUN_SETTING_S3DeleteBatchSize),
    at_least(DUN_SETTING_S3RequestRetryCount, -1, "S3RequestRetryCount must be a non-negative value or \"Infinite\"."),
    rule(DUN_SETTING_INIFilePath, ini_file_path),
    range(DUN_SETTING_ClusterHeaderBaseRewriteRatio, 1, 1000,
          "Cluster header log base rewrite ratio must be between %ld and %ld.", kLowHigh),
    range(DUN_SETTING_ClusterHeaderLowSpaceGrades, 1, 10, "Cluster header log low space grades must be between %ld and %ld.",
          kLowHigh),
    switch_of(DUN_SETTING_BLOBBudgetReplication, kSwitchMessage, kName),
    at_least(DUN_SETTING_ClusterBodyQuarantineEventsLimit, -1,
             "ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\"."),
    at_least(DUN_SETTING_LiberateClusterCount, 1, "Liberate cluster count must be a positive integer."),
    at_least(DUN_SETTING_BlobTreeDefragThreadCount, 1, "BLOB tree defragmentation thread count must be a positive integer."),
    at_least(DUN_SETTING_LiberateFlushCount, 1, "Liberate flush count must be a positive integer."),
    at_least(DUN_SETTING_LiberateBLOBBufferSize, 0, "Liberate BLOB buffer size must be a positive integer or \"Disabled\"."),
    switch_of(DUN_SETTING_ClusterCacheIndexMode, kSwitchMessage, kName),
};

// ---- What the compiler checks of the table ---------------------------------------------------

// The conversions a message's arguments must meet: 'n' a number, 's' a text.
consteval const char *conversions_for(Says says) {
    switch (says) {
    case kNothing: return "";
    case kHigh: return "n";
    case kLowHigh: return "nn";
    case kLowSize: return "s";
    case kHighSize: return "s";
    case kLowHighSize: return "ns";
    case kLowPastHighSize: return "ns";
    case kName: return "s";
    case kNameLowHigh: return "snn";
    case kValue: return "n";
    case kHighValue: return "nn";
    }
    return "?";
}

// Whether a printf format's conversions are those given (numbers as %ld or %lu).
consteval bool conversions_are(const char *format, const char *expected) {
    for (; *format != '\0'; ++format) {
        if (*format != '%') continue;
        ++format;
        if (*format == '%') continue;
        char kind = '?';
        if (format[0] == 's') {
            kind = 's';
        } else if (format[0] == 'l' && (format[1] == 'd' || format[1] == 'u')) {
            kind = 'n';
            ++format;
        }
        if (*expected != kind) return false;
        ++expected;
    }
    return *expected == '\0';
}

consteval bool rows_are_whole() {
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        const Rule &row = kRules[id];
        if (row.id != id) return false;
        if (row.kind == Kind::kRule && row.check == nullptr) return false;
        if (row.kind != Kind::kRule && row.kind != Kind::kAny && row.message == nullptr) return false;
    }
    return true;
}

consteval bool is_plain(const char *text) {
    for (; *text != '\0'; ++text) {
        if (*text == '%') return false;
    }
    return true;
}

// A message without arguments is printed as it stands, so it holds no '%' at all.
consteval bool fits(const char *message, Says says) {
    return says == kNothing ? is_plain(message) : conversions_are(message, conversions_for(says));
}

consteval bool messages_fit() {
    for (const Rule &row : kRules) {
        if (row.message != nullptr && !fits(row.message, row.says)) return false;
        if (row.above != nullptr && !fits(row.above, row.above_says)) return false;
        if (row.unknown != nullptr && !is_plain(row.unknown)) return false;
    }
    return true;
}

static_assert(rows_are_whole(), "one rule row per setting, in id order, each with its test");
static_assert(messages_fit(), "a rule's message does not take what its row fills it with");

// ---- Verification -----------------------------------------------------------------------------

// The messages come from the table, whose conversions were checked against their arguments
// when this file compiled (messages_fit).
errstack_t *out_of_range(const Rule &rule, const char *message, Says says, uint64_t id, int64_t value) {
    const long low = rule.low;
    const long high = rule.high;
    switch (says) {
    case kNothing: return verify_fail("%s", message);
    case kHigh: return verify_fail(message, high);
    case kLowHigh: return verify_fail(message, low, high);
    case kLowSize: return verify_fail(message, SizeText(low).c_str());
    case kHighSize: return verify_fail(message, SizeText(high).c_str());
    case kLowHighSize: return verify_fail(message, low, SizeText(high).c_str());
    case kLowPastHighSize: return verify_fail(message, low, SizeText(high + 1).c_str());
    case kName: return verify_fail(message, dun_settings_get_name(id));
    case kNameLowHigh: return verify_fail(message, dun_settings_get_name(id), low, high);
    case kValue: return verify_fail(message, static_cast<long>(value));
    case kHighValue: return verify_fail(message, high, static_cast<long>(value));
    }
    return nullptr;
}

errstack_t *verify_row(const dun_settings_t *settings, uint64_t id) {
    const Rule &rule = kRules[id];
    switch (rule.kind) {
    case Kind::kAny: return nullptr;
    case Kind::kRule: return rule.check(settings, id);
    case Kind::kRange:
    case Kind::kRangeOrUnlimited:
    case Kind::kRangeOrDisabled: {
        const int64_t v = setting(settings, id);
        if (within(v, rule.low, rule.high)) return nullptr;
        if (rule.kind == Kind::kRangeOrUnlimited && v == -1) return nullptr;
        if (rule.kind == Kind::kRangeOrDisabled && v == 0) return nullptr;
        if (rule.above != nullptr && v > rule.high) return out_of_range(rule, rule.above, rule.above_says, id, v);
        return out_of_range(rule, rule.message, rule.says, id, v);
    }
    case Kind::kMissing: break;
    }
    if (dun_settings_is_string(id)) {
        TRM_FAIL("Missing setting in dun_settings_verify_str()!\nMissing setting is %s, value is %s.",
                 dun_settings_get_name(id), rope_get_data(dun_settings_get_string_rope(settings, id)));
    } else {
        TRM_FAIL("Missing setting in dun_settings_verify()!\nMissing setting is %s, value is %ld.",
                 dun_settings_get_name(id), static_cast<long>(setting(settings, id)));
    }
    return nullptr;
}

}  // namespace settings_rules
}  // namespace

bool dun_settings_newest_value(uint64_t id, int64_t *newest, const char **unknown) {
    using namespace settings_rules;
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    if (kRules[id].unknown == nullptr) return false;
    *newest = kRules[id].newest;
    *unknown = kRules[id].unknown;
    return true;
}

errstack_t *dun_settings_check_blocklet_lengths(const dun_settings_t *settings, uint64_t id) {
    using namespace settings_rules;
    const int64_t parser = setting(settings, DUN_SETTING_BlockletParser);
    if (parser != BP_KEY_VEZA5 && parser != BP_KEY_MD5) {
        errstack_t *error = verify_fail("Internal reference #E76FAF86.");
        es_push(error, "Unknown blocklet parser.");
        return error;
    }
    const int64_t minimum = setting(settings, DUN_SETTING_MinimumBlockletLength);
    const int64_t mean = setting(settings, DUN_SETTING_MeanBlockletLength);
    const int64_t maximum = setting(settings, DUN_SETTING_MaximumBlockletLength);
    const SizeText distance(64);
    switch (id) {
    case DUN_SETTING_MinimumBlockletLength:
        if (minimum < 64) return verify_fail("The minimum blocklet length must be at least %s.", distance.c_str());
        return nullptr;
    case DUN_SETTING_MeanBlockletLength:
        if (maximum - 64 < mean) {
            return verify_fail("The maximum blocklet length must be at least %s bytes greater than the mean\nblocklet length.",
                               distance.c_str());
        }
        if (mean < minimum + 64) {
            return verify_fail("The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and "
                               "the minimum distance between the mean and the minimum\nblocklet lengths must be %s bytes.",
                               distance.c_str());
        }
        return nullptr;
    case DUN_SETTING_MaximumBlockletLength: {
        const int64_t limit = parser == BP_KEY_VEZA5 ? 1048576 : 102400;
        if (maximum > limit) {
            return verify_fail("The maximum blocklet length must be less than or equal to %s.", SizeText(limit).c_str());
        }
        return nullptr;
    }
    default:
        TRM_FAIL("Not a blocklet length setting: %lu.", id);
        return nullptr;
    }
}

errstack_t *dun_settings_check_range(const dun_settings_t *settings, uint64_t id, int64_t low, int64_t high) {
    using namespace settings_rules;
    const int64_t v = dun_settings_get_integer(settings, id);
    if (within(v, low, high)) return nullptr;
    return verify_fail("%s setting must be between %ld and %ld.", dun_settings_get_name(id), static_cast<long>(low),
                       static_cast<long>(high));
}

errstack_t *dun_settings_verify(const dun_settings_t *settings, uint64_t id) {
    dun_settings_check(settings);
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    // Deprecated settings have no effect, so their values are not tested, except the two whose
    // non-zero value announces a store layout this program cannot open.
    if (dun_settings_is_deprecated(id) && id != DUN_SETTING_ClusterRunSize && id != DUN_SETTING_MaxClusterRunSize) {
        return nullptr;
    }
    return settings_rules::verify_row(settings, id);
}

errstack_t *dun_settings_verify_all(const dun_settings_t *settings, uint64_t *id) {
    for (uint64_t i = 0; i < DUN_SETTINGS_COUNT; ++i) {
        if (errstack_t *error = dun_settings_verify(settings, i)) {
            if (id != nullptr) *id = i;
            return error;
        }
    }
    if (id != nullptr) *id = DUN_SETTINGS_COUNT;
    return nullptr;
}

errstack_t *dun_settings_verify_change(const dun_settings_t *current, const dun_settings_t *proposed) {
    using namespace settings_rules;
    const uint64_t id = DUN_SETTING_BLOBTreeMaximumSubTrees;
    const int64_t now = dun_settings_get_integer(current, id);
    const int64_t next = dun_settings_get_integer(proposed, id);
    const char *name = dun_settings_get_name(id);
    if (next > kU32Max) return verify_fail("%s must be a value between %ld and %ld.", name, static_cast<long>(now), kU32Max);
    if (next < now) return verify_fail("%s is currently set to %ld. It cannot be set lower than this.", name, static_cast<long>(now));
    return nullptr;
}
