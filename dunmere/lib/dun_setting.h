// dunmere/lib/dun_setting.h: one store setting as a value (an id and an integer or a text) and
// its binary form, in which settings files and transactions carry settings back to back.
//
// Binary form, big-endian: type (also the record's magic), id, then the 8-byte integer, or a
// 4-byte text length and the text without a terminator. A text is at most 4096 bytes; the
// settings file can hold such a text (a 4108-byte entry) while the wire's entry records stop
// at 4107 bytes, so only the file round-trips the longest text.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/rope.h"

enum : uint32_t {
    DUN_SETTING_GUARD_HEAD = 0x80DA6DC7,
    DUN_SETTING_GUARD_TAIL = 0x0DC53B0F,
    DUN_SETTING_DEAD_HEAD = 0x7F259238,
    DUN_SETTING_DEAD_TAIL = 0xF23AC4F0,
    DUN_SETTING_TYPE_INTEGER = 0x06201E89,
    DUN_SETTING_TYPE_STRING = 0x07410E5C,
};

enum : uint32_t {
    DUN_SETTING_TEXT_MAX = 4096,         // the longest text a reader accepts
    DUN_SETTING_WIRE_MAX = 4107,         // the longest entry record of a transaction
    DUN_SETTING_SERIALISED_MAX = 4108,   // the longest entry: 12 bytes and a 4096-byte text
    DUN_SETTING_INTEGER_SIZE = 16,
    DUN_SETTING_STRING_HEADER = 12,
};

// Embeddable: arrays and maps hold entries by value and initialise/finalise them in place.
typedef struct dun_setting {
    uint32_t head_guard;
    uint32_t id;
    uint32_t type;
    int64_t integer;   // 0 for a text entry
    rope_t text;       // empty for an integer entry
    uint32_t tail_guard;
} dun_setting_t;

void dun_setting_initialise_integer(dun_setting_t *entry, uint32_t id, int64_t value);
void dun_setting_initialise_string(dun_setting_t *entry, uint32_t id, const void *text, uint64_t length);
void dun_setting_finalise(dun_setting_t *entry);
void dun_setting_check(const dun_setting_t *entry);
// Both entries initialised; `to` takes `from`'s id, type and value.
void dun_setting_copy(dun_setting_t *to, const dun_setting_t *from);
void dun_setting_set_integer(dun_setting_t *entry, int64_t value);
void dun_setting_set_string(dun_setting_t *entry, const void *text, uint64_t length);

// 16 for an integer entry, 12 + the text length for a text entry, 0 for any other type.
uint32_t dun_setting_serialised_size(const dun_setting_t *entry);
// Writes the binary form at *position and advances it.
void dun_setting_serialise(const dun_setting_t *entry, uint8_t **position);
// Reads one binary form from *position, of which `available` bytes may be read, into an
// initialised entry, and advances *position. Throws trm::ErrorStack (code 8) on malformed
// input; the entry is then left as it was.
void dun_setting_deserialise(dun_setting_t *entry, const uint8_t **position, uint64_t available);
bool dun_setting_equal(const dun_setting_t *a, const dun_setting_t *b);
