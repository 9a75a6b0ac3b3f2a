// dunmere/lib/dun_blob_tag.h: the BLOB tag, the name of one stored BLOB: at most 32 opaque
// bytes and their count. Every part of the store keeps tags in this record. A tag knows only
// its own length; whether that is the width a store uses is a separate check.
//
// Text form: two upper-case hexadecimal digits a byte, no separators, a terminating zero.
// Serialised form: one length byte, then the bytes.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct dun_settings dun_settings_t;
typedef struct encrypt encrypt_t;

enum : uint32_t {
    DUN_BLOB_TAG_GUARD_HEAD = 0xD5247490,
    DUN_BLOB_TAG_GUARD_TAIL = 0xE7EA8144,
    DUN_BLOB_TAG_DEAD_HEAD = 0x2ADB8B6F,
    DUN_BLOB_TAG_DEAD_TAIL = 0x18157EBB,
};

enum {
    DUN_BLOB_TAG_MAX_WIDTH = 32,
    // The text of the widest tag and its terminator.
    DUN_BLOB_TAG_TEXT_SIZE = 2 * DUN_BLOB_TAG_MAX_WIDTH + 1,
};

// Embeddable: initialise and finalise in place, or create and destroy on the heap.
typedef struct dun_blob_tag {
    uint32_t head_guard;
    uint8_t bytes[DUN_BLOB_TAG_MAX_WIDTH];   // only the first `length` bytes mean anything
    uint64_t length;
    uint32_t tail_guard;
} dun_blob_tag_t;

// `bytes` NULL gives `length` zero bytes. A length above 32 is an assertion.
void dun_blob_tag_initialise(dun_blob_tag_t *tag, const void *bytes, uint64_t length);
dun_blob_tag_t *dun_blob_tag_create(const void *bytes, uint64_t length);
dun_blob_tag_t *dun_blob_tag_clone(const dun_blob_tag_t *tag);
// A shorter tag zeroes the old bytes first, so nothing of a longer tag survives behind it.
void dun_blob_tag_set(dun_blob_tag_t *tag, const void *bytes, uint64_t length);
const uint8_t *dun_blob_tag_get_data(const dun_blob_tag_t *tag);
uint64_t dun_blob_tag_get_length(const dun_blob_tag_t *tag);
bool dun_blob_tag_equal(const dun_blob_tag_t *a, const dun_blob_tag_t *b);

// Byte blocks of one length, as index records hold tag bytes: three-way and equality.
int dun_blob_tag_bytes_compare(const void *a, const void *b, uint64_t length);
bool dun_blob_tag_bytes_equal(const void *a, const void *b, uint64_t length);

// The text form into `buffer`, which holds 2 * length + 1 bytes (DUN_BLOB_TAG_TEXT_SIZE
// always does).
void dun_blob_tag_to_ascii(const dun_blob_tag_t *tag, char *buffer);
// The same for any byte string: `buffer` holds 2 * count + 1 bytes.
void dun_bytes_to_ascii(const void *bytes, uint64_t count, char *buffer);

uint64_t dun_blob_tag_get_serialised_length(const dun_blob_tag_t *tag);
// `expected` is what dun_blob_tag_get_serialised_length gave; another size is an assertion.
void dun_blob_tag_serialise(const dun_blob_tag_t *tag, void *buffer, uint64_t expected, uint64_t *written);
// Initialises `tag` from a serialised tag of at most `available` bytes. A record that is
// cut short or announces more than 32 bytes is refused (code -1) and the tag left as it
// was: readers of a peer's data report that as a lost connection.
errstack_t *dun_blob_tag_deserialise(dun_blob_tag_t *tag, const void *bytes, uint64_t available,
                                     uint64_t *consumed);

// Code 10000 unless the tag's length is the settings' tag width.
errstack_t *dun_blob_tag_check_width(const dun_blob_tag_t *tag, const dun_settings_t *settings);

// Runs `count` bytes (a multiple of both ciphers' block length, at most 32) through cipher A
// and then cipher B into `buffer`; both must work in the same direction. Returns `length`,
// which holds the bytes written.
uint64_t *dun_blob_tag_recrypt(const void *bytes, uint64_t count, encrypt_t *cipher_a, encrypt_t *cipher_b,
                               void *buffer, uint64_t buffer_size, uint64_t *length);

void dun_blob_tag_finalise(dun_blob_tag_t *tag);
void dun_blob_tag_destroy(dun_blob_tag_t *tag);
void dun_blob_tag_check(const dun_blob_tag_t *tag);
