// lib_trelmoor_c/mem_thin.h: the one allocation interface of the library and the store
// (trm_mem_*), served by the thin allocator over malloc/realloc/free and anonymous mappings.
//
// Every block carries a 16-byte header in front of the address handed out: bytes 0-7 the
// block's total length (header included; a mapping's page-rounded length), byte 8 the flags
// (MEM_BLOCK_MAPPED, MEM_BLOCK_MAPPED_VARIANT). The bytes in use of a bank are the sum of the
// header lengths of its live blocks; no block is handed out past the memory limit. Blocks are
// charged to and released from the current bank. Only the try operations can fail; the others run the bank's emergency function and
// end in the assertion "Out of memory.".
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/trm_atomic.h"

enum : uint32_t {
    MEM_STATUS_OK = 0x0BACFADD,     // the last attempt succeeded
    MEM_STATUS_SOFT = 0x09778E24,   // the request would pass the process memory limit
    MEM_STATUS_HARD = 0x0C75A9CE,   // the system refused the memory, or the length overflowed
};

enum : uint64_t {
    MEM_EMERGENCY_RECLAIM = 0x43F30,   // release what you can; true means "try again"
    MEM_EMERGENCY_FATAL = 0x4C000,     // the request is about to fail for good
};

enum : uint64_t {
    MEM_BLOCK_HEADER = 16,
    MEM_MAPPING_THRESHOLD = 0xC0000,   // a mapped-variant block of this total length or more is mapped
    MEM_NO_HEAP_LIMIT = 24000,         // the most mapped blocks live at once
    MEM_MIN_MAX_MAP_COUNT = 63000,     // a bank does not start below this vm.max_map_count
};

enum : uint8_t {
    MEM_BLOCK_MAPPED = 0x01,           // released with munmap
    MEM_BLOCK_MAPPED_VARIANT = 0x02,   // requested through a mapped variant: may move in and out of a mapping
};

enum : uint32_t {
    MEM_BANK_GUARD_HEAD = 0x01A92E21,
    MEM_BANK_GUARD_TAIL = 0x94E18443,
    MEM_BANK_DEAD_HEAD = 0xFE56D1DE,
    MEM_BANK_DEAD_TAIL = 0x6B1E7BBC,
};

typedef struct mem_bank mem_bank_t;

// Called on shortage with (level, bank, size, size + 16). At the reclaim level, true means
// memory was released and the attempt is repeated.
typedef bool (*mem_emergency_fn)(uint64_t level, mem_bank_t *bank, uint64_t size, uint64_t size_with_header);

// A memory bank. The library keeps one root bank; the bank package owns it.
struct mem_bank {
    uint32_t head_guard;
    const char *name;
    trm_atomic64_t in_use;   // charged against the limit: live blocks and the credit threads hold
                             // for small blocks (trm_mem_bank_in_use answers the live blocks)
    trm_atomic64_t peak;
    trm_atomic32_t status;
    mem_emergency_fn emergency;
    trm_atomic64_t mapped_blocks;
    trm_atomic64_t mapped_peak;
    trm_atomic64_t mapped_bytes;
    int32_t last_mapping_error;
    uint64_t mapping_threshold;
    uint64_t no_heap_limit;
    trm_atomic64_t limit_exceeded;
    uint32_t tail_guard;
};

typedef struct trm_mem_statistics {
    uint64_t in_use;
    uint64_t peak;
    uint64_t virtual_size;   // the process's virtual memory size, 0 when unreadable
    uint64_t mapped_blocks;
    uint64_t mapped_bytes;
    uint64_t mapped_peak;
} trm_mem_statistics_t;

// ---------------------------------------------------------------------------------------
// The allocation interface (current bank)

void *trm_mem_alloc(uint64_t length);
void *trm_mem_try_alloc(uint64_t length);
void *trm_mem_alloc_mapped(uint64_t length);
void *trm_mem_try_alloc_mapped(uint64_t length);
// A block of zero bytes, as the mapped variant: a large one is a fresh mapping whose pages the
// system fills when they are first touched, so a table sized for the most it may hold costs
// memory only as it fills; a smaller one comes cleared from the heap.
void *trm_mem_alloc_zeroed(uint64_t length);
void *trm_mem_try_alloc_zeroed(uint64_t length);
void trm_mem_realloc(void **block, uint64_t length);
bool trm_mem_try_realloc(void **block, uint64_t length);
void trm_mem_free(void *block);
// Asks the system to back the 2 MiB-aligned stretches of [block, block + length) with huge
// pages: a large buffer then faults a few times as it is first filled instead of once for each
// 4 KiB page, which on some machines costs more than the filling. A hint: nothing changes
// where the system has no huge pages, and short blocks are left as they are.
void trm_mem_advise_huge(void *block, uint64_t length);

void *trm_mem_bank_alloc(mem_bank_t *bank, uint64_t length);
void *trm_mem_bank_try_alloc(mem_bank_t *bank, uint64_t length);

mem_bank_t *trm_mem_current_bank(void);
mem_bank_t *trm_mem_static_bank(void);
void trm_mem_set_current_bank(mem_bank_t *bank);
void trm_mem_set_static_bank(mem_bank_t *bank);   // does nothing in this allocator

int trm_mem_bank_set_emergency(mem_bank_t *bank, mem_emergency_fn function);
uint64_t trm_mem_bank_in_use(const mem_bank_t *bank);
uint64_t trm_mem_bank_peak(const mem_bank_t *bank);
uint64_t trm_mem_bank_block_count(const mem_bank_t *bank);   // answers with the bytes in use
bool trm_mem_bank_is_empty(const mem_bank_t *bank);
void trm_mem_bank_statistics(const mem_bank_t *bank, trm_mem_statistics_t *statistics);
// Block iteration for leak dumps: this allocator keeps no block list and yields none.
void *trm_mem_bank_first_block(mem_bank_t *bank);
void *trm_mem_bank_next_block(mem_bank_t *bank, void *block);

uint64_t trm_mem_block_size(uint64_t length);   // footprint of a request: the length itself
uint64_t trm_mem_usable_size(const void *block);
const char *trm_mem_allocator_name(void);       // "thin"

// ---------------------------------------------------------------------------------------
// The thin allocator itself (used by the bank package)

// Initialises a bank; false (and a syslog message) when vm.max_map_count cannot be read or
// is below 63000. The first root bank lifts the memory limit and becomes current.
bool mem_thin_bank_initialise(mem_bank_t *bank, const char *name);
void mem_thin_bank_finalise(mem_bank_t *bank);
void mem_thin_set_limit(uint64_t limit);   // all ones: unlimited
uint64_t mem_thin_get_limit(void);
uint32_t mem_thin_status(const mem_bank_t *bank);
bool mem_thin_emergency(mem_bank_t *bank, uint64_t size, uint64_t level);

// Test seam: the file read for vm.max_map_count (NULL restores "/proc/sys/vm/max_map_count").
void mem_thin_set_max_map_count_file(const char *path);

#ifdef __cplusplus
// Typed form of the resize, so that callers need no casts.
template <typename T>
inline void trm_mem_realloc(T **block, uint64_t length) {
    trm_mem_realloc(reinterpret_cast<void **>(block), length);
}
template <typename T>
inline bool trm_mem_try_realloc(T **block, uint64_t length) {
    return trm_mem_try_realloc(reinterpret_cast<void **>(block), length);
}

// Deleter for std::unique_ptr over a block from trm_mem_alloc.
struct trm_mem_deleter {
    void operator()(void *block) const { trm_mem_free(block); }
};
#endif
