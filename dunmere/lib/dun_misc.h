// dunmere/lib/dun_misc.h: the store library's small shared pieces: the registration of its
// object types with the foundation's object table, its program identity and the version banner
// built from it, and helpers for index cache mode lines, nearby byte ranges, saturated sums,
// cluster list files, sets of worker threads and the counts text of a
// stored BLOB.
#pragma once
#include <atomic>
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct os os_t;
typedef struct trm_program_info trm_program_info_t;
typedef struct dun_error_counts dun_error_counts_t;

enum {
    DUN_OBJECT_TYPE_COUNT = 143,
    DUN_VERSION_TEXT_SIZE = 100,
    DUN_MISC_THREADS_MAX = 1000,
    DUN_MISC_THREAD_NAME_MAX = 10,
};

// The store's program identity (before the client API puts its own name in it).
enum : uint32_t {
    DUN_PARAM_VERSION = 0x000A0200,      // 10.2.0
    DUN_PARAM_BUILD_DATE = 0xC6B60000,   // 27 November 2019
};

// How much the store library prints: at 0 its progress lines and version banner, at 1 no
// banner and no "Connecting to server", at 2 or more also no "Successfully connected.". The
// client API's initialise sets 0.
extern std::atomic<int> dun_quiet_level;

// Registers the store's object types, once per process; later calls do nothing.
void dun_register_object_types(void);
// The guard word and name of registration `index` (0 .. 142), for listings and tests.
uint32_t dun_object_type_word(uint64_t index);
const char *dun_object_type_name(uint64_t index);

// Foundation defaults, then the store's identity.
void dun_param_fill(trm_program_info_t *record);
// The installed identity must have a valid version and a legal build date.
void dun_param_check(void);
// "V10.2.0 (27-Nov-2019) r58088", without " r..." when the revision text is empty.
void dun_version_text(char buffer[DUN_VERSION_TEXT_SIZE]);
// Program name, edition and version text; with `underline` a line break and a line of "-".
// Nothing while the quiet level is not 0.
void dun_version_banner(os_t *stream, bool underline);
// The revision text's first run of decimal digits, or 0.
uint32_t dun_revision_number(void);

// One line saying how an IndexCacheMode reaches the index (nothing for mode 1).
void dun_misc_index_cache_mode_line(os_t *stream, int64_t mode);
// Merges range b into range a when at most `gap` bytes lie between them: 1 with the union in
// the outputs, else 0 with range a.
int dun_misc_merge_ranges(uint64_t start_a, uint64_t length_a, uint64_t start_b, uint64_t length_b, uint64_t gap,
                          uint64_t *start, uint64_t *length);
// a + b when below `maximum` and not wrapped, else `maximum`.
uint32_t dun_add_saturated(uint32_t a, uint32_t b, uint32_t maximum);
// Ascending order of u32 elements (array_sort).
int dun_compare_u32(const void *a, const void *b);
// Reads cluster numbers (1 to 4294967295), one a line, into a new array of u32; bad lines are
// reported on `stream` and counted as errors. An empty list is success with *out NULL.
errstack_t *dun_misc_read_cluster_list(os_t *stream, dun_error_counts_t *counts, const char *path, array_t **out);

typedef void (*dun_thread_body_fn)(void *argument);
// Runs `count` threads "<name>_<i>" of one body and waits for all that started; code 10009
// when none could start.
errstack_t *dun_misc_start_threads(dun_thread_body_fn body, void *argument, const char *name, uint64_t count);

// The counts of a parsed store's log line (dun_store_parsed_get_summary).
typedef struct dun_store_parsed_summary {
    uint64_t blocklet_count;
    uint64_t new_count;
    uint64_t meta_data_count;        // from the BLOB's header
    uint64_t pattern_count;
    uint64_t hole_fill_count;
    uint32_t unique_clusters;        // the clusters the budget has seen
    uint64_t non_linear_segments;
    bool possibly_corrupt;
} dun_store_parsed_summary_t;

enum : uint64_t { DUN_COUNTS_TEXT_SIZE = 512 };
// Appends the counts to `text` (a C string in a buffer of DUN_COUNTS_TEXT_SIZE bytes), stopping
// at the first piece that no longer fits: " B" always, then " N", " MD", " H", " P", " NL", " U"
// when not 0, " C" when possibly corrupt, and the stitch pair's " S" (second) and " R" (first).
void dun_misc_format_counts(char *text, const dun_store_parsed_summary_t *summary, const uint64_t stitches[2]);
