// The BLOB budget and the text of its mask of budgeted operations.
#include "dunmere/lib/dun_blob_budget.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Indexed by operation number, which is also the operation's bit in the mask. The two cost tables
// further down use the same index, so all three must keep the same order.
constexpr const char *kOperationNames[DUN_BLOB_BUDGET_OPERATION_COUNT] = {"ClusterHeaderReads", "ClusterHeaderWrites",
                                                                          "IndexBucketReads"};

}  // namespace

// Joins the names of the set bits in bit order: mask 5 has bits 0 and 2 and becomes
// "ClusterHeaderReads,IndexBucketReads". dun_blob_budget_parse_mask reads this form back.
rope_t *dun_blob_budget_mask_to_text(uint64_t mask) {
    TRM_ASSERT(mask <= DUN_BLOB_BUDGET_MASK_MAX, "Invalid BLOB budget mask.");
    if (mask == 0) return rope_create("Disabled");
    rope_t *text = rope_create(nullptr);
    for (int i = 0; i < DUN_BLOB_BUDGET_OPERATION_COUNT; ++i) {
        if ((mask & (uint64_t{1} << i)) == 0) continue;
        if (!rope_is_empty(text)) rope_append_char(text, ',');
        rope_append_string(text, kOperationNames[i]);
    }
    return text;
}

// Reads the comma-separated names without regard to case. Empty pieces are skipped, so an empty
// text gives 0, and a repeated name sets the same bit again. Spaces are not trimmed, so a name
// after ", " is unknown. "Disabled" counts only as the whole text; within a list it is an unknown
// name too. On an error *mask keeps its old value.
errstack_t *dun_blob_budget_parse_mask(const char *text, uint64_t *mask) {
    if (strcasecmp(text, "Disabled") == 0) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    const std::string all(text);
    size_t start = 0;
    // A start equal to the size is still valid for substr and gives the empty piece after a
    // trailing comma; the next start is then size + 1, which ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string piece = all.substr(start, end - start);
        if (!piece.empty()) {
            int found = -1;
            for (int i = 0; i < DUN_BLOB_BUDGET_OPERATION_COUNT; ++i) {
                if (strcasecmp(piece.c_str(), kOperationNames[i]) == 0) found = i;
            }
            if (found < 0) {
                return es_create(DUN_ERROR_SETTING,
                                 "\"%s\" is not the name of an operation which can be budgeted.", piece.c_str());
            }
            result |= uint64_t{1} << found;
        }
        start = end + 1;
    }
    *mask = result;
    return nullptr;
}

// Reports as an error what dun_blob_budget_mask_to_text asserts, so a mask from outside should
// pass here first.
errstack_t *dun_blob_budget_check_mask(uint64_t mask) {
    if (mask > DUN_BLOB_BUDGET_MASK_MAX) return es_create(DUN_ERROR_SETTING,
                                                          "The BLOB budget mask has invalid bits set.");
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The budget

struct dun_blob_budget {
    uint32_t head_guard;
    uint64_t window;        // stored bytes per grant
    int64_t read_count;     // credit per window, -1 unlimited
    int64_t write_count;
    uint64_t total;         // bytes stored so far
    uint64_t windows;       // windows granted
    // Unspent credit carries over into later windows. It can fall below zero, because charging
    // does not test it, and later grants then pay off the debt first. With a count of -1 the value
    // still changes but is never consulted.
    int64_t read_credit;
    int64_t write_credit;
    hash_table_t *charged;  // u32 clusters whose header write was charged
    uint64_t mask;
    uint32_t tail_guard;
};

namespace {

// What one operation takes from each credit: the two kinds of read cost one read, a cluster header
// write costs one write.
constexpr int64_t kBudgetReadCost[DUN_BLOB_BUDGET_OPERATION_COUNT] = {1, 0, 1};
constexpr int64_t kBudgetWriteCost[DUN_BLOB_BUDGET_OPERATION_COUNT] = {0, 1, 0};

// Credits are computed in 128 bits and saturate here, as a signed 64-bit overflow would be
// undefined behaviour.
int64_t dun_blob_budget_clamp(__int128 value) {
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// An operation whose mask bit is clear is always allowed. A budgeted one must pass both credits,
// even the one it costs nothing from: a read credit of -1 refuses a header write, since 0 > -1,
// unless reads are unlimited.
bool dun_blob_budget_allows(const dun_blob_budget_t *budget, uint32_t operation) {
    if ((budget->mask & (uint64_t{1} << operation)) == 0) return true;
    if (budget->read_count != -1 && kBudgetReadCost[operation] > budget->read_credit) return false;
    return budget->write_count == -1 || budget->write_credit >= kBudgetWriteCost[operation];
}

void dun_blob_budget_charge(dun_blob_budget_t *budget, uint32_t operation) {
    if ((budget->mask & (uint64_t{1} << operation)) == 0) return;
    budget->write_credit = dun_blob_budget_clamp(__int128{budget->write_credit} - kBudgetWriteCost[operation]);
    budget->read_credit = dun_blob_budget_clamp(__int128{budget->read_credit} - kBudgetReadCost[operation]);
}

// Cluster header writes are charged once per cluster, which needs the cluster number, so they have
// their own pair of functions.
void dun_blob_budget_check_operation(uint32_t operation) {
    TRM_ASSERT(operation != DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES, "This function is not for cluster header writes.");
    TRM_ASSERT(operation < DUN_BLOB_BUDGET_OPERATION_COUNT, "Not a valid BLOB budget operation: %d.",
               static_cast<int>(operation));
}

}  // namespace

dun_blob_budget_t *dun_blob_budget_create(uint64_t window, int64_t read_count, int64_t write_count, uint64_t mask) {
    // dun_blob_budget_add_bytes divides by the window.
    TRM_ASSERT(window > 0, "BLOB budget window is 0.");
    auto *budget = static_cast<dun_blob_budget_t *>(trm_mem_alloc(sizeof(dun_blob_budget_t)));
    budget->head_guard = DUN_BLOB_BUDGET_GUARD_HEAD;
    budget->window = window;
    budget->read_count = read_count;
    budget->write_count = write_count;
    budget->total = 0;
    // The first window counts as granted from the start, which is why the credits begin at one
    // full count.
    budget->windows = 1;
    budget->read_credit = read_count;
    budget->write_credit = write_count;
    // Used as a set of cluster numbers: the entries carry no value.
    budget->charged = hash_table_create(HASH_TABLE_LINEAR, 64, sizeof(uint32_t), 0);
    budget->mask = mask;
    budget->tail_guard = DUN_BLOB_BUDGET_GUARD_TAIL;
    return budget;
}

dun_blob_budget_t *dun_blob_budget_create_from_settings(const dun_settings_t *settings) {
    return dun_blob_budget_create(static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BLOBBudgetWindow)),
                                  dun_settings_get_integer(settings, DUN_SETTING_BLOBBudgetReadCount),
                                  dun_settings_get_integer(settings, DUN_SETTING_BLOBBudgetWriteCount),
                                  static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BLOBBudgetOperations)));
}

// The clear mask alone lets every operation through uncharged; the counts of -1 lift the limits as
// well.
dun_blob_budget_t *dun_blob_budget_create_unlimited(void) { return dun_blob_budget_create(INT64_MAX, -1, -1, 0); }

void dun_blob_budget_check(const dun_blob_budget_t *budget) {
    TRM_ASSERT(budget != nullptr, "BLOB Budget is NULL.");
    TRM_ASSERT(budget->head_guard == DUN_BLOB_BUDGET_GUARD_HEAD, "BLOB Budget MAG1.");
    TRM_ASSERT(budget->tail_guard == DUN_BLOB_BUDGET_GUARD_TAIL, "BLOB Budget MAG2.");
}

void dun_blob_budget_destroy(dun_blob_budget_t *budget) {
    dun_blob_budget_check(budget);
    hash_table_destroy(budget->charged);
    budget->head_guard = DUN_BLOB_BUDGET_DEAD_HEAD;
    budget->tail_guard = DUN_BLOB_BUDGET_DEAD_TAIL;
    trm_mem_free(budget);
}

// Grants credit for each window begun. With a window of 100, a total of 100 is still window 1 and
// grants nothing, 101 begins window 2 and grants one count, and 250 reached in one step from 100
// grants two.
void dun_blob_budget_add_bytes(dun_blob_budget_t *budget, uint64_t bytes) {
    if (budget == nullptr) return;
    dun_blob_budget_check(budget);
    budget->total += bytes;
    // Rounds up by testing the remainder, since adding window - 1 to the total first could
    // overflow.
    const uint64_t windows = budget->total / budget->window + (budget->total % budget->window != 0 ? 1 : 0);
    if (windows <= budget->windows) return;
    // Past 2^62 windows every non-zero count saturates anyway; the cap keeps the product exact.
    const __int128 k = static_cast<__int128>(std::min<uint64_t>(windows - budget->windows, uint64_t{1} << 62));
    budget->write_credit = dun_blob_budget_clamp(budget->write_credit + k * budget->write_count);
    budget->read_credit = dun_blob_budget_clamp(budget->read_credit + k * budget->read_count);
    budget->windows = windows;
}

bool dun_blob_budget_operation_allowed(const dun_blob_budget_t *budget, uint32_t operation) {
    dun_blob_budget_check_operation(operation);
    if (budget == nullptr) return true;
    dun_blob_budget_check(budget);
    return dun_blob_budget_allows(budget, operation);
}

void dun_blob_budget_charge_operation(dun_blob_budget_t *budget, uint32_t operation) {
    dun_blob_budget_check_operation(operation);
    if (budget == nullptr) return;
    dun_blob_budget_check(budget);
    dun_blob_budget_charge(budget, operation);
}

// A cluster already charged may be written again even when the credit is used up. With a write
// count of 1, charging cluster 7 leaves 0: cluster 8 is refused, 7 still passes.
bool dun_blob_budget_cluster_header_write_allowed(const dun_blob_budget_t *budget, uint32_t cluster) {
    if (budget == nullptr) return true;
    dun_blob_budget_check(budget);
    return dun_blob_budget_allows(budget, DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES) ||
           hash_table_find(budget->charged, &cluster) != nullptr;
}

// Only a cluster's first write is charged. Once the set holds DUN_BLOB_BUDGET_CLUSTER_LIMIT
// clusters, new ones are neither recorded nor charged, which bounds its memory. Unlike the other
// operations, this one does not accept a NULL budget.
void dun_blob_budget_charge_cluster_header_write(dun_blob_budget_t *budget, uint32_t cluster) {
    dun_blob_budget_check(budget);
    if (hash_table_get_count(budget->charged) >= DUN_BLOB_BUDGET_CLUSTER_LIMIT) return;
    if (hash_table_insert_new(budget->charged, &cluster, nullptr))
        dun_blob_budget_charge(budget, DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
}

// Counts distinct clusters, not writes, and includes those recorded while the mask leaves header
// writes unbudgeted.
uint64_t dun_blob_budget_get_cluster_header_count(const dun_blob_budget_t *budget) {
    dun_blob_budget_check(budget);
    return hash_table_get_count(budget->charged);
}
