// dunmere/lib/dun_tag_calculator.h: produces the tag of a BLOB while it is stored, by the
// store's BLOBTag setting: the hash of its data ("Hash"), the hash of its blocklet hashes in
// BLOB order ("HashOfHashes", which also takes blocklets out of order and catches up from the
// parsed store at the finish), or the store's next sequence tag ("Sequence").
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;
typedef struct dun_store_parsed_handle dun_store_parsed_handle_t;
typedef struct dun_tag_calculator dun_tag_calculator_t;

enum : uint32_t {
    DUN_TAG_CALCULATOR_GUARD_HEAD = 0x0265AC43,
    DUN_TAG_CALCULATOR_GUARD_TAIL = 0x0AFA8449,
    DUN_TAG_CALCULATOR_DEAD_HEAD = 0xFD9A53BC,
    DUN_TAG_CALCULATOR_DEAD_TAIL = 0xF5057BB6,
};

// `*slot` must be NULL.
errstack_t *dun_tag_calculator_create(const dun_settings_t *settings, log_t *log, dun_tag_calculator_t **slot);
// "Hash" only: the data must come in order.
void dun_tag_calculator_add_data(dun_tag_calculator_t *calculator, const void *bytes, uint64_t length,
                                 uint64_t position);
// "HashOfHashes" only: a blocklet's hash with its unfiltered length and BLOB position.
void dun_tag_calculator_add_blocklet(dun_tag_calculator_t *calculator, const dun_blocklet_hash_t *hash,
                                     uint64_t length, uint64_t position);
void dun_tag_calculator_wait(dun_tag_calculator_t *calculator);
errstack_t *dun_tag_calculator_finish(dun_tag_calculator_t *calculator, dun_store_parsed_handle_t *store, log_t *log,
                                      dun_blob_tag_t *tag);
int64_t dun_tag_calculator_get_algorithm(const dun_tag_calculator_t *calculator);
void dun_tag_calculator_destroy(dun_tag_calculator_t *calculator);
// Registers the calculator's hook (dun_hooks.h), through which a stitch's source hands it the
// blocklets it writes; creating a calculator registers it too.
void dun_tag_calculator_register_hooks(void);
void dun_tag_calculator_check(const dun_tag_calculator_t *calculator);
