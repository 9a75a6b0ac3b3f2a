// The rules that setting values must follow, with the messages that name the broken rule.
// The rule column of each setting's row (dun_settings_rows.h) says how its value is tested: not
// at all, against a range with the message that names it, or by a rule of its own, defined
// here, where the test is more than a range (other settings, a registry, several steps). The
// settings file reader takes the newest value of each enumeration from the same rows.
#include <inttypes.h>
#include <stdarg.h>

#include <algorithm>
#include <string.h>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_forms.h"
#include "dunmere/lib/dun_settings_private.h"
#include "dunmere/lib/dun_verify_scrub_types.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_bitmap_compress.h"
#include "lib_trelmoor_c/trm_file_path.h"

namespace {
// Nested, so that these generic names stay apart from other files' in a unity build.
namespace settings_rules {

// These limits are int64_t, like the setting values they meet, so comparisons and divisions stay
// in signed 64-bit arithmetic and a negative setting is not turned into a huge unsigned number.
constexpr int64_t kU32Max = 4294967295;
constexpr int64_t kI64Max = INT64_MAX;
// 512 KiB. It is both the step that an index cycle size must be a multiple of and the smallest
// index size that index_min_size and index_max_size accept, apart from the 0 that the latter lets
// through.
constexpr int64_t kIndexCycleUnit = 524288;

// A size in the settings vocabulary ("512K"); the text lives as long as the object.
class SizeText {
public:
    // The text is written into the object's own buffer, so an object made inside a call's argument
    // list lasts until the whole call has returned. Keeping the c_str() pointer beyond that
    // statement would leave it dangling.
    explicit SizeText(int64_t value) { misc_size_exact_text(value, buffer_); }
    const char *c_str() const { return buffer_; }

private:
    char buffer_[MISC_TEXT_SIZE];
};

// The format attribute lets the compiler check calls that pass a literal. Messages that come from
// the table are not literals where they are used, so messages_fit checks those instead.
errstack_t *verify_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
errstack_t *verify_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *error = es_vcreate(DUN_ERROR_SETTING, format, args);
    va_end(args);
    return error;
}

bool within(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// Gives the stored value whether or not it has passed its own rule. A rule that looks at another
// setting must therefore cope with zero, negative or huge values there, which is why the
// saturating helpers and the guards before divisions are used.
int64_t setting(const dun_settings_t *settings, uint64_t id) { return dun_settings_get_integer(settings, id); }

// The capacity of a cluster tree, saturating where the product would overflow.
bool tree_holds(int64_t furcation, int64_t depth, int64_t clusters, int64_t *capacity) {
    // Multiplies by the furcation once per level: furcation 1024 and depth 3 give 1073741824
    // clusters. With depth 7 the product would be 2^70, so the seventh multiplication overflows,
    // the capacity is reported as INT64_MAX, and the tree counts as large enough for a count that
    // fits in 64 bits.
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

errstack_t *blocklet_parser(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // The range test must come before the cast. Without it 4294967297 would be cut to 1 and looked
    // up as key 1.
    if (v < 0 || v > UINT32_MAX || blocklet_parser_find_by_key(static_cast<uint32_t>(v)) == nullptr) {
        errstack_t *error = verify_fail("Internal reference #C46A19EC.");
        es_push(error, "Unknown blocklet parser.");
        return error;
    }
    return nullptr;
}

errstack_t *compression_function(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // As with the parser key, the value must fit in 32 bits before it is narrowed, both here and
    // for the description below. A value that doesn't fit is reported as "Unknown", as is one that
    // has no description, so a null pointer is not handed to %s.
    if (v >= 0 && v <= UINT32_MAX && compress_type_is_usable(static_cast<uint32_t>(v))) return nullptr;
    const char *description = v >= 0 && v <= UINT32_MAX ? compress_type_description(static_cast<uint32_t>(v)) : nullptr;
    return verify_fail("Unsupported compression function \"%s\".", description != nullptr ? description : "Unknown");
}

errstack_t *hash_function(const dun_settings_t *settings, uint64_t id, const char *) {
    // The mapping to an algorithm decides which values exist: one that maps to
    // DUN_SETTINGS_NO_SIGNATURE is refused, so there is no list of hash functions to keep in step
    // here.
    if (dun_settings_hash_function_to_algorithm(setting(settings, id)) != DUN_SETTINGS_NO_SIGNATURE) return nullptr;
    return verify_fail("Unknown hash function.");
}

errstack_t *bitmap_runs_per_cycle(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 16)) return verify_fail("Bitmap runs per cycle must be between 1 and %ld.", 16l);
    // A single run passes with any compression function; from 2 to 16 runs the function must be
    // nonzero.
    if (v > 1 && setting(settings, DUN_SETTING_BitmapCompressionFunction_) == 0) {
        return verify_fail("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
    }
    return nullptr;
}

errstack_t *bitmap_compression_function(const dun_settings_t *settings, uint64_t id, const char *) {
    return setting(settings, id) != 11 ? nullptr : verify_fail("Unknown bitmap compression function.");
}

errstack_t *index_cycle_max_split(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // The comparison with the minimum threshold comes before the fixed range, so it decides the
    // message when both fail: 3 with a minimum of 5 is reported as below the minimum, not as
    // outside 5 to 95.
    if (v < setting(settings, DUN_SETTING_IndexCycleMinSplitThreshold_)) {
        return verify_fail("The maximum index cycle split threshold must be greater or equal to the\nminimum split "
                           "threshold.");
    }
    return within(v, 5, 95) ? nullptr
                            : verify_fail("The maximum index cycle split threshold must be between %ld and %ld.", 5l, 95l);
}

errstack_t *index_max_size(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    const int64_t cycle = setting(settings, DUN_SETTING_IndexCycleSize_);
    // Checks another setting first, because index_cycle_size tests only that the cycle is a
    // multiple of the unit. It runs even when the maximum is 0, so a bad cycle size is reported
    // through this setting, and it also keeps a zero divisor away from the remainder below.
    if (!within(cycle, kIndexCycleUnit, 536870912)) {
        return verify_fail("The index cycle size must be at least %s and no more than %s.",
                           SizeText(kIndexCycleUnit).c_str(), SizeText(536870912).c_str());
    }
    // 0 means that there is no maximum, which index_min_size also relies on. The conflict with
    // blocklet duplication and the multiple-of-cycle test apply only when a maximum is set.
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

errstack_t *cluster_body_size(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // The product saturates because the maximum blocklet length may not have been verified yet. If
    // doubling it wrapped to a negative number, this comparison would let a body size through that
    // is far too small.
    if (v < dun_settings_saturated_product(2, setting(settings, DUN_SETTING_MaximumBlockletLength))) {
        return verify_fail("Average cluster body size must be at least twice the maximum blocklet length.");
    }
    if (v > 104857600) return verify_fail("Cluster body size must be less than or equal to %s.", SizeText(104857600).c_str());
    return nullptr;
}

// Room for two cluster bodies; the row's message names the size.
errstack_t *two_cluster_bodies(const dun_settings_t *settings, uint64_t id, const char *message) {
    // The size worked out here fills the row's message, so that message needs exactly one %s. The
    // row declares this with kSize, which messages_fit then checks. retrieve_buffer works in the
    // same way.
    const int64_t minimum = dun_settings_saturated_product(2, setting(settings, DUN_SETTING_ClusterBodySize));
    if (setting(settings, id) >= minimum) return nullptr;
    return verify_fail(message, SizeText(minimum).c_str());
}

errstack_t *cluster_tree_depth(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // Besides being the rule, this bounds the loop in tree_holds, which runs once per level; the
    // depth must be tested before it is used there.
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

errstack_t *retrieve_max_gap(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t low = setting(settings, DUN_SETTING_OptimumBlockTransferSize);
    const int64_t high = setting(settings, DUN_SETTING_ClusterBodySize);
    // Both ends are settings and both are included. If the transfer size is larger than the
    // cluster body size the range is empty, and no gap passes until one of those two is changed.
    if (within(setting(settings, id), low, high)) return nullptr;
    return verify_fail("The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%ld), and "
                       "a maximum value of ClusterBodySize (%s).",
                       static_cast<long>(low), SizeText(high).c_str());
}

// Room for a retrieve's buffer; the row's message names the size.
errstack_t *retrieve_buffer(const dun_settings_t *settings, uint64_t id, const char *message) {
    const int64_t minimum = dun_settings_get_minimum_buffer_size(settings);
    if (setting(settings, id) >= minimum) return nullptr;
    return verify_fail(message, SizeText(minimum).c_str());
}

errstack_t *store_buffer(const dun_settings_t *settings, uint64_t id, const char *) {
    // The minimum is the larger of three maximum-length blocklets and 102400, plus one transfer
    // block. With blocklets up to 16384 and a transfer size of 262144, 49152 gives way to 102400
    // and the minimum is 364544; with blocklets up to 65536 it is 196608 + 262144 = 458752.
    const int64_t blocklets = dun_settings_saturated_product(3, setting(settings, DUN_SETTING_MaximumBlockletLength));
    const int64_t minimum = dun_settings_saturated_sum(std::max<int64_t>(blocklets, 102400),
                                                       setting(settings, DUN_SETTING_OptimumBlockTransferSize));
    if (setting(settings, id) >= minimum) return nullptr;
    return verify_fail("The store buffer size must be at least %s.", SizeText(minimum).c_str());
}

errstack_t *deduplicate_threshold(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // 0 (disabled) passes whatever the duplicate threshold is. After that the order picks the
    // message: a disabled duplicate threshold has to be caught before the comparison, or a
    // threshold of 5 would be told to be less than 0.
    if (v == 0) return nullptr;
    const int64_t duplicate = setting(settings, DUN_SETTING_DuplicateThreshold);
    if (duplicate == 0) return verify_fail("Deduplicate threshold must be disabled if duplicate threshold is.");
    if (v >= duplicate) return verify_fail("Deduplicate threshold must be less than duplicate threshold.");
    if (v < 0) return verify_fail("Deduplicate threshold must be at least 1.");
    return nullptr;
}

errstack_t *optimum_block_transfer(const dun_settings_t *settings, uint64_t id, const char *) {
    // The block size check is shared, so its error comes with a code and text of its own. The
    // setting's message is pushed on top and the code replaced, so that callers see
    // DUN_ERROR_SETTING as they do for the other rules.
    errstack_t *error = dun_check_block_size(setting(settings, id));
    if (error != nullptr) {
        es_push(error, "Optimum block transfer size is not valid.");
        es_set_code(error, DUN_ERROR_SETTING);
    }
    return error;
}

// Cluster allocation thresholds; the row's message is the site tag.
errstack_t *cluster_allocation(const dun_settings_t *settings, uint64_t id, const char *message) {
    // Only 0 passes. The row's message is a tag and not a format, so it is printed through "%s"; a
    // '%' in it would do no harm.
    if (setting(settings, id) == 0) return nullptr;
    errstack_t *error = verify_fail("%s", message);
    es_push(error, "Cluster allocation is not supported by this build.");
    return error;
}

errstack_t *replicate_source_buffer(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    const int64_t retrieve = setting(settings, DUN_SETTING_RetrieveStreamBufferSize);
    // Two lower bounds apply: 10 MiB more than the retrieve stream buffer, and a fixed 10653696.
    // The fixed one decides when the retrieve buffer is below 167936: with 131072 the sum is
    // 10616832, which passes here but is still refused by the second test.
    if (v < dun_settings_saturated_sum(retrieve, 10485760)) {
        return verify_fail("The replicate source buffer size must be at least %s greater than the retrieve stream buffer "
                           "size which is %s.",
                           SizeText(10485760).c_str(), SizeText(retrieve).c_str());
    }
    if (v < 10653696) return verify_fail("The replicate source buffer size must be at least %s.", SizeText(10653696).c_str());
    return nullptr;
}

errstack_t *blob_index_data_block(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (within(v, 256, 1073741824) && v % 4 == 0) return nullptr;
    return verify_fail("The %s strand data block size must be between %ld and %s, and a multiple of 4.", "BLOB index",
                       256l, SizeText(1073741824).c_str());
}

errstack_t *index_compact_tolerance(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (!within(v, 5, 10)) {
        return verify_fail("The compact index tolerance must be at least %ld and no more than %ld.", 5l, 10l);
    }
    // Each passes its own range, but a compact cycle cannot be filled beyond 100 %.
    if (dun_settings_saturated_sum(v, setting(settings, DUN_SETTING_IndexCompactTarget_)) <= 100) return nullptr;
    return verify_fail("The compact index target size plus its tolerance must be no more than 100%%.");
}

errstack_t *index_min_size(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (v < kIndexCycleUnit) {
        return verify_fail("The minimum index size must be at least %s.", SizeText(kIndexCycleUnit).c_str());
    }
    const int64_t maximum = setting(settings, DUN_SETTING_IndexMaxSize);
    // A maximum of 0 means unlimited, so it must be left out of the comparison; otherwise a
    // positive minimum would be refused whenever no maximum is set.
    if (maximum != 0 && v > maximum) {
        return verify_fail("The minimum index size must be less than or equal to the maximum index\nsize.");
    }
    // A cycle size of 0 passes its own rule; no size is a multiple of it.
    const int64_t cycle = setting(settings, DUN_SETTING_IndexCycleSize_);
    // The test for a cycle of 0 or less has to stay on the left of ||, since it is what stops the
    // remainder from dividing by zero.
    if (cycle <= 0 || v % cycle != 0) {
        return verify_fail("The minimum index size must be a multiple of %s.", SizeText(cycle).c_str());
    }
    return nullptr;
}

errstack_t *minimum_filter_blocklet_length(const dun_settings_t *settings, uint64_t id, const char *) {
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

errstack_t *index_cycle_size(const dun_settings_t *settings, uint64_t id, const char *) {
    // Only divisibility is tested here, so 0 passes. The bounds of the cycle size are tested by
    // index_max_size, and index_min_size guards against 0 itself.
    if (setting(settings, id) % kIndexCycleUnit == 0) return nullptr;
    return verify_fail("The index cycle size must be a multiple of %s.", SizeText(kIndexCycleUnit).c_str());
}

errstack_t *cluster_table_cache(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (v < 1024) {
        return verify_fail("The cluster table cache size must be at least %ld bytes and less than %s.", 1024l,
                           SizeText(INT64_C(8192) << 50).c_str());
    }
    const int64_t block = setting(settings, DUN_SETTING_ClusterTableBlockSize);
    // Halving the cache size instead of doubling the block size gives the same answer without a
    // product that could overflow. With a block of 1024, a cache of 2047 halves to 1023 and is
    // refused, while 2048 passes.
    if (v / 2 < block) {
        return verify_fail("The cluster table cache size must be at least twice the cluster table block size, which is %s.",
                           SizeText(block).c_str());
    }
    return nullptr;
}

errstack_t *cluster_table_reuse_threshold(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 2097024)) {
        return verify_fail("The cluster table reuse threshold must be at least %ld and less than or equal to %ld.", 1l,
                           2097024l);
    }
    // The limit is eight clusters for each byte of a table block after its first 16 bytes, with
    // blocks above 262144 counted as 262144. That gives 8 * (262144 - 16) = 2097024, the same
    // number as the fixed upper bound above; a block of 131072 gives 1048448.
    const int64_t block = std::min<int64_t>(setting(settings, DUN_SETTING_ClusterTableBlockSize), 262144);
    const int64_t clusters = dun_settings_saturated_product(8, dun_settings_saturated_sum(block, -16));
    if (v > clusters) {
        // A block size below 16 makes the count negative. The comparison needs that signed value,
        // but the message prints an unsigned number, so it shows 0 instead of a huge value.
        return verify_fail("The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
                           "clusters), which is %lu.",
                           static_cast<unsigned long>(clusters < 0 ? 0 : clusters));
    }
    return nullptr;
}

// IndexFileCyclesPerRun and ClusterHeaderFileBlocksPerRun: both pairs are tested for either id.
errstack_t *files_per_run(const dun_settings_t *settings, uint64_t id, const char *) {
    // A per-run value other than 1 needs more than one file, so 2 with a file count of 1 is
    // refused. Since both pairs are tested, verifying one setting can fail because of the other
    // pair; only the lower bound further down looks at the setting named by id.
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

errstack_t *blocklet_index_frequency(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1, 256)) {
        return verify_fail("The blocklet index frequency must be at least %ld and less than or equal to %ld.", 1l, 256l);
    }
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only when a
    // single bit was set: 64 & 63 is 0, but 96 & 95 is 64. Zero would pass as well, which is why
    // the range test comes first.
    return (v & (v - 1)) == 0 ? nullptr : verify_fail("The blocklet index frequency must be a power of 2.");
}

errstack_t *blob_budget_operations(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    // A negative value is refused before the cast, which would turn it into a mask with the top
    // bit set. From there on, the blob budget code decides which bits exist.
    return v < 0 ? verify_fail("The BLOB budget mask has invalid bits set.")
                 : dun_blob_budget_check_mask(static_cast<uint64_t>(v));
}

errstack_t *cluster_header_buffer(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (!within(v, 1048576, 1073741824)) {
        return verify_fail("Cluster header buffer size must be between %ld and %ld.", 1048576l, 1073741824l);
    }
    // Together with cluster_header_thresholds and cluster_header_minimum_capacity this keeps an
    // order: the buffer is no larger than the critical threshold, and the critical threshold is
    // below both the low threshold and the minimum capacity. Raising the critical threshold can
    // therefore break the rules of other settings.
    if (v > setting(settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold)) {
        return verify_fail("ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
    }
    return nullptr;
}

// ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold, tested together.
errstack_t *cluster_header_thresholds(const dun_settings_t *settings, uint64_t, const char *) {
    const int64_t low = setting(settings, DUN_SETTING_ClusterHeaderLowSpaceThreshold);
    const int64_t critical = setting(settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold);
    const int64_t round_up = setting(settings, DUN_SETTING_ClusterHeaderRoundUpSize_);
    errstack_t *error = nullptr;
    // The chain reports the first test that fails. The outcome doesn't depend on which of the two
    // thresholds is being verified, so the id is unused, and a bad round up size is reported
    // through them too. The text pushed at the end names the pair, since the first message may be
    // about only one of them.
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

errstack_t *cluster_header_index_buffer(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    if (v < setting(settings, DUN_SETTING_OptimumBlockTransferSize)) {
        return verify_fail("Cluster header index buffer size must not be smaller than the optimum block size.");
    }
    return v <= 104857600 ? nullptr
                          : verify_fail("Cluster header index buffer size must not be greater than %ld.", 104857600l);
}

errstack_t *cluster_header_minimum_capacity(const dun_settings_t *settings, uint64_t id, const char *) {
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

errstack_t *cluster_header_min_read(const dun_settings_t *settings, uint64_t id, const char *) {
    if (within(setting(settings, id), 0, setting(settings, DUN_SETTING_ClusterHeaderBufferSize))) return nullptr;
    return verify_fail("Cluster header min read size must be between 0 and cluster header buffer size.");
}

errstack_t *store_compact_clusters(const dun_settings_t *settings, uint64_t id, const char *) {
    // Only the value 1 needs cluster reuse to be on. Other values pass here without a test of
    // their own range.
    if (setting(settings, id) != 1 || setting(settings, DUN_SETTING_ClusterTableReuseClusters_) == 1) return nullptr;
    return verify_fail("StoreCompactClusters cannot be enabled with cluster reuse disabled.");
}

errstack_t *scrub_types(const dun_settings_t *settings, uint64_t id, const char *) {
    const int64_t v = setting(settings, id);
    return v < 0 ? verify_fail("The verify scrub type is invalid.") : dun_verify_scrub_types_check(static_cast<uint64_t>(v));
}

errstack_t *blob_tree_repair_batch_blocks(const dun_settings_t *settings, uint64_t id, const char *) {
    // A block size of 0 breaks its own rule; it must not divide here.
    const int64_t block = setting(settings, DUN_SETTING_BLOBIndexDataBlockSize_);
    // Keeps the number of blocks times the block size within 32 bits: with blocks of 262144 the
    // limit is 16383, since 16384 of them would be 4294967296. When the block size is 0 or less
    // the limit is 0, so the range 1 to 0 is empty and the value is refused.
    const int64_t limit = block > 0 ? kU32Max / block : 0;
    if (within(setting(settings, id), 1, limit)) return nullptr;
    return verify_fail("%s must be a value between %ld and %ld.", dun_settings_get_name(id), 1l, static_cast<long>(limit));
}

// S3Endpoint, S3Region, S3Bucket and S3ObjectPrefix.
errstack_t *s3_text(const dun_settings_t *settings, uint64_t id, const char *) {
    // An empty text passes for any pool type, so these settings matter only once one is filled in.
    // The same rule serves all of them, and which one was at fault shows in the id and not in the
    // message.
    if (rope_is_empty(dun_settings_get_string_rope(settings, id)) ||
        setting(settings, DUN_SETTING_PoolType_) == DUN_SETTINGS_POOL_S3) {
        return nullptr;
    }
    return verify_fail("S3 settings must not be set unless PoolType is set to \"S3\".");
}

errstack_t *ini_file_path(const dun_settings_t *settings, uint64_t id, const char *) {
    const rope_t *text = dun_settings_get_string_rope(settings, id);
    // The path check receives a plain C string, which ends at the first NUL. The test for an
    // embedded NUL must come first, or only the part before it would be checked. An empty path
    // means that none is set, and it passes.
    if (rope_is_empty(text) || (!rope_contains_nul(text) && pathname_is_valid(rope_get_data(text)))) return nullptr;
    return verify_fail("INIFilePath must be a syntactically valid path to a file.");
}

// ---- The table ----------------------------------------------------------------------------

enum class Kind : uint8_t {
    // Rule::kind starts out with this value, so an array element that the rows don't fill holds it
    // and rows_are_whole stops the build.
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
    // Suits a message worded "less than": a high of 1048575 is printed as the size of 1048576. The
    // row's high must be below INT64_MAX, because 1 is added to it.
    kLowPastHighSize,   // low, the first value above high as a size text
    kName,              // the setting's name
    kNameLowHigh,       // the setting's name, low, high
    kValue,             // the value tested
    kHighValue,         // high, the value tested
    kSize,              // a size text that a rule of its own computes
};

// A rule of its own gets its row's message, where the row has one.
using Check = errstack_t *(*)(const dun_settings_t *settings, uint64_t id, const char *message);

// One entry of the table. Its members are constexpr and have defaults, so the rows are built by
// the functions below and can be examined in static_asserts. The methods return a changed copy,
// which lets a row chain them after range() or at_least().
struct Rule {
    Kind kind = Kind::kMissing;
    int64_t low = 0;
    int64_t high = 0;
    const char *message = nullptr;   // for any value out of range (or below low when `above` is set),
                                     // or what kRule hands its check
    Says says = Says::kNothing;
    const char *above = nullptr;     // for a value above high, where that has a message of its own
    Says above_says = Says::kNothing;
    Check check = nullptr;           // kRule
    // Enumerations: the highest value that any version of this program has given a meaning,
    // and the settings file reader's message for a value above it.
    int64_t newest = -1;
    const char *unknown = nullptr;

    // Without this a value above high gets the ordinary message. With it, the ordinary message
    // serves only values below low, and each text has its own Says and is checked on its own by
    // messages_fit.
    constexpr Rule or_above(const char *text, Says form) const {
        Rule rule = *this;
        rule.above = text;
        rule.above_says = form;
        return rule;
    }
    // Changes only the kind and keeps the limits and messages. Meant to follow a range: after
    // rule() it would replace kRule, and the check would no longer be called.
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
    // Leaves the tested range alone. The newest value may lie above `high`, for values that have a
    // meaning but are not accepted here; names_fit_rules ties both numbers to the enumeration's
    // names.
    constexpr Rule known_up_to(int64_t value, const char *text) const {
        Rule rule = *this;
        rule.newest = value;
        rule.unknown = text;
        return rule;
    }
};

constexpr Rule range(int64_t low, int64_t high, const char *message, Says says = Says::kNothing) {
    Rule rule;
    rule.kind = Kind::kRange;
    rule.low = low;
    rule.high = high;
    rule.message = message;
    rule.says = says;
    return rule;
}

constexpr Rule at_least(int64_t low, const char *message, Says says = Says::kNothing) {
    return range(low, kI64Max, message, says);
}

// There is no lower limit at all, so negative values pass.
constexpr Rule at_most(int64_t high, const char *message, Says says = Says::kNothing) {
    return range(INT64_MIN, high, message, says);
}

// Enabled (1) or Disabled (0).
constexpr Rule switch_of(const char *message, Says says = Says::kNothing) { return range(0, 1, message, says); }

// verify_row hands only the message to the check. `says` is there so that messages_fit can compare
// the text with what the check will print: kSize for a check that passes one size text, kNothing
// for one that passes no arguments.
constexpr Rule rule(Check check, const char *message = nullptr, Says says = Says::kNothing) {
    Rule rule;
    rule.kind = Kind::kRule;
    rule.check = check;
    rule.message = message;
    rule.says = says;
    return rule;
}

constexpr Rule any() {
    Rule rule;
    rule.kind = Kind::kAny;
    return rule;
}

// A deprecated setting has no effect, so its value is not tested.
constexpr Rule unchecked() { return any(); }

// The blocklet lengths' rule is public.
errstack_t *blocklet_lengths(const dun_settings_t *settings, uint64_t id, const char *) {
    return dun_settings_check_blocklet_lengths(settings, id);
}

// These shared messages must be paired with a Says that supplies their conversions in order: this
// one needs kName, the messages with two %ld need kLowHigh, and the one with a single %ld needs
// kHigh. The compiler checks only number against text, so kValue in place of kHigh would build and
// print the wrong number.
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

// The rows are placed by position and looked up by setting id, so their order must be the order of
// the ids. Too many rows do not compile; with too few, the last elements keep kMissing and
// rows_are_whole fails.
constexpr Rule kRules[DUN_SETTINGS_COUNT] = {
#define DUN_SETTINGS_ROW(id, name, status, changeable, value, form, check) check,
#include "dunmere/lib/dun_settings_rows.h"
#undef DUN_SETTINGS_ROW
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
    case kSize: return "s";
    }
    return "?";
}

// Whether a printf format's conversions are those given (numbers as %ld or %lu).
consteval bool conversions_are(const char *format, const char *expected) {
    // Steps through the format and the expected letters together: "between %ld and %ld" against
    // "nn" uses up both and passes. "%%" takes no argument and is skipped. A missing, extra or
    // swapped conversion fails either in the loop or at the final test for leftovers.
    for (; *format != '\0'; ++format) {
        if (*format != '%') continue;
        ++format;
        if (*format == '%') continue;
        // Stays '?' for a conversion that is not %s, %ld or %lu, so a plain %d is refused: it
        // would read an int where a long is passed. A '%' at the very end is refused here too,
        // before the loop could step past the terminator.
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
    for (const Rule &row : kRules) {
        if (row.kind == Kind::kMissing) return false;
        if (row.kind == Kind::kRule && row.check == nullptr) return false;
        if (row.kind != Kind::kRule && row.kind != Kind::kAny && row.message == nullptr) return false;
        // Only a rule of its own computes a size for its message.
        if (row.kind != Kind::kRule && (row.says == kSize || row.above_says == kSize)) return false;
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
    // An empty list of conversions would still allow "%%", and out_of_range prints such a message
    // through "%s", which would show both signs.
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

// An enumeration's names and its rule agree: the names run up to the newest value (a settings
// file with a value past them was written by a newer program), and a text may name exactly the
// values that verification accepts.
consteval bool names_fit_rules() {
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        const dun_settings_text_form_t &form = dun_settings_forms[id];
        if (form.form != dun_settings_form::names) continue;
        const Rule &row = kRules[id];
        if (form.count == 0 || form.accepted == 0 || form.accepted > form.count) return false;
        if (form.other == nullptr || form.refused == nullptr) return false;
        // With first 0, count 5 and accepted 3, newest must be 4 and a plain range must be 0 to 2;
        // values 3 and 4 then have names but are refused. Adding a name therefore means changing
        // known_up_to in the row as well.
        if (row.unknown == nullptr || row.newest != form.first + form.count - 1) return false;
        // Only plain ranges are compared. An enumeration with a rule of its own, or with an extra
        // value beside its range, is held to the newest value alone.
        if (row.kind == Kind::kRange && (row.low != form.first || row.high != form.first + form.accepted - 1)) {
            return false;
        }
    }
    return true;
}

static_assert(rows_are_whole(), "each setting's row has its test");
static_assert(messages_fit(), "a rule's message does not take what its row fills it with");
static_assert(names_fit_rules(), "an enumeration's names do not cover the values its rule accepts");

// ---- Verification -----------------------------------------------------------------------------

// The messages come from the table, whose conversions were checked against their arguments
// when this file compiled (messages_fit).
errstack_t *out_of_range(const Rule &rule, const char *message, Says says, uint64_t id, int64_t value) {
    // The table's messages print numbers with %ld or %lu, so the limits are passed as long. Where
    // long is narrower than int64_t, large limits would be cut short.
    const long low = rule.low;
    const long high = rule.high;
    switch (says) {
    case kNothing:
    case kSize:   // never a range's (rows_are_whole)
        return verify_fail("%s", message);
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
    // The switch has no default, so the compiler can warn about a form without a case. One that
    // did reach this line would let an out of range value pass, because nullptr means success.
    return nullptr;
}

// Returns nullptr when the value passes and an error otherwise. For a range of 1 to 100 that may
// be unlimited, 50 passes the range test and -1 the test after it; 0 gets the ordinary message,
// and 101 gets `above` if the row has one.
errstack_t *verify_row(const dun_settings_t *settings, uint64_t id) {
    const Rule &rule = kRules[id];
    switch (rule.kind) {
    case Kind::kAny: return nullptr;
    case Kind::kRule: return rule.check(settings, id, rule.message);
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
    // Reached only for kMissing, which rows_are_whole already refuses when compiling. Text and
    // integer settings are read through different calls, so each needs its own report.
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

// Returns false, and leaves both outputs untouched, for a setting whose row has no message for
// unknown values. The number and the text come from the same row that verification uses.
bool dun_settings_newest_value(uint64_t id, int64_t *newest, const char **unknown) {
    using namespace settings_rules;
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    if (kRules[id].unknown == nullptr) return false;
    *newest = kRules[id].newest;
    *unknown = kRules[id].unknown;
    return true;
}

// Tests only the setting named by id, but the parser must be one of two known keys first, since
// the largest length depends on it. Once all three lengths pass, the minimum is at least 64, the
// mean at least 128 and the maximum at least 192.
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
        // The mean carries both distance tests: with a minimum of 4096 and a maximum of 16384 it
        // must lie between 4160 and 16320. The saturating sums keep an extreme minimum or maximum
        // from wrapping round and passing. Changing either end can make the mean fail while the
        // changed setting itself passes.
        if (dun_settings_saturated_sum(maximum, -64) < mean) {
            return verify_fail("The maximum blocklet length must be at least %s bytes greater than the mean\nblocklet length.",
                               distance.c_str());
        }
        if (mean < dun_settings_saturated_sum(minimum, 64)) {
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

// For limits that the caller knows only at run time. Both ends are included, and the table is not
// consulted, so the message is this general one and not the row's.
errstack_t *dun_settings_check_range(const dun_settings_t *settings, uint64_t id, int64_t low, int64_t high) {
    using namespace settings_rules;
    const int64_t v = dun_settings_get_integer(settings, id);
    if (within(v, low, high)) return nullptr;
    return verify_fail("%s setting must be between %ld and %ld.", dun_settings_get_name(id), static_cast<long>(low),
                       static_cast<long>(high));
}

errstack_t *dun_settings_verify(const dun_settings_t *settings, uint64_t id) {
    // The settings object is checked before anything is read from it, and the id before it is used
    // as an index into kRules, which has DUN_SETTINGS_COUNT elements.
    dun_settings_check(settings);
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    return settings_rules::verify_row(settings, id);
}

// Goes through the ids in ascending order and stops at the first failure, so later broken settings
// are not reported. The id output may be null; on success it is set to DUN_SETTINGS_COUNT, one
// past the last valid id, and so must not be used as a setting.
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

// Compares the one setting that may grow but not shrink. With 64 in force, 64 to 4294967295 pass
// and 63 is refused. The other settings of the proposed set are not looked at, so this does not
// replace dun_settings_verify_all.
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
