// lib_trelmoor_c/cryptmisc.cpp: processor feature word, iterated hashing, file digests.
#include "lib_trelmoor_c/cryptmisc.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_atomic.h"

namespace {

struct FeatureBit {
    uint32_t leaf;      // 1 or 7
    bool ecx;           // leaf 1: ECX (else EDX); leaf 7: EBX
    unsigned bit;
    uint32_t feature;
};

const FeatureBit feature_bits[] = {
    {1, false, 23, CPU_FEATURE_MMX},   {1, false, 25, CPU_FEATURE_SSE},    {1, false, 26, CPU_FEATURE_SSE2},
    {1, true, 0, CPU_FEATURE_SSE3},    {1, true, 9, CPU_FEATURE_SSSE3},    {1, true, 19, CPU_FEATURE_SSE41},
    {1, true, 20, CPU_FEATURE_SSE42},  {1, true, 23, CPU_FEATURE_POPCNT},  {1, true, 22, CPU_FEATURE_MOVBE},
    {1, true, 28, CPU_FEATURE_AVX},    {7, false, 5, CPU_FEATURE_AVX2},    {1, true, 1, CPU_FEATURE_PCLMULQDQ},
};

// The remembered word: bit 31 of the cell says it was probed (no feature uses bit 31).
trm_atomic32_t remembered = 0;
constexpr uint32_t probed_flag = 1u << 31;

constexpr uint64_t file_piece = 2097152;

}  // namespace

uint32_t cpu_feature_probe(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    unsigned leaf1_ecx = 0, leaf1_edx = 0, leaf7_ebx = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        leaf1_ecx = c;
        leaf1_edx = d;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        leaf7_ebx = b;
    }
    // Leaf 1 again, as the probe has always done: some hypervisors answer leaf 7 by
    // changing what they report afterwards; the word takes the later answer.
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        leaf1_ecx = c;
        leaf1_edx = d;
    }
    uint32_t word = 0;
    for (const FeatureBit &f : feature_bits) {
        uint32_t reg = f.leaf == 7 ? leaf7_ebx : (f.ecx ? leaf1_ecx : leaf1_edx);
        if (reg & (1u << f.bit)) {
            word |= f.feature;
        }
    }
    return word;
}

uint32_t cpu_features(void) {
    uint32_t value = trm_atomic_get32(&remembered);
    if (!(value & probed_flag)) {
        // Racing first callers each store the same value.
        value = cpu_feature_probe() | probed_flag;
        trm_atomic_set32(&remembered, value);
    }
    return value & ~probed_flag;
}

namespace {

// The register state the operating system saves (XCR0), 0 when it does not say.
uint32_t saved_register_state() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) {   // OSXSAVE
        return 0;
    }
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

}  // namespace

// Both answers are asked once a process: under a hypervisor CPUID leaves the guest, and the
// hashing paths ask before every batch.
bool cpu_ymm_state_enabled(void) {
    static const bool enabled = (saved_register_state() & 0x6) == 0x6;
    return enabled;
}

bool cpu_zmm_state_usable(void) {
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_max(0, nullptr) < 7) {
            return false;
        }
        __cpuid_count(7, 0, a, b, c, d);
        // SSE and AVX state, then the mask registers and both halves of the wider registers.
        return (b & (1u << 16)) && (saved_register_state() & 0xE6) == 0xE6;
    }();
    return usable;
}

void cryptmisc_iterated_hash(uint32_t number, const void *data, uint64_t length, uint64_t times, uint8_t *out) {
    TRM_ASSERT(times > 0, "\"times\" parameter must be greater than 0.");
    sgf_t *sg = sg_create(number);
    const uint64_t width = sg_width(sg);
    sg_block(sg, data, length);
    memcpy(out, sg_final_result(sg), width);
    for (uint64_t i = 1; i < times; i++) {
        sg_reset(sg);
        sg_block(sg, out, width);
        memcpy(out, sg_final_result(sg), width);
    }
    sg_destroy(sg);
}

void cryptmisc_iterated_sha1(const void *data, uint64_t length, uint64_t times, uint8_t *out) {
    cryptmisc_iterated_hash(SG_SHA1, data, length, times, out);
}

void cryptmisc_iterated_sha256(const void *data, uint64_t length, uint64_t times, uint8_t *out) {
    cryptmisc_iterated_hash(SG_SHA256, data, length, times, out);
}

errstack_t *cryptmisc_hash_file(const char *path, uint32_t number, uint8_t *out) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return es_create_errno("Can't open file \"%s\" for reading.", path);
    }
    sgf_t *sg = sg_create(number);
    auto *buffer = static_cast<uint8_t *>(trm_mem_alloc(file_piece));
    errstack_t *failure = nullptr;
    for (;;) {
        ssize_t got = read(fd, buffer, file_piece);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = es_create_errno("Can't read file \"%s\".", path);
            break;
        }
        if (got == 0) {
            break;
        }
        sg_block(sg, buffer, (uint64_t)got);
    }
    if (close(fd) != 0 && failure == nullptr) {
        failure = es_create_errno("Can't close file \"%s\".", path);
    }
    if (failure == nullptr) {
        sg_final(sg, out);
    }
    trm_mem_free(buffer);
    sg_destroy(sg);
    return failure;
}

uint32_t misc_int_power(uint32_t a, uint32_t n) {
    uint32_t result = 1;
    for (uint32_t i = 0; i < n; i++) {
        result *= a;
    }
    return result;
}
