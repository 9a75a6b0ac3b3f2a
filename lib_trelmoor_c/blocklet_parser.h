// lib_trelmoor_c/blocklet_parser.h: parse functions (chunkers) that decide where a byte
// stream is cut into blocklets, the fixed registry that lists them by key, and the parser
// object that the store holds.
//
// A client and a server must cut the same data at the same places, or nothing deduplicates:
// every implementation of one parse function cuts identically, and a parser is built from a
// key and three lengths in one way only (blocklet_parser_create_for_store).
#pragma once
#include <stdbool.h>
#include <stdint.h>

// One entry point answers every operation: (operation, state, data, value) -> number or a
// pointer to a constant text, depending on the operation.
typedef uint64_t (*blocklet_parser_function_t)(uint32_t operation, void *state, const void *data, uint64_t value);

// Operation codes.
enum : uint32_t {
    BP_OP_IDENTIFY = 691,          // -> BP_IDENTITY
    BP_OP_NAME = 1166,             // -> text
    BP_OP_IMPLEMENTATION = 1503,   // -> text
    BP_OP_DESCRIPTION = 2188,      // -> text
    BP_OP_AVAILABLE = 2436,        // -> 1 when this implementation runs on this processor
    BP_OP_STATE_SIZE = 2695,       // -> bytes of state
    BP_OP_INITIALISE = 3019,       // state zero-filled before; sets the defaults
    BP_OP_RELEASE = 3554,
    BP_OP_GET_MINIMUM = 4017,
    BP_OP_GET_MEAN = 4437,
    BP_OP_GET_MAXIMUM = 5362,
    BP_OP_PARSE = 5691,            // data, bytes available -> length of the next blocklet
    BP_OP_SET_MINIMUM = 7489,
    BP_OP_SET_MEAN = 8718,
    BP_OP_SET_MAXIMUM = 9328,
};

enum : uint64_t { BP_IDENTITY = 0xF59C711D };

// Parser keys (the store setting BlockletParser).
enum : uint32_t {
    BP_KEY_FIXED = 0,
    BP_KEY_VEZA5 = 5,
    BP_KEY_MD5 = 6,
    BP_KEY_PLAYBACK_VEZA5 = 7,
    BP_KEY_NONE = 8,
};

enum : uint32_t {
    BLOCKLET_PARSER_GUARD_HEAD = 0xB2471FC2,
    BLOCKLET_PARSER_GUARD_TAIL = 0xC8542932,
    BLOCKLET_PARSER_DEAD_HEAD = 0x4DB8E03D,
    BLOCKLET_PARSER_DEAD_TAIL = 0x37ABD6CD,
};

enum : uint64_t {
    BLOCKLET_PARSER_OBJECT_ALIGNMENT = 64,
    BLOCKLET_PARSER_STATE_ALIGNMENT = 512,
};

// The parser object. Callers use the operations below; the record is visible so that the
// per-blocklet parse call costs one indirect call and nothing more.
typedef struct blocklet_parser {
    uint32_t head_guard;
    blocklet_parser_function_t function;
    void *state;   // BLOCKLET_PARSER_STATE_ALIGNMENT-aligned, the size the function asks for
    uint32_t tail_guard;
} blocklet_parser_t;

// ---------------------------------------------------------------------------------------
// Registry (constant; any thread)

// The first available implementation of the key, or NULL. Key 5 gives "Veza5-03" where the
// processor has SSE2, "Veza5-02" elsewhere.
blocklet_parser_function_t blocklet_parser_find_by_key(uint32_t key);
// The key whose name matches (case ignored), or BP_KEY_NONE.
uint32_t blocklet_parser_key_from_name(const char *name);
// A parser name (as find_by_key), else an implementation name, whether or not that
// implementation is available: check blocklet_parser_is_available before creating a parser.
blocklet_parser_function_t blocklet_parser_find_by_name(const char *name);
bool blocklet_parser_is_available(blocklet_parser_function_t function);

// Rows of the registry, in search order, for listing and tests.
uint64_t blocklet_parser_registry_count(void);
blocklet_parser_function_t blocklet_parser_registry_function(uint64_t row, uint32_t *key);

// ---------------------------------------------------------------------------------------
// Parser objects (one thread at a time)

blocklet_parser_t *blocklet_parser_create(blocklet_parser_function_t function);
// A parser of the same function and lengths, with its own state: one that cuts identically on
// another thread.
blocklet_parser_t *blocklet_parser_clone(const blocklet_parser_t *parser);
void blocklet_parser_destroy(blocklet_parser_t *parser);
void blocklet_parser_check(const blocklet_parser_t *parser);

const char *blocklet_parser_get_name(const blocklet_parser_t *parser);
const char *blocklet_parser_get_implementation(const blocklet_parser_t *parser);
const char *blocklet_parser_get_description(const blocklet_parser_t *parser);
uint64_t blocklet_parser_get_minimum(const blocklet_parser_t *parser);
uint64_t blocklet_parser_get_mean(const blocklet_parser_t *parser);
uint64_t blocklet_parser_get_maximum(const blocklet_parser_t *parser);
void blocklet_parser_set_minimum(blocklet_parser_t *parser, uint64_t length);
void blocklet_parser_set_mean(blocklet_parser_t *parser, uint64_t length);
void blocklet_parser_set_maximum(blocklet_parser_t *parser, uint64_t length);

// The length of the blocklet that starts at `data`, given `length` bytes from there on.
// With m and M the parser's minimum and maximum: length itself when length <= m, otherwise
// a value in [m, min(length, M)]. A result equal to length means that no boundary was found
// in the bytes given: whether more data follows is the caller's to know. No object check.
static inline uint64_t blocklet_parser_parse(blocklet_parser_t *parser, const void *data, uint64_t length) {
    return parser->function(BP_OP_PARSE, parser->state, data, length);
}

// The parser a store cuts with: the key's function ("Unknown parser." when no available row
// has it) with the three lengths set; Fixed takes only the mean.
blocklet_parser_t *blocklet_parser_create_for_store(uint32_t key, uint64_t minimum, uint64_t mean, uint64_t maximum);

// ---------------------------------------------------------------------------------------
// The stage divisor: the D for which a boundary test passing with probability 1/D at each
// position past the minimum, cut off at the maximum, gives blocklets of mean length `mean`.
// Always a prime or a value below 4 (see the .cpp for the exact computation).
uint64_t blocklet_parser_stage_divisor(uint64_t minimum, uint64_t mean, uint64_t maximum);

// ---------------------------------------------------------------------------------------
// The parse functions of the registry.
uint64_t pf_fixed(uint32_t operation, void *state, const void *data, uint64_t value);
uint64_t pf_veza5_ck(uint32_t operation, void *state, const void *data, uint64_t value);
uint64_t pf_veza5_01(uint32_t operation, void *state, const void *data, uint64_t value);
uint64_t pf_veza5_02(uint32_t operation, void *state, const void *data, uint64_t value);
uint64_t pf_veza5_03(uint32_t operation, void *state, const void *data, uint64_t value);
uint64_t pf_md5(uint32_t operation, void *state, const void *data, uint64_t value);
uint64_t pf_playback(uint32_t operation, void *state, const void *data, uint64_t value);
