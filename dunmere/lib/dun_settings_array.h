// dunmere/lib/dun_settings_array.h: a sparse set of setting values keyed by id: the values a
// caller wants to change, or a full copy of a store's values. It carries settings between
// parties in two wire forms (the Report transaction's single channel, the SetSettings
// transaction's four channels) and moves values between arrays, settings objects and text.
//
// Ids below 176 are the old-style settings, integers carried as bare 64-bit values; the rest
// travel as serialised entries, each a u32 length (at most 4107) and the entry's bytes.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_setting.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct transaction transaction_t;
typedef struct dun_settings_array dun_settings_array_t;

enum : uint32_t {
    DUN_SETTINGS_ARRAY_GUARD_HEAD = 0x664B4441,   // "ADKf"
    DUN_SETTINGS_ARRAY_GUARD_TAIL = 0x37D941D0,
    DUN_SETTINGS_ARRAY_DEAD_HEAD = 0x99B4BBBE,
    DUN_SETTINGS_ARRAY_DEAD_TAIL = 0xC826BE2F,
    DUN_SETTINGS_ARRAY_ALL_KNOWN = 0xFFFFFFFF,   // dun_settings_array_check_known: every id is known
};

void dun_settings_array_check(const dun_settings_array_t *array);
dun_settings_array_t *dun_settings_array_create(void);
void dun_settings_array_destroy(dun_settings_array_t *array);
uint64_t dun_settings_array_count(const dun_settings_array_t *array);
// The entry of an id, or NULL.
const dun_setting_t *dun_settings_array_find(const dun_settings_array_t *array, uint32_t id);

void dun_settings_array_set_integer(dun_settings_array_t *array, uint64_t id, int64_t value);
// An integer setting's text in the settings vocabulary, or a string setting's text (code 8
// above 4095 characters).
errstack_t *dun_settings_array_set_text(dun_settings_array_t *array, uint64_t id, const char *text);
int64_t dun_settings_array_get_integer(const dun_settings_array_t *array, uint64_t id);
const char *dun_settings_array_get_string(const dun_settings_array_t *array, uint64_t id);

// Every value of the object; code 8 (nothing stored) for a text too long to send.
errstack_t *dun_settings_array_fill(dun_settings_array_t *array, const dun_settings_t *settings);
// Entries with ids up to 195 through the object's setters; not atomic.
errstack_t *dun_settings_array_apply(const dun_settings_array_t *array, dun_settings_t *settings);
// Code 10033 naming every entry whose id is at least `first_unknown`.
errstack_t *dun_settings_array_check_known(const dun_settings_array_t *array, uint32_t first_unknown);
void dun_settings_array_drop_create_time(dun_settings_array_t *array, log_t *log);
errstack_t *dun_settings_array_parse_text(dun_settings_array_t *array, const char *text);

// The single-channel form: an empty array, or every setting.
errstack_t *dun_settings_array_write(const dun_settings_array_t *array, transaction_t *transaction, uint32_t channel);
errstack_t *dun_settings_array_read_old_style(dun_settings_array_t *array, transaction_t *transaction,
                                              uint32_t channel);
// The SetSettings form on channels 1 to 4.
errstack_t *dun_settings_array_send(const dun_settings_array_t *array, transaction_t *transaction);
errstack_t *dun_settings_array_read(dun_settings_array_t *array, transaction_t *transaction);
errstack_t *dun_settings_write_entry(transaction_t *transaction, uint32_t channel, const dun_setting_t *entry);
// Entry records up to the end of the channel's data.
errstack_t *dun_settings_array_read_entries(dun_settings_array_t *array, transaction_t *transaction,
                                            uint32_t channel);
