// lib_trelmoor_c/trm_shared_memory.h: named shared-memory segments between processes, POSIX
// (shm_open and mmap) or XSI (shmget and shmat). One process creates a segment under a fresh
// name and hands the name to the others, which open it by name and map it. Creating keeps no
// object: the segment lives until some process removes it. The segment's contents are shared
// without any lock of this package.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

enum : uint32_t {
    TRM_SHARED_MEMORY_GUARD_HEAD = 0xD68690F4,
    TRM_SHARED_MEMORY_GUARD_TAIL = 0xCFBED88E,
    TRM_SHARED_MEMORY_DEAD_HEAD = 0x29796F0B,
    TRM_SHARED_MEMORY_DEAD_TAIL = 0x30412771,
};

// Kinds; 0 and 4 are invalid.
enum : uint32_t {
    TRM_SHARED_MEMORY_POSIX = 1,
    TRM_SHARED_MEMORY_WINDOWS = 2,   // known, refused on this system
    TRM_SHARED_MEMORY_XSI = 3,
};

// Attach modes of trm_shared_memory_open (the mmap protection bits).
enum : int {
    TRM_SHARED_MEMORY_READ = 1,
    TRM_SHARED_MEMORY_READ_WRITE = 3,
};

typedef struct trm_shared_memory {
    uint32_t head_guard;
    uint64_t length;       // 0 when not mapped
    void *address;         // NULL when not mapped
    rope_t name;           // POSIX: "/<base>" and six base-62 characters; XSI: the key in decimal
    int32_t descriptor;    // POSIX descriptor or XSI identifier, -1 when none
    int open_flags;        // O_RDONLY or O_RDWR
    uint32_t kind;
    uint32_t tail_guard;
} trm_shared_memory_t;

// Creates a segment of `length` bytes under a fresh name made from `base_name` (no '/'); the
// empty `name` receives it.
errstack_t *trm_shared_memory_create(const char *base_name, uint64_t length, uint32_t permissions, uint32_t kind,
                                     rope_t *name);
// Attaches to an existing segment and maps it whole. *segment is NULL on failure.
errstack_t *trm_shared_memory_open(const rope_t *name, uint32_t kind, int protection,
                                   trm_shared_memory_t **segment);
// Detaches or unmaps; the segment is unmapped afterwards in either case.
errstack_t *trm_shared_memory_unmap(trm_shared_memory_t *segment);
// Marks the segment for removal (XSI) or unlinks its name (POSIX).
errstack_t *trm_shared_memory_remove(trm_shared_memory_t *segment);
// Frees the record (closing a POSIX descriptor); neither unmaps nor removes.
void trm_shared_memory_destroy(trm_shared_memory_t *segment);
void trm_shared_memory_check(const trm_shared_memory_t *segment);

// Of a mapped segment only.
void *trm_shared_memory_address(const trm_shared_memory_t *segment);
uint64_t trm_shared_memory_length(const trm_shared_memory_t *segment);
uint32_t trm_shared_memory_kind(const trm_shared_memory_t *segment);
const rope_t *trm_shared_memory_name(const trm_shared_memory_t *segment);

// "Posix Realtime shared memory", "Windows shared memory" or "XSI shared memory".
const char *trm_shared_memory_kind_text(const trm_shared_memory_t *segment);
