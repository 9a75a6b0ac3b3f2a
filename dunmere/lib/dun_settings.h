// dunmere/lib/dun_settings.h: the settings of one store. 196 settings, addressed by id, each an
// integer or a text; the process-wide definition table gives each its name, when it may change
// and its default. The settings object holds one value per setting and a header naming the
// settings version, the programs that created and last upgraded the store, and the store's
// repository id. Beside the object: the text vocabulary of values, verification of values,
// the binary settings file and settings text version 2.
//
// Setters store values unchecked: verification is a separate step, and a store changes its
// settings on a copy that it keeps only once every check has passed. The object has no lock;
// its owner serialises access.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_setting.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_types.h"

typedef struct log log_t;
typedef struct blocklet_parser blocklet_parser_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

enum : uint32_t {
    DUN_SETTINGS_COUNT = 196,
    DUN_SETTINGS_VERSION = 130,          // the version of objects and files this program makes
    DUN_SETTINGS_MINOR_VERSION = 18,
    DUN_SETTINGS_OLDEST_VERSION = 110,   // the oldest file this program reads
    DUN_SETTINGS_FIRST_NEW_LAYOUT = 128, // files from this version on carry no old-style values
    DUN_SETTINGS_OLD_STYLE_COUNT = 176,  // ids below this are integers on the old wire form
    DUN_SETTINGS_TEXT_BUFFER = 4096,     // the buffer of dun_settings_get_string
    DUN_SETTINGS_FILE_HEADER = 156,      // bytes before the first entry of a settings file
    DUN_SETTINGS_FILE_FIXED = 172,       // header and MD5 trailer
};

enum : uint32_t {
    DUN_SETTINGS_GUARD_HEAD = 0xD320F02A,
    DUN_SETTINGS_GUARD_TAIL = 0xE9A6E7D6,
    DUN_SETTINGS_DEAD_HEAD = 0x2CDF0FD5,
    DUN_SETTINGS_DEAD_TAIL = 0x16591829,
};

// When a setting may change.
enum {
    DUN_SETTINGS_CREATE_TIME = 0,   // fixed when the store is created
    DUN_SETTINGS_RESTART = 1,       // changed only locally, taking effect at the next open
    DUN_SETTINGS_RUN_TIME = 2,      // changed at any time, also by a remote client
};

// Comparison modes of dun_settings_compare.
enum {
    DUN_SETTINGS_COMPARE_ALL = 0,
    DUN_SETTINGS_COMPARE_BLOCKLETS = 1,    // lengths, hash and tag algorithm
    DUN_SETTINGS_COMPARE_CREATE_TIME = 2,
    DUN_SETTINGS_COMPARE_NOT_RUN_TIME = 3,
};

// Values of BLOBTag.
enum {
    DUN_SETTINGS_TAG_HASH = 0,
    DUN_SETTINGS_TAG_HASH_OF_HASHES = 1,
    DUN_SETTINGS_TAG_SEQUENCE = 2,
    DUN_SETTINGS_TAG_UNKNOWN = 3,   // what a peer's unknown algorithm clamps to
};

// Values of HashFunction that settings texts name ("md5", "sha1", "sha256"); of the values
// between, 7 to 10 select test functions and 2 to 6 none. SHA-256 is the newest.
enum : int64_t {
    DUN_SETTINGS_HASH_MD5 = 0,
    DUN_SETTINGS_HASH_SHA1 = 1,
    DUN_SETTINGS_HASH_SHA256 = 11,
};
// HashFunction's mapping gives this signature number for values that name no function.
enum : uint32_t { DUN_SETTINGS_NO_SIGNATURE = 25 };
// dun_settings_hash_function_from_name's answer for an unknown name.
enum : int64_t { DUN_SETTINGS_UNKNOWN_HASH_NAME = 12 };

// Values of PoolType_. A pool of type S3 is shown, never made.
enum : int64_t {
    DUN_SETTINGS_POOL_NORMAL = 0,
    DUN_SETTINGS_POOL_ANALYSIS = 1,   // cluster bodies are not stored
    DUN_SETTINGS_POOL_S3 = 2,
};

// Values of IndexCacheMode: where the index keeps a cycle (dun_cycle_cache.h).
enum : uint32_t {
    DUN_INDEX_CACHE_DISK = 0,
    DUN_INDEX_CACHE_HYBRID = 1,
    DUN_INDEX_CACHE_MEMORY = 2,
    DUN_INDEX_CACHE_COMPACT = 3,
    DUN_INDEX_CACHE_EXTENDED = 4,
};

// Values of IndexSiftMethod_: how an index cycle chooses the entries it drops (dun_cycle.h).
enum : uint32_t {
    DUN_CYCLE_SIFT_EVEN = 1,
    DUN_CYCLE_SIFT_RANDOM = 2,
    DUN_CYCLE_SIFT_FIFO = 3,
    DUN_CYCLE_SIFT_EMPTY = 4,
    DUN_CYCLE_SIFT_CLUSTER_AGE = 5,
    DUN_CYCLE_SIFT_LRU = 6,
};

// Values of ClusterHeaderVersion_: the only one the cluster header log supports.
enum : uint32_t { DUN_CLUSTER_HEADER_LOG_VERSION = 2 };

// Setting ids: DUN_SETTING_ and the setting's name, from the rows of dun_settings_rows.h.
enum : uint32_t {
#define DUN_SETTINGS_ROW(id, name, ...) DUN_SETTING_##name = id,
#include "dunmere/lib/dun_settings_rows.h"
#undef DUN_SETTINGS_ROW
};

// One row of the definition table; row n describes setting n.
typedef struct dun_settings_definition {
    int32_t deprecated;            // 1: the setting no longer has an effect
    const char *name;
    int32_t changeable;            // DUN_SETTINGS_CREATE_TIME, _RESTART or _RUN_TIME
    int32_t id;                    // the row's position
    const char *string_default;    // NULL for an integer setting
    int64_t integer_default;       // 0 for a text setting
} dun_settings_definition_t;

// Constant data, complete before any code runs, never changed.
extern const dun_settings_definition_t dun_settings_definitions[DUN_SETTINGS_COUNT];

// The settings of one store.
typedef struct dun_settings {
    uint32_t head_guard;
    uint64_t version;
    uint64_t loaded_version;       // as created or read, before any upgrade
    uint64_t minor_version;
    uint64_t created_version;      // packed version_t
    dt_t created_date;
    uint32_t created_revision;
    uint64_t upgraded_version;     // 0 until the first upgrade
    dt_t upgraded_date;
    uint32_t upgraded_revision;    // 0: never upgraded
    int32_t creation_time;         // dt_t
    dt_t upgrade_time;             // 0: never upgraded
    uint64_t repository_id;
    array_t *entries;              // dun_setting_t, index = id
    uint32_t tail_guard;
} dun_settings_t;

// ---------------------------------------------------------------------------------------
// The definition table

// The id of a name compared without regard to case, or -1.
int64_t dun_settings_find_id(const char *name);
const char *dun_settings_get_name(uint64_t id);
bool dun_settings_is_integer(uint64_t id);
bool dun_settings_is_string(uint64_t id);
bool dun_settings_is_create_time(uint64_t id);
bool dun_settings_is_deprecated(uint64_t id);
int dun_settings_get_changeable(uint64_t id);

// ---------------------------------------------------------------------------------------
// The object

void dun_settings_check(const dun_settings_t *settings);
// Version 130.18, made by this program now, a random non-zero repository id, every entry at
// its default.
dun_settings_t *dun_settings_create(void);
void dun_settings_destroy(dun_settings_t *settings);
void dun_settings_copy(const dun_settings_t *from, dun_settings_t *to);
// Takes every run-time setting of `proposed` that differs into `current`, which others may be
// reading meanwhile: an integer is stored whole (readers of dun_settings_get_integer see the
// old value or the new one), a text is copied (the only run-time text, INIFilePath, is read
// by the settings update itself). Nothing else of `current` is written. One caller at a time.
void dun_settings_take_run_time(dun_settings_t *current, const dun_settings_t *proposed);
void dun_settings_set_defaults(dun_settings_t *settings);

int64_t dun_settings_get_integer(const dun_settings_t *settings, uint64_t id);
bool dun_settings_get_boolean(const dun_settings_t *settings, uint64_t id);
// Copies the text, cut to fit and terminated, into a buffer of DUN_SETTINGS_TEXT_BUFFER bytes
// and returns the length of the whole text.
uint64_t dun_settings_get_string(const dun_settings_t *settings, uint64_t id, char *buffer);
// The text without a copy: valid until the entry changes.
const rope_t *dun_settings_get_string_rope(const dun_settings_t *settings, uint64_t id);
// Both leave deprecated settings unchanged.
void dun_settings_set_integer(dun_settings_t *settings, uint64_t id, int64_t value);
// Code 8 for a text that needs more than 4096 bytes with its terminator.
errstack_t *dun_settings_set_string(dun_settings_t *settings, uint64_t id, const char *text);
uint32_t dun_settings_get_entry_count(const dun_settings_t *settings);
const dun_setting_t *dun_settings_get_entry(const dun_settings_t *settings, uint64_t id);

// Header
uint64_t dun_settings_get_version(const dun_settings_t *settings);
uint64_t dun_settings_get_loaded_version(const dun_settings_t *settings);
uint64_t dun_settings_get_minor_version(const dun_settings_t *settings);
uint64_t dun_settings_get_created_version(const dun_settings_t *settings);
dt_t dun_settings_get_created_date(const dun_settings_t *settings);
uint32_t dun_settings_get_created_revision(const dun_settings_t *settings);
uint64_t dun_settings_get_upgraded_version(const dun_settings_t *settings);
dt_t dun_settings_get_upgraded_date(const dun_settings_t *settings);
uint32_t dun_settings_get_upgraded_revision(const dun_settings_t *settings);
int32_t dun_settings_get_creation_time(const dun_settings_t *settings);
dt_t dun_settings_get_header_value(const dun_settings_t *settings);   // the upgrade time
uint64_t dun_settings_get_repository_id(const dun_settings_t *settings);
void dun_settings_set_repository_id(dun_settings_t *settings, uint64_t id);
bool dun_settings_version_at_least(const dun_settings_t *settings, uint64_t version, uint64_t minor);
// Raises the version (never lowers it), recording an upgrade; above 130 is a programming error.
void dun_settings_set_version(dun_settings_t *settings, log_t *log, uint64_t version);
void dun_settings_upgrade(dun_settings_t *settings, log_t *log, uint64_t version, uint64_t minor);
// "This Dunmere was created with ..." as a new rope.
rope_t *dun_settings_history_text(const dun_settings_t *settings);

// Derived values
uint32_t dun_settings_hash_function_to_algorithm(int64_t value);
int64_t dun_settings_hash_function_from_name(const char *name);   // 12 when unknown
uint32_t dun_settings_get_hash_function(const dun_settings_t *settings);
uint64_t dun_settings_get_hash_width(const dun_settings_t *settings);
uint64_t dun_settings_get_tag_width(const dun_settings_t *settings);
// The width of the hash a BLOB keeps per blocklet: the hash width with BLOBStoresFullHash, else 8.
uint64_t dun_settings_get_blob_hash_width(const dun_settings_t *settings);
bool dun_settings_parser_is_7(const dun_settings_t *settings);
int64_t dun_settings_clamp_tag_algorithm(int64_t value);
int64_t dun_settings_get_minimum_buffer_size(const dun_settings_t *settings);
// A bound computed from rows that a damaged file can set to anything: a sum or product past the
// range stops at its end, so that a comparison with it stays the one meant.
int64_t dun_settings_saturated_sum(int64_t a, int64_t b);
int64_t dun_settings_saturated_product(int64_t factor, int64_t value);
// The store's blocklet parser: BlockletParser with the three lengths (only the mean for the
// fixed parser, key 0).
blocklet_parser_t *dun_settings_create_parser(const dun_settings_t *settings);

// Comparison; when unequal, *id receives the first differing id.
bool dun_settings_compare(const dun_settings_t *a, const dun_settings_t *b, int mode, uint64_t *id);
void dun_settings_log_changes(const dun_settings_t *old_settings, const dun_settings_t *new_settings, log_t *log);

// ---------------------------------------------------------------------------------------
// Values as text

// The integer value of setting `id` from its text form; *out is unchanged on failure. A
// deprecated setting only logs that it has no effect.
errstack_t *dun_settings_parse_value(uint64_t id, const char *text, int64_t *out);
// A new rope with the text form, or NULL for a deprecated setting.
rope_t *dun_settings_value_to_text(uint64_t id, int64_t value);

// ---------------------------------------------------------------------------------------
// Verification (every failure has code 9)

errstack_t *dun_settings_check_blocklet_lengths(const dun_settings_t *settings, uint64_t id);
errstack_t *dun_settings_check_range(const dun_settings_t *settings, uint64_t id, int64_t low, int64_t high);
errstack_t *dun_settings_verify(const dun_settings_t *settings, uint64_t id);
// The first failure of ids 0 to 195; *id (when not NULL) gets its id, or 196 when all pass.
errstack_t *dun_settings_verify_all(const dun_settings_t *settings, uint64_t *id);
errstack_t *dun_settings_verify_change(const dun_settings_t *current, const dun_settings_t *proposed);

// ---------------------------------------------------------------------------------------
// The binary settings form and the settings file

uint64_t dun_settings_get_serialised_size(const dun_settings_t *settings);
rope_t *dun_settings_serialise(const dun_settings_t *settings);
errstack_t *dun_settings_write_file(dun_statistics_t *statistics, log_t *log, const dun_settings_t *settings,
                                    const char *path);
// Attaches the binary form to a quarantine event as "serialized settings".
errstack_t *dun_settings_write_serialised(const dun_settings_t *settings, trm_quarantine_event_t *event, log_t *log);
// Fills an object holding the defaults (as dun_settings_create leaves it) from a settings
// file. A failed read leaves the object partly filled; the caller destroys it.
errstack_t *dun_settings_read_file(dun_statistics_t *statistics, log_t *log, dun_settings_t *settings,
                                   const char *path);

// ---------------------------------------------------------------------------------------
// Settings text version 2

typedef void (*dun_settings_integer_setter_fn)(void *target, uint64_t id, int64_t value);
typedef errstack_t *(*dun_settings_string_setter_fn)(void *target, uint64_t id, const char *text);

// Hands every setting line of the text to the target through the setters; failures code 9.
errstack_t *dun_settings_parse_text(const char *text, void *target, dun_settings_integer_setter_fn integer_setter,
                                    dun_settings_string_setter_fn string_setter);
// Resets the object to its defaults, reads the text into it and verifies every setting; on a
// rule failure *id gets the failing id and, when the text set it, *line its line (else 0).
errstack_t *dun_settings_read_text(const rope_t *text, dun_settings_t *settings, uint64_t *id, uint64_t *line);
errstack_t *dun_settings_read_text_file(dun_settings_t *settings, const char *path);
// Appends the body of the text form: nothing in this program.
void dun_settings_write_text(const dun_settings_t *settings, bool flag, rope_t *rope);
