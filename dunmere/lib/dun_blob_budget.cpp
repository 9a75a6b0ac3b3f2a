// The mask of budgeted operations as text.
#include "dunmere/lib/dun_blob_budget.h"

#include <strings.h>

#include <string>

#include "lib_trelmoor_c/low/low_log.h"

namespace {

constexpr const char *kOperationNames[DUN_BLOB_BUDGET_OPERATION_COUNT] = {"ClusterHeaderReads", "ClusterHeaderWrites",
                                                                          "IndexBucketReads"};

}  // namespace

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

errstack_t *dun_blob_budget_parse_mask(const char *text, uint64_t *mask) {
    if (strcasecmp(text, "Disabled") == 0) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    const std::string all(text);
    size_t start = 0;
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
                return es_create(9, "\"%s\" is not the name of an operation which can be budgeted.", piece.c_str());
            }
            result |= uint64_t{1} << found;
        }
        start = end + 1;
    }
    *mask = result;
    return nullptr;
}

errstack_t *dun_blob_budget_check_mask(uint64_t mask) {
    if (mask > DUN_BLOB_BUDGET_MASK_MAX) return es_create(9, "The BLOB budget mask has invalid bits set.");
    return nullptr;
}
