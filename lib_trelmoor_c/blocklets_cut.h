// lib_trelmoor_c/blocklets_cut.h: cutting one block in segments at once. Workers each cut a
// segment from its start as if a blocklet began there, while the caller's thread cuts the
// first from the block's start; the caller then walks on from its own last cut, cutting one
// blocklet at a time, until a cut of its own lands on one a worker made: the cuts depend only
// on where the blocklet before ends, so from there on the worker's cuts are the caller's, and
// it takes them over. The cut points are exactly those of cutting the block in one pass.
#pragma once
#include <stdint.h>

typedef struct blocklet_parser blocklet_parser_t;
typedef struct blocklets_cutters blocklets_cutters_t;

// `threads` workers cutting with copies of `parser` (which stays the caller's); NULL when no
// thread could be started.
blocklets_cutters_t *blocklets_cutters_create(blocklet_parser_t *parser, uint32_t threads);
void blocklets_cutters_destroy(blocklets_cutters_t *cutters);
// How many segments of at least `segment` bytes a block of `length` bytes is cut in: 1 when it
// is to be cut in one pass (too short, or a parser whose cuts never settle: fixed lengths).
uint64_t blocklets_cutters_segments(const blocklets_cutters_t *cutters, uint64_t length, uint64_t segment);
// Cuts `length` bytes in `segments` segments (at least 2), calling `record` with each
// blocklet's offset and length in order, on the caller's thread. `check` vets each cut as a
// one-pass cut is vetted (it may end the process).
void blocklets_cutters_cut(blocklets_cutters_t *cutters, const uint8_t *data, uint64_t length, uint64_t segments,
                           void (*record)(void *context, uint64_t offset, uint64_t length),
                           void (*check)(uint64_t cut, uint64_t remaining, uint64_t minimum, uint64_t maximum),
                           void *context);
