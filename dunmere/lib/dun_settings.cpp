// The settings object: values, header, upgrades, derived values and comparisons.
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_forms.h"
#include "dunmere/lib/dun_settings_private.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_random.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/trm_string_helpers.h"
#include "lib_trelmoor_c/version.h"

namespace {

// The floor for the blocklet part of the minimum buffer size, used when the configured maximum
// blocklet length is smaller.
constexpr int64_t kMinimumBufferBlocklet = 102400;
// Size of the buffers that record_text fills, terminator included; a caller's array must be at
// least this long.
constexpr uint64_t kRecordTextSize = 100;

// An entry's index in the array is its id. The bound is the number of defined settings and not the
// array's length, so the array must hold at least that many entries. The result is writable even
// through a const object; the reading functions put it back behind a const pointer.
dun_setting_t *entry_of(const dun_settings_t *settings, uint64_t id) {
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    return static_cast<dun_setting_t *>(array_get_element(settings->entries, id));
}

// Sets an initialised entry to its row's default.
void reset_entry(dun_setting_t *entry, uint32_t id) {
    const dun_settings_definition_t &row = dun_settings_definitions[id];
    entry->id = id;
    // A row with a text default is a text setting and every other row an integer one, so this step
    // also gives the entry its type. Creation relies on that: it starts each entry as integer 0
    // and lets the defaults turn the text rows into texts.
    if (row.string_default != nullptr) {
        dun_setting_set_string(entry, row.string_default, strlen(row.string_default));
    } else {
        dun_setting_set_integer(entry, row.integer_default);
    }
}

// The text of a created-with or upgraded-with record; a record that names no version or no
// legal date (a damaged or very old file) reads as an unknown older version.
void record_text(uint64_t version, dt_t date, uint32_t revision, char *buffer) {
    if (version == 0 || !version_is_valid(static_cast<version_t>(version)) || !dt_is_valid(date)) {
        snprintf(buffer, kRecordTextSize, "an unknown older version");
        return;
    }
    char version_text[VERSION_TEXT_SIZE];
    char date_text[DT_TEXT_SIZE];
    version_to_text(static_cast<version_t>(version), version_text);
    dt_format_date(date, date_text);
    // The append works on the text already in the buffer, so it has to start out empty.
    buffer[0] = '\0';
    trm_string_append_format(buffer, kRecordTextSize, "%s (%s)", version_text, date_text);
    // Revision 0 means that none is known and is left out; revision 12 ends the text with " r12".
    if (revision != 0) trm_string_append_format(buffer, kRecordTextSize, " r%lu", static_cast<unsigned long>(revision));
}

// Zero is drawn again, so a new settings object does not start with repository id 0.
uint64_t draw_repository_id() {
    trm_random_t generator;
    trm_random_initialise(&generator, ms_random_seed());
    uint64_t id = 0;
    while (id == 0) id = trm_random_u64(&generator);
    trm_random_finalise(&generator);
    return id;
}

}  // namespace

void dun_settings_check(const dun_settings_t *settings) {
    TRM_ASSERT(settings != nullptr, "Settings is nullptr.");
    TRM_ASSERT(settings->head_guard == DUN_SETTINGS_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(settings->tail_guard == DUN_SETTINGS_GUARD_TAIL, "Magic2.");
}

dun_settings_t *dun_settings_create(void) {
    auto *settings = static_cast<dun_settings_t *>(trm_mem_alloc(sizeof(dun_settings_t)));
    // Zeroing leaves the upgrade record empty. An upgraded_revision of 0 is what later marks
    // settings that have had no upgrade.
    memset(settings, 0, sizeof(*settings));
    settings->head_guard = DUN_SETTINGS_GUARD_HEAD;
    settings->version = DUN_SETTINGS_VERSION;
    settings->loaded_version = DUN_SETTINGS_VERSION;
    settings->minor_version = DUN_SETTINGS_MINOR_VERSION;
    settings->created_version = trm_program_version();
    settings->created_date = trm_program_build_date();
    settings->created_revision = dun_revision_number();
    settings->creation_time = static_cast<int32_t>(dt_now());
    settings->repository_id = draw_repository_id();
    settings->entries = array_create(sizeof(dun_setting_t));
    array_set_min_length(settings->entries, DUN_SETTINGS_COUNT);
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        // The new slot is initialised in place. This has to happen for each entry before the
        // defaults are set, because the setters check the entry's guards.
        dun_setting_initialise_integer(static_cast<dun_setting_t *>(array_append(settings->entries, nullptr)), id, 0);
    }
    // The tail guard must be in place before the defaults are set, since that call checks the
    // whole object.
    settings->tail_guard = DUN_SETTINGS_GUARD_TAIL;
    dun_settings_set_defaults(settings);
    dun_settings_check(settings);
    return settings;
}

void dun_settings_destroy(dun_settings_t *settings) {
    dun_settings_check(settings);
    // Each entry owns a rope, so the entries are finalised before the array that holds them goes.
    // The loop follows the array's real length, which a copy can make different from the number of
    // defined settings.
    for (uint64_t i = 0; i < array_get_length(settings->entries); ++i) {
        dun_setting_finalise(static_cast<dun_setting_t *>(array_get_element(settings->entries, i)));
    }
    array_destroy(settings->entries);
    settings->entries = nullptr;
    settings->head_guard = DUN_SETTINGS_DEAD_HEAD;
    settings->tail_guard = DUN_SETTINGS_DEAD_TAIL;
    trm_mem_free(settings);
}

// Makes an existing object equal to another: the header with its repository id, then the entries.
// The target keeps its own guards and its own array, whose length is first brought to the source's
// so that the final loop can copy entry by entry.
void dun_settings_copy(const dun_settings_t *from, dun_settings_t *to) {
    dun_settings_check(from);
    dun_settings_check(to);
    TRM_ASSERT(from != to, "Attempt to copy setting to itself");
    to->version = from->version;
    to->loaded_version = from->loaded_version;
    to->minor_version = from->minor_version;
    to->created_version = from->created_version;
    to->created_date = from->created_date;
    to->created_revision = from->created_revision;
    to->upgraded_version = from->upgraded_version;
    to->upgraded_date = from->upgraded_date;
    to->upgraded_revision = from->upgraded_revision;
    to->creation_time = from->creation_time;
    to->upgrade_time = from->upgrade_time;
    to->repository_id = from->repository_id;
    const uint64_t count = array_get_length(from->entries);
    while (array_get_length(to->entries) > count) {
        const uint64_t last = array_get_length(to->entries) - 1;
        // The entry is finalised before its slot is deleted, as its rope would otherwise be lost
        // with the slot.
        dun_setting_finalise(static_cast<dun_setting_t *>(array_get_element(to->entries, last)));
        array_delete(to->entries, last);
    }
    while (array_get_length(to->entries) < count) {
        const uint64_t id = array_get_length(to->entries);
        // A placeholder whose id is its index. With 10 entries here and 12 in the source, slots 10
        // and 11 are made, and the loop below then fills them; the copy needs an initialised
        // target.
        dun_setting_initialise_integer(static_cast<dun_setting_t *>(array_append(to->entries, nullptr)),
                                       static_cast<uint32_t>(id), 0);
    }
    for (uint64_t i = 0; i < count; ++i) {
        dun_setting_copy(static_cast<dun_setting_t *>(array_get_element(to->entries, i)),
                         static_cast<const dun_setting_t *>(array_get_element(from->entries, i)));
    }
}

// Moves only the settings that may change at run time from the proposed object to the one in use.
// Differences in other settings are passed over without an error, so a caller who must refuse them
// has to compare beforehand, for which DUN_SETTINGS_COMPARE_NOT_RUN_TIME exists.
void dun_settings_take_run_time(dun_settings_t *current, const dun_settings_t *proposed) {
    dun_settings_check(current);
    dun_settings_check(proposed);
    TRM_ASSERT(current != proposed, "Attempt to copy setting to itself");
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        if (dun_settings_definitions[id].changeable != DUN_SETTINGS_RUN_TIME) continue;
        dun_setting_t *to = entry_of(current, id);
        const dun_setting_t *from = entry_of(proposed, id);
        if (dun_setting_equal(to, from)) continue;
        if (from->type == DUN_SETTING_TYPE_INTEGER && to->type == DUN_SETTING_TYPE_INTEGER) {
            // Pairs with the atomic load in dun_settings_get_integer: a reader in another thread
            // gets either the old or the new number, whole. The relaxed order promises nothing
            // about two settings read one after the other, so a reader may see one new and one
            // old.
            __atomic_store_n(&to->integer, from->integer, __ATOMIC_RELAXED);
        } else {
            // A text or a change of type cannot be done with one store and takes the full copy.
            dun_setting_copy(to, from);
        }
    }
}

// Gives direct write access to the entry, past the checks for type and deprecation that the
// setters make.
dun_setting_t *dun_settings_entry(dun_settings_t *settings, uint64_t id) { return entry_of(settings, id); }

void dun_settings_reset_entry(dun_settings_t *settings, uint64_t id) {
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    reset_entry(entry_of(settings, id), static_cast<uint32_t>(id));
}

void dun_settings_set_defaults(dun_settings_t *settings) {
    dun_settings_check(settings);
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) reset_entry(entry_of(settings, id), id);
}

// ---------------------------------------------------------------------------------------
// Values

const dun_setting_t *dun_settings_get_entry(const dun_settings_t *settings, uint64_t id) {
    dun_settings_check(settings);
    return entry_of(settings, id);
}

int64_t dun_settings_get_integer(const dun_settings_t *settings, uint64_t id) {
    dun_settings_check(settings);
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    // Two separate rules are checked: the id must be defined as an integer setting, and the entry
    // must at present hold an integer. The second can fail on its own when the entry was changed
    // directly.
    TRM_ASSERT(dun_settings_is_integer(id), "Expected an integer settings field, not %lu.", id);
    const dun_setting_t *entry = entry_of(settings, id);
    TRM_ASSERT(entry->type == DUN_SETTING_TYPE_INTEGER, "Must be an integer setting.");
    // A run-time update may store a new value meanwhile (dun_settings_take_run_time).
    return __atomic_load_n(&entry->integer, __ATOMIC_RELAXED);
}

bool dun_settings_get_boolean(const dun_settings_t *settings, uint64_t id) {
    // Any value but 0 counts as true, so 2 and -1 do as well.
    return dun_settings_get_integer(settings, id) != 0;
}

const rope_t *dun_settings_get_string_rope(const dun_settings_t *settings, uint64_t id) {
    dun_settings_check(settings);
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    TRM_ASSERT(dun_settings_is_string(id), "Expected a string settings field, not %lu.", id);
    const dun_setting_t *entry = entry_of(settings, id);
    TRM_ASSERT(entry->type == DUN_SETTING_TYPE_STRING, "Must be a string setting.");
    // The rope still belongs to the settings: the caller must not destroy it, and it follows later
    // changes to the entry.
    return &entry->text;
}

uint64_t dun_settings_get_string(const dun_settings_t *settings, uint64_t id, char *buffer) {
    const rope_t *text = dun_settings_get_string_rope(settings, id);
    const uint64_t length = rope_get_length(text);
    // The caller's buffer must have DUN_SETTINGS_TEXT_BUFFER bytes. One is kept for the terminator
    // and a longer text is cut, but the result is the full length, so a result of
    // DUN_SETTINGS_TEXT_BUFFER or more tells the caller that the text was cut.
    const uint64_t copied = std::min<uint64_t>(length, DUN_SETTINGS_TEXT_BUFFER - 1);
    memcpy(buffer, rope_get_bytes(text), copied);
    buffer[copied] = '\0';
    return length;
}

void dun_settings_set_integer(dun_settings_t *settings, uint64_t id, int64_t value) {
    dun_settings_check(settings);
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    TRM_ASSERT(dun_settings_is_integer(id), "Expected an integer settings field, not %lu.", id);
    dun_setting_t *entry = entry_of(settings, id);
    TRM_ASSERT(entry->type == DUN_SETTING_TYPE_INTEGER, "Must be an integer setting.");
    // Writing a deprecated setting does nothing and reports nothing, though a wrong id or type
    // still fails above. The value itself is not checked against a range here.
    if (dun_settings_is_deprecated(id)) return;
    entry->integer = value;
}

errstack_t *dun_settings_set_string(dun_settings_t *settings, uint64_t id, const char *text) {
    dun_settings_check(settings);
    TRM_ASSERT(id < DUN_SETTINGS_COUNT, "Settings field %lu out of range.", id);
    TRM_ASSERT(dun_settings_is_string(id), "Expected a string settings field, not %lu.", id);
    dun_setting_t *entry = entry_of(settings, id);
    TRM_ASSERT(entry->type == DUN_SETTING_TYPE_STRING, "Must be a string setting.");
    if (dun_settings_is_deprecated(id)) return nullptr;
    // The terminator counts towards the limit although it is not stored: 4095 characters need 4096
    // bytes and pass, 4096 characters need 4097 and are refused. The binary reader counts the text
    // alone and so accepts one byte more.
    const uint64_t needed = strlen(text) + 1;
    if (needed > DUN_SETTING_TEXT_MAX) {
        errstack_t *error = es_create(DUN_ERROR_BAD_VALUE,
                                      "Value requires %lu bytes, maximum is %d.", needed, DUN_SETTING_TEXT_MAX);
        // The setting's name is added on top of the size message, and the entry keeps its old
        // text.
        es_push(error, "Error setting %s.", dun_settings_get_name(id));
        return error;
    }
    dun_setting_set_string(entry, text, needed - 1);
    return nullptr;
}

uint32_t dun_settings_get_entry_count(const dun_settings_t *settings) {
    dun_settings_check(settings);
    const uint64_t count = array_get_length(settings->entries);
    // The count is the array's length, not the number of defined settings; the limit makes sure
    // that the cast to 32 bits keeps it.
    TRM_ASSERT(count <= 4294967294u, "Too many settings.");
    return static_cast<uint32_t>(count);
}

// ---------------------------------------------------------------------------------------
// Header

uint64_t dun_settings_get_version(const dun_settings_t *s) { dun_settings_check(s); return s->version; }
// An upgrade raises the version but leaves this value alone, so the two can differ afterwards.
uint64_t dun_settings_get_loaded_version(const dun_settings_t *s) { dun_settings_check(s); return s->loaded_version; }
uint64_t dun_settings_get_minor_version(const dun_settings_t *s) { dun_settings_check(s); return s->minor_version; }
uint64_t dun_settings_get_created_version(const dun_settings_t *s) { dun_settings_check(s); return s->created_version; }
dt_t dun_settings_get_created_date(const dun_settings_t *s) { dun_settings_check(s); return s->created_date; }
uint32_t dun_settings_get_created_revision(const dun_settings_t *s) { dun_settings_check(s); return s->created_revision; }
uint64_t dun_settings_get_upgraded_version(const dun_settings_t *s) { dun_settings_check(s); return s->upgraded_version; }
dt_t dun_settings_get_upgraded_date(const dun_settings_t *s) { dun_settings_check(s); return s->upgraded_date; }
uint32_t dun_settings_get_upgraded_revision(const dun_settings_t *s) { dun_settings_check(s); return s->upgraded_revision; }
int32_t dun_settings_get_creation_time(const dun_settings_t *s) { dun_settings_check(s); return s->creation_time; }
// This is the time of the last upgrade, which creation leaves at 0.
dt_t dun_settings_get_header_value(const dun_settings_t *s) { dun_settings_check(s); return s->upgrade_time; }
uint64_t dun_settings_get_repository_id(const dun_settings_t *s) { dun_settings_check(s); return s->repository_id; }

void dun_settings_set_repository_id(dun_settings_t *settings, uint64_t id) {
    dun_settings_check(settings);
    settings->repository_id = id;
}

bool dun_settings_version_at_least(const dun_settings_t *settings, uint64_t version, uint64_t minor) {
    dun_settings_check(settings);
    // The minor version counts only when the versions are equal: 6.0 is at least 5.9, while 5.2 is
    // at least 5.1 but not 5.3.
    return settings->version > version || (settings->version == version && settings->minor_version >= minor);
}

void dun_settings_set_version(dun_settings_t *settings, log_t *log, uint64_t version) {
    dun_settings_check(settings);
    TRM_ASSERT(version <= DUN_SETTINGS_VERSION, "New settings version would not be readable by this application.");
    // The version only ever goes up here. From 4.7, a request for 5 gives 5.0 with a new upgrade
    // record, while a request for 4 leaves 4.7 and logs nothing.
    if (version > settings->version) dun_settings_upgrade(settings, log, version, 0);
}

// Sets the version as given, without comparing it to the present one, and records the running
// program as the upgrader. Only the latest upgrade is kept, since each one overwrites the record
// of the one before.
void dun_settings_upgrade(dun_settings_t *settings, log_t *log, uint64_t version, uint64_t minor) {
    dun_settings_check(settings);
    char old_text[kRecordTextSize];
    // The old text must be built before the fields below are overwritten. It comes from the last
    // upgrade if there was one, and otherwise from the creation.
    if (settings->upgraded_revision != 0) {
        record_text(settings->upgraded_version, settings->upgraded_date, settings->upgraded_revision, old_text);
    } else {
        record_text(settings->created_version, settings->created_date, settings->created_revision, old_text);
    }
    settings->version = version;
    settings->minor_version = minor;
    settings->upgraded_version = trm_program_version();
    settings->upgraded_date = trm_program_build_date();
    settings->upgraded_revision = dun_revision_number();
    settings->upgrade_time = dt_now();
    char new_text[kRecordTextSize];
    record_text(settings->upgraded_version, settings->upgraded_date, settings->upgraded_revision, new_text);
    // Both texts name program versions and dates, not the settings version, so an upgrade made by
    // the program that created the settings shows the same text twice.
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Upgraded repository from %s to %s.", old_text,
               new_text);
}

rope_t *dun_settings_history_text(const dun_settings_t *settings) {
    dun_settings_check(settings);
    char text[kRecordTextSize];
    record_text(settings->created_version, settings->created_date, settings->created_revision, text);
    // The rope holds its own formatted copy, so the buffer can be used again for the upgrade. The
    // rope is handed to the caller, who has to destroy it.
    rope_t *history = rope_create_printf("This Dunmere was created with %s", text);
    if (settings->upgraded_revision != 0) {
        record_text(settings->upgraded_version, settings->upgraded_date, settings->upgraded_revision, text);
        rope_append_printf(history, ",\nand upgraded with %s.", text);
    } else {
        rope_append_string(history, ".");
    }
    return history;
}

// ---------------------------------------------------------------------------------------
// Derived values

uint32_t dun_settings_hash_function_to_algorithm(int64_t value) {
    return sg_hash_function_signature(static_cast<uint64_t>(value));
}

// Case does not matter but spelling does: "SHA1" is found, while "sha-1" gives the unknown marker.
// The name must not be null.
int64_t dun_settings_hash_function_from_name(const char *name) {
    if (strcasecmp(name, "md5") == 0) return DUN_SETTINGS_HASH_MD5;
    if (strcasecmp(name, "sha1") == 0) return DUN_SETTINGS_HASH_SHA1;
    if (strcasecmp(name, "sha256") == 0) return DUN_SETTINGS_HASH_SHA256;
    return DUN_SETTINGS_UNKNOWN_HASH_NAME;
}

uint32_t dun_settings_get_hash_function(const dun_settings_t *settings) {
    return dun_settings_hash_function_to_algorithm(dun_settings_get_integer(settings, DUN_SETTING_HashFunction));
}

uint64_t dun_settings_get_hash_width(const dun_settings_t *settings) {
    const uint32_t function = dun_settings_get_hash_function(settings);
    // A stored number that stands for no hash function has no width, so it stops here and does not
    // reach the lookup.
    TRM_ASSERT(function != DUN_SETTINGS_NO_SIGNATURE, "Unknown hash function.");
    return sg_function_width(function);
}

// Both hash kinds of tag are as wide as the configured hash, for example 16 bytes for MD5 and 32
// for SHA-256. A sequence tag is 16 whatever the hash function, which is then not looked at.
uint64_t dun_settings_get_tag_width(const dun_settings_t *settings) {
    switch (dun_settings_get_integer(settings, DUN_SETTING_BLOBTag)) {
    case DUN_SETTINGS_TAG_HASH:
    case DUN_SETTINGS_TAG_HASH_OF_HASHES: {
        const uint64_t width = dun_settings_get_hash_width(settings);
        // The limit keeps the width within what one byte can hold.
        TRM_ASSERT(width < 256, "Enormous BLOB tags not supported.");
        return width;
    }
    case DUN_SETTINGS_TAG_SEQUENCE:
        return 16;
    default:
        TRM_FAIL("Unknown BLOB tag.");
        return 0;
    }
}

uint64_t dun_settings_get_blob_hash_width(const dun_settings_t *settings) {
    // Only the value 1 selects the full hash; 0, 2 and other numbers give 8, which is why this is
    // not read as a boolean.
    return dun_settings_get_integer(settings, DUN_SETTING_BLOBStoresFullHash) == 1 ? dun_settings_get_hash_width(settings)
                                                                                   : 8;
}

bool dun_settings_parser_is_7(const dun_settings_t *settings) {
    return dun_settings_get_integer(settings, DUN_SETTING_BlockletParser) == BP_KEY_PLAYBACK_VEZA5;
}

int64_t dun_settings_clamp_tag_algorithm(int64_t value) {
    // Everything from the unknown marker upwards becomes the marker itself; smaller values,
    // negative ones included, pass unchanged.
    return value < DUN_SETTINGS_TAG_UNKNOWN ? value : int64_t{DUN_SETTINGS_TAG_UNKNOWN};
}

int64_t dun_settings_saturated_sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both numbers have the same sign, so the sign of b tells the
    // direction: INT64_MAX plus 1 stays INT64_MAX, and INT64_MIN plus -1 stays INT64_MIN.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t dun_settings_saturated_product(int64_t factor, int64_t value) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(factor, value, &product)) return product;
    // Neither factor can be 0 after an overflow, so equal signs mean a result too large and
    // different signs one too small. INT64_MIN times -1 gives INT64_MAX, and INT64_MAX times -2
    // gives INT64_MIN.
    return (factor < 0) == (value < 0) ? INT64_MAX : INT64_MIN;
}

int64_t dun_settings_get_minimum_buffer_size(const dun_settings_t *settings) {
    // Room for one longest blocklet, counted as at least 102400, plus one transfer. A maximum of
    // 65536 with a transfer size of 1048576 gives 102400 + 1048576 = 1150976; a maximum of 200000
    // gives 1248576. Huge settings stop at INT64_MAX and do not wrap to a negative size.
    return dun_settings_saturated_sum(
        std::max(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength), kMinimumBufferBlocklet),
        dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize));
}

blocklet_parser_t *dun_settings_create_parser(const dun_settings_t *settings) {
    const int64_t key = dun_settings_get_integer(settings, DUN_SETTING_BlockletParser);
    // The range is checked before the cast, which would otherwise turn -1 into 4294967295 and ask
    // for a different parser.
    TRM_ASSERT(key >= 0 && key <= UINT32_MAX, "Unknown parser.");
    return blocklet_parser_create_for_store(static_cast<uint32_t>(key),
                                            dun_settings_get_integer(settings, DUN_SETTING_MinimumBlockletLength),
                                            dun_settings_get_integer(settings, DUN_SETTING_MeanBlockletLength),
                                            dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
}

// ---------------------------------------------------------------------------------------
// Comparison and change logging

bool dun_settings_compare(const dun_settings_t *a, const dun_settings_t *b, int mode, uint64_t *id) {
    // True means that no compared setting differs. On a difference the search stops and *id names
    // the first one found; when all are equal *id is left untouched, so a caller must look at the
    // result first. A null id is allowed.
    dun_settings_check(a);
    dun_settings_check(b);
    static constexpr uint32_t kBlockletIds[] = {DUN_SETTING_MinimumBlockletLength, DUN_SETTING_MeanBlockletLength,
                                                DUN_SETTING_MaximumBlockletLength, DUN_SETTING_HashFunction,
                                                DUN_SETTING_BLOBTag};
    auto differs = [&](uint32_t i) { return !dun_setting_equal(entry_of(a, i), entry_of(b, i)); };
    if (mode == DUN_SETTINGS_COMPARE_BLOCKLETS) {
        // The settings are tried in the order of the list, so the id reported is the first in the
        // list and not necessarily the lowest.
        for (uint32_t i : kBlockletIds) {
            if (differs(i)) {
                if (id != nullptr) *id = i;
                return false;
            }
        }
        return true;
    }
    // The blocklet mode has returned already, so only the other three are accepted here.
    TRM_ASSERT(mode == DUN_SETTINGS_COMPARE_ALL || mode == DUN_SETTINGS_COMPARE_CREATE_TIME ||
                   mode == DUN_SETTINGS_COMPARE_NOT_RUN_TIME,
               "Unknown comparison.");
    for (uint32_t i = 0; i < DUN_SETTINGS_COUNT; ++i) {
        const int changeable = dun_settings_definitions[i].changeable;
        // Create-time mode looks at create-time settings alone, while the next mode leaves out
        // just the run-time ones and so also covers settings that are neither.
        if (mode == DUN_SETTINGS_COMPARE_CREATE_TIME && changeable != DUN_SETTINGS_CREATE_TIME) continue;
        if (mode == DUN_SETTINGS_COMPARE_NOT_RUN_TIME && changeable == DUN_SETTINGS_RUN_TIME) continue;
        if (differs(i)) {
            if (id != nullptr) *id = i;
            return false;
        }
    }
    return true;
}

namespace {

// A value for the change log. Deprecated settings and those without a text form (such as
// ClusterHeaderVersion_, which cannot be changed at run time) are shown as numbers.
trm::String change_text(const dun_setting_t *entry) {
    if (entry->type == DUN_SETTING_TYPE_STRING) {
        return trm::string::quote(trm::String(rope_get_data(&entry->text), rope_get_length(&entry->text)));
    }
    // Deprecation is tested first, so the form table is not consulted for such a setting.
    if (!dun_settings_is_deprecated(entry->id) && dun_settings_forms[entry->id].form != dun_settings_form::none) {
        // The rope belongs to this function and is destroyed once its text has been copied. A null
        // result falls through to the plain number below.
        if (rope_t *text = dun_settings_value_to_text(entry->id, entry->integer)) {
            trm::String out(rope_get_data(text));
            rope_destroy(text);
            return out;
        }
    }
    return trm::string::format("%ld", static_cast<long>(entry->integer));
}

}  // namespace

// Needs the old values in a separate object, so they must be copied before
// dun_settings_take_run_time overwrites them.
void dun_settings_log_changes(const dun_settings_t *old_settings, const dun_settings_t *new_settings, log_t *log) {
    dun_settings_check(old_settings);
    dun_settings_check(new_settings);
    unsigned changed = 0;
    // Counting takes a pass of its own so that the total is logged ahead of the details; it is
    // logged even when it is 0.
    for (uint32_t i = 0; i < DUN_SETTINGS_COUNT; ++i) {
        if (!dun_setting_equal(entry_of(old_settings, i), entry_of(new_settings, i))) ++changed;
    }
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Changed %u repository settings.", changed);
    for (uint32_t i = 0; i < DUN_SETTINGS_COUNT; ++i) {
        const dun_setting_t *before = entry_of(old_settings, i);
        const dun_setting_t *after = entry_of(new_settings, i);
        // The same test as in the count, so the number of lines that follow matches the total as
        // long as neither object changes meanwhile.
        if (dun_setting_equal(before, after)) continue;
        DUN_LOG(log, LOG_LEVEL_NOTICE, "%s has changed from %s to %s.",
                   dun_settings_get_name(i), change_text(before).c_str(), change_text(after).c_str());
    }
}
