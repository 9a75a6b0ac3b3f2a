// lib_trelmoor_c/blocklets.h: the blocklets object: cuts blocks of data into blocklets with a
// parse function, records each blocklet (where its bytes lie, its length) and hashes it with
// one signature function; a consumer then asks for blocklet n by number, waiting where needed
// until it has been cut and hashed.
//
// Four ways of working, chosen at creation (any other type value works as type 0):
//   type 0  parse in the caller's thread, hash there in batches (the client road);
//   type 1  parse in the thread "background_parser", hash there in batches;
//   type 2  parse in the caller's thread, hash in n threads "blocklets_hasher";
//   type 3  parse in "background_parser", hash in n threads.
// Blocklets are numbered from 0 since the last reset, across blocks. A block's bytes must stay
// valid until its blocklets are hashed (blocklets_wait). Only an idle object with everything
// hashed takes the next block, a reset or destruction: each of them waits for that first.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_thread trm_thread_t;
typedef struct blocklet_parser blocklet_parser_t;
typedef struct blocklets_array blocklets_array_t;
typedef struct blocklets_counter blocklets_counter_t;
typedef struct blocklets blocklets_t;
typedef struct blocklets_cutters blocklets_cutters_t;

enum : uint32_t {
    BLOCKLETS_GUARD_HEAD = 0xB6F106D0,
    BLOCKLETS_GUARD_TAIL = 0xA115FB92,
    BLOCKLETS_DEAD_HEAD = 0x490EF92F,
    BLOCKLETS_DEAD_TAIL = 0x5EEA046D,
    BLOCKLETS_FILE_PIECE = 1048576,   // blocklets_parse_file reads this much at a time
};

// The block handed in for parsing, and the background parser thread when there is one.
typedef struct blocklets_parse_data {
    trm_mutex_t *mutex;           // "Blocklets parse data mutex."
    condition_t *condition;
    trm_thread_t *thread;         // NULL for types 0 and 2
    blocklets_t *owner;
    uint8_t stop;
    const uint8_t *data;          // the pending block; all pending fields 0 when none waits
    uint64_t length;
    const array_t *boundaries;    // of u64, ascending offsets into the block, or NULL
    uint64_t minimum_distance;
} blocklets_parse_data_t;

struct blocklets {
    uint32_t head_guard;
    blocklets_array_t *array;
    blocklet_parser_t *parser;            // not owned
    uint32_t signature;
    blocklets_counter_t *counter;
    blocklets_parse_data_t *parse_data;
    array_t *hash_threads;                // of blocklets_hash_thread_t *, only with hash threads
    uint64_t hash_thread_count;           // 0 for types 0 and 1
    uint8_t background_parser;            // types 1 and 3
    uint64_t hash_block_count;            // batch size of the hashing
    blocklets_cutters_t *cutters;         // threads that cut a block in segments at once, or NULL
    uint64_t cut_segment;                 // the least bytes of a segment
    uint32_t tail_guard;
};

errstack_t *blocklets_create(log_t *log, blocklet_parser_t *parser, uint32_t signature, uint32_t type,
                             uint64_t hash_block_count, uint64_t hash_thread_count, blocklets_t **out);
void blocklets_destroy(blocklets_t *blocklets);
void blocklets_check(const blocklets_t *blocklets, uint32_t depth);

// Blocks of at least two segments of `segment` bytes are cut in segments at once, on up to
// `threads` threads beside the one that parses (blocklets_cut.h): the cut points stay those of
// one pass. Blocks with boundaries are cut in one pass. 0 threads: every block in one pass.
// The number of threads started.
uint32_t blocklets_set_cut_threads(blocklets_t *blocklets, uint32_t threads, uint64_t segment);

// Hands one block over for cutting. With `boundaries` (ascending offsets into the block) the
// cut honours each boundary that lies at least `minimum_distance` bytes beyond the previous
// cut.
void blocklets_parse(blocklets_t *blocklets, const void *data, uint64_t length, const array_t *boundaries,
                     uint64_t minimum_distance);
// Cuts a whole file, read in pieces of 1 MiB. Afterwards only the blocklets' lengths and
// digests are meaningful (their data pointers referred to freed pieces).
errstack_t *blocklets_parse_file(blocklets_t *blocklets, const char *path);

// Until the parser is idle and every parsed blocklet is hashed.
void blocklets_wait(blocklets_t *blocklets);
// The number of blocklets parsed, once the parser is idle.
uint32_t blocklets_get_count(blocklets_t *blocklets);
// True when blocklet n exists (waiting while the parser may still cut it).
bool blocklets_exists(blocklets_t *blocklets, uint32_t n);
// Blocklet n's length, and with a buffer its digest once it is hashed. It must exist.
void blocklets_get(blocklets_t *blocklets, uint32_t n, uint64_t *length, uint8_t *digest);
// A new numbering from 0.
void blocklets_reset(blocklets_t *blocklets);
