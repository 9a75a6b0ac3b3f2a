// The rules that setting values must follow, with the messages that name the broken rule.
#include <inttypes.h>
#include <stdarg.h>

#include <algorithm>
#include <string.h>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_file_path.h"

namespace {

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

// Rules read the object through this view.
class Rules {
public:
    explicit Rules(const dun_settings_t *settings) : settings_(settings) {}

    int64_t value(uint64_t id) const { return dun_settings_get_integer(settings_, id); }

    errstack_t *verify(uint64_t id) const;
    errstack_t *verify_string(uint64_t id) const;

private:
    errstack_t *cluster_header_thresholds() const;
    errstack_t *files_per_run(uint64_t id) const;

    const dun_settings_t *settings_;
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

errstack_t *Rules::cluster_header_thresholds() const {
    const int64_t low = value(DUN_SETTING_ClusterHeaderLowSpaceThreshold);
    const int64_t critical = value(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold);
    const int64_t round_up = value(DUN_SETTING_ClusterHeaderRoundUpSize_);
    errstack_t *error = nullptr;
    if (!within(round_up, 512, 2048)) {
        error = verify_fail("Cluster header log round up size must be between %ld and %ld.", 512l, 2048l);
    } else if (!within(low, 1048576, 107374182400)) {
        error = verify_fail("Cluster header low space threshold must be between %ld and %ld.", 1048576l, 107374182400l);
    } else if (!within(critical, 1048576, 107374182400)) {
        error = verify_fail("Cluster header critical space threshold must be between %ld and %ld.", 1048576l, 107374182400l);
    } else if (critical >= low) {
        error = verify_fail("Cluster header critical space threshold must be lower than the cluster header low space threshold.");
    }
    if (error != nullptr) {
        es_push(error, "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
                       "settings is invalid.");
    }
    return error;
}

errstack_t *Rules::files_per_run(uint64_t id) const {
    if ((value(DUN_SETTING_ClusterHeaderFileBlocksPerRun) != 1 && value(DUN_SETTING_ClusterHeaderFileCount) == 1) ||
        (value(DUN_SETTING_IndexFileCyclesPerRun) != 1 && value(DUN_SETTING_IndexFileCount) == 1)) {
        return verify_fail("The cluster header file blocks per run and index file cycles per run settings may only be larger "
                    "than one if the corresponding file count is also larger than one.");
    }
    if (value(id) < 1) {
        return verify_fail("The cluster header file blocks per run and index file cycles per run settings  must be at least "
                    "%ld and no more than %ld.",
                    1l, kI64Max);
    }
    return nullptr;
}

errstack_t *Rules::verify_string(uint64_t id) const {
    const rope_t *text = dun_settings_get_string_rope(settings_, id);
    switch (id) {
    case DUN_SETTING_S3Endpoint:
    case DUN_SETTING_S3Region:
    case DUN_SETTING_S3Bucket:
    case DUN_SETTING_S3ObjectPrefix:
        if (!rope_is_empty(text) && value(DUN_SETTING_PoolType_) != 2) {
            return verify_fail("S3 settings must not be set unless PoolType is set to \"S3\".");
        }
        return nullptr;
    case DUN_SETTING_INIFilePath:
        if (!rope_is_empty(text) && (rope_contains_nul(text) || !pathname_is_valid(rope_get_data(text)))) {
            return verify_fail("INIFilePath must be a syntactically valid path to a file.");
        }
        return nullptr;
    default:
        TRM_FAIL("Missing setting in dun_settings_verify_str()!\nMissing setting is %s, value is %s.",
                 dun_settings_get_name(id), rope_get_data(text));
        return nullptr;
    }
}

errstack_t *Rules::verify(uint64_t id) const {
    if (dun_settings_is_string(id)) return verify_string(id);
    const int64_t v = value(id);
    const char *name = dun_settings_get_name(id);
    switch (id) {
    case DUN_SETTING_BlockletParser:
        if (v < 0 || v > UINT32_MAX || blocklet_parser_find_by_key(static_cast<uint32_t>(v)) == nullptr) {
            errstack_t *error = verify_fail("Internal reference #C46A19EC.");
            es_push(error, "Unknown blocklet parser.");
            return error;
        }
        return nullptr;
    case DUN_SETTING_MinimumBlockletLength:
    case DUN_SETTING_MeanBlockletLength:
    case DUN_SETTING_MaximumBlockletLength:
        return dun_settings_check_blocklet_lengths(settings_, id);
    case DUN_SETTING_CompressionFunction:
        if (v < 0 || v > UINT32_MAX || !compress_type_is_usable(static_cast<uint32_t>(v))) {
            const char *description = v >= 0 && v <= UINT32_MAX ? compress_type_description(static_cast<uint32_t>(v))
                                                                : nullptr;
            return verify_fail("Unsupported compression function \"%s\".", description != nullptr ? description : "Unknown");
        }
        return nullptr;
    case DUN_SETTING_HashFunction:
        if (dun_settings_hash_function_to_algorithm(v) == DUN_SETTINGS_NO_SIGNATURE) return verify_fail("Unknown hash function.");
        return nullptr;
    case DUN_SETTING_BLOBTag:
        return within(v, 0, 2) ? nullptr : verify_fail("Unknown BLOB tag algorithm.");
    case DUN_SETTING_ReferenceCounting_:
        return within(v, 0, 1) ? nullptr : verify_fail("Unknown reference counting mode.");
    case DUN_SETTING_BitmapRunsPerCycle_:
        if (!within(v, 1, 16)) return verify_fail("Bitmap runs per cycle must be between 1 and %ld.", 16l);
        if (v > 1 && value(DUN_SETTING_BitmapCompressionFunction_) == 0) {
            return verify_fail("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
        }
        return nullptr;
    case DUN_SETTING_BitmapSetBitCount_:
        return within(v, 1, 10) ? nullptr : verify_fail("Bitmap set bit count must be between 1 and %ld.", 10l);
    case DUN_SETTING_BitmapCompressionFunction_:
        return v != 11 ? nullptr : verify_fail("Unknown bitmap compression function.");
    case DUN_SETTING_IndexCacheMode:
        return within(v, 0, 4) ? nullptr : verify_fail("Unknown index cache mode.");
    case DUN_SETTING_IndexCycleMinSplitThreshold_:
        return within(v, 5, 95) ? nullptr
                                : verify_fail("The minimum index cycle split threshold must be betweeen %ld and %ld.", 5l, 95l);
    case DUN_SETTING_IndexCycleMaxSplitThreshold_:
        if (v < value(DUN_SETTING_IndexCycleMinSplitThreshold_)) {
            return verify_fail("The maximum index cycle split threshold must be greater or equal to the\nminimum split "
                        "threshold.");
        }
        return within(v, 5, 95) ? nullptr
                                : verify_fail("The maximum index cycle split threshold must be between %ld and %ld.", 5l, 95l);
    case DUN_SETTING_IndexCycleWriteCacheSize_:
        if (v < 1024) return verify_fail("The index cycle write cache must be at least %s.", SizeText(1024).c_str());
        if (v > 524288) return verify_fail("The index cycle write cache must be less than or equal to %s.", SizeText(524288).c_str());
        return nullptr;
    case DUN_SETTING_IndexMaxSize: {
        const int64_t cycle = value(DUN_SETTING_IndexCycleSize_);
        if (!within(cycle, kIndexCycleUnit, 536870912)) {
            return verify_fail("The index cycle size must be at least %s and no more than %s.", SizeText(kIndexCycleUnit).c_str(),
                        SizeText(536870912).c_str());
        }
        if (v == 0) return nullptr;
        if (v < kIndexCycleUnit) return verify_fail("The maximum index size must be at least %s.", SizeText(kIndexCycleUnit).c_str());
        if (value(DUN_SETTING_DuplicateThreshold) != 0) {
            return verify_fail("You cannot use both a maximum index size and enable blocklet duplication.");
        }
        if (v % cycle != 0) return verify_fail("The maximum index size must be a multiple of %s.", SizeText(cycle).c_str());
        return nullptr;
    }
    case DUN_SETTING_IndexSiftMethod_:
        return within(v, 1, 6) ? nullptr : verify_fail("Unknown index sift method.");
    case DUN_SETTING_IndexSiftStrength_:
        return within(v, 1, 100) ? nullptr : verify_fail("The index sift strength must be between %ld and %ld.", 1l, 100l);
    case DUN_SETTING_ClusterBodySize:
        if (v < 2 * value(DUN_SETTING_MaximumBlockletLength)) {
            return verify_fail("Average cluster body size must be at least twice the maximum blocklet length.");
        }
        if (v > 104857600) return verify_fail("Cluster body size must be less than or equal to %s.", SizeText(104857600).c_str());
        return nullptr;
    case DUN_SETTING_ClusterFatBlockletPercent_:
        return within(v, 50, 100) ? nullptr : verify_fail("Cluster fat blocklet percent must be between %ld and %ld.", 50l, 100l);
    case DUN_SETTING_ClusterHeaderCacheSize:
        return v >= 1048576 ? nullptr
                            : verify_fail("The cluster header cache size must be at least %s.", SizeText(1048576).c_str());
    case DUN_SETTING_ClusterBodyCacheSize:
    case DUN_SETTING_ClusterQueueSize: {
        const int64_t minimum = 2 * value(DUN_SETTING_ClusterBodySize);
        if (v >= minimum) return nullptr;
        return verify_fail(id == DUN_SETTING_ClusterBodyCacheSize ? "The cluster body cache size must be at least %s."
                                                            : "The cluster queue size must be at least %s.",
                    SizeText(minimum).c_str());
    }
    case DUN_SETTING_ClusterQueueThreadCount:
    case DUN_SETTING_RetrieveQueueThreadCount:
        return within(v, 1, 128) ? nullptr
                                 : verify_fail("The number of cluster queue write threads must be between 1 and %ld.", 128l);
    case DUN_SETTING_ClusterTreeFurcation:
        return within(v, 1, 65536) ? nullptr : verify_fail("Cluster tree furcation must be between 1 and %ld.", 65536l);
    case DUN_SETTING_ClusterTreeDepth: {
        if (!within(v, 1, 10)) return verify_fail("Cluster tree depth must be between 1 and %ld.", 10l);
        int64_t capacity = 0;
        const int64_t clusters = value(DUN_SETTING_MaxClusterCount);
        if (!tree_holds(value(DUN_SETTING_ClusterTreeFurcation), v, clusters, &capacity)) {
            return verify_fail("The cluster tree depth and furcation do not create a large enough tree (%ld) to\nhold the "
                        "maximum number of clusters (%ld).",
                        static_cast<long>(capacity), static_cast<long>(clusters));
        }
        return nullptr;
    }
    case DUN_SETTING_RetrieveMaxGapSize: {
        const int64_t low = value(DUN_SETTING_OptimumBlockTransferSize);
        const int64_t high = value(DUN_SETTING_ClusterBodySize);
        if (within(v, low, high)) return nullptr;
        return verify_fail("The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%ld), and "
                    "a maximum value of ClusterBodySize (%s).",
                    static_cast<long>(low), SizeText(high).c_str());
    }
    case DUN_SETTING_DeleteBufferSize_:
        return v >= 1 ? nullptr : verify_fail("The delete buffer size must be at least %s.", SizeText(1).c_str());
    case DUN_SETTING_VerifyBufferSize_:
        return v >= 1 ? nullptr : verify_fail("The verify buffer size must be at least %s.", SizeText(1).c_str());
    case DUN_SETTING_BlockletBufferSize:
        return v >= 1 ? nullptr : verify_fail("The blocklet buffer size must be at least %s.", SizeText(1).c_str());
    case DUN_SETTING_RetrieveBufferSize:
    case DUN_SETTING_RetrieveStreamBufferSize: {
        const int64_t minimum = dun_settings_get_minimum_buffer_size(settings_);
        if (v >= minimum) return nullptr;
        return verify_fail(id == DUN_SETTING_RetrieveBufferSize ? "The retrieve buffer size must be at least %s."
                                                          : "The retrieve stream buffer size must be at least %s.",
                    SizeText(minimum).c_str());
    }
    case DUN_SETTING_StoreBufferSize: {
        const int64_t minimum = std::max<int64_t>(3 * value(DUN_SETTING_MaximumBlockletLength), 102400) +
                                value(DUN_SETTING_OptimumBlockTransferSize);
        return v >= minimum ? nullptr : verify_fail("The store buffer size must be at least %s.", SizeText(minimum).c_str());
    }
    case DUN_SETTING_MaxDisk:
        return v >= 0 ? nullptr : verify_fail("Max disk parameter must be non-negative.");
    case DUN_SETTING_IndexMutexCount_:
        return v >= 1 ? nullptr : verify_fail("Index mutex count must be at least 1.");
    case DUN_SETTING_IndexSweepCount_:
        return v >= 0 ? nullptr : verify_fail("Index sweep count must be non-negative (zero disables).");
    case DUN_SETTING_IndexSweepDelay_:
        return v >= 0 ? nullptr : verify_fail("Index sweep delay must be non-negative.");
    case DUN_SETTING_DuplicateThreshold:
        return v == 0 || within(v, 2, 1000000000) ? nullptr
                                                   : verify_fail("Duplicate threshold must be between 2 and %ld.", 1000000000l);
    case DUN_SETTING_DeduplicateThreshold: {
        if (v == 0) return nullptr;
        const int64_t duplicate = value(DUN_SETTING_DuplicateThreshold);
        if (duplicate == 0) return verify_fail("Deduplicate threshold must be disabled if duplicate threshold is.");
        if (v >= duplicate) return verify_fail("Deduplicate threshold must be less than duplicate threshold.");
        if (v < 0) return verify_fail("Deduplicate threshold must be at least 1.");
        return nullptr;
    }
    case DUN_SETTING_BlockletTenureThreshold_:
        return within(v, 1, kU32Max) ? nullptr : verify_fail("Blocklet tenure threshold must be between 1 and %ld.", kU32Max);
    case DUN_SETTING_PoolType_:
        return within(v, 0, 1) ? nullptr : verify_fail("Unknown pool type.");
    case DUN_SETTING_DirectIO:
        return within(v, 0, 1) ? nullptr : verify_fail("Unknown Direct I/O mode.");
    case DUN_SETTING_OptimumBlockTransferSize: {
        errstack_t *error = dun_check_block_size(v);
        if (error != nullptr) {
            es_push(error, "Optimum block transfer size is not valid.");
            es_set_code(error, DUN_ERROR_SETTING);
        }
        return error;
    }
    case DUN_SETTING_ClusterTableReuseClusters_:
        return within(v, 0, 1) ? nullptr : verify_fail("Unknown cluster reuse setting.");
    case DUN_SETTING_BLOBTenureThreshold_:
        return within(v, 1, kU32Max) ? nullptr : verify_fail("BLOB tenure threshold must be between 1 and %ld.", kU32Max);
    case DUN_SETTING_MaxClusterCount:
        return within(v, 1, kU32Max) ? nullptr : verify_fail("Max cluster count must be between 1 and %ld.", kU32Max);
    case DUN_SETTING_ClusterAllocateLowThreshold:
    case DUN_SETTING_ClusterAllocateHighThreshold: {
        if (v == 0) return nullptr;
        errstack_t *error = verify_fail(id == DUN_SETTING_ClusterAllocateLowThreshold ? "Internal reference #67EEC50D."
                                                                                : "Internal reference #AC90DAA6.");
        es_push(error, "Cluster allocation is not supported by this build.");
        return error;
    }
    case DUN_SETTING_AutomaticRepopulateIndex_:
        return within(v, 0, 1) ? nullptr
                               : verify_fail("Automatic repopulate index must be either 0 (disabled) or 1 (enabled).");
    case DUN_SETTING_ReplicateSourceBufferSize: {
        const int64_t retrieve = value(DUN_SETTING_RetrieveStreamBufferSize);
        if (v < retrieve + 10485760) {
            return verify_fail("The replicate source buffer size must be at least %s greater than the retrieve stream buffer "
                        "size which is %s.",
                        SizeText(10485760).c_str(), SizeText(retrieve).c_str());
        }
        if (v < 10653696) return verify_fail("The replicate source buffer size must be at least %s.", SizeText(10653696).c_str());
        return nullptr;
    }
    case DUN_SETTING_ReplicateTargetBufferSize:
        return v >= 10485760 ? nullptr
                             : verify_fail("The replicate target buffer size must be at least %s.", SizeText(10485760).c_str());
    case DUN_SETTING_ClusterCacheAgingAlgorithm_:
        return within(v, 0, 1) ? nullptr : verify_fail("Invalid cache algorithm, must be \"%s\" or \"%s\".", "LRU", "LFU");
    case DUN_SETTING_ClusterRunSize:
    case DUN_SETTING_MaxClusterRunSize:
        return v == 0 ? nullptr
                      : verify_fail("Cluster blocklet runs are not supported. Cannot open a dunmere that has the ClusterRunSize "
                             "setting enabled or MaxClusterRunSize greater than zero.");
    case DUN_SETTING_VerifyThreadCount:
        return within(v, 1, 32) ? nullptr : verify_fail("Verify thread count must be between 1 and %ld.", 32l);
    case DUN_SETTING_BLOBIndexBplusNodeSize_:
        return within(v, 1024, 1073741824) ? nullptr
                                           : verify_fail("The %s B+ node size must be between %ld and %s.", "BLOB index", 1024l,
                                                  SizeText(1073741824).c_str());
    case DUN_SETTING_BLOBIndexBplusInternalCacheSize_:
        return within(v, 10, kU32Max)
                   ? nullptr
                   : verify_fail("The %s B+ tree internal node cache size must be at least %ld and no more than %ld.",
                          "BLOB index", 10l, kU32Max);
    case DUN_SETTING_BLOBIndexBplusLeafCacheSize_:
        return within(v, 3, kU32Max)
                   ? nullptr
                   : verify_fail("The %s B+ tree leaf node cache size must be at least %ld and no more than %ld.", "BLOB index",
                          3l, kU32Max);
    case DUN_SETTING_BLOBIndexDataBlockSize_:
        return within(v, 256, 1073741824) && v % 4 == 0
                   ? nullptr
                   : verify_fail("The %s strand data block size must be between %ld and %s, and a multiple of 4.", "BLOB index",
                          256l, SizeText(1073741824).c_str());
    case DUN_SETTING_IndexCompactTarget_:
        return within(v, 85, 95) ? nullptr
                                 : verify_fail("The compact index target size must be at least %ld and no more than %ld.", 85l,
                                        95l);
    case DUN_SETTING_IndexCompactTolerance_:
        if (!within(v, 5, 10)) {
            return verify_fail("The compact index tolerance must be at least %ld and no more than %ld.", 5l, 10l);
        }
        // Each passes its own range, but a compact cycle cannot be filled beyond 100 %.
        return v + value(DUN_SETTING_IndexCompactTarget_) <= 100
                   ? nullptr
                   : verify_fail("The compact index target size plus its tolerance must be no more than 100%%.");
    case DUN_SETTING_IndexMinSize: {
        if (v < kIndexCycleUnit) return verify_fail("The minimum index size must be at least %s.", SizeText(kIndexCycleUnit).c_str());
        const int64_t maximum = value(DUN_SETTING_IndexMaxSize);
        if (maximum != 0 && v > maximum) {
            return verify_fail("The minimum index size must be less than or equal to the maximum index\nsize.");
        }
        // A cycle size of 0 passes its own rule; no size is a multiple of it.
        const int64_t cycle = value(DUN_SETTING_IndexCycleSize_);
        if (cycle <= 0 || v % cycle != 0) {
            return verify_fail("The minimum index size must be a multiple of %s.", SizeText(cycle).c_str());
        }
        return nullptr;
    }
    case DUN_SETTING_IndexLoadBackground:
        return within(v, 0, 1) ? nullptr : verify_fail("Unknown index load background setting.");
    case DUN_SETTING_ClusterHeaderFileCount:
    case DUN_SETTING_IndexFileCount:
        return within(v, 1, 255)
                   ? nullptr
                   : verify_fail("The cluster header and index file count must be at least %ld and no more than %ld.", 1l, 255l);
    case DUN_SETTING_ClusterHeaderFileGrowth:
    case DUN_SETTING_IndexFileGrowth:
    case DUN_SETTING_ClusterHeaderIndexFileGrowth:
        return v >= 0 ? nullptr
                      : verify_fail("The cluster header and index file growth must be at least %ld and no more than %ld.", 0l,
                             kI64Max);
    case DUN_SETTING_IndexDiskCache:
        return within(v, 0, 1) ? nullptr : verify_fail("Unknown index disk cache setting.");
    case DUN_SETTING_JournalFileSize_:
        return within(v, 10240, 1048576)
                   ? nullptr
                   : verify_fail("The journal file size must be at least %ld and no more than %ld.", 10240l, 1048576l);
    case DUN_SETTING_BitmapSize_:
        return v == 0 || within(v, 1024, 536870912)
                   ? nullptr
                   : verify_fail("The index cycle bitmap size must be at least %ld and no more than %ld, or \"Disabled\".",
                          1024l, 536870912l);
    case DUN_SETTING_MinimumFilterBlockletLength: {
        if (v < 0) return verify_fail("The minimum filter blocklet length must be at least 1.");
        const int64_t maximum = value(DUN_SETTING_MaximumBlockletLength);
        if (v > maximum) {
            return verify_fail("The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet length "
                        "(%s).",
                        SizeText(maximum).c_str());
        }
        return nullptr;
    }
    case DUN_SETTING_DisabledFilters:
    case DUN_SETTING_BLOBHeaderVersion_:
    case DUN_SETTING_FilterScanWindow:
    case DUN_SETTING_SharedMemoryModificationCheck:
        return nullptr;
    case DUN_SETTING_ClusterAllocateBatchCount_:
        return within(v, 1, 128)
                   ? nullptr
                   : verify_fail("The cluster allocate batch count must be at least %ld and no more than %ld.", 1l, 128l);
    case DUN_SETTING_IndexCycleSize_:
        return v % kIndexCycleUnit == 0
                   ? nullptr
                   : verify_fail("The index cycle size must be a multiple of %s.", SizeText(kIndexCycleUnit).c_str());
    case DUN_SETTING_ClusterTableBlockSize:
        return within(v, 17, 262144) ? nullptr
                                     : verify_fail("The cluster table block size must be at least %ld bytes and less than %s.",
                                            17l, SizeText(262145).c_str());
    case DUN_SETTING_ClusterTableFlushPercent_:
        return within(v, 1, 100) ? nullptr
                                 : verify_fail("The cluster table flush percentage must be at least %ld%% and less than or "
                                        "equal to %ld%%.",
                                        1l, 100l);
    case DUN_SETTING_ClusterTableCacheSize_: {
        if (v < 1024) {
            return verify_fail("The cluster table cache size must be at least %ld bytes and less than %s.", 1024l,
                        SizeText(INT64_C(8192) << 50).c_str());
        }
        const int64_t block = value(DUN_SETTING_ClusterTableBlockSize);
        if (v / 2 < block) {
            return verify_fail("The cluster table cache size must be at least twice the cluster table block size, which is %s.",
                        SizeText(block).c_str());
        }
        return nullptr;
    }
    case DUN_SETTING_ClusterTableReuseThreshold_: {
        if (!within(v, 1, 2097024)) {
            return verify_fail("The cluster table reuse threshold must be at least %ld and less than or equal to %ld.", 1l,
                        2097024l);
        }
        const int64_t block = std::min<int64_t>(value(DUN_SETTING_ClusterTableBlockSize), 262144);
        const int64_t clusters = (block - 16) * 8;
        if (v > clusters) {
            return verify_fail("The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
                        "clusters), which is %lu.",
                        static_cast<unsigned long>(clusters < 0 ? 0 : clusters));
        }
        return nullptr;
    }
    case DUN_SETTING_IndexFileCyclesPerRun:
    case DUN_SETTING_ClusterHeaderFileBlocksPerRun:
        return files_per_run(id);
    case DUN_SETTING_BlockletIndexFrequency:
        if (!within(v, 1, 256)) {
            return verify_fail("The blocklet index frequency must be at least %ld and less than or equal to %ld.", 1l, 256l);
        }
        return (v & (v - 1)) == 0 ? nullptr : verify_fail("The blocklet index frequency must be a power of 2.");
    case DUN_SETTING_BLOBStoresFullHash:
        return within(v, 0, 1) ? nullptr
                               : verify_fail("Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash.");
    case DUN_SETTING_BLOBBudgetOperations:
        return v < 0 ? verify_fail("The BLOB budget mask has invalid bits set.")
                     : dun_blob_budget_check_mask(static_cast<uint64_t>(v));
    case DUN_SETTING_BLOBBudgetWindow:
        return v >= 16384 ? nullptr
                          : verify_fail("The BLOB budget window size must be at least %ld and less than or equal to %ld.",
                                 16384l, kI64Max);
    case DUN_SETTING_BLOBBudgetReadCount:
    case DUN_SETTING_BLOBBudgetWriteCount:
        return v >= -1 ? nullptr
                       : verify_fail("The BLOB budget read and write counts must either be \"Unlimited\", or be at least %ld "
                              "and less than or equal to %ld.",
                              0l, kI64Max);
    case DUN_SETTING_DNP4MenuCount_:
        return within(v, 1, 32768) ? nullptr : verify_fail("The menu count must be between %ld and %ld.", 1l, 32768l);
    case DUN_SETTING_DNP4PendingMenuCount_:
        return within(v, 1, 32) ? nullptr : verify_fail("The pending menu count must be between %ld and %ld.", 1l, 32l);
    case DUN_SETTING_BLOBIndexDataGrowthBlocks_:
        if (v < 0) return verify_fail("BLOB index data growth blocks must not be less than zero, value is %ld.", static_cast<long>(v));
        if (v > kU32Max) {
            return verify_fail("BLOB index data growth blocks must be no more than %ld, value is %ld.", kU32Max,
                        static_cast<long>(v));
        }
        return nullptr;
    case DUN_SETTING_BLOBIndexDataFreeListPrefBlocks_:
        if (v < 0) {
            return verify_fail("BLOB index data free list preferred blocks must not be less than zero, value is %ld.",
                        static_cast<long>(v));
        }
        if (v > kU32Max) {
            return verify_fail("BLOB index data free list preferred blocks must be no more than %ld, value is %ld.", kU32Max,
                        static_cast<long>(v));
        }
        return nullptr;
    case DUN_SETTING_ClusterHeaderVersion_:
        return within(v, 1, 2) ? nullptr : verify_fail("Unsupported cluster header version.");
    case DUN_SETTING_ClusterHeaderBufferSize:
        if (!within(v, 1048576, 1073741824)) {
            return verify_fail("Cluster header buffer size must be between %ld and %ld.", 1048576l, 1073741824l);
        }
        if (v > value(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
            return verify_fail("ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
        }
        return nullptr;
    case DUN_SETTING_ClusterHeaderRatio:
        return within(v, 105, 500) ? nullptr : verify_fail("Cluster header ratio must be between %ld and %ld.", 105l, 500l);
    case DUN_SETTING_ClusterHeaderLowSpaceThreshold:
    case DUN_SETTING_ClusterHeaderCriticalSpaceThreshold:
        return cluster_header_thresholds();
    case DUN_SETTING_ClusterHeaderIndexBufferSize:
        if (v < value(DUN_SETTING_OptimumBlockTransferSize)) {
            return verify_fail("Cluster header index buffer size must not be smaller than the optimum block size.");
        }
        return v <= 104857600 ? nullptr
                              : verify_fail("Cluster header index buffer size must not be greater than %ld.", 104857600l);
    case DUN_SETTING_ClusterHeaderMinimumCapacity:
        if (!within(v, 1048576, 107374182400)) {
            return verify_fail("Cluster header minimum capacity must be between %ld and %ld.", 1048576l, 107374182400l);
        }
        if (v <= value(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
            return verify_fail("ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold "
                        "settings.");
        }
        return nullptr;
    case DUN_SETTING_ClusterHeaderRoundUpSize_:
        return within(v, 512, 2048) ? nullptr
                                    : verify_fail("Cluster header log round up size must be between %ld and %ld.", 512l, 2048l);
    case DUN_SETTING_ClusterHeaderExtraChecking:
        return within(v, 0, 1) ? nullptr
                               : verify_fail("Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking.");
    case DUN_SETTING_ClusterHeaderMinReadSize_:
        return within(v, 0, value(DUN_SETTING_ClusterHeaderBufferSize))
                   ? nullptr
                   : verify_fail("Cluster header min read size must be between 0 and cluster header buffer size.");
    case DUN_SETTING_ClusterHeaderLogRollOverDump_:
        return within(v, 0, 1)
                   ? nullptr
                   : verify_fail("Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\".");
    case DUN_SETTING_StoreMaximumBLOBsToExamine:
        return v >= -1 ? nullptr
                       : verify_fail("StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\"");
    case DUN_SETTING_VerifyBlockletsOnRead_:
        return within(v, 0, 1)
                   ? nullptr
                   : verify_fail("Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\".");
    case DUN_SETTING_CompactClustersBatchCount_:
        return within(v, 1, kU32Max)
                   ? nullptr
                   : verify_fail("CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than %lu.",
                          static_cast<unsigned long>(kU32Max));
    case DUN_SETTING_FilterSkipLength:
        return v <= kU32Max ? nullptr : verify_fail("The must filter skip length must be most %ld.", kU32Max);
    case DUN_SETTING_ReferenceCountVerifyCacheSize:
        return v >= 1048576 ? nullptr
                            : verify_fail("The reference count verify buffer size must be between %ld and %ld.", 1048576l,
                                   kI64Max);
    case DUN_SETTING_CompactThreadCount:
        return within(v, 1, 32) ? nullptr : verify_fail("Compact thread count must be between 1 and %ld.", 32l);
    case DUN_SETTING_ReplicateDeferBlobTreeFlush:
    case DUN_SETTING_StoreBlobReferenceCountsInHeap:
    case DUN_SETTING_UpdateReplicatedBlobReferenceCounts:
    case DUN_SETTING_CompactBlockletsWithSuspectReferences:
    case DUN_SETTING_FileAffinities:
    case DUN_SETTING_BLOBBudgetReplication:
    case DUN_SETTING_ClusterCacheIndexMode:
        return within(v, 0, 1) ? nullptr
                               : verify_fail("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", name);
    case DUN_SETTING_ClusterBodyQuarantineQuota:
        return static_cast<uint64_t>(v) <= 109951162777600ull
                   ? nullptr
                   : verify_fail("ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
                          SizeText(109951162777600).c_str());
    case DUN_SETTING_StoreCompactClusters:
        return v != 1 || value(DUN_SETTING_ClusterTableReuseClusters_) == 1
                   ? nullptr
                   : verify_fail("StoreCompactClusters cannot be enabled with cluster reuse disabled.");
    case DUN_SETTING_WorkQueueThreadCount:
        return v >= 1 ? nullptr : verify_fail("The number of work queue threads must be between 1 and %ld.", kI64Max);
    case DUN_SETTING_WorkQueueThrottlePercent:
        return within(v, 0, 100) ? nullptr : verify_fail("Work queue throttle percent must be between %ld and %ld.", 0l, 100l);
    case DUN_SETTING_ScrubTypes:
        return v < 0 ? verify_fail("The verify scrub type is invalid.") : dun_verify_scrub_types_check(static_cast<uint64_t>(v));
    case DUN_SETTING_ScrubInterval:
        return within(v, 1, kU32Max) ? nullptr
                                     : verify_fail("Verify scrub clusters interval must be between %ld and %ld.", 1l, kU32Max);
    case DUN_SETTING_RetrieveStreamRequestLimit:
        return v >= 0 ? nullptr : verify_fail("RetrieveStreamRequestLimit must be a non-negative value.");
    case DUN_SETTING_VerifyBLOBsThreadCount:
        return v >= 0 ? nullptr : verify_fail("Verify BLOBs thread count must be between %ld and %ld.", 0l, kI64Max);
    case DUN_SETTING_VerifyBLOBsBatchSize:
        return v >= 1 ? nullptr : verify_fail("Verify BLOBs batch size must be between %ld and %ld.", 1l, kI64Max);
    case DUN_SETTING_BLOBTreeMaximumSubTrees:
        return within(v, 1, kU32Max) ? nullptr : verify_fail("%s must be a value between %ld and %ld.", name, 1l, kU32Max);
    case DUN_SETTING_RetrieveStreamNetworkBufferSize:
        return v >= -1 ? nullptr : verify_fail("RetrieveStreamNetworkBufferSize must be a non-negative value.");
    case DUN_SETTING_DeferredBLOBStitchCount:
        return v >= 0 ? nullptr : verify_fail("DeferredBLOBStitchCount must be a positive value or \"Disabled\".");
    case DUN_SETTING_DeferredBLOBStitchSources:
        return v >= 0 ? nullptr : verify_fail("DeferredBLOBStitchSources must be a positive value or \"Disabled\".");
    case DUN_SETTING_VerifyReferencesOnlineBatchSize:
        return v >= 1 ? nullptr : verify_fail("Verify references online batch size must be greater than 0.");
    case DUN_SETTING_VerifyBlockletsThreadCount:
        return v >= 1 ? nullptr : verify_fail("VerifyBlockletsThreadCount must be between %ld and %ld.", 1l, kI64Max);
    case DUN_SETTING_ClusterQueueMaxHeaderAppendBatch:
        return within(v, 1, kU32Max) ? nullptr
                                     : verify_fail("ClusterQueueMaxHeaderAppendBatch must be between %ld and %ld.", 1l, kU32Max);
    case DUN_SETTING_CachedBLOBStitchSources:
        return v >= 0 ? nullptr : verify_fail("CachedBLOBStitchSources must be a positive value or \"Disabled\".");
    case DUN_SETTING_BLOBTreeRepairBatchBlocks: {
        // A block size of 0 breaks its own rule; it must not divide here.
        const int64_t block = value(DUN_SETTING_BLOBIndexDataBlockSize_);
        const int64_t limit = block > 0 ? kU32Max / block : 0;
        return within(v, 1, limit) ? nullptr : verify_fail("%s must be a value between %ld and %ld.", name, 1l, static_cast<long>(limit));
    }
    case DUN_SETTING_S3RequestTimeout:
        return v >= 1 ? nullptr : verify_fail("S3RequestTimeout value %ld, must be greater than 0.", static_cast<long>(v));
    case DUN_SETTING_S3RequestRetryCount:
        return v >= -1 ? nullptr : verify_fail("S3RequestRetryCount must be a non-negative value or \"Infinite\".");
    case DUN_SETTING_ClusterHeaderBaseRewriteRatio:
        return within(v, 1, 1000) ? nullptr
                                  : verify_fail("Cluster header log base rewrite ratio must be between %ld and %ld.", 1l, 1000l);
    case DUN_SETTING_ClusterHeaderLowSpaceGrades:
        return within(v, 1, 10) ? nullptr
                                : verify_fail("Cluster header log low space grades must be between %ld and %ld.", 1l, 10l);
    case DUN_SETTING_ClusterBodyQuarantineEventsLimit:
        return v >= -1 ? nullptr
                       : verify_fail("ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\".");
    case DUN_SETTING_LiberateClusterCount:
        return v >= 1 ? nullptr : verify_fail("Liberate cluster count must be a positive integer.");
    case DUN_SETTING_BlobTreeDefragThreadCount:
        return v >= 1 ? nullptr : verify_fail("BLOB tree defragmentation thread count must be a positive integer.");
    case DUN_SETTING_LiberateFlushCount:
        return v >= 1 ? nullptr : verify_fail("Liberate flush count must be a positive integer.");
    case DUN_SETTING_LiberateBLOBBufferSize:
        return v >= 0 ? nullptr : verify_fail("Liberate BLOB buffer size must be a positive integer or \"Disabled\".");
    default:
        TRM_FAIL("Missing setting in dun_settings_verify()!\nMissing setting is %s, value is %ld.", name,
                 static_cast<long>(v));
        return nullptr;
    }
}

}  // namespace

errstack_t *dun_settings_check_blocklet_lengths(const dun_settings_t *settings, uint64_t id) {
    Rules rules(settings);
    const int64_t parser = rules.value(DUN_SETTING_BlockletParser);
    if (parser != BP_KEY_VEZA5 && parser != BP_KEY_MD5) {
        errstack_t *error = verify_fail("Internal reference #E76FAF86.");
        es_push(error, "Unknown blocklet parser.");
        return error;
    }
    const int64_t minimum = rules.value(DUN_SETTING_MinimumBlockletLength);
    const int64_t mean = rules.value(DUN_SETTING_MeanBlockletLength);
    const int64_t maximum = rules.value(DUN_SETTING_MaximumBlockletLength);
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
            return verify_fail("The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and the "
                        "minimum distance between the mean and the minimum\nblocklet lengths must be %s bytes.",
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
    return Rules(settings).verify(id);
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
    const uint64_t id = DUN_SETTING_BLOBTreeMaximumSubTrees;
    const int64_t now = dun_settings_get_integer(current, id);
    const int64_t next = dun_settings_get_integer(proposed, id);
    const char *name = dun_settings_get_name(id);
    if (next > kU32Max) return verify_fail("%s must be a value between %ld and %ld.", name, static_cast<long>(now), kU32Max);
    if (next < now) return verify_fail("%s is currently set to %ld. It cannot be set lower than this.", name, static_cast<long>(now));
    return nullptr;
}
