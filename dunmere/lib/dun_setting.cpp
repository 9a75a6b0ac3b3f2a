// One store setting and its binary form.
#include "dunmere/lib/dun_setting.h"

#include <string.h>

#include "dunmere/lib/dun_bytes.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_error_stack_wrap.h"

namespace {

// Fails with the two messages of a part that the rest of the input does not hold.
void want(uint64_t needed, uint64_t consumed, uint64_t available, const char *part) {
    // The subtraction needs consumed to be no more than available, which the reader below ensures
    // by asking for the parts in order. With 10 bytes available, an integer value wants 8 after 8
    // consumed: 8 is more than 2, so the message says 8 wanted and 2 left.
    if (needed > available - consumed) {
        available -= consumed;
        trm::ErrorStack error(8, "Want %lu bytes, only have %lu.", needed, available);
        error.push("Not enough data to contain the setting's %s.", part);
        throw error;
    }
}

}  // namespace

// Finalising overwrites both guards with other values, so an entry used after that fails here, as
// does a slot that was not initialised.
void dun_setting_check(const dun_setting_t *entry) {
    TRM_ASSERT(entry != nullptr, "Setting is NULL.");
    TRM_ASSERT(entry->head_guard == DUN_SETTING_GUARD_HEAD, "Setting mag1.");
    TRM_ASSERT(entry->tail_guard == DUN_SETTING_GUARD_TAIL, "Setting mag2.");
}

void dun_setting_initialise_integer(dun_setting_t *entry, uint32_t id, int64_t value) {
    entry->head_guard = DUN_SETTING_GUARD_HEAD;
    entry->id = id;
    entry->type = DUN_SETTING_TYPE_INTEGER;
    entry->integer = value;
    // The rope is set up for an integer entry too, because the setters, the copy and the finaliser
    // use it whatever the type.
    rope_init_string(&entry->text, nullptr);
    entry->tail_guard = DUN_SETTING_GUARD_TAIL;
}

void dun_setting_initialise_string(dun_setting_t *entry, uint32_t id, const void *text, uint64_t length) {
    entry->head_guard = DUN_SETTING_GUARD_HEAD;
    entry->id = id;
    entry->type = DUN_SETTING_TYPE_STRING;
    entry->integer = 0;
    rope_init_bytes(&entry->text, text, length);
    entry->tail_guard = DUN_SETTING_GUARD_TAIL;
}

void dun_setting_finalise(dun_setting_t *entry) {
    dun_setting_check(entry);
    rope_fini(&entry->text);
    entry->head_guard = DUN_SETTING_DEAD_HEAD;
    entry->tail_guard = DUN_SETTING_DEAD_TAIL;
}

void dun_setting_copy(dun_setting_t *to, const dun_setting_t *from) {
    dun_setting_check(to);
    dun_setting_check(from);
    // Copying an entry to itself must stop here, or the rope would be set from its own bytes.
    if (to == from) return;
    to->id = from->id;
    to->type = from->type;
    to->integer = from->integer;
    rope_set_bytes(&to->text, rope_get_bytes(&from->text), rope_get_length(&from->text));
}

void dun_setting_set_integer(dun_setting_t *entry, int64_t value) {
    dun_setting_check(entry);
    entry->type = DUN_SETTING_TYPE_INTEGER;
    entry->integer = value;
    rope_clear(&entry->text);
}

void dun_setting_set_string(dun_setting_t *entry, const void *text, uint64_t length) {
    dun_setting_check(entry);
    entry->type = DUN_SETTING_TYPE_STRING;
    entry->integer = 0;
    rope_set_bytes(&entry->text, text, length);
}

uint32_t dun_setting_serialised_size(const dun_setting_t *entry) {
    dun_setting_check(entry);
    switch (entry->type) {
    case DUN_SETTING_TYPE_INTEGER:
        return DUN_SETTING_INTEGER_SIZE;
    case DUN_SETTING_TYPE_STRING: {
        // The sum stays 64 bits wide until the limit is checked, so the later cast loses nothing:
        // 5 bytes of text give 17, and 4096 give exactly the permitted 4108.
        const uint64_t size = DUN_SETTING_STRING_HEADER + rope_get_length(&entry->text);
        // A text that a reader accepts must be writable again, or a settings file read with
        // one could never be saved; anything longer cannot come from a reader.
        TRM_ASSERT(size <= DUN_SETTING_SERIALISED_MAX, "Serialized setting size (%u) must be less than %u.",
                   static_cast<unsigned>(size), DUN_SETTING_SERIALISED_MAX + 1);
        return static_cast<uint32_t>(size);
    }
    default:
        return 0;
    }
}

// The caller must provide room for the size computed here, since no bound is passed in. An unknown
// type has size 0 and stops at the assertion, before a byte is written.
void dun_setting_serialise(const dun_setting_t *entry, uint8_t **position) {
    const uint32_t size = dun_setting_serialised_size(entry);
    TRM_ASSERT(size != 0, "Unhandled setting type %u.", entry->type);
    uint8_t *p = *position;
    dun_put_be32(p, entry->type);
    dun_put_be32(p + 4, entry->id);
    if (entry->type == DUN_SETTING_TYPE_INTEGER) {
        dun_put_be64(p + 8, static_cast<uint64_t>(entry->integer));
    } else {
        const uint64_t length = rope_get_length(&entry->text);
        dun_put_be32(p + 8, static_cast<uint32_t>(length));
        // An empty text is a header with length 0; the copy is skipped so that nothing depends on
        // the rope's pointer for it.
        if (length != 0) memcpy(p + 12, rope_get_bytes(&entry->text), length);
    }
    *position = p + size;
}

void dun_setting_deserialise(dun_setting_t *entry, const uint8_t **position, uint64_t available) {
    dun_setting_check(entry);
    const uint8_t *p = *position;
    try {
        // Each part is asked for before it is read, and the type is judged before the id is looked
        // for, so a wrong type is reported even when just 4 bytes are there.
        want(4, 0, available, "magic");
        const uint32_t type = dun_get_be32(p);
        if (type != DUN_SETTING_TYPE_INTEGER && type != DUN_SETTING_TYPE_STRING) {
            throw trm::ErrorStack(8, "Invalid setting magic 0x%x.", type);
        }
        want(4, 4, available, "field");
        const uint32_t id = dun_get_be32(p + 4);
        if (type == DUN_SETTING_TYPE_INTEGER) {
            want(8, 8, available, "integer value");
            // The checks for this record are all behind, so the entry changes only once the whole
            // record has been accepted.
            entry->id = id;
            dun_setting_set_integer(entry, static_cast<int64_t>(dun_get_be64(p + 8)));
            *position = p + 16;
            return;
        }
        want(4, 8, available, "string length");
        const uint32_t length = dun_get_be32(p + 8);
        // The limit comes before the request for the bytes, so a length of 5000 is reported as too
        // long however little input follows.
        if (length > DUN_SETTING_TEXT_MAX) {
            throw trm::ErrorStack(8, "Setting string length of %u is greater than the maximum supported length.",
                                  length);
        }
        want(length, 12, available, "string value");
        entry->id = id;
        dun_setting_set_string(entry, p + 12, length);
        *position = p + 12 + length;
    } catch (trm::ErrorStack &error) {
        error.push("Error deserializing setting.");
        throw;
    }
}

bool dun_setting_equal(const dun_setting_t *a, const dun_setting_t *b) {
    dun_setting_check(a);
    dun_setting_check(b);
    if (a->type != b->type || a->id != b->id) return false;
    switch (a->type) {
    case DUN_SETTING_TYPE_INTEGER:
        return a->integer == b->integer;
    case DUN_SETTING_TYPE_STRING:
        // Lengths are compared first, so the byte comparison reads no further than either text.
        return rope_get_length(&a->text) == rope_get_length(&b->text) &&
               memcmp(rope_get_bytes(&a->text), rope_get_bytes(&b->text), rope_get_length(&a->text)) == 0;
    default:
        TRM_FAIL("Unhandled setting type %u.", a->type);
        return false;
    }
}
