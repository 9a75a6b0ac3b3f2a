// The statistics object: counters, buckets, the statistics file and the operation record.
#include "dunmere/lib/dun_statistics.h"

#include <string.h>
#include <strings.h>

#include <mutex>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_string.h"

namespace {

// The four counters whose movement decides whether dun_statistics_write_file_if_moved writes.
// snapshot[i] in the object belongs to kTracked[i], so the order here must match between taking a
// snapshot and comparing with it.
constexpr uint32_t kTracked[DUN_STATISTICS_TRACKED] = {DUN_STAT_INPUT_BYTES, DUN_STAT_DATA_BYTES, DUN_STAT_DISK,
                                                         DUN_STAT_DELETED_BYTES};
constexpr uint64_t kMiB = 1048576;

// Finds a counter by plain offset into the array, with no range check of its own: callers hand in
// a number that passed valid_number, or one below statistics->count. The pointer must not be kept
// across a load of the file, since growing the array there may move it.
trm_atomic64_t *cell(const dun_statistics_t *statistics, uint32_t number) {
    return static_cast<trm_atomic64_t *>(array_get_data(statistics->counters)) + number;
}

// Counters are kept as unsigned 64-bit atomics but hold signed values; the cast back is what makes
// a counter that went below zero read as negative.
int64_t load(const dun_statistics_t *statistics, uint32_t number) {
    return static_cast<int64_t>(trm_atomic_get64(cell(statistics, number)));
}

// The bound is the built-in number of statistics, not statistics->count. Counters beyond it, which
// a longer file can bring in, are carried along and saved but cannot be reached by number through
// the functions that check with this.
void valid_number(uint32_t number) {
    TRM_ASSERT(number < DUN_STATISTICS_COUNT, "Invalid statistic %d", static_cast<int>(number));
}

// Called after the counters are altered; the flag stays up until a successful write, a file load
// or a clear puts it back to 0.
void mark_changed(dun_statistics_t *statistics) { trm_atomic_set32(&statistics->changed, 1); }

// Sets the statistic's bit in the warned set; true for the one caller that set it.
bool first_warning(dun_statistics_t *statistics, uint32_t number) {
    // The low six bits pick the bit and the rest pick the 64-bit word: statistic 70 is bit 6 of
    // word 1. The fetch-or returns the word as it was, so of several threads arriving together
    // just one sees the bit still clear and gets to log.
    const uint64_t mask = uint64_t{1} << (number & 63);
    const uint64_t before = __atomic_fetch_or(&statistics->warned->words[number >> 6], mask, __ATOMIC_SEQ_CST);
    return (before & mask) == 0;
}

// Fills `name` even for a number that has no name, so that a log line about a counter brought in
// by a longer file still has something to print.
void shown_name(uint32_t number, char name[DUN_STATISTICS_NAME_SIZE]) {
    if (!dun_statistics_format_name(number, name)) {
        snprintf(name, DUN_STATISTICS_NAME_SIZE, "(unknown stat %lu)", static_cast<unsigned long>(number));
    }
}

// a + b, held to the range of the counters: amounts can come from peers and files, and a
// counter stops at either end rather than wrap around.
int64_t saturated_sum(int64_t a, int64_t b) {
    // The builtin reports overflow without performing a signed wrap, which would be undefined
    // behaviour in C++.
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// The body of every adder; a load adds without counting negatives.
void add_one(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount, bool count_negative) {
    // The new value is computed from the old one and stored by compare-and-swap, because a plain
    // atomic add could neither saturate nor stop at zero. `before` and `result` end up as the pair
    // that was really exchanged, and the negative checks after the loop rely on that.
    trm_atomic64_t *counter = cell(statistics, number);
    uint64_t seen = trm_atomic_get64(counter);
    int64_t before = 0;
    int64_t result = 0;
    // Read once before the loop, so that every retry of one addition follows the same rule even if
    // the flag is switched meanwhile.
    const bool pending = trm_atomic_get32(&statistics->recount_pending) != 0;
    for (;;) {
        before = static_cast<int64_t>(seen);
        result = saturated_sum(before, amount);
        // While a recount is pending a counter stops at 0 instead of going negative: 3 with -5
        // added becomes 0, where otherwise it would become -2, be logged and be counted.
        if (pending && result < 0) result = 0;
        const uint64_t held = trm_atomic_cas64(counter, seen, static_cast<uint64_t>(result));
        if (held == seen) break;
        // Another thread changed the counter first; the swap returned its value, so the sum is
        // worked out again from that one and neither addition is lost.
        seen = held;
    }
    // The log is tested before the warning bit, so an addition made without a log does not use up
    // the single warning this statistic gets.
    if (result < 0) {
        if (log != nullptr && first_warning(statistics, number)) {
            char name[DUN_STATISTICS_NAME_SIZE];
            shown_name(number, name);
            DUN_LOG(log, LOG_LEVEL_INFORMATION,
                    "Statistic field %s has become negative when adding %li; the result was %li.", name,
                    static_cast<long>(amount), static_cast<long>(result));
        }
        // Only the step from zero or above to below zero is counted: going from 3 to -2 adds one,
        // going on from -2 to -4 adds nothing. The count is raised directly on its cell, not
        // through add_one, so this does not recurse.
        if (count_negative && before >= 0) trm_atomic_add64(cell(statistics, DUN_STAT_NEGATIVE_COUNT), 1);
    }
    mark_changed(statistics);
}

// -amount, held to the range.
int64_t negated(int64_t amount) { return amount == INT64_MIN ? INT64_MAX : -amount; }

// Sets the baseline that dun_statistics_write_file_if_moved measures from. The counters are loaded
// one after another, so the four values need not belong to the same instant when other threads are
// adding.
void take_snapshot(dun_statistics_t *statistics) {
    for (uint32_t i = 0; i < DUN_STATISTICS_TRACKED; ++i) {
        trm_atomic_set64(&statistics->snapshot[i], static_cast<uint64_t>(load(statistics, kTracked[i])));
    }
}

// The common path of the multi-statistic adders. All numbers are checked before the first counter
// changes, so an invalid one in the middle of a list stops the call with nothing applied. Each
// addition is atomic by itself but the group is not: a reader may see some of the pairs applied
// and others not yet.
void add_pairs(dun_statistics_t *statistics, log_t *log, const dun_statistics_pair_t *pairs, size_t count, int sign) {
    for (size_t i = 0; i < count; ++i) valid_number(pairs[i].number);
    for (size_t i = 0; i < count; ++i) {
        add_one(statistics, log, pairs[i].number, sign < 0 ? negated(pairs[i].amount) : pairs[i].amount, true);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Life

void dun_statistics_check(const dun_statistics_t *statistics) {
    // The guard words at both ends of the object catch a pointer to something else, an object
    // already destroyed, or an overrun that reached either end. The public functions run this
    // before they touch a counter.
    TRM_ASSERT(statistics != nullptr, "Pointer is NULL.");
    TRM_ASSERT(statistics->head_guard == DUN_STATISTICS_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(statistics->tail_guard == DUN_STATISTICS_GUARD_TAIL, "Mag2.");
}

// The caller owns the result and gives it back with dun_statistics_destroy. `count` starts at the
// built-in number and grows only when a file with more counters is read.
dun_statistics_t *dun_statistics_create(void) {
    auto *statistics = static_cast<dun_statistics_t *>(trm_mem_alloc(sizeof(dun_statistics_t)));
    memset(statistics, 0, sizeof(*statistics));
    statistics->head_guard = DUN_STATISTICS_GUARD_HEAD;
    statistics->counters = array_create_count(sizeof(trm_atomic64_t), DUN_STATISTICS_COUNT);
    statistics->warned = trm_bitmap_create(DUN_STATISTICS_COUNT);
    trm_atomic_init32(&statistics->changed, 0);
    trm_atomic_init32(&statistics->recount_pending, 0);
    for (trm_atomic64_t &value : statistics->snapshot) trm_atomic_init64(&value, 0);
    statistics->count = DUN_STATISTICS_COUNT;
    statistics->tail_guard = DUN_STATISTICS_GUARD_TAIL;
    return statistics;
}

// Copies the built-in counters with negative values raised to 0. The warned set, the snapshot and
// the recount flag are not taken over: the copy starts with those of a new object, and is marked
// changed because no file holds it yet.
dun_statistics_t *dun_statistics_clone(const dun_statistics_t *statistics) {
    dun_statistics_check(statistics);
    dun_statistics_t *copy = dun_statistics_create();
    for (uint32_t i = 0; i < DUN_STATISTICS_COUNT; ++i) {
        const int64_t value = load(statistics, i);
        trm_atomic_set64(cell(copy, i), static_cast<uint64_t>(value < 0 ? 0 : value));
    }
    mark_changed(copy);
    return copy;
}

// Switches the rule add_one applies to results below zero. Counters that are already negative are
// left alone until the next addition to them.
void dun_statistics_set_recount_pending(dun_statistics_t *statistics, bool pending) {
    dun_statistics_check(statistics);
    trm_atomic_set32(&statistics->recount_pending, pending ? 1 : 0);
}

bool dun_statistics_is_recount_pending(const dun_statistics_t *statistics) {
    dun_statistics_check(statistics);
    return trm_atomic_get32(&statistics->recount_pending) != 0;
}

// Zeroes all counters up to `count`, the extra ones from a longer file included, and leaves the
// object unmarked, so a clear alone does not show as a change. The warned set, the snapshot and
// the recount flag stay as they are.
void dun_statistics_clear(dun_statistics_t *statistics) {
    dun_statistics_check(statistics);
    for (uint32_t i = 0; i < statistics->count; ++i) trm_atomic_set64(cell(statistics, i), 0);
    trm_atomic_set32(&statistics->changed, 0);
}

// Releases the counters and the warned set that the object owns. The guards are overwritten before
// the memory goes back, so a late use through an old pointer fails the guard check as long as that
// memory has not been reused.
void dun_statistics_destroy(dun_statistics_t *statistics) {
    dun_statistics_check(statistics);
    array_destroy(statistics->counters);
    trm_bitmap_destroy(statistics->warned);
    statistics->head_guard = DUN_STATISTICS_DEAD_HEAD;
    statistics->tail_guard = DUN_STATISTICS_DEAD_TAIL;
    trm_mem_free(statistics);
}

bool dun_statistics_is_changed(const dun_statistics_t *statistics) {
    dun_statistics_check(statistics);
    return trm_atomic_get32(&statistics->changed) != 0;
}

// ---------------------------------------------------------------------------------------
// Reading and changing

int64_t dun_statistics_get(const dun_statistics_t *statistics, uint32_t number) {
    // The value may be negative: additions can take a counter below zero unless a recount is
    // pending. A caller that needs a floor can use dun_statistics_get_maximum with 0.
    dun_statistics_check(statistics);
    valid_number(number);
    return load(statistics, number);
}

int64_t dun_statistics_get_maximum(const dun_statistics_t *statistics, uint32_t number, int64_t value) {
    const int64_t counter = dun_statistics_get(statistics, number);
    return counter > value ? counter : value;
}

// Replaces the value whatever it was, without the compare-and-swap of add_one, so an addition that
// lands just before is overwritten. A negative value becomes 0 and, given a log, is reported with
// a stack trace each time; it raises neither the negative count nor the warned bit.
void dun_statistics_set(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t value) {
    dun_statistics_check(statistics);
    valid_number(number);
    if (value < 0) {
        trm_atomic_set64(cell(statistics, number), 0);
        if (log != nullptr) {
            char name[DUN_STATISTICS_NAME_SIZE];
            shown_name(number, name);
            log_stacktrace(log, LOG_LEVEL_INFORMATION);
            DUN_LOG(log, LOG_LEVEL_INFORMATION,
                    "Statistic field %s has been clipped to 0 when attempting to set it to negative value %li.", name,
                    static_cast<long>(value));
        }
    } else {
        trm_atomic_set64(cell(statistics, number), static_cast<uint64_t>(value));
    }
    mark_changed(statistics);
}

void dun_statistics_add(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount) {
    dun_statistics_check(statistics);
    valid_number(number);
    add_one(statistics, log, number, amount, true);
}

// Goes through negated because -INT64_MIN does not fit in 64 bits; that one amount is subtracted
// as INT64_MAX.
void dun_statistics_subtract(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount) {
    dun_statistics_add(statistics, log, number, negated(amount));
}

// This and the longer forms below gather their arguments into pairs on the stack and leave the
// work to add_pairs, so the numbers are all checked first and the pairs are applied in argument
// order.
void dun_statistics_add2(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2) {
    dun_statistics_check(statistics);
    const dun_statistics_pair_t pairs[] = {{n1, a1}, {n2, a2}};
    add_pairs(statistics, log, pairs, 2, 1);
}

void dun_statistics_add3(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                         uint32_t n3, int64_t a3) {
    dun_statistics_check(statistics);
    const dun_statistics_pair_t pairs[] = {{n1, a1}, {n2, a2}, {n3, a3}};
    add_pairs(statistics, log, pairs, 3, 1);
}

void dun_statistics_add4(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                         uint32_t n3, int64_t a3, uint32_t n4, int64_t a4) {
    dun_statistics_check(statistics);
    const dun_statistics_pair_t pairs[] = {{n1, a1}, {n2, a2}, {n3, a3}, {n4, a4}};
    add_pairs(statistics, log, pairs, 4, 1);
}

void dun_statistics_add5(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                         uint32_t n3, int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5) {
    dun_statistics_check(statistics);
    const dun_statistics_pair_t pairs[] = {{n1, a1}, {n2, a2}, {n3, a3}, {n4, a4}, {n5, a5}};
    add_pairs(statistics, log, pairs, 5, 1);
}

void dun_statistics_add_many(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2,
                             int64_t a2, uint32_t n3, int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5,
                             uint32_t n6, int64_t a6) {
    dun_statistics_check(statistics);
    const dun_statistics_pair_t pairs[] = {{n1, a1}, {n2, a2}, {n3, a3}, {n4, a4}, {n5, a5}, {n6, a6}};
    add_pairs(statistics, log, pairs, 6, 1);
}

namespace {

// A list ends with a pair whose number is DUN_STATISTICS_COUNT, which no real statistic has.
// Without that pair the scan would run past the end of the list.
size_t list_length(const dun_statistics_pair_t *pairs) {
    size_t n = 0;
    while (pairs[n].number != DUN_STATISTICS_COUNT) ++n;
    // A terminator with an amount suggests a real entry written with the wrong number, so it stops
    // here rather than being dropped silently.
    TRM_ASSERT(pairs[n].amount == 0, "Terminating value should be 0.");
    return n;
}

}  // namespace

void dun_statistics_add_list(dun_statistics_t *statistics, log_t *log, const dun_statistics_pair_t *pairs) {
    dun_statistics_check(statistics);
    add_pairs(statistics, log, pairs, list_length(pairs), 1);
}

// Takes the same kind of list as dun_statistics_add_list, so one list can be applied and later
// taken back; the sign is turned pair by pair in add_pairs.
void dun_statistics_subtract_list(dun_statistics_t *statistics, log_t *log, const dun_statistics_pair_t *pairs) {
    dun_statistics_check(statistics);
    add_pairs(statistics, log, pairs, list_length(pairs), -1);
}

// The length comes from the array, so no terminating pair is wanted here; one would fail the
// number check. The element size is compared first because the data is then read as pairs without
// any other type check.
void dun_statistics_add_array(dun_statistics_t *statistics, log_t *log, const array_t *pairs) {
    dun_statistics_check(statistics);
    TRM_ASSERT(array_get_element_size(pairs) == sizeof(dun_statistics_pair_t), "Element size mismatch.");
    add_pairs(statistics, log, static_cast<const dun_statistics_pair_t *>(array_get_data(pairs)),
              array_get_length(pairs), 1);
}

// Adds the totals of an I/O record to the matching counters. The record is not reset, so merging
// it twice counts its work twice, and its fields are read one by one, so I/O still running on it
// may show in some fields and not in others.
void dun_statistics_merge_iostat(dun_statistics_t *statistics, log_t *log, const iostat_t *record) {
    dun_statistics_check(statistics);
    auto get = [](const trm_atomic64_t &value) { return static_cast<int64_t>(trm_atomic_get64(&value)); };
    const dun_statistics_pair_t pairs[] = {
        {DUN_STAT_OPEN_COUNT, get(record->opens)},
        {DUN_STAT_READ_COUNT, get(record->reads)},
        {DUN_STAT_READ_BYTES, get(record->read_bytes)},
        {DUN_STAT_SEEK_COUNT, get(record->seeks)},
        {DUN_STAT_WRITE_COUNT, get(record->writes)},
        {DUN_STAT_WRITE_BYTES, get(record->write_bytes)},
        {DUN_STAT_ALLOC_NEW_COUNT, get(record->alloc_new)},
        {DUN_STAT_ALLOC_EXISTING_COUNT, get(record->alloc_existing)},
        {DUN_STAT_ALLOC_BYTES, get(record->alloc_bytes)},
        {DUN_STAT_UNALLOC_COUNT, get(record->unallocs)},
        {DUN_STAT_UNALLOC_BYTES, get(record->unalloc_bytes)},
        {DUN_STAT_UNUSED_ALLOC_BYTES, get(record->unused_alloc_bytes)},
    };
    add_pairs(statistics, log, pairs, sizeof(pairs) / sizeof(pairs[0]), 1);
}

void dun_statistics_add_and_merge(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount,
                                  const iostat_t *record) {
    dun_statistics_add(statistics, log, number, amount);
    dun_statistics_merge_iostat(statistics, log, record);
}

// ---------------------------------------------------------------------------------------
// Buckets

uint32_t dun_statistics_count_bucket(uint64_t n) {
    // Buckets by number of bits: 0 and 1 have their own, 2 and 3 go to 2, 4 to 7 go to 3, and so
    // on up to 128 to 255 in 8; from 256 on it is 9.
    if (n < 2) return static_cast<uint32_t>(n);
    for (uint32_t i = 2; i <= 8; ++i) {
        if ((uint64_t{1} << i) - 1 >= n) return i;
    }
    return 9;
}

namespace {

// The smallest i from 0 to 20 with size < 2^i MiB; 21 from 1 TiB on.
uint32_t size_row(uint64_t size) {
    // The bound is exclusive, so an exact power moves up a row: 1 MiB less one byte is row 0, 1
    // MiB is row 1, 3 MiB is row 2.
    for (uint32_t i = 0; i <= 20; ++i) {
        if (size < (kMiB << i)) return i;
    }
    return 21;
}

}  // namespace

uint32_t dun_statistics_size_to_id(uint64_t size) { return DUN_STAT_BLOB_SIZE + size_row(size); }

// Brings an unsigned size into the signed range of the counters. A plain cast would turn a value
// above INT64_MAX into a negative amount and lower the counter it is added to.
int64_t dun_statistics_amount(uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// The product can pass 64 bits before it is ever compared with the signed limit, so that overflow
// is caught first and gives the same ceiling.
int64_t dun_statistics_amount_product(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return INT64_MAX;
    return dun_statistics_amount(product);
}

// The table is stored row by row, a row for each size class and a column for each count bucket. A
// size of 3 MiB with a count of 5 is row 2, column 3, hence two full rows plus 3 past the start of
// the group.
uint32_t dun_statistics_fragmentation_id(uint64_t size, uint64_t count) {
    return DUN_STAT_FRAGMENTATION + DUN_STAT_FRAGMENTATION_COLUMNS * size_row(size) + dun_statistics_count_bucket(count);
}

// The whole part of the base-2 logarithm, held at 7: 1 source gives 0, 2 and 3 give 1, 64 to 127
// give 6. Zero has no logarithm and is refused.
uint32_t dun_statistics_stitch_count_bucket(uint64_t sources) {
    TRM_ASSERT(sources != 0, "Invalid count.");
    if (sources >= 128) return 7;
    // 2 << bucket is the first count above the current bucket, so the loop stops at the bucket
    // that still holds `sources`. With 5 sources it passes 2 and 4, stops at 8 and returns 2.
    uint32_t bucket = 0;
    while ((uint64_t{2} << bucket) <= sources) ++bucket;
    return bucket;
}

// The inverse of dun_statistics_stitch_count_bucket, with both ends inclusive: bucket 3 is 8 to
// 15. A high of -1 means the last bucket has no upper end.
void dun_statistics_stitch_count_range(uint32_t bucket, int64_t *low, int64_t *high) {
    TRM_ASSERT(bucket < DUN_STAT_BLOB_STITCH_COUNT_BUCKETS, "Invalid bucket number.");
    *low = int64_t{1} << bucket;
    *high = bucket == DUN_STAT_BLOB_STITCH_COUNT_BUCKETS - 1 ? -1 : (int64_t{2} << bucket) - 1;
}

// The first bucket ends below 125000 and each later one is twice as wide as the bounds double:
// 125000 to 249999 is bucket 1, and 300000 falls in bucket 2. Whatever passes the last bound
// tested goes to the last bucket.
uint32_t dun_statistics_stitch_time_bucket(uint64_t time) {
    for (uint32_t i = 0; i < DUN_STAT_BLOB_STITCH_TIME_BUCKETS - 1; ++i) {
        if (time < (uint64_t{125000} << i)) return i;
    }
    return DUN_STAT_BLOB_STITCH_TIME_BUCKETS - 1;
}

// The inverse of dun_statistics_stitch_time_bucket, with both ends inclusive and -1 for no upper
// end. Bucket 2 starts at 125000 << 1, which is 250000, and ends at 499999.
void dun_statistics_stitch_time_range(uint32_t bucket, int64_t *low, int64_t *high) {
    TRM_ASSERT(bucket < DUN_STAT_BLOB_STITCH_TIME_BUCKETS, "Invalid bucket number.");
    // Bucket 0 starts at zero and so does not fit the doubling below, where the shift by bucket -
    // 1 would also be invalid.
    if (bucket == 0) {
        *low = 0;
        *high = 124999;
        return;
    }
    *low = int64_t{125000} << (bucket - 1);
    *high = bucket == DUN_STAT_BLOB_STITCH_TIME_BUCKETS - 1 ? -1 : 2 * *low - 1;
}

uint32_t dun_statistics_cluster_usage_id(uint32_t group, uint64_t value) {
    TRM_ASSERT(group == DUN_STAT_CLUSTER_REUSE_REFERENCED || group == DUN_STAT_CLUSTER_REUSE_TRUNCATE ||
                   group == DUN_STAT_CLUSTER_USAGE_REFERENCED || group == DUN_STAT_CLUSTER_USAGE_TRUNCATED ||
                   group == DUN_STAT_CLUSTER_USAGE_SERIALSED,
               "Illegal cluster reuse and usage statistics group %u.", group);
    // One bucket per whole MiB. The comparison with the bucket count is made in 64 bits, before
    // the cast, so a huge value lands in the last bucket instead of being cut down to a low one.
    const uint64_t element = value / kMiB;
    return group + static_cast<uint32_t>(element < DUN_STAT_CLUSTER_USAGE_BUCKETS ? element
                                                                                   : DUN_STAT_CLUSTER_USAGE_BUCKETS - 1);
}

// Each group has its own way to turn a value into a bucket, and the result is one ordinary
// addition. A group without a case of its own is handed to dun_statistics_cluster_usage_id, whose
// assertion refuses it unless it is a cluster reuse or usage group.
void dun_statistics_add_bucketed(dun_statistics_t *statistics, log_t *log, uint32_t group, uint64_t value,
                                 int64_t amount) {
    uint32_t number = 0;
    switch (group) {
    case DUN_STAT_FRAGMENTATION_SUMMARY: number = group + dun_statistics_count_bucket(value); break;
    case DUN_STAT_BLOB_SIZE: number = dun_statistics_size_to_id(value); break;
    case DUN_STAT_BLOB_STITCH_COUNT_ARRAY: number = group + dun_statistics_stitch_count_bucket(value); break;
    case DUN_STAT_BLOB_STITCH_TIME: number = group + dun_statistics_stitch_time_bucket(value); break;
    default: number = dun_statistics_cluster_usage_id(group, value); break;
    }
    dun_statistics_add(statistics, log, number, amount);
}

namespace {

// Narrower than the check in dun_statistics_cluster_usage_id: the two reuse groups are refused
// here, as moving and resetting apply to the usage groups alone.
void check_usage_group(uint32_t group) {
    TRM_ASSERT(group == DUN_STAT_CLUSTER_USAGE_REFERENCED || group == DUN_STAT_CLUSTER_USAGE_TRUNCATED ||
                   group == DUN_STAT_CLUSTER_USAGE_SERIALSED,
               "Illegal cluster usage statistics group %u.", group);
}

}  // namespace

// Takes a cluster out of the bucket of its old value and puts it in that of the new one, so the
// sum over the group stays the same. The caller must pass the old value that was counted before,
// or another bucket is lowered.
void dun_statistics_move_cluster_usage(dun_statistics_t *statistics, log_t *log, uint32_t group, uint32_t count,
                                       uint64_t old_value, uint64_t new_value) {
    check_usage_group(group);
    TRM_ASSERT(count == DUN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT ||
                   count == DUN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT ||
                   count == DUN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT,
               "Illegal cluster usage statistics count stat %u.", count);
    const uint32_t from = dun_statistics_cluster_usage_id(group, old_value);
    const uint32_t to = dun_statistics_cluster_usage_id(group, new_value);
    // A change within one bucket, such as 1.2 MiB to 1.7 MiB, alters nothing and is not counted as
    // an update either.
    if (from == to) return;
    dun_statistics_add3(statistics, log, from, -1, to, 1, count, 1);
}

// Gives every bucket of the group the same value, for instance 0 before the usage is counted
// afresh. The buckets are set one at a time, so moves made meanwhile may be partly overwritten.
void dun_statistics_set_cluster_usage(dun_statistics_t *statistics, log_t *log, uint32_t group, int64_t value) {
    check_usage_group(group);
    for (uint32_t i = 0; i < DUN_STAT_CLUSTER_USAGE_BUCKETS; ++i) dun_statistics_set(statistics, log, group + i, value);
}

void dun_statistics_add_fragmentation(dun_statistics_t *statistics, log_t *log, uint64_t length, uint64_t clusters) {
    // Sizes are rounded up to whole MiB and the density, clusters per MiB, is rounded down. For
    // 2.5 MiB in 7 clusters that is 3 and 2: the table entry for that size and density goes up by
    // 1, the summary bucket 2 by 3, and the cluster sum by 7.
    const uint64_t megabytes = (length + kMiB - 1) / kMiB;
    const uint64_t density = megabytes == 0 ? 0 : clusters / megabytes;
    dun_statistics_add3(statistics, log, dun_statistics_fragmentation_id(length, density), 1,
                        DUN_STAT_FRAGMENTATION_SUMMARY + dun_statistics_count_bucket(density),
                        static_cast<int64_t>(megabytes), DUN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
                        static_cast<int64_t>(clusters));
}

void dun_statistics_subtract_fragmentation(dun_statistics_t *statistics, log_t *log, uint64_t length,
                                           uint64_t clusters) {
    // The buckets are worked out again from the arguments, not remembered, so the caller passes
    // the length and cluster count that were added: 2.5 MiB in 7 clusters takes back 1, 3 and 7.
    // Other figures would lower other buckets.
    const uint64_t megabytes = (length + kMiB - 1) / kMiB;
    const uint64_t density = megabytes == 0 ? clusters : clusters / megabytes;
    dun_statistics_add3(statistics, log, dun_statistics_fragmentation_id(length, density), -1,
                        DUN_STAT_FRAGMENTATION_SUMMARY + dun_statistics_count_bucket(density),
                        -static_cast<int64_t>(megabytes), DUN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
                        -static_cast<int64_t>(clusters));
}

// ---------------------------------------------------------------------------------------
// The statistics file

uint64_t dun_statistics_serialised_size(const dun_statistics_t *statistics) {
    dun_statistics_check(statistics);
    // Four bytes of count, eight for each counter and sixteen of MD5; two counters would make 36
    // bytes.
    return 8 * uint64_t{statistics->count} + 20;
}

// Returns a new rope that the caller destroys. Counters are loaded one by one while other threads
// may add, so the image is not of a single instant. Negative values are stored as their two's
// complement bits and come back negative.
rope_t *dun_statistics_serialise(const dun_statistics_t *statistics) {
    const uint64_t size = dun_statistics_serialised_size(statistics);
    rope_t *rope = rope_create_length(size);
    auto *bytes = reinterpret_cast<uint8_t *>(rope_get_bytes(rope));
    dun_put_le32(bytes, statistics->count);
    for (uint32_t i = 0; i < statistics->count; ++i) {
        dun_put_le64(bytes + 4 + 8 * uint64_t{i}, static_cast<uint64_t>(load(statistics, i)));
    }
    // The digest covers the count and the counters and goes into the last 16 bytes, where
    // dun_statistics_read_file looks for it from the end of the file.
    sf_md5_buffer(bytes, size - 16, bytes + size - 16);
    return rope;
}

// The rope is destroyed whether or not the attaching succeeded, and the error, if there is one,
// passes to the caller.
errstack_t *dun_statistics_write_serialised(const dun_statistics_t *statistics, trm_quarantine_event_t *event,
                                            log_t *log) {
    rope_t *data = dun_statistics_serialise(statistics);
    errstack_t *error = trm_quarantine_event_attach_data(event, log, "serialized statistics", rope_get_bytes(data),
                                                         rope_get_length(data));
    rope_destroy(data);
    return error;
}

namespace {

// Transactions that end side by side each save the statistics: one temporary name per file,
// so one write at a time (a rename must not take away another's temporary file).
std::mutex statistics_file_mutex;

}  // namespace

// Counts the write, serialises and replaces the file under one lock, so the file on disk is always
// from the latest caller to get the lock. On failure the object stays marked as changed and the
// snapshot stays where it was.
errstack_t *dun_statistics_write_file(dun_statistics_t *statistics, log_t *log, const char *path) {
    dun_statistics_check(statistics);
    std::lock_guard<std::mutex> file_lock(statistics_file_mutex);
    dun_statistics_add3(statistics, log, DUN_STAT_OPEN_COUNT, 1, DUN_STAT_WRITE_COUNT, 1, DUN_STAT_WRITE_BYTES,
                        8 * int64_t{statistics->count});
    rope_t *data = dun_statistics_serialise(statistics);
    int64_t written = 0;
    // The file is replaced whole (a synced temporary file renamed over it): a power cut during
    // the write leaves the last copy, not a torn one whose checksum fails and resets every
    // statistic. The write was counted above, before the serialising.
    errstack_t *error = dun_wrapper_file_replace(nullptr, log, 0, path, FILE_BINARY, rope_get_bytes(data),
                                                 rope_get_length(data), &written);
    rope_destroy(data);
    if (error != nullptr) {
        // The message and the code are laid over the error from the file layer, so callers can
        // test for one code whatever the cause was.
        es_push(error, "Error writing statistics file.");
        es_set_code(error, DUN_ERROR_STORE_FILE);
        return error;
    }
    trm_atomic_set32(&statistics->changed, 0);
    take_snapshot(statistics);
    return nullptr;
}

// Saves only when at least one tracked counter is more than DUN_STATISTICS_SAVE_DISTANCE away from
// the snapshot, in either direction; a distance of exactly that much is not enough. When nothing
// moved that far it returns without writing and the changed mark stays up.
errstack_t *dun_statistics_write_file_if_moved(dun_statistics_t *statistics, log_t *log, const char *path) {
    dun_statistics_check(statistics);
    bool moved = false;
    for (uint32_t i = 0; i < DUN_STATISTICS_TRACKED; ++i) {
        const int64_t before = static_cast<int64_t>(trm_atomic_get64(&statistics->snapshot[i]));
        const int64_t now = load(statistics, kTracked[i]);
        const int64_t distance = now > before ? now - before : before - now;
        if (distance > DUN_STATISTICS_SAVE_DISTANCE) moved = true;
    }
    if (!moved) return nullptr;
    // The baseline moves before the file is written, so a second thread that compares during the
    // write measures from the new values and does not start another write for the same movement.
    take_snapshot(statistics);
    return dun_statistics_write_file(statistics, log, path);
}

// Values from the file are added to what the object holds, so it is meant for a fresh object. A
// missing, short or damaged file is logged and is not an error: the caller gets nullptr and goes
// on without the old figures. Other failures to load are returned.
errstack_t *dun_statistics_read_file(dun_statistics_t *statistics, log_t *log, const char *path) {
    dun_statistics_check(statistics);
    std::vector<uint8_t> data(DUN_STATISTICS_FILE_LIMIT);
    uint64_t length = 0;
    if (errstack_t *error = file_load_buffer(path, data.size(), 0, data.data(), &length)) {
        if (es_get_code(error) != TRM_ERROR_NOT_FOUND) return error;
        es_destroy(error);
        DUN_LOG(log, LOG_LEVEL_WARNING, "The statistics file is missing. Resetting statistics...");
        return nullptr;
    }
    // The digest alone takes 16 bytes; with fewer, the unsigned length - 16 below would wrap to a
    // huge number.
    if (length < 16) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "The statistics file is too small. Resetting statistics...");
        return nullptr;
    }
    dun_statistics_add3(statistics, log, DUN_STAT_OPEN_COUNT, 1, DUN_STAT_READ_COUNT, 1, DUN_STAT_READ_BYTES,
                        static_cast<int64_t>(length));
    uint8_t digest[SF_MD5_WIDTH];
    sf_md5_buffer(data.data(), length - 16, digest);
    // A count the file cannot hold is damage as much as a wrong digest: never read past the end.
    const uint64_t n = length >= 20 ? dun_get_le32(data.data()) : 0;
    // The count is held against the room between it and the digest: a file of 52 bytes has room
    // for (52 - 20) / 8 = 4 counters, so a count of 5 is damage. Files of 16 to 19 bytes get this
    // far but have no full count, and are refused by the length test.
    if (memcmp(digest, data.data() + length - 16, SF_MD5_WIDTH) != 0 || length < 20 || n > (length - 20) / 8) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Statistics file checksum mismatch. Resetting statistics...");
        // The clear also wipes the open and read counted just above, so the object starts from
        // zero.
        dun_statistics_clear(statistics);
    } else {
        // The file knows more statistics than this program. Room is made so that the extra values
        // are kept and written back, not lost. The warned set must grow along with the counters,
        // since add_one sets a bit in it by the same number.
        if (n > statistics->count) {
            array_set_length(statistics->counters, n);
            trm_bitmap_t *warned = trm_bitmap_resize_copy(statistics->warned, n);
            trm_bitmap_destroy(statistics->warned);
            statistics->warned = warned;
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Negatives are not counted here because the negative count is itself one of the
            // values in the file; counting again would raise it at every load.
            add_one(statistics, log, i, static_cast<int64_t>(dun_get_le64(data.data() + 4 + 8 * uint64_t{i})), false);
        }
        // Raised once the extra counters are filled; from here on serialising and clearing include
        // them. A file with fewer counters leaves `count` alone and the remaining counters as they
        // were.
        if (n > statistics->count) statistics->count = static_cast<uint32_t>(n);
    }
    const uint64_t expected = dun_statistics_serialised_size(statistics);
    // The next write will make the file larger than it is now, and the disk usage is charged with
    // the growth here. A file of 100 counters has 820 bytes; with 120 counters it will have 980,
    // so 160 are added.
    if (length < expected) dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(expected - length));
    // The additions above marked the object as changed although they only loaded it. The mark is
    // taken off and the snapshot set, so that later saves measure from the loaded values.
    trm_atomic_set32(&statistics->changed, 0);
    take_snapshot(statistics);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The operation record

void dun_statistics_operation_check(const dun_statistics_operation_t *record) {
    TRM_ASSERT(record != nullptr, "Pointer is NULL.");
    TRM_ASSERT(record->head_guard == DUN_STATISTICS_OPERATION_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(record->tail_guard == DUN_STATISTICS_OPERATION_GUARD_TAIL, "Mag2.");
}

// Must come before any other use of a record: the other operations check the guards that are set
// here. It does not check them itself, since the memory may hold anything.
void dun_statistics_operation_initialise(dun_statistics_operation_t *record) {
    record->head_guard = DUN_STATISTICS_OPERATION_GUARD_HEAD;
    trm_atomic_init32(&record->valid, 0);
    record->input_bytes = 0;
    record->unique_bytes = 0;
    record->unique_compressed_bytes = 0;
    record->tail_guard = DUN_STATISTICS_OPERATION_GUARD_TAIL;
}

// Replaces the three figures; the valid flag goes up last, once they are in place.
void dun_statistics_operation_set(dun_statistics_operation_t *record, uint64_t input, uint64_t unique,
                                  uint64_t unique_compressed) {
    dun_statistics_operation_check(record);
    record->input_bytes = input;
    record->unique_bytes = unique;
    record->unique_compressed_bytes = unique_compressed;
    trm_atomic_set32(&record->valid, 1);
}

// Also makes a record valid that was not, so adding to a freshly initialised record gives the same
// as setting it.
void dun_statistics_operation_add(dun_statistics_operation_t *record, uint64_t input, uint64_t unique,
                                  uint64_t unique_compressed) {
    dun_statistics_operation_check(record);
    // A peer's figures are merged in: the sums stop at the top rather than wrap.
    auto add = [](uint64_t &total, uint64_t amount) {
        // The amount is compared with the room left, because total + amount would already have
        // wrapped. With room for 2 and an amount of 5 the total becomes the largest 64-bit value.
        total = amount > ~uint64_t{0} - total ? ~uint64_t{0} : total + amount;
    };
    add(record->input_bytes, input);
    add(record->unique_bytes, unique);
    add(record->unique_compressed_bytes, unique_compressed);
    trm_atomic_set32(&record->valid, 1);
}

void dun_statistics_operation_merge(dun_statistics_operation_t *record, const dun_statistics_operation_t *other) {
    dun_statistics_operation_check(record);
    dun_statistics_operation_check(other);
    // An invalid record has no figures to give; leaving here also keeps `record` from being made
    // valid by adding nothing.
    if (trm_atomic_get32(&other->valid) == 0) return;
    dun_statistics_operation_add(record, other->input_bytes, other->unique_bytes, other->unique_compressed_bytes);
}

// Unlike a merge, this takes over the other record's state entirely: copying an invalid record
// makes this one invalid too.
void dun_statistics_operation_copy(dun_statistics_operation_t *record, const dun_statistics_operation_t *other) {
    dun_statistics_operation_check(record);
    dun_statistics_operation_check(other);
    record->input_bytes = other->input_bytes;
    record->unique_bytes = other->unique_bytes;
    record->unique_compressed_bytes = other->unique_compressed_bytes;
    trm_atomic_set32(&record->valid, trm_atomic_get32(&other->valid));
}

errstack_t *dun_statistics_operation_read_observation(dun_statistics_operation_t *record,
                                                      trm_observe_t *observation) {
    dun_statistics_operation_check(record);
    // Cleared first, so that leaving early, either because the operation's figures are not marked
    // valid or because a number fails to parse, leaves the record invalid.
    trm_atomic_set32(&record->valid, 0);
    trm_observe_entry_t valid;
    trm_observe_entry_t input;
    trm_observe_entry_t unique;
    trm_observe_entry_t compressed;
    trm_observe_get(observation, "Operation stats are valid", 0, &valid);
    trm_observe_get(observation, "Input bytes", 0, &input);
    trm_observe_get(observation, "Unique bytes pre-compression", 0, &unique);
    trm_observe_get(observation, "Unique bytes post-compression", 0, &compressed);
    // Anything but "Yes", in whatever case, means there are no figures to read, which is not an
    // error.
    if (strcasecmp(valid.value, "Yes") != 0) return nullptr;
    uint64_t values[3] = {0, 0, 0};
    const char *texts[3] = {input.value, unique.value, compressed.value};
    for (int i = 0; i < 3; ++i) {
        // The numbers are parsed into locals and stored only when all three are good, so a bad
        // third one does not leave the record with a mix of new and old figures.
        if (const char *message = trm_string_parse_uint64(texts[i], &values[i])) {
            return es_create(DUN_ERROR_BAD_VALUE, "%s", message);
        }
    }
    dun_statistics_operation_set(record, values[0], values[1], values[2]);
    return nullptr;
}
