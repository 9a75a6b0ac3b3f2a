// Regular expressions over PCRE's first-generation interface.
#include "lib_trelmoor_c/trm_regexp.h"

#include <pcre.h>

#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/mem_thin.h"

// Compiles a pattern once into a guarded heap object and then runs it over subjects given by
// pointer and length. Both matching calls check the guards and go through trm_regexp_run, which
// sizes a fresh offset vector for each call, so the compiled object is only read. One turns the
// offsets into spans, the other into a yes or no.
struct trm_regexp {
    uint32_t head_guard;
    pcre *compiled;
    uint64_t slots;   // '(' in the pattern plus one: room for every group and the whole match
    uint32_t tail_guard;
};

namespace {

// Runs the pattern; PCRE's count (above 0 on a match that fits the vector).
int trm_regexp_run(const trm_regexp_t *regexp, const char *subject, uint64_t length, uint64_t slots,
                   std::vector<int> &offsets) {
    if (slots == 0) slots = regexp->slots;
    // PCRE wants three ints per slot: two for the start and end offsets, the third as its own
    // workspace. Three slots make a vector of 9.
    offsets.assign(slots * 3, -1);
    // pcre_exec takes an int length, so a longer subject is reported as 0, which callers treat as
    // no match.
    if (length > static_cast<uint64_t>(INT32_MAX)) return 0;
    return pcre_exec(regexp->compiled, nullptr, subject, static_cast<int>(length), 0, 0, offsets.data(),
                     static_cast<int>(offsets.size()));
}

}  // namespace

errstack_t *trm_regexp_create(trm_regexp_t **out, const char *pattern, uint32_t flags) {
    *out = nullptr;
    const char *reason = nullptr;
    int offset = 0;
    pcre *compiled = pcre_compile(pattern, (flags & TRM_REGEXP_CASELESS) ? PCRE_CASELESS : 0, &reason, &offset, nullptr);
    if (compiled == nullptr) {
        // Nothing has been allocated for the object yet, so this path has nothing to release.
        return es_create(-1, "Unable to create regexp, %s at character %i", reason != nullptr ? reason : "", offset);
    }
    auto *regexp = static_cast<trm_regexp_t *>(trm_mem_alloc(sizeof(trm_regexp_t)));
    regexp->head_guard = TRM_REGEXP_GUARD_HEAD;
    regexp->compiled = compiled;
    regexp->slots = 1;
    // Escaped and non-capturing parentheses count too, so this is an upper bound on the groups:
    // "(a)(?:b)" gives 3 slots though it needs 2.
    for (const char *c = pattern; *c != '\0'; ++c) regexp->slots += *c == '(' ? 1 : 0;
    regexp->tail_guard = TRM_REGEXP_GUARD_TAIL;
    *out = regexp;
    return nullptr;
}

void trm_regexp_check(const trm_regexp_t *regexp, uint32_t) {
    TRM_ASSERT(regexp != nullptr, "trm_regexp_check: Regexp is NULL.");
    TRM_ASSERT(regexp->head_guard == TRM_REGEXP_GUARD_HEAD, "trm_regexp_check: Regexp MAG1.");
    TRM_ASSERT(regexp->tail_guard == TRM_REGEXP_GUARD_TAIL, "trm_regexp_check: Regexp MAG2.");
}

void trm_regexp_destroy(trm_regexp_t *regexp) {
    trm_regexp_check(regexp, TRM_CHECK_GUARDS);
    pcre_free(regexp->compiled);
    // The guards change before the memory goes back, so they no longer pass trm_regexp_check.
    regexp->head_guard = TRM_REGEXP_DEAD_HEAD;
    regexp->tail_guard = TRM_REGEXP_DEAD_TAIL;
    trm_mem_free(regexp);
}

void trm_regexp_matches(const trm_regexp_t *regexp, const char *subject, uint64_t length, uint64_t slots,
                        array_t *matches) {
    trm_regexp_check(regexp, TRM_CHECK_GUARDS);
    TRM_ASSERT(array_get_element_size(matches) == sizeof(trm_regexp_match_t),
               "trm_regexp_matches: p_matches not an array of trm_regexp_match_t.");
    std::vector<int> offsets;
    const int found = trm_regexp_run(regexp, subject, length, slots, offsets);
    // Negative means no match or an error; 0 means the groups overflowed the vector or the subject
    // was too long.
    if (found <= 0) {
        array_set_length(matches, 0);
        return;
    }
    // PCRE counts up to the highest group that took part: "(a)|(b)" on "a" gives 2 entries, on "b"
    // it gives 3 with group 1 unset.
    array_set_length(matches, static_cast<uint64_t>(found));
    for (int i = 0; i < found; ++i) {
        // A group that did not take part has -1 at both ends, which widens to all ones.
        trm_regexp_match_t span{static_cast<uint64_t>(static_cast<int64_t>(offsets[2 * i])),
                                static_cast<uint64_t>(static_cast<int64_t>(offsets[2 * i + 1]))};
        array_set_element(matches, static_cast<uint64_t>(i), &span);
    }
}

bool trm_regexp_match(const trm_regexp_t *regexp, const char *subject, uint64_t length, bool whole) {
    trm_regexp_check(regexp, TRM_CHECK_GUARDS);
    std::vector<int> offsets;
    if (trm_regexp_run(regexp, subject, length, 0, offsets) <= 0) return false;
    // The first pair is the whole match: "b+" on "abb" spans 1 to 3, which is a match but not a
    // whole one.
    return !whole || (offsets[0] == 0 && static_cast<uint64_t>(offsets[1]) == length);
}
