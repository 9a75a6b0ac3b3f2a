// lib_trelmoor_c/sf_random.cpp: the "random" test signature: 16 pseudo-random bytes whatever
// the input, drawn from one process-wide generator seeded from the time-stamp counter.
#include <x86intrin.h>

#include <mutex>

#include "lib_trelmoor_c/sf_internal.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_random.h"

namespace {

// The generator and its lock ("sf_random"); the set-up runs once, at library start or at the
// first digest, and both live for the rest of the process.
trm_mutex_t sf_random_mutex;
std::once_flag set_up_once;
trm_random_t generator;

void random_set_up(void) {
    trm_mutex_initialise(&sf_random_mutex, "sf_random", TRM_MUTEX_LEVEL_ANY);
    trm_random_initialise(&generator, __rdtsc());
}

void random_init(void *) {}
void random_block(void *, const void *, uint64_t) {}

void random_final(const void *, uint8_t *out) {
    std::call_once(set_up_once, random_set_up);
    trm_mutex_lock(&sf_random_mutex);
    for (int i = 0; i < 4; i++) {
        sf_put_le32(out + 4 * i, trm_random_u32(&generator));
    }
    trm_mutex_unlock(&sf_random_mutex);
}

const char *random_answer(uint64_t test) {
    if (sg_standard_test_index(test) < 0) {
        TRM_FAIL("Unknown standard test %lu.", (unsigned long)test);
        return nullptr;
    }
    return "NOTHING";
}

}  // namespace

void sf_random(void) { std::call_once(set_up_once, random_set_up); }

const sg_descriptor_t sf_random_descriptor = {
    SG_DESCRIPTOR_GUARD_HEAD, 16, 1, "random", "random: Random signature.",
    random_init, nullptr, random_block, random_final, random_answer, nullptr, nullptr,
    SG_DESCRIPTOR_GUARD_TAIL,
};
