// lib_trelmoor_c/trm_regexp.h: regular expressions (PCRE, first generation, 8-bit) in a guarded
// object. The store server recognises its journal files by name with one ("\d\d\d\d\.dat$").
//
// A compiled pattern never changes while it is matched, so several threads may match one
// regexp at once, each with its own result array.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;

enum : uint32_t {
    TRM_REGEXP_GUARD_HEAD = 0xB89AA35B,
    TRM_REGEXP_GUARD_TAIL = 0xD37F728D,
    TRM_REGEXP_DEAD_HEAD = 0x47655CA4,
    TRM_REGEXP_DEAD_TAIL = 0x2C808D72,
    TRM_REGEXP_CASELESS = 0x1,   // flag bit 0: letters match either case; other bits are ignored
};

typedef struct trm_regexp trm_regexp_t;

// One span of a match: byte offsets into the subject, the end one past the last byte. A group
// that took no part in the match has both offsets all ones.
typedef struct trm_regexp_match {
    uint64_t start;
    uint64_t end;
} trm_regexp_match_t;

// Compiles the pattern. A pattern that does not compile is code -1 with "Unable to create
// regexp, <reason> at character <offset>", and *out stays NULL.
errstack_t *trm_regexp_create(trm_regexp_t **out, const char *pattern, uint32_t flags);
void trm_regexp_destroy(trm_regexp_t *regexp);
void trm_regexp_check(const trm_regexp_t *regexp, uint32_t depth);

// Runs the pattern once over the subject. `matches` (an array of trm_regexp_match_t) becomes
// the whole match and then each capturing group; it is emptied when nothing matches or the
// groups do not fit `slots` (0: as many as the pattern has parentheses, plus one).
void trm_regexp_matches(const trm_regexp_t *regexp, const char *subject, uint64_t length, uint64_t slots,
                        array_t *matches);
// Whether the pattern matches somewhere in the subject; with `whole`, only a match of the whole
// subject counts.
bool trm_regexp_match(const trm_regexp_t *regexp, const char *subject, uint64_t length, bool whole);
