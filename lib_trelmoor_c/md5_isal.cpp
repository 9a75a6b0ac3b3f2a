// lib_trelmoor_c/md5_isal.cpp: the many function of "md5": MD5 of many buffers at once on the
// widest vector lanes the processor offers (AVX-512, AVX2, else SSE2), serial for a single
// buffer.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/sf_internal.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_random.h"

void md5_lanes_sse_many(sg_many_record_t *records, const uint32_t *order, uint64_t count);
void md5_lanes_avx2_many(sg_many_record_t *records, const uint32_t *order, uint64_t count);
void md5_lanes_avx512_many(sg_many_record_t *records, const uint32_t *order, uint64_t count);

namespace {

// Records are scheduled in slices of this many (the blocklet code sends batches of at most
// 256), with the order kept on the stack.
constexpr uint64_t slice = 256;

void run_slice(int path, sg_many_record_t *records, uint64_t count) {
    if (path == MD5_MANY_SERIAL || count == 1) {
        for (uint64_t i = 0; i < count; i++) {
            sf_md5_buffer(records[i].data, records[i].length, records[i].digest);
        }
        return;
    }
    uint32_t order[slice];
    for (uint64_t i = 0; i < count; i++) {
        order[i] = (uint32_t)i;
    }
    // Longest first: the lanes then run out of work at about the same time. Equal lengths keep
    // their order; std::sort with the index as tie-break does not allocate, as stable_sort
    // does for its buffer, and this runs once per batch on the backup's hot path.
    std::sort(order, order + count, [records](uint32_t a, uint32_t b) {
        return records[a].length != records[b].length ? records[a].length > records[b].length : a < b;
    });
    switch (path) {
    case MD5_MANY_AVX512: md5_lanes_avx512_many(records, order, count); break;
    case MD5_MANY_AVX2: md5_lanes_avx2_many(records, order, count); break;
    default: md5_lanes_sse_many(records, order, count); break;
    }
}

}  // namespace

bool md5_many_path_available(int path) {
    switch (path) {
    case MD5_MANY_SERIAL: return true;
    case MD5_MANY_SSE: return (cpu_features() & CPU_FEATURE_SSE2) != 0;
    case MD5_MANY_AVX2: return (cpu_features() & CPU_FEATURE_AVX2) != 0 && cpu_ymm_state_enabled();
    case MD5_MANY_AVX512: return (cpu_features() & CPU_FEATURE_AVX2) != 0 && cpu_zmm_state_usable();
    default: return false;
    }
}

int md5_many_best_path(void) {
    static const int best = md5_many_path_available(MD5_MANY_AVX512) ? MD5_MANY_AVX512
                            : md5_many_path_available(MD5_MANY_AVX2) ? MD5_MANY_AVX2
                            : md5_many_path_available(MD5_MANY_SSE)  ? MD5_MANY_SSE
                                                                     : MD5_MANY_SERIAL;
    return best;
}

void md5_many_with(int path, sg_many_record_t *records, uint64_t count) {
    TRM_ASSERT(md5_many_path_available(path), "MD5 lane path %d is not available on this processor.", path);
    for (uint64_t done = 0; done < count; done += slice) {
        run_slice(path, records + done, std::min(slice, count - done));
    }
}

void md5_isal_many(sg_many_record_t *records, uint64_t count) { md5_many_with(md5_many_best_path(), records, count); }

// The self-check of "md5": buffers of random bytes that end on either side of the padding
// boundaries, digested serially and then in batches of 1 to 16 on every available path.
void sf_md5_vector_check(void) {
    static const uint64_t lengths[16] = {21, 447, 449, 448, 512, 513, 512, 513, 513, 518, 512, 513, 512, 513, 513, 523};
    uint8_t buffer[523];
    trm_random_t generator;
    trm_random_initialise(&generator, 1182);
    trm_random_fill(&generator, buffer, sizeof buffer);
    trm_random_finalise(&generator);
    uint8_t serial[16][16];
    for (int i = 0; i < 16; i++) {
        sf_md5_buffer(buffer, lengths[i], serial[i]);
    }
    for (int path = MD5_MANY_SERIAL; path <= MD5_MANY_AVX512; path++) {
        if (!md5_many_path_available(path)) {
            continue;
        }
        for (uint64_t k = 1; k <= 16; k++) {
            uint8_t vector[16][16];
            sg_many_record_t records[16];
            for (uint64_t i = 0; i < k; i++) {
                records[i] = {buffer, lengths[i], vector[i]};
            }
            md5_many_with(path, records, k);
            for (uint64_t i = 0; i < k; i++) {
                if (memcmp(vector[i], serial[i], 16) != 0) {
                    char a[33], b[33];
                    for (int j = 0; j < 16; j++) {
                        snprintf(a + 2 * j, 3, "%02x", vector[i][j]);
                        snprintf(b + 2 * j, 3, "%02x", serial[i][j]);
                    }
                    TRM_FAIL("Vector hash %lu (%s) does not match serial hash (%s).", (unsigned long)i, a, b);
                }
            }
        }
    }
}
