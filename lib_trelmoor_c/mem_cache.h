// lib_trelmoor_c/mem_cache.h: a pool of fixed-size frames carved from memory its owner
// supplies (the slabs). It allocates no frame memory itself: the owner adds slabs to let the
// pool grow and gets each slab back once all of its frames are free.
//
// A free frame's first 8 bytes link to the next free frame of its slab (0 at the end); a
// frame handed out gets the slab's first frame address minus 1 there, which no link can be.
// Frames come from the first slab in order of addition that has room; a freed frame is reused
// first (last freed, first reused). No locking: the owner serialises access.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct array array_t;

enum : uint32_t {
    MEM_CACHE_GUARD_HEAD = 0x5CE33457,
    MEM_CACHE_GUARD_TAIL = 0xBB3CBEA2,
    MEM_CACHE_DEAD_HEAD = 0xA31CCBA8,
    MEM_CACHE_DEAD_TAIL = 0x44C3415D,
    MEM_CACHE_SLAB_GUARD_HEAD = 0xBC1DA946,
    MEM_CACHE_SLAB_GUARD_TAIL = 0xEA6D695A,
};

typedef struct mem_cache_slab {
    uint32_t head_guard;
    char *address;            // as given
    char *first_frame;        // the address rounded up to a multiple of 16
    char *free_head;          // first free frame, NULL when none
    uint64_t size;            // as given
    uint64_t capacity;        // frames
    uint64_t in_use;
    uint32_t tail_guard;
} mem_cache_slab_t;

typedef struct mem_cache {
    uint32_t head_guard;
    uint64_t frame_size;
    array_t *slabs;           // mem_cache_slab_t by value, in order of addition
    mem_cache_slab_t *current;   // first slab with a free frame, NULL when all are full
    uint32_t tail_guard;
} mem_cache_t;

// The frame size is rounded up to a multiple of 16; 0 is refused.
mem_cache_t *mem_cache_create(uint64_t frame_size);
// The owner removes every slab first.
void mem_cache_destroy(mem_cache_t *cache);
void mem_cache_check(const mem_cache_t *cache);
void mem_cache_slab_check(const mem_cache_slab_t *slab);

// Bytes a slab needs to hold n frames at any alignment.
uint64_t mem_cache_slab_size(const mem_cache_t *cache, uint64_t n);
void mem_cache_add_slab(mem_cache_t *cache, void *address, uint64_t size);
// The address (as given) of the first slab with no frame in use, removed; NULL when none.
void *mem_cache_remove_slab(mem_cache_t *cache);

// NULL when every slab is full.
void *mem_cache_allocate(mem_cache_t *cache);
void mem_cache_free(mem_cache_t *cache, void *frame);
bool mem_cache_is_frame(const mem_cache_t *cache, const void *address);
// The next frame in use after `frame` (from the start for NULL), frames in address order and
// slabs in order of addition; NULL at the end.
void *mem_cache_next_used(const mem_cache_t *cache, const void *frame);

uint64_t mem_cache_get_frame_size(const mem_cache_t *cache);
uint64_t mem_cache_get_slab_count(const mem_cache_t *cache);
uint64_t mem_cache_get_slab_bytes(const mem_cache_t *cache);
uint64_t mem_cache_get_capacity(const mem_cache_t *cache);
uint64_t mem_cache_get_used(const mem_cache_t *cache);
uint64_t mem_cache_get_free(const mem_cache_t *cache);
